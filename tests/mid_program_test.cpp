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

#include "fixtures/mid_fixtures.hpp"
#include "pavo_codegen/graph/graph.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;
using pavo_support::display_text;
using pavo_support::InvariantViolation;

// Shared saturation bound: the memory cases below use it to check that sums which would wrap
// around stay at the maximum.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Builds a two-dimensional F16 tensor type that is row-sharded over `tiles`, so the tests can vary
// only the shape and the tile count.
TensorType f16_rows(std::uint32_t rows, std::uint32_t columns, std::uint16_t tiles) {
  return TensorType({rows, columns}, Precision::F16(), Layout::row_sharded(tiles));
}

// Returns a one-input, one-result Gelu operation with no plans, no memory record and 11 estimated
// cycles; the repeat test later checks that this 11 survives in the original after a copy is
// changed.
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

// Each variant of the operation kind prints through `debug_text`, a repeat with all of its nested
// empty region and zeroed peaks.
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
  // The dispatch enum is one byte wide and `Intersections` is stored as 1, so any code that keeps
  // the raw byte depends on this enumerator order.
  EXPECT_EQ(static_cast<std::uint8_t>(ConversionDispatch::Intersections), 1);
}

// The plan texts name the operator field `operator` and print every field in order.
TEST(MidProgramRecords, PlanTextsFollowTheFieldOrder) {
  const TensorFormat format{Precision::F16(), Layout::row_sharded(2)};
  const OperatorCandidate gelu(MidOperator::Gelu{}, std::vector{OperandRequirement(format, 8)},
                               OperandRequirement(format, 8));
  // The plan copies the candidate's operator, dispatch and requirements; `deferred_inputs` has one
  // `nullopt` entry, matching the candidate's one input.
  const OperatorPlan plan{.operator_ = gelu.operator_, .dispatch = gelu.dispatch,
                          .requirements = gelu.requirements(), .exchange = {}, .deferred_output = std::nullopt,
                          .deferred_inputs = {std::nullopt}};
  // Only the start and the end of the text are pinned, so the middle (the requirement and kernel
  // details) can change without breaking this test.
  const std::string text = debug_text(plan);
  EXPECT_TRUE(text.starts_with("OperatorPlan { operator: Gelu, dispatch: Pointwise { kernel: Gelu")) << text;
  EXPECT_TRUE(text.ends_with(", exchange: ExchangeFootprint { phases: 0, maximum_transfer_chunks_per_tile: 0 }, "
                             "deferred_output: None, deferred_inputs: [None] }"))
      << text;

  // A local cast from F32 to F16 whose input and output share one format, used only to pin the
  // field order of the conversion text.
  const ConversionPlan cast{.kernel = TileKernelSpec::Cast{.from = Precision::F32(), .to = Precision::F16()},
                            .input = OperandRequirement(format, 8), .output = OperandRequirement(format, 8),
                            .dispatch = ConversionDispatch::Local};
  const std::string cast_text = debug_text(cast);
  EXPECT_TRUE(cast_text.starts_with("ConversionPlan { kernel: Cast { from: F32, to: F16 }, input: OperandRequirement "))
      << cast_text;
  EXPECT_TRUE(cast_text.ends_with("materialization: Complete }, dispatch: Local }")) << cast_text;
}

// A repeat that holds a region with its own operation must copy that region by value, so changing
// the copy's nested operation leaves the original as it was.
TEST(MidProgramRecords, RepeatBodiesNestAndCopyDeeply) {
  MidRepeat inner{.count = 3, .carried_inputs = 1, .invariant_inputs = 0,
                  .iterated_inputs = {{mv(2), mv(3), mv(4)}}, .body = {}};
  inner.body.arguments = {mv(5), mv(6)};
  inner.body.operations.push_back(gelu_operation(mv(5), mv(7)));
  inner.body.yields = {mv(7)};

  MidOperation repeat{.source = OperationId::from_index(9), .inputs = {mv(0)}, .results = {mv(8)},
                      .kind = inner, .operator_plan = std::nullopt, .conversion_plan = std::nullopt,
                      .estimated_cycles = 33, .memory = {}};
  // Copying the whole operation must copy the repeat kind and its body as well; the equality check
  // confirms the copy starts out identical.
  MidOperation copy = repeat;
  ASSERT_EQ(copy, repeat);
  // Changes the cycles of the copy's nested Gelu from 11 to 12; the later checks then show the
  // original still holds 11.
  copy.kind.get_if<MidRepeat>()->body.operations.front().estimated_cycles = 12;
  EXPECT_NE(copy, repeat);
  EXPECT_EQ(repeat.kind.get_if<MidRepeat>()->body.operations.front().estimated_cycles, 11u);
  EXPECT_EQ(repeat.kind.tag(), MidOperationKind::Tag::Repeat);
}

