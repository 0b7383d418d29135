// Self-check scenarios of operator planning (mid::lower end to end), with the
// planning fixtures of planning_fixtures.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mid/plan/planning_fixtures.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::check_ne;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

// ---- fixtures -------------------------------------------------------------------

std::uint32_t small_dimension(SeededRng& rng) { return rng.inclusive<std::uint32_t>(1, 4); }

// Uses checked_mul, which gives no value on overflow; the check fails the scenario before the
// dereference can read an empty result. Example: times(64, 3) is 192.
std::uint32_t times(std::uint32_t a, std::uint32_t b) {
  const auto result = pavo_support::checked_mul<std::uint32_t>(a, b);
  check(result.has_value(), "{} x {} overflows", a, b);
  return *result;
}

// The bound is checked before indexing, so an id outside this program's value list fails with a
// message naming the id and the count, instead of indexing past the end of the vector.
const MidValue& value(const MidGraph& lowered, MidValueId id) {
  check(id.index() < lowered.values.size(), "{} lies beyond the program's {} values", pavo_support::debug_text(id),
        lowered.values.size());
  return lowered.values[id.index()];
}

// get_if on the operation's kind variant gives null for every other alternative, such as casts,
// rearrangements and Repeat, so callers use a null result to skip non-operators.
const MidOperator* operator_of(const MidOperation& operation) { return operation.kind.get_if<MidOperator>(); }

void assert_operator_signature(const MidGraph& lowered, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, TensorFormat output) {
  // The loop below indexes operation.inputs by the positions of `inputs`, so the equal count keeps
  // it within range.
  check_eq(operation.inputs.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    check_eq(value(lowered, operation.inputs[i]).tensor_type.format, inputs[i]);
  }
  // front() below needs at least one result. Only the first result is compared, and any further
  // results are not examined.
  check(!operation.results.empty(), "the operation has no result");
  check_eq(value(lowered, operation.results.front()).tensor_type.format, output);
}

void assert_conversions_are_explicit(const MidGraph& lowered, std::span<const MidOperation> operations) {
  for (const MidOperation& operation : operations) {
    // Only single-input, single-result operations can be plain conversions. Anything with another
    // arity is skipped, including operators and repeats, and so is a one-input, one-result
    // operator such as GELU that is neither a cast nor a rearrangement.
    if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    const TensorType& before = value(lowered, operation.inputs.front()).tensor_type;
    const TensorType& after = value(lowered, operation.results.front()).tensor_type;
    // A cast must record its input's precision as `from` and its result's precision as `to`, and
    // must leave the shape and layout unchanged. This way a hidden layout change cannot ride along
    // with a precision change.
    if (const auto* cast = operation.kind.get_if<MidOperationKind::CastPrecision>()) {
      check_eq(cast->from, before.format.precision);
      check_eq(cast->to, after.format.precision);
      check_eq(before.shape, after.shape);
      check_eq(before.format.layout, after.format.layout);
    } else if (const auto* rearrange = operation.kind.get_if<MidOperationKind::Rearrange>()) {
      check_eq(rearrange->from, before.format.layout);
      check_eq(rearrange->to, after.format.layout);
      check_eq(before.shape, after.shape);
      check_eq(before.format.precision, after.format.precision);
    }
  }
}

// Only Gemm operators are priced. Example: output {4, 6} has an even last extent, so F16 is
// preferred, and an F32 multiply costs 1 while F16 costs 0. Output {4, 7} prefers F32. A non-Gemm
// operator, or a Gemm with a rank-0 output, costs 0.
std::uint64_t ColumnParityCost::operator_cycles(MidOperator op, const OperatorDispatch& /*dispatch*/,
                                                const OperatorRequirements& /*requirements*/,
                                                std::span<const TensorType> /*inputs*/,
                                                const TensorType& output) const {
  const auto* gemm = op.get_if<MidOperator::Gemm>();
  const std::span<const std::uint32_t> extents = output.shape.extents();
  if (gemm == nullptr || extents.empty()) return 0;
  const Precision preferred = extents.back() % 2 == 0 ? Precision::F16() : Precision::F32();
  return gemm->multiply == preferred ? 0 : 1;
}

