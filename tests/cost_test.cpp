// Unit tests of the cost-model interface: the provided operations, the
// exchange-code estimate of a footprint, and the memoising wrapper with its
// cache and spatial scaling.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::cost {
// Tests the cost-model interface: the concept checks, the free functions that either run a default
// body or call a model's own replacement, the exchange-footprint row estimate, and the memoising
// wrapper. CountingModel counts every question it receives, so a test can prove whether a call
// reached the model or was served from the wrapper's cache. ReplacingModel adds the three optional
// operations, which shows which calls dispatch to a replacement. The wrapper borrows the model, so
// these counters reflect the wrapper's traffic. These PrintTo overloads let googletest print
// failing values through their debug text.
inline void PrintTo(const RearrangementCost& cost, std::ostream* out) { *out << pavo_support::debug_text(cost); }
inline void PrintTo(const ExchangeFootprint& footprint, std::ostream* out) {
  *out << pavo_support::debug_text(footprint);
}
}  // namespace pavo_codegen::cost

namespace {

using pavo_codegen::graph::TensorShape;
using namespace pavo_codegen::cost;
namespace mid = pavo_codegen::mid;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A model that implements only the required operations and counts how often
// it is asked. Rearrangements cost `rearrangement` per question.
struct CountingModel {
  // The answers are fields, so a test can change them between calls to show which answers the
  // wrapper reads fresh and which come from its cache.
  std::uint64_t operator_answer = 100;
  std::uint64_t cast_answer = 7;
  RearrangementCost rearrangement{10, 3};
  // The counters are mutable because every query method is const, and the wrapper reaches the
  // model only through const calls.
  mutable int operator_questions = 0;
  mutable int cast_questions = 0;
  mutable int rearrangement_questions = 0;

