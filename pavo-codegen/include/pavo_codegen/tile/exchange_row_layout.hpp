#pragma once
// Exchange row layout: the rows of every exchange phase of one tile, placed
// back to back in tile memory from a base address, with rows that differ only
// in their address fields shared.
//
// Four kinds of rows are placed, each a list of 32-bit words occupying 4 bytes
// per word: program rows (what the tile calls), offsets rows (the byte offsets
// within a shared program row that a setup patch rewrites), setup values rows
// (the words written there) and repeat-patch values rows (one word per
// iteration of the enclosing repeat).
//
// Sharing: phases whose rows are equal after address normalisation, that
// differ from that normalised form at the same word positions, and that carry
// no repeat patches share one program row, stored normalised, with one
// offsets row; each of them that has address words gets its own setup values
// row, so every phase running the shared row first writes exactly its own
// address words. A row with repeat patches is never shared. A filler tile
// (at or above the scheduled tile count) calls the one-word inactive row in
// every phase, placed once.
//
// The layout is deterministic, and the cursor stays a multiple of 4. Every
// address computation is checked: leaving 32 bits fails with Overflow, and a
// phase lacking a scheduled tile's entry fails with MissingExchangeRow.
// Nothing partial is returned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::tile {

// A program row already placed under a sharing key, and the offsets row placed
// with it when the placing phase had a non-empty setup list.
struct SharedRow {
  PlacedExchangeRow program;
  std::optional<PlacedExchangeRow> offsets;

  PAVO_RECORD(SharedRow, program, offsets)
};

// One tile's laid-out rows and the first address after them.
struct ExchangeRowLayout {
  PlacedExchanges rows;
  std::uint32_t end = 0;

  PAVO_RECORD(ExchangeRowLayout, rows, end)
};

// `value` rounded up to a multiple of `alignment` (a power of two; 0 counts as
// 1); Overflow when the result passes 32 bits or the alignment is not a power
// of two. A named wrapper over the checked rounding that placement uses.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value, std::uint32_t alignment);

// Lays out the rows of `tile` for `exchanges`, in their order, from `base`
// rounded up to 4. A tile below `scheduled_tile_count` is scheduled and reads
// its entries from each phase; any other tile is a filler tile. A later phase
// with an id already laid out replaces the entry (its rows stay placed).
[[nodiscard]] std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile,
    std::uint16_t scheduled_tile_count, std::uint32_t base);

// The largest table of any tile 0 .. execution_tile_count - 1, laid out from 0
// (0 without tiles); the first layout error stops the measurement.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count);

}  // namespace pavo_codegen::tile
