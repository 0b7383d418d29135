// Unit tests of the compute graph: shape inference, builder atomicity,
// identifier allocation, repeat regions and structural texts.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph_scenario_fixtures.hpp"
#include "pavo_codegen/graph/graph.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::graph {

// Moves a graph's identifier counters, to reach their ends without drawing
// four billion identifiers.
struct ComputeGraphTestAccess {
  // Writes the three identifier counters directly into the graph, so the next operation, value and
  // sequence identifiers drawn are exactly these numbers. The tests place a counter at kMax - 1,
  // where one draw still succeeds, or at kMax, where the next draw throws.
  static void set_counters(ComputeGraph& graph, std::uint32_t next_operation, std::uint32_t next_value,
                           std::uint32_t next_sequence) {
    graph.next_operation_ = next_operation;
    graph.next_value_ = next_value;
    graph.next_sequence_ = next_sequence;
  }
};

// Test failures show graph records in their structural text.
template <typename T>
  requires requires(const T& v, std::string& out) { v.write_debug(out); }
// gtest finds PrintTo through argument-dependent lookup in the type's own namespace, so failures
// show any graph record in its structural text. The requires clause limits this overload to types
// that provide write_debug(std::string&).
void PrintTo(const T& value, std::ostream* out) {
  *out << pavo_support::debug_text(value);
}

