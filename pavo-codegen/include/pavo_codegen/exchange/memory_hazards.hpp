#pragma once
// Memory hazards between the chunks of one exchange phase: which chunk must be
// issued after which because their bytes on one tile overlap and at least one
// of them writes. Chunks are named by their position in the phase's chunk
// list.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::exchange {

// One access of one chunk to one tile's memory: bytes [start, end).
struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // False for the source's read (the send), true for a destination's write.
  bool write = false;

  PAVO_RECORD(TransferAccess, transfer, start, end, write)
  friend constexpr auto operator<=>(const TransferAccess&, const TransferAccess&) = default;
};

// The hazard state of one segment of one tile's memory.
struct AccessFrontier {
  // The chunk that last wrote the segment, if any.
  std::optional<std::size_t> last_write;
  // The chunks that read the segment since that write, in order, none listed
  // twice in a row.
  std::vector<std::size_t> reads;

  PAVO_RECORD(AccessFrontier, last_write, reads)
  friend auto operator<=>(const AccessFrontier&, const AccessFrontier&) = default;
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

// The same edges as a list in ascending order, without the set's per-edge
// nodes. Only accesses whose byte ranges overlap, directly or through a chain
// of overlapping accesses on one tile, are swept together.
[[nodiscard]] std::vector<HazardEdge> memory_dependency_list(std::span<const PendingTransfer> transfers,
                                                             std::uint16_t tile_count);

}  // namespace pavo_codegen::exchange
