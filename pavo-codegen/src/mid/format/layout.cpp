#include "pavo_codegen/mid/format/layout.hpp"

#include <algorithm>
#include <vector>

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, MemoryClass memory_class) {
  out += memory_class == MemoryClass::Pavo21Standard ? "Pavo21Standard" : "Pavo21Interleaved";
}

void write_debug(std::string& out, GridOrder grid_order) {
  out += grid_order == GridOrder::ColumnsFast ? "ColumnsFast" : "RowsFast";
}

namespace {

// The slow path of the tile-mapping check: visits every tile and counts how
// many tiles hold each combination of parts.
std::expected<void, LayoutError> count_tile_mapping(const TensorTiling& tiling,
                                                    const std::vector<std::uint32_t>& strides) {
  std::size_t combinations = 1;
  for (const AxisTiling& axis_tiling : tiling.axes) {
    const auto next = pavo_support::checked_mul<std::size_t>(combinations, axis_tiling.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    combinations = *next;
  }

  std::vector<std::uint16_t> copies(combinations, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::size_t coordinate = 0;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      const std::size_t part = (tile / strides[i]) % partitions;
      const auto scaled = pavo_support::checked_mul<std::size_t>(coordinate, partitions);
      const auto next = scaled ? pavo_support::checked_add<std::size_t>(*scaled, part) : std::nullopt;
      if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
      coordinate = *next;
    }
    const auto count = pavo_support::checked_add<std::uint16_t>(copies[coordinate], 1);
    if (!count) return std::unexpected(LayoutError::TileCountOverflow{});
    copies[coordinate] = *count;
  }

  const bool every_combination_held_replicas_times =
      std::all_of(copies.begin(), copies.end(), [&](std::uint16_t held) { return held == tiling.replicas; });
  if (!every_combination_held_replicas_times) return std::unexpected(LayoutError::InvalidTileMapping{});
  return {};
}

}  // namespace

std::expected<graph::TensorShape, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});

  std::uint32_t used = tiling.replicas;
  std::vector<std::uint32_t> dimensions = shape.extents();
  std::vector<std::size_t> used_axes;
  used_axes.reserve(tiling.axes.size());

  for (const AxisTiling& axis_tiling : tiling.axes) {
    if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0) {
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    }
    const auto next_used = pavo_support::checked_mul<std::uint32_t>(used, axis_tiling.partitions);
    if (!next_used) return std::unexpected(LayoutError::TileCountOverflow{});
    used = *next_used;

    const auto resolved = axis_tiling.axis.resolve(shape.rank());
    if (!resolved) return std::unexpected(resolved.error());
    const std::size_t index = *resolved;
    if (std::find(used_axes.begin(), used_axes.end(), index) != used_axes.end()) {
      return std::unexpected(LayoutError::DuplicateAxis{index});
    }
    used_axes.push_back(index);

    const std::uint32_t extent = dimensions[index];
    const std::uint32_t remainder = extent % axis_tiling.block_size;
    if (remainder == 0) continue;
    if (axis_tiling.padding == Padding::Reject) {
      return std::unexpected(LayoutError::IndivisibleAxis{index, extent, axis_tiling.block_size});
    }
    const auto padded = pavo_support::checked_add<std::uint32_t>(extent, axis_tiling.block_size - remainder);
    if (!padded) return std::unexpected(LayoutError::ExtentOverflow{index});
    dimensions[index] = *padded;
  }

  if (used != tiling.tile_count) {
    return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, used});
  }

  const auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(strides.error());
  // The common case: a mixed-radix numbering needs no visit of the tiles.
  if (!has_regular_tile_mapping(tiling, *strides)) {
    if (const auto counted = count_tile_mapping(tiling, *strides); !counted) {
      return std::unexpected(counted.error());
    }
  }
  return graph::TensorShape(std::move(dimensions));
}

void Layout::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Layout")
      .field("order", order)
      .field("tiling", tiling)
      .field("memory_class", memory_class)
      .finish();
}

}  // namespace pavo_codegen::mid

std::size_t std::hash<pavo_codegen::mid::Layout>::operator()(const pavo_codegen::mid::Layout& layout) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, layout.order);
  pavo_support::hash_combine(seed, layout.tiling);
  pavo_support::hash_combine(seed, layout.memory_class);
  return seed;
}
