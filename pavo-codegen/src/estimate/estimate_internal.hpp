#pragma once
// Helpers shared by the estimate sources: saturating 64-bit arithmetic that
// reads like the formulas, the lookup of the axis tiling that governs one
// axis of a shape, and the axis-by-axis shard size that the one-pass search
// falls back on. The plain walks that other estimates must agree with are
// declared in estimate_reference.hpp.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "pavo_codegen/estimate/axis_range.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::estimate::detail {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::saturating_add<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::saturating_mul<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::floor_sub<std::uint64_t>(a, b);
}
// Rounds up; the divisor must be nonzero (the callers guard it).
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::ceil_div<std::uint64_t>(a, b);
}

// The saturating product of the extents: the element count, 1 for a scalar.
[[nodiscard]] inline std::uint64_t saturating_elements(const graph::TensorShape& shape) noexcept {
  std::uint64_t product = 1;
  for (const std::uint32_t extent : shape.extents()) product = mul(product, extent);
  return product;
}

// The position in `tiling.axes` of the first axis tiling that resolves,
// against `rank`, to shape position `axis`; none when the axis is not tiled.
// Axis tilings that do not resolve are passed over.
[[nodiscard]] inline std::optional<std::size_t> axis_tiling_on(const mid::TensorTiling& tiling, std::size_t rank,
                                                               std::size_t axis) {
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const auto resolved = tiling.axes[i].axis.resolve(rank);
    if (resolved && *resolved == axis) return i;
  }
  return std::nullopt;
}

// The padded extent of an axis of extent `extent` whose axis tiling has
// blocks of `block` elements, in a layout that applies to the shape
// (mid::Layout::applies_to): rounded up to whole blocks as padded_shape
// rounds it, which then cannot overflow.
[[nodiscard]] constexpr std::uint32_t padded_axis_extent(std::uint32_t extent, std::uint32_t block) noexcept {
  const std::uint32_t remainder = extent % block;
  return remainder == 0 ? extent : extent + (block - remainder);
}

// The tile stride of axis tiling `index` as TensorTiling::axis_strides gives
// it, in a tiling that applies to some shape (so no running product passes
// 32 bits and no stride is 0): the explicit stride, else the replicas times
// the partitions of the axis tilings before it.
[[nodiscard]] inline std::uint32_t axis_stride(const mid::TensorTiling& tiling, std::size_t index) {
  const mid::AxisTiling& axis_tiling = tiling.axes[index];
  if (axis_tiling.tile_stride) return *axis_tiling.tile_stride;
  std::uint32_t running = tiling.replicas;
  for (std::size_t earlier = 0; earlier < index; ++earlier) running *= tiling.axes[earlier].partitions;
  return running;
}

// layout_extents with the boxes laid out flat: tile t's range on axis a at
// position t x rank + a.
[[nodiscard]] std::optional<std::vector<AxisRange>> flat_layout_extents(const graph::TensorShape& shape,
                                                                        const mid::Layout& layout);

// maximum_shard_bytes (or, when `logical`, maximum_logical_shard_bytes)
// found axis by axis, each axis looking for its axis tiling: the reference
// for the one pass over the axis tilings that those functions take.
[[nodiscard]] std::uint64_t largest_shard_bytes_by_axis(const mid::TensorType& tensor, bool logical);

}  // namespace pavo_codegen::estimate::detail