// Casts cost nothing, so the only difference between plans under this model is each product's
// multiply precision.
std::uint64_t ColumnParityCost::cast_cycles(const TensorType& /*input*/, Precision /*to*/) const { return 0; }

cost::RearrangementCost ColumnParityCost::rearrangement_cost(const graph::TensorShape& /*shape*/,
                                                             Precision /*precision*/, const Layout& /*from*/,
                                                             const Layout& /*to*/) const {
  // Zero cycles and zero exchange bytes: rearrangements never tip the choice either.
  return cost::RearrangementCost{.cycles = 0, .exchange_row_bytes = 0};
}

// ---- helpers ---------------------------------------------------------------------

namespace {

// The operations of `lowered` whose kind is Operator, in program order.
std::vector<const MidOperation*> operator_operations(const MidGraph& lowered) {
  // The pointers point into lowered.operations. They stay valid only while `lowered` lives and its
  // operation list is not changed. Operations nested inside repeat bodies are not visited.
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : lowered.operations) {
    if (operator_of(operation) != nullptr) found.push_back(&operation);
  }
  return found;
}

// The first operation running operator alternative T, else null.
template <typename T>
const MidOperation* first_running(const MidGraph& lowered) {
  // Only top-level operations are scanned, in program order. A match inside a Repeat body is not
  // found.
  for (const MidOperation& operation : lowered.operations) {
    const MidOperator* op = operator_of(operation);
    if (op != nullptr && op->get_if<T>() != nullptr) return &operation;
  }
  return nullptr;
}

// A function-local static: one default-constructed model is built on first use and shared by every
// scenario in this file that calls this.
const cost::Pavo21CostModel& uncalibrated_model() {
  static const cost::Pavo21CostModel model{};
  return model;
}

}  // namespace

// ---- matrix products ---------------------------------------------------------------

