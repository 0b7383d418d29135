// Self-checks of the tile module: a matrix product carried from graph
// building through planning, tile lowering, placement, kernel planning and
// exchange lowering finalises to address-resolved programs on scheduled and
// filler tiles alike; and the copy routine chosen for a contiguous local copy
// never hands the 8-byte routine's workers an empty share, and its arguments
// account for every byte.

#include <cstdint>
#include <string_view>
#include <vector>

#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/tile/local_copy_calls.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::tile::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;

namespace {

// The word that ends every exchange row: return to the caller.
constexpr std::uint32_t ROW_RETURN_WORD = 0x43A00000;
constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;

}  // namespace

// Products of a row-sharded left operand [rows, 64] and a parameter
// [64, columns] on 1 to 8 tiles, lowered onto those tiles plus 1 to 4 filler
// tiles: scheduled tiles compute and call properly terminated rows, filler
// tiles only take inactive part in every phase.
PAVO_SCENARIO("tile", randomized_gemms_finalize_to_address_resolved_tile_programs) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("tile"));
  for (std::uint32_t random_case = 0; random_case < 32; ++random_case) {
    const auto tiles = static_cast<std::uint16_t>(std::uint16_t{1} << rng.inclusive<std::uint16_t>(0, 3));
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = rng.inclusive<std::uint32_t>(1, 2) * 64;

    const low::tests::ProductGraph built = low::tests::product_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config =
        low::tests::with_engine_inputs(mid::PipelineConfig(tiles).with_active_tile_counts({tiles}), built);
    const low::LowProgram program = low::tests::plan_and_lower(built.graph, config).program;
    const place::Placement placement = expect_ok(place::place(program));
    const kernel::KernelBuildPlan kernels = expect_ok(kernel::KernelBuildPlan::from_program(program));
    const std::vector<exchange::PhysicalExchangePhase> phases = expect_ok(exchange::lower_exchanges(
        program, placement, pavo_exchange::Topology::k480(), exchange::ExchangeLoweringOptions{}));

    const std::uint16_t filler = rng.inclusive<std::uint16_t>(1, 4);
    const TileProgramLowering lowering = expect_ok(TileProgramLowering::create(
        program, placement, phases, kernels, EXCHANGE_CODE_BASE, static_cast<std::uint16_t>(tiles + filler)));

    check(lowering.exchange_code_end() >= EXCHANGE_CODE_BASE);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const TileProgram lowered = expect_ok(lowering.lower_tile(tile));
      bool computes = false;
      for (const TileStep& step : lowered.steps) {
        if (step.get_if<ComputeStep>() != nullptr) computes = true;
        if (const auto* exchange = step.get_if<ExchangeStep>()) {
          const std::vector<std::uint32_t>& words = exchange->program.words;
          check(!words.empty() && words.back() == ROW_RETURN_WORD);
        }
      }
      check(computes);
    }
    for (std::uint16_t tile = tiles; tile < tiles + filler; ++tile) {
      const TileProgram lowered = expect_ok(lowering.lower_tile(tile));
      check_eq(lowered.steps.size(), phases.size());
      for (const TileStep& step : lowered.steps) {
        const auto* exchange = step.get_if<ExchangeStep>();
        check(exchange != nullptr && !exchange->active);
      }
    }
  }
}

PAVO_SCENARIO("tile", randomized_local_copy_calls_never_launch_zero_work_workers) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("copy"));
  for (std::uint32_t random_case = 0; random_case < 1000; ++random_case) {
    const std::uint32_t words = rng.inclusive<std::uint32_t>(1, 4096);
    const std::uint32_t bytes = 4 * words;
    const low::LocalCopy copy{low::LowShardId::from_index(0), 0, low::LowShardId::from_index(1), 0, bytes,
                              low::LocalCopyPattern::Contiguous{}};
    const auto call = local_copy_call(copy);
    check(call.has_value());
    if (call->symbol == "pavo_stack_copy_u64") {
      check_eq(call->arguments.size(), std::size_t{2});
      check(call->arguments[0] != 0);
      check_eq((call->arguments[0] * 6 + call->arguments[1]) * 8, bytes);
      check(call->arguments[1] < 6);
    } else {
      check_eq(call->symbol, std::string_view("pavo_stack_static_copy_u32"));
      check_eq(call->arguments, std::vector<std::uint32_t>{words});
    }
  }
}

}  // namespace pavo_codegen::tile::tests