namespace {

using pavo_support::debug_text;

// Treated as the exhausted end of a counter. A counter at kMax - 1 still issues kMax - 1, and the
// next draw throws, so kMax itself is never issued.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Identifiers are built from raw indices, so a test can name values the graph has not issued yet,
// or never will.
ValueId value(std::uint32_t number) { return ValueId::from_index(number); }
ValueSequenceId sequence(std::uint32_t number) { return ValueSequenceId::from_index(number); }

// Shape errors are compared whole, so the message passed here must match the library's text
// character for character.
GraphError invalid(std::string message) { return GraphError::invalid_shape(std::move(message)); }

// Reinterprets a raw bit pattern as a float, which gives scale values that are awkward to write as
// literals, such as the NaN and smallest-subnormal cases in the table.
float bits_to_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// ---------------------------------------------------------------- shape inference

struct InferCase {
  // Shown by SCOPED_TRACE, so a failing row can be identified inside the single table test.
  std::string name;
  // The operation under test together with its options, for example SplitHeadsOptions{3} or
  // GemmOptions{true, false}.
  OperationKind kind;
  // Operand i is ValueId(i); an empty entry is an operand the shape map lacks.
  std::vector<std::optional<TensorShape>> operands;
  // Either the shape inference must produce, or the exact InvalidShape message it must fail with.
  std::variant<TensorShape, std::string> expected;
};

// Builds non-causal attention with an explicit scale, used to probe the scale check on its own.
AttentionOptions scaled(float scale) { return AttentionOptions{false, AttentionScale::value(scale)}; }

std::vector<InferCase> infer_cases() {
  // q, k and v share the head width 16 between q and k and the sequence length 10 between k and v.
  // Their batches 2 and 1 broadcast, so attention gives [2, 8, 32]: the batch from broadcasting,
  // q's 8 rows and v's width 32.
  const TensorShape q{2, 8, 16};
  const TensorShape k{1, 10, 16};
  const TensorShape v{1, 10, 32};
  // GEMM checks rank before the inner dimension: [3, 4] against [5] reports rank, not a mismatch.
  // The inner mismatch is in turn reported before a batch conflict, as in [2,3,4] against [3,5,5].
  const std::string gemm_rank = "GEMM inputs must have rank at least two";
  const std::string gemm_inner = "GEMM inner dimensions do not match";
  // Zero heads and a rank other than three share one message. Divisibility is checked before the
  // stream-count overflow: [2147483648, 1, 3] with 2 heads reports the indivisible 3 rather than
  // the product 2147483648 * 2 exceeding 32 bits.
  const std::string split_rank = "split_heads requires nonzero heads and [batch, rows, channels] input";
  const std::string split_divisible = "split_heads channels must be divisible by heads";
  // Attention checks rank first, then the head and sequence dimensions, then the scale, and only
  // then broadcasts the batches. So a zero scale is reported even when the batches 3 and 2 would
  // also conflict.
  const std::string attention_rank = "FlashAttention inputs must have rank at least two";
  const std::string attention_dims = "FlashAttention head or sequence dimensions do not match";
  // Zero, negative zero, negative values, both infinities and NaN are all refused with this one
  // message. The smallest subnormal is accepted, so the check only requires a finite value above
  // zero.
  const std::string bad_scale = "attention scale must be finite and positive";
  // Used with both signs, to show that an infinite scale is refused whichever sign it has.
  const float inf = std::numeric_limits<float>::infinity();
  // Worked rows: GEMM [2,1,3,4] x [5,4,6] broadcasts batches [2,1] and [5] to [2,5] and multiplies
  // 3x4 by 4x6, giving [2,5,3,6]. Split heads turns [2,7,12] with 3 heads into [6,7,4]. 2147483647
  // * 2 = 4294967294 still fits in 32 bits, while 2147483648 * 2 overflows. Attention broadcasts
  // the key batch against the value batch before the query batch, hence "2 and 3" for batches 4,
  // 2, 3. An operand missing from the shape map reports wrong input arity, the same as too few
  // operands.
  return {
      // Operand lookup comes before every rule, in operand order.
      {"gemm with one operand", GemmOptions{}, {TensorShape{3, 4}}, "wrong input arity"},
      {"gemm right operand missing from the map", GemmOptions{}, {TensorShape{4}, std::nullopt}, "wrong input arity"},
      {"gelu without operands", Gelu{}, {}, "wrong input arity"},
      {"attention value missing", AttentionOptions{}, {q, k}, "wrong input arity"},
      {"split heads operand missing from the map", SplitHeadsOptions{2}, {std::nullopt}, "wrong input arity"},
      // Matrix products.
      {"gemm plain", GemmOptions{}, {TensorShape{3, 4}, TensorShape{4, 5}}, TensorShape{3, 5}},
      {"gemm batched left", GemmOptions{}, {TensorShape{2, 3, 4}, TensorShape{4, 5}}, TensorShape{2, 3, 5}},
      {"gemm broadcast batches", GemmOptions{}, {TensorShape{2, 1, 3, 4}, TensorShape{5, 4, 6}},
       TensorShape{2, 5, 3, 6}},
      {"gemm transpose left", GemmOptions{true, false}, {TensorShape{4, 3}, TensorShape{4, 5}}, TensorShape{3, 5}},
      {"gemm transpose right", GemmOptions{false, true}, {TensorShape{3, 4}, TensorShape{5, 4}}, TensorShape{3, 5}},
      {"gemm both transposes", GemmOptions{true, true}, {TensorShape{2, 4, 3}, TensorShape{5, 4}},
       TensorShape{2, 3, 5}},
      {"gemm batch 1 against 0", GemmOptions{}, {TensorShape{1, 3, 4}, TensorShape{0, 4, 5}}, TensorShape{0, 3, 5}},
      {"gemm inner mismatch", GemmOptions{}, {TensorShape{3, 4}, TensorShape{5, 6}}, gemm_inner},
      {"gemm transposed inner mismatch", GemmOptions{true, false}, {TensorShape{3, 4}, TensorShape{4, 5}}, gemm_inner},
      {"gemm left rank one", GemmOptions{}, {TensorShape{4}, TensorShape{4, 5}}, gemm_rank},
      {"gemm right rank one beats inner mismatch", GemmOptions{}, {TensorShape{3, 4}, TensorShape{5}}, gemm_rank},
      {"gemm batch conflict", GemmOptions{}, {TensorShape{2, 3, 4}, TensorShape{3, 4, 5}},
       "dimensions 2 and 3 cannot be broadcast"},
      {"gemm inner mismatch beats batch conflict", GemmOptions{}, {TensorShape{2, 3, 4}, TensorShape{3, 5, 5}},
       gemm_inner},
      // GELU.
      {"gelu keeps the shape", Gelu{}, {TensorShape{2, 0, 3}}, TensorShape{2, 0, 3}},
      {"gelu of rank 0", Gelu{}, {TensorShape{}}, TensorShape{}},
      // Additions.
      {"add broadcasts", AddOptions{}, {TensorShape{3, 1, 5}, TensorShape{4, 5}}, TensorShape{3, 4, 5}},
      {"add conflict", AddOptions{}, {TensorShape{2, 3}, TensorShape{3, 2}}, "dimensions 2 and 3 cannot be broadcast"},
      {"add 0 against 1", AddOptions{}, {TensorShape{0}, TensorShape{1}}, TensorShape{0}},
      {"add 1 against 0", AddOptions{}, {TensorShape{1}, TensorShape{0}}, TensorShape{0}},
      {"add 0 against 0", AddOptions{}, {TensorShape{0}, TensorShape{0}}, TensorShape{0}},
      {"add 0 against 2", AddOptions{}, {TensorShape{0}, TensorShape{2}}, "dimensions 0 and 2 cannot be broadcast"},
      {"add rank 0", AddOptions{}, {TensorShape{}, TensorShape{}}, TensorShape{}},
      {"add outermost conflict", AddOptions{}, {TensorShape{2, 5}, TensorShape{3, 6}},
       "dimensions 2 and 3 cannot be broadcast"},
      // Head splitting.
      {"split heads", SplitHeadsOptions{3}, {TensorShape{2, 7, 12}}, TensorShape{6, 7, 4}},
      {"split heads of zero channels", SplitHeadsOptions{4}, {TensorShape{2, 7, 0}}, TensorShape{8, 7, 0}},
      {"split heads indivisible", SplitHeadsOptions{5}, {TensorShape{2, 7, 12}}, split_divisible},
      {"split heads zero heads", SplitHeadsOptions{0}, {TensorShape{2, 7, 12}}, split_rank},
      {"split heads rank two", SplitHeadsOptions{3}, {TensorShape{7, 12}}, split_rank},
      {"split heads stream overflow", SplitHeadsOptions{2}, {TensorShape{2147483648U, 1, 2}},
       "split_heads stream count overflow"},
      {"split heads largest stream count", SplitHeadsOptions{2}, {TensorShape{2147483647U, 1, 2}},
       TensorShape{4294967294U, 1, 1}},
      {"split heads indivisible beats overflow", SplitHeadsOptions{2}, {TensorShape{2147483648U, 1, 3}},
       split_divisible},
      // Attention.
      {"attention", AttentionOptions{}, {q, k, v}, TensorShape{2, 8, 32}},
      {"attention with a causal explicit scale", AttentionOptions{true, AttentionScale::value(0.125F)}, {q, k, v},
       TensorShape{2, 8, 32}},
      {"attention of rank-two operands", AttentionOptions{}, {TensorShape{8, 16}, TensorShape{10, 16},
                                                              TensorShape{10, 32}}, TensorShape{8, 32}},
      {"attention head width mismatch", AttentionOptions{}, {q, TensorShape{1, 10, 8}, v}, attention_dims},
      {"attention key length mismatch", AttentionOptions{}, {q, k, TensorShape{1, 9, 32}}, attention_dims},
      {"attention rank one value", AttentionOptions{}, {q, k, TensorShape{32}}, attention_rank},
      {"attention query batch conflict", AttentionOptions{}, {TensorShape{3, 8, 16}, TensorShape{2, 10, 16},
                                                              TensorShape{2, 10, 32}},
       "dimensions 3 and 2 cannot be broadcast"},
      {"attention key-value batch broadcast first", AttentionOptions{},
       {TensorShape{4, 8, 16}, TensorShape{2, 10, 16}, TensorShape{3, 10, 32}}, "dimensions 2 and 3 cannot be broadcast"},
      {"attention zero scale", scaled(0.0F), {q, k, v}, bad_scale},
      {"attention negative zero scale", scaled(-0.0F), {q, k, v}, bad_scale},
      {"attention negative scale", scaled(-0.5F), {q, k, v}, bad_scale},
      {"attention infinite scale", scaled(inf), {q, k, v}, bad_scale},
      {"attention negative infinite scale", scaled(-inf), {q, k, v}, bad_scale},
      {"attention NaN scale", scaled(bits_to_float(0x7FC00000)), {q, k, v}, bad_scale},
      {"attention smallest subnormal scale", scaled(bits_to_float(1)), {q, k, v}, TensorShape{2, 8, 32}},
      {"attention dimensions before NaN scale", scaled(bits_to_float(0x7FC00000)), {q, TensorShape{1, 10, 8}, v},
       attention_dims},
      {"attention rank before infinite scale", scaled(inf), {TensorShape{16}, k, v}, attention_rank},
      {"attention scale before batch conflict", scaled(0.0F),
       {TensorShape{3, 8, 16}, TensorShape{2, 10, 16}, TensorShape{2, 10, 32}}, bad_scale},
      // Repeats take their shapes from the carried values.
      {"repeat", Repeat{}, {TensorShape{2}}, "repeat result shapes are defined by carried values"},
  };
}

// Drives every row of the table through infer_shape alone, with no graph involved.
TEST(GraphShapeInference, TableOfRulesAndMessages) {
  for (const InferCase& c : infer_cases()) {
    SCOPED_TRACE(c.name);
    std::map<ValueId, TensorShape> shapes;
    std::vector<ValueId> inputs;
    // The index is 32-bit because value() takes std::uint32_t; the tables are far too short for
    // this to matter.
    for (std::uint32_t i = 0; i < c.operands.size(); ++i) {
      inputs.push_back(value(i));
      // An empty entry leaves its identifier out of the map, so infer_shape sees an operand it
      // cannot look up.
      if (c.operands[i]) shapes.emplace(value(i), *c.operands[i]);
    }
    const auto result = infer_shape(c.kind, inputs, shapes);
    if (const auto* expected = std::get_if<TensorShape>(&c.expected)) {
      // gtest evaluates the streamed message only when the assertion fails, which here is exactly
      // when result holds an error, so calling error() is valid at that point.
      ASSERT_TRUE(result.has_value()) << debug_text(result.error());
      EXPECT_EQ(*result, *expected) << debug_text(*result);
    } else {
      // Likewise, *result is evaluated only when the assertion fails, that is, when a shape came
      // back unexpectedly.
      ASSERT_FALSE(result.has_value()) << debug_text(*result);
      // Compares the whole GraphError, so both the InvalidShape kind and the exact message text
      // must match.
      EXPECT_EQ(result.error(), invalid(std::get<std::string>(c.expected))) << debug_text(result.error());
    }
  }
}

// broadcast works on raw dimension lists aligned from the right. Axes that are missing or equal to
// 1 take the other side's extent.
TEST(GraphShapeInference, BroadcastAlignsRightAndReportsTheOutermostConflict) {
  const std::vector<std::uint32_t> empty;
  const std::vector<std::uint32_t> three{2, 1, 4};
  // An empty list is rank 0 and leaves the other operand unchanged.
  EXPECT_EQ(broadcast(empty, three), three);
  // [3, 1] against [2, 1, 4], aligned right: 1 with 4 gives 4, 3 with 1 gives 3, and nothing with
  // 2 gives 2, so the result is [2, 3, 4].
  EXPECT_EQ(broadcast(std::vector<std::uint32_t>{3, 1}, three), (std::vector<std::uint32_t>{2, 3, 4}));
  // Both axes conflict here (2 with 3 and 5 with 6), and the message names the outermost pair.
  EXPECT_EQ(broadcast(std::vector<std::uint32_t>{2, 5}, std::vector<std::uint32_t>{3, 6}).error(),
            invalid("dimensions 2 and 3 cannot be broadcast"));
  // [4] aligns with the 5, not the 7, so the conflict reads 5 and 4 while 7 has no partner.
  EXPECT_EQ(broadcast(std::vector<std::uint32_t>{7, 5}, std::vector<std::uint32_t>{4}).error(),
            invalid("dimensions 5 and 4 cannot be broadcast"));
}

// ---------------------------------------------------------------- graph builder

TEST(GraphBuilder, NewGraphIsEmptyAndEqualsTheDefault) {
  // A default-constructed graph has no records and all three counters at zero.
  const ComputeGraph graph;
  EXPECT_TRUE(graph.inputs().empty());
  EXPECT_TRUE(graph.sequences().empty());
  EXPECT_TRUE(graph.operations().empty());
  EXPECT_TRUE(graph.outputs().empty());
  // The structural text lists every field, including the value and shape maps and the three
  // counters.
  EXPECT_EQ(debug_text(graph),
            "ComputeGraph { inputs: [], sequences: [], operations: [], outputs: [], values: {}, shapes: {}, "
            "next_operation: 0, next_value: 0, next_sequence: 0 }");
}

TEST(GraphBuilder, InputsTakeIncreasingIdentifiersAndAcceptAnyShape) {
  ComputeGraph graph;
  // A rank-0 shape is accepted. Host inputs and parameters draw from one shared value counter.
  EXPECT_EQ(graph.host_input("x", {}), value(0));
  EXPECT_EQ(graph.parameter("x", {3, 0}), value(1));  // names need not be unique
  EXPECT_EQ(graph.host_input(" ", {2}), value(2));    // blanks are a name
  ASSERT_EQ(graph.inputs().size(), 3U);
  // An input record holds its name, its kind, the value it defines and that value's shape.
  EXPECT_EQ(graph.inputs()[1], (GraphInput{"x", GraphInputKind::Parameter, value(1), TensorShape{3, 0}}));
  // A rank-0 shape holds one element, the empty product, while any zero extent such as [3, 0]
  // gives zero elements.
  EXPECT_EQ(graph.value_shape(value(0))->elements(), 1U);
  EXPECT_EQ(graph.value_shape(value(1))->elements(), 0U);
  // An identifier that was never issued has no shape, and the lookup returns null rather than
  // failing.
  EXPECT_EQ(graph.value_shape(value(3)), nullptr);
  EXPECT_EQ(graph.value_shapes().size(), 3U);
}

// Operation and value identifiers come from separate counters. Each operator first draws its
// operation identifier, then one value for its result.
TEST(GraphBuilder, OperatorsTakeTheOperationIdentifierBeforeTheResult) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {3, 4});
  const ValueId w = *graph.parameter("w", {4, 5});
  // x and w used values 0 and 1, so the first GEMM is operation 0 and produces value 2.
  EXPECT_EQ(graph.gemm(x, w), value(2));
  EXPECT_EQ(graph.gelu(value(2)), value(3));
  ASSERT_EQ(graph.operations().size(), 2U);
  EXPECT_EQ(graph.operations()[0], (Operation{OperationId::from_index(0), {x, w}, {value(2)}, GemmOptions{}}));
  EXPECT_EQ(graph.operations()[1], (Operation{OperationId::from_index(1), {value(2)}, {value(3)}, Gelu{}}));
  // Two operations have been drawn, and four values: two inputs and two results.
  EXPECT_EQ(graph.next_operation(), 2U);
  EXPECT_EQ(graph.next_value(), 4U);
}

