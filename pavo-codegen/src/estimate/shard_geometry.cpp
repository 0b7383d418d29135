// Per-tile shard geometry. layout_extents visits every tile once and every
// axis once per tile: O(tiles x rank) after one pass that finds the axis
// tiling of each axis. The size functions are O(rank x axis tilings) and
// never visit tiles; the largest shard's size, asked most, is O(rank + axis
// tilings) after the layout's check. Where several axis tilings name the same axis the first
// one governs it (padded_shape rejects such layouts anyway).

#include "pavo_codegen/estimate/shard_geometry.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/gemm_exchange.hpp"

namespace pavo_codegen::estimate {

namespace {

using detail::ceil_div;
using detail::mul;
using detail::U64_MAX;

// How one logical axis is cut: untiled (held whole), or by an axis tiling.
struct AxisCut {
  bool tiled = false;
  std::uint32_t partitions = 1;
  std::uint32_t block_size = 1;
  std::uint32_t stride = 1;
  std::uint32_t padded_extent = 0;
  std::uint32_t logical_extent = 0;

  // The logical range tile `tile` holds. Every intermediate is bounded by the
  // padded extent, which padded_shape has checked to fit in 32 bits.
  [[nodiscard]] AxisRange range(std::uint32_t tile) const {
    if (!tiled) return AxisRange{0, logical_extent};
    const std::uint32_t coordinate = (tile / stride) % partitions;
    const std::uint32_t blocks = padded_extent / block_size;
    const std::uint32_t short_size = blocks / partitions;
    const std::uint32_t long_shards = blocks % partitions;
    const std::uint32_t first_block = coordinate * short_size + std::min(coordinate, long_shards);
    const std::uint32_t block_count = short_size + (coordinate < long_shards ? 1u : 0u);
    const std::uint32_t start = first_block * block_size;
    const std::uint32_t end = std::max(std::min(start + block_count * block_size, logical_extent), start);
    return AxisRange{start, end};
  }
};

}  // namespace

namespace detail {

std::optional<std::vector<AxisRange>> flat_layout_extents(const graph::TensorShape& shape,
                                                          const mid::Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  if (!padded) return std::nullopt;
  const std::size_t rank = shape.rank();
  const auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  for (const mid::AxisTiling& axis_tiling : layout.tiling.axes) {
    if (!axis_tiling.axis.resolve(rank)) return std::nullopt;
  }

  std::vector<AxisCut> cuts(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    AxisCut& cut = cuts[axis];
    cut.logical_extent = shape[axis];
    cut.padded_extent = (*padded)[axis];
    const auto index = detail::axis_tiling_on(layout.tiling, rank, axis);
    if (!index) continue;
    const mid::AxisTiling& axis_tiling = layout.tiling.axes[*index];
    cut.tiled = true;
    cut.partitions = axis_tiling.partitions;
    cut.block_size = axis_tiling.block_size;
    cut.stride = (*strides)[*index];
    // padded_shape and axis_strides reject zero partitions, blocks and strides.
    if (cut.partitions == 0 || cut.block_size == 0 || cut.stride == 0) return std::nullopt;
  }

  std::vector<AxisRange> ranges;
  ranges.reserve(std::size_t{layout.tiling.tile_count} * rank);
  for (std::uint32_t tile = 0; tile < layout.tiling.tile_count; ++tile) {
    for (const AxisCut& cut : cuts) ranges.push_back(cut.range(tile));
  }
  return ranges;
}

}  // namespace detail

std::optional<std::vector<Extents>> layout_extents(const graph::TensorShape& shape, const mid::Layout& layout) {
  const auto ranges = detail::flat_layout_extents(shape, layout);
  if (!ranges) return std::nullopt;
  const std::size_t rank = shape.rank();
  std::vector<Extents> tiles;
  tiles.reserve(layout.tiling.tile_count);
  for (std::size_t tile = 0; tile < layout.tiling.tile_count; ++tile) {
    const auto first = ranges->begin() + static_cast<std::ptrdiff_t>(tile * rank);
    tiles.emplace_back(first, first + static_cast<std::ptrdiff_t>(rank));
  }
  return tiles;
}

std::optional<std::vector<std::vector<low::ShardExtent>>> storage_boxes(const mid::TensorType& tensor) {
  const mid::Layout& layout = tensor.format.layout;
  const auto padded = layout.padded_shape(tensor.shape);
  const auto strides = layout.tiling.axis_strides();
  if (!padded || !strides) return std::nullopt;
  const std::size_t rank = tensor.shape.rank();
  struct Cut {
    std::uint32_t stride = 1;
    std::uint32_t partitions = 1;
    std::uint32_t block = 1;
  };
  std::vector<std::optional<Cut>> cuts(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const auto index = detail::axis_tiling_on(layout.tiling, rank, axis);
    if (!index) continue;
    const mid::AxisTiling& tiling = layout.tiling.axes[*index];
    if (tiling.partitions == 0 || tiling.block_size == 0 || (*strides)[*index] == 0) return std::nullopt;
    cuts[axis] = Cut{(*strides)[*index], tiling.partitions, tiling.block_size};
  }
  std::vector<std::vector<low::ShardExtent>> boxes;
  boxes.reserve(layout.tiling.tile_count);
  for (std::uint32_t position = 0; position < layout.tiling.tile_count; ++position) {
    std::vector<low::ShardExtent> box;
    box.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      std::uint64_t start = 0;
      std::uint64_t end = (*padded)[axis];
      if (const auto& cut = cuts[axis]) {
        const std::uint64_t units = end / cut->block;
        const std::uint64_t base = units / cut->partitions;
        const std::uint64_t longer = units % cut->partitions;
        const std::uint64_t part = (position / cut->stride) % cut->partitions;
        start = (part * base + std::min(part, longer)) * cut->block;
        end = start + (part < longer ? base + 1 : base) * cut->block;
      }
      // Both ends lie within the padded extent, a 32-bit number.
      const auto start32 = static_cast<std::uint32_t>(start);
      const auto end32 = static_cast<std::uint32_t>(end);
      box.push_back(low::ShardExtent{static_cast<std::uint16_t>(axis), start32,
                                     std::max(std::min(end32, tensor.shape[axis]), start32), end32});
    }
    boxes.push_back(std::move(box));
  }
  return boxes;
}

