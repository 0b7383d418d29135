// Pareto retention over precomputed expansion keys. Expansions are grouped
// by future state (compact keys by hash and equality, the groups then sorted
// by key; other keys in an ordered map); each group keeps a Pareto frontier by
// linear scans (quadratic in the group's size at most; different groups are
// never compared). The frontiers, concatenated in group order, are sorted by
// (cycles, position); above the width, position 0 and the least
// (metric, cycles, position) of each memory metric are picked before the rest
// is filled from the front. Every ordering ends in the unique position.

#include "beam_selection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

namespace {

using Metric = std::uint64_t BeamObjective::*;
constexpr std::array<Metric, 6> MEMORY_METRICS = {
    &BeamObjective::standard,
    &BeamObjective::interleaved,
    &BeamObjective::total,
    &BeamObjective::maximum_standard_allocation,
    &BeamObjective::standard_contiguous_overflow,
    &BeamObjective::exchange_rows,
};

struct ByFutureState {
  bool operator()(const FutureBeamState* left, const FutureBeamState* right) const { return *left < *right; }
};

// Adds the group's members (positions, in order) to its frontier.
void add_group_frontier(std::span<const BeamObjective> objectives, const std::vector<std::size_t>& members,
                        ExpansionSelection& counters, std::vector<std::size_t>& frontier) {
  const std::size_t start = frontier.size();
  for (const std::size_t candidate : members) {
    const BeamObjective& objective = objectives[candidate];
    const auto group = [&] { return std::span(frontier).subspan(start); };
    if (std::ranges::any_of(group(), [&](std::size_t member) { return objectives[member] == objective; })) {
      ++counters.equivalent;
      continue;
    }
    if (std::ranges::any_of(group(),
                            [&](std::size_t member) { return objectives[member].dominates(objective); })) {
      ++counters.pareto_dominated;
      continue;
    }
    const auto evicted = std::remove_if(frontier.begin() + static_cast<std::ptrdiff_t>(start), frontier.end(),
                                        [&](std::size_t member) { return objective.dominates(objectives[member]); });
    counters.pareto_dominated += static_cast<std::size_t>(frontier.end() - evicted);
    frontier.erase(evicted, frontier.end());
    frontier.push_back(candidate);
  }
}

}  // namespace

ExpansionSelection select_expansions(std::span<const RankedExpansion> expansions, std::size_t width) {
  return ExpansionSelector(expansions, width).select();
}

ExpansionSelector::ExpansionSelector(std::span<const RankedExpansion> expansions, std::size_t width)
    : width_(std::max<std::size_t>(width, 1)), remaining_(expansions.size()) {
  std::map<const FutureBeamState*, std::vector<std::size_t>, ByFutureState> groups;
  objectives_.reserve(expansions.size());
  for (std::size_t position = 0; position < expansions.size(); ++position) {
    groups[expansions[position].future].push_back(position);
    objectives_.push_back(expansions[position].objective);
  }
  set_groups(groups);
}

ExpansionSelector::ExpansionSelector(std::span<const CompactRankedExpansion> expansions, std::size_t width,
                                     const CompactFutureStates& states)
    : width_(std::max<std::size_t>(width, 1)), remaining_(expansions.size()) {
  // Keys meet only the groups whose first key has their hash (equal keys
  // hash alike); the groups are then sorted by their first keys, so they
  // end in future-state order as an ordered map would leave them.
  constexpr std::size_t NONE = SIZE_MAX;
  std::unordered_map<std::uint64_t, std::size_t> first_with_hash;  // hash -> its first group, for lookups only
  std::vector<std::size_t> next_with_hash;                         // per group: the next group of its hash
  std::vector<std::pair<const CompactFutureState*, std::vector<std::size_t>>> found;
  objectives_.reserve(expansions.size());
  for (std::size_t position = 0; position < expansions.size(); ++position) {
    const CompactFutureState& key = *expansions[position].future;
    const auto [first, inserted] = first_with_hash.try_emplace(key.hash, found.size());
    objectives_.push_back(expansions[position].objective);
    std::size_t group = first->second;
    bool joined = false;
    while (!inserted) {
      if (states.compare(*found[group].first, key) == 0) {
        found[group].second.push_back(position);
        joined = true;
        break;
      }
      if (next_with_hash[group] == NONE) {
        next_with_hash[group] = found.size();
        break;
      }
      group = next_with_hash[group];
    }
    if (joined) continue;
    found.emplace_back(&key, std::vector<std::size_t>{position});
    next_with_hash.push_back(NONE);
  }
  std::ranges::sort(found, [&](const auto& left, const auto& right) {
    return states.compare(*left.first, *right.first) < 0;
  });
  set_groups(found);
}

template <typename Groups>
void ExpansionSelector::set_groups(Groups& groups) {
  group_of_.resize(objectives_.size());
  groups_.reserve(groups.size());
  for (auto& [key, members] : groups) {
    for (const std::size_t position : members) group_of_[position] = groups_.size();
    groups_.push_back(
        Group{.members = std::move(members), .frontier = {}, .pareto_dominated = 0, .equivalent = 0, .stale = true});
  }
}

void ExpansionSelector::withdraw(std::size_t position) {
  pavo_support::expect(position < group_of_.size(), "expansion selection: a position outside the expansions");
  Group& group = groups_[group_of_[position]];
  const auto member = std::ranges::find(group.members, position);
  pavo_support::expect(member != group.members.end(), "expansion selection: a position withdrawn twice");
  group.members.erase(member);
  group.stale = true;
  --remaining_;
}

ExpansionSelection ExpansionSelector::select() {
  const std::span<const BeamObjective> objectives = objectives_;
  const std::size_t width = width_;
  ExpansionSelection selection;

  std::vector<std::size_t> frontier;
  for (Group& group : groups_) {
    if (group.stale) {
      ExpansionSelection counters;
      group.frontier.clear();
      add_group_frontier(objectives, group.members, counters, group.frontier);
      group.pareto_dominated = counters.pareto_dominated;
      group.equivalent = counters.equivalent;
      group.stale = false;
    }
    frontier.insert(frontier.end(), group.frontier.begin(), group.frontier.end());
    selection.pareto_dominated += group.pareto_dominated;
    selection.equivalent += group.equivalent;
  }
  const auto cycles = [&](std::size_t position) { return objectives[position].cycles; };
  std::ranges::stable_sort(frontier, {}, [&](std::size_t position) { return std::pair(cycles(position), position); });

  std::vector<bool> selected(frontier.size(), frontier.size() <= width);
  if (frontier.size() > width) {
    selected[0] = true;
    std::size_t count = 1;
    for (const Metric metric : MEMORY_METRICS) {
      if (count >= width) break;
      std::size_t best = 0;
      for (std::size_t i = 1; i < frontier.size(); ++i) {
        const BeamObjective& candidate = objectives[frontier[i]];
        const BeamObjective& current = objectives[frontier[best]];
        if (std::tie(candidate.*metric, candidate.cycles) < std::tie(current.*metric, current.cycles)) best = i;
      }
      if (!selected[best]) {
        selected[best] = true;
        ++count;
        ++selection.diversity_representatives;
      }
    }
    for (std::size_t i = 0; i < frontier.size() && count < width; ++i) {
      if (!selected[i]) {
        selected[i] = true;
        ++count;
      }
    }
  }

  for (std::size_t i = 0; i < frontier.size(); ++i) {
    if (selected[i]) selection.kept.push_back(frontier[i]);
  }
  std::ranges::stable_sort(selection.kept, {}, cycles);
  return selection;
}

}  // namespace pavo_codegen::mid::detail
