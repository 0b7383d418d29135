// Self-check scenarios of element-wise lowering, each carrying a small graph
// through planning (mid::lower over the uncalibrated hardware cost model) and
// tile lowering: GELU over fewer rows than tiles, a broadcast bias addition,
// a same-order retile ahead of a GELU, and a tile-local GELU that changes
// element order inside each tile.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "low_scenario_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// The only candidate of a GELU: one input and the output, each required in
// its format with alignment 8; the default dispatch.
std::vector<mid::OperatorCandidate> gelu_candidate(const mid::TensorFormat& input, const mid::TensorFormat& output) {
  // The dispatch is left at the candidate's default, and both operands are required with alignment
  // 8.
  return {mid::OperatorCandidate(mid::MidOperator::Gelu{}, std::vector{mid::OperandRequirement(input, 8)},
                                 mid::OperandRequirement(output, 8))};
}

// A host input and its GELU as the only output.
graph::ComputeGraph gelu_graph(std::uint32_t rows, std::uint32_t columns, graph::ValueId& input) {
  // Writes the host input's id into `input`, so the caller can attach a format to it.
  graph::ComputeGraph graph;
  input = expect_ok(graph.host_input("input", graph::TensorShape{rows, columns}), "input");
  const graph::ValueId result = expect_ok(graph.gelu(input), "gelu");
  expect_ok(graph.set_outputs({result}), "outputs");
  return graph;
}

// The kernel runs of a work list's top-level items, in order.
std::vector<const KernelRun*> kernel_runs(const LowProgram& program, const TileWorkList& list) {
  // Only top-level Kernel items are collected; every other kind of work item is skipped.
  std::vector<const KernelRun*> runs;
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) runs.push_back(&kernel->run);
  }
  return runs;
}

}  // namespace

// Fewer rows than tiles: only the shards holding a row get a kernel.
PAVO_SCENARIO("low", randomized_pointwise_dispatch_skips_empty_output_shards) {
  SeededRng rng(pavo_support::seed_from_tag("empt"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    // At least 2 tiles, so the range below can pick fewer rows than tiles.
    const auto tiles = rng.inclusive<std::uint16_t>(2, 32);
    // The upper bound is excluded, so rows run from 1 to tiles - 1 and at least one output shard
    // holds no row.
    const auto rows = rng.range<std::uint32_t>(1, tiles);
    // Columns are even, from 2 to 64.
    const std::uint32_t columns = 2 * rng.inclusive<std::uint32_t>(1, 32);
    const mid::TensorFormat row_format = format(tiles);

    graph::ValueId input;
    const graph::ComputeGraph graph = gelu_graph(rows, columns, input);
    mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(input, row_format);
    config.operator_candidates = gelu_candidate(row_format, row_format);
    const LowProgram program = plan_and_lower(graph, config).program;

    std::vector<const KernelRun*> runs;
    for (const TileWorkList& list : program.tiles) {
      for (const KernelRun* run : kernel_runs(program, list)) runs.push_back(run);
    }
    // The check expects exactly one run per row, and each run's output must be non-empty on every
    // axis, so every skipped shard is one with an empty stored axis.
    check(runs.size() == rows, "random case {}", case_index);
    for (const KernelRun* run : runs) {
      for (const ShardExtent& extent : run->output().extents) check(extent.start < extent.physical_end);
    }
  }
}

// A one-row bias added to a row-sharded tensor: every tile's addition reads
// the bias row from storage on its own tile.
PAVO_SCENARIO("low", randomized_broadcast_adds_schedule_remote_singleton_views) {
  SeededRng rng(pavo_support::seed_from_tag("brdc"));
  const TileKernel add_kernel = TileKernel::Planned{mid::TileKernelSpec::Add{}};
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t tiles = to_u16(power_of_two(rng, 1, 3));
    // Rows are a multiple of the tile count, and columns a multiple of 16.
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = rng.inclusive<std::uint32_t>(1, 8) * 16;

    graph::ComputeGraph graph;
    const graph::ValueId bias = expect_ok(graph.host_input("bias", graph::TensorShape{1, columns}), "bias");
    const graph::ValueId tensor = expect_ok(graph.host_input("tensor", graph::TensorShape{rows, columns}), "tensor");
    // The bias is the addition's first operand, so below it is input 0 of each Add run.
    const graph::ValueId sum = expect_ok(graph.add(bias, tensor), "add");
    expect_ok(graph.set_outputs({sum}), "outputs");
    const mid::PipelineConfig config =
        mid::PipelineConfig(tiles).with_input(bias, format(tiles)).with_input(tensor, format(tiles));
    const LowProgram program = plan_and_lower(graph, config).program;

    // At least one operator-input phase must exist, since some additions need bias pieces that are
    // stored on other tiles.
    check(std::ranges::any_of(program.exchange_phases,
                              [](const ExchangePhase& phase) {
                                return phase.provenance.reason.is<WorkReason::OperatorInputs>();
                              }),
          "case {}", case_index);
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> runs = kernel_runs(program, list);
      // Every tile must run the addition, and its bias view must be a single row on a shard of
      // that same tile, either local or received into staging.
      const auto addition =
          std::ranges::find_if(runs, [&](const KernelRun* run) { return run->kernel() == add_kernel; });
      check(addition != runs.end());
      const ShardView& bias_view = (*addition)->inputs().at(0).views.at(0);
      check(bias_view.extents.at(0).logical_end == 1);
      check(program.shards.at(bias_view.shard.index()).tile == list.tile);
    }
  }
}

