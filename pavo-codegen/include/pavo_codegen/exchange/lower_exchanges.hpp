#pragma once
// Exchange lowering: every exchange phase of a placed low-level program
// becomes one exchange program per tile.
//
// A phase's transfers are mapped to byte spans, cut into chunks of at most
// pavo_exchange::MAX_TRANSFER_WORDS words, coalesced, ordered into
// conflict-free slots and issued one by one: a chunk starts at cycle 0 when
// all its endpoint tiles are still idle, else one cycle after the latest end
// of any earlier chunk on any of its endpoint tiles. Every tile of the program
// gets an entry in every list of every phase's result; a tile outside the
// phase gets the inactive program [0x43A00000], incoming base 0, event cycles
// 0, no activities and no patches.
//
// Diagnostics (target "pavo_codegen::exchange", INFO): "prepared large
// physical exchange phase" and "finished large physical exchange phase" for
// large phases, and, with ExchangeLoweringOptions::diagnostics, one "exchange
// scheduler diagnostics" event per phase (see phase_diagnostics.hpp).
//
// The stage is a pure function of its inputs: single-threaded, deterministic,
// no state kept between calls.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_exchange/error.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::exchange {

struct ExchangeLoweringOptions {
  // Collect scheduler statistics for every phase and emit the scheduler
  // diagnostics event.
  bool diagnostics = false;

  PAVO_RECORD(ExchangeLoweringOptions, diagnostics)
};

// The stage's error. It has no display text; its only text form is the
// structural one: the variant name, with a wrapped error in parentheses, e.g.
// `Exchange(Count(0))`, `Storage(InvalidView)` or `SizeMismatch`.
class ExchangeLoweringError {
 public:
  // An exchange library call failed, or a repeat patch cannot be written into
  // a send word.
  struct Exchange {
    pavo_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // A view cannot be mapped to byte spans.
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // A source, destination or iterated input shard has no placement address.
  struct UnplacedShard {
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
  };
  // A destination view names a shard defined as `Alias`.
  struct InvalidDestination {
    friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
  };
  // A byte span starts at an offset that is not a multiple of 4, a chunk
  // would be empty or not a whole number of words, or an assembled chunk has
  // 0 words.
  struct UnalignedPayload {
    friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
  };
  // A transfer has no destination, a destination's byte total differs from
  // the source's, or a destination's spans do not end with the source's.
  struct SizeMismatch {
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
  };
  // An address, offset, byte total, start cycle, sending row's end cycle or
  // patched word's index leaves the unsigned 32-bit range.
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  // Repeat runs bind one argument shard to different inputs, a tile's send
  // words do not match its sent chunks, or a patch's first value differs from
  // the word in the program.
  struct IncompatibleRepeatRows {
    friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
  };

  PAVO_SUM_TYPE(ExchangeLoweringError, Exchange, Storage, UnplacedShard, InvalidDestination, UnalignedPayload,
                SizeMismatch, Overflow, IncompatibleRepeatRows)

  // The exchange library's and the storage module's errors convert, unchanged.
  ExchangeLoweringError(pavo_exchange::ExchangeError error)  // NOLINT: implicit by design
      : ExchangeLoweringError(Exchange{std::move(error)}) {}
  ExchangeLoweringError(storage::StorageError error)  // NOLINT: implicit by design
      : ExchangeLoweringError(Storage{std::move(error)}) {}

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

  void write_debug(std::string& out) const;
};

enum class ExchangeActivityKind : std::uint8_t {
  Send = 0,
  Receive = 1,
};

// Send | Receive
void write_debug(std::string& out, ExchangeActivityKind kind);

// One send or receive of a tile in a phase.
struct ExchangeActivity {
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  // The chunk's start cycle.
  std::uint32_t start_cycle = 0;
  // The end of the tile's row for the chunk: the sending row's end for a
  // send, the tile's receiving row's end for a receive.
  std::uint32_t end_cycle = 0;

  PAVO_RECORD(ExchangeActivity, kind, start_cycle, end_cycle)
};

// One send word of a tile's exchange program with the word to use in each
// iteration of the enclosing repeat, so that the row sends the same bytes of
// that iteration's input shard.
struct ExchangeRowPatch {
  // The index of the send word in the tile's program.
  std::uint32_t word_offset = 0;
  // One word per iteration, in iteration order; the first equals the word in
  // the program.
  std::vector<std::uint32_t> values;

  PAVO_RECORD(ExchangeRowPatch, word_offset, values)
};

// The scheduled form of one exchange phase. Every list holds one entry per
// tile of the program, at the tile's number.
struct PhysicalExchangePhase {
  low::ExchangePhaseId id;
  // True for a tile that sends or receives at least one chunk.
  std::vector<bool> active;
  // The tile's exchange program: the merged rows of its chunks in issue
  // order, ending with 0x43A00000 and never holding
  // pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION; the inactive program
  // [0x43A00000] for an inactive tile.
  std::vector<std::vector<std::uint32_t>> programs;
  // The byte address at which the tile's only received chunk lands when that
  // chunk is sent to the tile alone (a point-to-point chunk), else 0.
  std::vector<std::uint32_t> incoming_bases;
  // The cycle at which the tile's last row ends; 0 for an inactive tile.
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase horizon: the latest end of any row (0 without chunks).
  std::uint32_t event_cycles = 0;
  // The tile's sends and receives in issue order.
  std::vector<std::vector<ExchangeActivity>> activities;
  // The tile's per-iteration send words, in program order.
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;

  PAVO_RECORD(PhysicalExchangePhase, id, active, programs, incoming_bases, tile_event_cycles, event_cycles,
              activities, repeat_patches)
};

// One PhysicalExchangePhase per exchange phase of `program`, entry k for
// phase k, or the first error met (nothing of the phases lowered before it).
// Tile numbers of the program are logical tile numbers of `topology`. Reads
// the program's tile count, shards, exchange phases and repeat runs, and the
// placement's shard addresses. Forwards to lower_static_exchanges.
[[nodiscard]] std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const pavo_exchange::Topology& topology,
    ExchangeLoweringOptions options);

// The work of lower_exchanges, with the same arguments and result.
[[nodiscard]] std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_static_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const pavo_exchange::Topology& topology,
    ExchangeLoweringOptions options);

}  // namespace pavo_codegen::exchange
