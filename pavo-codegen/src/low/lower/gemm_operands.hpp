#pragma once
// The operands of the blocked matrix-product lowerings: which weight shards
// cover a block, whether a right block may be staged in the interleaved
// region, and the view through which a kernel reads its left operand (gathered
// slice by slice when that operand is a deferred rearrangement).
//
// Operand roles: left [..., rows, inner], right (the weights) [..., inner,
// columns], output [..., rows, columns]. Block bounds are half-open element
// ranges in whole-tensor coordinates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

// A half-open range start..end of element coordinates on one axis.
struct ElementRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend constexpr bool operator==(const ElementRange&, const ElementRange&) = default;
};

// Whether `extent` covers `range`: it starts at or below the range's start
// and its physical end (padding counts) is at or above the range's end.
[[nodiscard]] constexpr bool extent_covers(const ShardExtent& extent, ElementRange range) noexcept {
  return extent.start <= range.start && extent.physical_end >= range.end;
}

// Whether the shard's extents at positions `column_axis` and `inner_axis`
// cover the block; a missing position covers nothing.
[[nodiscard]] bool shard_covers_block(const LowShard& shard, std::size_t column_axis, std::size_t inner_axis,
                                      ElementRange columns, ElementRange inner);

// Whether a right shard covers the block: its last extent the columns, its
// second-last the inner range. A shard of fewer than two axes covers nothing.
[[nodiscard]] bool right_shard_covers_block(const LowShard& shard, ElementRange columns, ElementRange inner);

// The shards of `right_shards`, in order, that cover the block. Lazy: it
// allocates nothing, reads the state's shards as it is walked, and must be
// walked before the state or the list changes.
[[nodiscard]] inline auto right_shards_for_block(const LoweringState& state, std::span<const LowShardId> right_shards,
                                                 ElementRange columns, ElementRange inner) {
  return right_shards | std::views::filter([&state, columns, inner](LowShardId id) {
           pavo_support::expect(id.index() < state.shards.size(), "right shard past the end of the shard list");
           return right_shard_covers_block(state.shards[id.index()], columns, inner);
         });
}

// The first covering right shard on `tile`, else the first covering one,
// else none.
[[nodiscard]] std::optional<LowShardId> right_shard_for_block(const LoweringState& state,
                                                              std::span<const LowShardId> right_shards,
                                                              std::uint16_t tile, ElementRange columns,
                                                              ElementRange inner);

// The shards of `shards`, in order, whose extents at positions `column_axis`
// and `inner_axis` cover the block. Lazy, as right_shards_for_block.
[[nodiscard]] inline auto matrix_shards_for_block(const LoweringState& state, std::span<const LowShardId> shards,
                                                  std::size_t column_axis, std::size_t inner_axis,
                                                  ElementRange columns, ElementRange inner) {
  return shards | std::views::filter([&state, column_axis, inner_axis, columns, inner](LowShardId id) {
           pavo_support::expect(id.index() < state.shards.size(), "matrix shard past the end of the shard list");
           return shard_covers_block(state.shards[id.index()], column_axis, inner_axis, columns, inner);
         });
}

// Whether a block of `bytes` still fits the interleaved region of `tile`.
// The tile's use is the sum, over the shards on it in the interleaved region
// that own storage of their own (Value, LocalCopy, Staging and Unmaterialized;
// not ExchangeStaging, Alias or WritableAlias), of each shard's storage bytes
// plus `access_tail`. The block fits when use + bytes + access_tail is at
// most mid::PAVO21_INTERLEAVED_REGION_BYTES (425,984). A use past 32 bits fails with IdOverflow,
// a shard size that storage rejects with Storage; a final sum past 32 bits is
// simply false.
[[nodiscard]] std::expected<bool, LowLoweringError> interleaved_capacity_available(const LoweringState& state,
                                                                                   std::uint16_t tile,
                                                                                   std::uint32_t bytes,
                                                                                   std::uint32_t access_tail);

// Whether every output tile of one output column block stages its right block
// in the interleaved region: all or none. For each output shard in order, its
// right block (right_shard_for_block of the columns and `inner`) must lie on
// its tile, be F16, have at least two axes and need two or more byte spans
// (a contiguous block is read in place); the first that does not ends the
// decision with false. Then each such block must fit its tile alone
// (interleaved_capacity_available with `access_tail`); the first that does
// not gives false. Errors of the views, spans and capacity test propagate; a
// span sum past 32 bits is IdOverflow.
[[nodiscard]] std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards, std::span<const LowShardId> right_shards,
    ElementRange columns, ElementRange inner, std::uint32_t access_tail);

// The view through which a kernel on `tile` reads `value` restricted to
// `ranges` (narrow_view of the value's shard on the tile).
//
// When the value is a deferred rearrangement's result, its own shards hold
// nothing: a gather buffer (ExchangeStaging, on the tile, with the target
// shard's tensor type and the narrowed view's extents) is made, every box in
// which a shard of the rearrangement's input overlaps the view is brought
// into the same box of the buffer (by logical-order local copies added to
// `local_copies` when the piece is on the tile, else by a transfer added to
// `transfers`), and the buffer's full view is the answer.
//
// Fails with UnknownValue when the value (or the rearrangement's input) has
// no shard where one is needed, InvalidOperatorPlan when a range does not fit
// the shard, InvalidConversionPlan when no input shard overlaps the view,
// Storage or InvalidConversionPlan from the copies, IdOverflow past the
// identifier range.
[[nodiscard]] std::expected<ShardView, LowLoweringError> dispatch_input_view(LoweringState& state,
                                                                             mid::MidValueId value,
                                                                             std::uint16_t tile,
                                                                             std::span<const ViewRange> ranges,
                                                                             TransferMap& transfers,
                                                                             std::vector<TileLocalCopy>& local_copies);

}  // namespace pavo_codegen::low