// A batched product whose weight holds its own values per batch is refused.
PAVO_SCENARIO("mid", randomized_gemm_lowering_rejects_per_batch_weights) {
  // Each scenario draws from a generator seeded by its own tag.
  SeededRng rng(pavo_support::seed_from_tag("batc"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    // The batch is at least 2, so the parameter's leading extent below holds distinct per-batch
    // weights. The accepted scenario that follows gives the parameter leading extents of 1
    // instead.
    const auto batch = rng.inclusive<std::uint32_t>(2, 8);
    const auto rows = rng.inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", {batch, rows, 64}));
    const graph::ValueId right = expect_ok(graph.parameter("right", {batch, 64, 64}));
    const graph::ValueId product_value = expect_ok(graph.gemm(left, right));
    expect_ok(graph.set_outputs({product_value}));
    // One tile, with both inputs left to the planner in F16.
    const PipelineConfig config =
        PipelineConfig(1).with_automatic_input(left, Precision::F16()).with_automatic_input(right, Precision::F16());

    const auto lowered = lower(graph, config, uncalibrated_model());
    // has_value is tested first, so error() is read only on failure. A successful lowering fails
    // the check, and so does a failure of any other error kind.
    check(!lowered.has_value() && lowered.error().is<LoweringError::UnsupportedGemmBatching>());
  }
}

// With one matrix-product candidate, the planned product uses exactly its
// precisions and operand formats, and every format change from the inputs'
// own formats is an explicit cast or rearrangement changing one thing.
PAVO_SCENARIO("mid", randomized_gemm_lowering_makes_every_format_boundary_explicit) {
  SeededRng rng(pavo_support::seed_from_tag("midg"));
  // Block sizes for the engine left and right layouts. Later, range<>(0, 3) is used as an index
  // into these three entries.
  constexpr std::array<std::uint16_t, 3> BLOCKS = {8, 16, 32};
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    // rows is a whole multiple of tiles, inner is 64 or 128, and columns is 64 to 256 in steps of
    // 64. Example: tiles=5 and a drawn 3 give rows=15.
    const auto tiles = rng.inclusive<std::uint16_t>(1, 64);
    const std::uint32_t rows = times(tiles, small_dimension(rng));
    const std::uint32_t inner = times(64, rng.inclusive<std::uint32_t>(1, 2));
    const std::uint32_t columns = times(small_dimension(rng), 64);
    // Zero to three leading batch axes, each of extent 1 or 2. The left operand gets them, while
    // the right operand gets the same number of axes, all of extent 1 (below).
    const auto batch_count = rng.inclusive<std::uint64_t>(0, 3);
    std::vector<std::uint32_t> batches;
    for (std::uint64_t i = 0; i < batch_count; ++i) batches.push_back(rng.inclusive<std::uint32_t>(1, 2));
    const Precision multiply = precision(rng);
    const Precision left_precision = precision(rng);
    const TensorFormat left_format =
        format(left_precision, Layout::engine_left(BLOCKS[rng.range<std::uint64_t>(0, 3)], tiles));
    // The right operand's precision is either a drawn precision or F8F143 with a drawn parameter
    // in [-16, 16].
    const Precision right_precision = rng.boolean() ? precision(rng) : Precision::F8F143(rng.i8_inclusive(-16, 16));
    const TensorFormat right_format =
        format(right_precision, Layout::engine_right(BLOCKS[rng.range<std::uint64_t>(0, 3)], tiles));
    const TensorFormat output_format = format(precision(rng), Layout::engine_output(tiles));
    const AccumulationPrecision accumulate = rng.boolean() ? AccumulationPrecision::F16 : AccumulationPrecision::F32;

    // The only candidate offered (assigned below). Every operand needs alignment 32, and its
    // formats generally differ from the inputs' own formats.
    const OperatorCandidate candidate(MidOperator::Gemm{.options = {}, .multiply = multiply, .accumulate = accumulate},
                                      {OperandRequirement(left_format, 32), OperandRequirement(right_format, 32)},
                                      OperandRequirement(output_format, 32));

    std::vector<std::uint32_t> left_shape = batches;
    left_shape.insert(left_shape.end(), {rows, inner});
    // Extent-1 batch axes on the parameter, unlike the per-batch weight that the previous scenario
    // refuses.
    std::vector<std::uint32_t> right_shape(batches.size(), 1);
    right_shape.insert(right_shape.end(), {inner, columns});
    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", graph::TensorShape(left_shape)));
    const graph::ValueId right = expect_ok(graph.parameter("right", graph::TensorShape(right_shape)));
    const graph::ValueId product_value = expect_ok(graph.gemm(left, right));
    expect_ok(graph.set_outputs({product_value}));

    // Both graph inputs arrive row-sharded with independently drawn precisions. The planner must
    // therefore convert them to the candidate's formats, and the final check inspects those
    // conversions.
    const Layout linear = Layout::row_sharded(tiles);
    PipelineConfig config(tiles);
    // config is moved into the builder call and the returned value is assigned back.
    config = std::move(config).with_input(left, format(precision(rng), linear));
    config = std::move(config).with_input(right, format(precision(rng), linear));
    config.operator_candidates = {candidate};

    const auto result = lower(graph, config, uncalibrated_model());
    // A failed lowering reports the drawn extents before anything dereferences the result.
    if (!result) {
      pavo_support::fail("random case {}: tiles={} rows={} inner={} columns={} batches={}: {}", case_index, tiles,
                         rows, inner, columns, pavo_support::debug_text(batches),
                         pavo_support::debug_text(result.error()));
    }
    const MidGraph& lowered = *result;

    // The graph has one product, so the first operator operation is expected to be it.
    const std::vector<const MidOperation*> operators = operator_operations(lowered);
    check(!operators.empty(), "random case {}: expected GEMM", case_index);
    const MidOperation& operation = *operators.front();
    const auto* gemm = operator_of(operation)->get_if<MidOperator::Gemm>();
    check(gemm != nullptr, "random case {}: expected GEMM", case_index);
    check_eq(gemm->multiply, multiply, "random case {}", case_index);
    check_eq(gemm->accumulate, accumulate, "random case {}", case_index);
    check(operation.inputs.size() >= 2, "random case {}", case_index);
    // Operands reach the product already in the candidate's formats, so any conversion happens
    // before the operation.
    check_eq(value(lowered, operation.inputs[0]).tensor_type.format, candidate.inputs[0].format, "random case {}",
             case_index);
    check_eq(value(lowered, operation.inputs[1]).tensor_type.format, candidate.inputs[1].format, "random case {}",
             case_index);
    check(!lowered.outputs.empty(), "random case {}", case_index);
    // The program's output is checked for the product's graph shape and the candidate's exact
    // output format.
    const TensorType& output = value(lowered, lowered.outputs.front()).tensor_type;
    check_eq(output.shape, *graph.value_shape(product_value), "random case {}", case_index);
    check_eq(output.format, candidate.output.format, "random case {}", case_index);
    // Top-level operations only; this graph has no repeat.
    assert_conversions_are_explicit(lowered, lowered.operations);
  }
}

