// Self-check scenarios of matrix-product lowering, each carrying small
// products through planning (mid::lower over the uncalibrated hardware cost
// model) and tile lowering: the expansion into initialising and accumulating
// kernel runs fed by phases that reuse their staging shards, weight storage
// grouped on owner tiles apart from the compute tiles, partially sharded
// weight grids that keep exactly their blocks, resident blocked weights that
// need no copy or exchange, and tile capacities that are not powers of two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "low_scenario_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::debug_text;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Every scenario that writes its own candidate list builds its product operator here: default
// graph options, F16 operands, and the accumulation precision the caller picks (F16 for the
// owner-group scenario, F32 for the weight-grid one).
mid::MidOperator f16_gemm(mid::AccumulationPrecision accumulate) {
  return mid::MidOperator::Gemm{graph::GemmOptions{}, mid::Precision::F16(), accumulate};
}

// The GEMM specification of a kernel run, if it runs one.
const mid::TileKernelSpec::Gemm* gemm_spec(const KernelRun& run) {
  // A kernel that is not Planned, or a Planned one whose spec is not Gemm, gives nullptr, so
  // callers can use the result both as a filter and as the spec.
  const auto* planned = run.kernel().get_if<TileKernel::Planned>();
  return planned ? planned->spec.get_if<mid::TileKernelSpec::Gemm>() : nullptr;
}

// The GEMM runs among a work list's top-level items, in order.
std::vector<const KernelRun*> gemm_runs(const LowProgram& program, const TileWorkList& list) {
  std::vector<const KernelRun*> runs;
  // Only top-level items are visited; copies, exchanges and non-GEMM kernels are skipped, so the
  // result lists GEMM runs in the tile's execution order.
  for (const TileWorkRef item : program.work(list)) {
    const auto* kernel = item.get_if<TileWorkRef::Kernel>();
    if (kernel && gemm_spec(kernel->run)) runs.push_back(&kernel->run);
  }
  return runs;
}

// Measured to physical_end, so padding counts: an extent starting at 64 with physical_end 128 has
// width 64 even if its logical_end is smaller.
std::uint32_t width(const ShardExtent& extent) { return extent.physical_end - extent.start; }

}  // namespace

