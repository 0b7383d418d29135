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

}  // namespace pavo_codegen::mid::detail
