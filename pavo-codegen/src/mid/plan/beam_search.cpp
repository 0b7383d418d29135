// The beam search over one sequence of graph operations.
//
// What it computes: for each operation in order, every branch of the beam is
// expanded by every plan that passes the element-order filter (in the
// streaming variants the configuration allows) or, for a repeat, by planning
// the repeat; expansions that do not fit the tile memory budget are dropped;
// the rest are cut back to the beam width by Pareto retention. An expansion
// that adds a rearrangement or head split whose pieces cannot cross the
// exchange as whole words (estimate::rearrangement_moves_whole_words,
// estimate::head_split_moves_whole_words) is set aside when
// retention would keep it, and retention runs again without it, until every
// kept expansion moves whole words; when all are set aside the operation
// has no candidate, unless the catalogue is the caller's own
// (catalogue_written_by_caller), when they all come back. The final branches
// are screened the same way for the rearrangements their required format
// pairs would need (with the caller's catalogue they compete again when
// every one needs one). At
// the end the branch with the least score (deferred-aware cycles, every
// unclaimed offer charged, plus the cost of making the required format pairs
// agree) wins.
//
// What it costs: plan enumeration runs once per operation and distinct
// PlanCacheKey. An expansion is applied to its parent in place, measured
// and then undone, keeping only its parent and plan; so an expansion copies
// nothing of the branch it extends and keeps nothing of what it added. The
// score and the future state's claims and producers come from the parent's
// BranchSummary, extended by the added operations and then withdrawn, so
// they cost what the expansion adds (plus the unclaimed offers); a plan
// expansion's future state extends its parent's, built once per operation,
// by the entries of its results and retargeted inputs. Builds with cross-checks
// (PAVO_CROSS_CHECKS) check both against walks over the whole branch, and every rebuilt
// expansion against the one measured. The memory
// peak extends the parent's kept walk (estimate::RegionWalkPrefix, one per
// branch, built when the branch is kept): a later operation can raise an
// earlier value's access tail or make it distinct and a retarget can change
// an automatic input's layout, so the extension is told the automatic inputs
// the plan may retarget and charges again only the walked roots whose charge
// changed, at the steps they are charged; where the values kept live change
// otherwise, or a repeat is added, it walks the whole branch. Builds with
// cross-checks check every extended peak against the whole walk. The shard size of
// every tensor type is computed once per planning run (ShardBytesCache,
// shared with the nested searches of repeat bodies, as are the whole-word
// answers). Of the
// expansions only the kept ones are built into branches, by applying their plans again (with
// diagnostics muted: they were reported when first applied): the parent is
// copied for all its kept children but the last, which takes it over. Most
// expansions are dropped by retention, so applying a kept plan twice costs
// less than keeping what every expansion added. A parent with a single
// expansion, and every repeat, is expanded as itself. A repeat's body is
// searched once per run for each distinct set of body arguments, not once per
// branch: branches that hand it the same arguments get the kept search
// (repeat_body_memo.hpp).
//
// How it breaks ties: expansions are produced branch by branch in beam order
// and, within a branch, in plan order (complete variant before streaming
// variant); retention orders by score and then by this order; among final
// branches of equal score the first in beam order wins; the smallest rejected
// memory peak is the first of equal (total, interleaved, standard).

#include "pavo_codegen/mid/plan/beam_search.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "beam_selection.hpp"
#include "pavo_codegen/estimate/conversion_words.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/plan/beam_retention.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_codegen/mid/plan/plan_enumeration.hpp"
#include "pavo_support/cross_checks.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

namespace diag = pavo_support::diag;

namespace {

constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::mid";

// An expansion waiting for retention.
struct Expansion {
  std::size_t parent = 0;
  // When the parent had this one expansion: the parent itself and its
  // summary, extended by the expansion, as a place among the operation's
  // whole expansions. Held apart, an expansion stays small to append.
  std::optional<std::size_t> whole;
  std::size_t plan = 0;             // otherwise the parent's plan that rebuilds it
  MemoryPeaks peak;
  CompactFutureState future;  // built by the search's future_states
  std::uint64_t score = 0;
  // The rearrangements and head splits it added, as a range of the
  // operation's moves, and once asked, whether all of them send whole words
  // between tiles.
  std::size_t first_move = 0;
  std::size_t move_count = 0;
  std::optional<bool> whole_words;
  std::size_t order = 0;  // its place among the operation's expansions
};

// A parent taken over whole by its one expansion, and its extended summary.
struct WholeExpansion {
  BeamBranch branch;
  BranchSummary summary;
};

// The parent's state before an in-place expansion, as far as plan
// application may change it.
struct ExpansionMark {
  std::size_t branch = 0;
  bool whole = false;
  bool by_plan = false;
  std::size_t plan = 0;  // of a plan expansion, its position in the branch's plans
  std::size_t parent_operations = 0;  // whole or not
  std::size_t values = 0;
  std::size_t operations = 0;
  std::size_t parameters = 0;
  std::size_t automatic_inputs = 0;
  std::vector<std::pair<MidValueId, Layout>> automatic_layouts;  // the operation's automatic inputs
  std::vector<std::pair<graph::ValueId, std::optional<MidValueId>>> entries;  // the results' map entries
  std::size_t mapped = 0;
  // Of a plan expansion, the planned inputs that were automatic: the only
  // existing values whose type plan application may change.
  std::vector<MidValueId> retyped;
};

// Turns every diagnostic off on this thread while installed.
class MutedCollector final : public diag::Collector {
 public:
  [[nodiscard]] bool enabled(diag::Level /*level*/, std::string_view /*target*/) const override { return false; }
  void on_event(const diag::Event& /*event*/) override {}
  void on_span_enter(const diag::SpanRecord& /*span*/) override {}
  void on_span_exit(const diag::SpanRecord& /*span*/) override {}
};

}  // namespace