  std::uint64_t operator_cycles(mid::MidOperator, const mid::OperatorDispatch&, const mid::OperatorRequirements&,
                                std::span<const mid::TensorType>, const mid::TensorType&) const {
    ++operator_questions;
    return operator_answer;
  }
  std::uint64_t cast_cycles(const mid::TensorType&, mid::Precision) const {
    ++cast_questions;
    return cast_answer;
  }
  RearrangementCost rearrangement_cost(const TensorShape&, mid::Precision, const mid::Layout&,
                                       const mid::Layout&) const {
    ++rearrangement_questions;
    return rearrangement;
  }
};

// A model that replaces all three provided operations.
struct ReplacingModel : CountingModel {
  // The fixed 999 shows, in the tests, whether the provided transition body ran or this
  // replacement was called.
  std::uint64_t operator_transition_cycles(mid::MidOperator, const mid::OperatorDispatch&,
                                           const mid::OperatorRequirements&, std::span<const mid::TensorType>,
                                           std::span<const mid::TensorType>, const mid::TensorType&) const {
    return 999;
  }
  ExchangeFootprint operator_exchange_footprint(mid::MidOperator, const mid::OperatorDispatch&,
                                                const mid::OperatorRequirements&, std::span<const mid::TensorType>,
                                                const mid::TensorType&) const {
    return {2, 5};
  }
  // Returns 0 where the default gives back its last argument, so the two paths give different
  // results.
  std::uint64_t deferred_input_cycles(mid::DeferredTransform, const mid::TensorType&, const mid::TensorType&,
                                      const mid::TensorType&, const mid::OperatorDispatch&, std::uint64_t) const {
    return 0;
  }
};

// These asserts check at compile time which types satisfy the concept and which replace the
// transition operation. A plain int satisfies none of them.
static_assert(CostModel<CountingModel>);
static_assert(CostModel<ReplacingModel>);
static_assert(CostModel<MemoizedCostModel<CountingModel>>);
static_assert(!CostModel<int>);
static_assert(!ReplacesOperatorTransitionCycles<CountingModel>);
static_assert(ReplacesOperatorTransitionCycles<ReplacingModel>);
// The wrapper runs the provided transition body itself.
static_assert(!ReplacesOperatorTransitionCycles<MemoizedCostModel<ReplacingModel>>);
// The wrapper borrows its model; a temporary would dangle.
static_assert(!std::is_constructible_v<MemoizedCostModel<CountingModel>, CountingModel&&, std::uint16_t>);

// One shape serves every test that does not itself vary the shape as part of a cache key.
const TensorShape SHAPE{8, 16};

mid::Layout rows(std::uint16_t tiles) { return mid::Layout::row_sharded(tiles); }
// Shards the axis FromEnd(1) instead of the rows, so a conversion between rows(n) and columns(m)
// is a real change of layout.
mid::Layout columns(std::uint16_t tiles) {
  return mid::Layout::row_major(mid::TensorTiling::sharded(mid::TensorAxis::FromEnd(1), tiles));
}
// Every operand in these tests shares SHAPE and F16, so only the layout tells two tensor types
// apart.
mid::TensorType f16(mid::Layout layout) { return mid::TensorType(SHAPE, mid::Precision::F16(), std::move(layout)); }

// ---- the footprint's exchange code ----------------------------------------

TEST(ExchangeFootprintTest, EstimatedRowBytes) {
  // The cases check the estimate 4 × (phases + 42 × chunks) with saturation. For example, {2, 3}
  // gives 4 × 128 = 512, and {0, 1} gives 168.
  struct Case {
    ExchangeFootprint footprint;
    std::uint64_t bytes;
  };
  // The last three cases test saturation. U64_MAX phases saturates in the multiplication by 4. For
  // U64_MAX/4 phases the product still fits, and 4 × floor(U64_MAX/4) = U64_MAX − 3 because
  // U64_MAX leaves a remainder of 3.
  const std::vector<Case> cases = {
      {{0, 0}, 0},
      {{1, 0}, 4},
      {{0, 1}, 168},
      {{2, 3}, 4 * (2 + 3 * 42)},
      {{U64_MAX, 0}, U64_MAX},
      {{0, U64_MAX / 42}, U64_MAX},  // the chunk words fit, the final multiplication saturates
      {{U64_MAX / 4, 0}, U64_MAX - 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.footprint.estimated_row_bytes(), c.bytes) << pavo_support::debug_text(c.footprint);
  // The debug text gives the field names in declaration order. A default-built footprint or cost
  // is all zeros.
  EXPECT_EQ(pavo_support::debug_text(ExchangeFootprint{1, 2}),
            "ExchangeFootprint { phases: 1, maximum_transfer_chunks_per_tile: 2 }");
  EXPECT_EQ(ExchangeFootprint{}, (ExchangeFootprint{0, 0}));
  EXPECT_EQ(RearrangementCost{}, (RearrangementCost{0, 0}));
}

// ---- the provided operations -----------------------------------------------

class ProvidedOperationsTest : public ::testing::Test {
 protected:
  mid::MidOperator op = mid::MidOperator::Gelu{};
  mid::OperatorDispatch dispatch = mid::default_dispatch(op);
  // A requirement on an F16, rows(4) operand. Only the streamed copy, with DispatchSlices
  // materialization, can cause a rearrangement in a transition.
  mid::OperandRequirement complete{mid::TensorFormat{mid::Precision::F16(), rows(4)}, 8};
  mid::OperandRequirement streamed = complete.with_materialization(mid::OperandMaterialization::DispatchSlices);
  mid::TensorType output = f16(rows(4));

  // Uses `complete` as the output requirement and fresh aliasing, so each test varies only the
  // input requirements.
  mid::OperatorRequirements requirements(std::vector<mid::OperandRequirement> inputs) const {
    return mid::OperatorRequirements{std::move(inputs), complete, mid::OutputAliasing::Fresh(), {}};
  }
};

TEST_F(ProvidedOperationsTest, TransitionAddsOnlyStreamedConversionsBetweenDifferentLayouts) {
  const CountingModel model;
  const std::vector<mid::TensorType> sources = {f16(rows(2)), f16(rows(4))};
  // The first source differs from its input in layout (rows(2) against rows(4)); the second
  // already matches.
  const std::vector<mid::TensorType> inputs = {f16(rows(4)), f16(rows(4))};

  // Every requirement Complete: the operator alone.
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({complete, complete}), sources, inputs, output),
            100u);
  // Streamed, but the source already has the input's layout: nothing added.
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({complete, streamed}), sources, inputs, output),
            100u);
  // A streamed operand whose layout already matches does not even ask the model for a
  // rearrangement.
  EXPECT_EQ(model.rearrangement_questions, 0);
  // Streamed with a different source layout: the conversion's cycles are added.
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({streamed, streamed}), sources, inputs, output),
            110u);
  // Only the first pair is both streamed and differing, so the result is 100 + 10 and the model is
  // asked once.
  EXPECT_EQ(model.rearrangement_questions, 1);
  // Fewer requirements than inputs: the inputs beyond the last requirement add nothing.
  const std::vector<mid::TensorType> differing = {f16(rows(4)), f16(rows(2))};
  // Requirement 0 pairs an equal layout; differing[1] would convert, but no requirement reaches
  // it.
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({streamed}), differing, inputs, output), 100u);
  // Fewer sources than inputs: the pairing stops at the shortest sequence.
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({complete, streamed}),
                                       std::span(differing).first(1), inputs, output),
            100u);
  // Neither of the shortened pairings reached the model, so the count is still the one from the
  // 110 case.
  EXPECT_EQ(model.rearrangement_questions, 1);
}

