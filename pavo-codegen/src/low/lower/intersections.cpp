// Box intersections and the shards of a value that overlap a box.
//
// intersect_extents walks the two boxes axis by axis, O(rank).
// intersecting_shards intersects the target with every canonical shard of
// the source once per (source, target) pair, O(shards x rank), groups equal
// common boxes in an ordered map (ascending box, shards in canonical order
// within a group) and caches the groups in the state; every call then costs
// one cache lookup plus, per group, the choice of the shard on the caller's
// tile (the first such in canonical order, else the group's first shard).

#include "pavo_codegen/low/lower/intersections.hpp"

#include <algorithm>
#include <map>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"

namespace pavo_codegen::low {

std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> left,
                                                          std::span<const ShardExtent> right) {
  if (left.size() != right.size()) return std::nullopt;
  std::vector<ShardExtent> common;
  common.reserve(left.size());
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    const std::uint32_t start = std::max(left[axis].start, right[axis].start);
    const std::uint32_t end = std::min(left[axis].logical_end, right[axis].logical_end);
    if (start >= end) return std::nullopt;
    common.push_back(ShardExtent{left[axis].axis, start, end, end});
  }
  return common;
}

std::expected<std::vector<IntersectingShard>, LowLoweringError> intersecting_shards(
    LoweringState& state, mid::MidValueId source, std::span<const ShardExtent> target, std::uint16_t local_tile) {
  IntersectionKey key{source, std::vector<ShardExtent>(target.begin(), target.end())};
  auto cached = state.intersection_cache.find(key);
  if (cached == state.intersection_cache.end()) {
    const auto ids = value_shards(state, source);
    if (!ids) return std::unexpected(ids.error());
    std::map<std::vector<ShardExtent>, std::vector<LowShardId>> groups;
    for (const LowShardId id : *ids) {
      auto box = intersect_extents(detail::shard_at(state.shards, id).extents, target);
      if (box) groups[std::move(*box)].push_back(id);
    }
    IntersectionPieces pieces(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    cached = state.intersection_cache.emplace(std::move(key), std::move(pieces)).first;
  }

  std::vector<IntersectingShard> answer;
  answer.reserve(cached->second.size());
  for (const auto& [box, shards] : cached->second) {
    answer.emplace_back(box, *prefer_local_shard(state, shards, local_tile));
  }
  return answer;
}

}  // namespace pavo_codegen::low