struct RegionSearch::Impl {
  // An enumeration of plans formed into the streaming variants the
  // configuration allows: each plan's variants, in expansion order, end at
  // its entry of `ends`.
  struct StreamingVariants {
    std::vector<Plan> plans;
    std::vector<std::size_t> ends;
  };

  Impl(std::span<const graph::Operation> source_operations, std::span<const graph::ValueId> outputs,
       std::map<graph::ValueId, MidValueId>& caller_values, const std::map<graph::ValueId, graph::TensorShape>& stored,
       const graph::ComputeGraph& compute_graph, const PipelineConfig& configuration, LoweringState& caller_state,
       const RegionPlanningConstraints& region_constraints, SearchCaches& caches);

  // ---- the region ----
  std::span<const graph::Operation> source;
  std::span<const graph::ValueId> required_outputs;
  std::map<graph::ValueId, MidValueId>& committed_values;
  LoweringState& committed_state;
  const std::map<graph::ValueId, graph::TensorShape>& shapes;
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  const RegionPlanningConstraints& constraints;
  std::size_t width;
  std::vector<MidValueId> initial;              // planned values live when the region starts
  std::map<graph::ValueId, std::size_t> uses;   // operand occurrences plus required outputs
  std::vector<std::vector<graph::ValueId>> expiring;  // per operation: values no later operation reads
  std::set<graph::ValueId> future;              // what the operations after the current one refer to
  std::set<graph::ValueId> live_after;          // what the memory peak keeps live after the current one
  std::vector<BeamBranch> beam;
  std::vector<BranchSummary> summaries;  // of each branch's operations, in beam order
  // Of each branch, in beam order, its memory walk at its position, which
  // an expansion extends by what it adds.
  std::vector<std::shared_ptr<const estimate::RegionWalkPrefix>> walks;
  estimate::ShardBytesCache& shard_bytes;          // for every memory walk of the search (shared by the run)
  estimate::WholeWordRearrangements& whole_words;  // for every rearrangement an expansion adds (shared by the run)
  CompactFutureStates future_states;               // builds and orders every expansion's future state

  // ---- the current operation ----
  std::size_t index = 0;
  std::set<std::size_t> format_sensitive;
  std::map<PlanCacheKey, StreamingVariants> plan_cache;
  std::size_t generated_plan_sets = 0;
  std::size_t plan_cache_hits = 0;
  std::vector<bool> single_use;
  bool saw_candidate = false;
  // Nothing points into the expansions while they are appended, so a vector
  // serves; cleared between operations, it keeps its storage for the next.
  std::vector<Expansion> expanded;
  std::vector<WholeExpansion> wholes;  // of the expansions that took over their parent
  // The moves of every expansion of the operation, each expansion's in one
  // range, kept in one buffer that outlives the operation.
  std::vector<estimate::TileMove> expansion_moves;
  std::size_t selectable = 0;      // of them, those the last selection chose among
  std::vector<MemoryPeaks> rejected;
  // Of the branch whose plans were asked for last.
  std::vector<MidValueId> planned_inputs;
  const graph::TensorShape* result_shape = nullptr;
  // Per branch, once asked for: its admissible plans, in the plan cache
  // (whose entries stay put until the next operation).
  std::vector<std::vector<const Plan*>> branch_plans;
  // Per branch, once asked for: the planned values of the graph values live
  // after the operation other than its results, ascending. An expansion maps
  // only the results anew, so these are what each of its walks keeps live
  // besides the results.
  std::vector<std::optional<std::vector<MidValueId>>> kept_live;
  // Per branch, once a plan expands it: its future state, which the keys of
  // its plan expansions extend by what each changed.
  std::vector<std::optional<CompactFutureState>> parent_keys;
  // The open expansion.
  std::optional<ExpansionMark> open;
  // The last closed expansion's mark, whose lists lend their storage to the next.
  ExpansionMark spare_mark;
  MemoryPeaks open_peak;
  std::size_t open_first_move = 0;  // where the open expansion's moves start in expansion_moves
  // The planned values an expansion's walk keeps live; a buffer reused by every expansion.
  std::vector<MidValueId> open_outputs;

  [[nodiscard]] const graph::Operation& operation() const { return source[index]; }
  [[nodiscard]] BeamBranch& branch_at(std::size_t branch) {
    pavo_support::expect(branch < beam.size(), "beam search: a branch outside the beam");
    return beam[branch];
  }
  [[nodiscard]] BeamBranch& open_branch() { return beam[open->branch]; }
  // The peak of a branch at the current position.
  [[nodiscard]] MemoryPeaks peak_of(const BeamBranch& branch) {
    return beam_memory_peak(branch, initial, live_after, constraints.allocation_copies, shard_bytes);
  }
  // The memory walk of a branch at the current position, to be extended.
  [[nodiscard]] std::shared_ptr<const estimate::RegionWalkPrefix> walk_of(const BeamBranch& branch);
  // The open expansion's peak, extending its parent's walk.
  [[nodiscard]] MemoryPeaks open_expansion_peak();
  [[nodiscard]] bool fits(const MemoryPeaks& peak) const {
    return peak.fits_pavo21_with_budget(config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes);
  }

