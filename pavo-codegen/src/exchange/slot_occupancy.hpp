#pragma once
// The slots every tile already takes part in while a phase's chunks are
// placed, and the search for the lowest slot free on all endpoints of a chunk.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "pavo_codegen/exchange/pending_transfer.hpp"

namespace pavo_codegen::exchange {

// Per tile, the slots used, as bits of 64-bit words (slot s is bit s mod 64 of
// word s / 64; words past the end are all free), and the lowest free slot.
class SlotOccupancy {
 public:
  static constexpr std::size_t WORD_SLOTS = 64;

  explicit SlotOccupancy(std::uint16_t tile_count) : used_(tile_count), first_free_(tile_count, 0) {}

  [[nodiscard]] bool used(std::uint16_t tile, std::size_t slot) const {
    return ((word(tile, slot / WORD_SLOTS) >> (slot % WORD_SLOTS)) & 1U) != 0;
  }

  // The used bits of slots [64 × index, 64 × index + 64) of `tile`.
  [[nodiscard]] std::uint64_t word(std::uint16_t tile, std::size_t index) const {
    const std::vector<std::uint64_t>& words = used_[tile];
    return index < words.size() ? words[index] : 0;
  }

  [[nodiscard]] std::size_t first_free(std::uint16_t tile) const { return first_free_[tile]; }

  void mark(std::uint16_t tile, std::size_t slot) {
    std::vector<std::uint64_t>& words = used_[tile];
    const std::size_t index = slot / WORD_SLOTS;
    if (index >= words.size()) words.resize(index + 1, 0);
    words[index] |= std::uint64_t{1} << (slot % WORD_SLOTS);
    if (first_free_[tile] == slot) first_free_[tile] = next_free(tile, slot);
  }

  // The lowest slot at or above `from` that is free on every tile of
  // `tiles`. The tiles' used bits are combined a word of 64 slots at a time;
  // a word stops being combined once all its slots are taken.
  template <typename Tiles>
  [[nodiscard]] std::size_t first_common_free(const Tiles& tiles, std::size_t from) const {
    constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
    std::size_t index = from / WORD_SLOTS;
    const std::size_t below = from % WORD_SLOTS;
    std::uint64_t taken = below == 0 ? 0 : ALL >> (WORD_SLOTS - below);
    for (;; ++index, taken = 0) {
      for (const std::uint16_t tile : tiles) {
        taken |= word(tile, index);
        if (taken == ALL) break;
      }
      if (taken != ALL) return index * WORD_SLOTS + static_cast<std::size_t>(std::countr_one(taken));
    }
  }

 private:
  // The lowest free slot of `tile` above `slot`.
  [[nodiscard]] std::size_t next_free(std::uint16_t tile, std::size_t slot) const {
    std::size_t index = slot / WORD_SLOTS;
    const std::uint64_t up_to_slot = std::numeric_limits<std::uint64_t>::max() >> (WORD_SLOTS - 1 - slot % WORD_SLOTS);
    std::uint64_t bits = word(tile, index) | up_to_slot;
    while (bits == std::numeric_limits<std::uint64_t>::max()) bits = word(tile, ++index);
    return index * WORD_SLOTS + static_cast<std::size_t>(std::countr_one(bits));
  }

  std::vector<std::vector<std::uint64_t>> used_;
  std::vector<std::size_t> first_free_;
};

}  // namespace pavo_codegen::exchange