TEST(GraphBuilder, OperatorBuildersRecordTheirKindsAndDefaultOptions) {
  ComputeGraph graph;
  const ValueId p = *graph.host_input("p", {2, 4, 6});
  // [2, 4, 6] with 2 heads becomes [4, 4, 3], and the add and both attentions keep that shape,
  // since q rows and v width are both taken from it.
  const ValueId s = *graph.split_heads(p, 2);
  const ValueId a = *graph.add(s, s);
  const ValueId f = *graph.flash_attention(a, a, a);
  const AttentionOptions causal{true, AttentionScale::value(0.5F)};
  const ValueId c = *graph.flash_attention_with_options(f, f, f, causal);
  EXPECT_EQ(*graph.value_shape(c), (TensorShape{4, 4, 3}));
  const auto& ops = graph.operations();
  ASSERT_EQ(ops.size(), 4U);
  EXPECT_EQ(ops[0].kind, OperationKind(SplitHeadsOptions{2}));
  EXPECT_EQ(ops[1].kind, OperationKind(AddOptions{}));
  // flash_attention records default AttentionOptions. Only flash_attention_with_options stores a
  // causal flag or an explicit scale.
  EXPECT_EQ(ops[2].kind, OperationKind(AttentionOptions{}));
  EXPECT_EQ(ops[2].inputs, (std::vector<ValueId>{a, a, a}));
  EXPECT_EQ(ops[3].kind, OperationKind(causal));
}

