// Unit tests of the mid-level program records: the planned values,
// operations, plans and repeats that planning builds and tile lowering reads.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
