// Unit tests of plan enumeration: the special head-split and blocked-attention
// plans, the catalogue plans with their adaptation and variants, the memory
// filter, the kernel element-count filter, the parallel-reduction grid search
// and independent parameter storage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "mid/plan/reduction_grids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;
using detail::ReductionGrid;
using detail::ReductionProblem;

// Boundary values for the cases below: U32_MAX is a width that cannot be rounded up to a multiple
// of 16 within 32 bits, and U64_MAX serves as an unlimited budget and as a reservation whose sum
// with any nonzero byte count passes the 64-bit maximum.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Builds an operation of the given kind with operand ids 0 through inputs − 1 and the single
// result id 100. The operation id is always 0. An inputs count of 0 gives an operation with no
// operands.
graph::Operation operation_of(graph::OperationKind kind, std::size_t inputs) {
  std::vector<graph::ValueId> operands;
  // One operand id per requested input, numbered consecutively from 0, so operand i lines up with
  // element i of the input type vector that each test passes to plans().
  for (std::size_t i = 0; i < inputs; ++i) operands.push_back(graph::ValueId::from_index(static_cast<std::uint32_t>(i)));
  return graph::Operation{.id = graph::OperationId::from_index(0),
                          .inputs = std::move(operands),
                          .results = {graph::ValueId::from_index(100)},
                          .kind = std::move(kind)};
}

// A one-operand head split. The head count becomes SplitHeadsOptions, and the catalogue entries in
// these tests carry the same count as the operation they are paired with.
graph::Operation split_heads(std::uint32_t heads) { return operation_of(graph::SplitHeadsOptions{heads}, 1); }

// Attention takes three operands, which the tests supply as query, key and value in that order.
// The default options are the "plain" case of the masked-attention test.
graph::Operation attention(graph::AttentionOptions options = {}) { return operation_of(options, 3); }

// A two-operand matrix product with default options, paired in the tests with a [rows, inner] left
// operand and an [inner, columns] right operand.
graph::Operation gemm() { return operation_of(graph::GemmOptions{}, 2); }

graph::Operation gelu() { return operation_of(graph::Gelu{}, 1); }

// A row-major layout replicated over a single tile. The memory-filter cases use the memory class
// argument to place the same tensor in standard or interleaved memory.
Layout single_tile(MemoryClass memory_class = MemoryClass::Pavo21Standard) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.memory_class = memory_class;
  return layout;
}

// An F16 tensor type over the given shape. Without an explicit layout it uses single_tile() in
// standard memory.
TensorType f16(TensorShape shape, Layout layout = single_tile()) {
  return TensorType(std::move(shape), Precision::F16(), std::move(layout));
}

// A grid matrix product of F16 multiplication with 64-row inner blocks.
OperatorCandidate grid_gemm(std::uint16_t tiles, std::uint16_t rows, std::uint16_t columns,
                            EngineWeightPlacement weights, std::uint32_t output_columns = 64,
                            Precision precision = Precision::F16()) {
  // Uses 64 as the inner block and output_columns as the output column block, which the scope
  // cases vary as "output column block 32". The value after the inner block is 32 for F32
  // multiplication and 16 otherwise. The grid always uses ColumnsFast order.
  return engine_grid_gemm_operator_candidate(
      precision, 64, precision == Precision::F32() ? 32 : 16, output_columns,
      EngineGridShape{
          .tile_count = tiles, .row_partitions = rows, .column_partitions = columns, .order = GridOrder::ColumnsFast},
      weights);
}

// The output split over all tiles by columns, weights resident in standard
// memory: the shape that parallel reduction starts from.
OperatorCandidate column_grid_gemm(std::uint16_t tiles) {
  // One row partition and as many column partitions as tiles, so 16 tiles give a 1 x 16 grid. The
  // scope cases show that changing the grid, the weight's memory class, the precision or the
  // column block removes every parallel-reduction variant.
  return grid_gemm(tiles, 1, tiles, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard));
}

// Precondition: the candidate's dispatch holds the BlockedGemm alternative, because the get_if
// result is dereferenced directly. Every caller here passes grid products or their reduction
// variants.
const OperatorDispatch::BlockedGemm& blocked(const OperatorCandidate& candidate) {
  return *candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
}

// Precondition: the candidate is a blocked product whose distribution holds ParallelReduction,
// which is the case for the reduction variants returned by parallel_reduction_candidates.
const GemmDistribution::ParallelReduction& reduction(const OperatorCandidate& candidate) {
  return *blocked(candidate).distribution.get_if<GemmDistribution::ParallelReduction>();
}

// Collects each plan's output layout in plan order, so a single vector comparison checks both
// which plans are present and the order in which they come.
std::vector<Layout> output_layouts(const std::vector<Plan>& plans) {
  std::vector<Layout> layouts;
  for (const Plan& plan : plans) layouts.push_back(plan.requirements.output.format.layout);
  return layouts;
}

// ---- the plan record -------------------------------------------------------

TEST(PlanTest, TextNamesTheOperatorFieldAndEqualityComparesEveryField) {
  // A minimal plan with no inputs, a pointwise GELU dispatch and an F16 single-tile output at
  // alignment 8. The text and equality checks below are built from this plan.
  const Plan plan{.operator_ = MidOperator::Gelu{},
                  .dispatch = default_dispatch(MidOperator::Gelu{}),
                  .requirements = OperatorRequirements{.inputs = {},
                                                       .output = OperandRequirement({Precision::F16(), single_tile()}, 8),
                                                       .output_aliasing = OutputAliasing::Fresh(),
                                                       .memory_relations = {}},
                  .deferred_output = std::nullopt};
  // Only the prefix and the suffix of the rendering are pinned. The output requirement's own text,
  // which sits between them, is not checked here.
  const std::string text = pavo_support::debug_text(plan);
  EXPECT_TRUE(text.starts_with("Plan { operator: Gelu, dispatch: Pointwise { kernel: Gelu, input_mapping: TileLocal }, "
                               "requirements: OperatorRequirements { inputs: [], output: OperandRequirement {"))
      << text;
  // The suffix shows that an absent deferred output prints as None, and that the requirement
  // fields print in declaration order.
  EXPECT_TRUE(text.ends_with("output_aliasing: Fresh, memory_relations: [] }, deferred_output: None }")) << text;

  // Each copy differs from plan in exactly one field. The inequalities show that operator==
  // compares deferred_output and output_aliasing, and the last check shows that a copy compares
  // equal.
  Plan deferred = plan;
  // The positional fields are source_input, transform and unfused_cycles, in the same order as the
  // designated initializer in the head-split test.
  deferred.deferred_output = DeferredOutputPlan{0, DeferredTransform::SplitLastAxisIntoLeading(2), 0};
  EXPECT_NE(plan, deferred);
  Plan aliased = plan;
  // Even an empty alias list differs from Fresh, so equality distinguishes the aliasing kind and
  // not only the listed inputs.
  aliased.requirements.output_aliasing = OutputAliasing::MayAliasInputs({});
  EXPECT_NE(plan, aliased);
  EXPECT_EQ(plan, Plan(plan));
}

// ---- step A: head-split plans ----------------------------------------------

