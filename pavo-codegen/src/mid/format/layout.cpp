// Layouts: the one check that a layout applies to a shape (padded_shape) and
// the catalogue of named layouts. Each catalogue constructor builds its axis
// tilings in a fixed order (layouts compare equal only when that order agrees)
// and validates nothing: padded_shape is the one check.

#include "pavo_codegen/mid/format/layout.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "pavo_support/checked.hpp"
#include "pavo_support/small_vector.hpp"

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

  // A tile's combination is the mixed-radix number of its parts, the first
  // axis tiling most significant; no number reaches `combinations`, so the
  // sums below cannot overflow. Each part is followed tile by tile: it moves
  // on after `stride` tiles and wraps after `partitions` parts.
  struct Digit {
    std::uint32_t stride;
    std::uint32_t partitions;
    std::size_t weight;
    std::uint32_t offset = 0;
    std::uint32_t part = 0;
  };
  std::vector<Digit> digits;
  digits.reserve(tiling.axes.size());
  std::size_t weight = combinations;
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    weight /= tiling.axes[i].partitions;
    digits.push_back(Digit{strides[i], tiling.axes[i].partitions, weight});
  }
  std::vector<std::uint16_t> copies(combinations, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::size_t coordinate = 0;
    for (Digit& digit : digits) {
      coordinate += digit.part * digit.weight;
      if (++digit.offset == digit.stride) {
        digit.offset = 0;
        digit.part = digit.part + 1 == digit.partitions ? 0 : digit.part + 1;
      }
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

namespace {

// The tile-mapping check of padded_shape for tilings of at most
// SMALL_TILING_AXES axis tilings, without allocating: the strides as
// TensorTiling::axis_strides gives them and the digits as
// has_regular_tile_mapping sorts them, in fixed arrays. Absent for larger
// tilings, which take the general path.
constexpr std::size_t SMALL_TILING_AXES = 8;

// Whether the digits (stride, partitions) of the tiled axes, sorted, are
// nested: each stride a multiple of the span (stride x partitions) of the one
// before, and the tile count a multiple of the last span. The numbering then
// repeats every last span, and within one repetition every combination of
// parts is held by the same number of tiles (the span over the product of
// the partitions), so over the tile count (the replicas times that product,
// as padded_shape has checked) every combination is held exactly `replicas`
// times: the count of count_tile_mapping would pass. False says nothing.
bool nested_tile_mapping(const std::array<std::pair<std::uint32_t, std::uint32_t>, SMALL_TILING_AXES>& digits,
                         std::size_t digit_count, std::uint16_t tile_count) {
  std::uint64_t span = 1;
  for (std::size_t i = 0; i < digit_count; ++i) {
    const auto [stride, partitions] = digits[i];
    if (stride == 0 || stride % span != 0) return false;
    span = std::uint64_t{stride} * partitions;
  }
  return tile_count % span == 0;
}

std::optional<std::expected<void, LayoutError>> small_tile_mapping_check(const TensorTiling& tiling) {
  const std::size_t count = tiling.axes.size();
  if (count > SMALL_TILING_AXES) return std::nullopt;
  std::array<std::pair<std::uint32_t, std::uint32_t>, SMALL_TILING_AXES> digits{};
  std::size_t digit_count = 0;
  std::uint32_t running = tiling.replicas;
  for (const AxisTiling& axis_tiling : tiling.axes) {
    const std::uint32_t stride = axis_tiling.tile_stride ? std::uint32_t{*axis_tiling.tile_stride} : running;
    const auto next = pavo_support::checked_mul<std::uint32_t>(running, axis_tiling.partitions);
    if (!next) return std::expected<void, LayoutError>(std::unexpected(LayoutError::TileCountOverflow{}));
    running = *next;
    if (stride == 0) return std::expected<void, LayoutError>(std::unexpected(LayoutError::EmptyAxisTiling{}));
    if (axis_tiling.partitions > 1) digits[digit_count++] = {stride, axis_tiling.partitions};
  }
  // An insertion sort: at most eight digits.
  for (std::size_t i = 1; i < digit_count; ++i) {
    for (std::size_t j = i; j > 0 && digits[j] < digits[j - 1]; --j) std::swap(digits[j], digits[j - 1]);
  }
  bool regular = true;
  if (digit_count > 0) {
    const std::uint32_t base = digits.front().first;
    if (base == 0 || tiling.replicas % base != 0) {
      regular = false;
    } else {
      std::uint32_t expected = base;
      for (std::size_t i = 0; i < digit_count && regular; ++i) {
        const auto [stride, partitions] = digits[i];
        if (stride != expected) {
          regular = false;
          break;
        }
        const auto next = pavo_support::checked_mul<std::uint32_t>(expected, partitions);
        if (!next) regular = false;
        else expected = *next;
      }
    }
  }
  if (regular) return std::expected<void, LayoutError>();
  if (nested_tile_mapping(digits, digit_count, tiling.tile_count)) return std::expected<void, LayoutError>();
  // An irregular numbering: count the tiles as the general path does.
  const auto strides = tiling.axis_strides();
  if (!strides) return std::expected<void, LayoutError>(std::unexpected(strides.error()));
  return count_tile_mapping(tiling, *strides);
}

}  // namespace

namespace {

// The checks of padded_shape, in its order, without building the padded
// shape: `pad(index, extent)` learns each tiled extent that Zero padding
// rounds up. An extent is read before it could be padded (a second tiling of
// the same axis is rejected first), so the shape's own extents serve.
template <typename Pad>
std::expected<void, LayoutError> check_tiling(const TensorTiling& tiling, const graph::TensorShape& shape,
                                              const Pad& pad) {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});

  std::uint32_t used = tiling.replicas;
  for (std::size_t position = 0; position < tiling.axes.size(); ++position) {
    const AxisTiling& axis_tiling = tiling.axes[position];
    if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0) {
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    }
    const auto next_used = pavo_support::checked_mul<std::uint32_t>(used, axis_tiling.partitions);
    if (!next_used) return std::unexpected(LayoutError::TileCountOverflow{});
    used = *next_used;

    const auto resolved = axis_tiling.axis.resolve(shape.rank());
    if (!resolved) return std::unexpected(resolved.error());
    const std::size_t index = *resolved;
    // Every earlier axis tiling resolved (or this one would not be reached).
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
      if (*tiling.axes[earlier].axis.resolve(shape.rank()) == index) {
        return std::unexpected(LayoutError::DuplicateAxis{index});
      }
    }

    const std::uint32_t extent = shape[index];
    const std::uint32_t remainder = extent % axis_tiling.block_size;
    if (remainder == 0) continue;
    if (axis_tiling.padding == Padding::Reject) {
      return std::unexpected(LayoutError::IndivisibleAxis{index, extent, axis_tiling.block_size});
    }
    const auto padded = pavo_support::checked_add<std::uint32_t>(extent, axis_tiling.block_size - remainder);
    if (!padded) return std::unexpected(LayoutError::ExtentOverflow{index});
    pad(index, *padded);
  }

  if (used != tiling.tile_count) {
    return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, used});
  }

  if (const auto checked = small_tile_mapping_check(tiling)) return *checked;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(strides.error());
  // The common case: a mixed-radix numbering needs no visit of the tiles.
  if (!has_regular_tile_mapping(tiling, *strides)) return count_tile_mapping(tiling, *strides);
  return {};
}

}  // namespace