// Two products of one graph, priced by the parity model, multiply in the
// precision their own output columns prefer, and the default catalogue's
// product requirements hold for both.
PAVO_SCENARIO("mid", randomized_gemms_choose_precision_independently_within_one_graph) {
  // A single cost-model value serves every case, because ColumnParityCost holds no state.
  SeededRng rng(pavo_support::seed_from_tag("mult"));
  const ColumnParityCost parity;
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = rng.inclusive<std::uint16_t>(1, 64);
    const std::uint32_t rows = times(tiles, small_dimension(rng));
    const auto inner = rng.inclusive<std::uint32_t>(1, 64);
    // even_columns lies in 2..32. odd_columns is 2 x [1, 16] minus 1, so it lies in 1..31; the
    // subtraction cannot underflow because the product is at least 2, and the check guards it
    // anyway.
    const std::uint32_t even_columns = times(2, rng.inclusive<std::uint32_t>(1, 16));
    const auto odd_columns = pavo_support::checked_sub<std::uint32_t>(times(2, rng.inclusive<std::uint32_t>(1, 16)), 1);
    check(odd_columns.has_value(), "random case {}", case_index);

    graph::ComputeGraph graph;
    // Both products share this left operand. Outputs are listed even first, then odd.
    const graph::ValueId left = expect_ok(graph.host_input("left", {rows, inner}));
    const graph::ValueId even_weights = expect_ok(graph.parameter("even", {inner, even_columns}));
    const graph::ValueId odd_weights = expect_ok(graph.parameter("odd", {inner, *odd_columns}));
    const graph::ValueId even = expect_ok(graph.gemm(left, even_weights));
    const graph::ValueId odd = expect_ok(graph.gemm(left, odd_weights));
    expect_ok(graph.set_outputs({even, odd}));

    // All three inputs share one drawn precision in the row-sharded layout.
    const TensorFormat input_format = format(precision(rng), Layout::row_sharded(tiles));
    const PipelineConfig config = PipelineConfig(tiles)
                                      .with_input(left, input_format)
                                      .with_input(even_weights, input_format)
                                      .with_input(odd_weights, input_format);
    // The parity model prices this lowering. No candidates are set, so the default catalogue
    // supplies them.
    const MidGraph lowered = expect_ok(lower(graph, config, parity), "random case {}", case_index);

    std::vector<const MidOperation*> products;
    std::vector<Precision> multiplies;
    // Precisions are collected in program order. Comparing against {F16, F32} also requires
    // exactly two products, with the even-column product first.
    for (const MidOperation* operation : operator_operations(lowered)) {
      if (const auto* gemm = operator_of(*operation)->get_if<MidOperator::Gemm>()) {
        products.push_back(operation);
        multiplies.push_back(gemm->multiply);
      }
    }
    check_eq(multiplies, std::vector<Precision>{Precision::F16(), Precision::F32()}, "random case {}", case_index);
    for (std::size_t i = 0; i < products.size(); ++i) {
      const MidOperation& operation = *products[i];
      check(operation.operator_plan.has_value());
      const OperatorRequirements& requirements = operation.operator_plan->requirements;
      // Under the default catalogue every operand and the output need alignment 32, the output
      // lives in interleaved memory, and the output must not share elements with input 0.
      for (const OperandRequirement& requirement : requirements.inputs) check_eq(requirement.alignment, 32U);
      check_eq(requirements.output.alignment, 32U);
      check_eq(requirements.output.format.layout.memory_class, MemoryClass::Pavo21Interleaved);
      check_eq(requirements.memory_relations,
               std::vector<MemoryRelation>{
                   MemoryRelation::DistinctElements({MemoryOperand::Output(), MemoryOperand::Input(0)})});
      check(!requirements.inputs.empty());
      // The first input's access tail follows the chosen multiply precision: 16 bytes for F16 and
      // 32 for F32.
      check_eq(requirements.inputs.front().access_tail_bytes, multiplies[i] == Precision::F16() ? 16U : 32U);
    }
  }
}

