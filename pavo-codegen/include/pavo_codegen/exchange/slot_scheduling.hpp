#pragma once
// Ordering the chunks of one exchange phase into the conflict-free slots they
// are issued in, respecting the memory hazards between them (see
// memory_hazards.hpp). Chunks are named by their position in the phase's chunk
// list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::exchange {

// Groups the chunks into slots: no tile is an endpoint of two chunks of one
// slot, and every hazard runs from a lower slot to a higher one. Slot k lists
// its chunks in the order they were placed; every chunk appears in exactly one
// slot and no slot is empty. Every tile named by a chunk must be below
// `tile_count`.
[[nodiscard]] std::vector<std::vector<std::size_t>> schedule_slots(std::span<const PendingTransfer> transfers,
                                                                   std::uint16_t tile_count);

}  // namespace pavo_codegen::exchange
