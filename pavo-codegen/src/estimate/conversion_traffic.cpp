// Conversion traffic between two layouts of one tensor.
//
// Tiles holding equal boxes are grouped first, on both sides (sorts of
// integers, O(rank x tiles log tiles)); replicas cost nothing extra. The
// source groups are indexed by their range on the axis that tells most of
// them apart, so each destination group meets only the source groups whose
// range on that axis overlaps its own (a binary search plus the groups
// found): O(tiles x rank) for the usual tilings instead of O(source groups x
// destination groups x rank). For a destination group, a piece (its
// intersection with one source group) is local when some tile of the group
// also belongs to that source group, and remote when some tile of the group
// does not; a piece can be both. A remote piece is sent by the
// lowest-numbered holder of the source box, and equal (sender, box) pairs
// count once: the exchange multicasts them. When no two destination boxes
// overlap (as the boxes of one layout never do) no pair can repeat, and each
// is counted as it is found; otherwise the pairs are sorted to drop repeats,
// O(pieces log pieces). Every statistic is a maximum, a
// saturating sum or a count, so neither the order of the groups nor that of
// the pieces reaches the result. Two layouts with the same tiling hold the
// same boxes on the same tiles, so (their boxes never overlapping) every
// piece is a whole box that stays where it is: one pass over the groups,
// O(groups x rank). A scalar's boxes have no axis to group or index by, so
// its traffic comes from detail::conversion_traffic_walk, the plain form over
// every pair of groups kept as the reference (conversion_traffic_reference.cpp).

#include "pavo_codegen/estimate/conversion_traffic.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "estimate_internal.hpp"
#include "estimate_reference.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

namespace {

using detail::add;
using detail::mul;
using detail::sub;

// Bytes of one exchange word: the routing unit when the element order changes.
constexpr std::uint64_t WORD_BYTES = 4;

// ---- grouped boxes, laid out flat ----------------------------------------------

// Tiles grouped by the box they hold. Group g's box is boxes[g x rank, (g + 1)
// x rank); its tiles, ascending, are tiles[first[g], first[g + 1]).
struct FlatGroups {
  std::size_t rank = 0;
  std::vector<AxisRange> boxes;
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint32_t> group_of_tile;  // indexed by tile number
  // On every axis the distinct nonempty ranges of the boxes are pairwise
  // disjoint, as those of one layout always are. Then two different boxes
  // never overlap, so no piece of a source box lies in two of them.
  bool disjoint = false;