// A product planned from the default catalogue: on every tile one initialising
// run per output column range, then accumulating runs of one 64-column inner
// block each, fed by phases whose right-operand staging shards are reused.
PAVO_SCENARIO("low", randomized_blocked_gemms_expand_to_tile_kernel_phases) {
  // A fixed tag makes every run draw the same 32 cases, so a failing case index can be reproduced.
  SeededRng rng(pavo_support::seed_from_tag("gemm"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t tiles = to_u16(power_of_two(rng, 0, 3));
    // Rows are a multiple of tiles times 8; for example 4 tiles and a draw of 3 give 96 rows.
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 4) * 8;
    const std::uint32_t inner_blocks = rng.inclusive<std::uint32_t>(1, 4);
    const std::uint32_t column_blocks = rng.inclusive<std::uint32_t>(1, 4);
    // Both product axes are whole multiples of 64, so with 64-wide blocks a case has exactly
    // inner_blocks inner blocks and column_blocks column blocks; a draw of 3 gives inner 192.
    const std::uint32_t inner = 64 * inner_blocks;
    const std::uint32_t columns = 64 * column_blocks;

    const ProductGraph built = product_graph({rows, inner}, {inner, columns});
    // Planning is held to exactly `tiles` active tiles, and both inputs start in the fixture's
    // format for that count, so the tile lists below can be compared across tiles.
    const mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                           .with_active_tile_counts({tiles})
                                           .with_input(built.left, format(tiles))
                                           .with_input(built.right, format(tiles));
    const LowProgram program = plan_and_lower(built.graph, config).program;

    // 1. Work items stay small.
    check(sizeof(TileWork) <= 8);

    // 2. Equal metadata is one shared record.
    std::vector<std::shared_ptr<const KernelRunMetadata>> distinct;
    for (const KernelRun& run : program.kernel_runs) {
      bool known = false;
      for (const auto& kept : distinct) {
        if (*kept == *run.metadata()) {
          check(kept.get() == run.metadata().get(), "case {}", case_index);
          known = true;
          break;
        }
      }
      if (!known) distinct.push_back(run.metadata());
    }

    // 3. and 4. The right operand lands in at most one staging shard per
    // column block and tile, reused across phases.
    const WorkReason right_input = WorkReason::OperatorInput{1};
    std::vector<LowShardId> destinations;
    std::size_t right_phases = 0;
    for (const ExchangePhase& phase : program.exchange_phases) {
      if (phase.provenance.reason != right_input) continue;
      ++right_phases;
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) destinations.push_back(destination.shard);
      }
    }
    const std::set<LowShardId> distinct_destinations(destinations.begin(), destinations.end());
    // Each (tile, column block) may own one staging shard, so 3 column blocks on 4 tiles allow at
    // most 12 distinct destinations.
    check(distinct_destinations.size() <= std::size_t{column_blocks} * tiles, "case {}", case_index);
    // With more than one right phase, some destination must repeat; if every phase wrote a fresh
    // shard, the two counts would be equal and the check would fail.
    if (right_phases > 1 && !destinations.empty()) {
      check(destinations.size() > distinct_destinations.size(), "case {}", case_index);
    }

    // 5. Every phase names its operation and value.
    for (const ExchangePhase& phase : program.exchange_phases) {
      check(phase.provenance.operation.has_value() && phase.provenance.value.has_value());
    }

    // 6. Every tile loads its weights the same ways as tile 0.
    const auto weight_modes = [&](const TileWorkList& list) {
      std::vector<mid::GemmWeightLoad> modes;
      for (const KernelRun* run : gemm_runs(program, list)) modes.push_back(gemm_spec(*run)->weights);
      return modes;
    };
    const std::vector<mid::GemmWeightLoad> first_modes = weight_modes(program.tiles.at(0));
    for (const TileWorkList& list : program.tiles) check(weight_modes(list) == first_modes, "case {}", case_index);

    // 7. Per tile: one run per inner block and local column block, the first
    // of each column range initialising.
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> runs = gemm_runs(program, list);
      const LowShard* output = nullptr;
      // The tile's output is taken as the first shard in program order on this tile whose full
      // last axis equals the product's column count and which lies in the interleaved region.
      for (const LowShard& shard : program.shards) {
        if (shard.tile == list.tile && shard.tensor_type.shape.extents().back() == columns &&
            shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Pavo21Interleaved) {
          output = &shard;
          break;
        }
      }
      std::uint32_t local_column_blocks = 0;
      if (output) {
        check(!runs.empty(), "case {}: output tile has no GEMM kernel", case_index);
        // Local column blocks are the tile's physical output width divided by the first run's
        // kernel width; a 128-wide shard with 64-column kernels gives 2.
        local_column_blocks = width(output->extents.back()) / gemm_spec(*runs.front())->output_columns;
      } else {
        check(runs.empty(), "case {}", case_index);
      }
      // For example 3 inner blocks and 2 local column blocks need 6 runs; a tile without an output
      // shard must have none, which the 0 kept from above enforces.
      check(runs.size() == std::size_t{inner_blocks} * local_column_blocks, "case {}", case_index);

      // Runs are keyed by their output column range; the first insertion of a range must be the
      // Initialize run, and any later run on it must Accumulate, so an accumulating run placed
      // before its initialising one fails.
      std::set<std::pair<std::uint32_t, std::uint32_t>> initialised;
      for (const KernelRun* run : runs) {
        const mid::TileKernelSpec::Gemm& spec = *gemm_spec(*run);
        check(run->provenance().reason == WorkReason(WorkReason::OperatorKernel{}));
        check(run->provenance().operation.has_value() && run->provenance().value.has_value());
        const ShardExtent& output_columns = run->output().extents.back();
        const bool first = initialised.insert({output_columns.start, output_columns.physical_end}).second;
        check(spec.mode == (first ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate), "case {}",
              case_index);
        // Every run reads a left and a right operand through one view each, and the left view's
        // last axis spans exactly one 64-wide inner block.
        check(run->inputs().size() == 2);
        for (const KernelOperand& operand : run->inputs()) check(operand.views.size() == 1);
        check(width(run->inputs()[0].views[0].extents.back()) == 64);
        check(width(output_columns) == spec.output_columns);
      }
    }
  }
}

