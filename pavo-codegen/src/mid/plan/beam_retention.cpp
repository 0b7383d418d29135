// Pareto retention of an expanded beam.
//
// Every branch's future state and objective are computed once. Branches are
// grouped in an ordered map keyed by future state; within a group the Pareto
// frontier is kept by linear scans, so a group costs at most quadratic time in
// its size and branches of different groups are never compared. The frontiers
// are then ordered by (cycles, order) and, when they exceed the width, the
// selection keeps position 0 (the lowest score) plus the least branch of each
// memory metric, breaking ties by cycles and then by position, and fills the
// rest from the front. Every ordering ends in the branch's unique input
// position, so the result is deterministic.

#include "pavo_codegen/mid/plan/beam_retention.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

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

namespace {

// The memory metrics that get a representative each, in selection order.
using Metric = std::uint64_t BeamObjective::*;
constexpr std::array<Metric, 6> MEMORY_METRICS = {
    &BeamObjective::standard,
    &BeamObjective::interleaved,
    &BeamObjective::total,
    &BeamObjective::maximum_standard_allocation,
    &BeamObjective::standard_contiguous_overflow,
    &BeamObjective::exchange_rows,
};

struct Counters {
  std::size_t pareto_dominated = 0;
  std::size_t equivalent = 0;
};

// Adds the group's candidates, in order, to the group's Pareto frontier.
std::vector<RankedBeamBranch> group_frontier(std::vector<RankedBeamBranch> candidates, Counters& counters) {
  std::vector<RankedBeamBranch> frontier;
  for (RankedBeamBranch& candidate : candidates) {
    const auto same = [&](const RankedBeamBranch& member) { return member.objective == candidate.objective; };
    const auto dominates_candidate = [&](const RankedBeamBranch& member) {
      return member.objective.dominates(candidate.objective);
    };
    if (std::ranges::any_of(frontier, same)) {
      ++counters.equivalent;
      continue;
    }
    if (std::ranges::any_of(frontier, dominates_candidate)) {
      ++counters.pareto_dominated;
      continue;
    }
    const std::size_t evicted = std::erase_if(
        frontier, [&](const RankedBeamBranch& member) { return candidate.objective.dominates(member.objective); });
    counters.pareto_dominated += evicted;
    frontier.push_back(std::move(candidate));
  }
  return frontier;
}

// The frontier position with the least (metric, cycles, position).
std::size_t least_by(const std::vector<RankedBeamBranch>& frontier, Metric metric) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < frontier.size(); ++i) {
    const BeamObjective& candidate = frontier[i].objective;
    const BeamObjective& current = frontier[best].objective;
    // Positions ascend, so a tie in (metric, cycles) keeps the earlier one.
    if (std::tie(candidate.*metric, candidate.cycles) < std::tie(current.*metric, current.cycles)) best = i;
  }
  return best;
}

// Which frontier positions survive a width smaller than the frontier.
std::vector<bool> select_positions(const std::vector<RankedBeamBranch>& frontier, std::size_t width,
                                   std::size_t& diversity) {
  std::vector<bool> selected(frontier.size(), false);
  selected[0] = true;
  std::size_t count = 1;
  for (const Metric metric : MEMORY_METRICS) {
    if (count >= width) break;
    const std::size_t pick = least_by(frontier, metric);
    if (!selected[pick]) {
      selected[pick] = true;
      ++count;
      ++diversity;
    }
  }
  for (std::size_t i = 0; i < frontier.size() && count < width; ++i) {
    if (!selected[i]) {
      selected[i] = true;
      ++count;
    }
  }
  return selected;
}

}  // namespace

BeamRetention retain_scored_beam(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores,
                                 const std::set<graph::ValueId>& future_origins,
                                 const RegionPlanningConstraints& constraints, std::size_t width) {
  pavo_support::expect(scores.size() >= branches.size(), "beam retention: a branch without a score");

  std::map<FutureBeamState, std::vector<RankedBeamBranch>> groups;
  for (std::size_t order = 0; order < branches.size(); ++order) {
    FutureBeamState key = future_beam_state(branches[order], future_origins, constraints);
    const BeamObjective objective = BeamObjective::of(scores[order], branches[order].peak_memory);
    groups[std::move(key)].push_back(
        RankedBeamBranch{.branch = std::move(branches[order]), .objective = objective, .order = order});
  }

  BeamRetention result;
  Counters counters;
  std::vector<RankedBeamBranch> frontier;
  for (auto& [key, members] : groups) {
    for (RankedBeamBranch& member : group_frontier(std::move(members), counters)) frontier.push_back(std::move(member));
  }
  std::ranges::stable_sort(frontier, {}, [](const RankedBeamBranch& ranked) {
    return std::pair(ranked.objective.cycles, ranked.order);
  });

  std::vector<bool> selected(frontier.size(), true);
  if (frontier.size() > width) selected = select_positions(frontier, width, result.diversity_representatives);

  std::vector<RankedBeamBranch> kept;
  for (std::size_t i = 0; i < frontier.size(); ++i) {
    if (selected[i]) kept.push_back(std::move(frontier[i]));
  }
  // The score is the objective's cycles, stored once per branch.
  std::ranges::stable_sort(kept, {}, [](const RankedBeamBranch& ranked) { return ranked.objective.cycles; });

  result.kept.reserve(kept.size());
  for (RankedBeamBranch& ranked : kept) result.kept.push_back(std::move(ranked.branch));
  result.pareto_dominated = counters.pareto_dominated;
  result.equivalent = counters.equivalent;
  return result;
}

}  // namespace pavo_codegen::mid
