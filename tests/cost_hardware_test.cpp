// Unit tests of the calibrated hardware cost model: kernel calibration loading
// and lookups.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/cost.hpp"
#include "pavo_profile/calibration.hpp"
#include "pavo_support/debug_text.hpp"

namespace {

using namespace pavo_codegen::cost;
using pavo_profile::CalibrationDatabase;
using pavo_profile::CalibrationKey;
using pavo_profile::CalibrationMeasurement;
using Dimensions = std::map<std::string, std::string, std::less<>>;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

const std::string GEMM_64 =
    "Planned(Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Interleaved, inner_block: 64, "
    "output_columns: 32 })";
const std::string GEMM_128 =
    "Planned(Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Interleaved, inner_block: 128, "
    "output_columns: 32 })";
const std::string GEMM_FAMILY = "Planned(Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Interleaved";
const std::string OTHER_FAMILY_128 =
    "Planned(Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Interleaved, inner_block: 128, "
    "output_columns: 32 })";

CalibrationMeasurement measurement(std::string kernel, Dimensions dimensions, std::uint32_t p95) {
  return CalibrationMeasurement{
      .key = CalibrationKey{std::move(kernel), std::move(dimensions)},
      .samples = 10,
      .minimum_cycles = 1,
      .median_cycles = p95 / 2,
      .p95_cycles = p95,
      .maximum_cycles = p95,
  };
}

// A GEMM call measured at the given element counts.
CalibrationMeasurement gemm(const std::string& specification, std::uint64_t input0, std::uint64_t input1,
                            std::uint64_t output, std::uint32_t p95) {
  return measurement("kernel",
                     {{"kernelSpec", specification},
                      {"outputElements", std::to_string(output)},
                      {"input0Elements", std::to_string(input0)},
                      {"input1Elements", std::to_string(input1)}},
                     p95);
}

CalibrationDatabase database(std::vector<CalibrationMeasurement> measurements) {
  return CalibrationDatabase{
      .schema_version = 1,
      .target = "pavo21",
      .build_id = "test",
      .clock_hz = 1'500'000'000,
      .measurements = std::move(measurements),
  };
}

KernelCalibration load(std::vector<CalibrationMeasurement> measurements) {
  auto calibration = KernelCalibration::from_database(database(std::move(measurements)));
  EXPECT_TRUE(calibration.has_value()) << (calibration ? "" : calibration.error());
  return calibration.value_or(KernelCalibration{});
}

// ---- loading ----------------------------------------------------------------

TEST(KernelCalibrationLoad, ChecksTheSchemaBeforeTheTarget) {
  struct Case {
    std::uint32_t schema;
    std::string target;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {2, "other", "unsupported kernel calibration schema"},
      {0, "pavo21", "unsupported kernel calibration schema"},
      {1, "other", "kernel calibration targets another device"},
      {1, "PAVO21", "kernel calibration targets another device"},
      {1, "pavo21", std::nullopt},
  };
  for (const Case& c : cases) {
    CalibrationDatabase records = database({gemm(GEMM_64, 2, 3, 1, 5)});
    records.schema_version = c.schema;
    records.target = c.target;
    const auto result = KernelCalibration::from_database(records);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.schema << " " << c.target;
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->measurements.size(), 1U);
    }
  }
}