  [[nodiscard]] std::size_t size() const noexcept { return first.size() - 1; }
  [[nodiscard]] std::span<const AxisRange> box(std::size_t group) const {
    return std::span(boxes).subspan(group * rank, rank);
  }
  [[nodiscard]] std::span<const std::uint16_t> members(std::size_t group) const {
    return std::span(tiles).subspan(first[group], first[group + 1] - first[group]);
  }
};

bool box_less(std::span<const AxisRange> left, std::span<const AxisRange> right) {
  return std::ranges::lexicographical_compare(left, right, [](const AxisRange& a, const AxisRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
}

bool box_equal(std::span<const AxisRange> left, std::span<const AxisRange> right) {
  return std::ranges::equal(left, right,
                            [](const AxisRange& a, const AxisRange& b) { return a.start == b.start && a.end == b.end; });
}

// The order in which group_flat visits the tiles: ascending by box (boxes
// compared axis by axis, ranges by start then end), equal boxes by tile. Each
// axis's distinct ranges are numbered in ascending order, and a box becomes
// the mixed-radix number of its ranges' numbers, so one sort of integers
// orders the tiles; where that number could exceed 47 bits the boxes are
// compared directly.
std::vector<std::uint16_t> tiles_by_box(const std::vector<AxisRange>& ranges, std::size_t rank,
                                        std::size_t tile_count) {
  constexpr std::uint64_t KEY_LIMIT = std::uint64_t{1} << 47;
  std::vector<std::uint64_t> keys(tile_count, 0);
  std::vector<std::uint64_t> values(tile_count);
  std::vector<std::uint64_t> distinct;
  std::uint64_t key_span = 1;
  bool fits = true;
  for (std::size_t axis = 0; axis < rank && fits; ++axis) {
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const AxisRange range = ranges[tile * rank + axis];
      values[tile] = (std::uint64_t{range.start} << 32) | range.end;
    }
    distinct = values;
    std::ranges::sort(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    key_span *= distinct.size();
    if (key_span > KEY_LIMIT) {
      fits = false;
      break;
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const auto position = std::ranges::lower_bound(distinct, values[tile]) - distinct.begin();
      keys[tile] = keys[tile] * distinct.size() + static_cast<std::uint64_t>(position);
    }
  }

  std::vector<std::uint16_t> order(tile_count);
  if (fits) {
    for (std::size_t tile = 0; tile < tile_count; ++tile) keys[tile] = (keys[tile] << 16) | tile;
    std::ranges::sort(keys);
    for (std::size_t position = 0; position < tile_count; ++position) {
      order[position] = static_cast<std::uint16_t>(keys[position] & 0xFFFFU);
    }
    return order;
  }
  const auto box_of = [&](std::size_t tile) { return std::span(ranges).subspan(tile * rank, rank); };
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::ranges::sort(order, [&](std::uint16_t a, std::uint16_t b) {
    if (box_less(box_of(a), box_of(b))) return true;
    if (box_less(box_of(b), box_of(a))) return false;
    return a < b;
  });
  return order;
}

// Whether, axis by axis, the distinct nonempty ranges of the groups' boxes
// are pairwise disjoint: sorted, each ends where or before the next starts.
bool ranges_disjoint(const FlatGroups& groups) {
  std::vector<AxisRange> held;
  held.reserve(groups.size());
  for (std::size_t axis = 0; axis < groups.rank; ++axis) {
    held.clear();
    for (std::size_t group = 0; group < groups.size(); ++group) {
      const AxisRange range = groups.box(group)[axis];
      if (range.start < range.end) held.push_back(range);
    }
    std::ranges::sort(held);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (held[i - 1].end > held[i].start) return false;
    }
  }
  return true;
}

// Groups the per-tile boxes `ranges` (flat, `rank` ranges a tile; rank above 0).
FlatGroups group_flat(const std::vector<AxisRange>& ranges, std::size_t rank) {
  const std::size_t tile_count = ranges.size() / rank;
  const auto box_of = [&](std::size_t tile) { return std::span(ranges).subspan(tile * rank, rank); };
  const std::vector<std::uint16_t> order = tiles_by_box(ranges, rank, tile_count);

  FlatGroups groups;
  groups.rank = rank;
  groups.tiles = order;
  groups.group_of_tile.resize(tile_count);
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::uint16_t tile = order[position];
    if (position == 0 || !box_equal(box_of(order[position - 1]), box_of(tile))) {
      groups.first.push_back(static_cast<std::uint32_t>(position));
      const auto box = box_of(tile);
      groups.boxes.insert(groups.boxes.end(), box.begin(), box.end());
    }
    groups.group_of_tile[tile] = static_cast<std::uint32_t>(groups.first.size() - 1);
  }
  groups.first.push_back(static_cast<std::uint32_t>(order.size()));
  groups.disjoint = ranges_disjoint(groups);
  return groups;
}

// ---- the index of the source groups on one axis ----------------------------------

// The source groups by their range on one axis. It applies when the distinct
// nonempty ranges on that axis do not overlap one another (as the ranges one
// axis tiling deals out never do): sorted by start, the ranges that meet a
// destination range are then one run, found by binary search. Empty ranges
// meet nothing and are left out.
class SourceAxisIndex {
 public:
  // Absent when the ranges on `axis` overlap (the caller then tests every group).
  static std::optional<SourceAxisIndex> build(const FlatGroups& groups, std::size_t axis) {
    // (start, end, group) of every nonempty range, sorted.
    std::vector<std::array<std::uint32_t, 3>> held;
    held.reserve(groups.size());
    for (std::size_t group = 0; group < groups.size(); ++group) {
      const AxisRange range = groups.box(group)[axis];
      if (range.start < range.end) held.push_back({range.start, range.end, static_cast<std::uint32_t>(group)});
    }
    std::ranges::sort(held);
    SourceAxisIndex index;
    index.axis_ = axis;
    index.groups_.reserve(held.size());
    for (const auto& [start, end, group] : held) {
      const bool same = !index.ranges_.empty() && index.ranges_.back().start == start && index.ranges_.back().end == end;
      if (!same) {
        if (!index.ranges_.empty() && index.ranges_.back().end > start) return std::nullopt;
        index.ranges_.push_back(AxisRange{start, end});
        index.first_.push_back(static_cast<std::uint32_t>(index.groups_.size()));
      }
      index.groups_.push_back(group);
    }
    index.first_.push_back(static_cast<std::uint32_t>(index.groups_.size()));
    return index;
  }

  [[nodiscard]] std::size_t distinct_ranges() const noexcept { return ranges_.size(); }