TEST(HeadSplitPlansTest, SplitIntoFourHeadsOnSixtyFourTilesGivesTheThreeAttentionLayoutsFirst) {
  // A [1, 128, 128] input split into 4 heads gives a [4, 128, 32] output: the last axis of 128
  // becomes 4 leading heads of 32.
  const std::vector<TensorType> inputs{f16({1, 128, 128})};
  // A catalogue split plan comes after the special ones.
  const OperatorCandidate entry = pointwise_operator_candidate(MidOperator::SplitHeads{graph::SplitHeadsOptions{4}},
                                                               {inputs[0].format}, inputs[0].format);
  // The arguments of plans() are the operation, the input types, one parameter flag per input, the
  // output shape and the config. Here there are 64 tiles and a one-entry catalogue.
  const std::vector<Plan> result = plans(split_heads(4), inputs, {false}, TensorShape{4, 128, 32}, config_with(64, {entry}));

  // Three special head-split plans, followed by the single catalogue plan.
  ASSERT_EQ(result.size(), 4u);
  // The query layout takes 4 streams of 16 partitions each, since 64 tiles / 4 streams = 16. The
  // two key/value layouts use the transposed-right order and the right-blocked order with a 64
  // block, each with 2 partitions here.
  const std::vector<Layout> expected{
      Layout::attention_query(4, 16), Layout::attention_key_value(EngineOrder::TransposedRight(), 4, 2),
      Layout::attention_key_value(EngineOrder::RightBlocked(64), 4, 2), single_tile()};
  EXPECT_EQ(output_layouts(result), expected);
  // Only the three special plans are checked field by field. The catalogue plan is covered by its
  // layout and its deferred output.
  for (std::size_t i = 0; i < 3; ++i) {
    const Plan& plan = result[i];
    EXPECT_EQ(plan.operator_, MidOperator(MidOperator::SplitHeads{graph::SplitHeadsOptions{4}}));
    EXPECT_EQ(plan.dispatch, OperatorDispatch(OperatorDispatch::SplitHeads{}));
    // A special plan takes the input in its own format at alignment 8, so no conversion of the
    // input is requested.
    EXPECT_EQ(plan.requirements.inputs, std::vector<OperandRequirement>{OperandRequirement(inputs[0].format, 8)});
    EXPECT_EQ(plan.requirements.output, OperandRequirement({Precision::F16(), expected[i]}, 8));
    EXPECT_EQ(plan.requirements.output_aliasing, OutputAliasing::Fresh());
    EXPECT_TRUE(plan.requirements.memory_relations.empty());
    // Each special output is produced later from input 0 by splitting its last axis into 4 leading
    // heads, at a cost of 0 unfused cycles.
    EXPECT_EQ(plan.deferred_output,
              (DeferredOutputPlan{.source_input = 0,
                                  .transform = DeferredTransform::SplitLastAxisIntoLeading(4),
                                  .unfused_cycles = 0}));
  }
  // The catalogue plan computes its output directly, so it has no deferred output.
  EXPECT_EQ(result[3].deferred_output, std::nullopt);
}

