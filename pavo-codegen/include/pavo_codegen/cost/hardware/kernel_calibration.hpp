#pragma once
// Measured kernel cycles that replace the hardware cost model's formulas.
//
// A calibration is loaded once from a profiling run's records
// (KernelCalibration::from_database) and then only read. Its keys are the
// texts under which the cost model asks:
//
//   kernel symbol                         kernel key                           elements
//   "pavo_stack_copy_u64"                 "LocalCopy:" + pattern               bytes
//   "pavo_stack_gelu_exact_f16",
//   "pavo_stack_gelu_output_to_left_f16"  "Planned(Gelu)"                      output elements
//   "pavo_stack_reduce_sum_<n>_f16"       "Planned(ReductionSum { inputs: <n> })"  output elements
//   any                                   "Planned(" + Gemm kernel text + ")"  output elements of one call
//
// A matrix-product kernel of a size that was never measured is estimated from
// the measured calls of its family (its kernel key before
// ", inner_block:") by proportional scaling. Every lookup answers "nothing"
// when there is no measurement; the caller then uses its formula.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pavo_profile/calibration.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// One measured matrix-product call, usable for scaling to other sizes of the
// same family.
struct GemmCalibrationSample {
  std::string family;  // the kernel key before ", inner_block:"
  std::uint64_t input0_elements = 0;
  std::uint64_t input1_elements = 0;
  std::uint64_t output_elements = 0;
  std::uint64_t cycles = 0;  // the measurement's 95th-percentile cycles

  PAVO_RECORD(GemmCalibrationSample, family, input0_elements, input1_elements, output_elements, cycles)
};

// (kernel symbol, kernel key text, elements): ordered by kernel, then
// kernel key, then elements.
using CalibrationEntry = std::tuple<std::string, std::string, std::uint64_t>;

struct KernelCalibration {
  std::map<CalibrationEntry, std::uint64_t, std::less<>> measurements;
  std::vector<GemmCalibrationSample> gemm_samples;  // in database order, never merged

  // Loads a profiling run's records. Fails with "unsupported kernel
  // calibration schema" unless the schema version is 1, then with "kernel
  // calibration targets another device" unless the target is "pavo21".
  // A measurement keyed by "kernelSpec" with a numeric "outputElements" is
  // stored under that kernel key and count; else one keyed by "pattern"
  // with a numeric "bytes" under "LocalCopy:" + pattern and the byte count;
  // any other is skipped. A repeated key keeps the larger p95. A measurement
  // whose kernel key starts with "Planned(Gemm {" and that has numeric
  // "input0Elements" and "input1Elements" also becomes a sample.
  [[nodiscard]] static std::expected<KernelCalibration, std::string> from_database(
      const pavo_profile::CalibrationDatabase& database);

  // The exact measurement of the kernel under the kernel key and count.
  [[nodiscard]] std::optional<std::uint64_t> cycles(std::string_view kernel, std::string_view specification,
                                                    std::uint64_t elements) const;

  // The largest measurement of the specification and count over every kernel
  // symbol. Walks the measurements once.
  [[nodiscard]] std::optional<std::uint64_t> cycles_for_specification(std::string_view specification,
                                                                      std::uint64_t elements) const;

  // The measured cycles of the local copy kernel for the pattern and byte count.
  [[nodiscard]] std::optional<std::uint64_t> local_copy_cycles(std::string_view pattern, std::uint64_t bytes) const;

  // The cycles of one matrix-product call with the given operand and output
  // element counts: an exact measurement of the specification at that output
  // count wins (whatever its input counts); otherwise the least estimate over
  // the family's samples, where a sample estimates
  //   max(sample cycles, max over the three counts of ceil(sample cycles x requested / measured))
  // with the product saturating. A sample that measured a zero count cannot
  // be scaled and is passed over. Nothing when no sample serves.
  [[nodiscard]] std::optional<std::uint64_t> gemm_cycles(std::string_view specification,
                                                         std::uint64_t input0_elements,
                                                         std::uint64_t input1_elements,
                                                         std::uint64_t output_elements) const;

  // KernelCalibration { measurements: {..}, gemm_samples: [..] }
  PAVO_RECORD(KernelCalibration, measurements, gemm_samples)
};

// The family of a matrix-product specification: the text before the first
// ", inner_block:", or the whole text when it has none.
[[nodiscard]] std::string_view gemm_specification_family(std::string_view specification) noexcept;

// The named dimension as an unsigned 64-bit decimal number (digits only);
// nothing when it is absent, empty, not all digits, or too large.
[[nodiscard]] std::optional<std::uint64_t> dimension(
    const std::map<std::string, std::string, std::less<>>& dimensions, std::string_view key);

}  // namespace pavo_codegen::cost
