#pragma once
// The pieces of a matrix product's remote-bytes estimate that the run-by-run
// evaluation (gemm_exchange.cpp) and its tile-by-tile reference walk
// (gemm_exchange_reference.cpp) share: the axis plans the estimate reads and
// the bytes one tile receives from the ranges it holds.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/axis_range.hpp"
#include "pavo_codegen/estimate/gemm_exchange.hpp"
#include "pavo_codegen/mid/format/format.hpp"

namespace pavo_codegen::estimate::detail {

// The operands and axis plans one remote-bytes estimate reads.
struct RemoteBytesSetup {
  TileAxisPlan output_rows;
  TileAxisPlan output_columns;
  TileAxisPlan left_rows;
  TileAxisPlan right_columns;
  TileAxisPlan right_inner;
  std::uint32_t tiles = 0;
  std::uint32_t right_tiles = 0;
  std::uint64_t k = 0;
  std::uint64_t outer_rows = 1;
  std::uint64_t left_bytes = 0;
  std::uint64_t right_bytes = 0;
};

// The setup of a product of two operands of rank 2 or more whose five axis
// plans exist; absent where the estimate is the u64 maximum.
[[nodiscard]] std::optional<RemoteBytesSetup> remote_bytes_setup(std::span<const mid::TensorType> inputs,
                                                                 const mid::TensorType& output);

// The operand bytes one tile receives from other tiles, from the output rows
// and columns it computes, the left rows it holds and, when it holds part of
// the right operand, that part's columns and inner range.
[[nodiscard]] inline std::uint64_t tile_remote_bytes(const RemoteBytesSetup& setup, AxisRange rows, AxisRange columns,
                                                     AxisRange left_rows,
                                                     std::optional<std::pair<AxisRange, AxisRange>> right_held) {
  const std::uint64_t required_left = mul(mul(setup.outer_rows, rows.length()), setup.k);
  const std::uint64_t local_left = mul(mul(setup.outer_rows, overlap_length(rows, left_rows)), setup.k);
  const std::uint64_t left_remote = mul(sub(required_left, local_left), setup.left_bytes);

  // The whole inner dimension [0, k), as the right operand's inner plan sees it.
  const AxisRange inner_needed{0, static_cast<std::uint32_t>(setup.k)};
  const std::uint64_t required_right = mul(columns.length(), setup.k);
  const std::uint64_t local_right =
      right_held ? mul(overlap_length(columns, right_held->first), overlap_length(inner_needed, right_held->second))
                 : 0;
  const std::uint64_t right_remote = mul(sub(required_right, local_right), setup.right_bytes);
  return add(left_remote, right_remote);
}

}  // namespace pavo_codegen::estimate::detail
