// Splits a tensor into its per-tile boxes. The padded shape and tile strides
// come from the layout (which validates the tiling against the shape); each
// tiled axis is cut into units of whole blocks, base = units / partitions per
// part and the first units mod partitions parts one block more. The first axis
// tiling that names an axis decides it. Cost: one pass per tiling position and
// axis, O(tile count x rank) extents.

#include "pavo_codegen/low/lower/shard_extents.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

namespace {

// How one tensor axis is cut: by the first axis tiling naming it, or not at all.
struct AxisCut {
  std::uint32_t stride = 1;
  std::uint32_t partitions = 1;
  std::uint32_t block_size = 1;
};

// The part p of an axis of `padded` elements cut into `cut.partitions` parts of whole blocks.
std::pair<std::uint32_t, std::uint32_t> part_range(std::uint32_t padded, const AxisCut& cut, std::uint32_t part) {
  const std::uint64_t block = cut.block_size;
  const std::uint64_t units = padded / block;
  const std::uint64_t base = units / cut.partitions;
  const std::uint64_t rem = units % cut.partitions;
  const std::uint64_t p = part;
  const std::uint64_t start = (p * base + std::min(p, rem)) * block;
  const std::uint64_t length = (p < rem ? base + 1 : base) * block;
  // start + length <= units x block <= padded, which fits 32 bits.
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + length)};
}

}  // namespace

std::expected<std::vector<std::vector<ShardExtent>>, LowLoweringError> shard_extents(
    const mid::TensorType& tensor_type) {
  const mid::Layout& layout = tensor_type.format.layout;
  const mid::TensorTiling& tiling = layout.tiling;
  const auto padded = layout.padded_shape(tensor_type.shape);
  if (!padded) return std::unexpected(LowLoweringError(padded.error()));
  const auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(LowLoweringError(strides.error()));

  const std::size_t rank = tensor_type.shape.rank();
  std::vector<std::optional<AxisCut>> cuts(rank);
  for (std::size_t k = 0; k < tiling.axes.size(); ++k) {
    const mid::AxisTiling& axis_tiling = tiling.axes[k];
    const auto axis = axis_tiling.axis.resolve(rank);
    if (!axis) return std::unexpected(LowLoweringError(axis.error()));
    if (cuts[*axis]) continue;  // the first axis tiling naming an axis decides it
    // padded_shape has rejected empty partitions and blocks already.
    pavo_support::expect(axis_tiling.partitions != 0 && axis_tiling.block_size != 0,
                         "a padded layout has nonempty axis tilings");
    cuts[*axis] = AxisCut{(*strides)[k], axis_tiling.partitions, axis_tiling.block_size};
  }

  std::vector<std::uint16_t> axis_numbers(rank);
  for (std::size_t a = 0; a < rank; ++a) {
    const auto number = pavo_support::checked_cast<std::uint16_t>(a);
    if (!number) return std::unexpected(LowLoweringError::IdOverflow{});
    axis_numbers[a] = *number;
  }

  std::vector<std::vector<ShardExtent>> boxes;
  boxes.reserve(tiling.tile_count);
  for (std::uint32_t position = 0; position < tiling.tile_count; ++position) {
    std::vector<ShardExtent> box;
    box.reserve(rank);
    for (std::size_t a = 0; a < rank; ++a) {
      const std::uint32_t padded_extent = (*padded)[a];
      std::uint32_t start = 0;
      std::uint32_t end = padded_extent;
      if (const auto& cut = cuts[a]) {
        const std::uint32_t part = (position / cut->stride) % cut->partitions;
        std::tie(start, end) = part_range(padded_extent, *cut, part);
      }
      const std::uint32_t logical_end = std::max(std::min(end, tensor_type.shape[a]), start);
      box.push_back(ShardExtent{axis_numbers[a], start, logical_end, end});
    }
    boxes.push_back(std::move(box));
  }
  return boxes;
}

}  // namespace pavo_codegen::low