TEST(HeadSplitPlansTest, OutputsThatDoNotFitTheSpecialPlansLeaveOnlyTheCatalogue) {
  // Each case breaks one condition of the special plans. The catalogue entry is then the only plan
  // left.
  struct Case {
    const char* name;
    TensorShape output;
    std::uint16_t tiles;
  };
  // 8 streams on 4 tiles leaves fewer tiles than streams. 65,536 is one past the 16-bit maximum,
  // for streams and for rows. A zero leading axis gives no stream at all.
  const Case cases[] = {
      {"more streams than tiles", {8, 64, 16}, 4},
      {"stream count above 16 bits", {65'536, 1, 1}, 64},
      {"row count above 16 bits", {1, 65'536, 1}, 64},
      {"no stream", {0, 64, 16}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TensorType> inputs{f16({1, 1, 16})};
    const OperatorCandidate entry = pointwise_operator_candidate(
        MidOperator::SplitHeads{graph::SplitHeadsOptions{2}}, {inputs[0].format}, inputs[0].format);
    const std::vector<Plan> result = plans(split_heads(2), inputs, {false}, c.output, config_with(c.tiles, {entry}));
    const std::vector<Layout> expected{single_tile()};
    EXPECT_EQ(output_layouts(result), expected);
  }
}

// 6 tiles over 2 streams give 3 query partitions per stream. The catalogue is empty, so all three
// plans are special ones.
TEST(HeadSplitPlansTest, FewRowsGiveOneKeyPartitionAndTwoInputsNone) {
  // 100 rows on 6 tiles for 2 streams: 3 query partitions, 2 key partitions.
  const std::vector<Plan> few = plans(split_heads(2), std::vector{f16({1, 100, 8})}, {false}, TensorShape{2, 100, 4},
                                      config_with(6, {}));
  const std::vector<Layout> expected{Layout::attention_query(2, 3),
                                     Layout::attention_key_value(EngineOrder::TransposedRight(), 2, 2),
                                     Layout::attention_key_value(EngineOrder::RightBlocked(64), 2, 2)};
  EXPECT_EQ(output_layouts(few), expected);

  const std::vector<TensorType> two{f16({1, 100, 8}), f16({1, 100, 8})};
  // Two inputs rule out the special plans, and with an empty catalogue nothing is left.
  EXPECT_TRUE(plans(split_heads(2), two, {false, false}, TensorShape{2, 100, 4}, config_with(6, {})).empty());
}

// ---- step B: the blocked-attention plan ------------------------------------

TEST(BlockedAttentionPlanTest, PadsWidthsToSixteenAndSplitsQueryRowsOverTheTiles) {
  // Query [1, 100, 40], key [1, 64, 40] and value [1, 64, 72] on 7 tiles, with an output of [1,
  // 100, 72]. The catalogue is empty, so only the blocked plan can appear.
  const std::vector<TensorType> inputs{f16({1, 100, 40}), f16({1, 64, 40}), f16({1, 64, 72})};
  const std::vector<Plan> result = plans(attention(), inputs, {false, false, false}, TensorShape{1, 100, 72},
                                         config_with(7, {}));
  ASSERT_EQ(result.size(), 1u);

  // Both kernels multiply in F16 and accumulate in F32, start in Initialize mode and load weights
  // the standard way. Only the inner block and the output columns differ between them.
  const auto kernel = [](std::uint32_t inner, std::uint32_t columns) {
    return TileKernelSpec(TileKernelSpec::Gemm{.multiply = Precision::F16(),
                                               .accumulate = AccumulationPrecision::F32,
                                               .mode = GemmKernelMode::Initialize,
                                               .weights = GemmWeightLoad::Standard,
                                               .inner_block = inner,
                                               .output_columns = columns});
  };
  // Every blocked-attention input is materialized slice by slice per dispatch, rather than held
  // whole.
  const auto sliced = [](Layout layout) {
    return OperandRequirement({Precision::F16(), std::move(layout)}, 8)
        .with_materialization(OperandMaterialization::DispatchSlices);
  };
  // Worked values: the query width 40 is padded to 48 and the value width 72 to 80. Query-key uses
  // inner 48 and writes 64 columns, one 64-row key block. Probability-value uses inner 64 and
  // writes 80. Query block rows are ceil(100 / 7) = 15. The output is F32 in attention_output(1,
  // 7).
  const Plan expected{
      .operator_ = MidOperator::FlashAttention{.options = {}, .accumulate = AccumulationPrecision::F32},
      .dispatch = OperatorDispatch::BlockedAttention{.query_key = kernel(48, 64),
                                                     .probability_value = kernel(64, 80),
                                                     .query_block_rows = 15,
                                                     .key_block_rows = 64,
                                                     .padded_query_dimension = 48,
                                                     .padded_value_dimension = 80},
      .requirements =
          OperatorRequirements{
              .inputs = {sliced(Layout::attention_query(1, 7)),
                         sliced(Layout::attention_key_value(EngineOrder::TransposedRight(), 1, 1)),
                         sliced(Layout::attention_key_value(EngineOrder::RightBlocked(64), 1, 1))},
              .output = OperandRequirement({Precision::F32(), Layout::attention_output(1, 7)}, 8),
              .output_aliasing = OutputAliasing::Fresh(),
              .memory_relations = {}},
      .deferred_output = std::nullopt};
  EXPECT_EQ(result[0], expected);
}

// 256 key rows in 64-row blocks give 4 key partitions per head. With 8 heads that needs 32 tiles,
// but the config has only 16.
TEST(BlockedAttentionPlanTest, TooManyKeyPartitionsEndEnumerationWithoutCatalogue) {
  // 8 heads x 4 key partitions = 32 tiles, above 16: not even the default
  // catalogue's attention row is offered.
  const std::vector<TensorType> inputs{f16({8, 64, 64}), f16({8, 256, 64}), f16({8, 256, 64})};
  // PipelineConfig(16) supplies the default catalogue, so the empty result shows that this check
  // ends enumeration before any catalogue plan is added.
  EXPECT_TRUE(plans(attention(), inputs, {false, false, false}, TensorShape{8, 64, 64}, PipelineConfig(16)).empty());
  // No key row at all ends it too.
  const std::vector<TensorType> keyless{f16({1, 64, 64}), f16({1, 0, 64}), f16({1, 0, 64})};
  // Key and value with zero rows also end enumeration, again with no catalogue plan.
  EXPECT_TRUE(plans(attention(), keyless, {false, false, false}, TensorShape{1, 64, 64}, PipelineConfig(16)).empty());
}

// The kernels of a blocked attention apply neither a mask, nor an explicit
// scale, nor a width that cannot be padded in 32 bits: such attentions keep
// only their catalogue plans. The key rows here exceed the tiles, so reaching
// the blocked plan's own checks would end enumeration with nothing.
TEST(BlockedAttentionPlanTest, MaskedRescaledOrOverWideAttentionsKeepTheirCataloguePlans) {
  // catalogue_plan is true when the blocked plan is skipped and only the catalogue entry survives.
  // When it is false, the blocked checks run and end enumeration with nothing.
  struct Case {
    const char* name;
    graph::AttentionOptions options;
    std::uint32_t query_width;
    std::uint32_t value_width;
    bool catalogue_plan;
  };
  const graph::AttentionOptions plain{};
  const graph::AttentionOptions causal{.causal = true, .scale = {}};
  const graph::AttentionOptions rescaled{.causal = false, .scale = graph::AttentionScale::value(0.5F)};
  // 4,294,967,280 is 2^32 − 16, already a multiple of 16, so padding leaves it unchanged.
  // 4,294,967,281 would round up to 2^32, which 32 bits cannot hold, and the same holds for
  // U32_MAX as the value width.
  const Case cases[] = {
      {"plain", plain, 64, 64, false},
      {"causal", causal, 64, 64, true},
      {"explicit scale", rescaled, 64, 64, true},
      {"widest paddable query", plain, 4'294'967'280U, 64, false},
      {"query too wide to pad", plain, 4'294'967'281U, 64, true},
      {"value too wide to pad", plain, 64, U32_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 128 key rows on a single tile exceed what the blocked plan allows, so any attention that
    // reaches its checks yields no plan.
    const std::vector<TensorType> inputs{f16({1, 64, c.query_width}), f16({1, 128, c.query_width}),
                                         f16({1, 128, c.value_width})};
    // Slice-by-slice inputs are not held whole, so the plan fits whatever the widths.
    const OperandRequirement sliced = OperandRequirement({Precision::F16(), single_tile()}, 8)
                                          .with_materialization(OperandMaterialization::DispatchSlices);
    const MidOperator op = MidOperator::FlashAttention{.options = c.options, .accumulate = AccumulationPrecision::F32};
    // The catalogue entry matches the operator built from this case's options, with three sliced
    // inputs and an F32 output.
    const OperatorCandidate entry(op, std::vector{sliced, sliced, sliced},
                                  OperandRequirement({Precision::F32(), single_tile()}, 8));
    const std::vector<Plan> result =
        plans(attention(c.options), inputs, {false, false, false}, TensorShape{1, 1, 1}, config_with(1, {entry}));
    EXPECT_EQ(result.size(), c.catalogue_plan ? 1u : 0u);
    // Any plan that is kept is the catalogue's pointwise one, never a BlockedAttention dispatch.
    for (const Plan& plan : result) EXPECT_TRUE(plan.dispatch.is<OperatorDispatch::Pointwise>());
  }
}

// ---- step C: catalogue plans -----------------------------------------------

TEST(CataloguePlansTest, PlansCopyTheVariantWithResolvedAliasingAndNoDeferredOutput) {
  // The entry and both inputs use a layout sharded by rows over 4.
  const TensorFormat rows{Precision::F16(), Layout::row_sharded(4)};
  const MidOperator add = MidOperator::Add{graph::AddOptions{}};
  // The entry allows the output to alias either input. Enumeration is expected to narrow that list
  // to the inputs whose shape matches the output.
  const OperatorCandidate entry =
      pointwise_operator_candidate(add, {rows, rows}, rows).with_output_aliasing(OutputAliasing::MayAliasInputs({0, 1}));
  // Only input 1 has the output's shape.
  const std::vector<TensorType> inputs{TensorType({1, 8}, rows), TensorType({4, 8}, rows)};
  const std::vector<Plan> result =
      plans(operation_of(graph::AddOptions{}, 2), inputs, {false, false}, TensorShape{4, 8}, config_with(4, {entry}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].operator_, add);
  EXPECT_EQ(result[0].dispatch, entry.dispatch);
  EXPECT_EQ(result[0].requirements.inputs, entry.inputs);
  EXPECT_EQ(result[0].requirements.output, entry.output);
  // Input 0 is [1, 8] and the output is [4, 8], so only input 1 stays in the alias list.
  EXPECT_EQ(result[0].requirements.output_aliasing, OutputAliasing::MayAliasInputs({1}));
  EXPECT_EQ(result[0].deferred_output, std::nullopt);
}

TEST(CataloguePlansTest, EntriesListedTwiceOrNotMatchingOrNotSupportingContributeOnce) {
  const TensorFormat rows{Precision::F16(), Layout::row_sharded(4)};
  const OperatorCandidate entry = format_preserving_unary_candidate(MidOperator::Gelu{}, rows);
  const OperatorCandidate other_operator =
      pointwise_operator_candidate(MidOperator::Add{graph::AddOptions{}}, {rows, rows}, rows);
  // An alignment of 0 is no valid requirement.
  const OperatorCandidate unsupported(MidOperator::Gelu{}, std::vector{OperandRequirement(rows, 0)},
                                      OperandRequirement(rows, 8));
  const std::vector<TensorType> inputs{TensorType({4, 8}, rows)};
  const std::vector<Plan> once = plans(gelu(), inputs, {false}, TensorShape{4, 8}, config_with(8, {entry}));
  const std::vector<Plan> twice =
      plans(gelu(), inputs, {false}, TensorShape{4, 8}, config_with(8, {entry, other_operator, unsupported, entry}));
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(twice, once);
}

TEST(CataloguePlansTest, FormatPoliciesAdaptToTheInputOrDropTheEntry) {
  const TensorFormat f16_rows{Precision::F16(), Layout::row_sharded(4)};
  // The input layout is sharded along the last axis over 2. It differs from the entries'
  // row_sharded(4), so any plan that is kept must have adapted to it.
  const Layout actual = Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 2));
  const std::vector<TensorType> f16_input{TensorType({4, 8}, Precision::F16(), actual)};
  const std::vector<TensorType> f32_input{TensorType({4, 8}, Precision::F32(), actual)};
  const OperatorCandidate preserve_layout = format_preserving_unary_candidate(MidOperator::Gelu{}, f16_rows);
  // The output of this entry keeps its own engine-output order and memory class, but takes input
  // 0's tiling.
  const OperatorCandidate preserve_tiling =
      OperatorCandidate(MidOperator::Gelu{}, std::vector{OperandRequirement(f16_rows, 8)},
                        OperandRequirement({Precision::F16(), Layout::engine_output(4)}, 8))
          .with_preserved_input_tiling(0);
  // Each modified copy breaks one condition of the adaptation: a different output precision, or an
  // input element order that differs under PreserveInputTiling.
  OperatorCandidate f32_output = preserve_layout;
  f32_output.output.format.precision = Precision::F32();
  OperatorCandidate engine_input = preserve_tiling;
  engine_input.inputs[0].format.layout.order = ElementOrder::Engine(EngineOrder::Left());

  const auto plan_for = [](const OperatorCandidate& entry, const std::vector<TensorType>& inputs) {
    return plans(gelu(), inputs, {false}, TensorShape{4, 8}, config_with(4, {entry}));
  };

  const std::vector<Plan> layout_plans = plan_for(preserve_layout, f16_input);
  ASSERT_EQ(layout_plans.size(), 1u);
  // Under the preserve-layout policy, both the input requirement and the output adopt the actual
  // input layout whole.
  EXPECT_EQ(layout_plans[0].requirements.inputs[0].format.layout, actual);
  EXPECT_EQ(layout_plans[0].requirements.output.format.layout, actual);

  const std::vector<Plan> tiling_plans = plan_for(preserve_tiling, f16_input);
  ASSERT_EQ(tiling_plans.size(), 1u);
  EXPECT_EQ(tiling_plans[0].requirements.inputs[0].format.layout, actual);
  Layout expected_output = Layout::engine_output(4);
  expected_output.tiling = actual.tiling;  // order and memory class stay the output's own
  EXPECT_EQ(tiling_plans[0].requirements.output.format.layout, expected_output);

  // The streamed messages name which condition makes each entry drop out. A preserved index of 1
  // points past the only input.
  EXPECT_TRUE(plan_for(preserve_layout, f32_input).empty()) << "input precision differs";
  EXPECT_TRUE(plan_for(f32_output, f16_input).empty()) << "output precision differs";
  EXPECT_TRUE(plan_for(engine_input, f16_input).empty()) << "element order differs under PreserveInputTiling";
  EXPECT_TRUE(plan_for(preserve_layout.with_preserved_input_layout(1), f16_input).empty())
      << "preserved input beyond the inputs";
  EXPECT_TRUE(plan_for(preserve_tiling.with_preserved_input_tiling(1), f16_input).empty())
      << "preserved input beyond the inputs";
}

TEST(CataloguePlansTest, VariantsFollowTheirEntryAndStorageVariantsNeedAParameter) {
  // The first entry has parallel-reduction variants; the second holds a
  // right-blocked copy of the weight per row partition, which a parameter
  // may store once instead.
  const OperatorCandidate reducible = column_grid_gemm(16);
  const OperatorCandidate replicated_weight =
      grid_gemm(16, 4, 4, EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved));
  // [64, 256] x [256, 1,024] gives a [64, 1,024] output on 16 tiles.
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 1'024})};
  const TensorShape output{64, 1'024};
  const PipelineConfig config = config_with(16, {reducible, replicated_weight});

  const std::vector<Plan> plain = plans(gemm(), inputs, {false, false}, output, config);
  // At least four plans: the reducible entry's own plan, at least one variant in each orientation,
  // and the replicated-weight entry's plan.
  ASSERT_GE(plain.size(), 4u);
  EXPECT_EQ(plain.front().dispatch, reducible.dispatch);
  EXPECT_EQ(plain.back().requirements.inputs, replicated_weight.inputs);
  // The weight is held as 4 replicas, one for each row partition of the 4 x 4 grid.
  EXPECT_EQ(plain.back().requirements.inputs[1].format.layout.tiling.replicas, 4u);
  bool swapped_seen = false;
  // The plans between the first and the last are all parallel-reduction variants. The flag checks
  // that no Normal variant follows a Swapped one.
  for (std::size_t i = 1; i + 1 < plain.size(); ++i) {
    const auto& dispatch = *plain[i].dispatch.get_if<OperatorDispatch::BlockedGemm>();
    EXPECT_TRUE(dispatch.distribution.is<GemmDistribution::ParallelReduction>());
    const bool swapped = dispatch.orientation == GemmOrientation::Swapped;
    EXPECT_TRUE(swapped || !swapped_seen) << "Normal variants come before Swapped ones";
    swapped_seen = swapped_seen || swapped;
  }
  EXPECT_TRUE(swapped_seen);

  // The weight as a parameter adds one plan after its entry's own: the
  // reduction variants' storage grids equal their compute grids here.
  const std::vector<Plan> with_parameter = plans(gemm(), inputs, {false, true}, output, config);
  ASSERT_EQ(with_parameter.size(), plain.size() + 1);
  // The first plain.size() plans are unchanged, so the storage variant is appended after the plans
  // of its own entry.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with_parameter.begin()));
  // The storage layout holds a single right-blocked copy with 64 x 64 blocks over 4 column and 4
  // inner partitions, instead of 4 replicas.
  EXPECT_EQ(with_parameter.back().requirements.inputs[1].format.layout,
            Layout::engine_right_blocked_storage(64, 64, 4, 4, 1, MemoryClass::Pavo21Interleaved));
  EXPECT_EQ(with_parameter.back().dispatch, replicated_weight.dispatch);

  // The left operand is never right-blocked, and a flag beyond the inputs
  // names no operand.
  EXPECT_EQ(plans(gemm(), inputs, {true, false}, output, config), plain);
  EXPECT_EQ(plans(gemm(), inputs, {false, false, true}, output, config), plain);
}

// ---- step D: the memory filter ---------------------------------------------

Plan output_only_plan(TensorType output) {
  // A plan with no inputs, so the memory check sees only the output's bytes.
  return Plan{.operator_ = MidOperator::Gelu{},
              .dispatch = default_dispatch(MidOperator::Gelu{}),
              .requirements = OperatorRequirements{.inputs = {},
                                                   .output = OperandRequirement(output.format, 8),
                                                   .output_aliasing = OutputAliasing::Fresh(),
                                                   .memory_relations = {}},
              .deferred_output = std::nullopt};
}

TEST(PlanMemoryTest, FitsAtTheInterleavedAndTotalLimitsAndNotAbove) {
  struct Case {
    const char* name;
    std::uint32_t elements;  // one byte each
    MemoryClass memory_class;
    std::uint64_t reservation;
    std::uint64_t budget;
    bool fits;
  };
  // Worked limits: 425,984 one-byte elements fill the interleaved region, and one more does not
  // fit. 538,912 + 49,152 reserved = 588,064 fits the tile. A U64_MAX budget is capped at that
  // capacity, a budget of 1,000 rejects 1,001, and U64_MAX + 1 overflows and is rejected.
  const Case cases[] = {
      {"interleaved region full", 425'984, MemoryClass::Pavo21Interleaved, 0, 588'064, true},
      {"one interleaved byte more", 425'985, MemoryClass::Pavo21Interleaved, 0, 588'064, false},
      {"total with reservation at the tile's capacity", 538'912, MemoryClass::Pavo21Standard, 49'152, 588'064, true},
      {"one byte beyond the capacity", 538'913, MemoryClass::Pavo21Standard, 49'152, 588'064, false},
      {"a larger budget is capped", 538'913, MemoryClass::Pavo21Standard, 49'152, U64_MAX, false},
      {"a smaller budget binds", 1'001, MemoryClass::Pavo21Standard, 0, 1'000, false},
      {"a sum past the u64 maximum", 1, MemoryClass::Pavo21Standard, U64_MAX, U64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // F8F143 stores one byte per element, so the element count equals the output's byte count.
    const TensorType output(TensorShape{c.elements}, Precision::F8F143(0), single_tile(c.memory_class));
    PipelineConfig config = config_with(1, {});
    config.standard_memory_reservation_bytes = c.reservation;
    config.tile_memory_budget_bytes = c.budget;
    // The empty input list leaves the output as the plan's only operand.
    EXPECT_EQ(plan_fits_operator_memory(output_only_plan(output), {}, output.shape, config), c.fits);
  }
}

TEST(PlanMemoryTest, PlansThatDoNotFitAreRemovedEvenWhenAlone) {
  const std::vector<TensorType> inputs{f16({1, 128, 128})};
  PipelineConfig config = config_with(64, {});
  // Without a catalogue, only the three special head-split plans remain.
  EXPECT_EQ(plans(split_heads(4), inputs, {false}, TensorShape{4, 128, 32}, config).size(), 3u);
  // A reservation equal to the whole 588,064-byte capacity leaves no room for any output, so even
  // plans that have no rival are removed.
  config.standard_memory_reservation_bytes = 588'064;
  EXPECT_TRUE(plans(split_heads(4), inputs, {false}, TensorShape{4, 128, 32}, config).empty());

  const TensorFormat rows{Precision::F16(), Layout::row_sharded(1)};
  config = config_with(1, {format_preserving_unary_candidate(MidOperator::Gelu{}, rows)});
  // 2 x 150,000 standard bytes held whole.
  EXPECT_TRUE(plans(gelu(), std::vector{TensorType({1, 150'000}, rows)}, {false}, TensorShape{1, 150'000}, config).empty());
  EXPECT_EQ(plans(gelu(), std::vector{TensorType({1, 100'000}, rows)}, {false}, TensorShape{1, 100'000}, config).size(),
            1u);
}

// A GELU run covers one output shard's padded box and its F16 kernels take
// a multiple of 2 elements (16 from the engine output order into the engine
// left order). Plans whose runs break that are removed; when no other plan
// is left they stay only with a catalogue the caller wrote. A GELU without
// such a kernel (F32) is not screened.
TEST(PlanKernelCountTest, GeluPlansWithOddShardsGiveWayToOthers) {
  const TensorFormat rows{Precision::F16(), Layout::row_sharded(2)};
  const TensorFormat wide{Precision::F32(), Layout::row_sharded(2)};
  const OperatorCandidate exact = format_preserving_unary_candidate(MidOperator::Gelu{}, rows);
  const OperatorCandidate unscreened = pointwise_operator_candidate(MidOperator::Gelu{}, {wide}, wide);
  // Returns the output precision of each plan in order, so F16 marks the screened plan and F32
  // marks the unscreened one.
  const auto gelu_plans = [](const std::vector<OperatorCandidate>& catalogue, std::uint32_t columns) {
    const PipelineConfig config = config_with(2, catalogue);
    const std::vector<TensorType> inputs{TensorType({4, columns}, Precision::F16(), Layout::row_sharded(2))};
    std::vector<Precision> precisions;
    for (const Plan& plan : plans(gelu(), inputs, {false}, TensorShape{4, columns}, config)) {
      precisions.push_back(plan.requirements.output.format.precision);
    }
    return precisions;
  };
  // Two rows of 8, or of 7 (14 elements), per shard: both even.
  EXPECT_EQ(gelu_plans({exact, unscreened}, 8), (std::vector{Precision::F16(), Precision::F32()}));
  EXPECT_EQ(gelu_plans({exact, unscreened}, 7), (std::vector{Precision::F16(), Precision::F32()}));
  // One row of 7 per shard on [2, 7]: odd.
  const PipelineConfig config = config_with(2, {exact, unscreened});
  // [2, 7] over 2 shards leaves one row of 7 elements per shard. The odd count removes the F16
  // plan because the F32 one is still there.
  const std::vector<TensorType> odd{TensorType({2, 7}, Precision::F16(), Layout::row_sharded(2))};
  const std::vector<Plan> left = plans(gelu(), odd, {false}, TensorShape{2, 7}, config);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].requirements.output.format.precision, Precision::F32());
  // Alone, the plan stays when the caller wrote the catalogue: its choice is
  // the later stages' to refuse.
  EXPECT_EQ(plans(gelu(), odd, {false}, TensorShape{2, 7}, config_with(2, {exact})).size(), 1u);
  // The same plan from the system's catalogue (the default one followed by
  // more rows, as planning widens it) goes.
  PipelineConfig widened(2);
  widened.operator_candidates.push_back(exact);
  EXPECT_TRUE(plans(gelu(), odd, {false}, TensorShape{2, 7}, widened).empty());
}

// ---- parallel-reduction grids ----------------------------------------------

// [64, 256] x [256, 256] on 16 tiles: 64 rows, 16 column and 16 inner groups.
ReductionProblem square_problem() {
  // With 16 elements per group, 256 inner and 256 column elements give 16 groups each. All element
  // sizes are 2 bytes.
  return ReductionProblem{.rows = 64,
                          .column_groups = 16,
                          .inner_groups = 16,
                          .outer_rows = 1,
                          .tile_count = 16,
                          .left_bytes_per_element = 2,
                          .right_bytes_per_element = 2,
                          .output_bytes_per_element = 2};
}

TEST(ReductionGridTest, GridsUseAtLeastHalfTheTilesWithAsManyRowsAsFit) {
  const std::vector<ReductionGrid> grids = detail::recorded_reduction_grids(square_problem());
  // Looks up a recorded grid by its inner and column partitions, returning nullptr when there is
  // none.
  const auto find = [&grids](std::uint16_t ip, std::uint16_t cp) -> const ReductionGrid* {
    const auto at = std::ranges::find_if(
        grids, [&](const ReductionGrid& g) { return g.inner_partitions == ip && g.column_partitions == cp; });
    return at == grids.end() ? nullptr : &*at;
  };
  ASSERT_FALSE(grids.empty());
  const ReductionGrid* two_by_eight = find(2, 8);
  ASSERT_NE(two_by_eight, nullptr);
  // 2 x 8 already uses all 16 tiles, so there is one row partition and no idle tile.
  EXPECT_EQ(two_by_eight->row_partitions, 1u);
  EXPECT_EQ(two_by_eight->idle_tiles, 0u);
  // local rows 64, columns 2 groups, inner 8 groups.
  EXPECT_EQ(two_by_eight->invocations, 16u);
  EXPECT_EQ(two_by_eight->arithmetic, 1'024u);
  EXPECT_EQ(two_by_eight->communication, 16u + 512u + 128u);
  // The three terms come to 16,384 + 8,192 + 4,096 = 28,672 bytes.
  EXPECT_EQ(two_by_eight->temporary_bytes, 64u * 8 * 32 + 2u * 16 * 8 * 16 * 2 + 64u * 2 * 32);
  const ReductionGrid* four_by_two = find(4, 2);
  ASSERT_NE(four_by_two, nullptr);
  // 4 x 2 = 8 tiles per row partition, so 2 row partitions fill all 16 tiles.
  EXPECT_EQ(four_by_two->row_partitions, 2u);
  EXPECT_EQ(four_by_two->idle_tiles, 0u);
  // The search records only grids with at least two inner partitions that leave at most half the
  // tiles idle.
  for (const ReductionGrid& grid : grids) {
    EXPECT_GE(grid.inner_partitions, 2u);
    EXPECT_LE(grid.idle_tiles, 8u) << "fewer than 8 of 16 tiles used";
  }
  const ReductionGrid* two_by_three = find(2, 3);
  ASSERT_NE(two_by_three, nullptr);
  // 2 x 3 = 6 tiles per row partition, and 2 row partitions fit in 16, using 12 and leaving 4
  // idle.
  EXPECT_EQ(two_by_three->row_partitions, 2u);
  EXPECT_EQ(two_by_three->idle_tiles, 4u) << "2 x 3 x 2 of 16";
  // 5 column partitions of 4 groups leave the last one empty.
  EXPECT_EQ(find(2, 5), nullptr);
}

TEST(ReductionGridTest, EmptyPartitionsAndOneInnerGroupRecordNothing) {
  ReductionProblem one_group = square_problem();
  one_group.inner_groups = 1;
  // With a single inner group there is nothing to split across inner partitions, so no grid is
  // recorded.
  EXPECT_TRUE(detail::recorded_reduction_grids(one_group).empty());

  // 5 inner groups over 4 partitions of 2 leave the last one empty.
  ReductionProblem uneven = square_problem();
  uneven.inner_groups = 5;
  for (const ReductionGrid& grid : detail::recorded_reduction_grids(uneven)) {
    EXPECT_NE(grid.inner_partitions, 4u);
  }
}

TEST(ReductionGridTest, TheTileAndInterleavedCapacitiesAreInclusive) {
  // The inclusive bound for the first argument is 588,064, and one byte more fails.
  EXPECT_TRUE(detail::reduction_grid_fits(588'064, 0, 0, 4));
  EXPECT_FALSE(detail::reduction_grid_fits(588'065, 0, 0, 4));
  // 425,984 − 4,000 + 4 x 1,000 lands exactly on 425,984 and fits. Starting one byte higher does
  // not.
  EXPECT_TRUE(detail::reduction_grid_fits(0, 425'984 - 4 * 1000, 1000, 4));
  EXPECT_FALSE(detail::reduction_grid_fits(0, 425'985 - 4 * 1000, 1000, 4));
  // U64_MAX / 2 times 4 passes the 64-bit range. The saturated product is treated as too large.
  EXPECT_FALSE(detail::reduction_grid_fits(0, 0, U64_MAX / 2, 4)) << "a saturated product";

  // One row, 6115 batches, 4 inner and 1 column groups on 2 tiles: the one
  // grid stages 391,360 left + 1,024 right + 195,680 partial bytes = 588,064.
  ReductionProblem at_capacity{.rows = 1,
                               .column_groups = 1,
                               .inner_groups = 4,
                               .outer_rows = 6'115,
                               .tile_count = 2,
                               .left_bytes_per_element = 2,
                               .right_bytes_per_element = 2,
                               .output_bytes_per_element = 2};
  const std::vector<ReductionGrid> kept = detail::recorded_reduction_grids(at_capacity);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].temporary_bytes, 588'064u);
  // One more batch adds staged bytes beyond the 588,064 capacity, so the only grid is dropped.
  at_capacity.outer_rows = 6'116;
  EXPECT_TRUE(detail::recorded_reduction_grids(at_capacity).empty());
}

TEST(ReductionGridTest, FrontierKeepsUndominatedGridsInRecordOrder) {
  // Builds a grid that varies only in its three cost measures. The inner partition count tells
  // apart entries that have equal costs.
  const auto grid = [](std::uint64_t arithmetic, std::uint64_t invocations, std::uint64_t communication,
                       std::uint16_t ip) {
    return ReductionGrid{.arithmetic = arithmetic,
                         .invocations = invocations,
                         .communication = communication,
                         .temporary_bytes = 0,
                         .idle_tiles = 0,
                         .row_partitions = 1,
                         .column_partitions = 1,
                         .inner_partitions = ip};
  };
  const std::vector<ReductionGrid> frontier = detail::reduction_grid_frontier({
      grid(5, 1, 1, 2),  // kept: fewest invocations
      grid(1, 5, 5, 3),  // kept: least arithmetic
      grid(1, 5, 6, 4),  // dominated by the one before
      grid(2, 5, 5, 5),  // dominated by (1, 5, 5)
      grid(1, 5, 5, 2),  // an equal triple does not dominate
      grid(3, 3, 3, 6),  // kept
  });
  // The survivors are listed by ascending arithmetic. Both copies of the triple (1, 5, 5) survive,
  // with inner partitions 2 ahead of 3.
  const std::vector<ReductionGrid> expected{grid(1, 5, 5, 2), grid(1, 5, 5, 3), grid(3, 3, 3, 6), grid(5, 1, 1, 2)};
  EXPECT_EQ(frontier, expected);
}

// ---- parallel-reduction candidates -----------------------------------------

TEST(ParallelReductionTest, NormalVariantsComeInStandardThenInterleavedPairs) {
  const OperatorCandidate base = column_grid_gemm(16);
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 256})};
  const std::vector<OperatorCandidate> variants =
      parallel_reduction_candidates_for_orientation(base, inputs, PipelineConfig(16), GemmOrientation::Normal);
  const std::vector<ReductionGrid> frontier =
      detail::reduction_grid_frontier(detail::recorded_reduction_grids(square_problem()));
  // Each frontier grid gives two variants, so variant i uses frontier[i / 2]. Even indices place
  // the weight in standard memory and odd indices in interleaved memory.
  ASSERT_EQ(variants.size(), 2 * frontier.size());

  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    const ReductionGrid& grid = frontier[i / 2];
    const std::uint16_t rp = grid.row_partitions;
    const std::uint16_t cp = grid.column_partitions;
    const std::uint16_t ip = grid.inner_partitions;
    // The inner block is ceil(16 / ip) x 16 and the columns are ceil(16 / cp) x 16. For example,
    // ip = 2 gives 128 and cp = 8 gives 32.
    const auto inner_block = static_cast<std::uint16_t>((16 + ip - 1) / ip * 16);
    const std::uint32_t columns = (16U + cp - 1) / cp * 16;
    const bool interleaved = i % 2 == 1;
    const MemoryClass memory_class = interleaved ? MemoryClass::Pavo21Interleaved : MemoryClass::Pavo21Standard;
    // The grid uses rp x cp x ip tiles. The output grid spans only rp x cp, because the inner
    // partitions are reduced into it.
    const auto used = static_cast<std::uint16_t>(rp * cp * ip);

    OperatorCandidate expected = base;
    expected.inputs[0].format.layout = Layout::engine_left_parallel_grid(inner_block, used, rp, cp, ip);
    expected.inputs[1].format.layout =
        Layout::engine_right_blocked_storage(inner_block, columns, cp, ip, 1, memory_class);
    expected.output.format.layout =
        Layout::engine_output_grid(columns, static_cast<std::uint16_t>(rp * cp), rp, cp, GridOrder::ColumnsFast);
    auto& dispatch = *expected.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    // Both the initialize kernel and the accumulate kernel take the variant's weight load, inner
    // block and column count.
    for (TileKernelSpec* kernel : {&dispatch.initialize, &dispatch.accumulate}) {
      auto& gemm_kernel = *kernel->get_if<TileKernelSpec::Gemm>();
      gemm_kernel.weights = interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
      gemm_kernel.inner_block = inner_block;
      gemm_kernel.output_columns = columns;
    }
    dispatch.inner_block = inner_block;
    dispatch.output_column_block = columns;
    dispatch.distribution = GemmDistribution::ParallelReduction{.row_partitions = rp,
                                                                .column_partitions = cp,
                                                                .inner_partitions = ip,
                                                                .reduction_fan_in = std::min<std::uint16_t>(ip, 4)};
    EXPECT_EQ(variants[i], expected);
    EXPECT_TRUE(variants[i].supports(inputs, TensorShape{64, 256}));
  }
}

TEST(ParallelReductionTest, SwappedVariantsExchangeTheOperandRoles) {
  const OperatorCandidate base = column_grid_gemm(16);
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 256})};
  const std::vector<OperatorCandidate> variants =
      parallel_reduction_candidates_for_orientation(base, inputs, PipelineConfig(16), GemmOrientation::Swapped);
  ASSERT_FALSE(variants.empty());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    const OperatorCandidate& variant = variants[i];
    const OperatorDispatch::BlockedGemm& dispatch = blocked(variant);
    const GemmDistribution::ParallelReduction& grid = reduction(variant);
    // As in the Normal case, variants alternate between standard and interleaved weight memory,
    // starting with standard.
    const MemoryClass memory_class = i % 2 == 0 ? MemoryClass::Pavo21Standard : MemoryClass::Pavo21Interleaved;
    const auto inner_block = static_cast<std::uint16_t>(dispatch.inner_block);
    EXPECT_EQ(dispatch.orientation, GemmOrientation::Swapped);
    // When swapped, input 0 takes the weight role as transposed right-blocked storage and is held
    // complete. Input 1 becomes the transposed left grid and is read in dispatch slices.
    EXPECT_EQ(variant.inputs[0].format.layout,
              Layout::engine_transposed_right_blocked_storage(inner_block, dispatch.output_column_block,
                                                              grid.column_partitions, grid.inner_partitions,
                                                              grid.row_partitions, memory_class));
    EXPECT_EQ(variant.inputs[0].materialization, OperandMaterialization::Complete);
    EXPECT_EQ(variant.inputs[1].format.layout,
              Layout::engine_transposed_left_parallel_grid(
                  inner_block, static_cast<std::uint16_t>(grid.row_partitions * grid.column_partitions * grid.inner_partitions),
                  grid.row_partitions, grid.column_partitions, grid.inner_partitions));
    EXPECT_EQ(variant.inputs[1].materialization, OperandMaterialization::DispatchSlices);
    EXPECT_EQ(variant.output.format.layout,
              Layout::engine_transposed_output_grid(dispatch.output_column_block,
                                                    static_cast<std::uint16_t>(grid.row_partitions * grid.column_partitions),
                                                    grid.row_partitions, grid.column_partitions));
    // The output must not share elements with input 1, the operand that is read in slices.
    EXPECT_EQ(variant.memory_relations, (std::vector{MemoryRelation::DistinctElements(
                                            {MemoryOperand::Output(), MemoryOperand::Input(1)})}));
    // Swapped rows are the right operand's 256 columns.
    EXPECT_LE(grid.row_partitions, 16u);
    EXPECT_TRUE(variant.supports(inputs, TensorShape{64, 256}));
  }

  // parallel_reduction_candidates returns every Normal variant followed by every Swapped one.
  const std::vector<OperatorCandidate> both = parallel_reduction_candidates(base, inputs, PipelineConfig(16));
  std::vector<OperatorCandidate> expected =
      parallel_reduction_candidates_for_orientation(base, inputs, PipelineConfig(16), GemmOrientation::Normal);
  expected.insert(expected.end(), variants.begin(), variants.end());
  EXPECT_EQ(both, expected);
}

TEST(ParallelReductionTest, CandidatesOutsideTheScopeYieldNothing) {
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 256})};
  // The first variant of a reducible product is itself a parallel reduction, so it must not be
  // reduced a second time.
  OperatorCandidate already_parallel = parallel_reduction_candidates(column_grid_gemm(16), inputs, PipelineConfig(16)).front();
  OperatorCandidate staged = column_grid_gemm(16);
  staged.inputs[1] = staged.inputs[1].with_local_staging(LocalOperandStaging::MatchRemote);
  OperatorCandidate one_requirement = column_grid_gemm(16);
  one_requirement.inputs.pop_back();
  OperatorCandidate not_gemm = column_grid_gemm(16);
  not_gemm.dispatch = OperatorDispatch::SplitHeads{};

  struct Case {
    const char* name;
    OperatorCandidate candidate;
    std::vector<TensorType> inputs;
  };
  // Each case breaks one condition for the variants. [64, 16] has a single inner group. 16 x
  // 65,536 columns make 65,536 column groups, one past the 16-bit maximum.
  const Case cases[] = {
      {"already a parallel reduction", already_parallel, inputs},
      {"F32 multiplication",
       grid_gemm(16, 1, 16, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard), 64, Precision::F32()),
       inputs},
      {"output column block 32",
       grid_gemm(16, 1, 16, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard), 32), inputs},
      {"right operand in interleaved memory",
       grid_gemm(16, 1, 16, EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved)), inputs},
      {"right operand staged like remote parts", staged, inputs},
      {"output not split over all tiles by columns",
       grid_gemm(16, 2, 8, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard)), inputs},
      {"one inner group", column_grid_gemm(16), {f16({64, 16}), f16({16, 256})}},
      {"a rank-1 operand", column_grid_gemm(16), {f16({64, 256}), f16({256})}},
      {"three operands", column_grid_gemm(16), {f16({64, 256}), f16({256, 256}), f16({256, 256})}},
      {"fewer than two requirements", one_requirement, inputs},
      {"not a blocked product", not_gemm, inputs},
      {"too many column groups", column_grid_gemm(16), {f16({64, 256}), f16({256, 16 * 65'536})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parallel_reduction_candidates(c.candidate, c.inputs, PipelineConfig(16)).empty());
  }
}

TEST(ParallelReductionTest, BatchedLeftOperandsCountTheirBatchesAsRows) {
  // 6115 batches of one row fill a tile exactly on 2 tiles; one more batch does not fit.
  const OperatorCandidate base = column_grid_gemm(2);
  const auto variants_for = [&base](std::uint32_t batches) {
    // [batches, 1, 64] x [64, 16] gives 4 inner groups and 1 column group, with rows = batches x
    // 1. This matches the at-capacity problem on 2 tiles.
    const std::vector<TensorType> inputs{f16({batches, 1, 64}), f16({64, 16})};
    return parallel_reduction_candidates_for_orientation(base, inputs, PipelineConfig(2), GemmOrientation::Normal);
  };
  const std::vector<OperatorCandidate> fitting = variants_for(6'115);
  ASSERT_EQ(fitting.size(), 2u);
  // The fields are rp = 1, cp = 1, ip = 2 and a fan-in of min(2, 4) = 2. The two variants differ
  // only in weight memory.
  EXPECT_EQ(reduction(fitting[0]), (GemmDistribution::ParallelReduction{1, 1, 2, 2}));
  EXPECT_TRUE(variants_for(6'116).empty());
}

// Partial products fold batches into rows, which holds for the left role
// only: a swapped variant's weights are input 0, so input 0 with more than
// one batch element gets no swapped variant; a batch of one does.
TEST(ParallelReductionTest, SwappedVariantsNeedWeightsOfOneBatchElement) {
  const OperatorCandidate base = column_grid_gemm(16);
  const auto variants_for = [&base](std::uint32_t batches, GemmOrientation orientation) {
    // Input 0 of [batches, 256, 256] would be the weight of a swapped variant, while input 1 of
    // [256, 64] stays unbatched.
    const std::vector<TensorType> inputs{f16({batches, 256, 256}), f16({256, 64})};
    return parallel_reduction_candidates_for_orientation(base, inputs, PipelineConfig(16), orientation).size();
  };
  EXPECT_GT(variants_for(1, GemmOrientation::Swapped), 0u);
  EXPECT_EQ(variants_for(2, GemmOrientation::Swapped), 0u);
  EXPECT_GT(variants_for(2, GemmOrientation::Normal), 0u);
}

// ---- independent parameter storage -----------------------------------------

TEST(ParameterStorageTest, BalancesPanelsThenUsesTheMostTiles) {
  // 4 inner blocks by 40 column blocks on 64 tiles: 4 x 14, 4 x 15 and
  // 4 x 16 all reach 3 panels per tile; 4 x 16 uses the most tiles.
  const OperatorCandidate candidate =
      grid_gemm(64, 1, 64, EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved));
  // 256 / 64 = 4 inner blocks and 2,560 / 64 = 40 column blocks. Index 1 below names the weight.
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 2'560})};
  const std::vector<OperatorCandidate> variants = independent_parameter_storage(candidate, inputs, 1, PipelineConfig(64));
  ASSERT_EQ(variants.size(), 1u);
  OperatorCandidate expected = candidate;
  // The arguments follow the order used for the reduction variants: inner block, column block, 16
  // column partitions, 4 inner partitions, then 1. ceil(40 / 16) = 3 column blocks per tile, with
  // one inner block.
  expected.inputs[1].format.layout =
      Layout::engine_right_blocked_storage(64, 64, 16, 4, 1, MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(variants[0], expected);

  // With 2 tiles: 2 x 1 and 1 x 2 both hold 80 panels; fewer column partitions win.
  const std::vector<OperatorCandidate> two_tiles = independent_parameter_storage(candidate, inputs, 1, PipelineConfig(2));
  ASSERT_EQ(two_tiles.size(), 1u);
  EXPECT_EQ(two_tiles[0].inputs[1].format.layout,
            Layout::engine_right_blocked_storage(64, 64, 1, 2, 1, MemoryClass::Pavo21Interleaved));
}

TEST(ParameterStorageTest, OnlyRightBlockedWeightsOfWideBlockedProductsGetAVariant) {
  const OperatorCandidate blocked_weights =
      grid_gemm(4, 1, 4, EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved));
  // Identical except for a right-blocked order with a block of 0.
  OperatorCandidate zero_block = blocked_weights;
  zero_block.inputs[1].format.layout.order = ElementOrder::Engine(EngineOrder::RightBlocked(0));
  OperatorCandidate pointwise = blocked_weights;
  pointwise.dispatch = default_dispatch(MidOperator::Gelu{});
  const std::vector<TensorType> inputs{f16({64, 256}), f16({256, 256})};

  struct Case {
    const char* name;
    OperatorCandidate candidate;
    std::vector<TensorType> inputs;
    std::size_t index;
  };
  // Each case breaks one condition. An empty weight comes from an inner dimension of 0.
  const Case cases[] = {
      {"a weight that is not right-blocked",
       grid_gemm(4, 1, 4, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard)), inputs, 1},
      {"output column block 32", grid_gemm(4, 1, 4, EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved), 32),
       inputs, 1},
      {"the left operand", blocked_weights, inputs, 0},
      {"an index beyond the inputs", blocked_weights, inputs, 2},
      {"a rank-1 weight", blocked_weights, {f16({64, 256}), f16({256})}, 1},
      {"a block of 0", zero_block, inputs, 1},
      {"not a blocked product", pointwise, inputs, 1},
      {"an empty weight", blocked_weights, {f16({64, 0}), f16({0, 256})}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(independent_parameter_storage(c.candidate, c.inputs, c.index, PipelineConfig(4)).empty());
  }
  // The unmodified interleaved 4-tile product yields exactly one storage variant, so each empty
  // result above comes from its single change.
  EXPECT_EQ(independent_parameter_storage(blocked_weights, inputs, 1, PipelineConfig(4)).size(), 1u);
}

}  // namespace
