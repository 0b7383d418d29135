#pragma once
// Steps shared by the tile-lowering sources: the diagnostics target, checked
// access to a shard and a work list, the next identifier of a list, and the
// use count of a value in a region.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low::detail {

inline constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::low";

// The shard with `id`; an id past the list is a broken invariant of the caller.
[[nodiscard]] inline const LowShard& shard_at(std::span<const LowShard> shards, LowShardId id) {
  pavo_support::expect(id.index() < shards.size(), "lowering names a shard past the end of the shard list");
  return shards[id.index()];
}

// The work list at `tile`; a position past the lists is a broken invariant of the caller.
[[nodiscard]] inline TileWorkList& work_list_at(std::span<TileWorkList> tiles, std::size_t tile) {
  pavo_support::expect(tile < tiles.size(), "lowering names a tile past the end of the work lists");
  return tiles[tile];
}

// The identifier of a record appended to a list of `length` records, or
// IdOverflow when it does not fit 32 bits.
template <typename Id>
[[nodiscard]] std::expected<Id, LowLoweringError> next_id(std::size_t length) {
  const auto index = pavo_support::checked_cast<std::uint32_t>(length);
  if (!index) return std::unexpected(LowLoweringError::IdOverflow{});
  return Id::from_index(*index);
}

// How often the region reads `value`: each occurrence among its operations'
// inputs, among the iterated members of its repeats (they are read though
// they are no inputs), and among the retained values. A deferral may claim a
// value only when this is 1.
[[nodiscard]] inline std::size_t region_uses(mid::MidValueId value, std::span<const mid::MidOperation> operations,
                                             std::span<const mid::MidValueId> retained) {
  auto uses = static_cast<std::size_t>(std::ranges::count(retained, value));
  for (const mid::MidOperation& reader : operations) {
    uses += static_cast<std::size_t>(std::ranges::count(reader.inputs, value));
    if (const auto* repeat = reader.kind.get_if<mid::MidRepeat>()) {
      for (const std::vector<mid::MidValueId>& members : repeat->iterated_inputs) {
        uses += static_cast<std::size_t>(std::ranges::count(members, value));
      }
    }
  }
  return uses;
}

}  // namespace pavo_codegen::low::detail
