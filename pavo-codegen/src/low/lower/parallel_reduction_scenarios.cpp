// Self-check scenario of parallel-reduction matrix products: a product
// planned with a single parallel-reduction candidate lowers to a bounded
// number of exchange phases (one bulk phase of weight panels, the reduction
// rounds, at most one result phase), reduction-sum kernels, and products
// that read the stored weights in place.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Gives the spec of a run whose kernel is Planned, or null for any other kernel kind, so the two
// predicates below count such runs as neither a reduction nor a product.
const mid::TileKernelSpec* planned_spec(const KernelRun& run) {
  const auto* planned = run.kernel().get_if<TileKernel::Planned>();
  return planned == nullptr ? nullptr : &planned->spec;
}

bool is_reduction_sum(const KernelRun& run) {
  const mid::TileKernelSpec* spec = planned_spec(run);
  return spec != nullptr && spec->is<mid::TileKernelSpec::ReductionSum>();
}

bool is_gemm(const KernelRun& run) {
  const mid::TileKernelSpec* spec = planned_spec(run);
  return spec != nullptr && spec->is<mid::TileKernelSpec::Gemm>();
}

// A Gemm spec with F16 multiplication, F32 accumulation and interleaved weight loading; its 64
// matches the dispatch's inner block and the 64 of both operand layouts, and output_columns is
// both the dispatch's output column block and the weight layout's column block.
mid::TileKernelSpec gemm_kernel(mid::GemmKernelMode mode, std::uint32_t output_columns) {
  return mid::TileKernelSpec::Gemm{
      mid::Precision::F16(), mid::AccumulationPrecision::F32, mode, mid::GemmWeightLoad::Interleaved, 64,
      output_columns};
}

}  // namespace

