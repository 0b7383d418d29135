// Self-checks of exchange scheduling.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::exchange::tests {

using pavo_support::check;
using pavo_support::check_eq;

// Random chunks that all read and write from address 0, so any two chunks
// sharing a tile overlap in memory: every chunk lands in exactly one slot, no
// tile is used twice within a slot, and every hazard runs across slots.
PAVO_SCENARIO("exchange", randomized_schedule_slots_preserve_hazards_without_endpoint_overlap) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("slot"));
  for (std::uint32_t random_case = 0; random_case < 64; ++random_case) {
    const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(2, 32);
    const std::uint64_t transfer_count = rng.inclusive<std::uint64_t>(1, 256);
    std::vector<PendingTransfer> transfers;
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const std::uint16_t source = rng.range<std::uint16_t>(0, tile_count);
      const std::uint64_t destination_count =
          rng.inclusive<std::uint64_t>(1, std::min<std::uint64_t>(tile_count, 8) - 1);
      std::vector<ChunkDestination> destinations;
      while (destinations.size() < destination_count) {
        const std::uint16_t candidate = rng.range<std::uint16_t>(0, tile_count);
        const bool listed = std::any_of(destinations.begin(), destinations.end(),
                                        [&](const ChunkDestination& entry) { return entry.tile == candidate; });
        if (candidate != source && !listed) destinations.push_back({candidate, 0});
      }
      const std::uint32_t words = rng.inclusive<std::uint32_t>(1, MAX_CHUNK_WORDS);
      transfers.push_back(
          PendingTransfer{source, low::LowShardId::from_index(source), 0, std::move(destinations), 0, words});
    }

    const std::vector<std::vector<std::size_t>> slots = schedule_slots(transfers, tile_count);

    std::vector<std::uint8_t> occurrences(transfers.size(), 0);
    std::vector<std::size_t> slot_of(transfers.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      std::vector<bool> used(tile_count, false);
      for (const std::size_t position : slots[slot]) {
        ++occurrences[position];
        slot_of[position] = slot;
        for (const std::uint16_t tile : transfers[position].tiles()) {
          check(!used[tile], "assertion failed: !used[tile]");
          used[tile] = true;
        }
      }
    }
    for (const std::uint8_t count : occurrences) check_eq(count, std::uint8_t{1}, "occurrences == 1");
    for (const HazardEdge& edge : memory_dependencies(transfers, tile_count)) {
      check(slot_of[edge.before] < slot_of[edge.after], "assertion failed: slot[earlier] < slot[later]");
    }
  }
}

}  // namespace pavo_codegen::exchange::tests