std::expected<graph::TensorShape, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  pavo_support::SmallVector<std::uint32_t, 4> dimensions(shape.extents());
  const auto checked =
      check_tiling(tiling, shape, [&](std::size_t index, std::uint32_t extent) { dimensions[index] = extent; });
  if (!checked) return std::unexpected(checked.error());
  return graph::TensorShape(std::span<const std::uint32_t>(dimensions));
}

bool Layout::applies_to(const graph::TensorShape& shape) const {
  return check_tiling(tiling, shape, [](std::size_t /*index*/, std::uint32_t /*extent*/) {}).has_value();
}

std::optional<std::uint32_t> Layout::padded_extent(const graph::TensorShape& shape, std::size_t axis) const {
  if (axis >= shape.rank()) return std::nullopt;
  std::uint32_t padded = shape[axis];
  const auto checked = check_tiling(tiling, shape, [&](std::size_t index, std::uint32_t extent) {
    if (index == axis) padded = extent;
  });
  if (!checked) return std::nullopt;
  return padded;
}

// ---- catalogue ------------------------------------------------------------

namespace {

using Stride = std::optional<std::uint16_t>;

// Every attention operand stores its last axis in blocks of 16 elements; keys
// and values keep their rows in blocks of 64.
constexpr std::uint32_t ATTENTION_LAST_AXIS_BLOCK = 16;
constexpr std::uint32_t ATTENTION_KEY_ROW_BLOCK = 64;

AxisTiling tile_axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block_size, Padding padding,
                     Stride tile_stride = std::nullopt) {
  return AxisTiling(TensorAxis::FromEnd(from_end), partitions, block_size, padding, tile_stride);
}