// ---- other operators and deferred views -------------------------------------------

// GELU, addition and attention are planned with exactly the candidates the
// configuration supplies, every format change in between explicit.
PAVO_SCENARIO("mid", randomized_non_gemm_lowering_honors_operator_plans) {
  SeededRng rng(pavo_support::seed_from_tag("add+"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto tiles = rng.inclusive<std::uint16_t>(1, 64);
    const auto batch = rng.inclusive<std::uint32_t>(1, 2);
    // Query rows are one or two per tile. The other extents are small and unrelated to tiles.
    const std::uint32_t query_rows = times(tiles, rng.inclusive<std::uint32_t>(1, 2));
    const auto key_rows = rng.inclusive<std::uint32_t>(1, 8);
    const auto channels = rng.inclusive<std::uint32_t>(1, 8);
    const auto value_channels = rng.inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId activation = expect_ok(graph.host_input("activation", {batch, query_rows, channels}));
    const graph::ValueId residual = expect_ok(graph.host_input("residual", {batch, query_rows, channels}));
    const graph::ValueId query = expect_ok(graph.host_input("query", {batch, query_rows, channels}));
    const graph::ValueId key = expect_ok(graph.host_input("key", {batch, key_rows, channels}));
    const graph::ValueId value_input = expect_ok(graph.host_input("value", {batch, key_rows, value_channels}));
    const graph::ValueId activated = expect_ok(graph.gelu(activation));
    const graph::ValueId sum = expect_ok(graph.add(activated, residual));
    const graph::ValueId attended = expect_ok(graph.flash_attention(query, key, value_input));
    expect_ok(graph.set_outputs({sum, attended}));

    // One drawn format per operand. Each output format is then tied to its first input, GELU's to
    // its input and Add's to its left operand. Those two candidates also declare that their output
    // may alias input 0.
    const TensorFormat gelu_input = random_format(rng, tiles);
    const TensorFormat add_left = random_format(rng, tiles);
    const TensorFormat add_right = random_format(rng, tiles);
    const TensorFormat attention_query = random_format(rng, tiles);
    const TensorFormat attention_key = random_format(rng, tiles);
    const TensorFormat attention_value_format = random_format(rng, tiles);
    const TensorFormat attention_output = random_format(rng, tiles);
    const TensorFormat gelu_output = gelu_input;
    const TensorFormat add_output = add_left;
    const AccumulationPrecision attention_accumulate =
        rng.boolean() ? AccumulationPrecision::F16 : AccumulationPrecision::F32;

    PipelineConfig config(tiles);
    // Graph inputs get their own drawn formats, generally unlike the candidates', so conversions
    // are expected between them.
    for (const graph::ValueId input : {activation, residual, query, key, value_input}) {
      config = std::move(config).with_input(input, random_format(rng, tiles));
    }
    // Exactly one candidate per operator, each with alignment 8.
    config.operator_candidates = {
        OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(gelu_input, 8)}, OperandRequirement(gelu_output, 8))
            .with_output_aliasing(OutputAliasing::MayAliasInputs({0})),
        OperatorCandidate(MidOperator::Add{graph::AddOptions{}},
                          {OperandRequirement(add_left, 8), OperandRequirement(add_right, 8)},
                          OperandRequirement(add_output, 8))
            .with_output_aliasing(OutputAliasing::MayAliasInputs({0})),
        OperatorCandidate(MidOperator::FlashAttention{.options = graph::AttentionOptions{},
                                                      .accumulate = attention_accumulate},
                          {OperandRequirement(attention_query, 8), OperandRequirement(attention_key, 8),
                           OperandRequirement(attention_value_format, 8)},
                          OperandRequirement(attention_output, 8)),
    };

    const MidGraph lowered = expect_ok(lower(graph, config, uncalibrated_model()), "random case {}", case_index);

    const std::vector<const MidOperation*> operators = operator_operations(lowered);
    // Three operators in the order the graph built them. The get_if checks below confirm each
    // kind.
    check_eq(operators.size(), std::size_t{3}, "random case {}", case_index);
    const MidOperation& gelu = *operators[0];
    check(operator_of(gelu)->get_if<MidOperator::Gelu>() != nullptr);
    assert_operator_signature(lowered, gelu, std::array{gelu_input}, gelu_output);
    check(gelu.operator_plan.has_value());
    // The candidate's aliasing declaration must survive into the planned operation's requirements.
    check_eq(gelu.operator_plan->requirements.output_aliasing, OutputAliasing::MayAliasInputs({0}));

    const MidOperation& add = *operators[1];
    check(operator_of(add)->get_if<MidOperator::Add>() != nullptr);
    assert_operator_signature(lowered, add, std::array{add_left, add_right}, add_output);
    check(add.operator_plan.has_value());
    check_eq(add.operator_plan->requirements.output_aliasing, OutputAliasing::MayAliasInputs({0}));

    const MidOperation& attention = *operators[2];
    const auto* flash = operator_of(attention)->get_if<MidOperator::FlashAttention>();
    check(flash != nullptr);
    check_eq(flash->accumulate, attention_accumulate);
    assert_operator_signature(lowered, attention,
                              std::array{attention_query, attention_key, attention_value_format}, attention_output);
    // Covers the conversions feeding all three operators.
    assert_conversions_are_explicit(lowered, lowered.operations);
  }
}

