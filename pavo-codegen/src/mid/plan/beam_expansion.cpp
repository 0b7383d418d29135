// Expanding a beam search's branch in place and undoing it.
//
// What it computes: an expansion begins on its parent branch, noting in an
// ExpansionMark what plan application may change there (the lengths of the
// value, operation and parameter lists, the layouts of the automatic inputs
// the plan may retarget, the value map's entries for the results); the caller
// applies the plan or lowers the repeat on the parent; the expansion is then
// measured (its moves between tiles, its memory peak against the budget) and
// either rejected or kept as an Expansion (score, peak, compact future
// state); either way a plan applied in place is undone from the mark. A
// repeat, and a parent's only plan, expand the parent itself, which the
// expansion takes over (ExpansionKind). After retention, build_kept builds the kept expansions into the next
// beam by applying their plans to their parents again, with diagnostics
// muted (they were reported when first applied).
//
// What it costs: an expansion copies nothing of the branch it extends and
// keeps nothing of what it added. Its score and the future state's claims
// and producers come from the parent's BranchSummary, extended by the added
// operations and then withdrawn, so they cost what the expansion adds (plus
// the unclaimed offers); a plan expansion's future state extends its
// parent's, built once per operation, by the entries of its results and
// retargeted inputs. In build_kept a parent is copied for every kept child
// but its last, which takes it over; most expansions are dropped by
// retention, so applying a kept plan twice costs less than keeping what every
// expansion added. The lists of a mark reuse the storage of the last one.
// Builds with cross-checks (PAVO_CROSS_CHECKS) compare each kept expansion's
// score and future state with walks over its whole branch, and every rebuilt
// branch, and its new kept walk, with the expansion measured.
//
// Ties: expansions are recorded in the order they are kept, and the next
// beam is built in the order retention keeps them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/cross_checks.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"
#include "region_search.hpp"

