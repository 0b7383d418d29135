#pragma once
// A layout: a tiling with an element order and a tile-memory region, the one
// check that a layout applies to a shape, and the catalogue of named layouts
// through which every stage stores its operands and results.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// The tile-memory region a tensor lives in.
enum class MemoryClass : std::uint8_t {
  Pavo21Standard = 0,
  Pavo21Interleaved = 1,
};

void write_debug(std::string& out, MemoryClass memory_class);

// Numbering of a matrix-product tile grid of row by column partitions.
enum class GridOrder : std::uint8_t {
  ColumnsFast = 0,  // tile = row x column partitions + column
  RowsFast = 1,     // tile = row + column x row partitions
};

void write_debug(std::string& out, GridOrder grid_order);

// The matrix engine's default output column block, used by the plain right
// operand and output layouts.
inline constexpr std::uint32_t ENGINE_OUTPUT_COLUMN_BLOCK = 64;

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Pavo21Standard;

  // Applies the layout to `shape`: validates the tiling against it and returns
  // the shape with every tiled extent rounded up to a multiple of its block
  // size (Zero padding) and every other extent unchanged. The first failure,
  // in a fixed order of checks, is the result.
  [[nodiscard]] std::expected<graph::TensorShape, LayoutError> padded_shape(const graph::TensorShape& shape) const;
  // Whether padded_shape(shape) succeeds, without building the padded shape.
  [[nodiscard]] bool applies_to(const graph::TensorShape& shape) const;
  // The extent of axis `axis` of padded_shape(shape), without building the
  // padded shape; none when padded_shape fails or the axis is not below the
  // shape's rank.
  [[nodiscard]] std::optional<std::uint32_t> padded_extent(const graph::TensorShape& shape, std::size_t axis) const;

  // ---- catalogue ----------------------------------------------------------
  // The constructors validate nothing and never fail; padded_shape is the
  // one check. The order of the axis tilings they build is part of the
  // layout's identity.

  // The given tiling, row-major, standard memory.
  [[nodiscard]] static Layout row_major(TensorTiling tiling);
  // The second-to-last axis over `tile_count` tiles.
  [[nodiscard]] static Layout row_sharded(std::uint16_t tile_count);
  // The third-to-last axis over `tile_count` tiles.
  [[nodiscard]] static Layout head_sharded(std::uint16_t tile_count);

  // Query rows over `query_partitions` (stride `heads`), heads over `heads`
  // (stride 1); heads x query partitions tiles, saturating at 65535.
  [[nodiscard]] static TensorTiling attention_tiling(std::uint16_t heads, std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_query(std::uint16_t heads, std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_output(std::uint16_t heads, std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_key_value(EngineOrder order, std::uint16_t heads,
                                                  std::uint16_t key_partitions);

  [[nodiscard]] static Layout engine_left(std::uint16_t inner, std::uint16_t tile_count);
  [[nodiscard]] static Layout engine_right(std::uint16_t inner, std::uint16_t tile_count);
  [[nodiscard]] static Layout engine_output(std::uint16_t tile_count);

  // Grid layouts of a matrix product; each returns the plain layout above when
  // the grid has the plain shape.
  [[nodiscard]] static Layout engine_left_grid(std::uint16_t inner, std::uint16_t tile_count,
                                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                                               GridOrder grid_order);
  [[nodiscard]] static Layout engine_right_grid(std::uint16_t inner, std::uint32_t output_column_block,
                                                std::uint16_t tile_count, std::uint16_t row_partitions,
                                                std::uint16_t column_partitions, GridOrder grid_order);
  [[nodiscard]] static Layout engine_output_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                 GridOrder grid_order);

  // Parallel-reduction left operands: the inner axis is split as well.
  [[nodiscard]] static Layout engine_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                                        std::uint16_t row_partitions,
                                                        std::uint16_t column_partitions,
                                                        std::uint16_t inner_partitions);
  [[nodiscard]] static Layout engine_transposed_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                                                   std::uint16_t row_partitions,
                                                                   std::uint16_t column_partitions,
                                                                   std::uint16_t inner_partitions);

  // Blocked right-operand storage: column blocks with stride 1, then inner
  // blocks above the copies. The tile count is column partitions x inner
  // partitions x copies in 16 bits, 0 when that overflows (which padded_shape
  // then rejects as an empty tile group).
  [[nodiscard]] static Layout engine_right_blocked_storage(std::uint16_t inner_block,
                                                           std::uint32_t output_column_block,
                                                           std::uint16_t column_partitions,
                                                           std::uint16_t inner_partitions, std::uint16_t copies,
                                                           MemoryClass memory_class);
  [[nodiscard]] static Layout engine_transposed_right_blocked_storage(std::uint16_t inner_block,
                                                                      std::uint32_t output_column_block,
                                                                      std::uint16_t column_partitions,
                                                                      std::uint16_t inner_partitions,
                                                                      std::uint16_t copies,
                                                                      MemoryClass memory_class);

  [[nodiscard]] static Layout engine_output_replicated_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                                                            std::uint16_t column_replicas);
  [[nodiscard]] static Layout engine_transposed_output_grid(std::uint32_t output_column_block,
                                                            std::uint16_t tile_count, std::uint16_t row_partitions,
                                                            std::uint16_t column_partitions);

  PAVO_RECORD(Layout, order, tiling, memory_class)
  // Order, then tiling, then memory class.
  friend std::strong_ordering operator<=>(const Layout&, const Layout&) = default;
};

}  // namespace pavo_codegen::mid

PAVO_STD_HASH(pavo_codegen::mid::Layout)
