#pragma once
// The deferral of a fused output into its consumer: an operator whose plan
// offers its result as a deferred view of one of its inputs (a head split)
// is not lowered when blocked attention claims that view. Each shard of the
// source input is instead rearranged on its own tile into a row-major staging
// shard, the staging shards are recorded with the transform as the result's
// DeferredValue, and the result's shards become Unmaterialized; the attention
// gathers what it needs from the staging shards (attention_panels.hpp).

#include <expected>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// Whether `operation`'s fused output is deferred; `operations` is its whole
// region and `retained` the values the region keeps, both read only to count
// the result's uses and find the claim. The offer is taken when all of these
// hold, and declined (false) at the first that does not:
//   - the operation's plan offers a deferred output, it has one result, and
//     the offer's source input exists;
//   - the result is used exactly once over the region's operation inputs, the
//     iterated members of its repeats and `retained`;
//   - a BlockedAttention operator of the region claims it: one of its
//     deferred inputs names the result, the source and the offer's transform
//     (only blocked attention reads deferred values, so any other claimant
//     must receive the result materialised);
//   - that attention receives the staged data: it reads the result itself,
//     or the result's one reader is a streamed rearrangement standing right
//     before it that the conversion deferral hands to it (a rearrangement
//     lowered on its own would read the result's never-written shards);
//   - shard by shard in the source's canonical order: rank 3, F16,
//     Engine(Output) order, a non-zero part count dividing the source's
//     column count, and a physical column count that is a multiple of 16.
// Each source shard that passes gets its staging shard (the source's type and
// extents in a row-major layout replicated over one tile, Staging, on the
// source's tile) and its Rearrange kernel (conversion requirements of
// alignment 4) before the next shard is checked, so a decline at a later
// shard leaves the earlier staging shards and kernels in the program; no
// DeferredValue is recorded then and no result shard changes.
//
// Errors: UnknownValue for a source or result without shards, IdOverflow past
// the identifier range, the kernel appending's failures.
[[nodiscard]] std::expected<bool, LowLoweringError> defer_fused_output(LoweringState& state,
                                                                       const mid::MidOperation& operation,
                                                                       std::span<const mid::MidOperation> operations,
                                                                       std::span<const mid::MidValueId> retained,
                                                                       std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
