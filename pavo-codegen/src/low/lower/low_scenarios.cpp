// The low module's shared scenario fixtures (low_scenario_fixtures.hpp).

#include "low_scenario_fixtures.hpp"

#include <utility>

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_support/scenario.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::expect_ok;

mid::TensorFormat format(std::uint16_t tile_count) {
  return mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(tile_count)};
}

bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase) {
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
      if (exchange->phase == phase) return true;
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
      // The recursion follows the repeat's body list through the same program, so phases inside
      // nested repeats at any depth are found; a miss in the body falls through to the next item
      // of the outer list.
      if (contains_phase(program, repeat->run.body, phase)) return true;
    }
  }
  return false;
}

std::uint32_t power_of_two(pavo_support::SeededRng& rng, std::uint32_t low, std::uint32_t high) {
  // The exponent is drawn once and shifts a 32-bit one, so high must stay at or below 31; low 2
  // and high 5 yield 4, 8, 16 or 32.
  return std::uint32_t{1} << rng.inclusive<std::uint32_t>(low, high);
}

std::uint16_t to_u16(std::uint32_t value) {
  // Tile counts are 16-bit: 65535 passes, while 65536, which power_of_two gives for exponent 16,
  // fails the scenario.
  check(value <= 0xFFFF, "scenario tile count does not fit 16 bits");
  return static_cast<std::uint16_t>(value);
}

ProductGraph product_graph(graph::TensorShape left_shape, graph::TensorShape right_shape) {
  ProductGraph built;
  built.left = expect_ok(built.graph.host_input("left", std::move(left_shape)), "left");
  built.right = expect_ok(built.graph.parameter("right", std::move(right_shape)), "right");
  // The product reads the two ids returned above, so both operands must be added before it.
  const graph::ValueId product = expect_ok(built.graph.gemm(built.left, built.right), "gemm");
  expect_ok(built.graph.set_outputs({product}), "outputs");
  return built;
}

mid::PipelineConfig with_engine_inputs(mid::PipelineConfig config, const ProductGraph& product) {
  // The count is read before config is moved into the chained with_input calls, after which config
  // can no longer be read.
  const std::uint16_t tiles = config.tile_count;
  return std::move(config)
      .with_input(product.left, mid::TensorFormat{mid::Precision::F16(), mid::Layout::engine_left(64, tiles)})
      .with_input(product.right, mid::TensorFormat{mid::Precision::F16(), mid::Layout::engine_right(64, tiles)});
}

PlannedProgram plan_and_lower(const graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  const cost::Pavo21CostModel costs{};
  // Planning and tile lowering take the same config, so the tile count that plans the graph also
  // sizes the program.
  mid::MidGraph planned = expect_ok(mid::lower(graph, config, costs), "planning");
  LowProgram program = expect_ok(lower_to_tiles(planned, config), "tile lowering");
  return {std::move(planned), std::move(program)};
}

}  // namespace pavo_codegen::low::tests