// A head split whose result nobody reads keeps its offer unclaimed, and its
// operation is charged the offer's unfused cycles.
PAVO_SCENARIO("mid", randomized_unclaimed_deferred_offers_restore_materialization_cost) {
  SeededRng rng(pavo_support::seed_from_tag("unclaime"));
  for (std::size_t case_index = 0; case_index < 16; ++case_index) {
    const auto batch = rng.inclusive<std::uint32_t>(1, 4);
    const auto heads = rng.inclusive<std::uint32_t>(1, 8);
    // rows is 64 to 256 in steps of 64, and head_width is 16 to 64 in steps of 16. Example:
    // heads=3 and head_width=32 give a last extent of 96.
    const std::uint32_t rows = times(64, rng.inclusive<std::uint32_t>(1, 4));
    const std::uint32_t head_width = times(16, rng.inclusive<std::uint32_t>(1, 4));

    graph::ComputeGraph graph;
    const graph::ValueId input = expect_ok(graph.host_input("input", {batch, rows, times(heads, head_width)}));
    const graph::ValueId output = expect_ok(graph.split_heads(input, heads));
    expect_ok(graph.set_outputs({output}));

    // One tile per head and batch, at most 32. checked_cast guards the narrowing to 16 bits.
    const auto tiles = pavo_support::checked_cast<std::uint16_t>(times(heads, batch));
    check(tiles.has_value(), "random case {}", case_index);
    const PipelineConfig config = PipelineConfig(*tiles).with_automatic_input(input, Precision::F16());
    const MidGraph lowered = expect_ok(lower(graph, config, uncalibrated_model()), "random case {}", case_index);

    // The split's plan must carry a deferred output. Its result is the graph output, and no
    // operator reads it.
    const MidOperation* split = first_running<MidOperator::SplitHeads>(lowered);
    check(split != nullptr && split->operator_plan.has_value() && split->operator_plan->deferred_output.has_value());
    const std::uint64_t unfused = split->operator_plan->deferred_output->unfused_cycles;
    // The unclaimed offer's unfused cycles are charged in full and must be nonzero.
    check_eq(split->estimated_cycles, unfused, "random case {}", case_index);
    check_ne(split->estimated_cycles, std::uint64_t{0}, "random case {}", case_index);
  }
}

