// Self-check scenarios of the kernel call conventions, on generated
// requirements: every F16 and F32 matrix-product family is a provided,
// row-specialised kernel with its inputs in m3 and m4, and GELU picks the
// same-layout kernel or the engine-output-to-left kernel by its layouts; and
// planned matrix products, lowered onto tiles that all run one row count,
// compile to one single-row-count family whose symbols every run resolves to.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/kernel/run_geometry.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::kernel::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// The second constructor argument is 8 in every scenario here.
mid::OperandRequirement requirement(mid::Precision precision, mid::Layout layout) {
  return mid::OperandRequirement(mid::TensorFormat{precision, std::move(layout)}, 8);
}

// The output aliasing is Fresh, and the trailing requirement field is left empty.
low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output) {
  return low::KernelRequirements::Operator{
      mid::OperatorRequirements{std::move(inputs), std::move(output), mid::OutputAliasing::Fresh(), {}}};
}

// Returns 2^k with k drawn uniformly from 0 to largest_exponent. With 5 the choices are 1, 2, 4,
// 8, 16 and 32.
std::uint16_t power_of_two_tiles(SeededRng& rng, std::uint32_t largest_exponent) {
  return static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(0, largest_exponent));
}

}  // namespace

PAVO_SCENARIO("kernel", randomized_gemm_abis_resolve_to_retained_symbols) {
  constexpr std::array<std::uint32_t, 3> OUTPUT_COLUMNS = {32, 64, 128};
  // A seed derived from a fixed tag makes each run of the scenario draw the same cases.
  SeededRng rng(pavo_support::seed_from_tag("abi!"));
  for (std::uint32_t random_case = 0; random_case < 64; ++random_case) {
    const mid::Precision multiply = rng.boolean() ? mid::Precision::F16() : mid::Precision::F32();
    const mid::GemmKernelMode mode = rng.boolean() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    // The weights coin is drawn only for F16, so F32 cases shift later draws.
    const bool interleaved = multiply == mid::Precision::F16() && rng.boolean();
    const mid::GemmWeightLoad weights = interleaved ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard;
    const std::uint32_t output_columns = OUTPUT_COLUMNS[rng.inclusive<std::size_t>(0, 2)];

    const mid::OperandRequirement operand =
        requirement(multiply, mid::Layout::row_major(mid::TensorTiling::replicated(1)));
    // One replicated row-major operand serves as both inputs and as the output. Only precision,
    // mode, weights and output columns vary between cases.
    const low::KernelRequirements requirements = operator_requirements({operand, operand}, operand);
    const mid::TileKernelSpec kernel =
        mid::TileKernelSpec::Gemm{multiply, mid::AccumulationPrecision::F32, mode, weights, 64, output_columns};

    // Every case must be implemented and row-specialised, with inputs in registers 3 and 4 and the
    // result in register 10, whatever its random parameters.
    const KernelAbi abi = expect_ok(tile_kernel_abi(kernel, requirements));
    check_eq(abi.availability, KernelAvailability::Implemented);
    check(abi.symbols.is<KernelSymbols::RowSpecialized>());
    check_eq(abi.input_registers, std::vector<std::uint8_t>{3, 4});
    check_eq(abi.return_register, std::uint8_t{10});
  }
}

// When transition is true, the input is engine output and the output is engine-left, which must
// pick the output-to-left kernel. Otherwise both layouts are the same row-sharded one and the
// exact kernel is expected.
PAVO_SCENARIO("kernel", randomized_gelu_abis_select_supported_layout_paths) {
  SeededRng rng(pavo_support::seed_from_tag("gelu"));
  for (std::uint32_t random_case = 0; random_case < 64; ++random_case) {
    const std::uint16_t tiles = power_of_two_tiles(rng, 5);
    const bool transition = rng.boolean();

    const mid::Layout input_layout = transition ? mid::Layout::engine_output(tiles) : mid::Layout::row_sharded(tiles);
    const mid::Layout output_layout = transition ? mid::Layout::engine_left(64, tiles) : input_layout;
    const low::KernelRequirements requirements = operator_requirements(
        {requirement(mid::Precision::F16(), input_layout)}, requirement(mid::Precision::F16(), output_layout));

    const KernelAbi abi = expect_ok(tile_kernel_abi(mid::TileKernelSpec::Gelu{}, requirements));
    check_eq(abi.availability, KernelAvailability::Implemented);
    check_eq(abi.input_registers, std::vector<std::uint8_t>{3});
    check(!abi.scalar_arguments.empty());
    // The first scalar follows the single input, in register 4.
    check_eq(abi.scalar_arguments.front().register_number, std::uint8_t{4});
    const KernelSymbols expected =
        KernelSymbols::Exact{transition ? "pavo_stack_gelu_output_to_left_f16" : "pavo_stack_gelu_exact_f16"};
    check_eq(abi.symbols, expected);
  }
}

