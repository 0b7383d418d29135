#pragma once
// The error of tile lowering. Layout and storage failures are carried
// unchanged, so an inner failure reaches the caller with its own text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

class LowLoweringError {
 public:
  // The schedule has no tiles.
  struct EmptyTileGroup {
    friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  // A value's tiling declares no tiles or more than the schedule has.
  struct TileCountMismatch {
    mid::MidValueId value;
    std::uint16_t declared = 0;
    std::uint16_t scheduled = 0;
    PAVO_RECORD(TileCountMismatch, value, declared, scheduled)
  };
  struct UnknownValue {
    mid::MidValueId value;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };
  struct ResultArity {
    friend bool operator==(const ResultArity&, const ResultArity&) = default;
  };
  struct MissingOperatorPlan {
    friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
  };
  struct InvalidOperatorPlan {
    friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
  };
  struct MissingConversionPlan {
    friend bool operator==(const MissingConversionPlan&, const MissingConversionPlan&) = default;
  };
  struct InvalidConversionPlan {
    friend bool operator==(const InvalidConversionPlan&, const InvalidConversionPlan&) = default;
  };
  struct InvalidRepeat {
    friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
  };
  // The carried value at this position cannot share its body argument's storage.
  struct RepeatRequiresInPlace {
    std::size_t carried = 0;
    friend bool operator==(const RepeatRequiresInPlace&, const RepeatRequiresInPlace&) = default;
  };
  // The iterated input at this position is not a run of equal contiguous blocks.
  struct InvalidIteratedBlocks {
    std::size_t iterated = 0;
    friend bool operator==(const InvalidIteratedBlocks&, const InvalidIteratedBlocks&) = default;
  };
  // A shard, phase or other identifier no longer fits 32 bits (or a tile 16 bits).
  struct IdOverflow {
    friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
  };
  struct Layout {
    mid::LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };

  PAVO_SUM_TYPE(LowLoweringError, EmptyTileGroup, TileCountMismatch, UnknownValue, ResultArity,
                MissingOperatorPlan, InvalidOperatorPlan, MissingConversionPlan, InvalidConversionPlan,
                InvalidRepeat, RepeatRequiresInPlace, InvalidIteratedBlocks, IdOverflow, Layout, Storage)

  // An inner layout or storage failure, carried unchanged.
  LowLoweringError(mid::LayoutError error) : LowLoweringError(Layout{std::move(error)}) {}  // NOLINT: implicit by design
  LowLoweringError(storage::StorageError error)  // NOLINT: implicit by design
      : LowLoweringError(Storage{std::move(error)}) {}

  friend bool operator==(const LowLoweringError&, const LowLoweringError&) = default;

  // The fixed display text, e.g. "value MidValueId(0) declares 4 tiles, but the
  // schedule capacity is 2" or "invalid tensor layout: {the layout error's text}".
  void write_display(std::string& out) const;
  // The structural text, e.g. TileCountMismatch { value: MidValueId(0), declared: 4,
  // scheduled: 2 }, RepeatRequiresInPlace(1), Storage(Overflow).
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::low