Layout make_layout(EngineOrder role, std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes,
                   MemoryClass memory_class) {
  return Layout{ElementOrder::Engine(role), TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

std::uint16_t saturating_tiles(std::uint16_t a, std::uint16_t b) {
  return pavo_support::saturating_mul<std::uint16_t>(a, b);
}

// column x inner x copies in 16 bits; 0 when the product does not fit.
std::uint16_t blocked_storage_tiles(std::uint16_t column_partitions, std::uint16_t inner_partitions,
                                    std::uint16_t copies) {
  const auto columns_by_inner = pavo_support::checked_mul<std::uint16_t>(column_partitions, inner_partitions);
  if (!columns_by_inner) return 0;
  return pavo_support::checked_mul<std::uint16_t>(*columns_by_inner, copies).value_or(0);
}

}  // namespace

Layout Layout::row_major(TensorTiling tiling) {
  return Layout{ElementOrder::RowMajor(), std::move(tiling), MemoryClass::Pavo21Standard};
}

Layout Layout::row_sharded(std::uint16_t tile_count) {
  return row_major(TensorTiling{tile_count, 1, {tile_axis(2, tile_count, 1, Padding::Reject)}});
}

Layout Layout::head_sharded(std::uint16_t tile_count) {
  return row_major(TensorTiling{tile_count, 1, {tile_axis(3, tile_count, 1, Padding::Reject)}});
}

TensorTiling Layout::attention_tiling(std::uint16_t heads, std::uint16_t query_partitions) {
  return TensorTiling{saturating_tiles(heads, query_partitions),
                      1,
                      {tile_axis(2, query_partitions, 1, Padding::Reject, heads),
                       tile_axis(3, heads, 1, Padding::Reject, 1)}};
}

Layout Layout::attention_query(std::uint16_t heads, std::uint16_t query_partitions) {
  TensorTiling tiling = attention_tiling(heads, query_partitions);
  tiling.axes.push_back(tile_axis(1, 1, ATTENTION_LAST_AXIS_BLOCK, Padding::Zero));
  return Layout{ElementOrder::Engine(EngineOrder::Left()), std::move(tiling), MemoryClass::Pavo21Standard};
}

Layout Layout::attention_output(std::uint16_t heads, std::uint16_t query_partitions) {
  Layout layout = attention_query(heads, query_partitions);
  layout.order = ElementOrder::RowMajor();
  return layout;
}

Layout Layout::attention_key_value(EngineOrder order, std::uint16_t heads, std::uint16_t key_partitions) {
  return make_layout(order, saturating_tiles(heads, key_partitions), 1,
                     {tile_axis(3, heads, 1, Padding::Reject, 1),
                      tile_axis(2, key_partitions, ATTENTION_KEY_ROW_BLOCK, Padding::Zero, heads),
                      tile_axis(1, 1, ATTENTION_LAST_AXIS_BLOCK, Padding::Zero)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_left(std::uint16_t inner, std::uint16_t tile_count) {
  return make_layout(EngineOrder::Left(), tile_count, 1,
                     {tile_axis(2, tile_count, 1, Padding::Reject), tile_axis(1, 1, inner, Padding::Zero)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_right(std::uint16_t inner, std::uint16_t tile_count) {
  return make_layout(EngineOrder::Right(), tile_count, 1,
                     {tile_axis(2, 1, inner, Padding::Zero),
                      tile_axis(1, tile_count, ENGINE_OUTPUT_COLUMN_BLOCK, Padding::Zero)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_output(std::uint16_t tile_count) {
  return make_layout(EngineOrder::Output(), tile_count, 1,
                     {tile_axis(2, tile_count, 1, Padding::Reject),
                      tile_axis(1, 1, ENGINE_OUTPUT_COLUMN_BLOCK, Padding::Zero)},
                     MemoryClass::Pavo21Interleaved);
}

Layout Layout::engine_left_grid(std::uint16_t inner, std::uint16_t tile_count, std::uint16_t row_partitions,
                                std::uint16_t column_partitions, GridOrder grid_order) {
  if (column_partitions == 1 && row_partitions == tile_count) return engine_left(inner, tile_count);
  const std::uint16_t row_stride = grid_order == GridOrder::RowsFast ? 1 : column_partitions;
  return make_layout(EngineOrder::Left(), tile_count, column_partitions,
                     {tile_axis(2, row_partitions, 1, Padding::Reject, row_stride),
                      tile_axis(1, 1, inner, Padding::Zero)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_right_grid(std::uint16_t inner, std::uint32_t output_column_block, std::uint16_t tile_count,
                                 std::uint16_t row_partitions, std::uint16_t column_partitions,
                                 GridOrder grid_order) {
  if (output_column_block == ENGINE_OUTPUT_COLUMN_BLOCK && row_partitions == 1 && column_partitions == tile_count) {
    return engine_right(inner, tile_count);
  }
  const std::uint16_t column_stride = grid_order == GridOrder::RowsFast ? row_partitions : 1;
  return make_layout(EngineOrder::Right(), tile_count, row_partitions,
                     {tile_axis(2, 1, inner, Padding::Zero),
                      tile_axis(1, column_partitions, output_column_block, Padding::Zero, column_stride)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_output_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                  std::uint16_t row_partitions, std::uint16_t column_partitions,
                                  GridOrder grid_order) {
  if (output_column_block == ENGINE_OUTPUT_COLUMN_BLOCK && column_partitions == 1 && row_partitions == tile_count) {
    return engine_output(tile_count);
  }
  const bool rows_fast = grid_order == GridOrder::RowsFast;
  const std::uint16_t column_stride = rows_fast ? row_partitions : 1;
  const std::uint16_t row_stride = rows_fast ? 1 : column_partitions;
  return make_layout(EngineOrder::Output(), tile_count, 1,
                     {tile_axis(1, column_partitions, output_column_block, Padding::Zero, column_stride),
                      tile_axis(2, row_partitions, 1, Padding::Reject, row_stride)},
                     MemoryClass::Pavo21Interleaved);
}

Layout Layout::engine_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count, std::uint16_t row_partitions,
                                         std::uint16_t column_partitions, std::uint16_t inner_partitions) {
  return make_layout(EngineOrder::Left(), tile_count, column_partitions,
                     {tile_axis(1, inner_partitions, inner, Padding::Zero),
                      tile_axis(2, row_partitions, 1, Padding::Reject)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_transposed_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                                    std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                    std::uint16_t inner_partitions) {
  return make_layout(EngineOrder::TransposedLeft(), tile_count, column_partitions,
                     {tile_axis(2, inner_partitions, inner, Padding::Zero),
                      tile_axis(1, row_partitions, 1, Padding::Reject)},
                     MemoryClass::Pavo21Standard);
}

Layout Layout::engine_right_blocked_storage(std::uint16_t inner_block, std::uint32_t output_column_block,
                                            std::uint16_t column_partitions, std::uint16_t inner_partitions,
                                            std::uint16_t copies, MemoryClass memory_class) {
  return make_layout(EngineOrder::RightBlocked(inner_block),
                     blocked_storage_tiles(column_partitions, inner_partitions, copies), copies,
                     {tile_axis(1, column_partitions, output_column_block, Padding::Zero, 1),
                      tile_axis(2, inner_partitions, inner_block, Padding::Zero)},
                     memory_class);
}

Layout Layout::engine_transposed_right_blocked_storage(std::uint16_t inner_block, std::uint32_t output_column_block,
                                                       std::uint16_t column_partitions,
                                                       std::uint16_t inner_partitions, std::uint16_t copies,
                                                       MemoryClass memory_class) {
  return make_layout(EngineOrder::TransposedRightBlocked(inner_block),
                     blocked_storage_tiles(column_partitions, inner_partitions, copies), copies,
                     {tile_axis(2, column_partitions, output_column_block, Padding::Zero, 1),
                      tile_axis(1, inner_partitions, inner_block, Padding::Zero)},
                     memory_class);
}

Layout Layout::engine_output_replicated_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                                             std::uint16_t column_replicas) {
  if (column_replicas == 1 && tile_count == row_partitions) return engine_output(tile_count);
  return make_layout(EngineOrder::Output(), tile_count, column_replicas,
                     {tile_axis(2, row_partitions, 1, Padding::Reject),
                      tile_axis(1, 1, ENGINE_OUTPUT_COLUMN_BLOCK, Padding::Zero)},
                     MemoryClass::Pavo21Interleaved);
}

Layout Layout::engine_transposed_output_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                             std::uint16_t row_partitions, std::uint16_t column_partitions) {
  return make_layout(EngineOrder::TransposedOutput(), tile_count, 1,
                     {tile_axis(2, column_partitions, output_column_block, Padding::Zero, 1),
                      tile_axis(1, row_partitions, 1, Padding::Reject, column_partitions)},
                     MemoryClass::Pavo21Interleaved);
}

}  // namespace pavo_codegen::mid
