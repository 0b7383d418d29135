// Unit tests of the mid-level program records: the planned values,
// operations, plans and repeats that planning builds and tile lowering reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {
// Failure messages show the structural text.
template <typename T>
  requires pavo_support::detail::HasMemberDebug<T>
void PrintTo(const T& value, std::ostream* out) {
  *out << pavo_support::debug_text(value);
}
}  // namespace pavo_codegen::mid

namespace {

using namespace pavo_codegen::mid;
using pavo_codegen::graph::OperationId;
using pavo_codegen::graph::ValueId;
using pavo_support::debug_text;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

MidValueId mv(std::uint32_t index) { return MidValueId::from_index(index); }

MidOperation gelu_operation(MidValueId input, MidValueId result) {
  return MidOperation{
      .source = OperationId::from_index(4),
      .inputs = {input},
      .results = {result},
      .kind = MidOperator(MidOperator::Gelu{}),
      .operator_plan = std::nullopt,
      .conversion_plan = std::nullopt,
      .estimated_cycles = 11,
      .memory = {},
  };
}

TEST(MidProgramRecords, OperationKindTextsNameTheVariants) {
  const std::vector<std::pair<MidOperationKind, std::string>> cases = {
      {MidOperator(MidOperator::Gelu{}), "Operator(Gelu)"},
      {MidOperationKind::CastPrecision{.from = Precision::F32(), .to = Precision::F16()},
       "CastPrecision { from: F32, to: F16 }"},
      {MidRepeat{.count = 2, .carried_inputs = 1, .invariant_inputs = 0, .iterated_inputs = {}, .body = {}},
       "Repeat(MidRepeat { count: 2, carried_inputs: 1, invariant_inputs: 0, iterated_inputs: [], body: MidRegion "
       "{ arguments: [], operations: [], yields: [], estimated_cycles: 0, peak_memory: MemoryPeaks { standard: 0, "
       "interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0, "
       "standard_contiguous_overflow: 0 } } })"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(debug_text(kind), text);
  EXPECT_EQ(debug_text(ConversionDispatch::Local), "Local");
  EXPECT_EQ(debug_text(ConversionDispatch::Intersections), "Intersections");
  EXPECT_EQ(static_cast<std::uint8_t>(ConversionDispatch::Intersections), 1);
}

TEST(MidProgramRecords, RepeatBodiesNestAndCopyDeeply) {
  MidRepeat inner{.count = 3, .carried_inputs = 1, .invariant_inputs = 0,
                  .iterated_inputs = {{mv(2), mv(3), mv(4)}}, .body = {}};
  inner.body.arguments = {mv(5), mv(6)};
  inner.body.operations.push_back(gelu_operation(mv(5), mv(7)));
  inner.body.yields = {mv(7)};

  MidOperation repeat{.source = OperationId::from_index(9), .inputs = {mv(0)}, .results = {mv(8)},
                      .kind = inner, .operator_plan = std::nullopt, .conversion_plan = std::nullopt,
                      .estimated_cycles = 33, .memory = {}};
  MidOperation copy = repeat;
  ASSERT_EQ(copy, repeat);
  copy.kind.get_if<MidRepeat>()->body.operations.front().estimated_cycles = 12;
  EXPECT_NE(copy, repeat);
  EXPECT_EQ(repeat.kind.get_if<MidRepeat>()->body.operations.front().estimated_cycles, 11u);
  EXPECT_EQ(repeat.kind.tag(), MidOperationKind::Tag::Repeat);
}

// ---- memory accounting ------------------------------------------------------

TEST(MemoryUsage, FitsTheTileAtItsInclusiveBounds) {
  struct Case {
    const char* name;
    MemoryUsage usage;
    bool fits;
  };
  const Case cases[] = {
      {"both bounds exactly", {.standard = 162'080, .interleaved = 425'984}, true},
      {"one interleaved byte too many", {.standard = 0, .interleaved = 425'985}, false},
      {"one byte too many in total", {.standard = 162'081, .interleaved = 425'984}, false},
      {"all standard up to the total", {.standard = 588'064, .interleaved = 0}, true},
      {"all standard one over the total", {.standard = 588'065, .interleaved = 0}, false},
      {"a total that would wrap saturates", {.standard = U64_MAX, .interleaved = 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.usage.fits_pavo21(), c.fits) << c.name;
  EXPECT_EQ((MemoryUsage{.standard = U64_MAX, .interleaved = 1}).total(), U64_MAX);
}

TEST(MemoryUsage, AddsByClassAndFieldByFieldSaturating) {
  MemoryUsage usage{.standard = 7, .interleaved = 0};
  usage.add_class(MemoryClass::Pavo21Interleaved, 5);
  EXPECT_EQ(usage, (MemoryUsage{.standard = 7, .interleaved = 5}));
  usage.add_class(MemoryClass::Pavo21Standard, U64_MAX);
  EXPECT_EQ(usage, (MemoryUsage{.standard = U64_MAX, .interleaved = 5}));
  EXPECT_EQ(usage.saturating_add({.standard = 1, .interleaved = 2}), (MemoryUsage{.standard = U64_MAX, .interleaved = 7}));
}

// Peaks start from `start`, observe every step in order, then are tested with
// `reservation` and `budget`.
TEST(MemoryPeaks, WorkedExamples) {
  struct Step {
    MemoryUsage usage;
    std::uint64_t maximum_standard_allocation;
  };
  struct Case {
    const char* name;
    MemoryPeaks start;
    std::vector<Step> steps;
    std::uint64_t reservation;
    std::uint64_t budget;
    MemoryPeaks peaks;  // after the steps
    std::uint64_t overflow_with_reservation;
    bool fits;
  };
  const Case cases[] = {
      {"one interleaved byte takes a whole granule from the upper range",
       {}, {{{.standard = 0, .interleaved = 1}, 400'000}}, 0, 588'064,
       {.standard = 0, .interleaved = 1, .total = 1, .exchange_rows = 0, .maximum_standard_allocation = 400'000,
        .standard_contiguous_overflow = 6'784},
       6'784, false},
      {"with no interleaved use the whole region is contiguous",
       {}, {{{.standard = 0, .interleaved = 0}, 425'985}}, 0, 588'064,
       {.standard = 0, .interleaved = 0, .total = 0, .exchange_rows = 0, .maximum_standard_allocation = 425'985,
        .standard_contiguous_overflow = 1},
       1, false},
      {"a full interleaved region leaves the standard range",
       {}, {{{.standard = 0, .interleaved = 425'984}, 162'081}}, 0, 588'064,
       {.standard = 0, .interleaved = 425'984, .total = 425'984, .exchange_rows = 0,
        .maximum_standard_allocation = 162'081, .standard_contiguous_overflow = 1},
       1, false},
      {"total is the peak of per-step sums and observe keeps the exchange rows",
       {.exchange_rows = 5},
       {{{.standard = 100, .interleaved = 0}, 0}, {{.standard = 0, .interleaved = 100}, 0}}, 0, 588'064,
       {.standard = 100, .interleaved = 100, .total = 100, .exchange_rows = 5, .maximum_standard_allocation = 0,
        .standard_contiguous_overflow = 0},
       0, true},
      {"the reservation and the exchange code shrink only the lower range; only the third test fails",
       {.standard = 0, .interleaved = 425'984, .total = 500'000, .exchange_rows = 10'000,
        .maximum_standard_allocation = 110'000, .standard_contiguous_overflow = 0},
       {}, 49'152, 588'064,
       {.standard = 0, .interleaved = 425'984, .total = 500'000, .exchange_rows = 10'000,
        .maximum_standard_allocation = 110'000, .standard_contiguous_overflow = 0},
       7'072, false},
      {"the same peaks without a reservation fit",
       {.standard = 0, .interleaved = 425'984, .total = 500'000, .exchange_rows = 10'000,
        .maximum_standard_allocation = 110'000, .standard_contiguous_overflow = 0},
       {}, 0, 588'064,
       {.standard = 0, .interleaved = 425'984, .total = 500'000, .exchange_rows = 10'000,
        .maximum_standard_allocation = 110'000, .standard_contiguous_overflow = 0},
       0, true},
      {"the stored overflow is not the reservation test",
       {.standard_contiguous_overflow = 99}, {}, 0, 588'064,
       {.standard_contiguous_overflow = 99}, 0, true},
      {"a budget above the tile is worth the tile: at the limit",
       {.total = 538'912}, {}, 49'152, 1'000'000, {.total = 538'912}, 0, true},
      {"a budget above the tile is worth the tile: one over",
       {.total = 538'913}, {}, 49'152, 1'000'000, {.total = 538'913}, 0, false},
      {"a budget below the tile binds", {.total = 1'000}, {}, 0, 999, {.total = 1'000}, 0, false},
      {"budget 0 admits all-zero peaks without a reservation", {}, {}, 0, 0, {}, 0, true},
      {"budget 0 rejects any reservation", {}, {}, 1, 0, {}, 0, false},
      {"budget 0 rejects one byte", {}, {{{.standard = 1, .interleaved = 0}, 0}}, 0, 0,
       {.standard = 1, .total = 1}, 0, false},
      {"an interleaved peak near the u64 maximum leaves no room above it",
       {}, {{{.standard = 0, .interleaved = U64_MAX - 100}, 200'000}}, 0, 588'064,
       {.standard = 0, .interleaved = U64_MAX - 100, .total = U64_MAX - 100, .exchange_rows = 0,
        .maximum_standard_allocation = 200'000, .standard_contiguous_overflow = 37'920},
       37'920, false},
  };
  for (const Case& c : cases) {
    MemoryPeaks peaks = c.start;
    for (const Step& step : c.steps) peaks.observe(step.usage, step.maximum_standard_allocation);
    EXPECT_EQ(peaks, c.peaks) << c.name;
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(c.reservation), c.overflow_with_reservation)
        << c.name;
    EXPECT_EQ(peaks.fits_pavo21_with_budget(c.reservation, c.budget), c.fits) << c.name;
  }
}

TEST(MemoryPeaks, ConservativeTensorUsageTakesTheExchangeCodeOut) {
  const MemoryPeaks peaks{.standard = 300, .interleaved = 40, .total = 340, .exchange_rows = 120};
  EXPECT_EQ(peaks.conservative_tensor_usage(), (MemoryUsage{.standard = 180, .interleaved = 40}));
  const MemoryPeaks code_only{.standard = 100, .interleaved = 40, .total = 140, .exchange_rows = 120};
  EXPECT_EQ(code_only.conservative_tensor_usage(), (MemoryUsage{.standard = 0, .interleaved = 40}));
}

}  // namespace
