// Tile program lowering: construction measures every execution tile's
// exchange table once from address 0 (filler tiles share one measurement) and
// checks that the code fits below the interleaved region and clear of every
// placed shard, and that every placed shard lies inside tile memory, two
// passes over the placement; each lower_tile call then lays out the requested
// tile's rows afresh from the base and lowers its work list (or tile 0's,
// mirrored, on a filler tile). Nothing is cached between calls.

#include "pavo_codegen/tile/tile_program_lowering.hpp"

#include <limits>
#include <optional>

#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/tile/exchange_row_layout.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "tile_internal.hpp"

namespace pavo_codegen::tile {

namespace {

using Error = TileLoweringError;

struct ErrorWriter {
  std::string& out;

  void operator()(const Error::Kernel& error) const { pavo_support::write_debug_tuple1(out, "Kernel", error.error); }
  void operator()(const Error::UnknownExchange&) const { out += "UnknownExchange"; }
  void operator()(const Error::MissingExchangeRow& error) const {
    pavo_support::write_debug_tuple1(out, "MissingExchangeRow", error.tile);
  }
  void operator()(const Error::NestedRepeat&) const { out += "NestedRepeat"; }
  void operator()(const Error::Overflow&) const { out += "Overflow"; }
  void operator()(const Error::InvalidRepeat&) const { out += "InvalidRepeat"; }
  void operator()(const Error::MissingExecutionTiles& error) const {
    pavo_support::DebugStruct(out, "MissingExecutionTiles")
        .field("scheduled", error.scheduled)
        .field("execution", error.execution)
        .finish();
  }
  void operator()(const Error::ExchangeCodeMemory& error) const {
    pavo_support::DebugStruct(out, "ExchangeCodeMemory")
        .field("start", error.start)
        .field("end", error.end)
        .field("limit", error.limit)
        .finish();
  }
  void operator()(const Error::InvalidLocalCopy& error) const {
    pavo_support::DebugStruct(out, "InvalidLocalCopy")
        .field("tile", error.tile)
        .field("source_shard", error.source_shard)
        .field("source_offset", error.source_offset)
        .field("destination_shard", error.destination_shard)
        .field("destination_offset", error.destination_offset)
        .field("bytes", error.bytes)
        .finish();
  }
  void operator()(const Error::ShardOutsideMemory& error) const {
    pavo_support::DebugStruct(out, "ShardOutsideMemory")
        .field("shard", error.shard)
        .field("address", error.address)
        .finish();
  }
};

// The first address after every tile's rows: the base itself without rows,
// else the base rounded up to 4 (where the rows start) plus the table.
std::expected<std::uint32_t, Error> code_end(std::uint32_t base, std::uint32_t table_bytes) {
  if (table_bytes == 0) return base;
  const auto start = align_up(base, 4);
  if (!start) return std::unexpected(start.error());
  const auto end = pavo_support::checked_add(*start, table_bytes);
  if (!end) return std::unexpected(Error::Overflow{});
  return *end;
}

// The lowest address of a placed shard whose storage meets [start, end).
// Placement sized every shard it placed, so a placed shard outside the
// program or without a size breaks the stage's input invariant.
std::optional<std::uint32_t> lowest_overlapped_shard(const low::LowProgram& program,
                                                     const place::Placement& placement, std::uint32_t start,
                                                     std::uint32_t end) {
  std::optional<std::uint32_t> lowest;
  if (start >= end) return lowest;
  for (const auto& [shard, address] : placement.shard_addresses) {
    if (address >= end || (lowest && address >= *lowest)) continue;
    pavo_support::expect(shard.index() < program.shards.size(), "placed shard is not in the program");
    const auto bytes = storage::shard_storage_bytes(program.shards[shard.index()]);
    pavo_support::expect(bytes.has_value(), "placed shard has no storage size");
    if (static_cast<std::uint64_t>(address) + *bytes > start && *bytes != 0) lowest = address;
  }
  return lowest;
}

// The first placed shard, by id, whose storage [address, address + size)
// does not lie below the end of tile memory. An empty range lies inside any
// memory it does not start past, so a shard of no bytes may sit at the end
// itself. The end is summed in 64 bits, so an address near 2^32 is refused
// rather than wrapped.
std::optional<Error::ShardOutsideMemory> first_shard_outside_memory(const low::LowProgram& program,
                                                                    const place::Placement& placement) {
  for (const auto& [shard, address] : placement.shard_addresses) {
    pavo_support::expect(shard.index() < program.shards.size(), "placed shard is not in the program");
    const auto bytes = storage::shard_storage_bytes(program.shards[shard.index()]);
    pavo_support::expect(bytes.has_value(), "placed shard has no storage size");
    if (static_cast<std::uint64_t>(address) + *bytes > place::PAVO21_INTERLEAVED_REGION_LIMIT) {
      return Error::ShardOutsideMemory{shard, address};
    }
  }
  return std::nullopt;
}

}  // namespace

void TileLoweringError::write_debug(std::string& out) const { std::visit(ErrorWriter{out}, value_); }

TileProgramLowering::TileProgramLowering(const low::LowProgram& program, const place::Placement& placement,
                                         const kernel::KernelBuildPlan& kernels,
                                         std::span<const exchange::PhysicalExchangePhase> exchanges,
                                         std::uint32_t exchange_code_base, std::uint32_t exchange_code_end,
                                         std::uint16_t execution_tile_count)
    : program_(&program),
      placement_(&placement),
      kernels_(&kernels),
      exchanges_(exchanges),
      exchange_code_base_(exchange_code_base),
      exchange_code_end_(exchange_code_end),
      execution_tile_count_(execution_tile_count) {
  for (const exchange::PhysicalExchangePhase& phase : exchanges_) phases_.insert_or_assign(phase.id, &phase);
}

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> exchanges, const kernel::KernelBuildPlan& kernels,
    std::uint32_t exchange_code_base, std::uint16_t execution_tile_count) {
  if (execution_tile_count < program.tile_count) {
    return std::unexpected(Error::MissingExecutionTiles{program.tile_count, execution_tile_count});
  }
  const auto table_bytes = compact_exchange_table_bytes(exchanges, execution_tile_count, program.tile_count);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  const auto end = code_end(exchange_code_base, *table_bytes);
  if (!end) return std::unexpected(end.error());
  if (*end > EXCHANGE_CODE_LIMIT) {
    return std::unexpected(Error::ExchangeCodeMemory{exchange_code_base, *end, EXCHANGE_CODE_LIMIT});
  }
  // Rows occupy [base rounded up to 4, end); with rows the rounding cannot
  // overflow, as code_end has shown.
  const std::uint32_t rows_start = *table_bytes == 0 ? *end : *align_up(exchange_code_base, 4);
  if (const auto limit = lowest_overlapped_shard(program, placement, rows_start, *end)) {
    return std::unexpected(Error::ExchangeCodeMemory{exchange_code_base, *end, *limit});
  }
  if (const auto outside = first_shard_outside_memory(program, placement)) return std::unexpected(*outside);
  return TileProgramLowering(program, placement, kernels, exchanges, exchange_code_base, *end, execution_tile_count);
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tile_count_) {
    const auto scheduled = tile == std::numeric_limits<std::uint16_t>::max() ? tile : static_cast<std::uint16_t>(tile + 1);
    return std::unexpected(Error::MissingExecutionTiles{scheduled, execution_tile_count_});
  }
  const auto layout = layout_exchange_rows(exchanges_, tile, program_->tile_count, exchange_code_base_);
  if (!layout) return std::unexpected(layout.error());

  const bool scheduled = tile < program_->tile_count;
  const std::size_t list = scheduled ? tile : 0;
  pavo_support::expect(list < program_->tiles.size(), "the program has no work list for the tile");
  auto steps = scheduled ? lower_work(*program_, program_->tiles[list], *placement_, *kernels_, phases_,
                                      layout->rows, AddressOverrides{}, false)
                         : lower_inactive_work(*program_, program_->tiles[list], layout->rows);
  if (!steps) return std::unexpected(steps.error());
  return TileProgram{tile, *std::move(steps)};
}

}  // namespace pavo_codegen::tile
