#pragma once
// Lowering of a FlashAttention planned as BlockedAttention: the blocked
// ("flash") scheme on tiles.
//
// Every output shard is one task (one head, at most `query_block_rows` query
// rows) on the output shard's tile. The key and value are consumed in key
// blocks of 64 rows; per block one exchange phase brings every task the
// block's keys and values it does not hold, then every task runs, on its
// tile, the chain query-key scores, AttentionSoftmax (told the block's valid
// key rows), probability-value product and AttentionMerge into the output
// shard (always told 64 columns; `initial` on the first block, `final_block`
// on the last). The output shard is the accumulator.
//
// Inputs that read through a deferred fused output (deferred_fused_output.hpp)
// are gathered from its staged shards instead of their own, never-written
// shards: a deferred query once per task, into a row-major buffer rearranged
// into Engine(Left); a deferred key and value per block in 16-column panels,
// each packed on one tile of its head and multicast to the head's tasks
// (attention_panels.hpp). An operation adds at most blocks + 2 phases.
//
// Order of the work appended: the deferred query's local copies, its phase
// and one Rearrange per task; the deferred key and value panels' local
// copies, their one gather phase and one Rearrange per panel; then per block
// the local copies of broadcasts that stay on a tile, the block's phase, and
// task by task the four kernels. Phases carry (source, key input,
// OperatorInputs), kernels (source, result, OperatorKernel).

#include <cstdint>
#include <expected>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// Lowers `operation` with the BlockedAttention dispatch's kernels and block
// sizes; every kernel of the chain carries `requirements`.
//
// The kernels compute with the default scale and no mask, so a FlashAttention
// with `causal` set or an explicit scale (and an operation that is no
// FlashAttention) fails with InvalidOperatorPlan before anything is appended,
// rather than lower to a silently different result.
//
// Other failures, each returned at once with what was appended before it left
// in the state: InvalidOperatorPlan for not three inputs, key blocks other
// than 64 rows or zero query block rows, key and value shard counts that
// differ, an output shard not of rank 3 or of 0 or more than
// `query_block_rows` rows, an output or query type of empty shape, exactly
// one of key and value deferred (after the first task's buffers), no key
// rows, no key or value shard at a task's head and a block's start, and the
// panel operations' failures; ResultArity without exactly one result;
// UnknownValue for a value without shards or a query without a shard on an
// output's tile; IdOverflow past the identifier range; view, appending and
// storage failures unchanged.
[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_attention(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec query_key,
    mid::TileKernelSpec probability_value, std::uint32_t query_block_rows, std::uint32_t key_block_rows,
    std::uint32_t padded_query_dimension, std::uint32_t padded_value_dimension,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
