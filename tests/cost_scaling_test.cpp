// The memoising wrapper's spatial scaling at its edges: conversions that
// occupy the whole capacity pass unchanged (the infeasibility mark included),
// smaller ones scale up with a saturating product, and a wrapper without
// capacity is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_support/error.hpp"

namespace {

using namespace pavo_codegen::cost;
namespace mid = pavo_codegen::mid;
using pavo_codegen::graph::TensorShape;

// Checks how the memoising wrapper scales a wrapped model's rearrangement cycles by its spatial
// capacity at the edge cases. The expected value is ceil(wrapped × capacity / larger tile count of
// the two layouts), with a saturating product. When the larger tile count equals the capacity, the
// value passes unchanged, including the infeasibility mark. Exchange row bytes are never scaled.
// Building a wrapper with capacity zero throws an invariant violation.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Answers every conversion with fixed cycles and 3 row bytes.
struct FixedModel {
  // The cycles this model gives for every rearrangement; each case sets it to the value that the
  // wrapper must scale.
  std::uint64_t cycles = 0;

  std::uint64_t operator_cycles(mid::MidOperator, const mid::OperatorDispatch&, const mid::OperatorRequirements&,
                                std::span<const mid::TensorType>, const mid::TensorType&) const {
    return 0;
  }
  std::uint64_t cast_cycles(const mid::TensorType&, mid::Precision) const { return 0; }
  // The fixed 3 row bytes let each case check that the wrapper passes the bytes through while it
  // scales only the cycles.
  RearrangementCost rearrangement_cost(const TensorShape&, mid::Precision, const mid::Layout&,
                                       const mid::Layout&) const {
    return {cycles, 3};
  }
};

// The tile count is the only part of a layout that these tests vary; the wrapper compares the
// larger of the two counts with its capacity.
mid::Layout rows(std::uint16_t tiles) { return mid::Layout::row_sharded(tiles); }
// The same tile count, sharded on the axis FromEnd(1) instead, so a case can convert between two
// layouts with different tile counts.
mid::Layout columns(std::uint16_t tiles) {
  return mid::Layout::row_major(mid::TensorTiling::sharded(mid::TensorAxis::FromEnd(1), tiles));
}

TEST(MemoizedCostModelScaling, WorkedCases) {
  // A case gives the inner model's answer (wrapped), the wrapper's capacity, the two layouts and
  // the cycles the wrapper must return.
  struct Case {
    const char* name;
    std::uint64_t wrapped;
    std::uint16_t capacity;
    mid::Layout from;
    mid::Layout to;
    std::uint64_t cycles;
  };
  // Worked values: 10×8/4 = 20; 5×12/8 = 7.5, rounded up to 8; U64_MAX×8 saturates to U64_MAX, and
  // ceil(U64_MAX/4) = 2^62; capacity 2 over one tile doubles the mark.
  const Case cases[] = {
      {"the infeasibility mark on the planner's usual capacity passes unchanged", INFEASIBLE_COST, 1472, rows(1472),
       columns(1472), INFEASIBLE_COST},
      {"the infeasibility mark passes unchanged when one layout fills the capacity", INFEASIBLE_COST, 1472, rows(8),
       columns(1472), INFEASIBLE_COST},
      {"the largest count passes unchanged at capacity", U64_MAX, 1472, rows(1472), rows(1472), U64_MAX},
      {"a quarter of the capacity counts four times, rounded up", 10, 8, rows(2), rows(4), 20},
      {"rounding up", 5, 12, rows(8), columns(2), 8},
      {"the product saturates before the division", U64_MAX, 8, rows(2), rows(4), 1ULL << 62},
      {"the infeasibility mark below capacity scales like any price", INFEASIBLE_COST, 2, rows(1), rows(1),
       2 * INFEASIBLE_COST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model and wrapper per case, so no case can read a value cached by an earlier one.
    const FixedModel model{c.wrapped};
    const MemoizedCostModel wrapper(model, c.capacity);
    const RearrangementCost cost = wrapper.rearrangement_cost(TensorShape{8, 16}, mid::Precision::F16(), c.from, c.to);
    EXPECT_EQ(cost.cycles, c.cycles);
    EXPECT_EQ(cost.exchange_row_bytes, 3u);
  }
}

// The constructor must throw before a wrapper exists; the check matches only the part of the
// message that names the rule.
TEST(MemoizedCostModelScaling, ZeroCapacityIsRefused) {
  const FixedModel model{10};
  try {
    const MemoizedCostModel wrapper(model, 0);
    // Reached only if the constructor returned normally, which makes the test fail.
    ADD_FAILURE() << "a wrapper of spatial capacity 0 was built";
  } catch (const pavo_support::InvariantViolation& error) {
    EXPECT_NE(std::string(error.what()).find("capacity must be nonzero"), std::string::npos) << error.what();
  }
}

}  // namespace
