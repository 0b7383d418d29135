// The slot scheduler's searches, one slot at a time.

#include "slot_scheduling_reference.hpp"

#include <algorithm>

namespace pavo_codegen::exchange {

// A slot counts as taken when any endpoint tile already uses it; with an empty tile list no slot
// is taken, so the search returns `from` unchanged.
std::size_t first_common_free_reference(const SlotOccupancy& occupancy, PendingTransfer::EndpointTiles tiles,
                                        std::size_t from) {
  const auto taken = [&](std::size_t candidate) {
    return std::any_of(tiles.begin(), tiles.end(), [&](std::uint16_t tile) { return occupancy.used(tile, candidate); });
  };
  std::size_t slot = from;
  while (taken(slot)) ++slot;
  return slot;
}

// Searches one tile's occupancy upward from `from`, returning `from` itself when it is already
// free.
std::size_t first_free_reference(const SlotOccupancy& occupancy, std::uint16_t tile, std::size_t from) {
  std::size_t slot = from;
  while (occupancy.used(tile, slot)) ++slot;
  return slot;
}

}  // namespace pavo_codegen::exchange
