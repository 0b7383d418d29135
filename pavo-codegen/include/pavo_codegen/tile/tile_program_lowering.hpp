#pragma once
// Tile program lowering, the last stage before emission: a placed low-level
// program, its scheduled exchange phases and its kernel build plan become one
// address-resolved TileProgram per execution tile.
//
// Tiles below the program's tile count are scheduled tiles and get their own
// work: exchange calls on rows laid out in tile memory from the exchange-code
// base (see exchange_row_layout.hpp), kernel calls resolved through the build
// plan, local copies as copy-routine calls (see local_copy_calls.hpp), repeats
// as counted loops whose iterated inputs become strided pointers, and
// checkpoints. Tiles from the program's tile count up to the execution tile
// count are filler tiles: they mirror tile 0's exchanges, repeats and
// checkpoints with their own inactive rows, so that every executing tile takes
// part in every phase in the same order. No library operation joins
// `lower_tile` to `emit`; the caller supplies the symbol table and the options.
//
// Memory contract: every tile's exchange rows start at the same base (each
// tile has its own memory) and end by `exchange_code_end`, which construction
// proves lies at or below 0x80000 and clear of every placed shard.
//
// Errors have no display text; they are shown in their structural form. Every
// failure returns the error alone, never a partial program.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::tile {

// The end of the tile memory from which code runs; the interleaved region
// begins here. Exchange code must end at or below it.
inline constexpr std::uint32_t EXCHANGE_CODE_LIMIT = 0x80000;

// The rows of one exchange phase for one tile after layout.
struct PlacedExchange {
  // The tile sends or receives in the phase; false on a filler tile.
  bool active = false;
  // The tile's incoming base for the phase; 0 on a filler tile.
  std::uint32_t incoming_base = 0;
  // The row the tile calls for the phase.
  PlacedExchangeRow program;
  // Present when the row is shared in address-normalised form and this
  // phase's row has address words to restore before the call.
  std::optional<ExchangeSetupPatch> setup_patch;
  // The per-iteration patches of the row's words, each values row placed.
  std::vector<ExchangePatch> repeat_patches;

  PAVO_RECORD(PlacedExchange, active, incoming_base, program, setup_patch, repeat_patches)
};

// The laid-out rows of one tile, by phase.
using PlacedExchanges = std::map<low::ExchangePhaseId, PlacedExchange>;

// The stage's error. Structural text: the variant name, with its fields
// positional for Kernel and MissingExchangeRow and named for
// MissingExecutionTiles, ExchangeCodeMemory, ShardOutsideMemory and
// InvalidLocalCopy.
class TileLoweringError {
 public:
  // A kernel run cannot be materialised.
  struct Kernel {
    kernel::KernelMaterializationError error;
    friend bool operator==(const Kernel&, const Kernel&) = default;
  };
  // A work item names a phase missing from the physical phases or from the
  // tile's laid-out rows.
  struct UnknownExchange {
    friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
  };
  // A physical phase lacks the program, activity flag, repeat-patch list or
  // incoming base of scheduled tile `tile`.
  struct MissingExchangeRow {
    std::uint16_t tile = 0;
    friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
  };
  // A repeat body on a scheduled tile holds a repeat.
  struct NestedRepeat {
    friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
  };
  // A 32-bit address, size or offset, or a 16-bit repeat-pointer index,
  // leaves its range.
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  // An iterated input is not laid out at equal strides from its first member,
  // its stride is not a multiple of 4, or a body exchange carries a repeat
  // patch whose value count differs from the repeat count.
  struct InvalidRepeat {
    friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
  };
  // At construction: fewer execution tiles than scheduled tiles (`scheduled`
  // is the program's tile count). In lower_tile: the tile is not an execution
  // tile (`scheduled` is the tile plus one, saturating at 65535).
  struct MissingExecutionTiles {
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
  };
  // At construction: the exchange code [start, end) would pass `limit`:
  // 0x80000, or the lowest address of a placed shard that it would overlap.
  struct ExchangeCodeMemory {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
  };
  // A local copy's end has no address or its address overflows (`tile` is the
  // source shard's tile), or no copy routine fits the copy (`tile` is the
  // work list's tile). The other fields repeat the copy's.
  struct InvalidLocalCopy {
    std::uint16_t tile = 0;
    low::LowShardId source_shard;
    std::uint32_t source_offset = 0;
    low::LowShardId destination_shard;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
    friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
  };
  // At construction: the storage of placed shard `shard`, [address, address +
  // its stored size), does not lie below the end of tile memory
  // (place::PAVO21_INTERLEAVED_REGION_LIMIT, 0xE8000): it starts at or past
  // the end, or runs past it.
  struct ShardOutsideMemory {
    low::LowShardId shard;
    std::uint32_t address = 0;
    friend bool operator==(const ShardOutsideMemory&, const ShardOutsideMemory&) = default;
  };

