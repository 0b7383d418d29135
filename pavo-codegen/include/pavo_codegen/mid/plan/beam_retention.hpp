#pragma once
// Pareto retention of an expanded beam: cuts the branches that the beam
// search produced for one operation back to the beam width without losing
// the branches that are light on memory.
//
// Branches with equal future states (future_state.hpp) are interchangeable
// for the rest of the region, so within such a group only their costs
// matter: a branch equal in every cost to an earlier one, or dominated by a
// kept one, is dropped. Branches of different groups are never compared for
// dominance; they only compete for the width at the end, where the lowest
// score survives together with the lightest branch of every memory metric.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// The costs of one branch. All but `cycles` are copied from the branch's
// peak memory fields of the same names.
struct BeamObjective {
  std::uint64_t cycles = 0;  // the branch score
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum_standard_allocation = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::uint64_t exchange_rows = 0;

  // The objective of a branch with this score and these peaks.
  [[nodiscard]] static BeamObjective of(std::uint64_t cycles, const MemoryPeaks& peaks) noexcept;

  // Every field of this is at most the same field of `other` and at least one
  // is strictly less. Equal objectives do not dominate each other.
  [[nodiscard]] bool dominates(const BeamObjective& other) const noexcept;

  PAVO_RECORD(BeamObjective, cycles, standard, interleaved, total, maximum_standard_allocation,
              standard_contiguous_overflow, exchange_rows)
};

// A branch under retention.
struct RankedBeamBranch {
  BeamBranch branch;
  BeamObjective objective;
  // The branch's position in the array handed to retention: unique, and the
  // final tie-break of every ordering.
  std::size_t order = 0;

  PAVO_RECORD(RankedBeamBranch, branch, objective, order)
};

// What retention keeps, with its counters.
struct BeamRetention {
  std::vector<BeamBranch> kept;  // ascending by score, ties in input order
  std::size_t pareto_dominated = 0;          // dropped or evicted as dominated within a group
  std::size_t equivalent = 0;                // dropped as equal in every cost to an earlier group member
  std::size_t diversity_representatives = 0;  // memory-metric picks beyond the lowest score

  PAVO_RECORD(BeamRetention, kept, pareto_dominated, equivalent, diversity_representatives)
};

// The score of a branch in retention: its deferred-aware score with
// `future_origins` as the possible future consumers plus the format-equality
// cost of the constraints' required equal formats, saturating.
template <cost::CostModel Model>
[[nodiscard]] std::uint64_t retention_score(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                                            const RegionPlanningConstraints& constraints, const Model& costs) {
  return pavo_support::saturating_add_u64(deferred_aware_branch_score(branch, future_origins),
                                          format_equality_cost(branch, constraints.required_equal_formats, costs));
}

// Retention once every branch has its score (scores[i] for branches[i]).
// Steps, for `branches` in input order:
//   1. group the branches by future state (an ordered map; in input order within a group);
//   2. per group, in ascending future state, keep a Pareto frontier: a
//      candidate equal in objective to a member is equivalent and dropped; one
//      dominated by a member is dropped; otherwise it evicts every member it
//      dominates (each counted as dominated) and joins;
//   3. concatenate the frontiers and sort them stably by (cycles, order);
//   4. if more than `width` remain, select position 0, then per metric
//      standard, interleaved, total, maximum_standard_allocation,
//      standard_contiguous_overflow, exchange_rows (while fewer than `width`
//      are selected) the least (metric, cycles, position), counting a pick not
//      selected before as a diversity representative, then fill from the front;
//   5. keep the selected positions in ascending order, stably sorted by score.
// A width of 0 keeps as much as a width of 1. `scores` shorter than
// `branches` breaks an invariant.
[[nodiscard]] BeamRetention retain_scored_beam(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores,
                                               const std::set<graph::ValueId>& future_origins,
                                               const RegionPlanningConstraints& constraints, std::size_t width);

// Cuts `branches` back to at most `width` (see retain_scored_beam), scoring
// each branch once with retention_score. Never fails.
template <cost::CostModel Model>
[[nodiscard]] BeamRetention retain_pareto_beam(std::vector<BeamBranch> branches,
                                               const std::set<graph::ValueId>& future_origins,
                                               const RegionPlanningConstraints& constraints, const Model& costs,
                                               std::size_t width) {
  std::vector<std::uint64_t> scores;
  scores.reserve(branches.size());
  for (const BeamBranch& branch : branches) scores.push_back(retention_score(branch, future_origins, constraints, costs));
  return retain_scored_beam(std::move(branches), scores, future_origins, constraints, width);
}

}  // namespace pavo_codegen::mid
