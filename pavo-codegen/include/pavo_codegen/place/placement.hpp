#pragma once
// Placement: gives every shard of a low-level program that needs storage a
// byte address in its tile's standard or interleaved memory, reusing storage
// whose lifetime has ended. Every later stage reads only these addresses.
//
// Contract of the result:
// - Shards joined by aliasing or by a repeat's bindings form one storage
//   class and share one address; the members of a repeat's iterated input lie
//   at the repeat's stride from the first member.
// - Each tile's work is numbered by events from 1 (event 0 stands before any
//   work); a storage range is reused only by a class whose first event comes
//   after the last event of the class that held it.
// - A class none of whose members any work touches, made only of
//   Unmaterialized shards, gets no address; every other class gets one.
// - Interleaved storage packs from 0x80000 upwards; standard storage takes
//   the caller's standard ranges and the interleaved region above the tile's
//   interleaved use rounded up to 32 KiB.
//
// Placement is a pure function of the program: deterministic, single-threaded,
// and silent except for one error-level event ("tile allocation does not
// fit", target "pavo_codegen::place") just before an out-of-memory error.
// A failed run returns only its error.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::place {

// First byte available for tensor data.
inline constexpr std::uint32_t PAVO21_DATA_BASE = 0x586E0;
// End of the standard data range and start of the interleaved region.
inline constexpr std::uint32_t PAVO21_INTERLEAVED_MEMORY_BASE = 0x80000;
// End (exclusive) of the interleaved region.
inline constexpr std::uint32_t PAVO21_INTERLEAVED_REGION_LIMIT = 0xE8000;

struct Placement {
  // The address of every allocated shard.
  std::map<low::LowShardId, std::uint32_t> shard_addresses;
  // Per tile 0 .. tile_count - 1: the parts of its standard ranges (the
  // interleaved tail included) that no allocation of the tile ever occupied,
  // ascending within each range.
  std::vector<std::vector<AddressRange>> tile_auxiliary_ranges;

  PAVO_RECORD(Placement, shard_addresses, tile_auxiliary_ranges)
};

// Placement's error; shown only in its structural form.
class PlacementError {
 public:
  // Computing a shard's storage size failed.
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // An alias or repeat binding names a shard index that is not in the program.
  struct InvalidAlias {
    std::uint32_t index = 0;
    friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
  };
  // Shards that must share storage lie on different tiles or in different
  // memory classes.
  struct IncompatibleAlias {
    friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
  };
  // Two shards of one tile's iterated inputs fall into one storage class.
  struct IteratedOverlap {
    friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
  };
  // An iterated input has no shards, or a member needs more bytes than the stride.
  struct IteratedStride {
    friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
  };
  // A request did not fit, the interleaved use passed its limit, or the
  // caller's standard ranges are invalid (then tile 0, Pavo21Standard, 0 bytes).
  struct OutOfMemory {
    std::uint16_t tile = 0;
    mid::MemoryClass memory_class = mid::MemoryClass::Pavo21Standard;  // shown as `class`
    std::uint32_t bytes = 0;
    friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
  };
  // An address, size or index left its 32-bit range.
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  PAVO_SUM_TYPE(PlacementError, Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride,
                OutOfMemory, Overflow)

  // A storage failure, carried unchanged.
  PlacementError(storage::StorageError error)  // NOLINT: implicit by design
      : PlacementError(Storage{std::move(error)}) {}

  friend bool operator==(const PlacementError&, const PlacementError&) = default;

  // Storage(Overflow) | InvalidAlias(7) | IncompatibleAlias | IteratedOverlap
  // | IteratedStride | OutOfMemory { tile: 0, class: Pavo21Standard, bytes: 0 } | Overflow
  void write_debug(std::string& out) const;
};

// A program that breaks its own invariants (a work item naming a shard, phase
// or run beyond the program's lists) throws pavo_support::InvariantViolation.

// Placement with the single standard range (PAVO21_DATA_BASE, PAVO21_INTERLEAVED_MEMORY_BASE).
[[nodiscard]] std::expected<Placement, PlacementError> place(const low::LowProgram& program);

// Placement with the caller's standard data ranges. They must be nonempty,
// each inside [PAVO21_DATA_BASE, PAVO21_INTERLEAVED_MEMORY_BASE) and not
// empty, sorted and disjoint (touching is fine); otherwise the result is
// OutOfMemory { tile: 0, class: Pavo21Standard, bytes: 0 }.
[[nodiscard]] std::expected<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, const std::vector<AddressRange>& standard_ranges);

}  // namespace pavo_codegen::place