  void start_format_sensitive();
  [[nodiscard]] StreamingVariants streaming_variants(const std::vector<Plan>& plans) const;
  [[nodiscard]] std::vector<const Plan*> admissible_plans(const BeamBranch& branch,
                                                          const StreamingVariants& variants) const;
  BeamBranch& begin(std::size_t branch, bool whole, bool by_plan, std::size_t plan);
  [[nodiscard]] bool moves_whole_words(Expansion& expansion);
  [[nodiscard]] bool yields_move_whole_words(const BeamBranch& branch);
  [[nodiscard]] ExpansionSelection select_whole_word_expansions();
  void undo_open();
  void reject_open();
  void close_open();
  [[nodiscard]] std::vector<BeamBranch> build_kept(std::vector<Expansion>& expansions,
                                                   const std::vector<std::size_t>& kept, const ApplyPlan& apply);
};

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

namespace {

// What beam_memory_peak keeps live to the end of a branch's walk: the planned
// values of the graph values in `live` (those live after the current
// operation) that the branch maps, but for those in `leaving_out`. The walk
// counts them, so their order does not matter.
std::vector<MidValueId> planned_live(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                     std::span<const graph::ValueId> leaving_out = {}) {
  std::vector<MidValueId> planned_values;
  planned_values.reserve(live.size());
  for (const graph::ValueId value : live) {
    if (std::ranges::find(leaving_out, value) != leaving_out.end()) continue;
    if (const auto planned = branch.values.find(value); planned != branch.values.end()) {
      planned_values.push_back(planned->second);
    }
  }
  return planned_values;
}

// The copies beam_memory_peak charges for: each value of the branch whose
// origin has an allocation count.
estimate::AllocationMultiplicity branch_multiplicity(const BeamBranch& branch,
                                                     const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  estimate::AllocationMultiplicity multiplicity;
  if (allocation_copies.empty()) return multiplicity;
  for (const MidValue& value : branch.state.values) {
    if (const auto copies = allocation_copies.find(value.origin); copies != allocation_copies.end()) {
      multiplicity.emplace(value.id, copies->second);
    }
  }
  return multiplicity;
}

}  // namespace

std::shared_ptr<const estimate::RegionWalkPrefix> RegionSearch::Impl::walk_of(const BeamBranch& branch) {
  return std::make_shared<const estimate::RegionWalkPrefix>(initial, branch.operations, planned_live(branch, live_after),
                                                            branch.state.values,
                                                            branch_multiplicity(branch, constraints.allocation_copies),
                                                            shard_bytes);
}

MemoryPeaks RegionSearch::Impl::open_expansion_peak() {
  const BeamBranch& branch = open_branch();
  const std::vector<graph::ValueId>& results = operation().results;
  std::optional<std::vector<MidValueId>>& parent_live = kept_live[open->branch];
  if (!parent_live) {
    parent_live = planned_live(branch, live_after, results);
    std::ranges::sort(*parent_live);
  }
  std::vector<MidValueId>& outputs = open_outputs;
  outputs.assign(parent_live->begin(), parent_live->end());
  for (auto result = results.begin(); result != results.end(); ++result) {
    if (std::find(results.begin(), result, *result) != result || !live_after.contains(*result)) continue;
    if (const auto planned = branch.values.find(*result); planned != branch.values.end()) {
      outputs.insert(std::ranges::upper_bound(outputs, planned->second), planned->second);
    }
  }
  const MemoryPeaks peak =
      walks[open->branch]->extended_peaks(initial, branch.operations, outputs, branch.state.values,
                                          branch_multiplicity(branch, constraints.allocation_copies), open->retyped,
                                          shard_bytes);
  if constexpr (pavo_support::cross_checks) {
    pavo_support::expect(peak == peak_of(branch), "beam search: an extended memory walk differs from the whole walk");
  }
  return peak;
}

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

