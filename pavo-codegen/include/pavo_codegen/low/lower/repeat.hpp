#pragma once
// Lowering of counted repeat loops. The loop stays a loop: its body is
// lowered once, for all tiles, and every tile gets exactly one RepeatRun that
// binds the body's argument shards to shards outside the loop and holds that
// tile's copy of the body's work.
//
// Carried values are updated in place: on each tile the body's argument, the
// yielded value and the result share the storage of the initial value (the
// argument and the result become Alias of the initial shard, the yielded
// shard, unless it is the argument itself, a WritableAlias of the argument).
// When the initial value must survive the loop (see RegionSite) the loop
// works on a fresh same-tile copy of it instead. Iterated members are bound as
// equal blocks a fixed, aligned stride apart, so a tile program advances from
// one member to the next by that stride.
//
// "Reads" below: an operation reads a value when the value is among its
// inputs, or when one of its inputs is the result of a rearrangement whose
// output is consumed in dispatch slices (such a rearrangement may be streamed
// into its consumer, which then reads the rearrangement's input while it
// runs), following chains of such rearrangements.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// Where an operation stands in the region being walked: the region's
// operations, the operation's position among them and the values the region
// retains (the program's outputs, or a body's yields). The repeat lowering
// reads it to tell whether a carried initial value is still needed after the
// loop starts: when it is also another input of the repeat (an iterated
// member included), an input of a later operation of the region (or of a
// later repeat's body), a retained value, or a body argument of an enclosing
// repeat (LoweringState::enclosing_arguments).
struct RegionSite {
  std::span<const mid::MidOperation> operations;
  std::size_t position = 0;
  std::span<const mid::MidValueId> retained;
};

// Lowers the repeat `operation` (whose kind holds `repeat`) standing at
// `site`, appending to the region's work lists `tiles`. In order:
//   1. InvalidRepeat unless the operation has carried + invariant inputs and
//      one result per carried input, the body has one argument per input and
//      per iterated input and one yield per carried input, every iterated
//      input lists exactly `count` members, and the results and body
//      arguments are distinct values none of which is an input;
//   2. RepeatRequiresInPlace(i) for the first carried position i whose yield
//      cannot be written over its argument (repeat_yield_can_alias), is
//      another body argument, or is the yield of an earlier position (two
//      positions would share one storage);
//   3. the body is lowered once by the region walk, its yields retained, no
//      checkpoints, with its arguments pushed on enclosing_arguments;
//   4. for each tile in order: the carried bindings (initial, yield and
//      result found in that order by corresponding_shard relative to the
//      tile's argument shard; RepeatRequiresInPlace(i) when one of them lies
//      on another tile; a fresh LocalCopy shard of the initial shard, filled
//      by local copies just before the run, when the initial value must
//      survive the loop or its storage is already an earlier position's on
//      this tile), the invariant bindings (InvalidRepeat when the input's
//      shard lies on another tile), the iterated bindings
//      (InvalidIteratedBlocks(j) when the input has no members, a member has
//      no shard with the argument's box or lies on another tile, or the
//      members' strides differ), then the run itself. A tile on which an
//      argument has no shard gets no binding for it; every tile gets its run,
//      bindings or not.
// Steps 1 and 2 fail before anything is appended. Errors of the body walk and
// the appenders propagate; UnknownValue for a value without shards; IdOverflow
// past the identifier or stride ranges. After a failure in step 4 earlier
// tiles' runs and alias changes stay, and the caller abandons the lowering.
[[nodiscard]] std::expected<void, LowLoweringError> lower_repeat(LoweringState& state,
                                                                 const mid::MidOperation& operation,
                                                                 const mid::MidRepeat& repeat, const RegionSite& site,
                                                                 std::span<TileWorkList> tiles);

// The distance in bytes between consecutive members stored like `shard`: its
// padded element count times the element size of its precision, plus
// `access_tail`, rounded up to a multiple of max(alignment, 1). Computed in 64
// bits; IdOverflow on overflow or when the stride does not fit 32 bits.
[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> shard_stride(const LoweringState& state, LowShardId shard,
                                                                          std::uint32_t alignment,
                                                                          std::uint32_t access_tail);

// Whether `value` may live in the storage of `target` within `operations`:
// it is the target, or its first producer is an operator whose plan lets its
// output alias an input (MayAliasInputs, MustAliasInput) that may itself live
// in the target's storage, followed back through in-place outputs. Producers
// without an operator plan (casts, rearrangements, repeats) and Fresh outputs
// answer no. Linear in the region's size.
[[nodiscard]] bool value_can_alias(mid::MidValueId value, mid::MidValueId target,
                                   std::span<const mid::MidOperation> operations);

// Whether the yielded value `value` may be written over the carried body
// argument `carried` (see "Reads" above):
//   - yes when the yield is the argument itself;
//   - no when nothing in `operations` produces the yield;
//   - no when an operation after the yield's producer reads the argument:
//     the producer writes the argument's storage while it is still needed;
//   - else yes when the yield may live in the argument's storage
//     (value_can_alias), or when the producer does not read the argument
//     either, so the argument's last read comes before the yield is made.
[[nodiscard]] bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                                          std::span<const mid::MidOperation> operations);

// The storage needs of a body argument read by `operations`: (alignment,
// access tail), the largest over every input position holding the value of
// the operator plan's input requirement there, or, for an operation with no
// operator plan or no requirement at that position, of its conversion plan's
// input requirement. The alignment is at least 8, the tail at least 0.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(
    mid::MidValueId value, std::span<const mid::MidOperation> operations);

}  // namespace pavo_codegen::low
