#pragma once
// Exchange scheduler diagnostics of one phase: the words and roles every tile
// took on and a log of every scheduled chunk with the tile that held it back,
// condensed by `emit` into one INFO event "exchange scheduler diagnostics"
// (target "pavo_codegen::exchange"). Exchange lowering keeps a record only
// when its options ask for diagnostics; the event never influences the
// schedule.
//
// Counter overflow and tile or availability indexes outside the lists are
// broken invariants of the caller (pavo_support::InvariantViolation).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/exchange/transfer_assembly.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::exchange {

// What one tile took on in a phase.
struct TilePressure {
  // Chunks in which the tile sent.
  std::uint32_t send_roles = 0;
  // Chunks in which the tile received.
  std::uint32_t receive_roles = 0;
  std::uint64_t send_words = 0;
  std::uint64_t receive_words = 0;
  // The log position of the last chunk recorded with this tile as sender or receiver.
  std::optional<std::size_t> last_transfer;

  PAVO_RECORD(TilePressure, send_roles, receive_roles, send_words, receive_words, last_transfer)
};

// One recorded chunk.
struct ScheduledTransferDiagnostic {
  std::uint16_t source = 0;
  // The number of destination tiles.
  std::size_t receiver_count = 0;
  std::uint32_t words = 0;
  // The chunk's schedule offset.
  std::uint32_t start = 0;
  // The cycle at which the chunk's last row ends.
  std::uint32_t end = 0;
  // The tile whose availability fixed the chunk's start.
  std::uint16_t blocking_tile = 0;
  // The log position of the last chunk recorded before this one that
  // involved blocking_tile.
  std::optional<std::size_t> predecessor;

  PAVO_RECORD(ScheduledTransferDiagnostic, source, receiver_count, words, start, end, blocking_tile, predecessor)
};

struct PhaseDiagnostics {
  // One entry per tile of the program.
  std::vector<TilePressure> tiles;
  // In recording order; a chunk's log position is its index here.
  std::vector<ScheduledTransferDiagnostic> transfers;
  // Words sent over all chunks.
  std::uint64_t source_words = 0;
  // Words received over all chunks (a multicast counts once per receiver).
  std::uint64_t destination_words = 0;
  // Chunks with more than one destination.
  std::size_t multicast_chunks = 0;
  // The largest destination count of any chunk.
  std::size_t maximum_fanout = 0;
  // The number of slots the slot scheduler produced for the phase; set by the
  // caller after scheduling.
  std::size_t conflict_slots = 0;

  // `tile_count` default tile entries, an empty log, all counters 0.
  explicit PhaseDiagnostics(std::uint16_t tile_count);

  // Logs one scheduled chunk: its source, its destination tiles in order, its
  // words, its schedule offset, the end of its latest row and the tile that
  // held it back. Called once per chunk in scheduling order.
  void record(std::uint16_t source, std::span<const std::uint16_t> destinations, std::uint32_t words,
              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile);

  // Emits the "exchange scheduler diagnostics" event for the phase at
  // position `phase`: lower bounds against the achieved `horizon`, the idle
  // padding at the end of the phase, the critical chain of chunks and the
  // busiest tiles. `tile_availability` holds one entry per tile; `builders`
  // are the phase's builders before they are finished.
  void emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const std::uint32_t> tile_availability, const TileBuilders& builders) const;
  // The same event from every tile's builder's event cycles (one entry per
  // tile, nothing for a tile without a builder) instead of the builders.
  void emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const std::uint32_t> tile_availability,
            std::span<const std::optional<std::uint32_t>> builder_event_cycles) const;

  PAVO_RECORD(PhaseDiagnostics, tiles, transfers, source_words, destination_words, multicast_chunks, maximum_fanout,
              conflict_slots)
};

}  // namespace pavo_codegen::exchange
