// The beam search over one sequence of graph operations: its state and its
// entry points (RegionSearch, whose members forward to RegionSearch::Impl).
//
// What it computes: operation by operation, every branch of the beam is
// expanded by every plan that passes the element-order filter, in the
// streaming variants the configuration allows (both made here), or by
// planning the repeat; expansions that do not fit the tile memory budget are
// dropped (an expansion whose memory figure saturated met something without a
// size, and counts as no plan rather than as a memory rejection), and the rest are cut back to the beam width by Pareto retention,
// which sets aside those whose moves do not send whole words between tiles
// (with the exceptions whole_word_screening.cpp names). At the end the
// branch with the least score (deferred-aware cycles, every unclaimed offer
// charged, plus the cost of making the required format pairs agree) wins.
// The other parts live in files of their own: expanding a branch in place,
// measuring it, undoing it and building the kept branches in
// beam_expansion.cpp; screening moves for whole words in
// whole_word_screening.cpp; the memory walks in branch_memory_peak.cpp; the
// state they share in region_search.hpp.
//
// What it costs: plan enumeration runs once per operation and distinct
// PlanCacheKey. An expansion costs what it adds, not a copy of its branch,
// and only the kept ones are built into branches. The shard sizes and the
// whole-word answers are kept for the whole planning run, shared with the
// nested searches of repeat bodies, and a repeat's body is searched once per
// run for each distinct set of body arguments (repeat_body_memo.hpp).
//
// Ties: expansions are produced branch by branch in beam order and, within a
// branch, in plan order (complete variant before streaming variant);
// retention orders by score and then by this order; among final branches of
// equal score the first in beam order wins; the smallest rejected memory
// peak is the first of equal (total, interleaved, standard).

#include "pavo_codegen/mid/plan/beam_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "beam_selection.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/plan/plan_enumeration.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/cross_checks.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"
#include "region_search.hpp"