TEST(GraphBuilder, FailedCallsChangeNothingAndConsumeNoIdentifier) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {4});
  const ValueId w = *graph.parameter("w", {4, 5});
  // A copy of the graph taken before the failing calls. Comparing against it shows that none of
  // them changed the graph.
  const ComputeGraph before = graph;
  // Only values 0 and 1 exist, so 77 is unknown to the graph.
  const ValueId never_issued = value(77);

  // An empty name is refused for both kinds of input and for sequences alike.
  EXPECT_EQ(graph.host_input("", {2}).error(), GraphError(GraphError::EmptyName{}));
  EXPECT_EQ(graph.parameter("", {2}).error(), GraphError(GraphError::EmptyName{}));
  EXPECT_EQ(graph.value_sequence("", {x}).error(), GraphError(GraphError::EmptyName{}));
  // An unknown operand wins over the shape error the known one would cause.
  EXPECT_EQ(graph.gemm(x, never_issued).error(), GraphError(GraphError::UnknownValue{never_issued}));
  // Order does not matter: an unknown operand is reported whichever side it is on.
  EXPECT_EQ(graph.gemm(never_issued, x).error(), GraphError(GraphError::UnknownValue{never_issued}));
  // x is [4], rank one, so GEMM fails on rank before any inner-dimension check.
  EXPECT_EQ(graph.gemm(x, w).error(), invalid("GEMM inputs must have rank at least two"));
  EXPECT_EQ(graph.split_heads(w, 0).error(),
            invalid("split_heads requires nonzero heads and [batch, rows, channels] input"));
  // An unknown third operand is reported even though w, w could still form a valid query and key
  // pair.
  EXPECT_EQ(graph.flash_attention(w, w, never_issued).error(), GraphError(GraphError::UnknownValue{never_issued}));
  // w [4, 5] against x [4]: aligned right, 5 meets 4, which is a conflict.
  EXPECT_EQ(graph.add(w, x).error(), invalid("dimensions 5 and 4 cannot be broadcast"));
  EXPECT_EQ(graph, before);

  // The next successful calls get the identifiers the failed ones would have had.
  EXPECT_EQ(graph.host_input("y", {4, 5}), value(2));
  // y was given value 2, the first value no failed call drew. The add of [4,5] and [4,5] then
  // takes value 3 and operation 0.
  EXPECT_EQ(graph.add(w, value(2)), value(3));
  EXPECT_EQ(graph.operations().back().id, OperationId::from_index(0));
}

// Sequence members must all be known and share one shape. Membership is checked for every entry
// before any shape is compared.
TEST(GraphBuilder, ValueSequencesCheckMembersInOrder) {
  ComputeGraph graph;
  const ValueId a = *graph.host_input("a", {2, 3});
  const ValueId b = *graph.host_input("b", {3, 2});
  const ComputeGraph before = graph;
  // b's [3, 2] differs from a's [2, 3], and the reported entry is index 2, where b first appears.
  EXPECT_EQ(graph.value_sequence("s", {a, a, b, a}).error(), GraphError(GraphError::SequenceShape{2}));
  // An unknown member is reported even when a shape differs earlier.
  EXPECT_EQ(graph.value_sequence("s", {a, b, value(9)}).error(), GraphError(GraphError::UnknownValue{value(9)}));
  EXPECT_EQ(graph, before);

  // An empty sequence is allowed and takes sequence identifier 0.
  EXPECT_EQ(graph.value_sequence("empty", {}), sequence(0));
  // A member may appear more than once.
  EXPECT_EQ(graph.value_sequence("s", {b, b}), sequence(1));
  EXPECT_EQ(graph.sequences()[1], (ValueSequence{sequence(1), "s", {b, b}}));
  // Sequences draw no value identifiers, so only the two inputs have used values.
  EXPECT_EQ(graph.next_value(), 2U);
}