TEST(KernelCalibrationLoad, RepeatedKeysKeepTheLargerP95) {
  const KernelCalibration calibration = load({
      measurement("k", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", "100"}}, 40),
      measurement("k", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", "100"}}, 90),
      measurement("k", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", "100"}}, 70),
      // Same specification and count under another kernel: a key of its own.
      measurement("j", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", "100"}}, 10),
  });
  EXPECT_EQ(calibration.measurements.size(), 2U);
  EXPECT_EQ(calibration.cycles("k", "Planned(Gelu)", 100), 90U);
  EXPECT_EQ(calibration.cycles("j", "Planned(Gelu)", 100), 10U);
  EXPECT_EQ(calibration.cycles("k", "Planned(Gelu)", 101), std::nullopt);
  EXPECT_EQ(calibration.cycles_for_specification("Planned(Gelu)", 100), 90U);
  EXPECT_EQ(calibration.cycles_for_specification("Planned(Gelu)", 99), std::nullopt);
}

TEST(KernelCalibrationLoad, StoresUnderTheSpecificationOrTheCopyPatternOrSkips) {
  const KernelCalibration calibration = load({
      // An unparsable output count and no pattern: skipped.
      measurement("a", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", "12x"}}, 1),
      // An unparsable output count, but a copy pattern: stored as a copy.
      measurement("b", {{"kernelSpec", "Planned(Gelu)"}, {"outputElements", ""}, {"pattern", "Strided"}, {"bytes", "64"}},
                  2),
      // Both present: the specification wins.
      measurement("c", {{"kernelSpec", "Planned(Add)"}, {"outputElements", "8"}, {"pattern", "P"}, {"bytes", "64"}}, 3),
      // A pattern without a numeric byte count: skipped.
      measurement("d", {{"pattern", "Contiguous"}, {"bytes", "-4"}}, 4),
      // Nothing to key on: skipped.
      measurement("e", {{"outputElements", "8"}}, 5),
      measurement("pavo_stack_copy_u64", {{"pattern", "Contiguous"}, {"bytes", "4096"}}, 6),
  });
  using Entry = CalibrationEntry;
  const std::map<Entry, std::uint64_t, std::less<>> expected = {
      {Entry{"b", "LocalCopy:Strided", 64}, 2},
      {Entry{"c", "Planned(Add)", 8}, 3},
      {Entry{"pavo_stack_copy_u64", "LocalCopy:Contiguous", 4096}, 6},
  };
  EXPECT_EQ(calibration.measurements, expected);
  EXPECT_TRUE(calibration.gemm_samples.empty());
  EXPECT_EQ(calibration.local_copy_cycles("Contiguous", 4096), 6U);
  EXPECT_EQ(calibration.local_copy_cycles("Contiguous", 4095), std::nullopt);
  EXPECT_EQ(calibration.local_copy_cycles("Strided", 64), std::nullopt);  // measured under another kernel
}

TEST(KernelCalibrationLoad, SamplesOnlyGemmRecordsWithBothInputCountsNeverMerged) {
  const KernelCalibration calibration = load({
      gemm(GEMM_64, 200, 300, 100, 50),
      gemm(GEMM_64, 200, 300, 100, 60),  // the same key again: a sample of its own
      measurement("kernel", {{"kernelSpec", GEMM_128}, {"outputElements", "100"}, {"input0Elements", "5"}}, 7),
      measurement("kernel",
                  {{"kernelSpec", "Planned(Gelu)"},
                   {"outputElements", "100"},
                   {"input0Elements", "5"},
                   {"input1Elements", "5"}},
                  8),
  });
  const std::vector<GemmCalibrationSample> expected = {
      {GEMM_FAMILY, 200, 300, 100, 50},
      {GEMM_FAMILY, 200, 300, 100, 60},
  };
  EXPECT_EQ(calibration.gemm_samples, expected);
  EXPECT_EQ(calibration.cycles("kernel", GEMM_64, 100), 60U);
  EXPECT_EQ(calibration.cycles("kernel", GEMM_128, 100), 7U);  // stored, but no sample
}

TEST(KernelCalibrationLoad, ParsesDimensionsAsPlainUnsignedDecimals) {
  const Dimensions dimensions = {
      {"zero", "0"},        {"max", "18446744073709551615"}, {"over", "18446744073709551616"},
      {"empty", ""},        {"sign", "+5"},                  {"negative", "-5"},
      {"space", " 5"},      {"hex", "0x10"},                 {"leading", "007"},
  };
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"zero", 0},           {"max", U64_MAX},          {"over", std::nullopt},  {"empty", std::nullopt},
      {"sign", std::nullopt}, {"negative", std::nullopt}, {"space", std::nullopt}, {"hex", std::nullopt},
      {"leading", 7},        {"absent", std::nullopt},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(dimension(dimensions, key), value) << key;
}

TEST(KernelCalibrationLoad, FamilyIsTheTextBeforeTheInnerBlock) {
  EXPECT_EQ(gemm_specification_family(GEMM_64), GEMM_FAMILY);
  EXPECT_EQ(gemm_specification_family(GEMM_128), GEMM_FAMILY);
  EXPECT_EQ(gemm_specification_family("Planned(Gelu)"), "Planned(Gelu)");
  EXPECT_EQ(gemm_specification_family("a, inner_block: 1, inner_block: 2"), "a");
  EXPECT_EQ(gemm_specification_family(""), "");
}

// ---- GEMM estimates ----------------------------------------------------------

TEST(KernelCalibrationGemm, ExactMeasurementWinsOverScaling) {
  const KernelCalibration calibration = load({
      gemm(GEMM_64, 200, 300, 100, 50),
      gemm(GEMM_128, 1, 1, 100, 9),  // exact for output count 100, whatever the inputs
      measurement("other", {{"kernelSpec", GEMM_128}, {"outputElements", "100"}}, 11),
  });
  EXPECT_EQ(calibration.gemm_cycles(GEMM_128, 400, 600, 100), 11U);  // the largest over kernels
  EXPECT_EQ(calibration.gemm_cycles(GEMM_64, 5, 5, 100), 50U);
}

TEST(KernelCalibrationGemm, ScalesFromTheFamily) {
  struct Case {
    const char* name;
    std::vector<CalibrationMeasurement> records;
    std::string specification;
    std::uint64_t input0, input1, output;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"twice the inputs, same output: twice the cycles", {gemm(GEMM_64, 200, 300, 100, 50)}, GEMM_128, 400, 600, 100,
       100},
      {"the largest ratio wins, rounded up", {gemm(GEMM_64, 3, 3, 3, 10)}, GEMM_128, 4, 1, 2, 14},
      {"two samples give the smaller estimate",
       {gemm(GEMM_64, 200, 300, 100, 50), gemm(GEMM_64, 400, 600, 100, 70)}, GEMM_128, 400, 600, 100, 70},
      {"two samples give the smaller estimate, either order",
       {gemm(GEMM_64, 400, 600, 100, 70), gemm(GEMM_64, 200, 300, 100, 50)}, GEMM_128, 400, 600, 100, 70},
      {"smaller in every count: the sample's own cycles", {gemm(GEMM_64, 200, 300, 100, 50)}, GEMM_128, 2, 3, 1, 50},
      {"zero requested counts: never below the sample", {gemm(GEMM_64, 200, 300, 100, 50)}, GEMM_128, 0, 0, 0, 50},
      {"another family gives nothing", {gemm(GEMM_64, 200, 300, 100, 50)}, OTHER_FAMILY_128, 400, 600, 100,
       std::nullopt},
      {"no samples at all", {}, GEMM_128, 400, 600, 100, std::nullopt},
      {"a sample with a zero measured count is passed over",
       {gemm(GEMM_64, 0, 300, 100, 5), gemm(GEMM_64, 200, 300, 100, 50)}, GEMM_128, 400, 600, 100, 100},
      {"only zero-count samples give nothing", {gemm(GEMM_64, 200, 300, 0, 5)}, GEMM_128, 400, 600, 100,
       std::nullopt},
      {"the product saturates", {gemm(GEMM_64, 1, 1, 1, 4'294'967'295U)}, GEMM_128, U64_MAX, 1, 1, U64_MAX},
      {"wider than 32 bits without saturating", {gemm(GEMM_64, 2, 3, 1, 4'294'967'295U)}, GEMM_128, 4, 6, 2,
       2 * 4'294'967'295ULL},
  };
  for (const Case& c : cases) {
    const KernelCalibration calibration = load(c.records);
    EXPECT_EQ(calibration.gemm_cycles(c.specification, c.input0, c.input1, c.output), c.expected) << c.name;
  }
}

}  // namespace