std::optional<Extents> intersect_ranges(const Extents& left, const Extents& right) {
  if (left.size() != right.size()) return std::nullopt;
  // Test every axis before allocating: most pairs of boxes do not meet.
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    if (!(std::max(left[axis].start, right[axis].start) < std::min(left[axis].end, right[axis].end))) {
      return std::nullopt;
    }
  }
  Extents result;
  result.reserve(left.size());
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    result.push_back(AxisRange{std::max(left[axis].start, right[axis].start),
                               std::min(left[axis].end, right[axis].end)});
  }
  return result;
}

std::uint64_t range_elements(const Extents& extents) {
  std::uint64_t product = 1;
  for (const AxisRange& range : extents) product = mul(product, range.length());
  return product;
}

std::uint64_t physical_elements(const graph::TensorShape& shape, const mid::Layout& layout) {
  if (!layout.applies_to(shape)) return mul(detail::saturating_elements(shape), layout.tiling.replicas);
  const std::size_t rank = shape.rank();
  std::uint64_t elements = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    std::uint32_t extent = shape[axis];
    if (const auto index = detail::axis_tiling_on(layout.tiling, rank, axis)) {
      extent = detail::padded_axis_extent(extent, layout.tiling.axes[*index].block_size);
    }
    elements = mul(elements, extent);
  }
  return mul(elements, layout.tiling.replicas);
}

