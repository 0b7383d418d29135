#pragma once
// Exchange estimates of a blocked matrix product: how one tensor axis is
// spread over the tiles, whether the product stages or repacks its weight
// panels, how many operand bytes a tile must receive from other tiles, at
// what bandwidth, and in how many exchange phases.
//
// The left operand is input 0 and the right operand (the weights) input 1
// unless a function says it follows the dispatch's orientation. The right
// operand's inner axis is its second-to-last, its column axis its last
// (exchanged for the Swapped orientation where stated). Nothing here fails:
// an estimate that cannot be made is an absent plan or the u64 maximum.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pavo_codegen/estimate/axis_range.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

// How one axis of a tensor is spread over the tiles.
struct TileAxisPlan {
  std::uint32_t blocks = 0;      // padded extent / block size: whole blocks along the axis
  std::uint32_t block_size = 0;  // elements per block
  std::uint32_t partitions = 0;  // tile positions the axis is split into
  std::uint32_t stride = 0;      // a tile's position is (tile / stride) mod partitions

  // The padded positions tile `tile` holds: blocks are dealt out evenly, the
  // first blocks mod partitions positions taking one block more. The range is
  // not clamped to the logical extent. A plan with zero partitions or stride
  // breaks an invariant (tile_axis_plan never makes one).
  [[nodiscard]] AxisRange range(std::uint16_t tile) const;

  // TileAxisPlan { blocks: 10, block_size: 4, partitions: 4, stride: 1 }
  PAVO_RECORD(TileAxisPlan, blocks, block_size, partitions, stride)
};

// The plan of axis `axis` (a position in the shape): from the first axis
// tiling on it, or one block of the whole padded extent when it is not tiled.
// Absent when the layout does not apply to the shape or `axis` is not below
// the rank.
[[nodiscard]] std::optional<TileAxisPlan> tile_axis_plan(const mid::TensorType& tensor, std::size_t axis);

// The length of the intersection of two ranges, 0 when they do not overlap.
[[nodiscard]] std::uint32_t overlap_length(AxisRange left, AxisRange right) noexcept;

// Whether a BlockedGemm streams its weight panels through a staging buffer:
// always for an operand of rank below 2 and for weights split on their inner
// axis; never for interleaved weights otherwise; else when the inner extent
// exceeds the inner block and the output shard is wider than 16 columns.
// False for every other dispatch.
[[nodiscard]] bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& right,
                                          const mid::TensorType& output);

// The panel buffer is used and the weights are not already stored in a
// right-blocked engine order, so they must be repacked into panels.
[[nodiscard]] bool gemm_requires_panel_repacking(const mid::OperatorDispatch& dispatch,
                                                 const mid::TensorType& right, const mid::TensorType& output);

// The exchange bandwidth of the operand traffic, in bytes per cycle: twice the
// base rate when the weights are split on their inner axis only, else the base.
[[nodiscard]] std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const mid::TensorType> inputs);

// The largest number of operand bytes any output tile must receive from other
// tiles. The inner extent k is the left operand's last logical extent,
// whatever the orientation. The u64 maximum unless there are exactly two
// inputs and every operand has rank 2 or more, or when an axis plan is missing.
[[nodiscard]] std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                                       const mid::TensorType& output);

// The exchange phases of a BlockedGemm: one per inner block of the left
// operand (which follows the orientation). 0 when nothing travels, for any
// other dispatch, or when the left operand or its inner extent is missing; the
// u64 maximum for a zero inner block.
[[nodiscard]] std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                                      std::span<const mid::TensorType> inputs,
                                                      const mid::TensorType& output);
// The same for a product whose remote bytes per tile (gemm_remote_bytes_per_tile
// of the same inputs and output) are already known.
[[nodiscard]] std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                                      std::span<const mid::TensorType> inputs,
                                                      std::uint64_t remote_bytes);

}  // namespace pavo_codegen::estimate