// A retile between two row-major tilings moves pieces straight into the
// converted value's shards, and copies only within a tile.
PAVO_SCENARIO("low", randomized_same_order_retiles_exchange_into_final_values) {
  SeededRng rng(pavo_support::seed_from_tag("directre"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    // Source grid sizes; the target tiling swaps the row and column partition counts.
    const std::uint32_t source_rows = power_of_two(rng, 0, 3);
    const std::uint32_t source_columns = power_of_two(rng, 0, 3);
    const std::uint16_t tiles = to_u16(source_rows * source_columns);
    // Rows and columns are multiples of the larger partition count, and columns of 4 as well, so
    // both tilings divide evenly under Padding::Reject and the column block of 4.
    const std::uint32_t larger = std::max(source_rows, source_columns);
    const std::uint32_t rows = larger * rng.inclusive<std::uint32_t>(1, 4);
    const std::uint32_t columns = larger * rng.inclusive<std::uint32_t>(1, 4) * 4;

    // Both layouts are row-major tilings of the last two axes, rows then columns, and differ only
    // in the partition counts passed in.
    const auto layout = [tiles](std::uint16_t row_partitions, std::uint16_t column_partitions) {
      return mid::Layout{
          mid::ElementOrder::RowMajor(),
          mid::TensorTiling{tiles,
                            1,
                            {mid::AxisTiling(mid::TensorAxis::FromEnd(2), row_partitions, 1, mid::Padding::Reject),
                             mid::AxisTiling(mid::TensorAxis::FromEnd(1), column_partitions, 4,
                                             mid::Padding::Reject)}},
          mid::MemoryClass::Pavo21Standard};
    };
    const mid::TensorFormat input_format{mid::Precision::F16(),
                                         layout(to_u16(source_rows), to_u16(source_columns))};
    const mid::TensorFormat target_format{mid::Precision::F16(),
                                          layout(to_u16(source_columns), to_u16(source_rows))};

    graph::ValueId input;
    const graph::ComputeGraph graph = gelu_graph(rows, columns, input);
    mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(input, input_format);
    // The GELU requires its input in the target format, which forces a retile from the input
    // format ahead of it.
    config.operator_candidates = gelu_candidate(target_format, target_format);
    const LowProgram program = plan_and_lower(graph, config).program;

    // Every transfer of a rearrangement phase lands directly in a value shard.
    for (const ExchangePhase& phase : program.exchange_phases) {
      if (!phase.provenance.reason.is<WorkReason::LayoutRearrangement>()) continue;
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) {
          check(program.shards.at(destination.shard.index()).definition.is<ShardDefinition::Value>());
        }
      }
    }
    // No staging shard may exist anywhere in the program, and each local copy must stay within one
    // tile.
    check(std::ranges::none_of(program.shards,
                               [](const LowShard& shard) {
                                 return shard.definition.is<ShardDefinition::ExchangeStaging>();
                               }),
          "case {}", case_index);
    for (const LocalCopy& copy : program.local_copies) {
      check(program.shards.at(copy.source.index()).tile == program.shards.at(copy.destination.index()).tile);
    }
  }
}

// A GELU from a replicated product-output grid into a left-operand grid: each
// tile reorders its own elements, and nothing is exchanged.
PAVO_SCENARIO("low", randomized_tile_local_gelu_reorders_without_exchange) {
  SeededRng rng(pavo_support::seed_from_tag("gelu"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t row_partitions = to_u16(power_of_two(rng, 0, 3));
    const std::uint16_t column_partitions = to_u16(power_of_two(rng, 0, 3));
    const std::uint16_t tiles = to_u16(std::uint32_t{row_partitions} * column_partitions);
    const std::uint32_t rows = row_partitions * rng.inclusive<std::uint32_t>(1, 8);
    // Columns are whole 64-blocks per column partition, matching the 64 of the left-operand grid.
    const std::uint32_t columns = column_partitions * 64u * rng.inclusive<std::uint32_t>(1, 4);

    // The input sits in a replicated product-output grid and the output in a column-fast
    // left-operand grid over the same row x column partitions.
    const mid::TensorFormat input_format{
        mid::Precision::F16(), mid::Layout::engine_output_replicated_grid(tiles, row_partitions, column_partitions)};
    const mid::TensorFormat output_format{
        mid::Precision::F16(),
        mid::Layout::engine_left_grid(64, tiles, row_partitions, column_partitions, mid::GridOrder::ColumnsFast)};

    graph::ValueId input;
    const graph::ComputeGraph graph = gelu_graph(rows, columns, input);
    mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(input, input_format);
    config.operator_candidates = gelu_candidate(input_format, output_format);
    const LowProgram program = plan_and_lower(graph, config).program;

    // No exchange phase at all, and every run's input and output shards lie on the tile whose list
    // holds the run.
    check(program.exchange_phases.empty(), "random case {}", case_index);
    for (const TileWorkList& list : program.tiles) {
      for (const KernelRun* run : kernel_runs(program, list)) {
        check(program.shards.at(run->inputs().at(0).views.at(0).shard.index()).tile == list.tile);
        check(program.shards.at(run->output().shard.index()).tile == list.tile);
      }
    }
  }
}

}  // namespace pavo_codegen::low::tests
