// Self-check scenario of the planning building blocks that the hardware cycle
// model provides: weights that the matrix engine reads straight from
// interleaved memory are priced below the same weights in standard memory.

#include <array>
#include <cstddef>
#include <cstdint>

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::SeededRng;

namespace {

// a x b; an overflow fails the scenario.
std::uint32_t product(std::uint32_t a, std::uint32_t b) {
  const auto result = pavo_support::checked_mul<std::uint32_t>(a, b);
  check(result.has_value());
  return *result;
}

}  // namespace

// On grids of up to 4 by 4 tiles, an F16 blocked matrix product whose weights
// lie in interleaved memory costs strictly fewer cycles than the same product
// with its weights in standard memory.
PAVO_SCENARIO("mid", randomized_cycle_model_rewards_direct_interleaved_weight_loads) {
  SeededRng rng(pavo_support::seed_from_tag("cycl"));
  const cost::Pavo21CostModel model{};
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto rows = static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(0, 2));
    const auto columns = static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(0, 2));
    const auto tiles = pavo_support::checked_mul<std::uint16_t>(rows, columns);
    check(tiles.has_value());
    const std::uint32_t m = product(rows, rng.inclusive<std::uint32_t>(1, 4));
    const std::uint32_t k = product(64, rng.inclusive<std::uint32_t>(2, 4));
    const std::uint32_t n = product(columns, 64);

    const Precision f16 = Precision::F16();
    const TensorType left({m, k}, f16, Layout::engine_left_grid(64, *tiles, rows, columns, GridOrder::ColumnsFast));
    Layout weights = Layout::engine_right_grid(64, 64, *tiles, rows, columns, GridOrder::ColumnsFast);
    weights.memory_class = MemoryClass::Pavo21Standard;
    const TensorType standard({k, n}, f16, weights);
    weights.memory_class = MemoryClass::Pavo21Interleaved;
    const TensorType direct({k, n}, f16, weights);
    const TensorType output({m, n}, f16, Layout::engine_output_grid(64, *tiles, rows, columns, GridOrder::ColumnsFast));

    const MidOperator op = MidOperator::Gemm{graph::GemmOptions{}, f16, AccumulationPrecision::F32};
    const OperatorDispatch dispatch = default_dispatch(op);
    const OperatorRequirements requirements{
        .inputs = {},
        .output = OperandRequirement(output.format, 8),
        .output_aliasing = OutputAliasing::Fresh(),
        .memory_relations = {},
    };

    const std::array<TensorType, 2> standard_inputs = {left, standard};
    const std::array<TensorType, 2> direct_inputs = {left, direct};
    const std::uint64_t standard_cost = model.operator_cycles(op, dispatch, requirements, standard_inputs, output);
    const std::uint64_t direct_cost = model.operator_cycles(op, dispatch, requirements, direct_inputs, output);
    check(direct_cost < standard_cost);
  }
}

}  // namespace pavo_codegen::mid::tests
