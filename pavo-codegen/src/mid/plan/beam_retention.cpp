// Pareto retention of an expanded beam: every branch's future state and
// objective are computed once, and the selection over those keys
// (beam_selection.cpp: grouping by future state, per-group Pareto frontiers,
// diversity representatives, deterministic tie-breaks by input position) picks
// the branches that are moved into the result.

#include "pavo_codegen/mid/plan/beam_retention.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include "beam_selection.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

BeamObjective BeamObjective::of(std::uint64_t cycles, const MemoryPeaks& peaks) noexcept {
  return BeamObjective{
      .cycles = cycles,
      .standard = peaks.standard,
      .interleaved = peaks.interleaved,
      .total = peaks.total,
      .maximum_standard_allocation = peaks.maximum_standard_allocation,
      .standard_contiguous_overflow = peaks.standard_contiguous_overflow,
      .exchange_rows = peaks.exchange_rows,
  };
}

bool BeamObjective::dominates(const BeamObjective& other) const noexcept {
  const auto mine = pavo_fields();
  const auto theirs = other.pavo_fields();
  bool all_at_most = true;
  bool some_less = false;
  std::apply(
      [&](const auto&... a) {
        std::apply(
            [&](const auto&... b) {
              all_at_most = ((a <= b) && ...);
              some_less = ((a < b) || ...);
            },
            theirs);
      },
      mine);
  return all_at_most && some_less;
}

BeamRetention retain_scored_beam(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores,
                                 const std::set<graph::ValueId>& future_origins,
                                 const RegionPlanningConstraints& constraints, std::size_t width) {
  pavo_support::expect(scores.size() >= branches.size(), "beam retention: a branch without a score");

  std::vector<FutureBeamState> futures;
  futures.reserve(branches.size());
  for (const BeamBranch& branch : branches) futures.push_back(future_beam_state(branch, future_origins, constraints));
  std::vector<detail::RankedExpansion> ranked;
  ranked.reserve(branches.size());
  for (std::size_t order = 0; order < branches.size(); ++order) {
    ranked.push_back(detail::RankedExpansion{.future = &futures[order],
                                             .objective = BeamObjective::of(scores[order], branches[order].peak_memory)});
  }

  // Width 0 keeps one branch, as the selection does.
  const detail::ExpansionSelection selection = detail::select_expansions(ranked, width);
  BeamRetention result;
  result.kept.reserve(selection.kept.size());
  for (const std::size_t position : selection.kept) result.kept.push_back(std::move(branches[position]));
  result.pareto_dominated = selection.pareto_dominated;
  result.equivalent = selection.equivalent;
  result.diversity_representatives = selection.diversity_representatives;
  return result;
}

}  // namespace pavo_codegen::mid
