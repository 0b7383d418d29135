#pragma once
// Pareto retention over expansions whose future state and objective are
// already known. retain_scored_beam ranks whole branches with it; the beam
// search, which scores every expansion while it is applied to its parent in
// place and keeps only a delta of it, ranks the precomputed keys and then
// builds only the branches it keeps.

#include <cstddef>
#include <span>
#include <vector>

#include "pavo_codegen/mid/plan/beam_retention.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"

namespace pavo_codegen::mid::detail {

// One expansion under retention; its order is its position in the span.
struct RankedExpansion {
  const FutureBeamState* future = nullptr;  // not null
  BeamObjective objective;
};

// The same with the compact future state the search keeps.
struct CompactRankedExpansion {
  const CompactFutureState* future = nullptr;  // not null
  BeamObjective objective;
};

// What retention keeps of the ranked expansions.
struct ExpansionSelection {
  std::vector<std::size_t> kept;  // positions, ascending by score (objective cycles), ties in position order
  std::size_t pareto_dominated = 0;
  std::size_t equivalent = 0;
  std::size_t diversity_representatives = 0;
};

// The retention's selection (group by future state, per-group Pareto
// frontier, (cycles, order) sort, position 0 plus one representative per
// memory metric, fill from the front, stable sort by score) for `width`
// (0 acts as 1).
[[nodiscard]] ExpansionSelection select_expansions(std::span<const RankedExpansion> expansions, std::size_t width);

// The same selection, made again and again while expansions are withdrawn
// from it: select() equals select_expansions over the expansions not yet
// withdrawn (positions stay those of the full span; withdrawing keeps the
// others' relative order, which is all the tie-breaks see). A group's Pareto
// frontier depends only on its own members, so withdrawing recomputes only
// the frontiers of the groups that lost members; grouping is done once.
class ExpansionSelector {
 public:
  ExpansionSelector(std::span<const RankedExpansion> expansions, std::size_t width);
  // Groups by compact keys, which `states` built and orders exactly as the
  // future states they stand for.
  ExpansionSelector(std::span<const CompactRankedExpansion> expansions, std::size_t width,
                    const CompactFutureStates& states);

  [[nodiscard]] ExpansionSelection select();
  // Withdraws a position not yet withdrawn.
  void withdraw(std::size_t position);
  [[nodiscard]] std::size_t remaining() const noexcept { return remaining_; }

 private:
  struct Group {
    std::vector<std::size_t> members;   // in position order
    std::vector<std::size_t> frontier;  // of the members, as add_group_frontier leaves it
    std::size_t pareto_dominated = 0;
    std::size_t equivalent = 0;
    bool stale = true;
  };
  // Takes the groups (positions in order), in future-state order.
  template <typename Groups>
  void set_groups(Groups& groups);

  std::vector<BeamObjective> objectives_;  // per position
  std::size_t width_;
  std::vector<Group> groups_;          // in future-state order
  std::vector<std::size_t> group_of_;  // per position
  std::size_t remaining_ = 0;
};

}  // namespace pavo_codegen::mid::detail
