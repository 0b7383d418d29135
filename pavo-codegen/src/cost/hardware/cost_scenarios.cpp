// Self-check scenarios of the calibrated hardware cost model and its kernel
// calibration, called directly without planning a graph.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"
#include "pavo_profile/calibration.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::cost::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::fail;
using pavo_support::SeededRng;

namespace {

constexpr std::size_t CASES = 32;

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
