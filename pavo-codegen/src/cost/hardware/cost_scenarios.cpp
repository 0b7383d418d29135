// Self-check scenarios of the calibrated hardware cost model and its kernel
// calibration, called directly without planning a graph: pointwise work spread
// over more tiles never costs more, converting a matrix-product output grid
// whose row split does not match the destination never costs less than one
// whose split matches, and a calibration keeps its exact measurements and
// scales them within a family. The model is always the uncalibrated one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cost/hardware/cost_fixtures.hpp"
#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_profile/calibration.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::cost::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::fail;
using pavo_support::SeededRng;

mid::OperatorDispatch pointwise_dispatch() {
  return mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal};
}

mid::OperatorRequirements pointwise_requirements(const mid::TensorFormat& format) {
  return mid::OperatorRequirements{
      .inputs = {mid::OperandRequirement(format, 8)},
      .output = mid::OperandRequirement(format, 8),
      .output_aliasing = mid::OutputAliasing::Fresh(),
      .memory_relations = {},
  };
}

namespace {

constexpr std::size_t CASES = 32;

// The uncalibrated hardware model every scenario prices with.
const Pavo21CostModel MODEL{};

// 2 to the power of `exponent`, as a tile or partition count.
std::uint16_t power_of_two(std::uint32_t exponent) { return static_cast<std::uint16_t>(1U << exponent); }

std::uint32_t times32(std::uint32_t a, std::uint32_t b, std::size_t case_index) {
  const auto product = pavo_support::checked_mul<std::uint32_t>(a, b);
  check(product.has_value(), "case {}", case_index);
  return *product;
}

// A specification that is recorded, and one of the same family (the text
// before ", inner_block:") that never is.
constexpr std::string_view RECORDED_SPECIFICATION =
    "Planned(Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Interleaved, inner_block: 64, "
    "output_columns: 32 })";
constexpr std::string_view QUERIED_SPECIFICATION =
    "Planned(Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Interleaved, inner_block: 128, "
    "output_columns: 64 })";

// factor x value; an overflow fails the case.
std::uint64_t times(std::uint64_t factor, std::uint64_t value, std::size_t case_index) {
  const auto product = pavo_support::checked_mul<std::uint64_t>(factor, value);
  check(product.has_value(), "case {}", case_index);
  return *product;
}

// One measurement of the recorded specification: `elements` output elements,
// twice and three times as many input elements, every statistic `cycles`.
pavo_profile::CalibrationDatabase single_gemm_record(std::uint64_t elements, std::uint32_t cycles) {
  pavo_profile::CalibrationMeasurement measurement{
      .key = {.kernel = "kernel",
              .dimensions = {{"kernelSpec", std::string(RECORDED_SPECIFICATION)},
                             {"outputElements", std::to_string(elements)},
                             {"input0Elements", std::to_string(pavo_support::saturating_mul_u64(elements, 2))},
                             {"input1Elements", std::to_string(pavo_support::saturating_mul_u64(elements, 3))}}},
      .samples = 1,
      .minimum_cycles = cycles,
      .median_cycles = cycles,
      .p95_cycles = cycles,
      .maximum_cycles = cycles,
  };
  return pavo_profile::CalibrationDatabase{
      .schema_version = 1,
      .target = "pavo21",
      .build_id = "test",
      .clock_hz = 1'500'000'000,
      .measurements = {std::move(measurement)},
  };
}

}  // namespace

// GELU and addition over a row-sharded tensor never cost more than over the
// same tensor held on one tile.
PAVO_SCENARIO("cost", randomized_pointwise_costs_track_spatial_work_per_tile) {
  SeededRng rng(pavo_support::seed_from_tag("pointwis"));
  for (std::size_t case_index = 0; case_index < CASES; ++case_index) {
    const std::uint16_t tiles = power_of_two(rng.inclusive<std::uint32_t>(1, 6));
    const std::uint32_t rows = times32(tiles, rng.inclusive<std::uint32_t>(1, 8), case_index);
    const std::uint32_t columns = times32(16, rng.inclusive<std::uint32_t>(1, 16), case_index);
    const mid::TensorType sharded({rows, columns}, mid::Precision::F16(), mid::Layout::row_sharded(tiles));
    const mid::TensorType unsharded({rows, columns}, mid::Precision::F16(), mid::Layout::row_sharded(1));

    const std::array<mid::MidOperator, 2> operators = {mid::MidOperator::Gelu{},
                                                       mid::MidOperator::Add{graph::AddOptions{}}};
    for (const mid::MidOperator& op : operators) {
      const auto cycles = [&](const mid::TensorType& tensor) {
        const std::array<mid::TensorType, 1> inputs = {tensor};
        return MODEL.operator_cycles(op, pointwise_dispatch(), pointwise_requirements(tensor.format), inputs,
                                     tensor);
      };
      const std::uint64_t sharded_cycles = cycles(sharded);
      const std::uint64_t unsharded_cycles = cycles(unsharded);
      check(sharded_cycles <= unsharded_cycles, "case {}", case_index);
    }
  }
}

