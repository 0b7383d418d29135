// Self-checks of exchange scheduling: the physical phases of a planned,
// lowered and placed matrix product, and the slot scheduler.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_exchange/row_builder.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_exchange/words.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::exchange::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;

namespace {

// The word that ends every tile's exchange program.
constexpr std::uint32_t ROW_RETURN = 0x43A00000;

// The checks on one tile of a physical phase: its row ends with the return
// word, holds no sync word, is active exactly when it holds more than that
// word, and its timing agrees with the tile's and the phase's horizons.
void check_tile_row(const PhysicalExchangePhase& phase, std::size_t tile) {
  const bool active = phase.active[tile];
  const std::vector<std::uint32_t>& row = phase.programs[tile];
  const std::uint32_t horizon = phase.tile_event_cycles[tile];
  check(!row.empty() && row.back() == ROW_RETURN, "assertion failed: row.last() == Some(&0x43A00000)");
  check(active == (row.size() >= 2), "assertion failed: active == (row.len() >= 2)");
  check(active == (horizon != 0), "assertion failed: active == (horizon != 0)");
  const std::uint32_t planned = expect_ok(pavo_exchange::plan_event_cycles(row), "plan_event_cycles");
  check_eq(planned, horizon, "plan_event_cycles(row) == horizon");
  check(horizon <= phase.event_cycles, "assertion failed: horizon <= phase.event_cycles");
  check(std::ranges::find(row, pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION) == row.end(),
        "assertion failed: !row.contains(&SYNC_SUPERVISOR_INSTRUCTION)");
}

}  // namespace

// A product of a host input and a parameter, planned, lowered and placed:
// every physical exchange phase gives each tile one row that ends with the
// row-return word, carries no sync word, is active exactly when it holds more
// than that word, and whose timing agrees with the phase's event horizons and
// recorded send and receive intervals.
PAVO_SCENARIO("exchange", randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("exch"));
  for (std::uint32_t random_case = 0; random_case < 32; ++random_case) {
    const auto tiles = static_cast<std::uint16_t>(std::uint32_t{1} << rng.inclusive<std::uint32_t>(1, 3));
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = rng.inclusive<std::uint32_t>(1, 2) * 64;

    const low::tests::ProductGraph built = low::tests::product_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config = low::tests::with_engine_inputs(mid::PipelineConfig(tiles), built);
    const low::LowProgram program = low::tests::plan_and_lower(built.graph, config).program;
    const place::Placement placement = expect_ok(place::place(program), "placement");
    const std::vector<PhysicalExchangePhase> phases = expect_ok(
        lower_exchanges(program, placement, pavo_exchange::Topology::k480(), ExchangeLoweringOptions{}),
        "exchange lowering");

    check_eq(phases.size(), program.exchange_phases.size(), "physical phases == exchange phases");
    for (const PhysicalExchangePhase& phase : phases) {
      check_eq(phase.programs.size(), std::size_t{tiles}, "programs per tile");
      check_eq(phase.active.size(), std::size_t{tiles}, "active flags per tile");
      check_eq(phase.tile_event_cycles.size(), std::size_t{tiles}, "event horizons per tile");
      check_eq(phase.activities.size(), std::size_t{tiles}, "activity lists per tile");
      check(phase.event_cycles != 0, "assertion failed: phase.event_cycles != 0");
      check(std::ranges::any_of(phase.activities, [](const auto& list) { return !list.empty(); }),
            "assertion failed: some tile has an activity");
      for (const std::vector<ExchangeActivity>& list : phase.activities) {
        for (std::size_t index = 0; index < list.size(); ++index) {
          check(list[index].start_cycle < list[index].end_cycle, "assertion failed: start_cycle < end_cycle");
          check(list[index].end_cycle <= phase.event_cycles, "assertion failed: end_cycle <= event_cycles");
          if (index > 0) {
            check(list[index - 1].end_cycle < list[index].start_cycle,
                  "assertion failed: previous.end_cycle < next.start_cycle");
          }
        }
      }
      for (std::size_t tile = 0; tile < tiles; ++tile) check_tile_row(phase, tile);
    }
  }
}

// Random chunks that all read and write from address 0, so any two chunks
// sharing a tile overlap in memory: every chunk lands in exactly one slot, no
// tile is used twice within a slot, and every hazard runs across slots.
PAVO_SCENARIO("exchange", randomized_schedule_slots_preserve_hazards_without_endpoint_overlap) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("slot"));
  for (std::uint32_t random_case = 0; random_case < 64; ++random_case) {
    const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(2, 32);
    const std::uint64_t transfer_count = rng.inclusive<std::uint64_t>(1, 256);
    std::vector<PendingTransfer> transfers;
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const std::uint16_t source = rng.range<std::uint16_t>(0, tile_count);
      const std::uint64_t destination_count =
          rng.inclusive<std::uint64_t>(1, std::min<std::uint64_t>(tile_count, 8) - 1);
      std::vector<ChunkDestination> destinations;
      while (destinations.size() < destination_count) {
        const std::uint16_t candidate = rng.range<std::uint16_t>(0, tile_count);
        const bool listed = std::any_of(destinations.begin(), destinations.end(),
                                        [&](const ChunkDestination& entry) { return entry.tile == candidate; });
        if (candidate != source && !listed) destinations.push_back({candidate, 0});
      }
      const std::uint32_t words = rng.inclusive<std::uint32_t>(1, MAX_CHUNK_WORDS);
      transfers.push_back(
          PendingTransfer{source, low::LowShardId::from_index(source), 0, std::move(destinations), 0, words});
    }

    const std::vector<std::vector<std::size_t>> slots = schedule_slots(transfers, tile_count);

    std::vector<std::uint8_t> occurrences(transfers.size(), 0);
    std::vector<std::size_t> slot_of(transfers.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      std::vector<bool> used(tile_count, false);
      for (const std::size_t position : slots[slot]) {
        ++occurrences[position];
        slot_of[position] = slot;
        for (const std::uint16_t tile : transfers[position].tiles()) {
          check(!used[tile], "assertion failed: !used[tile]");
          used[tile] = true;
        }
      }
    }
    for (const std::uint8_t count : occurrences) check_eq(count, std::uint8_t{1}, "occurrences == 1");
    for (const HazardEdge& edge : memory_dependencies(transfers, tile_count)) {
      check(slot_of[edge.before] < slot_of[edge.after], "assertion failed: slot[earlier] < slot[later]");
    }
  }
}

}  // namespace pavo_codegen::exchange::tests