// ---- the search ------------------------------------------------------------------

// With width 2 the search keeps the branch whose GELU already writes the
// product's left format, and finds a strictly cheaper program than width 1.
PAVO_SCENARIO("mid", randomized_beam_search_preserves_formats_needed_by_later_operators) {
  SeededRng rng(pavo_support::seed_from_tag("beam"));
  // Power-of-two tile counts up to 8, drawn by index below 4.
  constexpr std::array<std::uint16_t, 4> TILES = {1, 2, 4, 8};
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const std::uint16_t tiles = TILES[rng.range<std::uint64_t>(0, 4)];
    const std::uint32_t rows = times(tiles, rng.inclusive<std::uint32_t>(1, 8));
    const std::uint32_t inner = times(64, rng.inclusive<std::uint32_t>(1, 4));
    const std::uint32_t columns = times(64, rng.inclusive<std::uint32_t>(1, 4));

    // The activation arrives row-sharded and the weights arrive already in the product's right
    // format. Only the left operand can differ, depending on which GELU candidate is used.
    const TensorFormat row = format(Precision::F16(), Layout::row_sharded(tiles));
    const TensorFormat left = format(Precision::F16(), Layout::engine_left(64, tiles));
    const TensorFormat right = format(Precision::F16(), Layout::engine_right(64, tiles));
    const TensorFormat output = format(Precision::F16(), Layout::engine_output(tiles));

    graph::ComputeGraph graph;
    const graph::ValueId activation = expect_ok(graph.host_input("activation", {rows, inner}));
    const graph::ValueId weights = expect_ok(graph.parameter("weights", {inner, columns}));
    const graph::ValueId activated = expect_ok(graph.gelu(activation));
    const graph::ValueId product_value = expect_ok(graph.gemm(activated, weights));
    expect_ok(graph.set_outputs({product_value}));

    // Two GELU candidates differ only in output format, row or left. The product accepts only the
    // left format.
    const std::vector<OperatorCandidate> candidates = {
        OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(row, 8)}, OperandRequirement(row, 8)),
        OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(row, 8)}, OperandRequirement(left, 8)),
        OperatorCandidate(MidOperator::Gemm{.options = {}, .multiply = Precision::F16(),
                                            .accumulate = AccumulationPrecision::F32},
                          {OperandRequirement(left, 32), OperandRequirement(right, 32)}, OperandRequirement(output, 32)),
    };
    // Builds a fresh configuration for a given beam width, each time with the same copied
    // candidates.
    const auto configuration = [&](std::size_t width) {
      PipelineConfig config =
          PipelineConfig(tiles).with_input(activation, row).with_input(weights, right).with_planning_beam_width(width);
      config.operator_candidates = candidates;
      return config;
    };

    const MidGraph greedy = expect_ok(lower(graph, configuration(1), uncalibrated_model()), "random case {}", case_index);
    const PipelineConfig searched_config = configuration(2);
    const MidGraph searched = expect_ok(lower(graph, searched_config, uncalibrated_model()), "random case {}", case_index);

    // Width 2 must be strictly cheaper than width 1, and its GELU must write the left format
    // directly.
    check(searched.estimated_cycles < greedy.estimated_cycles, "random case {}", case_index);
    const MidOperation* gelu = first_running<MidOperator::Gelu>(searched);
    check(gelu != nullptr && !gelu->results.empty());
    check_eq(value(searched, gelu->results.front()).tensor_type.format, left, "random case {}", case_index);
    // The searched program's peak memory must fit within the configuration's standard-memory
    // reservation and per-tile budget.
    check(searched.peak_memory.fits_pavo21_with_budget(searched_config.standard_memory_reservation_bytes,
                                                       searched_config.tile_memory_budget_bytes),
          "random case {}", case_index);
  }
}

