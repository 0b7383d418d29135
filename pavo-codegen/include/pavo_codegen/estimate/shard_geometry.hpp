#pragma once
// Per-tile shard geometry of a tensor in a layout: the box every tile holds
// and the sizes of the shards. Everything here is a pure function that never
// fails with an error value: a layout that does not apply to the shape
// (mid::Layout::padded_shape fails) gives an absent result or a fallback size,
// as each function states. Byte and element counts are unsigned 64-bit and
// saturate at the u64 maximum.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pavo_codegen/estimate/axis_range.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

// For every tile from 0 to the tiling's tile count - 1, the logical box it
// holds. On a tiled axis of p partitions, block size b and tile stride s, tile
// t sits at coordinate (t / s) mod p; the n = padded extent / b blocks are
// dealt out evenly, the first n mod p coordinates taking one block more. The
// range ends are clamped to the unpadded extent, so a coordinate whose blocks
// lie wholly in the padding holds the empty range (start, start). An untiled
// axis is held whole. Replicas get equal boxes. Absent when the layout does
// not apply to the shape.
[[nodiscard]] std::optional<std::vector<Extents>> layout_extents(const graph::TensorShape& shape,
                                                                 const mid::Layout& layout);

// For every tiling position, the box its shard stores, padding included, as
// tile lowering cuts it: on a tiled axis the whole blocks of the padded extent
// are dealt out as layout_extents says, the physical end is the end of the
// part's blocks and the logical end that end clamped to the shape (never
// below the start); an untiled axis is held whole. Absent when the layout
// does not apply to the shape.
[[nodiscard]] std::optional<std::vector<std::vector<low::ShardExtent>>> storage_boxes(const mid::TensorType& tensor);

// The per-axis intersection of two boxes; absent when the lists differ in
// length or the intersection is empty on any axis (boxes that only touch
// do not intersect).
[[nodiscard]] std::optional<Extents> intersect_ranges(const Extents& left, const Extents& right);

// The number of elements of a box: the saturating product of the range
// lengths, 1 for an empty list, 0 when any range is empty.
[[nodiscard]] std::uint64_t range_elements(const Extents& extents);

// The padded element count of the shape in the layout (the unpadded count when
// the layout does not apply), times the tiling's replicas; saturating.
[[nodiscard]] std::uint64_t physical_elements(const graph::TensorShape& shape, const mid::Layout& layout);

// Bytes of the largest per-tile shard, padding included: on every tiled axis
// the largest block count of a partition times the block size. The u64
// maximum when the layout does not apply to the shape.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const mid::TensorType& tensor);
// Bytes of the largest per-tile shard without its padding: each axis's
// largest shard extent clamped to the axis's logical extent (tile 0 holds the
// largest piece of every axis). The u64 maximum when the layout does not apply.
[[nodiscard]] std::uint64_t maximum_logical_shard_bytes(const mid::TensorType& tensor);

// maximum_shard_bytes remembered by tensor type (shape, precision and
// layout, which fully determine it), for a caller that asks about the same
// types over and over, such as the memory walks of one beam search. A value
// whose layout changes is simply looked up under its new type. Owned by one
// caller at a time: it is not safe to share between threads.
class ShardBytesCache {
 public:
  [[nodiscard]] std::uint64_t maximum_shard_bytes(const mid::TensorType& tensor);
  // Distinct tensor types remembered.
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::unordered_map<mid::TensorType, std::uint64_t, mid::CacheHash> bytes_;
};

// Stored bytes per tile: physical_elements x element bytes over the tile
// count (at least 1), rounded up.
[[nodiscard]] std::uint64_t average_shard_bytes(const mid::TensorType& tensor);

// The largest per-tile extent of axis `axis` (padding included): ceil(blocks /
// partitions) x block size, saturating at the u32 maximum. The u64 maximum
// when no axis plan can be made (the layout does not apply, or the axis is
// beyond the rank).
[[nodiscard]] std::uint64_t maximum_axis_shard_extent(const mid::TensorType& tensor, std::size_t axis);

}  // namespace pavo_codegen::estimate
