// Shard lookups and views. Lookups scan a value's canonical list (a handful
// of shards, at most the tile count), taking the first match in canonical
// order; views copy the shard's extents and adjust them.

#include "pavo_codegen/low/lower/shard_lookup.hpp"

#include <algorithm>

#include "lowering_internal.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;

// Error for a value whose index is outside the canonical table or whose list is empty; every
// lookup below reports a missing value through it.
std::unexpected<LowLoweringError> unknown(mid::MidValueId value) {
  return std::unexpected(LowLoweringError(LowLoweringError::UnknownValue{value}));
}

// Error for a view range that does not fit the shard it narrows.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// The first of `ids` that satisfies `predicate`, none if none does.
template <typename Predicate>
std::optional<LowShardId> first_where(std::span<const LowShardId> ids, Predicate predicate) {
  const auto found = std::ranges::find_if(ids, predicate);
  if (found == ids.end()) return std::nullopt;
  return *found;
}

}  // namespace

std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(const LoweringState& state,
                                                                          mid::MidValueId value) {
  // A value counts as known only if its index falls inside the canonical table and its list holds
  // at least one shard, so every span returned here is non-empty and callers may take front().
  if (value.index() >= state.canonical.size() || state.canonical[value.index()].empty()) return unknown(value);
  return std::span<const LowShardId>(state.canonical[value.index()]);
}

std::expected<LowShardId, LowLoweringError> local_shard(const LoweringState& state, mid::MidValueId value,
                                                        std::uint16_t tile) {
  // Same search as find_local_shard, but with no shard on the tile turned into UnknownValue
  // instead of an empty optional.
  const auto found = find_local_shard(state, value, tile);
  if (!found) return std::unexpected(found.error());
  if (!*found) return unknown(value);
  return **found;
}

std::expected<std::optional<LowShardId>, LowLoweringError> find_local_shard(const LoweringState& state,
                                                                            mid::MidValueId value,
                                                                            std::uint16_t tile) {
  const auto ids = value_shards(state, value);
  if (!ids) return std::unexpected(ids.error());
  // Tiling position i of an ordinary value lies on tile i.
  if (tile < ids->size() && shard_at(state.shards, (*ids)[tile]).tile == tile) return (*ids)[tile];
  // Slow path, used when position tile holds another tile's shard, as with replicas: the first
  // shard in canonical order that is placed on tile, or none.
  return first_where(*ids, [&](LowShardId id) { return shard_at(state.shards, id).tile == tile; });
}

std::optional<LowShardId> prefer_local_shard(const LoweringState& state, std::span<const LowShardId> candidates,
                                             std::uint16_t tile) {
  // With no candidates there is nothing to prefer. Otherwise a shard on tile wins and the first
  // candidate is the fallback, so a non-empty span always yields a shard.
  if (candidates.empty()) return std::nullopt;
  const auto local = first_where(candidates, [&](LowShardId id) { return shard_at(state.shards, id).tile == tile; });
  return local ? *local : candidates.front();
}

std::expected<LowShardId, LowLoweringError> corresponding_shard(const LoweringState& state, mid::MidValueId value,
                                                                LowShardId target) {
  const auto ids = value_shards(state, value);
  if (!ids) return std::unexpected(ids.error());
  // Shards match by equal extents. Among equal shards, the one on the target's own tile is
  // returned at once; otherwise the first equal one in canonical order is returned, and
  // UnknownValue if no shard has these extents.
  const LowShard& wanted = shard_at(state.shards, target);
  std::optional<LowShardId> first_equal;
  for (const LowShardId id : *ids) {
    const LowShard& shard = shard_at(state.shards, id);
    if (shard.extents != wanted.extents) continue;
    if (shard.tile == wanted.tile) return id;
    if (!first_equal) first_equal = id;
  }
  if (!first_equal) return unknown(value);
  return *first_equal;
}

// Both ids pass through shard_at before shard's definition is replaced by indexing straight into
// state.shards.
void alias_shard(LoweringState& state, LowShardId shard, LowShardId target) {
  (void)shard_at(state.shards, target);
  (void)shard_at(state.shards, shard);
  state.shards[shard.index()].definition = ShardDefinition::Alias{target};
}

std::optional<mid::MidValueId> deferred_root(const LoweringState& state, mid::MidValueId value) {
  // A chain through distinct conversions takes at most one step per
  // conversion; one more can only be a cycle.
  const std::size_t step_limit = state.deferred_conversions.size() + 1;
  // Follows deferred_conversions from value until it reaches a member of deferred_values. For
  // example, with a converted to b, b converted to c, and c deferred, a resolves to c. A missing
  // link, or reaching step_limit, gives none.
  mid::MidValueId current = value;
  for (std::size_t steps = 0;; ++steps) {
    if (state.deferred_values.contains(current)) return current;
    const auto conversion = state.deferred_conversions.find(current);
    if (conversion == state.deferred_conversions.end() || steps == step_limit) return std::nullopt;
    current = conversion->second;
  }
}

bool has_deferred_value(const LoweringState& state, mid::MidValueId value) {
  return deferred_root(state, value).has_value();
}

ShardView full_view(const LoweringState& state, LowShardId shard) {
  return ShardView{shard, shard_at(state.shards, shard).extents};
}

ShardView logical_view(const LoweringState& state, LowShardId shard) {
  ShardView view = full_view(state, shard);
  // Drops padding: each axis ends at its logical end, so the view covers only real elements.
  for (ShardExtent& extent : view.extents) extent.physical_end = extent.logical_end;
  return view;
}

std::expected<ShardView, LowLoweringError> narrow_view(const LoweringState& state, LowShardId shard,
                                                       std::span<const ViewRange> ranges) {
  ShardView view = full_view(state, shard);
  for (const ViewRange& range : ranges) {
    // Each range must name an existing axis, be non-empty and lie inside the shard's padded span;
    // otherwise the plan is rejected.
    if (range.axis >= view.extents.size()) return invalid_plan();
    ShardExtent& extent = view.extents[range.axis];
    if (range.start < extent.start || range.end > extent.physical_end || range.start >= range.end) {
      return invalid_plan();
    }
    // The logical end is clipped into the new range. With an extent [0, 50) padded to 64 and a
    // range [32, 64), it stays 50. With a range [56, 64), it becomes 56, which gives a view with
    // no logical elements.
    extent.logical_end = std::max(std::min(range.end, extent.logical_end), range.start);
    extent.start = range.start;
    extent.physical_end = range.end;
  }
  return view;
}

}  // namespace pavo_codegen::low
