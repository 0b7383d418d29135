#pragma once
// Finding shards and building views of them, for the lowerings of every
// operation. Lowerings look shards up only through these operations.
//
// Lookups answer from the canonical shards the lowering state gave every
// mid-level value (lowering_state.hpp); a value without any fails with
// UnknownValue naming it. A shard identifier past the state's shards is a
// broken invariant of the caller (pavo_support::InvariantViolation).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

// ---- Shard lookup ----------------------------------------------------------------

// The value's canonical shards in tiling order, borrowed from the state;
// UnknownValue when the value has no entry or an empty one.
[[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(
    const LoweringState& state, mid::MidValueId value);

// The value's canonical shard on `tile`: the shard at tiling position `tile`
// when it lies on that tile (every ordinary value), else the first that does;
// UnknownValue when the value has none there.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> local_shard(const LoweringState& state,
                                                                      mid::MidValueId value, std::uint16_t tile);

// The value's first canonical shard on `tile`, none when no shard lies
// there; UnknownValue only when the value has no shards at all.
[[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError> find_local_shard(
    const LoweringState& state, mid::MidValueId value, std::uint16_t tile);

// The first candidate on `tile`, else the first candidate; none only for no candidates.
[[nodiscard]] std::optional<LowShardId> prefer_local_shard(const LoweringState& state,
                                                           std::span<const LowShardId> candidates,
                                                           std::uint16_t tile);

// A canonical shard of `value` with exactly the extents of `target`: the
// first such on the target's tile, else the first such; UnknownValue when no
// shard of the value has those extents.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> corresponding_shard(const LoweringState& state,
                                                                              mid::MidValueId value,
                                                                              LowShardId target);

// Makes `shard` an Alias of `target`: both then share one storage.
void alias_shard(LoweringState& state, LowShardId shard, LowShardId target);

// The deferred fused output that `value` reads through: the value itself
// when it is one, else the root of the deferred conversion it results from,
// followed input by input. None when the chain ends elsewhere, and for a
// chain longer than the deferred conversions (only a cycle can be).
[[nodiscard]] std::optional<mid::MidValueId> deferred_root(const LoweringState& state, mid::MidValueId value);

// Whether deferred_root finds a deferred fused output.
[[nodiscard]] bool has_deferred_value(const LoweringState& state, mid::MidValueId value);

// ---- Views ---------------------------------------------------------------------------

// One narrowing of a view: on the extent at position `axis` of the view's
// extents, keep start..end.
struct ViewRange {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  PAVO_RECORD(ViewRange, axis, start, end)
};

// The view of the whole shard, padding included.
[[nodiscard]] ShardView full_view(const LoweringState& state, LowShardId shard);

// The shard's data without padding: every extent ends at its logical end.
[[nodiscard]] ShardView logical_view(const LoweringState& state, LowShardId shard);

// The full view narrowed by each range in order (a later range on the same
// axis narrows the narrowed extent). A range must lie inside the extent it
// narrows and hold at least one element: extent start <= start < end <=
// extent physical end; the narrowed extent keeps as logical end
// max(min(end, its logical end), start), so a range inside the padding holds
// no data. A range on a missing axis position, or one that breaks the rule,
// fails with InvalidOperatorPlan: the plan's blocks do not fit the value.
[[nodiscard]] std::expected<ShardView, LowLoweringError> narrow_view(const LoweringState& state, LowShardId shard,
                                                                     std::span<const ViewRange> ranges);

}  // namespace pavo_codegen::low