  PAVO_SUM_TYPE(TileLoweringError, Kernel, UnknownExchange, MissingExchangeRow, NestedRepeat, Overflow, InvalidRepeat,
                MissingExecutionTiles, ExchangeCodeMemory, InvalidLocalCopy, ShardOutsideMemory)

  // A kernel materialisation failure, carried unchanged.
  TileLoweringError(kernel::KernelMaterializationError error)  // NOLINT: implicit by design
      : TileLoweringError(Kernel{std::move(error)}) {}

  friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;

  // Kernel(UnplacedShard(3)) | UnknownExchange | MissingExchangeRow(2) | ...
  // | MissingExecutionTiles { scheduled: 3, execution: 2 }
  // | ExchangeCodeMemory { start: .., end: .., limit: .. }
  // | InvalidLocalCopy { tile: 0, source_shard: LowShardId(1), ... }
  // | ShardOutsideMemory { shard: LowShardId(3), address: 4294901760 }
  void write_debug(std::string& out) const;
};

// The lowering context. It borrows every input, which must outlive it, and
// never changes after construction: `lower_tile` may be called for any tile,
// in any order, any number of times, and returns a new program each time.
class TileProgramLowering {
 public:
  // Checks, in order: MissingExecutionTiles when `execution_tile_count` is
  // below the program's tile count; the exchange table measured over every
  // execution tile (layout errors propagate); Overflow when its end does not
  // fit 32 bits; ExchangeCodeMemory when the end passes 0x80000 (an end of
  // exactly 0x80000 is accepted), then ExchangeCodeMemory when the rows meet
  // the storage of any placed shard, `limit` being the lowest address of
  // those shards; last ShardOutsideMemory for the first placed shard, by id,
  // whose storage does not lie below the end of tile memory (0xE8000).
  // The rows start at the base rounded up to 4, so the end is
  // that plus the largest table; without rows it is the base itself.
  // `exchanges` is the caller's phase order, in which each tile's rows are
  // laid out; where two phases carry one id, the later one wins.
  [[nodiscard]] static std::expected<TileProgramLowering, TileLoweringError> create(
      const low::LowProgram& program, const place::Placement& placement,
      std::span<const exchange::PhysicalExchangePhase> exchanges, const kernel::KernelBuildPlan& kernels,
      std::uint32_t exchange_code_base, std::uint16_t execution_tile_count);

  // The first address after the exchange code of every tile.
  [[nodiscard]] std::uint32_t exchange_code_end() const noexcept { return exchange_code_end_; }
  [[nodiscard]] std::uint32_t exchange_code_base() const noexcept { return exchange_code_base_; }
  [[nodiscard]] std::uint16_t execution_tile_count() const noexcept { return execution_tile_count_; }

  // The program of `tile`: MissingExecutionTiles for a tile at or beyond the
  // execution tile count; otherwise the tile's rows laid out afresh from the
  // base, then its own work on a scheduled tile, or tile 0's exchanges,
  // repeats and checkpoints mirrored with inactive rows on a filler tile.
  // Work items are lowered in order; the first failure decides the error.
  [[nodiscard]] std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

 private:
  TileProgramLowering(const low::LowProgram& program, const place::Placement& placement,
                      const kernel::KernelBuildPlan& kernels,
                      std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint32_t exchange_code_base,
                      std::uint32_t exchange_code_end, std::uint16_t execution_tile_count);

  const low::LowProgram* program_;
  const place::Placement* placement_;
  const kernel::KernelBuildPlan* kernels_;
  std::span<const exchange::PhysicalExchangePhase> exchanges_;
  // The physical phase of every id among `exchanges_`, the later on a tie.
  std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*> phases_;
  std::uint32_t exchange_code_base_;
  std::uint32_t exchange_code_end_;
  std::uint16_t execution_tile_count_;
};

}  // namespace pavo_codegen::tile
