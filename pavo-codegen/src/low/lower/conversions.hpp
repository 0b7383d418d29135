#pragma once
// Lowering of precision casts and layout rearrangements, the general mover
// of mapped views that head splitting shares, and the deferral of a streamed
// rearrangement into the consumer that reads it slice by slice.
//
// A cast (Local plan) runs the plan's kernel on every tile, from the input's
// shard there into the output's. A rearrangement (Intersections plan)
// assembles every output shard from the boxes where input shards meet it and
// moves them with lower_mapped_views: remote pieces in one exchange phase,
// same-tile pieces by local copies, in byte order when the two element orders
// agree and in logical element order otherwise, through a row-major staging
// shard when the destination cannot take the pieces directly.

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// A source view and the destination view that receives its elements in the
// same logical (row-major over the box) order. The two boxes hold equally
// many elements; their coordinates may differ.
using ViewMapping = std::pair<ShardView, ShardView>;

// Lowers a cast or rearrangement by its conversion plan's dispatch.
// MissingConversionPlan when the operation has none.
[[nodiscard]] std::expected<void, LowLoweringError> lower_conversion(LoweringState& state,
                                                                     const mid::MidOperation& operation,
                                                                     const mid::MidOperationKind& kind,
                                                                     std::span<TileWorkList> tiles);

// Runs the plan's kernel once per output shard, on its tile, reading the
// input's shard on that tile whole and writing the output shard whole.
// InvalidConversionPlan without exactly one input, ResultArity without
// exactly one result, UnknownValue naming the input when it has no shard on
// an output's tile.
[[nodiscard]] std::expected<void, LowLoweringError> lower_local_conversion(LoweringState& state,
                                                                           const mid::MidOperation& operation,
                                                                           const mid::MidOperationKind& kind,
                                                                           const mid::ConversionPlan& plan,
                                                                           std::span<TileWorkList> tiles);

// Fills every output shard from the boxes where input shards meet it (per
// box the input shard on the output's tile, the last such in canonical
// order, else the first holding it), moved by lower_mapped_views in logical
// order exactly when the plan's input and output element orders differ. The
// plan's kernel is not run. The boxes of an output shard must cover all of
// its data: when they hold fewer elements than the shard (its input is
// smaller than its output) the lowering fails with InvalidConversionPlan
// before anything is appended, rather than leave data unwritten. Arity
// failures as lower_local_conversion.
[[nodiscard]] std::expected<void, LowLoweringError> lower_intersection_conversion(
    LoweringState& state, const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    const mid::ConversionPlan& plan, std::span<TileWorkList> tiles);

// Moves every mapping's source view into its destination view.
//
// Mappings are grouped by destination shard, ascending. With `logical_order`
// a destination is staged when some source of its group stores its elements
// in another order, or when some destination view's logical byte spans do not
// start and end on 4-byte boundaries; its pieces then go into a row-major
// staging shard (push_conversion_staging), finished into the destination by a
// Rearrange kernel (F16 into the Engine orders Left, TransposedRight and
// RightBlocked; conversion requirements of alignment 2) or else by logical
// copies. Without `logical_order` nothing is staged and pieces are copied in
// storage order.
//
// Appends, in order: same-tile copies into staging shards; one phase with
// `provenance` carrying every remote piece (one transfer per distinct source
// view); same-tile copies into destinations and the copies finishing staged
// destinations; the Rearrange kernel runs. Fails with Storage or
// InvalidConversionPlan from the byte spans, IdOverflow past the identifier
// range; nothing reaches the work lists on failure.
[[nodiscard]] std::expected<void, LowLoweringError> lower_mapped_views(LoweringState& state,
                                                                       std::vector<ViewMapping> mappings,
                                                                       bool logical_order, WorkProvenance provenance,
                                                                       std::span<TileWorkList> tiles);

// A Staging shard on the destination's tile that holds exactly the
// destination's data densely in row-major order: the destination tensor's
// shape and precision, a row-major layout of one tile in standard memory, the
// destination's extents without padding. IdOverflow past the identifier range.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_conversion_staging(LoweringState& state,
                                                                                  LowShardId destination);

// Whether the rearrangement `operation` is left unlowered for `next` (the
// following operation of the region; null for the last) to read through.
// It is when all of these hold: it is a Rearrange with a next operation; its
// plan (MissingConversionPlan when absent) dispatches Intersections and lets
// the output be consumed in DispatchSlices; it has one input and one result;
// the result is used exactly once over the region's operation inputs, the
// iterated members of its repeats and the `retained` values; `next` reads it
// at an input its plan takes in DispatchSlices; and `next` reads deferred
// data there: a BlockedGemm at its left operand (input 0; input 1 for a
// Swapped ParallelReduction), or a BlockedAttention when the rearrangement's
// input reads through a deferred fused output. (Other consumers never gather from a deferred rearrangement,
// so they must receive it lowered.)
//
// On deferral the result is recorded in the state's deferred conversions,
// mapped to the input, and its canonical shards become Unmaterialized
// (UnknownValue, before anything changes, when it has none).
[[nodiscard]] std::expected<bool, LowLoweringError> defer_conversion(LoweringState& state,
                                                                     const mid::MidOperation& operation,
                                                                     const mid::MidOperation* next,
                                                                     std::span<const mid::MidOperation> operations,
                                                                     std::span<const mid::MidValueId> retained);

}  // namespace pavo_codegen::low
