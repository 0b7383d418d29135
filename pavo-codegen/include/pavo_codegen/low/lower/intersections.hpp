#pragma once
// Which shards of a value overlap a box, and the common box of two boxes.
// Boxes are lists of extents in axis order; their overlap counts only data
// (up to the logical ends), never padding.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/program/ids.hpp"

namespace pavo_codegen::low {

// The data two boxes share, or none. Lists of different lengths share none.
// On each axis the common part runs from the larger start to the smaller
// logical end; an axis where that is empty (boxes that only touch, or meet
// only in padding) makes the whole result none. The result takes the left
// list's axis numbers and ends logically and physically at the common end.
[[nodiscard]] std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> left,
                                                                        std::span<const ShardExtent> right);

// One piece of a box: the common box with one source shard, and the shard.
using IntersectingShard = std::pair<std::vector<ShardExtent>, LowShardId>;

// Every distinct box in which a canonical shard of `source` overlaps
// `target`, ascending by box, each once with one shard that holds it: the
// first such shard on `local_tile`, else the first in canonical order (so of
// several replicas the local one is read). UnknownValue when the source has
// no shards.
//
// The boxes and their shards are computed once per (source, target) and
// cached in the state; later calls, for any local tile, answer from the cache.
[[nodiscard]] std::expected<std::vector<IntersectingShard>, LowLoweringError> intersecting_shards(
    LoweringState& state, mid::MidValueId source, std::span<const ShardExtent> target, std::uint16_t local_tile);

}  // namespace pavo_codegen::low
