#pragma once
// Transfer assembly: one scheduled chunk becomes the timed exchange rows of
// its endpoint tiles.
//
// A chunk is point-to-point exactly when it has one destination entry
// (tile t, address a), no other chunk of the phase sends to t
// (receive_counts[t] == 1) and a is t's incoming base: a point-to-point
// receiving row has no receive address of its own and receives at the base
// the tile's exchange call is given. Every other chunk is a multicast, with
// each destination's address written into its receiving row.
//
// The sending row goes to the source tile's builder and each receiving row to
// its destination tile's builder, all at the chunk's schedule offset; a tile
// that is both the source and a destination gets its sending row first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_exchange/row_builder.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::exchange {

// One chunk ready to be assembled. Borrows its destination entries.
struct ScheduledTransfer {
  // The sending tile (a logical tile number of the topology).
  std::uint16_t source = 0;
  // The chunk's destination entries, in order.
  std::span<const ChunkDestination> destinations;
  // Tile byte address of the chunk's first byte on the source tile.
  std::uint32_t source_address = 0;
  // Length in 32-bit words.
  std::uint32_t words = 0;
  // The chunk's start cycle, counted from the start of the phase.
  std::uint32_t schedule_offset = 0;

  // ScheduledTransfer { source: 0, destinations: [(1, 256)], ... }
  void write_debug(std::string& out) const;
};

// When an assembled chunk's rows end.
struct ScheduledTransferTiming {
  // The greatest of sender_end and every receiver end.
  std::uint32_t end = 0;
  // schedule_offset + the sending row's event cycles.
  std::uint32_t sender_end = 0;
  // Per receiving row, in destination order: schedule_offset + its event cycles.
  std::vector<std::uint32_t> receiver_ends;

  PAVO_RECORD(ScheduledTransferTiming, end, sender_end, receiver_ends)
};

// The per-tile row builders of one phase; a tile with an entry is active.
using TileBuilders = std::map<std::uint16_t, pavo_exchange::PlanProgramBuilder>;

// Assembles `transfer` into `builders` (creating a tile's builder at its first
// row) and raises `horizon` to at least the chunk's end. `incoming_bases` and
// `receive_counts` hold one entry per tile of the program; a destination tile
// beyond them is a broken invariant.
//
// Errors, in the order met: UnalignedPayload for 0 words; Exchange for any
// refusal of the exchange library (tiles, counts, addresses, rows that
// overlap on a tile); Overflow when the sending row's end leaves 32 bits;
// Exchange(Schedule("exchange row offset overflow")) when a receiving row's
// end does. On failure the rows appended by this call stay in the builders:
// the caller abandons the whole phase.
[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError> append_transfer(
    const pavo_exchange::Topology& topology, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::size_t> receive_counts, ScheduledTransfer transfer, std::uint32_t& horizon,
    TileBuilders& builders);

}  // namespace pavo_codegen::exchange