  // Calls `visit` on every group whose range on the axis meets `box`'s.
  template <typename Visit>
  void for_each_meeting(std::span<const AxisRange> box, const Visit& visit) const {
    const AxisRange wanted = box[axis_];
    const auto from = std::ranges::partition_point(ranges_, [&](const AxisRange& held) { return held.end <= wanted.start; });
    for (auto at = from; at != ranges_.end() && at->start < wanted.end; ++at) {
      const auto range = static_cast<std::size_t>(at - ranges_.begin());
      for (std::size_t member = first_[range]; member < first_[range + 1]; ++member) visit(groups_[member]);
    }
  }

 private:
  std::size_t axis_ = 0;
  std::vector<AxisRange> ranges_;      // ascending, pairwise disjoint
  std::vector<std::uint32_t> first_;   // range r's groups are groups_[first_[r], first_[r + 1])
  std::vector<std::uint32_t> groups_;  // the groups holding each range, range by range
};

// The most selective index over the axes of the source boxes; absent when no
// axis can be indexed or the boxes have no axis.
std::optional<SourceAxisIndex> source_axis_index(const FlatGroups& groups) {
  std::optional<SourceAxisIndex> best;
  for (std::size_t axis = 0; axis < groups.rank; ++axis) {
    auto index = SourceAxisIndex::build(groups, axis);
    if (index && (!best || index->distinct_ranges() > best->distinct_ranges())) best = std::move(index);
  }
  return best;
}

// The traffic between grouped source and destination boxes; `index` is
// source_axis_index(sources).
ConversionTraffic traffic_between(const FlatGroups& sources, const std::optional<SourceAxisIndex>& index,
                                  const FlatGroups& destinations, std::size_t rank, std::uint64_t element_bytes,
                                  bool same_order) {
  ConversionTraffic traffic;

  // The remote pieces: (source group, box), box flat after its group. Where
  // no two destination boxes overlap, no piece can be met twice, so each is
  // counted as it is found instead.
  const bool distinct_pieces = destinations.disjoint;
  std::vector<std::uint32_t> remote_sources;
  std::vector<AxisRange> remote_boxes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> per_source(sources.size());  // payload bytes, fragments
  const auto count_remote = [&](std::uint32_t source, std::uint64_t bytes) {
    ++traffic.remote_fragments;
    traffic.source_payload_bytes = add(traffic.source_payload_bytes, bytes);
    auto& [payload, count] = per_source[source];
    payload = add(payload, bytes);
    count = add(count, 1);
  };
  // Per source group: how many tiles of the current destination group it holds.
  std::vector<std::uint32_t> members_in_source(sources.size(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<AxisRange> piece(rank);

  for (std::size_t group = 0; group < destinations.size(); ++group) {
    const auto box = destinations.box(group);
    const auto receivers = destinations.members(group);
    for (const std::uint32_t source : touched) members_in_source[source] = 0;
    touched.clear();
    for (const std::uint16_t tile : receivers) {
      if (tile >= sources.group_of_tile.size()) continue;
      const std::uint32_t source = sources.group_of_tile[tile];
      if (members_in_source[source]++ == 0) touched.push_back(source);
    }

    std::uint64_t destination_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_intersections = 0;
    std::uint64_t intersections = 0;
    const auto visit_source = [&](std::uint32_t source) {
      const auto held = sources.box(source);
      std::uint64_t elements = 1;
      for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t start = std::max(box[axis].start, held[axis].start);
        const std::uint32_t end = std::min(box[axis].end, held[axis].end);
        if (!(start < end)) return;
        piece[axis] = AxisRange{start, end};
        elements = mul(elements, end - start);
      }
      ++intersections;
      const std::uint64_t bytes = mul(elements, element_bytes);
      destination_bytes = add(destination_bytes, bytes);
      const std::uint32_t holders = members_in_source[source];
      if (holders > 0) {
        local_bytes = std::max(local_bytes, bytes);
        local_intersections = 1;
      }
      if (holders < receivers.size()) {
        if (distinct_pieces) {
          count_remote(source, bytes);
        } else {
          remote_sources.push_back(source);
          remote_boxes.insert(remote_boxes.end(), piece.begin(), piece.end());
        }
      }
    };
    if (index) {
      index->for_each_meeting(box, visit_source);
    } else {
      for (std::size_t source = 0; source < sources.size(); ++source) visit_source(static_cast<std::uint32_t>(source));
    }

    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, destination_bytes);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, sub(destination_bytes, local_bytes));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
    traffic.maximum_intersections = std::max(traffic.maximum_intersections, intersections);
    traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_intersections);
  }

  // Equal orders route whole intersections; otherwise every non-local 4-byte
  // word is routed on its own. Both maxima are over all groups.
  traffic.maximum_routed_fragments =
      same_order ? traffic.maximum_intersections
                 : detail::ceil_div(sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), WORD_BYTES);

  // Equal (sender, box) pairs count once. A source group's sender is its
  // lowest tile, so senders and source groups correspond one to one.
  const auto remote_box = [&](std::size_t fragment) {
    return std::span(remote_boxes).subspan(fragment * rank, rank);
  };
  std::vector<std::uint32_t> fragments(remote_sources.size());
  std::iota(fragments.begin(), fragments.end(), 0u);
  std::ranges::sort(fragments, [&](std::uint32_t a, std::uint32_t b) {
    if (remote_sources[a] != remote_sources[b]) return remote_sources[a] < remote_sources[b];
    return box_less(remote_box(a), remote_box(b));
  });
  for (std::size_t position = 0; position < fragments.size(); ++position) {
    const std::uint32_t fragment = fragments[position];
    if (position > 0) {
      const std::uint32_t previous = fragments[position - 1];
      if (remote_sources[previous] == remote_sources[fragment] && box_equal(remote_box(previous), remote_box(fragment))) {
        continue;
      }
    }
    std::uint64_t elements = 1;
    for (const AxisRange& range : remote_box(fragment)) elements = mul(elements, range.length());
    count_remote(remote_sources[fragment], mul(elements, element_bytes));
  }
  for (const auto& [payload, count] : per_source) {
    traffic.maximum_source_payload_bytes = std::max(traffic.maximum_source_payload_bytes, payload);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, count);
  }
  return traffic;
}