namespace {

// The largest shard's element count on the axis of `axis_tiling` whose
// extent is `extent`: the largest run of blocks (never above the padded
// extent), clamped to the logical extent when `logical`.
std::uint64_t largest_tiled_factor(const mid::AxisTiling& axis_tiling, std::uint32_t extent, bool logical) {
  // Nonzero once the layout applies.
  const std::uint64_t block = axis_tiling.block_size;
  const std::uint64_t padded = detail::padded_axis_extent(extent, axis_tiling.block_size);
  const std::uint64_t factor = mul(ceil_div(padded / block, axis_tiling.partitions), block);
  return logical ? std::min<std::uint64_t>(factor, extent) : factor;
}

// Bytes of the largest per-tile shard: per axis, the element count of the
// largest run of blocks (never above the padded extent), clamped to the
// logical extent when `logical` (the padding left out).
//
// A layout that applies tiles each axis at most once, so one pass over the
// axis tilings finds every tiled factor; the untiled axes contribute their
// extents. A saturating product of unsigned factors does not depend on their
// order (a zero factor gives 0, otherwise the product saturates exactly when
// the true product exceeds the u64 maximum), so the factors may be taken
// tilings first. Ranks beyond 64 take the axis-by-axis path.
std::uint64_t largest_shard_bytes(const mid::TensorType& tensor, bool logical) {
  const mid::Layout& layout = tensor.format.layout;
  if (!layout.applies_to(tensor.shape)) return U64_MAX;
  const std::size_t rank = tensor.shape.rank();
  if (rank <= 64) {
    std::uint64_t tiled_axes = 0;
    std::uint64_t elements = 1;
    for (const mid::AxisTiling& axis_tiling : layout.tiling.axes) {
      // Resolves once the layout applies.
      const std::size_t axis = *axis_tiling.axis.resolve(rank);
      tiled_axes |= std::uint64_t{1} << axis;
      elements = mul(elements, largest_tiled_factor(axis_tiling, tensor.shape[axis], logical));
    }
    for (std::size_t axis = 0; axis < rank; ++axis) {
      if ((tiled_axes >> axis & 1U) == 0) elements = mul(elements, tensor.shape[axis]);
    }
    return mul(elements, tensor.format.precision.bytes());
  }
  return detail::largest_shard_bytes_by_axis(tensor, logical);
}

}  // namespace

namespace detail {

std::uint64_t largest_shard_bytes_by_axis(const mid::TensorType& tensor, bool logical) {
  const mid::Layout& layout = tensor.format.layout;
  if (!layout.applies_to(tensor.shape)) return U64_MAX;
  const std::size_t rank = tensor.shape.rank();
  std::uint64_t elements = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    std::uint64_t factor = tensor.shape[axis];
    if (const auto index = detail::axis_tiling_on(layout.tiling, rank, axis)) {
      const mid::AxisTiling& axis_tiling = layout.tiling.axes[*index];
      // Nonzero once the layout applies.
      const std::uint64_t block = axis_tiling.block_size;
      const std::uint64_t extent = detail::padded_axis_extent(tensor.shape[axis], axis_tiling.block_size);
      factor = mul(ceil_div(extent / block, axis_tiling.partitions), block);
    }
    if (logical) factor = std::min<std::uint64_t>(factor, tensor.shape[axis]);
    elements = mul(elements, factor);
  }
  return mul(elements, tensor.format.precision.bytes());
}

}  // namespace detail

std::uint64_t maximum_shard_bytes(const mid::TensorType& tensor) { return largest_shard_bytes(tensor, false); }

std::uint64_t maximum_logical_shard_bytes(const mid::TensorType& tensor) { return largest_shard_bytes(tensor, true); }

std::uint64_t ShardBytesCache::maximum_shard_bytes(const mid::TensorType& tensor) {
  if (const auto known = bytes_.find(tensor); known != bytes_.end()) return known->second;
  const std::uint64_t bytes = estimate::maximum_shard_bytes(tensor);
  bytes_.emplace(tensor, bytes);
  return bytes;
}

std::uint64_t average_shard_bytes(const mid::TensorType& tensor) {
  const std::uint64_t bytes =
      mul(physical_elements(tensor.shape, tensor.format.layout), tensor.format.precision.bytes());
  return ceil_div(bytes, std::max<std::uint64_t>(tensor.format.layout.tiling.tile_count, 1));
}

std::uint64_t maximum_axis_shard_extent(const mid::TensorType& tensor, std::size_t axis) {
  const auto plan = tile_axis_plan(tensor, axis);
  if (!plan || plan->partitions == 0) return U64_MAX;
  const std::uint32_t blocks_per_shard = pavo_support::ceil_div<std::uint32_t>(plan->blocks, plan->partitions);
  return pavo_support::saturating_mul<std::uint32_t>(blocks_per_shard, plan->block_size);
}

}  // namespace pavo_codegen::estimate