// Converting a matrix-product output grid into a row-partitioned,
// column-replicated grid costs at least as much from a grid whose row split
// differs from the destination's as from one whose row split matches.
PAVO_SCENARIO("cost", randomized_conversion_duty_penalizes_fragmented_spatial_work) {
  SeededRng rng(pavo_support::seed_from_tag("dutyfrag"));
  for (std::size_t case_index = 0; case_index < CASES; ++case_index) {
    const std::uint16_t row_partitions = power_of_two(rng.inclusive<std::uint32_t>(1, 4));
    const std::uint16_t column_partitions = power_of_two(rng.inclusive<std::uint32_t>(1, 4));
    const auto tiles = pavo_support::checked_mul<std::uint16_t>(row_partitions, column_partitions);
    check(tiles.has_value(), "case {}", case_index);
    const std::uint32_t larger = std::max(row_partitions, column_partitions);
    const std::uint32_t rows = times32(larger, rng.inclusive<std::uint32_t>(1, 4), case_index);
    const std::uint32_t columns = times32(times32(larger, rng.inclusive<std::uint32_t>(1, 4), case_index), 64, case_index);
    const graph::TensorShape shape{rows, columns};

    const mid::Layout fragmented =
        mid::Layout::engine_output_grid(64, *tiles, row_partitions, column_partitions, mid::GridOrder::ColumnsFast);
    const mid::Layout aligned =
        mid::Layout::engine_output_grid(64, *tiles, column_partitions, row_partitions, mid::GridOrder::ColumnsFast);
    const mid::Layout destination =
        mid::Layout::engine_output_replicated_grid(*tiles, column_partitions, row_partitions);

    const std::uint64_t fragmented_cycles =
        MODEL.rearrangement_cost(shape, mid::Precision::F16(), fragmented, destination).cycles;
    const std::uint64_t aligned_cycles =
        MODEL.rearrangement_cost(shape, mid::Precision::F16(), aligned, destination).cycles;
    check(fragmented_cycles >= aligned_cycles, "case {}: fragmented={} aligned={}", case_index, fragmented_cycles,
          aligned_cycles);
  }
}

// A calibration returns the recorded cycles for the recorded specification and
// scales them for another specialisation of the same family: with every
// element count doubled, exactly twice the cycles, even past 32 bits.
PAVO_SCENARIO("cost", randomized_calibrations_preserve_exact_specialization_cycles) {
  SeededRng rng(pavo_support::seed_from_tag("calibrat"));
  for (std::size_t case_index = 0; case_index < CASES; ++case_index) {
    const auto elements = rng.inclusive<std::uint64_t>(1, 1'048'576);
    const auto cycles = rng.inclusive<std::uint32_t>(1, 4'294'967'295U);

    const auto calibration = KernelCalibration::from_database(single_gemm_record(elements, cycles));
    if (!calibration) fail("case {}: calibration rejected: {}", case_index, calibration.error());

    check_eq(calibration->cycles("kernel", RECORDED_SPECIFICATION, elements),
             std::optional<std::uint64_t>(cycles), "case {}", case_index);

    const std::uint64_t input0 = times(2, times(2, elements, case_index), case_index);
    const std::uint64_t input1 = times(2, times(3, elements, case_index), case_index);
    const std::uint64_t output = times(2, elements, case_index);
    check_eq(calibration->gemm_cycles(QUERIED_SPECIFICATION, input0, input1, output),
             std::optional<std::uint64_t>(times(2, cycles, case_index)), "case {}", case_index);
  }
}

}  // namespace pavo_codegen::cost::tests