namespace pavo_codegen::mid::detail {

namespace diag = pavo_support::diag;

RegionSearch::Impl::Impl(std::span<const graph::Operation> source_operations, std::span<const graph::ValueId> outputs,
                         std::map<graph::ValueId, MidValueId>& caller_values,
                         const std::map<graph::ValueId, graph::TensorShape>& stored,
                         const graph::ComputeGraph& compute_graph, const PipelineConfig& configuration,
                         LoweringState& caller_state, const RegionPlanningConstraints& region_constraints,
                         SearchCaches& caches)
    : source(source_operations),
      required_outputs(outputs),
      committed_values(caller_values),
      committed_state(caller_state),
      shapes(stored),
      graph(compute_graph),
      config(configuration),
      constraints(region_constraints),
      width(std::max<std::size_t>(configuration.planning_beam_width, 1)),
      shard_bytes(caches.shard_bytes),
      whole_words(caches.whole_words) {
  // Values referred to beyond the operations: required outputs, both sides of
  // every required equality and every value with an allocation count.
  std::set<graph::ValueId> lasting(required_outputs.begin(), required_outputs.end());
  for (const auto& [first, second] : constraints.required_equal_formats) {
    lasting.insert(first);
    lasting.insert(second);
  }
  for (const auto& [origin, copies] : constraints.allocation_copies) lasting.insert(origin);

  std::map<graph::ValueId, std::size_t> last_read;
  for (std::size_t position = 0; position < source.size(); ++position) {
    for (const graph::ValueId value : operation_graph_inputs(source[position], graph)) {
      ++uses[value];
      last_read.insert_or_assign(value, position);
    }
  }
  for (const graph::ValueId output : required_outputs) ++uses[output];

  // Before the first operation the future is every value the region refers to.
  future = lasting;
  expiring.resize(source.size());
  for (const auto& [value, position] : last_read) {
    future.insert(value);
    if (!lasting.contains(value)) expiring[position].push_back(value);
  }
  for (const graph::ValueId value : future) {
    if (const auto planned = committed_values.find(value); planned != committed_values.end()) {
      initial.push_back(planned->second);
    }
  }
  beam.push_back(BeamBranch{.values = committed_values, .state = committed_state, .operations = {}, .peak_memory = {}});
  summaries.emplace_back();
  walks.push_back(walk_of(beam.front()));
}

void RegionSearch::Impl::begin_operation(std::size_t next) {
  pavo_support::expect(next < source.size(), "beam search: operation index outside the region");
  index = next;
  for (const graph::ValueId value : expiring[index]) future.erase(value);
  start_format_sensitive();
  live_after = beam_live_after(source, index, required_outputs, graph);
  plan_cache.clear();
  generated_plan_sets = 0;
  plan_cache_hits = 0;
  saw_candidate = false;
  expanded.clear();
  wholes.clear();
  expansion_moves.clear();
  rejected.clear();
  open.reset();
  branch_plans.clear();
  branch_plans.resize(beam.size());
  kept_live.assign(beam.size(), std::nullopt);
  parent_keys.assign(beam.size(), std::nullopt);
  future_states.new_reference();
  single_use.clear();
  for (const graph::ValueId input : operation().inputs) {
    const auto count = uses.find(input);
    single_use.push_back(count != uses.end() && count->second == 1);
  }
}

std::expected<std::span<const Plan* const>, LoweringError> RegionSearch::Impl::expansion_plans(std::size_t branch) {
  const BeamBranch& parent = branch_at(branch);
  const graph::Operation& op = operation();

  planned_inputs.clear();
  for (const graph::ValueId input : op.inputs) {
    auto planned = lookup(parent.values, input);
    if (!planned) return std::unexpected(planned.error());
    planned_inputs.push_back(*planned);
  }
  // The inputs' types are read in place; only a plan set not yet cached
  // needs copies of them.
  const auto input_type = [&](std::size_t position) -> const TensorType& {
    return parent.state.get(planned_inputs[position]).tensor_type;
  };

  // Only weights broadcast across every batch dimension are supported.
  if (op.kind.tag() == graph::OperationKind::Tag::Gemm && planned_inputs.size() >= 2) {
    const std::span<const std::uint32_t> extents = input_type(1).shape.extents();
    const std::size_t batch_axes = extents.size() > 2 ? extents.size() - 2 : 0;
    if (std::any_of(extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(batch_axes),
                    [](std::uint32_t extent) { return extent != 1; })) {
      return std::unexpected(LoweringError::UnsupportedGemmBatching{op.id});
    }
  }

  pavo_support::expect(!op.results.empty(), "beam search: an operation without results");
  const auto shape = shapes.find(op.results.front());
  if (shape == shapes.end()) return std::unexpected(LoweringError::MissingShape{op.results.front()});
  result_shape = &shape->second;

  PlanCacheKey key;
  for (std::size_t position = 0; position < planned_inputs.size(); ++position) {
    key.input_shapes.push_back(input_type(position).shape);
  }
  for (const MidValueId input : planned_inputs) key.parameter_inputs.push_back(parent.state.parameter_values.contains(input));
  for (const std::size_t position : format_sensitive) {
    if (position < planned_inputs.size()) {
      key.format_sensitive_inputs.emplace_back(position, input_type(position).format);
    }
  }
  auto cached = plan_cache.find(key);
  if (cached != plan_cache.end()) {
    ++plan_cache_hits;
  } else {
    ++generated_plan_sets;
    std::vector<TensorType> input_types;
    input_types.reserve(planned_inputs.size());
    for (std::size_t position = 0; position < planned_inputs.size(); ++position) {
      input_types.push_back(input_type(position));
    }
    const std::vector<Plan> generated = plans(op, input_types, key.parameter_inputs, *result_shape, config);
    cached = plan_cache.emplace(std::move(key), streaming_variants(generated)).first;
  }

  branch_plans[branch] = admissible_plans(parent, cached->second);
  return std::span<const Plan* const>(branch_plans[branch]);
}

const graph::TensorShape& RegionSearch::Impl::output_shape() const {
  pavo_support::expect(result_shape != nullptr, "beam search: no result shape before plans were asked for");
  return *result_shape;
}

// ---- plan variants ------------------------------------------------------------

void RegionSearch::Impl::start_format_sensitive() {
  format_sensitive.clear();
  const graph::Operation& op = operation();
  if (op.kind.tag() == graph::OperationKind::Tag::SplitHeads) {
    for (std::size_t position = 0; position < op.inputs.size(); ++position) format_sensitive.insert(position);
    return;
  }
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(op.kind, candidate.operator_)) continue;
    if (const auto input = candidate.format_policy.input()) format_sensitive.insert(*input);
  }
}

