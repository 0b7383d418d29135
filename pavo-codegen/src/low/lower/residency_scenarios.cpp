// Self-check scenario of tile residency: in a planned sum lowered onto tiles,
// every kernel run reads and writes only shards of its own tile, every tile
// takes part in every exchange phase, and every transfer lands in a shard
// that owns its storage.

#include <cstddef>
#include <cstdint>

#include "low_scenario_fixtures.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Whether the shard owns storage that a transfer may write.
bool receives_transfers(const LowShard& shard) {
  // Only these four definitions count as owning writable storage; every other definition yields
  // false, so a transfer into it fails the check below.
  return shard.definition.is<ShardDefinition::Value>() || shard.definition.is<ShardDefinition::ExchangeStaging>() ||
         shard.definition.is<ShardDefinition::LocalCopy>() || shard.definition.is<ShardDefinition::Staging>();
}

}  // namespace

PAVO_SCENARIO("low", randomized_schedules_make_kernel_operands_resident) {
  SeededRng rng(pavo_support::seed_from_tag("low!"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    // The tile count is two raised to a draw from 0 to 3, giving 1, 2, 4 or 8 tiles.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(0, 3));
    // The row count is a multiple of both the tile count and 16; for example, 4 tiles with a draw
    // of 3 gives 4 x 3 x 16 = 192 rows.
    const std::uint32_t rows = std::uint32_t{tiles} * rng.inclusive<std::uint32_t>(1, 8) * 16;
    // The column count runs from 16 to 128 in steps of 16.
    const std::uint32_t columns = rng.inclusive<std::uint32_t>(1, 8) * 16;

    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", graph::TensorShape{rows, columns}));
    const graph::ValueId right = expect_ok(graph.host_input("right", graph::TensorShape{rows, columns}));
    const graph::ValueId sum = expect_ok(graph.add(left, right));
    expect_ok(graph.set_outputs({sum}));
    // Both inputs take the fixture format for this tile count, and the full tile count is the only
    // active count offered to the planner.
    const mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                           .with_active_tile_counts({tiles})
                                           .with_input(left, format(tiles))
                                           .with_input(right, format(tiles));
    // Each case is planned against the same default-constructed cost model.
    const cost::Pavo21CostModel costs{};
    const mid::MidGraph planned = expect_ok(mid::lower(graph, config, costs));
    const LowProgram program = expect_ok(lower_to_tiles(planned, config));

    // Lowering must yield exactly one work list per tile.
    check(program.tiles.size() == tiles, "case {}", case_index);

    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkRef item : program.work(list)) {
        // Only kernel items are checked here, and other work items are skipped.
        const auto* kernel = item.get_if<TileWorkRef::Kernel>();
        if (kernel == nullptr) continue;
        // expect_ok fails the scenario if the kernel run does not validate, before its shards are
        // inspected.
        expect_ok(kernel::validate_kernel_run(kernel->run));
        // The output shard and every input view must sit on the tile whose list holds the kernel.
        check_eq(program.shards.at(kernel->run.output().shard.index()).tile, list.tile);
        for (const KernelOperand& operand : kernel->run.inputs()) {
          for (const ShardView& view : operand.views) {
            check_eq(program.shards.at(view.shard.index()).tile, list.tile);
          }
        }
      }
    }

    for (const ExchangePhase& phase : program.exchange_phases) {
      // Every tile's list must contain every phase, as found by contains_phase.
      for (const TileWorkList& list : program.tiles) check(contains_phase(program, list, phase.id));
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) {
          // Each destination view of each transfer must name a shard that receives_transfers
          // accepts.
          check(receives_transfers(program.shards.at(destination.shard.index())));
        }
      }
    }
  }
}

}  // namespace pavo_codegen::low::tests
