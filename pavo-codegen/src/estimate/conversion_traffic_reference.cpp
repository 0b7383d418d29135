// The conversion traffic of conversion_traffic.cpp as a plain walk, kept as
// its reference: the tiles grouped by the box they hold (a hash per tile),
// then every destination group met with every source group, O(destination
// groups x source groups x rank), and the remote fragments kept in a set of
// (sending tile, box) so that equal pairs count once. A piece is local when
// some tile of the destination group belongs to its source group and remote
// when some tile does not; its sender is the source group's lowest tile.
// Every statistic is a maximum, a saturating sum or a count, so the order of
// the groups and of the set never reaches the result.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "estimate_internal.hpp"
#include "estimate_reference.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate::detail {

namespace {

// Bytes of one exchange word: the routing unit when the element order changes.
constexpr std::uint64_t WORD_BYTES = 4;

// Tiles grouped by the box they hold, groups in order of their first tile.
struct BoxGroups {
  std::vector<Extents> boxes;
  std::vector<std::vector<std::uint16_t>> tiles;  // per group, ascending
  std::vector<std::size_t> group_of_tile;         // indexed by tile number
};

std::optional<BoxGroups> group_by_box(std::vector<Extents> per_tile) {
  BoxGroups groups;
  groups.group_of_tile.reserve(per_tile.size());
  std::unordered_map<Extents, std::size_t, pavo_support::RecordHash> index_of_box;
  for (std::size_t tile = 0; tile < per_tile.size(); ++tile) {
    // Tile counts are 16-bit, so this never fails for a layout's geometry.
    const auto tile_number = pavo_support::checked_cast<std::uint16_t>(tile);
    if (!tile_number) return std::nullopt;
    const auto [entry, inserted] = index_of_box.try_emplace(per_tile[tile], groups.boxes.size());
    if (inserted) {
      groups.boxes.push_back(std::move(per_tile[tile]));
      groups.tiles.emplace_back();
    }
    groups.tiles[entry->second].push_back(*tile_number);
    groups.group_of_tile.push_back(entry->second);
  }
  return groups;
}

using RemoteFragment = std::pair<std::uint16_t, Extents>;  // sending tile, box

}  // namespace

std::optional<ConversionTraffic> conversion_traffic_walk(const graph::TensorShape& shape, mid::Precision precision,
                                                         const mid::Layout& from, const mid::Layout& to) {
  auto sources = layout_extents(shape, from);
  if (!sources) return std::nullopt;
  auto destinations = layout_extents(shape, to);
  if (!destinations) return std::nullopt;
  const std::uint64_t element_bytes = precision.bytes();

  const auto source_groups = group_by_box(std::move(*sources));
  const auto destination_groups = group_by_box(std::move(*destinations));
  if (!source_groups || !destination_groups) return std::nullopt;

  ConversionTraffic traffic;
  std::unordered_set<RemoteFragment, pavo_support::RecordHash> remote;
  // Per destination group: how many of its tiles belong to each source group.
  std::unordered_map<std::size_t, std::size_t> members_in_source;

  for (std::size_t group = 0; group < destination_groups->boxes.size(); ++group) {
    const Extents& box = destination_groups->boxes[group];
    const std::vector<std::uint16_t>& receivers = destination_groups->tiles[group];
    members_in_source.clear();
    for (const std::uint16_t tile : receivers) {
      if (tile < source_groups->group_of_tile.size()) ++members_in_source[source_groups->group_of_tile[tile]];
    }

    std::uint64_t destination_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_intersections = 0;
    std::uint64_t intersections = 0;
    for (std::size_t source = 0; source < source_groups->boxes.size(); ++source) {
      auto piece = intersect_ranges(box, source_groups->boxes[source]);
      if (!piece) continue;
      ++intersections;
      const std::uint64_t bytes = mul(range_elements(*piece), element_bytes);
      destination_bytes = add(destination_bytes, bytes);
      const auto held = members_in_source.find(source);
      const std::size_t holders = held == members_in_source.end() ? 0 : held->second;
      if (holders > 0) {
        local_bytes = std::max(local_bytes, bytes);
        local_intersections = 1;
      }
      if (holders < receivers.size()) {
        remote.emplace(source_groups->tiles[source].front(), std::move(*piece));
      }
    }

    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, destination_bytes);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, sub(destination_bytes, local_bytes));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
    traffic.maximum_intersections = std::max(traffic.maximum_intersections, intersections);
    traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_intersections);
  }

  traffic.remote_fragments = remote.size();
  // Equal orders route whole intersections; otherwise every non-local 4-byte
  // word is routed on its own. Both maxima are over all groups.
  traffic.maximum_routed_fragments =
      from.order == to.order
          ? traffic.maximum_intersections
          : ceil_div(sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), WORD_BYTES);

  // Per sending tile: payload bytes and fragment count.
  std::unordered_map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> per_sender;
  for (const auto& [sender, fragment_box] : remote) {
    const std::uint64_t bytes = mul(range_elements(fragment_box), element_bytes);
    traffic.source_payload_bytes = add(traffic.source_payload_bytes, bytes);
    auto& [payload, fragments] = per_sender[sender];
    payload = add(payload, bytes);
    fragments = add(fragments, 1);
  }
  for (const auto& [sender, totals] : per_sender) {
    traffic.maximum_source_payload_bytes = std::max(traffic.maximum_source_payload_bytes, totals.first);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, totals.second);
  }
  return traffic;
}

}  // namespace pavo_codegen::estimate::detail
