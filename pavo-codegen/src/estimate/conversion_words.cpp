// Whether a rearrangement sends only whole words between tiles.
//
// What it computes: the shard boxes of both layouts (padding included, as
// tile lowering cuts them), then for every destination position the pieces
// that source shards at other positions send it, and the byte spans of each
// such piece on both sides; the first span off a word boundary or not a
// whole number of words answers no. Replicated source boxes are tried once
// per destination. Cost: O(source positions x destination positions x rank)
// to intersect plus the spans of the pieces that travel (at most their
// element count each); 4-byte elements answer at once.

#include "pavo_codegen/estimate/conversion_words.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"

namespace pavo_codegen::estimate {

namespace {

using Box = std::vector<low::ShardExtent>;

constexpr std::uint32_t WORD_BYTES = 4;

// The logical intersection of two boxes (physical end = logical end); none
// when it is empty on some axis.
std::optional<Box> common_box(const Box& left, const Box& right) {
  Box common;
  common.reserve(left.size());
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    const std::uint32_t start = std::max(left[axis].start, right[axis].start);
    const std::uint32_t end = std::min(left[axis].logical_end, right[axis].logical_end);
    if (start >= end) return std::nullopt;
    common.push_back(low::ShardExtent{left[axis].axis, start, end, end});
  }
  return common;
}

// Whether the piece `box` of `shard` lies in whole, word-aligned spans, in
// row-major order when `logical` is set and in storage order otherwise. A
// view storage refuses counts as not whole.
bool whole_words(const low::LowShard& shard, const Box& box, bool logical) {
  const low::ShardView view{shard.id, box};
  const auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
  if (!spans) return false;
  return std::ranges::all_of(*spans, [](const storage::ByteSpan& span) {
    return span.offset % WORD_BYTES == 0 && span.bytes % WORD_BYTES == 0;
  });
}

}  // namespace

bool rearrangement_moves_whole_words(const mid::TensorType& from, const mid::Layout& to) {
  if (from.format.precision.bytes() % WORD_BYTES == 0) return true;
  const mid::TensorType target(from.shape, from.format.precision, to);
  const auto sources = storage_boxes(from);
  const auto destinations = storage_boxes(target);
  if (!sources || !destinations) return true;

  // With different element orders every destination receives its pieces in
  // row-major order into a dense row-major staging shard.
  const bool staged = from.format.layout.order != to.order;
  const mid::Layout dense{mid::ElementOrder::RowMajor(), mid::TensorTiling::replicated(1),
                          mid::MemoryClass::Pavo21Standard};
  const bool logical_send = staged && from.format.layout.order != dense.order;
  const low::LowShardId source_id = low::LowShardId::from_index(0);
  const low::LowShardId destination_id = low::LowShardId::from_index(1);

  for (std::size_t position = 0; position < destinations->size(); ++position) {
    const Box& destination_box = (*destinations)[position];
    // Pieces by box: the source position of the first shard yielding it, and
    // whether one yields it at the destination's own position.
    std::map<Box, std::pair<std::size_t, bool>> pieces;
    for (std::size_t source = 0; source < sources->size(); ++source) {
      auto box = common_box((*sources)[source], destination_box);
      if (!box) continue;
      auto [entry, inserted] = pieces.try_emplace(std::move(*box), source, false);
      if (source == position) entry->second.second = true;
    }

    low::LowShard receiver{destination_id, 0, target, destination_box, low::ShardDefinition::Staging{}};
    if (staged) {
      receiver.tensor_type = mid::TensorType(from.shape, from.format.precision, dense);
      for (low::ShardExtent& extent : receiver.extents) extent.physical_end = extent.logical_end;
    }
    for (const auto& [box, holder] : pieces) {
      if (holder.second) continue;
      const low::LowShard sender{source_id, 0, from, (*sources)[holder.first], low::ShardDefinition::Staging{}};
      if (!whole_words(sender, box, logical_send) || !whole_words(receiver, box, logical_send)) return false;
    }
  }
  return true;
}

bool WholeWordRearrangements::moves_whole_words(const mid::TensorType& from, const mid::Layout& to) {
  Key key{from, to};
  if (const auto known = known_.find(key); known != known_.end()) return known->second;
  const bool whole = rearrangement_moves_whole_words(from, to);
  known_.emplace(std::move(key), whole);
  return whole;
}

}  // namespace pavo_codegen::estimate