TEST(GraphBuilder, SetOutputsReplacesOnlyOnSuccess) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {2});
  const ValueId y = *graph.gelu(x);
  // Outputs may repeat a value and list inputs directly.
  ASSERT_TRUE(graph.set_outputs({y, x, y}).has_value());
  EXPECT_EQ(graph.outputs(), (std::vector<ValueId>{y, x, y}));
  // One unknown value rejects the whole list, and the previous outputs stay in place.
  EXPECT_EQ(graph.set_outputs({x, value(5)}).error(), GraphError(GraphError::UnknownValue{value(5)}));
  EXPECT_EQ(graph.outputs(), (std::vector<ValueId>{y, x, y}));
  // An empty list is accepted and clears the outputs.
  ASSERT_TRUE(graph.set_outputs({}).has_value());
  EXPECT_TRUE(graph.outputs().empty());
}

TEST(GraphBuilder, ExhaustedCountersFailAnExpectationAndChangeNothing) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {2});
  // Operation counter 7, value counter one before its end, sequence counter 3.
  ComputeGraphTestAccess::set_counters(graph, 7, kMax - 1, 3);
  // kMax - 1 is the last value identifier the graph hands out.
  EXPECT_EQ(graph.gelu(x), value(kMax - 1));  // the last value identifier
  ComputeGraph before = graph;
  // Running out of identifiers throws InvariantViolation instead of returning a GraphError, and it
  // leaves the graph as it was.
  EXPECT_THROW((void)graph.host_input("y", {2}), pavo_support::InvariantViolation);
  EXPECT_THROW((void)graph.gelu(x), pavo_support::InvariantViolation);
  EXPECT_EQ(graph, before);

  // Values remain available, but the operation counter is exhausted, so an operator throws even
  // though its result could still get a value.
  ComputeGraphTestAccess::set_counters(graph, kMax, 9, 3);
  before = graph;
  EXPECT_THROW((void)graph.add(x, x), pavo_support::InvariantViolation);
  EXPECT_EQ(graph, before);
  // A failing check still comes first: no identifier is needed for it.
  EXPECT_EQ(graph.gelu(value(1234)).error(), GraphError(GraphError::UnknownValue{value(1234)}));

  // The sequence counter alone is exhausted, and value_sequence throws on it.
  ComputeGraphTestAccess::set_counters(graph, 0, 9, kMax);
  before = graph;
  EXPECT_THROW((void)graph.value_sequence("s", {x}), pavo_support::InvariantViolation);
  EXPECT_EQ(graph, before);

  // A repeat whose arguments do not fit fails before its body is built.
  ComputeGraphTestAccess::set_counters(graph, 0, kMax - 1, 0);
  // Two carried values need two argument identifiers, but only kMax - 1 is left, so the repeat
  // throws before drawing any identifier.
  before = graph;
  bool called = false;
  EXPECT_THROW((void)graph.repeat(1, {x, x}, {}, {},
                                  [&](RegionBuilder&, const RepeatArguments& arguments) -> RepeatYields {
                                    called = true;
                                    return arguments.carried;
                                  }),
               pavo_support::InvariantViolation);
  // The body callback never ran, because argument identifiers are drawn before the body is built.
  EXPECT_FALSE(called);
  EXPECT_EQ(graph, before);
}

// ---------------------------------------------------------------- repeats

// x [4, 8] (value 0), w [8, 8] (value 1), sequence 0 = [w, w].
ComputeGraph repeat_example_inputs() {
  // EXPECT_EQ in this helper records a failure without stopping, so the graph is returned even
  // when an identifier differs.
  ComputeGraph graph;
  EXPECT_EQ(graph.host_input("x", {4, 8}), value(0));
  EXPECT_EQ(graph.parameter("w", {8, 8}), value(1));
  EXPECT_EQ(graph.value_sequence("weights", {value(1), value(1)}), sequence(0));
  return graph;
}

