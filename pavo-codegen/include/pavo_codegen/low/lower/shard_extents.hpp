#pragma once
// The per-tile boxes of a tensor under its layout.

#include <expected>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/format.hpp"

namespace pavo_codegen::low {

// One extent list per tiling position of the type's layout (replicas
// included, so replicas receive equal boxes), each with one extent per axis in
// axis order. A tiled axis is cut into whole blocks of its padded extent, as
// evenly as possible, the first parts taking one block more; position s takes
// part (s / stride) mod partitions, and parts beyond the block count are
// empty. An untiled axis is covered whole. `physical_end` is the end of the
// part's blocks, `logical_end` that end clipped to the shape (never below
// `start`). A layout that does not apply to the shape fails with Layout; an
// axis number beyond 16 bits with IdOverflow.
[[nodiscard]] std::expected<std::vector<std::vector<ShardExtent>>, LowLoweringError> shard_extents(
    const mid::TensorType& tensor_type);

}  // namespace pavo_codegen::low