// ---- memory accounting ------------------------------------------------------

TEST(MemoryUsage, FitsTheTileAtItsInclusiveBounds) {
  // Each case names the limit being tested so that a failure message shows which bound broke.
  struct Case {
    const char* name;
    MemoryUsage usage;
    bool fits;
  };
  // The cases fix the tile limits: interleaved use up to 425,984 bytes and a total up to 588,064
  // bytes, which is 162,080 + 425,984, with every bound inclusive.
  const Case cases[] = {
      {"both bounds exactly", {.standard = 162'080, .interleaved = 425'984}, true},
      {"one interleaved byte too many", {.standard = 0, .interleaved = 425'985}, false},
      {"one byte too many in total", {.standard = 162'081, .interleaved = 425'984}, false},
      {"all standard up to the total", {.standard = 588'064, .interleaved = 0}, true},
      {"all standard one over the total", {.standard = 588'065, .interleaved = 0}, false},
      {"a total that would wrap saturates", {.standard = U64_MAX, .interleaved = 1}, false},
  };
  // `fits_pavo21` must check the interleaved bound and the total bound separately; standard use
  // alone is limited only by the total.
  for (const Case& c : cases) EXPECT_EQ(c.usage.fits_pavo21(), c.fits) << c.name;
  // Standard U64_MAX plus interleaved 1 would wrap around to 0, but `total` saturates at U64_MAX,
  // so the oversized usage is rejected instead of looking empty.
  EXPECT_EQ((MemoryUsage{.standard = U64_MAX, .interleaved = 1}).total(), U64_MAX);
}

// `add_class` adds into the single field that the memory class selects; `saturating_add` adds
// field by field and caps each field at U64_MAX.
TEST(MemoryUsage, AddsByClassAndFieldByFieldSaturating) {
  MemoryUsage usage{.standard = 7, .interleaved = 0};
  usage.add_class(MemoryClass::Pavo21Interleaved, 5);
  EXPECT_EQ(usage, (MemoryUsage{.standard = 7, .interleaved = 5}));
  // Adding U64_MAX to a standard count of 7 saturates rather than wrapping to 6.
  usage.add_class(MemoryClass::Pavo21Standard, U64_MAX);
  EXPECT_EQ(usage, (MemoryUsage{.standard = U64_MAX, .interleaved = 5}));
  // The standard field stays at U64_MAX after adding 1, while the interleaved field rises from 5
  // to 7 unaffected.
  EXPECT_EQ(usage.saturating_add({.standard = 1, .interleaved = 2}), (MemoryUsage{.standard = U64_MAX, .interleaved = 7}));
}

// Peaks start from `start`, observe every step in order, then are tested with
// `reservation` and `budget`.
TEST(MemoryPeaks, WorkedExamples) {
  // One observation: the usage at a step and the largest single standard allocation live at that
  // step.
  struct Step {
    MemoryUsage usage;
    std::uint64_t maximum_standard_allocation;
  };
  // Each case runs from a starting peak record through its steps, then checks the peaks, the
  // contiguous overflow under `reservation`, and the budget test.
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
  // From the cases: contiguous standard room lies below a 162,080-byte standard range, plus
  // whatever lies above the interleaved peak once that peak is rounded up to a 32,768-byte
  // granule. In the first case, 1 interleaved byte rounds up to one granule, leaving 425,984 −
  // 32,768 = 393,216 contiguous bytes, so a 400,000-byte allocation overflows by 6,784. In the
  // reservation case, 162,080 − 49,152 − 10,000 = 102,928, and a 110,000-byte allocation overflows
  // by 7,072. In the last case the room above is zero, so 200,000 − 162,080 = 37,920.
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
      {"standard data beyond the standard range and the room above the rounded interleaved peak does not fit, "
       "though no single step's total is too large",
       {}, {{{.standard = 162'081, .interleaved = 0}, 16'384}, {{.standard = 0, .interleaved = 393'217}, 0}}, 0,
       588'064,
       {.standard = 162'081, .interleaved = 393'217, .total = 393'217, .exchange_rows = 0,
        .maximum_standard_allocation = 16'384, .standard_contiguous_overflow = 0},
       0, false},
      {"the same standard data fits with one granule less of interleaved use",
       {}, {{{.standard = 162'081, .interleaved = 0}, 16'384}, {{.standard = 0, .interleaved = 393'216}, 0}}, 0,
       588'064,
       {.standard = 162'081, .interleaved = 393'216, .total = 393'216, .exchange_rows = 0,
        .maximum_standard_allocation = 16'384, .standard_contiguous_overflow = 0},
       0, true},
      {"exchange code in the standard peak takes no room from standard data",
       {.exchange_rows = 10'000},
       {{{.standard = 172'080, .interleaved = 0}, 0}, {{.standard = 0, .interleaved = 425'984}, 0}}, 0, 588'064,
       {.standard = 172'080, .interleaved = 425'984, .total = 425'984, .exchange_rows = 10'000,
        .maximum_standard_allocation = 0, .standard_contiguous_overflow = 0},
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
  // The loop starts each case from a fresh copy of `start`, so no case leaks state into the next.
  for (const Case& c : cases) {
    MemoryPeaks peaks = c.start;
    // `observe` folds steps one at a time: each field keeps its running maximum, and `total` is
    // the maximum of per-step sums. Two steps of 100 bytes each therefore give a total of 100, not
    // 200.
    for (const Step& step : c.steps) peaks.observe(step.usage, step.maximum_standard_allocation);
    EXPECT_EQ(peaks, c.peaks) << c.name;
    // The overflow is recomputed from the peaks and the reservation rather than read from the
    // stored field; the case with a stored 99 still yields 0.
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(c.reservation), c.overflow_with_reservation)
        << c.name;
    // The effective budget is the smaller of `budget` and the tile, and `total` plus `reservation`
    // must stay within it: 538,912 + 49,152 = 588,064 fits, while one more byte fails. A budget of
    // 0 admits only all-zero peaks with no reservation.
    EXPECT_EQ(peaks.fits_pavo21_with_budget(c.reservation, c.budget), c.fits) << c.name;
  }
}

// The standard peak includes `exchange_rows` of exchange code. Tensor usage subtracts it, 300 −
// 120 = 180, and the subtraction saturates at 0 when the code alone exceeds the peak, as with 100
// − 120.
TEST(MemoryPeaks, ConservativeTensorUsageTakesTheExchangeCodeOut) {
  const MemoryPeaks peaks{.standard = 300, .interleaved = 40, .total = 340, .exchange_rows = 120};
  EXPECT_EQ(peaks.conservative_tensor_usage(), (MemoryUsage{.standard = 180, .interleaved = 40}));
  const MemoryPeaks code_only{.standard = 100, .interleaved = 40, .total = 140, .exchange_rows = 120};
  EXPECT_EQ(code_only.conservative_tensor_usage(), (MemoryUsage{.standard = 0, .interleaved = 40}));
}

// ---- identifiers, planning state and planning error -------------------------

TEST(MidValueIds, PositionsConvertCheckedAndOrderByNumber) {
  // Positions map one to one onto identifiers up to 0xFFFF'FFFF, the largest value of the 32-bit
  // index.
  EXPECT_EQ(mid_value_id_at(0), mv(0));
  EXPECT_EQ(mid_value_id_at(7).index(), 7u);
  EXPECT_EQ(mid_value_id_at(0xFFFF'FFFFull), mv(0xFFFF'FFFFu));
  // 2^32 would wrap onto identifier 0, which is already in use.
  EXPECT_THROW((void)mid_value_id_at(std::size_t{1} << 32), InvariantViolation);
  EXPECT_LT(mv(2), mv(10));
  EXPECT_EQ(debug_text(mv(5)), "MidValueId(5)");
}

// `value` hands out the next identifier in order and puts the value in its own storage group.
// `value_in_storage_group` instead joins the group that is given, here that of mv(0).
TEST(LoweringState, AppendsValuesInTheirOwnOrGivenStorageGroups) {
  LoweringState state;
  EXPECT_EQ(state.value(gv(4), f16_rows(8, 8, 2)), mv(0));
  EXPECT_EQ(state.value_in_storage_group(gv(5), f16_rows(8, 8, 4), mv(0)), mv(1));
  EXPECT_EQ(state.get(mv(0)),
            (MidValue{.id = mv(0), .tensor_type = f16_rows(8, 8, 2), .origin = gv(4), .storage_group = mv(0)}));
  EXPECT_EQ(state.get(mv(1)),
            (MidValue{.id = mv(1), .tensor_type = f16_rows(8, 8, 4), .origin = gv(5), .storage_group = mv(0)}));
  // `get` of an identifier that was never handed out throws an invariant violation instead of
  // returning a default value.
  EXPECT_THROW((void)state.get(mv(2)), InvariantViolation);
}

// `derived_value` gives a new identifier that takes its origin and storage group from the source
// value, and takes parameter status only if the source itself is in `parameter_values`.
TEST(LoweringState, DerivedValuesKeepOriginGroupAndParameterStatus) {
  LoweringState state;
  const MidValueId weights = state.value(gv(1), f16_rows(8, 8, 2));
  const MidValueId activations = state.value(gv(0), f16_rows(4, 8, 2));
  state.parameter_values.insert(weights);
  // `regrouped` shares the weights' storage group but is not added to `parameter_values`, so
  // values derived from it are not parameters either.
  const MidValueId regrouped = state.value_in_storage_group(gv(1), f16_rows(8, 8, 2), weights);

  const TensorType f32_weights({8, 8}, Precision::F32(), Layout::row_sharded(2));
  const MidValueId cast = state.derived_value(regrouped, f32_weights);
  const MidValueId copy = state.derived_value(activations, f16_rows(4, 8, 4));

  // The identifiers are 3 and 4 because three values already exist. The cast inherits the weights'
  // group through `regrouped`, not a group of its own.
  EXPECT_EQ(state.get(cast), (MidValue{.id = mv(3), .tensor_type = f32_weights, .origin = gv(1),
                                       .storage_group = weights}));
  EXPECT_EQ(state.get(copy), (MidValue{.id = mv(4), .tensor_type = f16_rows(4, 8, 4), .origin = gv(0),
                                       .storage_group = activations}));
  // Only a value derived from a parameter value is one; `regrouped` itself was never marked.
  EXPECT_EQ(state.parameter_values, (std::set<MidValueId>{weights}));
  const MidValueId from_parameter = state.derived_value(weights, f32_weights);
  EXPECT_EQ(state.parameter_values, (std::set<MidValueId>{weights, from_parameter}));
  EXPECT_EQ(state.get(from_parameter).storage_group, weights);

  // A failed derivation must leave the state untouched: no identifier is used up and no set is
  // changed.
  const LoweringState before = state;
  EXPECT_THROW((void)state.derived_value(mv(99), f32_weights), InvariantViolation);
  EXPECT_EQ(state, before);
}

// Retargeting works only on a value still in `automatic_inputs`. It replaces the layout, keeps the
// shape and precision, and removes the value from the set, so a second call returns false.
TEST(LoweringState, RetargetsAnAutomaticInputOnceAndOnlyItsLayout) {
  LoweringState state;
  const TensorType original({16, 8}, Precision::F8F143(-2), Layout::row_sharded(2));
  const MidValueId input = state.value(gv(0), original);
  const MidValueId fixed = state.value(gv(1), f16_rows(16, 8, 2));
  state.automatic_inputs.insert(input);

  EXPECT_TRUE(state.retarget_automatic_input(input, Layout::head_sharded(4)));
  EXPECT_EQ(state.get(input).tensor_type,
            TensorType({16, 8}, Precision::F8F143(-2), Layout::head_sharded(4)));
  EXPECT_TRUE(state.automatic_inputs.empty());

  // The state is snapshotted so the test can show that both refused retargets, a repeat and a
  // value that was never automatic, change nothing.
  const LoweringState after_first = state;
  EXPECT_FALSE(state.retarget_automatic_input(input, Layout::row_sharded(8)));
  EXPECT_FALSE(state.retarget_automatic_input(fixed, Layout::row_sharded(8)));
  EXPECT_EQ(state, after_first);
}

// Each variant's user-facing message embeds its identifiers and, for memory, all five byte counts
// in field order.
TEST(LoweringError, DisplayTexts) {
  const std::vector<std::pair<LoweringError, std::string>> cases = {
      {LoweringError::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count"},
      {LoweringError::MissingInputType{gv(7)}, "no tensor type was supplied for graph input ValueId(7)"},
      {LoweringError::MissingShape{gv(12)}, "graph has no stored shape for value ValueId(12)"},
      {LoweringError::NoCandidate{OperationId::from_index(2)}, "operation OperationId(2) has no legal format candidate"},
      {LoweringError::InsufficientMemory{.operation = OperationId::from_index(3), .standard = 1,
                                         .standard_reservation = 2, .interleaved = 3, .total = 4,
                                         .standard_contiguous_overflow = 5},
       "operation OperationId(3) has no candidate within tile SRAM (smallest rejected peak: standard 1 bytes plus 2 "
       "bytes package support, interleaved 3 bytes, simultaneous tensor total 4 bytes, contiguous-standard overflow "
       "5 bytes)"},
      {LoweringError::UnsupportedGemmBatching{OperationId::from_index(0)},
       "GEMM operation OperationId(0) has per-batch right operands; only weights broadcast across every batch "
       "dimension are currently supported"},
      {LoweringError::UnknownValue{gv(9)}, "internal lowering error: value ValueId(9) is unavailable"},
  };
  // Messages are compared in full, so any wording change in `display_text` must be matched here.
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
}

// Debug forms print unit variants by name, single-field variants as `Name(value)` and struct
// variants with named fields; the overflow prints U64_MAX without saturation markers.
TEST(LoweringError, DebugTextsAreTheDerivedForms) {
  EXPECT_EQ(debug_text(LoweringError(LoweringError::EmptyTileGroup{})), "EmptyTileGroup");
  EXPECT_EQ(debug_text(LoweringError(LoweringError::MissingInputType{gv(7)})), "MissingInputType(ValueId(7))");
  EXPECT_EQ(debug_text(LoweringError(LoweringError::InsufficientMemory{
                .operation = OperationId::from_index(3), .standard = 1, .standard_reservation = 2,
                .interleaved = 3, .total = 4, .standard_contiguous_overflow = 18'446'744'073'709'551'615ull})),
            "InsufficientMemory { operation: OperationId(3), standard: 1, standard_reservation: 2, interleaved: 3, "
            "total: 4, standard_contiguous_overflow: 18446744073709551615 }");
  EXPECT_EQ(debug_text(LoweringError(LoweringError::UnsupportedGemmBatching{OperationId::from_index(1)})),
            "UnsupportedGemmBatching(OperationId(1))");
}

// `lookup` maps a graph value to its planned value, or returns an `UnknownValue` error that names
// the missing graph value instead of throwing.
TEST(Lookup, FindsThePlannedValueOrReportsTheGraphValue) {
  const std::map<ValueId, MidValueId> values = {{gv(0), mv(3)}, {gv(2), mv(1)}};
  EXPECT_EQ(lookup(values, gv(2)), mv(1));
  const auto missing = lookup(values, gv(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), LoweringError(LoweringError::UnknownValue{gv(1)}));
  EXPECT_EQ(display_text(missing.error()), "internal lowering error: value ValueId(1) is unavailable");
}

// For a repeat, `operation_graph_inputs` lists carried inputs, then invariant inputs, then every
// member of each iterated sequence. This keeps those members counted as live inputs of the repeat
// operation.
TEST(OperationGraphInputs, ARepeatKeepsItsIteratedMembersLive) {
  graph::ComputeGraph g;
  const ValueId a = *g.host_input("a", {4, 8});
  const ValueId b = *g.host_input("b", {4, 8});
  const ValueId w0 = *g.parameter("w0", {8, 8});
  const ValueId w1 = *g.parameter("w1", {8, 8});
  const graph::ValueSequenceId s = *g.value_sequence("s", {w0, w1});
  const graph::ValueSequenceId t = *g.value_sequence("t", {w1, w1});
  // The body yields its carried arguments unchanged; only the inputs matter here, not what the
  // body computes.
  const auto yield_carried = [](graph::RegionBuilder&, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
    return arguments.carried;
  };
  ASSERT_TRUE(g.repeat(2, {a}, {}, {s}, yield_carried).has_value());
  ASSERT_TRUE(g.repeat(2, {a}, {b}, {t, s}, yield_carried).has_value());
  ASSERT_TRUE(g.gelu(a).has_value());
  ASSERT_EQ(g.operations().size(), 3u);

  // Sequence `s` expands to w0 and w1 after the carried `a`.
  EXPECT_EQ(operation_graph_inputs(g.operations()[0], g), (std::vector<ValueId>{a, w0, w1}));
  // Carried, invariant, then the sequences in the repeat's order.
  EXPECT_EQ(operation_graph_inputs(g.operations()[1], g), (std::vector<ValueId>{a, b, w1, w1, w0, w1}));
  // A non-repeat operation reports only its direct inputs.
  EXPECT_EQ(operation_graph_inputs(g.operations()[2], g), (std::vector<ValueId>{a}));

  // Points the repeat at a sequence identifier the graph never created, so the expansion throws
  // rather than skipping it.
  graph::Operation unknown_sequence = g.operations()[0];
  unknown_sequence.kind.get_if<graph::Repeat>()->iterated_inputs = {graph::ValueSequenceId::from_index(2)};
  EXPECT_THROW((void)operation_graph_inputs(unknown_sequence, g), InvariantViolation);
}

}  // namespace