// Counting identifiers: the carried x becomes argument 2 and sequence 0 becomes a single argument
// 3, so one argument per sequence, not per member. The body GEMM is operation 0 with result 4, and
// the repeat itself is operation 1 with result 5.
TEST(GraphRepeat, ExampleDrawsTheDocumentedIdentifiers) {
  ComputeGraph graph = repeat_example_inputs();
  int calls = 0;
  const auto results = graph.repeat(2, {value(0)}, {}, {sequence(0)},
                                    [&](RegionBuilder& body, const RepeatArguments& arguments) -> RepeatYields {
                                      ++calls;
                                      // Arguments are grouped as carried, invariants, then one per
                                      // iterated sequence.
                                      EXPECT_EQ(arguments, (RepeatArguments{{value(2)}, {}, {value(3)}}));
                                      auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
                                      // A body reports its own operator failure by returning the
                                      // error as its yields.
                                      if (!product) return std::unexpected(product.error());
                                      return std::vector<ValueId>{*product};
                                    });
  ASSERT_TRUE(results.has_value()) << debug_text(results.error());
  // The body is built once, not once per trip, even with a count of 2.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*results, std::vector<ValueId>{value(5)});
  // The repeat's result takes the carried value's shape, [4, 8].
  EXPECT_EQ(*graph.value_shape(value(5)), (TensorShape{4, 8}));
  // Body arguments and body results get no shape in the outer graph.
  for (std::uint32_t inner = 2; inner <= 4; ++inner) EXPECT_EQ(graph.value_shape(value(inner)), nullptr);
  ASSERT_EQ(graph.operations().size(), 1U);
  // The repeat's inputs list only outer carried and invariant values. Sequences appear separately
  // as iterated_inputs, and the body region keeps its own shape map.
  EXPECT_EQ(debug_text(graph.operations()[0]),
            "Operation { id: OperationId(1), inputs: [ValueId(0)], results: [ValueId(5)], kind: Repeat(Repeat { "
            "count: 2, carried_inputs: 1, invariant_inputs: 0, iterated_inputs: [ValueSequenceId(0)], body: Region { "
            "arguments: [ValueId(2), ValueId(3)], operations: [Operation { id: OperationId(0), inputs: [ValueId(2), "
            "ValueId(3)], results: [ValueId(4)], kind: Gemm(GemmOptions { transpose_left: false, transpose_right: "
            "false }) }], yields: [ValueId(4)], value_shapes: {ValueId(2): TensorShape([4, 8]), ValueId(3): "
            "TensorShape([8, 8]), ValueId(4): TensorShape([4, 8])} } }) }");
  EXPECT_EQ(graph.next_operation(), 2U);
  EXPECT_EQ(graph.next_value(), 6U);
  // Body values stay unknown outside the body.
  EXPECT_EQ(graph.gelu(value(4)).error(), GraphError(GraphError::UnknownValue{value(4)}));
  // Body arguments cannot be named as graph outputs either.
  EXPECT_EQ(graph.set_outputs({value(2)}).error(), GraphError(GraphError::UnknownValue{value(2)}));
}

// Yields every carried argument unchanged, which matches the carried shapes by construction.
RepeatYields yield_carried(RegionBuilder&, const RepeatArguments& arguments) { return arguments.carried; }

// One repeat call that must fail before its body runs.
struct EarlyFailure {
  std::string name;
  std::uint32_t count;
  std::vector<ValueId> carried;
  std::vector<ValueId> invariants;
  std::vector<ValueSequenceId> iterated;
  // Every expected error here comes from checks made before any identifier is drawn.
  GraphError expected;
};

TEST(GraphRepeat, EarlyChecksRunInOrderAndLeaveTheGraphUntouched) {
  ComputeGraph graph = repeat_example_inputs();
  // Sequence 1 holds one member, so it is too short for two trips.
  ASSERT_EQ(graph.value_sequence("one", {value(1)}), sequence(1));
  const ValueId unknown = value(40);
  const ValueId unknown_too = value(41);
  // Each row shows which check comes first. A count of 0 wins over every lookup, carried values
  // are checked before invariants, and values before sequences. Sequence 1's length, 1 against 2
  // trips, is reported before unknown sequence 9 is looked up.
  const std::vector<EarlyFailure> cases{
      {"count 0 beats everything", 0, {unknown}, {unknown_too}, {sequence(9)}, GraphError::EmptyRepeat{}},
      {"carried before invariant", 1, {value(0), unknown}, {unknown_too}, {}, GraphError::UnknownValue{unknown}},
      {"invariant", 1, {value(0)}, {value(1), unknown_too}, {sequence(9)}, GraphError::UnknownValue{unknown_too}},
      {"unknown sequence", 1, {value(0)}, {}, {sequence(0), sequence(9)}, GraphError::UnknownSequence{sequence(9)}},
      {"short sequence", 3, {value(0)}, {}, {sequence(0)}, GraphError::ShortSequence{sequence(0), 2, 3}},
      {"each sequence checked fully before the next", 2, {value(0)}, {}, {sequence(1), sequence(9)},
       GraphError::ShortSequence{sequence(1), 1, 2}},
  };
  // All cases share one graph, so the check against this copy also shows that no earlier case left
  // anything behind.
  const ComputeGraph before = graph;
  for (const EarlyFailure& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    const auto result = graph.repeat(c.count, c.carried, c.invariants, c.iterated,
                                     [&](RegionBuilder& body, const RepeatArguments& arguments) {
                                       called = true;
                                       return yield_carried(body, arguments);
                                     });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << debug_text(result.error());
    // The body never ran in any of these cases.
    EXPECT_FALSE(called);
    EXPECT_EQ(graph, before);
  }
  // A sequence with as many members as trips is accepted.
  EXPECT_TRUE(graph.repeat(2, {value(0)}, {}, {sequence(0)}, yield_carried).has_value());
}

// One repeat whose body runs and then fails.
struct LateFailure {
  std::string name;
  std::vector<ValueId> invariants;
  std::function<RepeatYields(RegionBuilder&, const RepeatArguments&)> build;
  GraphError expected;
  std::uint32_t next_value_after;  // arguments and body results stay drawn
};

