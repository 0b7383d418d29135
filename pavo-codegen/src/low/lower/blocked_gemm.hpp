#pragma once
// Lowering of matrix products whose plan dispatches them BlockedGemm, in
// output-stationary and streamed form.
//
// Both forms keep every output shard on its tile and compute it in place: the
// inner dimension is walked block by block, and per inner block the lowering
// appends at most one exchange phase (the right blocks, and the gathered
// pieces of a deferred left operand, that tiles need from elsewhere), then the
// local copies that stage right blocks already on their tile, then one GEMM
// kernel run per output shard and output column block. The first inner block
// runs the plan's initialize kernel, every later one its accumulate kernel, so
// every output block sees one Initialize run followed by one Accumulate run
// per further inner block.
//
// Work per tile and inner block: the phase (on every tile, when there are
// transfers), the tile's copies in creation order, then its runs in
// column-block order and, within a column block, in output-shard order.
//
// A kernel's weights load Interleaved exactly when the shard it reads its
// right block from lies in the interleaved region, else Standard (for Gemm
// kernel specs; other specs run as planned).

#include <cstdint>
#include <expected>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// Lowers a BlockedGemm dispatch. The form is chosen in this order:
//   1. a ParallelReduction distribution goes to the parallel-reduction
//      lowering before any check;
//   2. an orientation other than Normal: InvalidOperatorPlan;
//   3. not exactly two inputs (left = input 0, right = input 1):
//      InvalidOperatorPlan; not exactly one result: ResultArity; requirements
//      without an entry for both inputs: InvalidOperatorPlan;
//   4. a right requirement whose layout tiles FromEnd(2) (the right operand's
//      inner axis, as written) into more than one partition: the streamed form
//      (lower_streamed_blocked_gemm);
//   5. otherwise the output-stationary form below.
//
// Output-stationary: per column block and inner block, the interleaved staging
// decision (use_uniform_interleaved_gemm_staging, over the first inner
// block's range) is taken anew, so staging shards of earlier inner blocks
// count against the capacity. A right block is read from the replica on the
// output's tile when there is one, else sent from the first covering shard
// into a receive buffer of the right shard's type made once per (tile, column
// block). A block on its tile is read in place when it is one contiguous span
// and interleaved staging is off or the right requirement's local staging is
// Direct; otherwise it is packed, one contiguous copy per span from offset 0,
// into a staging shard: the first of its (tile, column block) a LocalCopy of
// the right shard (in the interleaved region when the decision says so), every
// later one an Alias of that first one with the first one's tensor type, so
// alias and target always share a memory class.
//
// Fails with InvalidOperatorPlan for a zero block, a left or output rank below
// 2, padded inner or column extents that are not whole blocks, a padded
// column extent of 0, a block no right shard covers (a right shard of fewer
// than two axes covers none), a column block no output shard covers, or a
// block outside its shard; UnknownValue for a value without shards or a left
// operand without a shard on an output tile; Layout, Storage, IdOverflow;
// InvalidConversionPlan for a deferred left box without source pieces.
// Nothing appended before a failure is undone.
[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, const mid::GemmDistribution& distribution,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);

// lower_blocked_gemm with the fields of `dispatch`: the call table's entry.
[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, const mid::OperatorDispatch::BlockedGemm& dispatch,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);

// The streamed form, for right operands split along their inner axis: every
// tile gets one right-block buffer per column block and kind, made once and
// refilled every inner block (a receive buffer, ExchangeStaging, for blocks
// from other tiles; a Staging buffer for blocks on the tile, unless a
// contiguous block is read in place as in the output-stationary form), with
// the tensor type of the right shard first used for it and the extents of the
// first block. Whether the buffers lie in the interleaved region is decided
// once: the right requirement's precision is F16 and every output shard's tile
// alone has room for one inner block x column block of it
// (interleaved_capacity_available); receive buffers do not count against the
// capacity, so placement may still find a tile short of interleaved memory.
// Inner blocks are the outer loop; a column block that no output shard covers
// adds nothing. Failures as lower_blocked_gemm.
[[nodiscard]] std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