namespace pavo_codegen::mid::detail {

namespace diag = pavo_support::diag;

namespace {

// Turns every diagnostic off on this thread while installed.
class MutedCollector final : public diag::Collector {
 public:
  [[nodiscard]] bool enabled(diag::Level /*level*/, std::string_view /*target*/) const override { return false; }
  void on_event(const diag::Event& /*event*/) override {}
  void on_span_enter(const diag::SpanRecord& /*span*/) override {}
  void on_span_exit(const diag::SpanRecord& /*span*/) override {}
};

}  // namespace

BeamBranch& RegionSearch::Impl::begin_repeat_expansion(std::size_t branch) {
  return begin(branch, ExpansionKind::Repeat, 0);
}

BeamBranch& RegionSearch::Impl::begin_plan_expansion(std::size_t branch, std::size_t plan) {
  pavo_support::expect(branch < branch_plans.size() && plan < branch_plans[branch].size(),
                       "beam search: an expansion by a plan the branch was not given");
  return begin(branch, branch_plans[branch].size() == 1 ? ExpansionKind::SolePlan : ExpansionKind::PlanInPlace, plan);
}

BeamBranch& RegionSearch::Impl::begin(std::size_t branch, ExpansionKind kind, std::size_t plan) {
  pavo_support::expect(!open, "beam search: an expansion is still open");
  BeamBranch& parent = branch_at(branch);
  saw_candidate = true;
  ExpansionMark mark;
  // The lists start empty, in the storage of the last closed mark.
  mark.automatic_layouts = std::move(spare_mark.automatic_layouts);
  mark.automatic_layouts.clear();
  mark.entries = std::move(spare_mark.entries);
  mark.entries.clear();
  mark.retyped = std::move(spare_mark.retyped);
  mark.retyped.clear();
  mark.branch = branch;
  mark.kind = kind;
  mark.plan = plan;
  mark.parent_operations = parent.operations.size();
  if (mark.by_plan()) {
    if (!parent_keys[branch]) {
      parent_keys[branch] = future_states.of(parent, summaries[branch], future, constraints);
    }
    for (const MidValueId input : planned_inputs) {
      if (parent.state.automatic_inputs.contains(input)) mark.retyped.push_back(input);
    }
  }
  if (!mark.whole()) {
    mark.values = parent.state.values.size();
    mark.operations = parent.operations.size();
    mark.parameters = parent.state.parameter_values.size();
    mark.automatic_inputs = parent.state.automatic_inputs.size();
    for (const MidValueId input : planned_inputs) {
      if (parent.state.automatic_inputs.contains(input)) {
        mark.automatic_layouts.emplace_back(input, parent.state.get(input).tensor_type.format.layout);
      }
    }
    for (const graph::ValueId result : operation().results) {
      const auto entry = parent.values.find(result);
      mark.entries.emplace_back(result, entry == parent.values.end() ? std::nullopt
                                                                     : std::optional<MidValueId>(entry->second));
    }
    mark.mapped = parent.values.size();
  }
  open = std::move(mark);
  open_first_move = expansion_moves.size();
  return parent;
}

const BeamBranch* RegionSearch::Impl::test_expansion_memory() {
  pavo_support::expect(open.has_value(), "beam search: no open expansion to test");
  const BeamBranch& branch = open_branch();
  expansion_moves.erase(expansion_moves.begin() + static_cast<std::ptrdiff_t>(open_first_move),
                          expansion_moves.end());
  collect_moves(branch.state, std::span(branch.operations).subspan(open->parent_operations), expansion_moves);
  open_peak = open_expansion_peak();
  if (!fits(open_peak)) {
    reject_open();
    return nullptr;
  }
  return &open_branch();
}

void RegionSearch::Impl::keep_expansion(std::uint64_t equality_cost) {
  pavo_support::expect(open.has_value(), "beam search: no open expansion to keep");
  BeamBranch& branch = open_branch();
  BranchSummary& summary = summaries[open->branch];
  pavo_support::expect(
      branch.operations.size() >= open->parent_operations && summary.operations() == open->parent_operations,
      "beam search: plan application removed operations");
  const BranchSummary::Mark parent_mark = summary.mark();
  summary.append(std::span(branch.operations).subspan(open->parent_operations), branch.state);
  const std::uint64_t cycles = summary.score(future);
  Expansion expansion{
      .parent = open->branch,
      .whole = std::nullopt,
      .plan = open->plan,
      .peak = open_peak,
      .future = open->by_plan() ? future_states.extend(*parent_keys[open->branch], branch, summary,
                                                         operation().results, open->retyped, future,
                                                         constraints)
                                : future_states.of(branch, summary, future, constraints),
      .score = pavo_support::saturating_add_u64(cycles, equality_cost),
      .first_move = open_first_move,
      .move_count = expansion_moves.size() - open_first_move,
      .whole_words = std::nullopt,
      .order = expanded.size(),
  };
  if constexpr (pavo_support::cross_checks) {
    pavo_support::expect(cycles == deferred_aware_branch_score(branch, future) &&
                             future_states.expand(expansion.future, constraints) ==
                                 future_beam_state(branch, future, constraints),
                         "beam search: a running branch summary disagrees with a walk over its branch");
  }
  if (open->whole()) {
    summary.forget_undo();
    expansion.whole = wholes.size();
    wholes.push_back(WholeExpansion{.branch = std::move(branch), .summary = std::move(summary)});
  } else {
    summary.undo(parent_mark);
    undo_open();
  }
  expanded.push_back(std::move(expansion));
  close_open();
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
  // A saturated peak met something without a size: the plan does not exist.
  if (!peak.saturated()) rejected.push_back(peak);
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
  if (!open->whole()) undo_open();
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
  std::vector<std::shared_ptr<const estimate::KeptRegionWalk>> next_walks;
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

}  // namespace pavo_codegen::mid::detail