// Once the body has run, its argument and result identifiers stay consumed, while the graph's
// records are rolled back. With x carried and sequence 0 iterated, the arguments take values 2 and
// 3, so next_value is 4, or 5 when the body's own GEMM succeeded.
TEST(GraphRepeat, LateFailuresKeepContentsButLeaveCountersAdvanced) {
  const std::vector<LateFailure> cases{
      {"body names an outer value", {},
       [](RegionBuilder& body, const RepeatArguments& arguments) -> RepeatYields {
         // value(1) is the outer w, and the body builder knows only its own values, so the lookup
         // fails.
         auto product = body.gemm(arguments.carried[0], value(1));
         if (!product) return std::unexpected(product.error());
         return std::vector<ValueId>{*product};
       },
       GraphError::UnknownValue{value(1)}, 4},
      {"body shape error", {},
       [](RegionBuilder& body, const RepeatArguments& arguments) -> RepeatYields {
         // [4, 8] times [4, 8] gives inner dimensions 8 and 4, which do not match.
         auto product = body.gemm(arguments.carried[0], arguments.carried[0]);
         if (!product) return std::unexpected(product.error());
         return std::vector<ValueId>{*product};
       },
       invalid("GEMM inner dimensions do not match"), 4},
      {"two yields for one carried value", {},
       [](RegionBuilder& body, const RepeatArguments& arguments) -> RepeatYields {
         auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
         // The GEMM [4,8] x [8,8] succeeds and draws value 4, so the failure lies only in
         // returning two yields for one carried value.
         return std::vector<ValueId>{*product, *product};
       },
       GraphError::YieldArity{1, 2}, 5},
      {"yield of another shape", {value(1)},
       [](RegionBuilder&, const RepeatArguments& arguments) -> RepeatYields { return arguments.invariants; },
       GraphError::YieldShape{0}, 5},
      {"yield of an outer value", {},
       [](RegionBuilder&, const RepeatArguments&) -> RepeatYields { return std::vector<ValueId>{value(0)}; },
       GraphError::YieldShape{0}, 4},
      {"yield never issued", {},
       [](RegionBuilder&, const RepeatArguments&) -> RepeatYields { return std::vector<ValueId>{value(99)}; },
       GraphError::YieldShape{0}, 4},
  };
  // A fresh graph per case, since each case advances the counters.
  for (const LateFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeGraph graph = repeat_example_inputs();
    const ComputeGraph before = graph;
    const auto result = graph.repeat(2, {value(0)}, c.invariants, {sequence(0)}, c.build);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << debug_text(result.error());
    // Every record equals the copy taken before, while the counters have moved.
    EXPECT_EQ(graph.inputs(), before.inputs());
    EXPECT_EQ(graph.sequences(), before.sequences());
    EXPECT_EQ(graph.operations(), before.operations());
    EXPECT_EQ(graph.value_shapes(), before.value_shapes());
    EXPECT_EQ(graph.values(), before.values());
    EXPECT_EQ(graph.next_value(), c.next_value_after);
    // The next input takes the first value left after the failed repeat, which shows that nothing
    // was rolled back.
    EXPECT_EQ(graph.host_input("z", {1}), value(c.next_value_after));
  }
}

TEST(GraphRepeat, FailedBodyOperatorLeavesTheBuilderUnchanged) {
  ComputeGraph graph = repeat_example_inputs();
  const auto results = graph.repeat(
      2, {value(0)}, {value(1)}, {sequence(0)}, [](RegionBuilder& body, const RepeatArguments& arguments) -> RepeatYields {
        // Arguments: carried x becomes 2, invariant w becomes 3, and sequence 0 becomes 4.
        const ValueId x = arguments.carried[0];
        const ValueId w = arguments.invariants[0];
        // x [4, 8] against w [8, 8]: the 8s agree, but 4 meets 8, which conflicts.
        EXPECT_EQ(body.add(x, w).error(), invalid("dimensions 4 and 8 cannot be broadcast"));
        // Outer values are unknown inside the body, including value 0, the outer x.
        EXPECT_EQ(body.gemm(x, value(0)).error(), GraphError(GraphError::UnknownValue{value(0)}));
        // Failed body operators leave no operation behind, and no identifier either, as the
        // numbering below shows.
        EXPECT_TRUE(body.operations().empty());
        // Transposing the right operand keeps [4, 8] x [8, 8] valid, giving [4, 8].
        auto product = body.gemm_with_options(x, w, GemmOptions{false, true});
        auto sum = body.add(*product, x);
        EXPECT_EQ(*body.value_shape(*sum), (TensorShape{4, 8}));
        return std::vector<ValueId>{*sum};
      });
  ASSERT_TRUE(results.has_value()) << debug_text(results.error());
  // Arguments 2, 3, 4; body operations 0 and 1 with results 5 and 6; repeat 2, result 7.
  EXPECT_EQ(*results, std::vector<ValueId>{value(7)});
  const Repeat& repeat = *graph.operations().back().kind.get_if<Repeat>();
  EXPECT_EQ(graph.operations().back().id, OperationId::from_index(2));
  // The repeat's inputs list carried values first, then invariants.
  EXPECT_EQ(graph.operations().back().inputs, (std::vector<ValueId>{value(0), value(1)}));
  EXPECT_EQ(repeat.invariant_inputs, 1U);
  ASSERT_EQ(repeat.body.operations.size(), 2U);
  EXPECT_EQ(repeat.body.operations[0].id, OperationId::from_index(0));
  EXPECT_EQ(repeat.body.operations[1].results, std::vector<ValueId>{value(6)});
}

TEST(GraphRepeat, AcceptedShapesOfBodies) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {4, 8});
  const ValueId y = *graph.host_input("y", {4, 8});
  // Carrying one value twice and also as an invariant; yielding arguments unchanged.
  const auto swapped = graph.repeat(3, {x, x}, {x, y}, {}, [](RegionBuilder&, const RepeatArguments& arguments) {
    // The invariant y [4, 8] is yielded for carried slot 0 of x [4, 8]. Yields only need matching
    // shapes, not the same value.
    return RepeatYields(std::vector<ValueId>{arguments.invariants[1], arguments.carried[0]});
  });
  ASSERT_TRUE(swapped.has_value()) << debug_text(swapped.error());
  // Two carried values plus two invariants take arguments 2 to 5, so the results are 6 and 7.
  EXPECT_EQ(*swapped, (std::vector<ValueId>{value(6), value(7)}));  // arguments took 2..5
  // Duplicates stay in the input list: x carried twice, then x and y as invariants.
  EXPECT_EQ(graph.operations().back().inputs, (std::vector<ValueId>{x, x, x, y}));
  // No carried values: the body yields nothing and the repeat has no results.
  const auto empty = graph.repeat(1, {}, {}, {}, [](RegionBuilder&, const RepeatArguments&) {
    // Zero carried values need zero yields, and the repeat then has no results.
    return RepeatYields(std::vector<ValueId>{});
  });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The first repeat's body had no operators, so that repeat took operation 0 and this one takes
  // operation 1.
  EXPECT_EQ(graph.operations().back().id, OperationId::from_index(1));
}