// The traffic between two layouts with the same tiling, whose groups are
// therefore the same, when no two boxes overlap (`groups.disjoint`): every
// destination group meets only the source group of its own box, held by all
// of its tiles, so each nonempty box is one local piece and nothing travels.
// What traffic_between finds by meeting the groups, in one pass over them.
ConversionTraffic traffic_within(const FlatGroups& groups, std::uint64_t element_bytes, bool same_order) {
  ConversionTraffic traffic;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    std::uint64_t elements = 1;
    bool empty = false;
    for (const AxisRange& range : groups.box(group)) {
      if (!(range.start < range.end)) {
        empty = true;
        break;
      }
      elements = mul(elements, range.end - range.start);
    }
    if (empty) continue;
    const std::uint64_t bytes = mul(elements, element_bytes);
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, bytes);
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, bytes);
    traffic.maximum_intersections = 1;
    traffic.maximum_local_intersections = 1;
  }
  // No destination receives anything remote: with equal orders every piece
  // is routed whole, otherwise no word is routed at all.
  traffic.maximum_routed_fragments = same_order ? traffic.maximum_intersections : 0;
  return traffic;
}

// The traffic at `element_bytes` bytes per element from the traffic at one
// byte per element (`elements`), or nothing where a byte statistic would
// pass the u64 maximum. Which pieces exist, travel and repeat does not depend
// on the element size, so the counts carry over; every byte statistic is a
// maximum or sum of piece sizes, each the piece's elements times the element
// size, and while the largest of them times the element size fits, no sum
// along the way saturates at either size, so each is its one-byte value
// times the element size. The routed words follow from the scaled maxima.
// The routed words are found again from `same_order` at every size, one
// byte included, since the pair's traffic is shared by every pair of element
// orders over the same tilings.
std::optional<ConversionTraffic> scaled_traffic(const ConversionTraffic& elements, std::uint64_t element_bytes,
                                                bool same_order) {
  ConversionTraffic traffic = elements;
  for (std::uint64_t ConversionTraffic::*field :
       {&ConversionTraffic::source_payload_bytes, &ConversionTraffic::maximum_source_payload_bytes,
        &ConversionTraffic::maximum_destination_bytes, &ConversionTraffic::maximum_remote_destination_bytes,
        &ConversionTraffic::maximum_local_bytes}) {
    if (element_bytes == 1) break;
    const auto scaled = pavo_support::checked_mul<std::uint64_t>(elements.*field, element_bytes);
    if (!scaled || *scaled == detail::U64_MAX) return std::nullopt;
    traffic.*field = *scaled;
  }
  traffic.maximum_routed_fragments =
      same_order ? traffic.maximum_intersections
                 : detail::ceil_div(sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), WORD_BYTES);
  return traffic;
}

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, mid::Precision precision,
                                                    const mid::Layout& from, const mid::Layout& to) {
  const auto source_ranges = detail::flat_layout_extents(shape, from);
  if (!source_ranges) return std::nullopt;
  const auto destination_ranges = detail::flat_layout_extents(shape, to);
  if (!destination_ranges) return std::nullopt;
  const std::size_t rank = shape.rank();

  // A scalar's boxes have no axis to sort or index by: every tile holds it.
  if (rank == 0) return detail::conversion_traffic_walk(shape, precision, from, to);

  const FlatGroups sources = group_flat(*source_ranges, rank);
  if (from.tiling == to.tiling && sources.disjoint) {
    return traffic_within(sources, precision.bytes(), from.order == to.order);
  }
  const FlatGroups destinations = group_flat(*destination_ranges, rank);
  return traffic_between(sources, source_axis_index(sources), destinations, rank, precision.bytes(),
                         from.order == to.order);
}