// A counted repeat stays one Repeat operation with its count and its whole
// iterated sequence in one format, the carried value in its given format.
PAVO_SCENARIO("mid", randomized_repeat_lowering_retains_sequences_without_unrolling) {
  SeededRng rng(pavo_support::seed_from_tag("repe"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto tiles = rng.inclusive<std::uint16_t>(1, 64);
    const auto count = rng.inclusive<std::uint32_t>(1, 12);
    const Precision carried_precision = precision(rng);
    // The state and every weight are square, with extent equal to the tile count.
    const std::uint32_t size = tiles;
    const Layout layout = Layout::row_sharded(tiles);
    const TensorFormat carried_format = format(carried_precision, layout);

    graph::ComputeGraph graph;
    const graph::ValueId state = expect_ok(graph.host_input("state", {size, size}));
    std::vector<graph::ValueId> weights;
    // `count` separate parameters, bundled below into one value sequence that the repeat iterates.
    for (std::uint32_t index = 0; index < count; ++index) {
      weights.push_back(expect_ok(graph.parameter(pavo_support::format_text("weight.{}", index), {size, size})));
    }
    const graph::ValueSequenceId sequence = expect_ok(graph.value_sequence("weights", weights));
    // The body multiplies the carried value by this iteration's weight and yields the product as
    // the next carried value. A gemm error is returned through std::unexpected.
    const std::vector<graph::ValueId> results = expect_ok(graph.repeat(
        count, {state}, {}, {sequence},
        [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
          auto next = region.gemm(arguments.carried.front(), arguments.iterated.front());
          if (!next) return std::unexpected(next.error());
          return std::vector<graph::ValueId>{*next};
        }));
    expect_ok(graph.set_outputs({results.front()}));

    PipelineConfig config = PipelineConfig(tiles).with_input(state, carried_format);
    // Each weight gets its own drawn precision in the shared layout, written directly into
    // config.inputs.
    for (const graph::ValueId weight : weights) config.inputs.insert_or_assign(weight, format(precision(rng), layout));
    const MidGraph lowered = expect_ok(lower(graph, config, uncalibrated_model()), "random case {}", case_index);

    const MidRepeat* repeat = nullptr;
    for (const MidOperation& operation : lowered.operations) {
      // The assignment inside the condition keeps the first top-level Repeat found.
      if ((repeat = operation.kind.get_if<MidRepeat>()) != nullptr) break;
    }
    check(repeat != nullptr);
    check_eq(repeat->count, count, "random case {}", case_index);
    // One iterated sequence with `count` members shows the loop was not unrolled. Even though the
    // weights' precisions were drawn independently, every member must share the first member's
    // format.
    check_eq(repeat->iterated_inputs.size(), std::size_t{1}, "random case {}", case_index);
    const std::vector<MidValueId>& members = repeat->iterated_inputs.front();
    check_eq(members.size(), std::size_t{count}, "random case {}", case_index);
    for (const MidValueId member : members) {
      check_eq(value(lowered, member).tensor_type.format, value(lowered, members.front()).tensor_type.format);
    }
    check(!repeat->body.yields.empty(), "random case {}", case_index);
    // The body's yield and the program output both keep the carried value's given format.
    check_eq(value(lowered, repeat->body.yields.front()).tensor_type.format, carried_format, "random case {}",
             case_index);
    check(!lowered.outputs.empty(), "random case {}", case_index);
    check_eq(value(lowered, lowered.outputs.front()).tensor_type.format, carried_format, "random case {}", case_index);
    assert_conversions_are_explicit(lowered, lowered.operations);
    // Body operations sit outside lowered.operations, so they are checked separately.
    assert_conversions_are_explicit(lowered, repeat->body.operations);
  }
}

}  // namespace pavo_codegen::mid::tests
