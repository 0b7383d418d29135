#pragma once
// Fixtures of the planning scenarios (defined in planning_scenarios.cpp,
// built into the self-check runner and the unit tests only): a small drawn
// extent, a checked product of extents, a value lookup in a planned program,
// the operator of an operation, two checks over planned programs, and
// ColumnParityCost, a cost model that prefers one multiply
// precision per matrix product by the parity of its output columns. The
// shared drawing fixtures (dimension, precision, format, random_format) are
// in scenario_fixtures.hpp.

#include <cstdint>
#include <span>

#include "mid/scenario_fixtures.hpp"
#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

// An extent in [1, 4] (one draw).
[[nodiscard]] std::uint32_t small_dimension(pavo_support::SeededRng& rng);

// a x b; an overflow fails the scenario.
[[nodiscard]] std::uint32_t times(std::uint32_t a, std::uint32_t b);

// The value of `lowered` at the position of `id`; a position beyond its
// values fails the scenario.
[[nodiscard]] const MidValue& value(const MidGraph& lowered, MidValueId id);

// The operator of an Operator operation, else null.
[[nodiscard]] const MidOperator* operator_of(const MidOperation& operation);

// `operation` reads values of exactly the formats `inputs`, in order (the
// count is compared first), and its first result has format `output`.
void assert_operator_signature(const MidGraph& lowered, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, TensorFormat output);

// Every one-input, one-result cast or rearrangement of `operations` changes
// exactly what its kind says: a cast only the precision (from its input's to
// its result's), a rearrangement only the layout. Operators and repeats are
// not examined.
void assert_conversions_are_explicit(const MidGraph& lowered, std::span<const MidOperation> operations);

// A cost model whose only preference is each matrix product's multiply
// precision: F16 when the last extent of its output is even, F32 when odd
// (0 cycles for the preferred precision, 1 otherwise). Every other operator,
// every cast and every rearrangement is free, and so is a product with a
// rank-0 output. It has no state; one value serves any number of runs.
struct ColumnParityCost {
  [[nodiscard]] std::uint64_t operator_cycles(MidOperator op, const OperatorDispatch& dispatch,
                                              const OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs, const TensorType& output) const;
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType& input, Precision to) const;
  [[nodiscard]] cost::RearrangementCost rearrangement_cost(const graph::TensorShape& shape, Precision precision,
                                                           const Layout& from, const Layout& to) const;
};

static_assert(cost::CostModel<ColumnParityCost>);

}  // namespace pavo_codegen::mid::tests