// ---- the cache -------------------------------------------------------------------

// A layout's groups, absent when the layout does not apply to the shape, and
// once it has been a source, its source index.
struct ConversionTrafficCache::Impl {
  struct Key {
    graph::TensorShape shape;
    mid::Layout layout;
    PAVO_RECORD(Key, shape, layout)
  };
  struct Side {
    std::optional<FlatGroups> groups;
    std::optional<std::optional<SourceAxisIndex>> index;
  };
  std::unordered_map<Key, Side, pavo_support::RecordHash> sides;
  // The traffic of each pair of distinct tilings met so far at one byte per
  // element, which every precision scales (see scaled_traffic). The boxes a
  // layout deals out depend on its tiling alone, never on its element order
  // or memory class, so the pair is keyed by the tilings; the one statistic
  // the orders decide (the routed fragments) is found again on every answer.
  struct PairKey {
    graph::TensorShape shape;
    mid::TensorTiling from;
    mid::TensorTiling to;
    PAVO_RECORD(PairKey, shape, from, to)
  };
  std::unordered_map<PairKey, ConversionTraffic, pavo_support::RecordHash> element_traffic;

  // The entry of (shape, layout), built when missing; entries never move.
  Side& side(const graph::TensorShape& shape, const mid::Layout& layout) {
    Key key{shape, layout};
    if (const auto known = sides.find(key); known != sides.end()) return known->second;
    Side built;
    if (const auto ranges = detail::flat_layout_extents(shape, layout))
      built.groups = group_flat(*ranges, shape.rank());
    return sides.emplace(std::move(key), std::move(built)).first->second;
  }
};

ConversionTrafficCache::ConversionTrafficCache() : impl_(std::make_unique<Impl>()) {}
ConversionTrafficCache::~ConversionTrafficCache() = default;
ConversionTrafficCache::ConversionTrafficCache(const ConversionTrafficCache& /*other*/)
    : impl_(std::make_unique<Impl>()) {}
ConversionTrafficCache& ConversionTrafficCache::operator=(const ConversionTrafficCache& other) {
  if (this != &other) impl_ = std::make_unique<Impl>();
  return *this;
}
ConversionTrafficCache::ConversionTrafficCache(ConversionTrafficCache&&) noexcept = default;
ConversionTrafficCache& ConversionTrafficCache::operator=(ConversionTrafficCache&&) noexcept = default;

std::size_t ConversionTrafficCache::size() const noexcept { return impl_ ? impl_->sides.size() : 0; }

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, mid::Precision precision,
                                                    const mid::Layout& from, const mid::Layout& to,
                                                    ConversionTrafficCache& cache) {
  const std::size_t rank = shape.rank();
  if (rank == 0) return conversion_traffic(shape, precision, from, to);
  if (!cache.impl_) cache.impl_ = std::make_unique<ConversionTrafficCache::Impl>();
  ConversionTrafficCache::Impl::Side& source = cache.impl_->side(shape, from);
  if (!source.groups) return std::nullopt;
  const ConversionTrafficCache::Impl::Side& destination = cache.impl_->side(shape, to);
  if (!destination.groups) return std::nullopt;
  if (from.tiling == to.tiling && source.groups->disjoint) {
    return traffic_within(*source.groups, precision.bytes(), from.order == to.order);
  }
  if (!source.index) source.index = source_axis_index(*source.groups);
  const bool same_order = from.order == to.order;
  ConversionTrafficCache::Impl::PairKey key{shape, from.tiling, to.tiling};
  auto known = cache.impl_->element_traffic.find(key);
  if (known == cache.impl_->element_traffic.end()) {
    known = cache.impl_->element_traffic
                .emplace(std::move(key), traffic_between(*source.groups, *source.index, *destination.groups, rank,
                                                         1, same_order))
                .first;
  }
  if (auto scaled = scaled_traffic(known->second, precision.bytes(), same_order)) return scaled;
  return traffic_between(*source.groups, *source.index, *destination.groups, rank, precision.bytes(), same_order);
}

}  // namespace pavo_codegen::estimate