// Two products on the same compute tiles with weights stored over half as many
// owner tiles: the two weight matrices are stored on disjoint owner groups.
PAVO_SCENARIO("low", randomized_parameter_owner_groups_pack_independently_of_compute_tiles) {
  // Owner tiles are half the compute tiles, and inner is 64 per owner tile, so each owner tile's
  // inner slice is one 64-row block.
  SeededRng rng(pavo_support::seed_from_tag("params"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t owner_tiles = to_u16(power_of_two(rng, 1, 3));
    const std::uint16_t compute_tiles = to_u16(2u * owner_tiles);
    const std::uint32_t inner = 64u * owner_tiles;
    const std::uint32_t rows = compute_tiles * rng.inclusive<std::uint32_t>(1, 4);

    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", graph::TensorShape{rows, inner}), "left");
    const graph::ValueId right0 = expect_ok(graph.parameter("right.0", graph::TensorShape{inner, 64}), "right.0");
    const graph::ValueId right1 = expect_ok(graph.parameter("right.1", graph::TensorShape{inner, 64}), "right.1");
    const graph::ValueId product0 = expect_ok(graph.gemm(left, right0), "gemm 0");
    const graph::ValueId product1 = expect_ok(graph.gemm(left, right1), "gemm 1");
    expect_ok(graph.set_outputs({product0, product1}), "outputs");

    // The right format puts its counts in the same argument positions as the next scenario's call:
    // one column part and owner_tiles inner parts, in the standard region.
    const mid::TensorFormat left_format{mid::Precision::F16(), mid::Layout::engine_left(64, compute_tiles)};
    const mid::TensorFormat right_format{
        mid::Precision::F16(),
        mid::Layout::engine_right_blocked_storage(64, 64, 1, owner_tiles, 1, mid::MemoryClass::Pavo21Standard)};
    const mid::TensorFormat output_format{mid::Precision::F16(), mid::Layout::engine_output(compute_tiles)};
    mid::PipelineConfig config = mid::PipelineConfig(compute_tiles)
                                     .with_input(left, left_format)
                                     .with_input(right0, right_format)
                                     .with_input(right1, right_format);
    // Replacing the whole catalogue with one candidate forces planning to use exactly these
    // formats; the left operand's requirement adds an access tail of 16.
    config.operator_candidates = {mid::OperatorCandidate(
        f16_gemm(mid::AccumulationPrecision::F16),
        std::vector{mid::OperandRequirement(left_format, 32).with_access_tail(16),
                    mid::OperandRequirement(right_format, 32)},
        mid::OperandRequirement(output_format, 32))};
    const auto [planned, program] = plan_and_lower(graph, config);

    // Operations without an operator plan are skipped; every planned product must keep its weights
    // on owner_tiles tiles while its output spans all compute tiles.
    for (const mid::MidOperation& operation : planned.operations) {
      if (!operation.operator_plan) continue;
      const mid::OperatorRequirements& requirements = operation.operator_plan->requirements;
      check(requirements.inputs.at(1).format.layout.tiling.tile_count == owner_tiles);
      check(requirements.output.format.layout.tiling.tile_count == compute_tiles);
    }
    // Gathers the tiles of the first program input with the given name; a missing name fails the
    // scenario instead of returning an empty set.
    const auto tiles_of = [&](const std::string& name) {
      std::set<std::uint16_t> tiles;
      for (const LowInput& input : program.inputs) {
        if (input.name != name) continue;
        for (const LowShardId shard : input.shards) tiles.insert(program.shards.at(shard.index()).tile);
        return tiles;
      }
      pavo_support::fail("no program input named {}", name);
    };
    const std::set<std::uint16_t> tiles0 = tiles_of("right.0");
    const std::set<std::uint16_t> tiles1 = tiles_of("right.1");
    // Each weight covers exactly owner_tiles tiles, and no tile holds both, so the two matrices
    // sit on disjoint owner groups.
    check(tiles0.size() == owner_tiles && tiles1.size() == owner_tiles, "case {}", case_index);
    for (const std::uint16_t tile : tiles0) check(!tiles1.contains(tile), "case {}", case_index);
  }
}

// Weights split along both matrix axes, with copies and either local staging:
// every stored weight shard holds exactly one inner slice of one column part.
PAVO_SCENARIO("low", randomized_partially_sharded_weight_grids_preserve_storage) {
  SeededRng rng(pavo_support::seed_from_tag("strmgemm"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    // row_log is 1 or 2, so row_partitions is 2 or 4 and the partition counts below are drawn
    // against it.
    const std::uint32_t row_log = rng.inclusive<std::uint32_t>(1, 2);
    const std::uint16_t row_partitions = to_u16(std::uint32_t{1} << row_log);
    const std::uint16_t inner_partitions = to_u16(power_of_two(rng, 1, row_log));
    const std::uint16_t column_partitions = to_u16(power_of_two(rng, 0, 2));
    // The left operand and the output form a row_partitions by column_partitions grid with one
    // tile per cell.
    const std::uint16_t tiles = to_u16(std::uint32_t{row_partitions} * column_partitions);
    const std::uint32_t rows = row_partitions * rng.inclusive<std::uint32_t>(1, 4);
    // Inner blocks are a multiple of inner_partitions, so the inner axis splits into whole 64-wide
    // blocks per partition.
    const std::uint32_t inner_blocks = inner_partitions * rng.inclusive<std::uint32_t>(1, 2);
    const std::uint32_t inner = 64 * inner_blocks;
    const std::uint32_t columns = 64u * column_partitions;
    // Both local-staging choices are drawn, so stored weight size must not depend on whether local
    // blocks are read Direct or staged.
    const mid::LocalOperandStaging staging =
        rng.boolean() ? mid::LocalOperandStaging::Direct : mid::LocalOperandStaging::MatchRemote;

    const ProductGraph built = product_graph({rows, inner}, {inner, columns});
    const mid::TensorFormat left_format{
        mid::Precision::F16(), mid::Layout::engine_left_grid(64, tiles, row_partitions, column_partitions,
                                                             mid::GridOrder::ColumnsFast)};
    const mid::TensorFormat right_format{
        mid::Precision::F16(),
        mid::Layout::engine_right_blocked_storage(64, 64, column_partitions, inner_partitions,
                                                  to_u16(row_partitions / inner_partitions),
                                                  mid::MemoryClass::Pavo21Standard)};
    const mid::TensorFormat output_format{
        mid::Precision::F16(), mid::Layout::engine_output_grid(64, tiles, row_partitions, column_partitions,
                                                               mid::GridOrder::ColumnsFast)};
    mid::PipelineConfig config =
        mid::PipelineConfig(tiles).with_input(built.left, left_format).with_input(built.right, right_format);
    config.operator_candidates = {mid::OperatorCandidate(
        f16_gemm(mid::AccumulationPrecision::F32),
        std::vector{mid::OperandRequirement(left_format, 32).with_access_tail(16),
                    mid::OperandRequirement(right_format, 32).with_local_staging(staging)},
        mid::OperandRequirement(output_format, 32))};
    const LowProgram program = plan_and_lower(built.graph, config).program;

    // One inner slice of one column part at 2 bytes per F16 element: inner 256 over 2 parts and
    // columns 128 over 2 parts give 128 × 64 × 2 = 16384 bytes; the saturating products cap rather
    // than wrap on overflow.
    const std::uint32_t expected = pavo_support::saturating_mul(
        pavo_support::saturating_mul(pavo_support::ceil_div(inner, std::uint32_t{inner_partitions}),
                                     pavo_support::ceil_div(columns, std::uint32_t{column_partitions})),
        std::uint32_t{2});
    // Every shard of program input 1 must store exactly one slice, so neither copies nor either
    // staging choice change what a weight shard holds.
    for (const LowShardId shard : program.inputs.at(1).shards) {
      check_eq(expect_ok(storage::shard_storage_bytes(program.shards.at(shard.index()))), expected);
    }
  }
}

// Offered only products that read resident RightBlocked(64) weights from the
// interleaved region, planning stores the weights that way, and the product
// needs no copy and no exchange.
PAVO_SCENARIO("low", randomized_resident_blocked_weights_lower_without_panel_copies) {
  SeededRng rng(pavo_support::seed_from_tag("resi"));
  const mid::ElementOrder blocked = mid::ElementOrder::Engine(mid::EngineOrder::RightBlocked(64));
  for (std::size_t case_index = 0; case_index < 48; ++case_index) {
    const std::uint16_t tiles = to_u16(power_of_two(rng, 0, 3));
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 4);
    // Inner is at least 128, so every case has at least two inner blocks and runs the accumulate
    // kernel.
    const std::uint32_t inner = 64 * rng.inclusive<std::uint32_t>(2, 4);
    const std::uint32_t columns = 64 * rng.inclusive<std::uint32_t>(1, 4);

    const ProductGraph built = product_graph({rows, inner}, {inner, columns});
    mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                     .with_automatic_input(built.left, mid::Precision::F16())
                                     .with_automatic_input(built.right, mid::Precision::F16());
    // The candidate list keeps only output-stationary blocked products whose right layout uses the
    // RightBlocked(64) order on exactly `tiles` tiles in the interleaved region; any candidate
    // with fewer than two inputs is removed.
    std::erase_if(config.operator_candidates, [&](const mid::OperatorCandidate& candidate) {
      const auto* gemm = candidate.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
      if (!gemm || !gemm->distribution.is<mid::GemmDistribution::OutputStationary>()) return true;
      if (candidate.inputs.size() < 2) return true;
      const mid::Layout& right = candidate.inputs[1].format.layout;
      return !(right.order == blocked && right.tiling.tile_count == tiles &&
               right.memory_class == mid::MemoryClass::Pavo21Interleaved);
    });
    const auto [planned, program] = plan_and_lower(built.graph, config);

    // Only the first operation of kind MidOperator is checked: its right input value must have
    // been planned in the blocked order.
    for (const mid::MidOperation& operation : planned.operations) {
      if (!operation.kind.is<mid::MidOperator>()) continue;
      check(planned.values.at(operation.inputs.at(1).index()).tensor_type.format.layout.order == blocked);
      break;
    }
    bool interleaved_load = false;
    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkRef item : program.work(list)) {
        // Each tile's top-level work must contain no local copy and no exchange, so the weights
        // are read where they are stored.
        check(!item.is<TileWorkRef::LocalCopy>() && !item.is<TileWorkRef::Exchange>());
        const auto* kernel = item.get_if<TileWorkRef::Kernel>();
        const mid::TileKernelSpec::Gemm* spec = kernel ? gemm_spec(kernel->run) : nullptr;
        if (spec && spec->weights == mid::GemmWeightLoad::Interleaved) interleaved_load = true;
      }
    }
    // At least one GEMM run on some tile must load its weights Interleaved, which follows from the
    // right shards lying in the interleaved region.
    check(interleaved_load);
  }
}