// Batched F16 products whose left rows split evenly over the tiles: every
// tile runs one row count, so the one product family compiles with the
// single-rows flag and two retained symbols, and every kernel run resolves to
// one of them and materialises with its two inputs.
PAVO_SCENARIO("kernel", randomized_gemm_plans_compile_and_select_scheduled_row_specializations) {
  SeededRng rng(pavo_support::seed_from_tag("spec"));
  for (std::uint32_t random_case = 0; random_case < 32; ++random_case) {
    // Tile counts are 1, 2, 4 or 8.
    const std::uint16_t tiles = power_of_two_tiles(rng, 3);
    const std::uint32_t rows_per_tile = rng.inclusive<std::uint32_t>(1, 12);
    const std::uint32_t batch = rng.inclusive<std::uint32_t>(1, 4);

    // The left operand has tiles * rows_per_tile rows, so the rows split evenly over the tiles.
    // For example, 4 tiles of 3 rows make 12 rows, multiplied by a 64x64 right operand.
    const low::tests::ProductGraph built =
        low::tests::product_graph({batch, std::uint32_t{tiles} * rows_per_tile, 64}, {64, 64});
    const mid::PipelineConfig config =
        low::tests::with_engine_inputs(mid::PipelineConfig(tiles).with_active_tile_counts({tiles}), built);
    const low::LowProgram program = low::tests::plan_and_lower(built.graph, config).program;
    const KernelBuildPlan plan = expect_ok(KernelBuildPlan::from_program(program));
    std::map<low::LowShardId, std::uint32_t> addresses;
    for (const low::LowShard& shard : program.shards) {
      // Each shard gets its own base 0x10000 apart; for example, shard 2 sits at 0x80000. This
      // gives materialisation a placed address for every shard.
      addresses.emplace(shard.id, 0x60000 + 0x10000 * shard.id.index());
    }

    // The planned rows: the one row count every tile's products run.
    std::set<std::uint32_t> row_counts;
    // Only planned Gemm runs contribute a row count; other work items are skipped.
    for (const low::TileWorkList& list : program.tiles) {
      for (const low::TileWorkRef item : program.work(list)) {
        const auto* kernel = item.get_if<low::TileWorkRef::Kernel>();
        if (kernel == nullptr) continue;
        const auto* spec = kernel->run.kernel().get_if<low::TileKernel::Planned>();
        if (spec == nullptr || !spec->spec.is<mid::TileKernelSpec::Gemm>()) continue;
        row_counts.insert(expect_ok(kernel::gemm_rows(kernel->run)));
      }
    }
    const std::vector<std::uint32_t> planned_rows(row_counts.begin(), row_counts.end());
    check_eq(planned_rows.size(), std::size_t{1});

    check_eq(plan.compilations.size(), std::size_t{1});
    check(!plan.gemm_rows.empty());
    // The plan's first family must list exactly the collected row count.
    check_eq(plan.gemm_rows.begin()->second, planned_rows);
    const KernelCompilation& compilation = plan.compilations.front();
    const auto has_flag = [&](const std::string& flag) {
      return std::ranges::find(compilation.flags, flag) != compilation.flags.end();
    };
    check(has_flag("-DGEMM_SMALL_ROWS=" + std::to_string(planned_rows.front())));
    check(has_flag("-DGEMM_SINGLE_ROWS=1"));
    check_eq(compilation.retained_symbols.size(), std::size_t{2});

    const std::vector<std::string_view> retained = plan.retained_symbols();
    for (const low::TileWorkList& list : program.tiles) {
      for (const low::TileWorkRef item : program.work(list)) {
        const auto* kernel = item.get_if<low::TileWorkRef::Kernel>();
        if (kernel == nullptr) continue;
        const PlannedKernelCall call = expect_ok(plan.call(kernel->run));
        check(std::ranges::find(retained, std::string_view(call.symbol)) != retained.end());
        // The scan covers every kernel run, not only products. Each one in these programs must
        // need no scalar arguments.
        check(call.arguments.empty());
        // The override map is empty, so every address comes from the placed addresses above.
        const ComputeStep step = expect_ok(materialize_kernel_run(kernel->run, program.shards, addresses, plan, {}));
        check_eq(step.symbol, call.symbol);
        check_eq(step.input_addresses.size(), std::size_t{2});
      }
    }
  }
}

}  // namespace pavo_codegen::kernel::tests
