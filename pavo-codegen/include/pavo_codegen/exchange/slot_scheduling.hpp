#pragma once
// Ordering the chunks of one exchange phase: memory hazards between chunks
// and the conflict-free slots they are issued in. Chunks are named by their
// position in the phase's chunk list.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/exchange/pending_transfer.hpp"

namespace pavo_codegen::exchange {

// One access of one chunk to one tile's memory: bytes [start, end).
struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // False for the source's read (the send), true for a destination's write.
  bool write = false;

  friend constexpr bool operator==(const TransferAccess&, const TransferAccess&) = default;
  friend constexpr auto operator<=>(const TransferAccess&, const TransferAccess&) = default;

  void write_debug(std::string& out) const;
};

// The hazard state of one segment of one tile's memory.
struct AccessFrontier {
  // The chunk that last wrote the segment, if any.
  std::optional<std::size_t> last_write;
  // The chunks that read the segment since that write, in order, none listed
  // twice in a row.
  std::vector<std::size_t> reads;

  friend bool operator==(const AccessFrontier&, const AccessFrontier&) = default;
  friend auto operator<=>(const AccessFrontier&, const AccessFrontier&) = default;

  void write_debug(std::string& out) const;
};

// The chunk at position `after` must be issued after the one at `before`;
// always before < after.
struct HazardEdge {
  std::size_t before = 0;
  std::size_t after = 0;

  friend constexpr bool operator==(const HazardEdge&, const HazardEdge&) = default;
  friend constexpr auto operator<=>(const HazardEdge&, const HazardEdge&) = default;

  // (before, after)
  void write_debug(std::string& out) const;
};

// Every pair of chunks whose byte ranges on one tile overlap with at least one
// write, linking only the nearest conflicting chunks of every memory segment.
// Every tile named by a chunk must be below `tile_count`.
[[nodiscard]] std::set<HazardEdge> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                       std::uint16_t tile_count);

// Groups the chunks into slots: no tile is an endpoint of two chunks of one
// slot, and every hazard runs from a lower slot to a higher one. Slot k lists
// its chunks in the order they were placed; every chunk appears in exactly one
// slot and no slot is empty. Every tile named by a chunk must be below
// `tile_count`.
[[nodiscard]] std::vector<std::vector<std::size_t>> schedule_slots(std::span<const PendingTransfer> transfers,
                                                                   std::uint16_t tile_count);

}  // namespace pavo_codegen::exchange