TEST_F(ProvidedOperationsTest, TransitionSaturates) {
  CountingModel model;
  // (U64_MAX − 5) + 10 would wrap, so the sum must stop at U64_MAX.
  model.operator_answer = U64_MAX - 5;
  const std::vector<mid::TensorType> sources = {f16(rows(2))};
  const std::vector<mid::TensorType> inputs = {f16(rows(4))};
  EXPECT_EQ(operator_transition_cycles(model, op, dispatch, requirements({streamed}), sources, inputs, output), U64_MAX);
}

TEST_F(ProvidedOperationsTest, FootprintAndDeferredDefaultsAndReplacements) {
  const CountingModel plain;
  const ReplacingModel replacing;
  const std::vector<mid::TensorType> inputs = {f16(rows(4))};
  const auto split = mid::DeferredTransform::SplitLastAxisIntoLeading(2);

  // The defaults give an empty footprint and return the passed-in cycles (42) unchanged for a
  // deferred transform.
  EXPECT_EQ(operator_exchange_footprint(plain, op, dispatch, requirements({complete}), inputs, output),
            ExchangeFootprint{});
  EXPECT_EQ(deferred_input_cycles(plain, split, output, output, output, dispatch, 42), 42u);

  // With replacements present, each free function calls the model's own method instead of the
  // default body.
  EXPECT_EQ(operator_exchange_footprint(replacing, op, dispatch, requirements({complete}), inputs, output),
            (ExchangeFootprint{2, 5}));
  EXPECT_EQ(deferred_input_cycles(replacing, split, output, output, output, dispatch, 42), 0u);
  EXPECT_EQ(operator_transition_cycles(replacing, op, dispatch, requirements({complete}), inputs, inputs, output),
            999u);

  // The wrapper forwards footprints and deferred inputs to the wrapped model.
  const MemoizedCostModel wrapped_plain(plain, 4);
  // Capacity 4 matches the rows(4) operands, although neither forwarded operation involves
  // scaling.
  const MemoizedCostModel wrapped_replacing(replacing, 4);
  EXPECT_EQ(operator_exchange_footprint(wrapped_plain, op, dispatch, requirements({complete}), inputs, output),
            ExchangeFootprint{});
  EXPECT_EQ(deferred_input_cycles(wrapped_plain, split, output, output, output, dispatch, 42), 42u);
  EXPECT_EQ(operator_exchange_footprint(wrapped_replacing, op, dispatch, requirements({complete}), inputs, output),
            (ExchangeFootprint{2, 5}));
  EXPECT_EQ(deferred_input_cycles(wrapped_replacing, split, output, output, output, dispatch, 42), 0u);
}

// ---- the memoising wrapper -------------------------------------------------

TEST(MemoizedCostModelTest, ScalesBySpatialCapacityAndAsksOnce) {
  // Capacity 8 against the larger tile count 4 doubles the wrapped 10 cycles, while the 3 bytes
  // pass unchanged.
  const CountingModel model;  // 10 cycles, 3 row bytes
  const MemoizedCostModel wrapper(model, 8);

  const RearrangementCost first = wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(2), rows(4));
  EXPECT_EQ(first, (RearrangementCost{20, 3}));  // ceil(10 x 8 / 4), bytes unchanged
  // The same key again is served from the cache, so the model's counter stays at one.
  const RearrangementCost second = wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(2), rows(4));
  EXPECT_EQ(second, first);
  EXPECT_EQ(model.rearrangement_questions, 1);

  // Any part of the key that differs is a new question.
  (void)wrapper.rearrangement_cost(SHAPE, mid::Precision::F32(), rows(2), rows(4));
  (void)wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(4), rows(2));
  (void)wrapper.rearrangement_cost(TensorShape{8, 32}, mid::Precision::F16(), rows(2), rows(4));
  (void)wrapper.rearrangement_cost(SHAPE, mid::Precision::F8F143(1), rows(2), rows(4));
  (void)wrapper.rearrangement_cost(SHAPE, mid::Precision::F8F143(2), rows(2), rows(4));
  // Shape, precision (including the F8F143 parameter), and the order of the from and to layouts
  // each make a separate cache entry: five new entries here.
  EXPECT_EQ(model.rearrangement_questions, 6);
  (void)wrapper.rearrangement_cost(SHAPE, mid::Precision::F8F143(2), rows(2), rows(4));
  // Repeating the last key asks nothing new, which shows that the parameter of F8F143 is part of
  // the key.
  EXPECT_EQ(model.rearrangement_questions, 6);
}

TEST(MemoizedCostModelTest, CachedValuesAreNotScaledAgain) {
  CountingModel model;
  // The model's answer is changed through the wrapper's borrowed reference. A new key therefore
  // sees the new value, while a cached key keeps its old one.
  model.rearrangement = {5, 0};
  const MemoizedCostModel wrapper(model, 12);
  // ceil(5 x 12 / 8) = 8, then the same 8 from the cache.
  EXPECT_EQ(wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(8), columns(2)).cycles, 8u);
  EXPECT_EQ(wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(8), columns(2)).cycles, 8u);
  // Zero stays zero.
  model.rearrangement = {0, 9};
  // A new key (rows(1) to columns(2)) asks again. 0 × 12 / 2 stays 0, and the 9 bytes pass
  // unchanged.
  EXPECT_EQ(wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(1), columns(2)),
            (RearrangementCost{0, 9}));
}