TEST(GraphRepeat, TheGraphCannotChangeWhileABodyIsBuilt) {
  ComputeGraph graph = repeat_example_inputs();
  EXPECT_THROW((void)graph.repeat(2, {value(0)}, {}, {},
                                  [&](RegionBuilder&, const RepeatArguments& arguments) -> RepeatYields {
                                    (void)graph.gelu(value(0));
                                    // Not reached, because calling gelu on the outer graph while
                                    // its body is being built throws.
                                    return arguments.carried;
                                  }),
               pavo_support::InvariantViolation);
  // A nested repeat on the outer graph is refused the same way.
  EXPECT_THROW((void)graph.repeat(2, {value(0)}, {}, {},
                                  [&](RegionBuilder&, const RepeatArguments& arguments) -> RepeatYields {
                                    (void)graph.repeat(1, {}, {}, {}, [](RegionBuilder&, const RepeatArguments&) {
                                      return RepeatYields(std::vector<ValueId>{});
                                    });
                                    return arguments.carried;
                                  }),
               pavo_support::InvariantViolation);
  // Neither throwing call left an operation behind.
  EXPECT_TRUE(graph.operations().empty());
  // The graph is usable again afterwards.
  EXPECT_TRUE(graph.gelu(value(0)).has_value());
}

// ---------------------------------------------------------------- records and texts

TEST(GraphRecords, ErrorStructuralTexts) {
  // Errors with no fields print as their bare name and single-payload errors as Name(payload).
  // Errors with several fields print in braces with their field names.
  const std::vector<std::pair<GraphError, std::string>> cases{
      {GraphError::EmptyName{}, "EmptyName"},
      {GraphError::UnknownValue{value(3)}, "UnknownValue(ValueId(3))"},
      {GraphError::UnknownSequence{sequence(1)}, "UnknownSequence(ValueSequenceId(1))"},
      {GraphError::EmptyRepeat{}, "EmptyRepeat"},
      {GraphError::ShortSequence{sequence(0), 2, 3},
       "ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }"},
      {GraphError::YieldArity{1, 2}, "YieldArity { expected: 1, actual: 2 }"},
      {invalid("wrong input arity"), "InvalidShape(\"wrong input arity\")"},
      {GraphError::SequenceShape{2}, "SequenceShape { entry: 2 }"},
      {GraphError::YieldShape{0}, "YieldShape { index: 0 }"},
  };
  // Each text must match exactly.
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

TEST(GraphRecords, OptionsCompareExactlyAndPrintTheirFields) {
  // Scales compare by their stored bits, so 0.0 and -0.0 differ even though the two floats compare
  // equal.
  EXPECT_NE(AttentionOptions(scaled(0.0F)), AttentionOptions(scaled(-0.0F)));
  EXPECT_EQ(AttentionScale::value(1.5F).as_value(), 1.5F);
  // The default scale holds no explicit value.
  EXPECT_EQ(AttentionScale{}.as_value(), std::nullopt);
  // The default scale orders before every explicit scale, even the one with all bits zero.
  EXPECT_LT(AttentionScale{}, AttentionScale::value_bits(0));
  // An explicit scale prints as its raw bit pattern, not as a decimal.
  EXPECT_EQ(debug_text(AttentionOptions{true, AttentionScale::value(1.0F)}),
            "AttentionOptions { causal: true, scale: ValueBits(1065353216) }");
  // The default scale prints as InverseSqrtQueryWidth.
  EXPECT_EQ(debug_text(AttentionOptions{}), "AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }");
  EXPECT_EQ(debug_text(GemmOptions{false, true}), "GemmOptions { transpose_left: false, transpose_right: true }");
  // Default AddOptions print with Numpy broadcasting.
  EXPECT_EQ(debug_text(OperationKind(AddOptions{})), "Add(AddOptions { broadcasting: Numpy })");
  EXPECT_EQ(debug_text(OperationKind(SplitHeadsOptions{4})), "SplitHeads(SplitHeadsOptions { heads: 4 })");
  EXPECT_EQ(debug_text(OperationKind(Gelu{})), "Gelu");
  EXPECT_EQ(debug_text(ValueSequence{sequence(0), "w", {value(1)}}),
            "ValueSequence { id: ValueSequenceId(0), name: \"w\", values: [ValueId(1)] }");
  EXPECT_EQ(debug_text(GraphInput{"x", GraphInputKind::Host, value(0), TensorShape{4, 8}}),
            "GraphInput { name: \"x\", kind: Host, value: ValueId(0), shape: TensorShape([4, 8]) }");
}

// ---------------------------------------------------------------- scenario fixtures

TEST(GraphFixtures, BroadcastBatchesAlwaysBroadcastToTheExpectedBatch) {
  // A fixed seed makes the 500 draws the same on every run.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("fixture"));
  std::set<std::size_t> ranks;
  for (int i = 0; i < 500; ++i) {
    const tests::BatchTriple triple = tests::broadcast_batch(rng);
    ranks.insert(triple.expected.size());
    ASSERT_EQ(triple.left.size(), triple.expected.size());
    ASSERT_EQ(triple.right.size(), triple.expected.size());
    for (std::size_t axis = 0; axis < triple.expected.size(); ++axis) {
      const std::uint32_t d = triple.expected[axis];
      // Each expected extent lies between 1 and 128.
      EXPECT_TRUE(d >= 1 && d <= 128);
      EXPECT_TRUE(triple.left[axis] == d || triple.left[axis] == 1);
      EXPECT_TRUE(triple.right[axis] == d || triple.right[axis] == 1);
      // Both sides may be 1 on an axis only when the expected extent is 1 as well.
      EXPECT_FALSE(triple.left[axis] == 1 && triple.right[axis] == 1 && d != 1);
    }
    // Each generated triple is checked against the library's broadcast.
    EXPECT_EQ(broadcast(triple.left, triple.right), triple.expected);
  }
  // Within 500 draws, every rank from 0 to 4 appeared, and no other rank did.
  EXPECT_EQ(ranks, (std::set<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace pavo_codegen::graph
