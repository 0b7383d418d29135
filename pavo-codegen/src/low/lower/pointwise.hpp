#pragma once
// Lowering of operators whose plan dispatches them Pointwise (GELU, the
// broadcasting addition, tile-local attention): one kernel run per output
// shard that stores anything, reading one view per input on the output's own
// tile, after at most one exchange phase that brings remote operand pieces
// into staging shards on the tiles that read them.
//
// How an input reaches its kernel follows the plan's input mapping:
//   TileLocal          the input's own shard on the output's tile, whole;
//   BroadcastToOutput  the box of the input the output shard covers under
//                      right-aligned broadcasting (an axis whose whole-tensor
//                      extent is 1 stretches over the output), taken from the
//                      first shard in canonical order that holds it, wherever
//                      it lies.

#include <expected>
#include <optional>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// The view of shard `source` that output box `output_extents` (in the axis
// order of shard `output`) reads under broadcasting, or none when the source
// shard cannot supply it. The source's axes line up with the output's last
// axes. On an axis whose whole-tensor extent is 1 the shard must start at 0
// and hold that element, and the view is [0, 1); on any other axis the shard
// must cover the output's logical range, and the view is exactly that range
// without padding. None as well for a source of higher rank than the output,
// or a box whose rank is not the output shard's.
[[nodiscard]] std::optional<ShardView> broadcast_view_for_extents(const LoweringState& state, LowShardId source,
                                                                  LowShardId output,
                                                                  std::span<const ShardExtent> output_extents);

// broadcast_view_for_extents against the output shard's own extents.
[[nodiscard]] std::optional<ShardView> broadcast_view(const LoweringState& state, LowShardId source,
                                                      LowShardId output);

// Lowers a Pointwise operator with the dispatch's `kernel` and `input_mapping`
// and the plan's `requirements`. Appends, in order: an ExchangeStaging shard
// per remote operand piece (output shards in canonical order, inputs in
// operand order), one phase (reason OperatorInputs, no value) carrying every
// remote piece, one transfer per distinct source view with all its
// destinations, when there is any, then one kernel run per output shard in
// canonical order. An output shard empty in its stored range on some axis
// gets nothing; one holding only padding still runs.
//
// Fails with ResultArity unless there is exactly one result, UnknownValue for
// a value without shards or a TileLocal input without a shard on an output's
// tile, InvalidOperatorPlan when no shard of a broadcast input covers an
// output shard, IdOverflow past the identifier range. Nothing reaches the
// work lists on failure (staging shards made before it stay in the state).
[[nodiscard]] std::expected<void, LowLoweringError> lower_pointwise(LoweringState& state,
                                                                    const mid::MidOperation& operation,
                                                                    mid::TileKernelSpec kernel,
                                                                    mid::PointwiseInputMapping input_mapping,
                                                                    const mid::OperatorRequirements& requirements,
                                                                    std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