TEST(MemoizedCostModelTest, SaturatingProductAndInfeasibleMark) {
  CountingModel model;
  model.rearrangement = {U64_MAX, 1};
  const MemoizedCostModel saturating(model, 8);
  // The product saturates at 2^64 - 1; ceil((2^64 - 1) / 4) = 2^62.
  EXPECT_EQ(saturating.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(2), rows(4)).cycles, 1ULL << 62);

  model.rearrangement = {INFEASIBLE_COST, INFEASIBLE_COST};
  // A new wrapper, so it has no cache from the saturating one. Its capacity 4 equals the larger
  // tile count, so both infeasible fields come back as they are.
  const MemoizedCostModel at_capacity(model, 4);
  EXPECT_EQ(at_capacity.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(2), rows(4)),
            (RearrangementCost{INFEASIBLE_COST, INFEASIBLE_COST}));
}

TEST(MemoizedCostModelTest, LayoutsOnNoTileArePricedInfeasibleWithoutAskingTheModel) {
  const CountingModel model;
  const MemoizedCostModel wrapper(model, 8);
  // Neither layout has tiles, so there is no tile count to scale against; the wrapper answers
  // infeasible without asking the model.
  EXPECT_EQ(wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(0), columns(0)),
            (RearrangementCost{INFEASIBLE_COST, INFEASIBLE_COST}));
  EXPECT_EQ(model.rearrangement_questions, 0);
  // One layout on tiles is enough to scale against.
  EXPECT_EQ(wrapper.rearrangement_cost(SHAPE, mid::Precision::F16(), rows(0), columns(2)),
            (RearrangementCost{40, 3}));
  EXPECT_EQ(model.rearrangement_questions, 1);
}

TEST(MemoizedCostModelTest, ForwardsOperatorAndCastCycles) {
  const CountingModel model;
  const MemoizedCostModel wrapper(model, 8);
  const mid::MidOperator op = mid::MidOperator::Gelu{};
  const mid::TensorType type = f16(rows(2));
  const mid::OperandRequirement requirement(type.format, 8);
  const mid::OperatorRequirements requirements{{requirement}, requirement, mid::OutputAliasing::Fresh(), {}};
  const std::vector<mid::TensorType> inputs = {type};

  // Two rounds, so that any caching would show up as a counter below 2.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(wrapper.operator_cycles(op, mid::default_dispatch(op), requirements, inputs, type), 100u);
    EXPECT_EQ(wrapper.cast_cycles(type, mid::Precision::F32()), 7u);
  }
  // Not cached, not scaled.
  EXPECT_EQ(model.operator_questions, 2);
  EXPECT_EQ(model.cast_questions, 2);
  // inner() returns the borrowed model itself, not a copy.
  EXPECT_EQ(&wrapper.inner(), &model);
  EXPECT_EQ(wrapper.spatial_capacity(), 8u);
}

TEST(MemoizedCostModelTest, TransitionRunsOnTheWrapperSoConversionsHitTheCache) {
  // The wrapper does not replace the transition, so the default body runs with the wrapper as its
  // model. Conversions go through the cache; the operator cost is forwarded every time.
  const ReplacingModel model;  // its own transition answer (999) is not used by the wrapper
  const MemoizedCostModel wrapper(model, 8);
  const mid::MidOperator op = mid::MidOperator::Gelu{};
  const mid::OperandRequirement streamed =
      mid::OperandRequirement(mid::TensorFormat{mid::Precision::F16(), rows(4)}, 8)
          .with_materialization(mid::OperandMaterialization::DispatchSlices);
  const mid::OperatorRequirements requirements{{streamed}, streamed, mid::OutputAliasing::Fresh(), {}};
  const std::vector<mid::TensorType> sources = {f16(rows(2))};
  const std::vector<mid::TensorType> inputs = {f16(rows(4))};

  for (int i = 0; i < 2; ++i) {
    // 100 operator cycles plus the conversion scaled to ceil(10 x 8 / 4) = 20.
    EXPECT_EQ(operator_transition_cycles(wrapper, op, mid::default_dispatch(op), requirements, sources, inputs,
                                         inputs.front()),
              120u);
  }
  // Both rounds needed the same conversion, and only the first reached the model; the operator
  // cost was asked in both rounds.
  EXPECT_EQ(model.rearrangement_questions, 1);
  EXPECT_EQ(model.operator_questions, 2);
}

}  // namespace