// A tile capacity between two powers of two: planning picks a non-empty
// subset of active tiles, and the program still spans the whole capacity.
PAVO_SCENARIO("low", randomized_odd_capacities_use_nonempty_active_tile_subsets) {
  SeededRng rng(pavo_support::seed_from_tag("subset"));
  for (std::size_t case_index = 0; case_index < 16; ++case_index) {
    const std::uint32_t active = power_of_two(rng, 2, 5);
    // The capacity lies above `active` by a random amount of at most about `active` again, so it
    // falls between powers of two; rows equal `active`.
    const std::uint16_t capacity = to_u16(active + rng.range<std::uint32_t>(1, active));
    const std::uint32_t rows = active;

    const ProductGraph built = product_graph({rows, 64}, {64, 64});
    const mid::PipelineConfig config = mid::PipelineConfig(capacity)
                                           .with_automatic_input(built.left, mid::Precision::F16())
                                           .with_automatic_input(built.right, mid::Precision::F16());
    const auto [planned, program] = plan_and_lower(built.graph, config);

    // The last operation's first result is taken as the product, and its layout's tile count is
    // the number of tiles planning chose.
    const mid::MidValueId result = planned.operations.back().results.at(0);
    const mid::TensorType& result_type = planned.values.at(result.index()).tensor_type;
    const std::uint16_t selected = result_type.format.layout.tiling.tile_count;
    check(selected <= capacity, "case {}", case_index);
    // The program spans the whole capacity even when fewer tiles were chosen.
    check(program.tile_count == capacity, "case {}", case_index);
    const std::vector<LowShardId>& output_shards = program.outputs.at(0).shards;
    // One output shard per chosen tile.
    check(output_shards.size() == selected);
    for (const LowShardId id : output_shards) {
      const LowShard& shard = program.shards.at(id.index());
      for (const ShardExtent& extent : shard.extents) {
        // Every output extent must hold at least one logical element; the message records both
        // counts, the shard extents and the result type for diagnosis.
        check(extent.start < extent.logical_end, "case {} capacity={} selected={} shard={} type={}", case_index,
              capacity, selected, debug_text(shard.extents), debug_text(result_type));
      }
    }
    // No work list names a tile beyond the capacity.
    for (const TileWorkList& list : program.tiles) check(list.tile < capacity);
  }
}

}  // namespace pavo_codegen::low::tests