// Keeps the plans whose direct-population input orders the branch's inputs
// already have (or can take, being automatic), each in the streaming variants
// of the configuration's policy.
RegionSearch::Impl::StreamingVariants RegionSearch::Impl::streaming_variants(const std::vector<Plan>& plans) const {
  StreamingVariants variants;
  // Room for both variants of every plan: growing would copy the plans made.
  variants.plans.reserve(config.conversion_streaming == ConversionStreamingPolicy::WhenRequired ? 2 * plans.size()
                                                                                                : plans.size());
  variants.ends.reserve(plans.size());
  for (const Plan& plan : plans) {
    // The complete variant differs from the plan exactly when some input streams.
    const bool streams = std::ranges::any_of(plan.requirements.inputs, [](const OperandRequirement& requirement) {
      return requirement.materialization != OperandMaterialization::Complete;
    });
    variants.plans.push_back(plan);
    if (config.conversion_streaming != ConversionStreamingPolicy::Always && streams) {
      for (OperandRequirement& requirement : variants.plans.back().requirements.inputs) {
        requirement.materialization = OperandMaterialization::Complete;
      }
      if (config.conversion_streaming == ConversionStreamingPolicy::WhenRequired) variants.plans.push_back(plan);
    }
    variants.ends.push_back(variants.plans.size());
  }
  return variants;
}

std::vector<const Plan*> RegionSearch::Impl::admissible_plans(const BeamBranch& branch,
                                                              const StreamingVariants& variants) const {
  std::vector<const Plan*> admissible;
  admissible.reserve(variants.plans.size());
  std::size_t first = 0;
  for (const std::size_t end : variants.ends) {
    // The variants of a plan differ only in materialisation, so the first
    // one's formats decide for all of them.
    const std::vector<OperandRequirement>& requirements = variants.plans[first].requirements.inputs;
    const std::size_t paired = std::min(planned_inputs.size(), requirements.size());
    bool passes = true;
    for (std::size_t i = 0; i < paired && passes; ++i) {
      const ElementOrder required = requirements[i].format.layout.order;
      passes = branch.state.automatic_inputs.contains(planned_inputs[i]) ||
               branch.state.get(planned_inputs[i]).tensor_type.format.layout.order == required ||
               !required.requires_direct_population();
    }
    if (passes) {
      for (std::size_t variant = first; variant < end; ++variant) admissible.push_back(&variants.plans[variant]);
    }
    first = end;
  }
  return admissible;
}

// ---- retention and the winner -------------------------------------------------

std::expected<void, LoweringError> RegionSearch::Impl::end_operation(const ApplyPlan& apply) {
  pavo_support::expect(!open, "beam search: an expansion is still open");
  const graph::Operation& op = operation();
  if (expanded.empty()) {
    if (!saw_candidate || rejected.empty()) return std::unexpected(LoweringError::NoCandidate{op.id});
    const auto closest = std::ranges::min_element(rejected, {}, [](const MemoryPeaks& peak) {
      return std::tuple(peak.total, peak.interleaved, peak.standard);
    });
    const std::uint64_t reservation = config.standard_memory_reservation_bytes;
    return std::unexpected(LoweringError::InsufficientMemory{
        .operation = op.id,
        .standard = closest->standard,
        .standard_reservation = reservation,
        .interleaved = closest->interleaved,
        .total = closest->total,
        .standard_contiguous_overflow = closest->standard_contiguous_overflow_with_reservation(reservation),
    });
  }

  const ExpansionSelection selection = select_whole_word_expansions();
  if (selection.kept.empty()) return std::unexpected(LoweringError::NoCandidate{op.id});
  std::vector<BeamBranch> next = build_kept(expanded, selection.kept, apply);
  beam = std::move(next);

  diag::event(diag::Level::Debug, DIAGNOSTICS_TARGET, "retained planning beam", [&] {
    return diag::Fields{
        diag::field("operation", op.id.index()),
        diag::field("retained", beam.size()),
        diag::field("expanded", selectable),
        diag::field("pareto_dominated", selection.pareto_dominated),
        diag::field("equivalent", selection.equivalent),
        diag::field("diversity_representatives", selection.diversity_representatives),
        diag::field("best_cycles", summaries.front().score(future)),
        diag::field("generated_plan_sets", generated_plan_sets),
        diag::field("plan_cache_hits", plan_cache_hits),
    };
  });
  expanded.clear();
  wholes.clear();
  return {};
}

