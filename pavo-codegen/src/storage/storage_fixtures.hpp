#pragma once
// The hand-made shards of the storage module's self-check scenarios.

#include <cstdint>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/layout.hpp"

namespace pavo_codegen::storage::tests {

// Shard 0 on tile 0 holding F16 elements of a tensor of the given extents
// (outermost first) in `layout`: one extent per axis from 0 to the axis's
// extent, without padding, defined as the piece of mid-level value 0.
[[nodiscard]] low::LowShard shard(const mid::Layout& layout, const std::vector<std::uint32_t>& extents);

// The view of the whole shard: its id with a copy of its extents.
[[nodiscard]] low::ShardView full_view(const low::LowShard& shard);

}  // namespace pavo_codegen::storage::tests
