#pragma once
// Every tile's row builder of a phase, found by tile number: a list with one
// entry per tile of the program, so that adding a row finds its tile's
// builder at once. A tile is active from its first row on. The table serves
// phase after phase; each phase's programs leave with their storage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "pavo_codegen/exchange/transfer_assembly.hpp"
#include "pavo_exchange/plan.hpp"
#include "pavo_exchange/row_builder.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::exchange {

class TileBuilderTable {
 public:
  explicit TileBuilderTable(std::uint16_t tile_count) : builders_(tile_count), active_(tile_count, false) {}

  // The tile's builder, which makes the tile active.
  [[nodiscard]] pavo_exchange::PlanProgramBuilder& start(std::uint16_t tile) {
    pavo_support::expect(tile < builders_.size(), "row for a tile outside the phase's builders");
    active_[tile] = true;
    return builders_[tile];
  }

  [[nodiscard]] bool active(std::uint16_t tile) const { return active_[tile]; }
  // Makes every tile inactive for a next phase; each builder must have been
  // emptied (PlanProgramBuilder::finish_in_place).
  void start_phase() { active_.assign(active_.size(), false); }
  [[nodiscard]] pavo_exchange::PlanProgramBuilder& operator[](std::uint16_t tile) { return builders_[tile]; }

  // Per tile, the end of its last row while it is active, else nothing.
  [[nodiscard]] std::vector<std::optional<std::uint32_t>> event_cycles() const {
    std::vector<std::optional<std::uint32_t>> ends(builders_.size());
    for (std::size_t tile = 0; tile < builders_.size(); ++tile) {
      if (active_[tile]) ends[tile] = builders_[tile].event_cycles();
    }
    return ends;
  }

 private:
  std::vector<pavo_exchange::PlanProgramBuilder> builders_;
  std::vector<bool> active_;
};

// What assembling one chunk fills and the next chunk reuses: the
// destination tiles, the plan, its rows' cycles and the timing.
struct TransferScratch {
  std::vector<std::uint16_t> destination_tiles;
  pavo_exchange::MulticastPlan plan;
  std::vector<std::uint32_t> receiver_cycles;
  ScheduledTransferTiming timing;
};

// append_transfer into a table of builders: the same rows, timing and errors;
// the timing is left in `scratch.timing`.
[[nodiscard]] std::expected<void, ExchangeLoweringError> append_transfer(
    const pavo_exchange::Topology& topology, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::size_t> receive_counts, const ScheduledTransfer& transfer, std::uint32_t& horizon,
    TileBuilderTable& builders, TransferScratch& scratch);

}  // namespace pavo_codegen::exchange