std::expected<void, LoweringError> RegionSearch::Impl::finish_region() {
  live_after = beam_live_after(source, source.size() - 1, required_outputs, graph);
  // Unless the catalogue is the caller's, a branch whose yields need a
  // rearrangement the exchange cannot carry is dropped with the ones that
  // do not fit.
  std::optional<bool> strict;  // asked once some branch needs one
  std::size_t fitting = 0;
  for (std::size_t i = 0; i < beam.size(); ++i) {
    if (!yields_move_whole_words(beam[i])) {
      if (!strict) strict = !catalogue_written_by_caller(config);
      if (*strict) continue;
    }
    const MemoryPeaks peak = peak_of(beam[i]);
    if (!fits(peak)) continue;
    beam[i].peak_memory = peak;
    if (fitting != i) {
      beam[fitting] = std::move(beam[i]);
      summaries[fitting] = std::move(summaries[i]);
      walks[fitting] = std::move(walks[i]);
    }
    ++fitting;
  }
  beam.erase(beam.begin() + static_cast<std::ptrdiff_t>(fitting), beam.end());
  summaries.erase(summaries.begin() + static_cast<std::ptrdiff_t>(fitting), summaries.end());
  walks.erase(walks.begin() + static_cast<std::ptrdiff_t>(fitting), walks.end());
  if (beam.empty()) return std::unexpected(LoweringError::NoCandidate{source.front().id});
  return {};
}

std::vector<MidOperation> RegionSearch::Impl::winner(std::span<const std::uint64_t> equality_costs) {
  pavo_support::expect(!beam.empty() && equality_costs.size() >= beam.size(),
                       "beam search: a final branch without its equality cost");
  const std::set<graph::ValueId> no_consumers;
  // Branches whose yields would need a rearrangement the exchange cannot
  // carry (kept by finish_region only for a catalogue the caller wrote)
  // compete only while every branch does.
  std::vector<bool> eligible(beam.size());
  for (std::size_t i = 0; i < beam.size(); ++i) eligible[i] = yields_move_whole_words(beam[i]);
  if (std::ranges::none_of(eligible, [](bool whole) { return whole; })) eligible.assign(beam.size(), true);
  std::optional<std::size_t> best;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < beam.size(); ++i) {
    if (!eligible[i]) continue;
    const std::uint64_t cycles = summaries[i].score(no_consumers);
    if constexpr (pavo_support::cross_checks) {
      pavo_support::expect(cycles == deferred_aware_branch_score(beam[i], no_consumers),
                           "beam search: a running branch summary disagrees with a walk over its branch");
    }
    const std::uint64_t score = pavo_support::saturating_add_u64(cycles, equality_costs[i]);
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  BeamBranch& chosen = beam[*best];
  restore_unclaimed_deferred_costs(chosen.operations);
  committed_values = std::move(chosen.values);
  committed_state = std::move(chosen.state);
  return std::move(chosen.operations);
}

// ---- RegionSearch -------------------------------------------------------------

RegionSearch::RegionSearch(std::span<const graph::Operation> source, std::span<const graph::ValueId> required_outputs,
                           std::map<graph::ValueId, MidValueId>& values,
                           const std::map<graph::ValueId, graph::TensorShape>& shapes, const graph::ComputeGraph& graph,
                           const PipelineConfig& config, LoweringState& state,
                           const RegionPlanningConstraints& constraints, SearchCaches& caches)
    : impl_(std::make_unique<Impl>(source, required_outputs, values, shapes, graph, config, state, constraints,
                                   caches)) {}

RegionSearch::~RegionSearch() = default;

void RegionSearch::begin_operation(std::size_t index) { impl_->begin_operation(index); }

std::size_t RegionSearch::beam_size() const noexcept { return impl_->beam.size(); }

std::expected<std::span<const Plan* const>, LoweringError> RegionSearch::expansion_plans(std::size_t branch) {
  return impl_->expansion_plans(branch);
}

const graph::TensorShape& RegionSearch::output_shape() const { return impl_->output_shape(); }

const std::vector<bool>& RegionSearch::single_use_inputs() const { return impl_->single_use; }

BeamBranch& RegionSearch::begin_repeat_expansion(std::size_t branch) { return impl_->begin_repeat_expansion(branch); }

BeamBranch& RegionSearch::begin_plan_expansion(std::size_t branch, std::size_t plan) {
  return impl_->begin_plan_expansion(branch, plan);
}

const BeamBranch* RegionSearch::test_expansion_memory() { return impl_->test_expansion_memory(); }

void RegionSearch::keep_expansion(std::uint64_t equality_cost) { impl_->keep_expansion(equality_cost); }

std::expected<void, LoweringError> RegionSearch::end_operation(const ApplyPlan& apply) {
  return impl_->end_operation(apply);
}

std::expected<void, LoweringError> RegionSearch::finish_region() { return impl_->finish_region(); }

std::span<const BeamBranch> RegionSearch::final_branches() const noexcept { return impl_->beam; }

std::vector<MidOperation> RegionSearch::winner(std::span<const std::uint64_t> equality_costs) {
  return impl_->winner(equality_costs);
}

}  // namespace pavo_codegen::mid::detail
