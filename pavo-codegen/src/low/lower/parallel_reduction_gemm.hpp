#pragma once
// Lowering of matrix products whose BlockedGemm dispatch has the
// ParallelReduction distribution: the product's rows, columns and inner
// (summed) dimension are split over a rows x columns x inner grid of tiles.
//
// The left operand's shards come in replica groups, one shard per column
// partition for every (rows, inner) box; a shard multiplies its slice with
// the weight panels of the column blocks its column partition owns, giving
// per column block a partial product of its rows over its inner range. The
// partials of one output box come from different inner partitions and are
// added up by the reduction tree (reduction_tree.hpp), whose roots are then
// delivered into the output.
//
// Work appended, in order: one bulk exchange phase (the weight panels that
// tiles need from elsewhere, and the pieces of a gathered left operand), the
// gather copies, the matrix-product runs (column ranges ascending, then left
// shards in shard order, inner blocks, panels), then the reduction rounds and
// the result delivery. A partial is written straight into an output shard on
// its tile when one has the partial layout's element order and memory class
// and contains its box; otherwise into a Staging shard of its own.
//
// Roles by orientation (Normal | Swapped):
//   left operand     input 0 | input 1     rows from its axis L-2 | L-1, inner L-1 | L-2
//   right operand    input 1 | input 0     inner on axis R-2 | R-1, columns R-1 | R-2
//   output                                 rows on axis O-2 | O-1, columns O-1 | O-2
// with L, R and O the numbers of extents of each value's first shard; axes
// 0..O-3 are batch axes, taken from the left shard's axes at the same
// distance from the end. A batch axis the left operand does not hold must
// have length 1, and the right operand holds one batch element only (the
// runs fold batches into rows); else InvalidOperatorPlan.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// The positions of the roles' axes in the three values' extent lists.
struct ReductionAxes {
  std::size_t left_row = 0;
  std::size_t left_inner = 0;
  std::size_t right_inner = 0;
  std::size_t right_column = 0;
  std::size_t output_row = 0;
  std::size_t output_column = 0;

  friend constexpr bool operator==(const ReductionAxes&, const ReductionAxes&) = default;
};

// The axes for ranks `left`, `right` and `output`, each at least 2 (a broken
// invariant otherwise), by the table of the file comment.
[[nodiscard]] ReductionAxes reduction_axes(mid::GemmOrientation orientation, std::size_t left, std::size_t right,
                                           std::size_t output);

// The requirements in kernel order (left, right): a copy of `requirements`
// with inputs 0 and 1 exchanged for Swapped. Fewer than two inputs are left
// as they are.
[[nodiscard]] mid::OperatorRequirements kernel_requirements(const mid::OperatorRequirements& requirements,
                                                            mid::GemmOrientation orientation);

// The type of a partial product: the output's type with the output grid
// layout of rp x cp tiles (the count saturating at 65535), columns in blocks of
// `output_column_block`: engine_output_grid (ColumnsFast) for Normal,
// engine_transposed_output_grid for Swapped. Shape and precision stay.
[[nodiscard]] mid::TensorType partial_type(const mid::TensorType& output_type, std::uint32_t output_column_block,
                                           mid::GemmOrientation orientation, std::uint16_t row_partitions,
                                           std::uint16_t column_partitions);

// The inner length of one weight panel: the block of a RightBlocked or
// TransposedRightBlocked right operand, else 64. A blocked order with block 0
// would panel nothing: InvalidOperatorPlan.
[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> source_panel_block(
    const mid::OperandRequirement& right_requirement);

// The column partition that owns column block `block` when `column_blocks`
// blocks are dealt out to `column_partitions` (at least 1) partitions in
// consecutive runs: the first (blocks mod partitions) partitions own one
// block more than the others. 7 blocks over 3 partitions: 0 0 0 1 1 2 2.
[[nodiscard]] std::uint32_t owning_column_partition(std::uint32_t block, std::uint32_t column_blocks,
                                                    std::uint16_t column_partitions);

// The column partition of every left shard: the shards of each box (start and
// physical end per axis), sorted by tile, are partitions 0, 1, ... A box held
// by other than `column_partitions` shards is InvalidOperatorPlan.
[[nodiscard]] std::expected<std::map<LowShardId, std::uint16_t>, LowLoweringError> replica_column_partitions(
    const LoweringState& state, std::span<const LowShardId> left_shards, std::uint16_t column_partitions);

// Lowers one parallel-reduction product (see the file comment), appending to
// `tiles`. Checks, in order: two inputs (InvalidOperatorPlan) and one result
// (ResultArity); no zero block, row or column partitions, and inner
// partitions and fan-in of at least 2 (InvalidOperatorPlan); requirements for
// both inputs (InvalidOperatorPlan); the values' shards (UnknownValue); left,
// right and output ranks of at least 2 and a left rank of at least O - 2
// (InvalidOperatorPlan); then, while walking: a blocked right order with
// block 0, a replica group of the wrong size, a left view that is not the
// left shard while the left requirement is Complete, a left shard's padded
// inner length that is not whole inner blocks, a block or panel no right shard
// covers, a remote panel without a staging shard, or a range outside its
// shard (InvalidOperatorPlan); the partial layout against the output shape
// (Layout); overflowing column, block or panel arithmetic or identifiers
// (IdOverflow). Errors of the operand gathers, the appenders and the
// reduction pass through. Nothing appended before a failure is undone.
[[nodiscard]] std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, std::uint16_t row_partitions, std::uint16_t column_partitions,
    std::uint16_t inner_partitions, std::uint16_t reduction_fan_in, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> tiles);

// The same with the grid and fan-in of `distribution`: the blocked lowering's entry.
[[nodiscard]] std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, const mid::GemmDistribution::ParallelReduction& distribution,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
