#pragma once
// The slot scheduler's searches walked one slot at a time: the reference that
// the tests hold the word-at-a-time searches of SlotOccupancy to.

#include <cstddef>
#include <cstdint>

#include "slot_occupancy.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"

namespace pavo_codegen::exchange {

// The lowest slot at or above `from` free on every tile of `tiles`, tried slot
// after slot.
[[nodiscard]] std::size_t first_common_free_reference(const SlotOccupancy& occupancy,
                                                      PendingTransfer::EndpointTiles tiles, std::size_t from);

// The lowest slot of `tile` at or above `from` that is free, tried slot after slot.
[[nodiscard]] std::size_t first_free_reference(const SlotOccupancy& occupancy, std::uint16_t tile, std::size_t from);

}  // namespace pavo_codegen::exchange
