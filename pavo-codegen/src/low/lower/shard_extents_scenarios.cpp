// Self-check scenarios of shard geometry, calling shard_extents directly: the
// three operands of a grid matrix product agree tile by tile under both grid
// numbering orders, and a two-axis tiling with replicas cuts each axis into
// contiguous whole-block ranges that cover its padded extent.

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "low_scenario_fixtures.hpp"
#include "pavo_codegen/low/lower/shard_extents.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

// Left, right and output of a grid product: a tile's left rows are its output
// rows and its right columns its output columns; neighbouring tiles (t, t + 1),
// t even, share output rows under ColumnsFast and output columns under RowsFast.
PAVO_SCENARIO("low", randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads) {
  SeededRng rng(pavo_support::seed_from_tag("grid_ord"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t row_partitions = to_u16(power_of_two(rng, 1, 3));
    const std::uint16_t column_partitions = to_u16(power_of_two(rng, 1, 3));
    const std::uint16_t tiles = to_u16(std::uint32_t{row_partitions} * column_partitions);
    const std::uint32_t rows = row_partitions * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = column_partitions * 64u * rng.inclusive<std::uint32_t>(1, 3);
    const std::uint32_t inner = rng.inclusive<std::uint32_t>(1, 4) * 64u;

    for (const mid::GridOrder order : {mid::GridOrder::ColumnsFast, mid::GridOrder::RowsFast}) {
      const mid::TensorType left(
          {rows, inner}, mid::Precision::F16(),
          mid::Layout::engine_left_grid(64, tiles, row_partitions, column_partitions, order));
      const mid::TensorType right(
          {inner, columns}, mid::Precision::F16(),
          mid::Layout::engine_right_grid(64, 64, tiles, row_partitions, column_partitions, order));
      const mid::TensorType output(
          {rows, columns}, mid::Precision::F16(),
          mid::Layout::engine_output_grid(64, tiles, row_partitions, column_partitions, order));
      const auto left_boxes = expect_ok(shard_extents(left));
      const auto right_boxes = expect_ok(shard_extents(right));
      const auto output_boxes = expect_ok(shard_extents(output));
      check(left_boxes.size() == tiles && right_boxes.size() == tiles && output_boxes.size() == tiles);

      for (std::size_t tile = 0; tile < tiles; ++tile) {
        check(left_boxes[tile][0] == output_boxes[tile][0] && right_boxes[tile][1] == output_boxes[tile][1],
              "case {}", case_index);
      }
      const std::size_t shared_axis = order == mid::GridOrder::ColumnsFast ? 0 : 1;
      for (std::size_t tile = 0; tile + 1 < tiles; tile += 2) {
        check(output_boxes[tile][shared_axis] == output_boxes[tile + 1][shared_axis], "case {}", case_index);
      }
    }
  }
}

// A [rows, columns] tensor tiled on both axes with replicas: the distinct
// ranges of each axis are exactly its partitions, contiguous from 0, in whole
// blocks, ending at the padded extent.
PAVO_SCENARIO("low", randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks) {
  SeededRng rng(pavo_support::seed_from_tag("shar"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const auto row_partitions = rng.inclusive<std::uint16_t>(1, 4);
    const auto column_partitions = rng.inclusive<std::uint16_t>(1, 4);
    const auto replicas = rng.inclusive<std::uint16_t>(1, 3);
    const std::uint32_t row_block = power_of_two(rng, 0, 3);
    const std::uint32_t column_block = power_of_two(rng, 0, 3);
    const std::uint16_t tiles = to_u16(std::uint32_t{row_partitions} * column_partitions * replicas);
    const mid::Layout layout{
        mid::ElementOrder::RowMajor(),
        mid::TensorTiling{tiles,
                          replicas,
                          {mid::AxisTiling(mid::TensorAxis::FromEnd(1), column_partitions, column_block,
                                           mid::Padding::Zero),
                           mid::AxisTiling(mid::TensorAxis::FromEnd(2), row_partitions, row_block,
                                           mid::Padding::Zero)}},
        mid::MemoryClass::Pavo21Standard};
    const std::uint32_t rows = row_partitions * row_block + rng.inclusive<std::uint32_t>(0, 65);
    const std::uint32_t columns = column_partitions * column_block + rng.inclusive<std::uint32_t>(0, 65);
    const mid::TensorType tensor_type({rows, columns}, mid::Precision::F16(), layout);
    const graph::TensorShape padded = expect_ok(layout.padded_shape(tensor_type.shape));
    const auto boxes = expect_ok(shard_extents(tensor_type));

    check(boxes.size() == tiles, "case {}", case_index);
    const std::pair<std::uint32_t, std::uint32_t> cuts[] = {{row_partitions, row_block},
                                                            {column_partitions, column_block}};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto [partitions, block] = cuts[axis];
      std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (const std::vector<ShardExtent>& box : boxes) ranges.emplace(box[axis].start, box[axis].physical_end);
      check(ranges.size() == partitions, "case {}", case_index);
      std::uint32_t cursor = 0;
      for (const auto& [start, end] : ranges) {
        check(start == cursor, "case {}", case_index);
        check(start % block == 0, "case {}", case_index);
        check(end % block == 0, "case {}", case_index);
        cursor = end;
      }
      check(cursor == padded[axis], "case {}", case_index);
    }
  }
}

}  // namespace pavo_codegen::low::tests