// Every case plans [1, rows, inner] x [1, inner, columns] with one
// parallel-reduction candidate over a rows x columns x inner grid, its output
// stored on the grid's rows or on more storage rows, and lowers it to tiles.
PAVO_SCENARIO("low", randomized_parallel_reduction_gemms_lower_to_bulk_exchange_and_tree_reductions) {
  // A fixed seed from a tag, so every run draws the same 32 cases and a failing case index can be
  // reproduced.
  SeededRng rng(pavo_support::seed_from_tag("tree_ksp"));
  constexpr std::array<std::uint32_t, 2> OUTPUT_COLUMNS = {64, 128};
  const cost::Pavo21CostModel model{};
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    // Picks an index into the two-entry table, so the column block is 64 or 128.
    const std::uint32_t output_columns = OUTPUT_COLUMNS[rng.range<std::uint64_t>(0, 2)];
    const auto inner_partitions = rng.inclusive<std::uint16_t>(2, 4);
    const auto column_partitions = rng.inclusive<std::uint16_t>(1, 3);
    // Fan-in is at least 2, as the lowering demands, and at most the inner partition count and 4;
    // with two inner partitions it is always 2.
    const auto fan_in = rng.inclusive<std::uint16_t>(2, std::min<std::uint16_t>(inner_partitions, 4));
    // Keeping row_partitions at least inner_partitions makes row_partitions / inner_partitions at
    // least 1, so the inclusive range for the inner length is never empty.
    const auto row_partitions = rng.inclusive<std::uint16_t>(inner_partitions, 8);
    // At most 4 x 3 x 8 = 96 tiles, well inside uint16.
    const auto tiles = static_cast<std::uint16_t>(inner_partitions * column_partitions * row_partitions);
    const std::uint32_t rows = row_partitions * rng.inclusive<std::uint32_t>(1, 4);
    // The inner length is whole 64-blocks per inner partition, since the lowering rejects a padded
    // inner length that is not whole inner blocks; for example 3 inner and 7 row partitions give a
    // multiplier of 1 or 2, so inner is 192 or 384.
    const std::uint32_t inner =
        inner_partitions * 64U *
        rng.inclusive<std::uint32_t>(1, static_cast<std::uint32_t>(row_partitions / inner_partitions));
    // One output column block per column partition.
    const std::uint32_t columns = column_partitions * output_columns;

    const mid::TensorFormat left_format{
        mid::Precision::F16(),
        mid::Layout::engine_left_parallel_grid(64, tiles, row_partitions, column_partitions, inner_partitions)};
    const mid::TensorFormat right_format{
        mid::Precision::F16(),
        mid::Layout::engine_right_blocked_storage(64, output_columns, column_partitions, inner_partitions, 1,
                                                  mid::MemoryClass::Pavo21Interleaved)};
    // Rows are at most 8 x 4 = 32 here, so the cast succeeds; 0xFFFF is only a saturating
    // fallback.
    const std::uint16_t rows16 = pavo_support::checked_cast<std::uint16_t>(rows).value_or(0xFFFF);
    // Half the cases store the output on the grid's rows and half on up to row x inner rows,
    // capped by the row count; for example 6 rows, 3 row and 2 inner partitions give min(6, 6) = 6
    // storage rows.
    const std::uint16_t storage_rows =
        rng.boolean() ? row_partitions
                      : std::min(rows16, pavo_support::saturating_mul<std::uint16_t>(row_partitions, inner_partitions));
    const mid::TensorFormat output_format{
        mid::Precision::F16(),
        mid::Layout::engine_output_grid(output_columns, pavo_support::saturating_mul(storage_rows, column_partitions),
                                        storage_rows, column_partitions, mid::GridOrder::ColumnsFast)};

    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", {1, rows, inner}));
    const graph::ValueId right = expect_ok(graph.parameter("right", {1, inner, columns}));
    const graph::ValueId product = expect_ok(graph.gemm(left, right));
    expect_ok(graph.set_outputs({product}));

    const mid::OperatorCandidate candidate =
        mid::OperatorCandidate(
            mid::MidOperator::Gemm{
                .options = {}, .multiply = mid::Precision::F16(), .accumulate = mid::AccumulationPrecision::F32},
            {mid::OperandRequirement(left_format, 32), mid::OperandRequirement(right_format, 32)},
            mid::OperandRequirement(output_format, 32))
            .with_dispatch(mid::OperatorDispatch::BlockedGemm{
                gemm_kernel(mid::GemmKernelMode::Initialize, output_columns),
                gemm_kernel(mid::GemmKernelMode::Accumulate, output_columns), 64, output_columns,
                mid::GemmOrientation::Normal,
                mid::GemmDistribution::ParallelReduction{row_partitions, column_partitions, inner_partitions, fan_in}});
    mid::PipelineConfig config =
        mid::PipelineConfig(tiles).with_input(left, left_format).with_input(right, right_format);
    // Replacing the candidate list leaves the planner this one parallel-reduction choice.
    config.operator_candidates = {candidate};

    const auto planned = mid::lower(graph, config, model);
    if (!planned) pavo_support::fail("case {}: {}", case_index, pavo_support::display_text(planned.error()));
    const auto lowered = lower_to_tiles(*planned, config);
    if (!lowered) {
      pavo_support::fail("case {}: {}; rows={} inner={} columns={} grid={}x{}x{}", case_index,
                         pavo_support::display_text(lowered.error()), rows, inner, columns, row_partitions,
                         column_partitions, inner_partitions);
    }
    const LowProgram& program = *lowered;

    check(std::ranges::any_of(program.kernel_runs, is_reduction_sum), "case {}", case_index);
    // The bound leaves room for one bulk phase, up to inner_partitions reduction rounds and one
    // result phase.
    check(program.exchange_phases.size() <= std::size_t{inner_partitions} + 2, "case {}", case_index);

    // The weights are the graph's only parameter, so this finds the input whose shards hold them
    // as stored.
    const auto parameter = std::ranges::find_if(
        program.inputs, [](const LowInput& input) { return input.kind == graph::GraphInputKind::Parameter; });
    check(parameter != program.inputs.end());
    // A product reads weights in place when its second input, the right operand under Normal
    // orientation, has a view directly on a stored parameter shard rather than on a staged copy.
    const auto reads_stored_weights = [&](const KernelRun& run) {
      if (!is_gemm(run) || run.inputs().size() < 2) return false;
      return std::ranges::any_of(run.inputs()[1].views, [&](const ShardView& view) {
        return std::ranges::find(parameter->shards, view.shard) != parameter->shards.end();
      });
    };
    check(std::ranges::any_of(program.kernel_runs, reads_stored_weights), "case {}", case_index);
  }
}

}  // namespace pavo_codegen::low::tests
