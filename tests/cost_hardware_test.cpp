// Unit tests of the calibrated hardware cost model: kernel calibration loading
// and lookups, the golden prices of the uncalibrated model, the calibrated
// kernel terms, and the guards against plans that describe no real work.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/cost.hpp"
#include "pavo_codegen/estimate/gemm_exchange.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_profile/calibration.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::cost {
inline void PrintTo(const RearrangementCost& cost, std::ostream* out) { *out << pavo_support::debug_text(cost); }
inline void PrintTo(const ExchangeFootprint& footprint, std::ostream* out) {
  *out << pavo_support::debug_text(footprint);
}
}  // namespace pavo_codegen::cost

namespace {

using namespace pavo_codegen::cost;
namespace mid = pavo_codegen::mid;
namespace graph = pavo_codegen::graph;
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

// ---- the uncalibrated model ----------------------------------------------------

const mid::Precision F16 = mid::Precision::F16();
const mid::Precision F32 = mid::Precision::F32();

mid::Layout one_tile() { return mid::Layout::row_major(mid::TensorTiling::replicated(1)); }

mid::OperatorRequirements requirements_for(std::vector<mid::TensorType> inputs, const mid::TensorType& output) {
  std::vector<mid::OperandRequirement> operands;
  for (const mid::TensorType& input : inputs) operands.emplace_back(input.format, 8);
  return mid::OperatorRequirements{std::move(operands), mid::OperandRequirement(output.format, 8),
                                   mid::OutputAliasing::Fresh(), {}};
}

const mid::MidOperator GEMM = mid::MidOperator::Gemm{graph::GemmOptions{}, F16, mid::AccumulationPrecision::F32};

mid::OperatorDispatch::BlockedGemm blocked(const mid::MidOperator& op = GEMM) {
  return *mid::default_dispatch(op).get_if<mid::OperatorDispatch::BlockedGemm>();
}

// Prices `op` with its default dispatch unless one is given, with requirements
// matching the inputs as given.
std::uint64_t price(const Pavo21CostModel& model, const mid::MidOperator& op, std::vector<mid::TensorType> inputs,
                    const mid::TensorType& output, std::optional<mid::OperatorDispatch> dispatch = std::nullopt) {
  const mid::OperatorRequirements requirements = requirements_for(inputs, output);
  return model.operator_cycles(op, dispatch.value_or(mid::default_dispatch(op)), requirements, inputs, output);
}

mid::TensorType on_one_tile(graph::TensorShape shape, mid::Precision precision = F16) {
  return mid::TensorType(std::move(shape), precision, one_tile());
}

TEST(Pavo21CostModel, GoldenPricesWithoutCalibration) {
  const Pavo21CostModel model{};
  const mid::TensorType vector = on_one_tile({1000});
  EXPECT_EQ(price(model, mid::MidOperator::Add{graph::AddOptions{}}, {vector, vector}, vector), 74U);
  EXPECT_EQ(price(model, mid::MidOperator::Gelu{}, {vector}, vector), 261U);
  // 16,384 physical elements of two bytes, a quarter of them a cycle, plus one phase.
  const mid::TensorType heads({4, 64, 64}, F16, mid::Layout::head_sharded(4));
  EXPECT_EQ(price(model, mid::MidOperator::SplitHeads{graph::SplitHeadsOptions{4}}, {vector}, heads), 8'792U);
  // The largest shard of 1,000 bytes in F16 is 500 elements; 2,000 bytes in F32.
  EXPECT_EQ(model.cast_cycles(on_one_tile({500}), F32), 386U);

  EXPECT_EQ(reduction_kernel_cycles(nullptr, 6, 4, 100, 4), 136U + 86U);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(nullptr, 100), 24U);
  EXPECT_EQ(reduction_tree_critical_path(5, 2), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(reduction_tree_critical_path(16, 4), (std::pair<std::uint64_t, std::uint64_t>{2, 6}));
  EXPECT_EQ(reduction_tree_critical_path(6, 4), (std::pair<std::uint64_t, std::uint64_t>{2, 4}));
  EXPECT_EQ(reduction_tree_critical_path(1, 4), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(reduction_tree_critical_path(8, 1), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // Converting to the same layout: one routed fragment, the largest shard
  // (2 x 16 x 2 = 64 bytes) copied locally in one call, no exchange code.
  const mid::Layout rows = mid::Layout::row_sharded(4);
  EXPECT_EQ(model.rearrangement_cost({8, 16}, F16, rows, rows), (RearrangementCost{126 + 8 + 11, 0}));
  // A layout that cannot hold the shape cannot be converted.
  EXPECT_EQ(model.rearrangement_cost({7, 16}, F16, rows, mid::Layout::row_sharded(0)),
            (RearrangementCost{INFEASIBLE_COST, INFEASIBLE_COST}));
}

TEST(Pavo21CostModel, SpatialOccupancyOfTheLargestShard) {
  // 10 rows over 4 tiles: the largest shard has 3 rows, an average one 2.5.
  const SpatialOccupancy occupancy =
      SpatialOccupancy::for_output(mid::TensorType({10, 16}, F16, mid::Layout::row_sharded(4)));
  EXPECT_EQ(occupancy, (SpatialOccupancy{40, 48}));
  EXPECT_EQ(occupancy.latency_work(), 48U);
  EXPECT_THROW((void)(SpatialOccupancy{5, 4}.latency_work()), pavo_support::InvariantViolation);
}

// A one-tile F16 product [2, 64] x [64, 64] with the default dispatch (inner
// block 64, column block 64): 128 output elements x 2 x 64 / 128 = 128
// arithmetic cycles; weights 64 x 64 x 2 = 8,192 bytes, read at 8 a cycle
// from standard memory or 16 from interleaved memory; one kernel call (11);
// nothing travels.
TEST(Pavo21CostModel, OneTileGemmByHand) {
  const Pavo21CostModel model{};
  const mid::TensorType left = on_one_tile({2, 64});
  const mid::TensorType output = on_one_tile({2, 64});
  mid::TensorType weights = on_one_tile({64, 64});
  EXPECT_EQ(price(model, GEMM, {left, weights}, output), 1'024U + 11U);
  weights.format.layout.memory_class = mid::MemoryClass::Pavo21Interleaved;
  EXPECT_EQ(price(model, GEMM, {left, weights}, output), 512U + 11U);
  // Without weights the feed saturates the price.
  EXPECT_GE(price(model, GEMM, {left}, output), U64_MAX / 8);
}

TEST(Pavo21CostModel, GemmWhoseMemoryDoesNotFitIsInfeasible) {
  const Pavo21CostModel model{};
  const mid::TensorType big = on_one_tile({1024, 1024}, F32);
  const mid::MidOperator op = mid::MidOperator::Gemm{graph::GemmOptions{}, F32, mid::AccumulationPrecision::F32};
  EXPECT_GE(price(model, op, {big, big}, big), INFEASIBLE_COST);
}

// Footprints of blocked products whose weights sit on tile 0 only: tile 1 of
// a two-tile output must receive all 50 x 400 F16 weights, 40,000 bytes.
TEST(Pavo21CostModel, ExchangeFootprints) {
  const Pavo21CostModel model{};
  const mid::TensorType left({2, 50}, F16, mid::Layout::row_sharded(2));
  const mid::TensorType weights = on_one_tile({50, 400});
  const mid::TensorType output({2, 400}, F16, mid::Layout::row_sharded(2));
  const std::array<mid::TensorType, 2> inputs = {left, weights};
  const mid::OperatorRequirements requirements = requirements_for({left, weights}, output);

  mid::OperatorDispatch::BlockedGemm gemm = blocked();
  // One inner block of 64 covers the 50 inner elements: one phase, ceil(40,000 / 16,592) = 3 chunks.
  EXPECT_EQ(model.operator_exchange_footprint(GEMM, gemm, requirements, inputs, output), (ExchangeFootprint{1, 3}));
  // Four inner blocks of 16: four phases, each moving at least one chunk.
  gemm.inner_block = 16;
  EXPECT_EQ(model.operator_exchange_footprint(GEMM, gemm, requirements, inputs, output), (ExchangeFootprint{4, 4}));

  // Pointwise work exchanges nothing.
  const mid::MidOperator gelu = mid::MidOperator::Gelu{};
  const std::array<mid::TensorType, 1> one = {output};
  EXPECT_EQ(model.operator_exchange_footprint(gelu, mid::default_dispatch(gelu), requirements, one, output),
            ExchangeFootprint{});

  // Blocked attention without its key: the query's and the result's phases, no chunks.
  const mid::OperatorDispatch attention = mid::OperatorDispatch::BlockedAttention{
      mid::TileKernelSpec::Gelu{}, mid::TileKernelSpec::Gelu{}, 64, 64, 64, 64};
  const mid::MidOperator flash =
      mid::MidOperator::FlashAttention{graph::AttentionOptions{}, mid::AccumulationPrecision::F32};
  EXPECT_EQ(model.operator_exchange_footprint(flash, attention, requirements, one, output), (ExchangeFootprint{2, 0}));
}

// With the planning cache, and through the memoising wrapper that keeps one,
// the model answers exactly as without it; each distinct product's remote
// bytes are remembered once, whatever asks for them.
TEST(Pavo21CostModel, PlanningCacheKeepsEveryAnswer) {
  const Pavo21CostModel model{};
  const mid::TensorType left({2, 50}, F16, mid::Layout::row_sharded(2));
  const mid::TensorType output({2, 400}, F16, mid::Layout::row_sharded(2));
  const std::vector<mid::TensorType> weights = {on_one_tile({50, 400}),
                                                mid::TensorType({50, 400}, F16, mid::Layout::row_sharded(2)),
                                                mid::TensorType({50, 400}, F32, mid::Layout::row_sharded(2))};
  Pavo21PlanningCache cache;
  const MemoizedCostModel wrapper(model, 4);
  for (const mid::TensorType& right : weights) {
    const std::array<mid::TensorType, 2> inputs = {left, right};
    const mid::OperatorRequirements requirements = requirements_for({left, right}, output);
    for (const std::uint32_t inner_block : {16U, 64U}) {
      mid::OperatorDispatch::BlockedGemm gemm = blocked();
      gemm.inner_block = inner_block;
      const std::uint64_t cycles = model.operator_cycles(GEMM, gemm, requirements, inputs, output);
      const ExchangeFootprint footprint = model.operator_exchange_footprint(GEMM, gemm, requirements, inputs, output);
      EXPECT_EQ(model.operator_cycles(GEMM, gemm, requirements, inputs, output, cache), cycles);
      EXPECT_EQ(model.operator_exchange_footprint(GEMM, gemm, requirements, inputs, output, cache), footprint);
      EXPECT_EQ(wrapper.operator_cycles(GEMM, gemm, requirements, inputs, output), cycles);
      EXPECT_EQ(wrapper.operator_exchange_footprint(GEMM, gemm, requirements, inputs, output), footprint);
      EXPECT_EQ(wrapper.operator_memory_estimate(GEMM, gemm, requirements, inputs, output),
                pavo_codegen::estimate::operator_memory_estimate(gemm, requirements, inputs, output));
    }
  }
  EXPECT_EQ(cache.size(), weights.size());
}

// The planning cache's remote bytes, asked in every order (the same product
// twice running, then alternating, then new ones), and from copies and moved
// caches, are the estimate's.
TEST(Pavo21CostModel, PlanningCacheRemoteBytesInAnyOrder) {
  const mid::TensorType left({4, 64}, F16, mid::Layout::row_sharded(4));
  const mid::TensorType output({4, 96}, F16, mid::Layout::row_sharded(4));
  const std::vector<std::array<mid::TensorType, 2>> products = {
      {left, on_one_tile({64, 96})},
      {left, mid::TensorType({64, 96}, F16, mid::Layout::row_sharded(4))},
      {left, mid::TensorType({64, 96}, F32, mid::Layout::row_sharded(4))},
      {on_one_tile({4, 64}), mid::TensorType({64, 96}, F16, mid::Layout::engine_right(64, 4))}};
  const auto expected = [&](std::size_t product) {
    return pavo_codegen::estimate::gemm_remote_bytes_per_tile(products[product], output);
  };
  const std::vector<std::size_t> order = {0, 0, 1, 0, 1, 1, 2, 3, 2, 0, 3, 3};
  Pavo21PlanningCache cache;
  for (const std::size_t product : order) {
    EXPECT_EQ(cache.gemm_remote_bytes_per_tile(products[product], output), expected(product)) << product;
  }
  EXPECT_EQ(cache.size(), products.size());

  Pavo21PlanningCache copy = cache;
  Pavo21PlanningCache assigned;
  assigned = copy;
  Pavo21PlanningCache moved = std::move(cache);
  for (const std::size_t product : order) {
    EXPECT_EQ(copy.gemm_remote_bytes_per_tile(products[product], output), expected(product)) << product;
    EXPECT_EQ(assigned.gemm_remote_bytes_per_tile(products[product], output), expected(product)) << product;
    EXPECT_EQ(moved.gemm_remote_bytes_per_tile(products[product], output), expected(product)) << product;
  }
  moved = std::move(copy);
  EXPECT_EQ(moved.gemm_remote_bytes_per_tile(products[2], output), expected(2));

  // Copies, and a cache moved from, answer on their own once the cache they
  // came from, or went to, is gone: none keeps pointing into its tables.
  auto source = std::make_optional<Pavo21PlanningCache>();
  (void)source->gemm_remote_bytes_per_tile(products[1], output);
  Pavo21PlanningCache copied(*source);
  Pavo21PlanningCache assigned_copy;
  assigned_copy = *source;
  Pavo21PlanningCache moved_from;
  (void)moved_from.gemm_remote_bytes_per_tile(products[3], output);
  {
    const Pavo21PlanningCache taken(std::move(moved_from));
    Pavo21PlanningCache assigned_taken;
    assigned_taken = std::move(*source);
  }
  source.reset();
  for (Pavo21PlanningCache* asked : {&copied, &assigned_copy, &moved_from}) {
    for (const std::size_t product : {std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(asked->gemm_remote_bytes_per_tile(products[product], output), expected(product)) << product;
    }
  }
}

// Conversions priced with the planning cache's tile groups, and through the
// wrapper that keeps the cache, cost what they cost without it, including
// the infeasible pairings with a layout that does not apply to the shape (the
// wrapper scales its answers by its capacity, as it always does).
TEST(Pavo21CostModel, PlanningCacheKeepsEveryConversionPrice) {
  const Pavo21CostModel model{};
  const std::vector<mid::Layout> layouts = {
      mid::Layout::row_major(mid::TensorTiling::replicated(4)),
      mid::Layout::row_sharded(4),
      mid::Layout::row_sharded(3),
      mid::Layout::engine_left(64, 4),
      mid::Layout::engine_right(64, 4),
      mid::Layout::row_major(
          mid::TensorTiling{4, 1, {mid::AxisTiling(mid::TensorAxis::FromStart(0), 4, 3, mid::Padding::Reject)}})};
  const graph::TensorShape shape({10, 96});
  Pavo21PlanningCache cache;
  const MemoizedCostModel wrapper(model, 4);
  std::size_t infeasible = 0;
  for (const mid::Layout& from : layouts) {
    for (const mid::Layout& to : layouts) {
      const RearrangementCost plain = model.rearrangement_cost(shape, F16, from, to);
      EXPECT_EQ(model.rearrangement_cost(shape, F16, from, to, cache), plain);
      EXPECT_EQ(wrapper.rearrangement_cost(shape, F16, from, to),
                scaled_rearrangement_cost(plain, 4, std::max(from.tiling.tile_count, to.tiling.tile_count)));
      if (plain.cycles == INFEASIBLE_COST) ++infeasible;
    }
  }
  EXPECT_EQ(infeasible, 2 * layouts.size() - 1);
}

// ---- calibrated kernel terms ---------------------------------------------------

std::string planned(const mid::TileKernelSpec& kernel) { return "Planned(" + pavo_support::debug_text(kernel) + ")"; }

mid::OperatorDispatch::BlockedGemm blocked_with(std::uint32_t inner_block, std::uint32_t column_block) {
  mid::OperatorDispatch::BlockedGemm gemm = blocked();
  gemm.inner_block = inner_block;
  gemm.output_column_block = column_block;
  for (mid::TileKernelSpec* kernel : {&gemm.initialize, &gemm.accumulate}) {
    auto* spec = kernel->get_if<mid::TileKernelSpec::Gemm>();
    spec->inner_block = inner_block;
    spec->output_columns = column_block;
  }
  return gemm;
}

// Measures both kernels of `gemm` for calls of two rows: 128 output elements.
std::shared_ptr<const KernelCalibration> measured_kernels(const mid::OperatorDispatch::BlockedGemm& gemm,
                                                          bool with_accumulate) {
  auto calibration = std::make_shared<KernelCalibration>();
  calibration->measurements[{"init", planned(gemm.initialize), 128}] = 100;
  if (with_accumulate) calibration->measurements[{"acc", planned(gemm.accumulate), 128}] = 70;
  return calibration;
}

TEST(Pavo21CostModel, EngineKernelCyclesFromCalibration) {
  // Output 128 elements per tile in 64 columns: calls of 2 rows; k 96 makes two inner calls.
  const auto inner48 = blocked_with(48, 64);
  const auto full = measured_kernels(inner48, true);
  EXPECT_EQ(engine_kernel_cycles(full.get(), inner48, 128, 64, 96), 100U + 70U);
  // Two column blocks double it.
  EXPECT_EQ(engine_kernel_cycles(full.get(), inner48, 256, 128, 96), 2 * (100U + 70U));
  // One inner call needs no accumulating kernel, measured or not.
  const auto initialize_only = measured_kernels(inner48, false);
  EXPECT_EQ(engine_kernel_cycles(initialize_only.get(), inner48, 128, 64, 48), 100U);
  EXPECT_EQ(engine_kernel_cycles(initialize_only.get(), inner48, 128, 64, 96), std::nullopt);
  // Blocks that are not whole multiples of 16 are never calibrated.
  const auto inner40 = blocked_with(40, 64);
  EXPECT_EQ(engine_kernel_cycles(measured_kernels(inner40, true).get(), inner40, 128, 64, 80), std::nullopt);
  // Nothing without a calibration, without output columns, or for other dispatches.
  EXPECT_EQ(engine_kernel_cycles(nullptr, inner48, 128, 64, 96), std::nullopt);
  EXPECT_EQ(engine_kernel_cycles(full.get(), inner48, 128, 0, 96), std::nullopt);
  EXPECT_EQ(engine_kernel_cycles(full.get(), mid::default_dispatch(mid::MidOperator::Gelu{}), 128, 64, 96),
            std::nullopt);
}

TEST(Pavo21CostModel, CalibrationReplacesKernelFormulas) {
  auto calibration = std::make_shared<KernelCalibration>();
  calibration->measurements[{"pavo_stack_gelu_exact_f16", "Planned(Gelu)", 1000}] = 5;
  calibration->measurements[{"pavo_stack_reduce_sum_4_f16", "Planned(ReductionSum { inputs: 4 })", 100}] = 7;
  calibration->measurements[{"pavo_stack_copy_u64", "LocalCopy:Contiguous", 100}] = 9;
  const Pavo21CostModel model{calibration};

  const mid::TensorType vector = on_one_tile({1000});
  EXPECT_EQ(price(model, mid::MidOperator::Gelu{}, {vector}, vector), 5U);
  // An input required in another layout selects the converting kernel, which is not measured.
  const mid::MidOperator gelu = mid::MidOperator::Gelu{};
  mid::OperatorRequirements requirements = requirements_for({vector}, vector);
  requirements.inputs.front().format.layout = mid::Layout::row_sharded(1);
  const std::array<mid::TensorType, 1> inputs = {vector};
  EXPECT_EQ(model.operator_cycles(gelu, mid::default_dispatch(gelu), requirements, inputs, vector), 261U);
  // Another size is not measured either.
  const mid::TensorType other = on_one_tile({999});
  EXPECT_EQ(price(model, mid::MidOperator::Gelu{}, {other}, other), 261U);

  // The first level is measured; the second (two inputs) falls back to 86.
  EXPECT_EQ(reduction_kernel_cycles(calibration.get(), 6, 4, 100, 4), 7U + 86U);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(calibration.get(), 100), 9U);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(calibration.get(), 101), 24U);
}

// ---- guards -----------------------------------------------------------------------

mid::OperatorDispatch::BlockedGemm parallel(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner,
                                            std::uint16_t fan_in) {
  mid::OperatorDispatch::BlockedGemm gemm = blocked();
  gemm.distribution = mid::GemmDistribution::ParallelReduction{rows, columns, inner, fan_in};
  return gemm;
}

// The planning cache answers every operator question (cycles, exchange
// footprint and memory estimate) as the model does without it, whichever
// questions and models came before: the same question under another
// calibration, or under a calibration made after an earlier one was
// released, is priced anew.
TEST(Pavo21CostModel, PlanningCacheKeepsCyclesFootprintsAndMemoryPerCalibration) {
  const auto measured_gelu = [](std::uint64_t cycles) {
    auto calibration = std::make_shared<KernelCalibration>();
    calibration->measurements[{"pavo_stack_gelu_exact_f16", "Planned(Gelu)", 1000}] = cycles;
    return calibration;
  };
  const std::vector<Pavo21CostModel> models = {Pavo21CostModel{}, Pavo21CostModel{measured_gelu(5)},
                                               Pavo21CostModel{measured_gelu(9)}};

  struct Question {
    mid::MidOperator op;
    mid::OperatorDispatch dispatch;
    mid::OperatorRequirements requirements;
    std::vector<mid::TensorType> inputs;
    mid::TensorType output;
  };
  const mid::MidOperator gelu = mid::MidOperator::Gelu{};
  const mid::TensorType vector = on_one_tile({1000});
  mid::OperatorRequirements relaid = requirements_for({vector}, vector);
  relaid.inputs.front().format.layout = mid::Layout::row_sharded(1);
  const mid::TensorType left({4, 96}, F16, mid::Layout::row_sharded(4));
  const mid::TensorType right({96, 128}, F16, mid::Layout::row_sharded(4));
  const mid::TensorType product({4, 128}, F16, mid::Layout::row_sharded(4));
  mid::OperatorRequirements streamed = requirements_for({left, right}, product);
  streamed.inputs.back().materialization = mid::OperandMaterialization::DispatchSlices;
  const std::vector<Question> questions = {
      {gelu, mid::default_dispatch(gelu), requirements_for({vector}, vector), {vector}, vector},
      {gelu, mid::default_dispatch(gelu), relaid, {vector}, vector},
      {GEMM, blocked_with(48, 64), requirements_for({left, right}, product), {left, right}, product},
      {GEMM, blocked_with(16, 64), requirements_for({left, right}, product), {left, right}, product},
      {GEMM, blocked_with(16, 64), streamed, {left, right}, product},
      {GEMM, parallel(1, 1, 4, 2), requirements_for({left, right}, product), {left, right}, product},
  };
  const auto plain = [](const Pavo21CostModel& model, const Question& q) {
    return model.operator_cycles(q.op, q.dispatch, q.requirements, q.inputs, q.output);
  };

  Pavo21PlanningCache cache;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t m = 0; m < models.size(); ++m) {
      for (std::size_t i = 0; i < questions.size(); ++i) {
        const Question& q = questions[i];
        EXPECT_EQ(models[m].operator_cycles(q.op, q.dispatch, q.requirements, q.inputs, q.output, cache),
                  plain(models[m], q))
            << "model " << m << ", question " << i;
        EXPECT_EQ(models[m].operator_exchange_footprint(q.op, q.dispatch, q.requirements, q.inputs, q.output, cache),
                  models[m].operator_exchange_footprint(q.op, q.dispatch, q.requirements, q.inputs, q.output))
            << "model " << m << ", question " << i;
        EXPECT_EQ(models[m].operator_memory_estimate(q.op, q.dispatch, q.requirements, q.inputs, q.output, cache),
                  pavo_codegen::estimate::operator_memory_estimate(q.dispatch, q.requirements, q.inputs, q.output))
            << "model " << m << ", question " << i;
      }
    }
  }
  // The four matrix products are remembered, per calibration.
  EXPECT_EQ(cache.operator_questions(), models.size() * 4);
  // The calibrations do tell the first question apart.
  EXPECT_NE(plain(models[1], questions[0]), plain(models[2], questions[0]));
  EXPECT_NE(plain(models[0], questions[0]), plain(models[1], questions[0]));

  // A copy and a moved cache answer alike, the moved-from one after it is
  // given a cache again, whatever question each was asked last.
  Pavo21PlanningCache copy = cache;
  Pavo21PlanningCache moved = std::move(copy);
  copy = cache;
  for (std::size_t i = questions.size(); i-- > 0;) {
    const Question& q = questions[i];
    for (Pavo21PlanningCache* asked : {&cache, &copy, &moved}) {
      EXPECT_EQ(models[2].operator_cycles(q.op, q.dispatch, q.requirements, q.inputs, q.output, *asked),
                plain(models[2], q))
          << "question " << i;
      EXPECT_EQ(models[0].operator_memory_estimate(q.op, q.dispatch, q.requirements, q.inputs, q.output, *asked),
                pavo_codegen::estimate::operator_memory_estimate(q.dispatch, q.requirements, q.inputs, q.output))
          << "question " << i;
    }
  }

  // A calibration released after pricing, then another one made.
  for (const std::uint64_t cycles : {3U, 4U}) {
    const Pavo21CostModel passing{measured_gelu(cycles)};
    const Question& q = questions[0];
    EXPECT_EQ(passing.operator_cycles(q.op, q.dispatch, q.requirements, q.inputs, q.output, cache), cycles);
  }
}

TEST(Pavo21CostModel, GuardsAgainstPlansThatDescribeNoWork) {
  const Pavo21CostModel model{};
  const mid::TensorType left = on_one_tile({2, 128});
  const mid::TensorType weights = on_one_tile({128, 64});
  const mid::TensorType output = on_one_tile({2, 64});

  struct Case {
    const char* name;
    mid::OperatorDispatch::BlockedGemm dispatch;
  };
  auto zero_inner = blocked();
  zero_inner.inner_block = 0;
  auto zero_columns = blocked();
  zero_columns.output_column_block = 0;
  const std::vector<Case> infeasible = {
      {"zero inner block", zero_inner},
      {"zero output column block", zero_columns},
      {"zero inner partitions", parallel(1, 1, 0, 2)},
      {"zero row partitions", parallel(0, 1, 2, 2)},
      {"zero column partitions", parallel(1, 0, 2, 2)},
      {"fan-in 1 over two partitions", parallel(1, 1, 2, 1)},
      {"fan-in 0 over two partitions", parallel(1, 1, 2, 0)},
  };
  for (const Case& c : infeasible) EXPECT_EQ(price(model, GEMM, {left, weights}, output, c.dispatch), INFEASIBLE_COST) << c.name;
  // One inner partition needs no tree: any fan-in is priced.
  EXPECT_LT(price(model, GEMM, {left, weights}, output, parallel(1, 1, 1, 0)), INFEASIBLE_COST);

  // Blocked standard weights whose inner axis claims no partitions: no owner
  // to divide among (counted as one), and a layout that holds nothing, so
  // the price saturates instead of failing.
  mid::TensorType no_owners({128, 64}, F16,
                            mid::Layout{mid::ElementOrder::Engine(mid::EngineOrder::RightBlocked(64)),
                                        mid::TensorTiling{1, 1, {mid::AxisTiling(mid::TensorAxis::FromEnd(2), 0, 64,
                                                                                 mid::Padding::Zero)}},
                                        mid::MemoryClass::Pavo21Standard});
  EXPECT_GE(price(model, GEMM, {left, no_owners}, output), INFEASIBLE_COST);

  // A reduction that cannot reduce costs no kernel cycles.
  EXPECT_EQ(reduction_kernel_cycles(nullptr, 4, 1, 100, 4), 0U);
  EXPECT_EQ(reduction_kernel_cycles(nullptr, 4, 0, 100, 4), 0U);
  EXPECT_EQ(reduction_kernel_cycles(nullptr, 1, 4, 100, 4), 0U);

  // Missing operands: the left one always breaks an invariant, the right one
  // only for a parallel reduction.
  EXPECT_THROW((void)price(model, GEMM, {}, output), pavo_support::InvariantViolation);
  EXPECT_THROW((void)price(model, GEMM, {left}, output, parallel(1, 1, 2, 2)), pavo_support::InvariantViolation);
  auto swapped = parallel(1, 1, 2, 2);
  swapped.orientation = mid::GemmOrientation::Swapped;
  EXPECT_THROW((void)price(model, GEMM, {left}, output, swapped), pavo_support::InvariantViolation);
}

TEST(Pavo21CostModel, ZeroDivisorsCountAsOne) {
  const Pavo21CostModel model{};
  const mid::MidOperator flash =
      mid::MidOperator::FlashAttention{graph::AttentionOptions{}, mid::AccumulationPrecision::F32};
  const mid::TensorType query = on_one_tile({128, 64});
  const auto attention = [&](std::uint32_t key_block_rows) {
    return mid::OperatorDispatch(mid::OperatorDispatch::BlockedAttention{
        mid::TileKernelSpec::Gelu{}, mid::TileKernelSpec::Gelu{}, 64, key_block_rows, 64, 64});
  };
  EXPECT_EQ(price(model, flash, {query, query, query}, query, attention(0)),
            price(model, flash, {query, query, query}, query, attention(1)));

  // Deferred reads: a consumer input without columns, and a right-blocked order with block 0.
  const mid::DeferredTransform split = mid::DeferredTransform::SplitLastAxisIntoLeading(4);
  const mid::TensorType source = on_one_tile({1, 64, 256});
  const mid::TensorType logical = on_one_tile({4, 64, 64});
  const mid::OperatorDispatch dispatch = mid::default_dispatch(GEMM);
  const mid::TensorType empty = on_one_tile({4, 64, 0});
  // 256 source elements x 2, one slice of no columns: only the two phases remain.
  EXPECT_EQ(model.deferred_input_cycles(split, source, logical, empty, dispatch, 5),
            2 * (64 * 256) + 2 * 600);
  const auto blocked_by = [&](std::uint16_t block) {
    mid::TensorType input = logical;
    input.format.layout.order = mid::ElementOrder::Engine(mid::EngineOrder::RightBlocked(block));
    return model.deferred_input_cycles(split, source, logical, input, dispatch, 5);
  };
  EXPECT_EQ(blocked_by(0), blocked_by(1));
}

TEST(Pavo21CostModel, DeferredInputCycles) {
  const Pavo21CostModel model{};
  const mid::DeferredTransform split = mid::DeferredTransform::SplitLastAxisIntoLeading(4);
  const mid::TensorType source = on_one_tile({1, 256, 256});
  const mid::TensorType logical = on_one_tile({4, 256, 64});
  const mid::OperatorDispatch dispatch = mid::default_dispatch(GEMM);
  const std::uint64_t source_work = 2 * (256 * 256);

  // Unpriceable views keep the producer's cycles.
  EXPECT_EQ(model.deferred_input_cycles(mid::DeferredTransform::SplitLastAxisIntoLeading(0), source, logical, logical,
                                        dispatch, 77),
            77U);
  EXPECT_EQ(model.deferred_input_cycles(split, on_one_tile({256, 256}), logical, logical, dispatch, 77), 77U);

  // Right-blocked by 64: 4 slices of 64 rows x 16 panel columns (1,024
  // elements): gather 256, pack 512, broadcast 512, two phases 1,200.
  mid::TensorType blocked_input = logical;
  blocked_input.format.layout.order = mid::ElementOrder::Engine(mid::EngineOrder::RightBlocked(64));
  EXPECT_EQ(model.deferred_input_cycles(split, source, logical, blocked_input, dispatch, 77),
            source_work + 4 * (256 + 512 + 512 + 1'200));
  // Row-major: one slice of all 4 x 256 rows (the largest shard over the columns).
  const std::uint64_t panel = 1024 * 16;
  EXPECT_EQ(model.deferred_input_cycles(split, source, logical, logical, dispatch, 77),
            source_work + (panel / 4 + panel * 2 * 2 / 8 + panel * 2 / 4 + 1'200));
}

}  // namespace