namespace {

// For the streamed rearrangement `operations[at]`, when the first later
// operation reading its result is a matrix product that reads it as its left
// operand (input 0, input 1 of a swapped parallel reduction) and may gather
// it there: the width of the slices it gathers (its inner block for the
// output-stationary forms, 0 for whole shards). Nothing otherwise.
std::optional<std::uint32_t> gather_slice(std::span<const MidOperation> operations, std::size_t at) {
  const MidOperation& operation = operations[at];
  if (!operation.conversion_plan || operation.results.size() != 1 ||
      operation.conversion_plan->output.materialization != OperandMaterialization::DispatchSlices) {
    return std::nullopt;
  }
  const MidValueId result = operation.results.front();
  for (const MidOperation& reader : operations.subspan(at + 1)) {
    const auto read = std::ranges::find(reader.inputs, result);
    if (read == reader.inputs.end()) continue;
    if (!reader.operator_plan) return std::nullopt;
    const auto* gemm = reader.operator_plan->dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return std::nullopt;
    const bool reduction = gemm->distribution.is<GemmDistribution::ParallelReduction>();
    const std::size_t left = reduction && gemm->orientation == GemmOrientation::Swapped ? 1 : 0;
    if (static_cast<std::size_t>(read - reader.inputs.begin()) != left) return std::nullopt;
    return reduction ? 0 : gemm->inner_block;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Whether the operation is a pointwise one that reads its inputs broadcast
// to its one result.
bool reads_broadcast(const MidOperation& operation) {
  if (!operation.operator_plan || operation.results.size() != 1) return false;
  const auto* pointwise = operation.operator_plan->dispatch.get_if<OperatorDispatch::Pointwise>();
  return pointwise != nullptr && pointwise->input_mapping == PointwiseInputMapping::BroadcastToOutput;
}

}  // namespace

// The moves between tiles among `operations` (repeat bodies included):
// every rearrangement, as its source type and target layout (and the slices
// a product gathers it in), every head split, as its input's type, output
// layout and heads, and every broadcast read of a pointwise operation's
// input of under 4 bytes an element, appended to `found`.
void collect_moves(const LoweringState& state, std::span<const MidOperation> operations,
                   std::vector<estimate::TileMove>& found) {
  for (std::size_t at = 0; at < operations.size(); ++at) {
    const MidOperation& operation = operations[at];
    if (const auto* repeat = operation.kind.get_if<MidRepeat>()) {
      collect_moves(state, repeat->body.operations, found);
    } else if (operation.inputs.empty()) {
      continue;
    } else if (const auto* rearrange = operation.kind.get_if<MidOperationKind::Rearrange>()) {
      const TensorType& input = state.get(operation.inputs.front()).tensor_type;
      if (const auto slice = gather_slice(operations, at)) {
        found.emplace_back(estimate::TileMove::GatheredRearrangement{
            TensorType(input.shape, input.format.precision, rearrange->from), rearrange->to, *slice});
      } else {
        found.emplace_back(estimate::TileMove::Rearrangement{
            TensorType(input.shape, input.format.precision, rearrange->from), rearrange->to});
      }
    } else if (reads_broadcast(operation)) {
      // Positions share tiles unless a storage group holding a parameter
      // value rotates; pinned groups do not, but are not told apart here.
      const auto rotates = [&](MidValueId value) {
        const MidValueId group = state.get(value).storage_group;
        return std::ranges::any_of(state.parameter_values,
                                   [&](MidValueId parameter) { return state.get(parameter).storage_group == group; });
      };
      const TensorType& output = state.get(operation.results.front()).tensor_type;
      const bool output_rotates = rotates(operation.results.front());
      for (const MidValueId input : operation.inputs) {
        const TensorType& from = state.get(input).tensor_type;
        if (from.format.precision.bytes() % 4 == 0) continue;
        found.emplace_back(estimate::TileMove::BroadcastRead{from, output.shape, output.format.layout,
                                                             !output_rotates && !rotates(input)});
      }
    } else if (const auto* split = operation.kind.get_if<MidOperator>(); split != nullptr && !operation.results.empty()) {
      const auto* heads = split->get_if<MidOperator::SplitHeads>();
      if (heads == nullptr) continue;
      found.emplace_back(estimate::TileMove::HeadSplit{state.get(operation.inputs.front()).tensor_type,
                                                       state.get(operation.results.front()).tensor_type.format.layout,
                                                       heads->options.heads});
    }
  }
}

// Whether every rearrangement the expansion added sends its pieces between
// tiles as whole words, which the exchange requires; asked once.
bool RegionSearch::Impl::moves_whole_words(Expansion& expansion) {
  if (!expansion.whole_words) {
    const auto moves = std::span(expansion_moves).subspan(expansion.first_move, expansion.move_count);
    expansion.whole_words = std::ranges::all_of(
        moves, [&](const estimate::TileMove& move) { return whole_words.moves_whole_words(move); });
  }
  return *expansion.whole_words;
}

// Retention's selection among the expansions whose moves all send
// whole words, while there are such: a kept expansion with one that does not
// is set aside and the selection made again, so only the expansions that
// retention would keep are ever examined. When every expansion is set aside
// the selection is empty, or, with a catalogue the caller wrote, they all
// return and the selection is made among all of them. The set-aside
// expansions are withdrawn from one ExpansionSelector, which regroups
// nothing and recomputes only the frontiers they left; the expansions stay
// where they are, and the kept positions index all of them.
ExpansionSelection RegionSearch::Impl::select_whole_word_expansions() {
  std::vector<CompactRankedExpansion> ranked;
  ranked.reserve(expanded.size());
  for (const Expansion& expansion : expanded) {
    ranked.push_back(CompactRankedExpansion{&expansion.future, BeamObjective::of(expansion.score, expansion.peak)});
  }
  ExpansionSelector selector(ranked, width, future_states);
  while (true) {
    ExpansionSelection selection = selector.select();
    bool refused = false;
    for (const std::size_t position : selection.kept) {
      if (moves_whole_words(expanded[position])) continue;
      selector.withdraw(position);
      refused = true;
    }
    if (!refused) {
      selectable = selector.remaining();
      return selection;
    }
    if (selector.remaining() == 0) {
      if (!catalogue_written_by_caller(config)) {
        selectable = 0;
        return ExpansionSelection{};
      }
      for (Expansion& expansion : expanded) expansion.whole_words = true;
      selectable = expanded.size();
      return ExpansionSelector(ranked, width, future_states).select();
    }
  }
}

// Whether every yield of the branch whose format must equal another value's
// (a repeat body's yield and its carried argument) reaches that format by a
// rearrangement that sends whole words between tiles (after a cast, at the
// target's precision), or needs none.
bool RegionSearch::Impl::yields_move_whole_words(const BeamBranch& branch) {
  for (const auto& [source_value, target_value] : constraints.required_equal_formats) {
    const auto yielded = branch.values.find(source_value);
    const auto wanted = branch.values.find(target_value);
    if (yielded == branch.values.end() || wanted == branch.values.end()) continue;
    const TensorType& from = branch.state.get(yielded->second).tensor_type;
    const TensorFormat& to = branch.state.get(wanted->second).tensor_type.format;
    if (from.format.layout == to.layout) continue;
    if (!whole_words.moves_whole_words(TensorType(from.shape, to.precision, from.format.layout), to.layout)) {
      return false;
    }
  }
  return true;
}

// Restores the open expansion's parent to its state when the expansion
// began, dropping what the expansion added.
void RegionSearch::Impl::undo_open() {
  const ExpansionMark& mark = *open;
  BeamBranch& branch = beam[mark.branch];
  LoweringState& state = branch.state;
  pavo_support::expect(state.values.size() >= mark.values && branch.operations.size() >= mark.operations,
                       "beam search: plan application removed values or operations");

  for (const auto& [value, layout] : mark.automatic_layouts) {
    if (state.automatic_inputs.contains(value)) continue;
    state.values[value.index()].tensor_type.format.layout = layout;
    state.automatic_inputs.insert(value);
  }
  state.parameter_values.erase(state.parameter_values.lower_bound(mid_value_id_at(mark.values)),
                               state.parameter_values.end());
  state.values.erase(state.values.begin() + static_cast<std::ptrdiff_t>(mark.values), state.values.end());
  branch.operations.erase(branch.operations.begin() + static_cast<std::ptrdiff_t>(mark.operations),
                          branch.operations.end());
  for (const auto& [origin, before] : mark.entries) {
    if (before) {
      branch.values.insert_or_assign(origin, *before);
    } else {
      branch.values.erase(origin);
    }
  }

  // Plan application only appends, maps its result and retargets its own
  // automatic inputs; anything else would survive the undo.
  pavo_support::expect(state.automatic_inputs.size() == mark.automatic_inputs &&
                           state.parameter_values.size() == mark.parameters && branch.values.size() == mark.mapped,
                       "beam search: plan application changed its parent beyond what an expansion records");
}

void RegionSearch::Impl::reject_open() {
  const MemoryPeaks& peak = open_peak;
  rejected.push_back(peak);
  const BeamBranch& branch = open_branch();
  diag::event(diag::Level::Trace, DIAGNOSTICS_TARGET, "rejected planning branch for memory", [&] {
    const MidOperation* last = branch.operations.empty() ? nullptr : &branch.operations.back();
    const std::string plan = last != nullptr && last->operator_plan ? pavo_support::debug_text(*last->operator_plan)
                                                                     : pavo_support::debug_text(std::optional<OperatorPlan>{});
    return diag::Fields{
        diag::field("operation", operation().id.index()),
        diag::field("standard", peak.standard),
        diag::field("interleaved", peak.interleaved),
        diag::field("total", peak.total),
        diag::field("contiguous_overflow",
                    peak.standard_contiguous_overflow_with_reservation(config.standard_memory_reservation_bytes)),
        diag::Field{"plan", plan},
    };
  });
  if (!open->whole) undo_open();
  expansion_moves.erase(expansion_moves.begin() + static_cast<std::ptrdiff_t>(open_first_move), expansion_moves.end());
  close_open();
}

void RegionSearch::Impl::close_open() {
  spare_mark = std::move(*open);
  open.reset();
}

// The kept expansions as branches, in kept order, plan expansions rebuilt by
// `apply`. A parent is copied for every kept child but its last, which takes
// it over.
std::vector<BeamBranch> RegionSearch::Impl::build_kept(std::vector<Expansion>& expansions,
                                                       const std::vector<std::size_t>& kept, const ApplyPlan& apply) {
  MutedCollector muted;
  const diag::ScopedCollector silence(muted);
  std::vector<std::size_t> remaining_children(beam.size(), 0);
  for (const std::size_t position : kept) {
    if (!expansions[position].whole) ++remaining_children[expansions[position].parent];
  }
  std::vector<BeamBranch> next;
  std::vector<BranchSummary> next_summaries;
  std::vector<std::shared_ptr<const estimate::RegionWalkPrefix>> next_walks;
  next.reserve(kept.size());
  next_summaries.reserve(kept.size());
  next_walks.reserve(kept.size());
  for (const std::size_t position : kept) {
    Expansion& expansion = expansions[position];
    if (expansion.whole) {
      next.push_back(std::move(wholes[*expansion.whole].branch));
      next_summaries.push_back(std::move(wholes[*expansion.whole].summary));
    } else {
      const bool last_child = --remaining_children[expansion.parent] == 0;
      next.push_back(last_child ? std::move(beam[expansion.parent]) : beam[expansion.parent]);
      next_summaries.push_back(last_child ? std::move(summaries[expansion.parent]) : summaries[expansion.parent]);
      BeamBranch& branch = next.back();
      const std::size_t first_added = branch.operations.size();
      apply(*branch_plans[expansion.parent][expansion.plan], branch);
      next_summaries.back().append(std::span(branch.operations).subspan(first_added), branch.state);
      next_summaries.back().forget_undo();
      if constexpr (pavo_support::cross_checks) {
        pavo_support::expect(peak_of(branch) == expansion.peak &&
                                 future_beam_state(branch, next_summaries.back(), future, constraints) ==
                                     future_states.expand(expansion.future, constraints),
                             "beam search: a rebuilt expansion differs from the one measured");
      }
    }
    next.back().peak_memory = expansion.peak;
    next_walks.push_back(walk_of(next.back()));
    if constexpr (pavo_support::cross_checks) {
      pavo_support::expect(next_walks.back()->peaks() == expansion.peak,
                           "beam search: a kept branch's memory walk differs from the one measured");
    }
  }
  summaries = std::move(next_summaries);
  walks = std::move(next_walks);
  return next;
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

void RegionSearch::begin_operation(std::size_t index) {
  Impl& s = *impl_;
  pavo_support::expect(index < s.source.size(), "beam search: operation index outside the region");
  s.index = index;
  for (const graph::ValueId value : s.expiring[index]) s.future.erase(value);
  s.start_format_sensitive();
  s.live_after = beam_live_after(s.source, index, s.required_outputs, s.graph);
  s.plan_cache.clear();
  s.generated_plan_sets = 0;
  s.plan_cache_hits = 0;
  s.saw_candidate = false;
  s.expanded.clear();
  s.wholes.clear();
  s.expansion_moves.clear();
  s.rejected.clear();
  s.open.reset();
  s.branch_plans.clear();
  s.branch_plans.resize(s.beam.size());
  s.kept_live.assign(s.beam.size(), std::nullopt);
  s.parent_keys.assign(s.beam.size(), std::nullopt);
  s.future_states.new_reference();
  s.single_use.clear();
  for (const graph::ValueId input : s.operation().inputs) {
    const auto count = s.uses.find(input);
    s.single_use.push_back(count != s.uses.end() && count->second == 1);
  }
}

std::size_t RegionSearch::beam_size() const noexcept { return impl_->beam.size(); }

std::expected<std::span<const Plan* const>, LoweringError> RegionSearch::expansion_plans(std::size_t branch) {
  Impl& s = *impl_;
  const BeamBranch& parent = s.branch_at(branch);
  const graph::Operation& op = s.operation();

  s.planned_inputs.clear();
  for (const graph::ValueId input : op.inputs) {
    auto planned = lookup(parent.values, input);
    if (!planned) return std::unexpected(planned.error());
    s.planned_inputs.push_back(*planned);
  }
  // The inputs' types are read in place; only a plan set not yet cached
  // needs copies of them.
  const auto input_type = [&](std::size_t position) -> const TensorType& {
    return parent.state.get(s.planned_inputs[position]).tensor_type;
  };

  // Only weights broadcast across every batch dimension are supported.
  if (op.kind.tag() == graph::OperationKind::Tag::Gemm && s.planned_inputs.size() >= 2) {
    const std::span<const std::uint32_t> extents = input_type(1).shape.extents();
    const std::size_t batch_axes = extents.size() > 2 ? extents.size() - 2 : 0;
    if (std::any_of(extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(batch_axes),
                    [](std::uint32_t extent) { return extent != 1; })) {
      return std::unexpected(LoweringError::UnsupportedGemmBatching{op.id});
    }
  }

  pavo_support::expect(!op.results.empty(), "beam search: an operation without results");
  const auto shape = s.shapes.find(op.results.front());
  if (shape == s.shapes.end()) return std::unexpected(LoweringError::MissingShape{op.results.front()});
  s.result_shape = &shape->second;

  PlanCacheKey key;
  for (std::size_t position = 0; position < s.planned_inputs.size(); ++position) {
    key.input_shapes.push_back(input_type(position).shape);
  }
  for (const MidValueId input : s.planned_inputs) key.parameter_inputs.push_back(parent.state.parameter_values.contains(input));
  for (const std::size_t position : s.format_sensitive) {
    if (position < s.planned_inputs.size()) {
      key.format_sensitive_inputs.emplace_back(position, input_type(position).format);
    }
  }
  auto cached = s.plan_cache.find(key);
  if (cached != s.plan_cache.end()) {
    ++s.plan_cache_hits;
  } else {
    ++s.generated_plan_sets;
    std::vector<TensorType> input_types;
    input_types.reserve(s.planned_inputs.size());
    for (std::size_t position = 0; position < s.planned_inputs.size(); ++position) {
      input_types.push_back(input_type(position));
    }
    const std::vector<Plan> generated = plans(op, input_types, key.parameter_inputs, *s.result_shape, s.config);
    cached = s.plan_cache.emplace(std::move(key), s.streaming_variants(generated)).first;
  }

  s.branch_plans[branch] = s.admissible_plans(parent, cached->second);
  return std::span<const Plan* const>(s.branch_plans[branch]);
}

const graph::TensorShape& RegionSearch::output_shape() const {
  pavo_support::expect(impl_->result_shape != nullptr, "beam search: no result shape before plans were asked for");
  return *impl_->result_shape;
}

const std::vector<bool>& RegionSearch::single_use_inputs() const { return impl_->single_use; }

BeamBranch& RegionSearch::begin_repeat_expansion(std::size_t branch) { return impl_->begin(branch, true, false, 0); }

BeamBranch& RegionSearch::begin_plan_expansion(std::size_t branch, std::size_t plan) {
  Impl& s = *impl_;
  pavo_support::expect(branch < s.branch_plans.size() && plan < s.branch_plans[branch].size(),
                       "beam search: an expansion by a plan the branch was not given");
  return s.begin(branch, s.branch_plans[branch].size() == 1, true, plan);
}

BeamBranch& RegionSearch::Impl::begin(std::size_t branch, bool whole, bool by_plan, std::size_t plan) {
  Impl& s = *this;
  pavo_support::expect(!s.open, "beam search: an expansion is still open");
  BeamBranch& parent = s.branch_at(branch);
  s.saw_candidate = true;
  ExpansionMark mark;
  // The lists start empty, in the storage of the last closed mark.
  mark.automatic_layouts = std::move(s.spare_mark.automatic_layouts);
  mark.automatic_layouts.clear();
  mark.entries = std::move(s.spare_mark.entries);
  mark.entries.clear();
  mark.retyped = std::move(s.spare_mark.retyped);
  mark.retyped.clear();
  mark.branch = branch;
  mark.whole = whole;
  mark.by_plan = by_plan;
  mark.plan = plan;
  mark.parent_operations = parent.operations.size();
  if (by_plan) {
    if (!s.parent_keys[branch]) {
      s.parent_keys[branch] = s.future_states.of(parent, s.summaries[branch], s.future, s.constraints);
    }
    for (const MidValueId input : s.planned_inputs) {
      if (parent.state.automatic_inputs.contains(input)) mark.retyped.push_back(input);
    }
  }
  if (!whole) {
    mark.values = parent.state.values.size();
    mark.operations = parent.operations.size();
    mark.parameters = parent.state.parameter_values.size();
    mark.automatic_inputs = parent.state.automatic_inputs.size();
    for (const MidValueId input : s.planned_inputs) {
      if (parent.state.automatic_inputs.contains(input)) {
        mark.automatic_layouts.emplace_back(input, parent.state.get(input).tensor_type.format.layout);
      }
    }
    for (const graph::ValueId result : s.operation().results) {
      const auto entry = parent.values.find(result);
      mark.entries.emplace_back(result, entry == parent.values.end() ? std::nullopt
                                                                     : std::optional<MidValueId>(entry->second));
    }
    mark.mapped = parent.values.size();
  }
  s.open = std::move(mark);
  s.open_first_move = s.expansion_moves.size();
  return parent;
}

const BeamBranch* RegionSearch::test_expansion_memory() {
  Impl& s = *impl_;
  pavo_support::expect(s.open.has_value(), "beam search: no open expansion to test");
  const BeamBranch& branch = s.open_branch();
  s.expansion_moves.erase(s.expansion_moves.begin() + static_cast<std::ptrdiff_t>(s.open_first_move),
                          s.expansion_moves.end());
  collect_moves(branch.state, std::span(branch.operations).subspan(s.open->parent_operations), s.expansion_moves);
  s.open_peak = s.open_expansion_peak();
  if (!s.fits(s.open_peak)) {
    s.reject_open();
    return nullptr;
  }
  return &s.open_branch();
}

void RegionSearch::keep_expansion(std::uint64_t equality_cost) {
  Impl& s = *impl_;
  pavo_support::expect(s.open.has_value(), "beam search: no open expansion to keep");
  BeamBranch& branch = s.open_branch();
  BranchSummary& summary = s.summaries[s.open->branch];
  pavo_support::expect(
      branch.operations.size() >= s.open->parent_operations && summary.operations() == s.open->parent_operations,
      "beam search: plan application removed operations");
  const BranchSummary::Mark parent_mark = summary.mark();
  summary.append(std::span(branch.operations).subspan(s.open->parent_operations), branch.state);
  const std::uint64_t cycles = summary.score(s.future);
  Expansion expansion{
      .parent = s.open->branch,
      .whole = std::nullopt,
      .plan = s.open->plan,
      .peak = s.open_peak,
      .future = s.open->by_plan ? s.future_states.extend(*s.parent_keys[s.open->branch], branch, summary,
                                                         s.operation().results, s.open->retyped, s.future,
                                                         s.constraints)
                                : s.future_states.of(branch, summary, s.future, s.constraints),
      .score = pavo_support::saturating_add_u64(cycles, equality_cost),
      .first_move = s.open_first_move,
      .move_count = s.expansion_moves.size() - s.open_first_move,
      .whole_words = std::nullopt,
      .order = s.expanded.size(),
  };
  if constexpr (pavo_support::cross_checks) {
    pavo_support::expect(cycles == deferred_aware_branch_score(branch, s.future) &&
                             s.future_states.expand(expansion.future, s.constraints) ==
                                 future_beam_state(branch, s.future, s.constraints),
                         "beam search: a running branch summary disagrees with a walk over its branch");
  }
  if (s.open->whole) {
    summary.forget_undo();
    expansion.whole = s.wholes.size();
    s.wholes.push_back(WholeExpansion{.branch = std::move(branch), .summary = std::move(summary)});
  } else {
    summary.undo(parent_mark);
    s.undo_open();
  }
  s.expanded.push_back(std::move(expansion));
  s.close_open();
}

std::expected<void, LoweringError> RegionSearch::end_operation(const ApplyPlan& apply) {
  Impl& s = *impl_;
  pavo_support::expect(!s.open, "beam search: an expansion is still open");
  const graph::Operation& op = s.operation();
  if (s.expanded.empty()) {
    if (!s.saw_candidate || s.rejected.empty()) return std::unexpected(LoweringError::NoCandidate{op.id});
    const auto closest = std::ranges::min_element(s.rejected, {}, [](const MemoryPeaks& peak) {
      return std::tuple(peak.total, peak.interleaved, peak.standard);
    });
    const std::uint64_t reservation = s.config.standard_memory_reservation_bytes;
    return std::unexpected(LoweringError::InsufficientMemory{
        .operation = op.id,
        .standard = closest->standard,
        .standard_reservation = reservation,
        .interleaved = closest->interleaved,
        .total = closest->total,
        .standard_contiguous_overflow = closest->standard_contiguous_overflow_with_reservation(reservation),
    });
  }

  const ExpansionSelection selection = s.select_whole_word_expansions();
  if (selection.kept.empty()) return std::unexpected(LoweringError::NoCandidate{op.id});
  std::vector<BeamBranch> next = s.build_kept(s.expanded, selection.kept, apply);
  s.beam = std::move(next);

  diag::event(diag::Level::Debug, DIAGNOSTICS_TARGET, "retained planning beam", [&] {
    return diag::Fields{
        diag::field("operation", op.id.index()),
        diag::field("retained", s.beam.size()),
        diag::field("expanded", s.selectable),
        diag::field("pareto_dominated", selection.pareto_dominated),
        diag::field("equivalent", selection.equivalent),
        diag::field("diversity_representatives", selection.diversity_representatives),
        diag::field("best_cycles", s.summaries.front().score(s.future)),
        diag::field("generated_plan_sets", s.generated_plan_sets),
        diag::field("plan_cache_hits", s.plan_cache_hits),
    };
  });
  s.expanded.clear();
  s.wholes.clear();
  return {};
}

std::expected<void, LoweringError> RegionSearch::finish_region() {
  Impl& s = *impl_;
  s.live_after = beam_live_after(s.source, s.source.size() - 1, s.required_outputs, s.graph);
  // Unless the catalogue is the caller's, a branch whose yields need a
  // rearrangement the exchange cannot carry is dropped with the ones that
  // do not fit.
  std::optional<bool> strict;  // asked once some branch needs one
  std::size_t fitting = 0;
  for (std::size_t i = 0; i < s.beam.size(); ++i) {
    if (!s.yields_move_whole_words(s.beam[i])) {
      if (!strict) strict = !catalogue_written_by_caller(s.config);
      if (*strict) continue;
    }
    const MemoryPeaks peak = s.peak_of(s.beam[i]);
    if (!s.fits(peak)) continue;
    s.beam[i].peak_memory = peak;
    if (fitting != i) {
      s.beam[fitting] = std::move(s.beam[i]);
      s.summaries[fitting] = std::move(s.summaries[i]);
      s.walks[fitting] = std::move(s.walks[i]);
    }
    ++fitting;
  }
  s.beam.erase(s.beam.begin() + static_cast<std::ptrdiff_t>(fitting), s.beam.end());
  s.summaries.erase(s.summaries.begin() + static_cast<std::ptrdiff_t>(fitting), s.summaries.end());
  s.walks.erase(s.walks.begin() + static_cast<std::ptrdiff_t>(fitting), s.walks.end());
  if (s.beam.empty()) return std::unexpected(LoweringError::NoCandidate{s.source.front().id});
  return {};
}

std::span<const BeamBranch> RegionSearch::final_branches() const noexcept { return impl_->beam; }

std::vector<MidOperation> RegionSearch::winner(std::span<const std::uint64_t> equality_costs) {
  Impl& s = *impl_;
  pavo_support::expect(!s.beam.empty() && equality_costs.size() >= s.beam.size(),
                       "beam search: a final branch without its equality cost");
  const std::set<graph::ValueId> no_consumers;
  // Branches whose yields would need a rearrangement the exchange cannot
  // carry (kept by finish_region only for a catalogue the caller wrote)
  // compete only while every branch does.
  std::vector<bool> eligible(s.beam.size());
  for (std::size_t i = 0; i < s.beam.size(); ++i) eligible[i] = s.yields_move_whole_words(s.beam[i]);
  if (std::ranges::none_of(eligible, [](bool whole) { return whole; })) eligible.assign(s.beam.size(), true);
  std::optional<std::size_t> best;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < s.beam.size(); ++i) {
    if (!eligible[i]) continue;
    const std::uint64_t cycles = s.summaries[i].score(no_consumers);
    if constexpr (pavo_support::cross_checks) {
      pavo_support::expect(cycles == deferred_aware_branch_score(s.beam[i], no_consumers),
                           "beam search: a running branch summary disagrees with a walk over its branch");
    }
    const std::uint64_t score = pavo_support::saturating_add_u64(cycles, equality_costs[i]);
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  BeamBranch& chosen = s.beam[*best];
  restore_unclaimed_deferred_costs(chosen.operations);
  s.committed_values = std::move(chosen.values);
  s.committed_state = std::move(chosen.state);
  return std::move(chosen.operations);
}

}  // namespace pavo_codegen::mid::detail
