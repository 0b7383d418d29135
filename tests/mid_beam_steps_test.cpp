// Unit tests of the beam search's steps on one branch or one beam: explicit
// format conversions, applying a selected plan, branch scores with deferred
// offers, future states and Pareto beam retention. Prices come from a small
// counting cost model whose every answer is a fixed, recognisable number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "pavo_codegen/cost/cost.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/graph/graph.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;
namespace cost = pavo_codegen::cost;
namespace estimate = pavo_codegen::estimate;
namespace diag = pavo_support::diag;

// Every operator cycle question gets this answer, so the operator's part stays recognisable inside
// sums. For example, 100 + 20 + 20 = 140 is operator plus rearrangement plus half of a 40-cycle
// offer.
constexpr std::uint64_t OPERATOR_PRICE = 100;
// Every cast cycle question gets this answer, so a total of 7 or 27 shows whether a cast was
// priced.
constexpr std::uint64_t CAST_PRICE = 7;
// The same rearrangement cost answers every rearrangement question. Tests look for its 20 cycles
// among an operation's cycles and its 12 exchange row bytes in a rearrangement's memory.
constexpr cost::RearrangementCost REARRANGEMENT_PRICE{.cycles = 20, .exchange_row_bytes = 12};
// The exchange footprint every operator question returns. A consumer's recorded exchange and
// exchange_row_bytes are compared against it and its estimated_row_bytes().
constexpr cost::ExchangeFootprint FOOTPRINT{.phases = 2, .maximum_transfer_chunks_per_tile = 1};

// Fixed prices, and a count of every question asked. The deferred-input
// answer halves the producer's cycles so that fused cycles are recognisable.
struct CountingCostModel {
  // The counters are mutable because every cost-model method is const, yet each question must
  // still be counted. The memoisation test reads them to see which questions reached the inner
  // model.
  mutable std::size_t operator_questions = 0;
  mutable std::size_t cast_questions = 0;
  // Holds the precision of each rearrangement question in the order asked, so tests can check
  // whether a rearrangement was priced before or after the cast.
  mutable std::vector<Precision> rearrangement_precisions;  // one per rearrangement question

  std::uint64_t operator_cycles(MidOperator, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const {
    ++operator_questions;
    return OPERATOR_PRICE;
  }
  std::uint64_t cast_cycles(const TensorType&, Precision) const {
    ++cast_questions;
    return CAST_PRICE;
  }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, Precision precision, const Layout&,
                                             const Layout&) const {
    rearrangement_precisions.push_back(precision);
    return REARRANGEMENT_PRICE;
  }
  cost::ExchangeFootprint operator_exchange_footprint(MidOperator, const OperatorDispatch&,
                                                      const OperatorRequirements&, std::span<const TensorType>,
                                                      const TensorType&) const {
    return FOOTPRINT;
  }
  std::uint64_t deferred_input_cycles(DeferredTransform, const TensorType&, const TensorType&, const TensorType&,
                                      const OperatorDispatch&, std::uint64_t producer_cycles) const {
    // Half the producer's cycles. An offer with 40 unfused cycles adds 20 to a claiming consumer,
    // and tests look for that 20.
    return producer_cycles / 2;
  }
};
// Fails the build if the counting model stops satisfying the CostModel concept, for example when
// the concept gains a question this struct does not answer.
static_assert(cost::CostModel<CountingCostModel>);

// Every tensor is 64 by 64, so two types differ only in precision and layout, which are the two
// things conversions change.
TensorType type_of(Precision precision, Layout layout) {
  return TensorType({64, 64}, precision, std::move(layout));
}
// Builds just the format part (precision and layout), which is what ensure_format and operand
// requirements take as targets.
TensorFormat format_of(Precision precision, Layout layout) { return TensorFormat{precision, std::move(layout)}; }

// Three distinct layouts. Conversions between any two of them need a rearrangement, and the
// retention tests use them to put branches in different future states.
const Layout ROWS = Layout::row_sharded(4);
const Layout LEFT = Layout::engine_left(64, 4);
const Layout RIGHT = Layout::engine_right(64, 4);

// Reduces appended operations to their kind tags in order, so a test can compare the sequence of
// casts, rearrangements and operators as one vector.
std::vector<MidOperationKind::Tag> kinds_of(std::span<const MidOperation> operations) {
  std::vector<MidOperationKind::Tag> kinds;
  for (const MidOperation& operation : operations) kinds.push_back(operation.kind.tag());
  return kinds;
}

// ---- ensure_format --------------------------------------------------------

struct EnsureCase {
  // Names the case for SCOPED_TRACE so a failure points at its row.
  std::string name;
  TensorType start;
  // When true, the start value is put in automatic_inputs before the request, which lets
  // ensure_format retarget its layout in place instead of rearranging.
  bool automatic;
  TensorFormat target;
  // Expected kind tags of the appended operations, in order: empty, one cast, one rearrangement,
  // or a cast then a rearrangement.
  std::vector<MidOperationKind::Tag> appended;
  // Whether ensure_format should hand back the input id itself, which the table expects only when
  // no operation is appended.
  bool same_value;
};

// Runs every row through the same checks: appended kinds, identity of the result, the result's
// format and the chaining of appended operations.
TEST(EnsureFormat, AppendsAtMostOneCastThenOneRearrangement) {
  using Tag = MidOperationKind::Tag;
  // The second row changes only the layout of an automatic value and expects no operation. The
  // third also changes precision and expects only a cast: the layout is retargeted in place, so
  // the cast already lands in LEFT. A non-automatic value with both differences gets a cast and
  // then a rearrangement.
  const std::vector<EnsureCase> cases = {
      {"already in format", type_of(Precision::F16(), ROWS), false, format_of(Precision::F16(), ROWS), {}, true},
      {"automatic retargeted", type_of(Precision::F16(), ROWS), true, format_of(Precision::F16(), LEFT), {}, true},
      {"automatic in another precision is cast in the target layout", type_of(Precision::F16(), ROWS), true,
       format_of(Precision::F32(), LEFT), {Tag::CastPrecision}, false},
      {"only the layout differs", type_of(Precision::F16(), ROWS), false, format_of(Precision::F16(), LEFT),
       {Tag::Rearrange}, false},
      {"only the precision differs", type_of(Precision::F16(), ROWS), false, format_of(Precision::F32(), ROWS),
       {Tag::CastPrecision}, false},
      {"both differ", type_of(Precision::F16(), ROWS), false, format_of(Precision::F32(), LEFT),
       {Tag::CastPrecision, Tag::Rearrange}, false},
  };
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per row, so value ids and automatic status from one row cannot leak into the
    // next.
    LoweringState state;
    const MidValueId value = state.value(gv(0), c.start);
    if (c.automatic) state.automatic_inputs.insert(value);
    std::vector<MidOperation> operations;
    const CountingCostModel costs;
    // ensure_format appends any conversions to `operations` and returns the id of a value in the
    // target format. Operation id 9 is passed so the test can check that each appended operation
    // records it as its source.
    const MidValueId result = ensure_format(value, c.target, OperandMaterialization::Complete,
                                            OperationId::from_index(9), costs, state, operations);
    EXPECT_EQ(kinds_of(operations), c.appended);
    EXPECT_EQ(result == value, c.same_value);
    // Whatever path was taken, the returned value carries exactly the requested format.
    EXPECT_EQ(state.get(result).tensor_type.format, c.target);
    // Automatic status ends with the request in every row. Rows that retarget must remove the
    // value from automatic_inputs, not only change its layout.
    EXPECT_TRUE(state.automatic_inputs.empty());
    // Every appended operation reads the previous one's result.
    MidValueId previous = value;
    for (const MidOperation& operation : operations) {
      EXPECT_EQ(operation.inputs, std::vector<MidValueId>{previous});
      EXPECT_EQ(operation.source, OperationId::from_index(9));
      previous = operation.results.front();
    }
    EXPECT_EQ(previous, result);
  }
}

// The worked example: a non-automatic F16 row-sharded value to F32 in the
// matrix-engine left layout.
TEST(EnsureFormat, CastsInTheSourceLayoutThenRearrangesAtTheTargetPrecision) {
  LoweringState state;
  // Creates an unrelated value first so the converted value's id is not the first. Origin and
  // storage-group checks below then cannot pass by accident on id zero.
  static_cast<void>(state.value(gv(5), type_of(Precision::F32(), ROWS)));  // an unrelated value first
  const MidValueId value = state.value(gv(1), type_of(Precision::F16(), ROWS));
  std::vector<MidOperation> operations;
  const CountingCostModel costs;
  const MidValueId result = ensure_format(value, format_of(Precision::F32(), LEFT), OperandMaterialization::Complete,
                                          OperationId::from_index(2), costs, state, operations);

  ASSERT_EQ(operations.size(), 2U);
  const MidOperation& cast = operations[0];
  const MidOperation& rearrange = operations[1];
  EXPECT_EQ(cast.kind, MidOperationKind(MidOperationKind::CastPrecision{Precision::F16(), Precision::F32()}));
  ASSERT_TRUE(cast.conversion_plan.has_value());
  // The cast converts each shard where it sits (Local dispatch), while the rearrangement below
  // uses Intersections dispatch to move elements between layouts.
  EXPECT_EQ(cast.conversion_plan->dispatch, ConversionDispatch::Local);
  EXPECT_EQ(cast.conversion_plan->kernel, TileKernelSpec(TileKernelSpec::Cast{Precision::F16(), Precision::F32()}));
  // Both cast operands stay in ROWS. The precision changes in the source layout, and only the
  // rearrangement changes layout.
  EXPECT_EQ(cast.conversion_plan->input, OperandRequirement(format_of(Precision::F16(), ROWS), 8));
  EXPECT_EQ(cast.conversion_plan->output, OperandRequirement(format_of(Precision::F32(), ROWS), 8));
  EXPECT_EQ(cast.estimated_cycles, CAST_PRICE);
  EXPECT_FALSE(cast.operator_plan.has_value());
  EXPECT_EQ(state.get(cast.results.front()).tensor_type, type_of(Precision::F32(), ROWS));
  // The cast's memory is the conversion estimate for its own F16 input and F32 output, both in
  // ROWS.
  EXPECT_EQ(cast.memory, estimate::conversion_memory_estimate(type_of(Precision::F16(), ROWS),
                                                              type_of(Precision::F32(), ROWS)));

  EXPECT_EQ(rearrange.kind, MidOperationKind(MidOperationKind::Rearrange{ROWS, LEFT}));
  EXPECT_EQ(rearrange.inputs, std::vector<MidValueId>{cast.results.front()});
  ASSERT_TRUE(rearrange.conversion_plan.has_value());
  EXPECT_EQ(rearrange.conversion_plan->dispatch, ConversionDispatch::Intersections);
  EXPECT_EQ(rearrange.conversion_plan->kernel, TileKernelSpec(TileKernelSpec::Rearrange{ROWS, LEFT}));
  EXPECT_EQ(rearrange.estimated_cycles, REARRANGEMENT_PRICE.cycles);
  // The rearrangement moves F32 data, and its exchange code is the price's.
  EXPECT_EQ(costs.rearrangement_precisions, std::vector<Precision>{Precision::F32()});
  EXPECT_EQ(rearrange.memory.exchange_row_bytes, REARRANGEMENT_PRICE.exchange_row_bytes);
  // It holds its input and output, and assembles the new element order in a
  // row-major standard staging shard of the output's size.
  const MemoryEstimate held =
      estimate::conversion_memory_estimate(type_of(Precision::F32(), ROWS), type_of(Precision::F32(), LEFT));
  // The staging shard's expected size is the largest logical shard of the F32 LEFT output.
  const std::uint64_t staging = estimate::maximum_logical_shard_bytes(type_of(Precision::F32(), LEFT));
  EXPECT_EQ(rearrange.memory.live, held.live);
  EXPECT_EQ(rearrange.memory.temporary, (MemoryUsage{.standard = staging, .interleaved = 0}));
  // Peak is live plus temporary, and the addition saturates rather than wrapping on overflow.
  EXPECT_EQ(rearrange.memory.peak, held.live.saturating_add(rearrange.memory.temporary));
  EXPECT_EQ(rearrange.memory.maximum_standard_temporary_allocation, staging);

  // Both new values keep the graph origin of the input (gv(1)) and are labelled with the input's
  // id as their storage group.
  for (const MidOperation& operation : operations) {
    const MidValue& made = state.get(operation.results.front());
    EXPECT_EQ(made.origin, gv(1));
    EXPECT_EQ(made.storage_group, value);
  }
  EXPECT_EQ(result, rearrange.results.front());
  EXPECT_EQ(state.get(result).tensor_type, type_of(Precision::F32(), LEFT));
  // A non-automatic input is never rewritten; conversions always create new values next to it.
  EXPECT_EQ(state.get(value).tensor_type, type_of(Precision::F16(), ROWS));  // the input is untouched
}

// The first request ends automatic status even when the layout already
// matched; every later request with another layout rearranges.
TEST(EnsureFormat, RetargetsAnAutomaticInputOnce) {
  // Runs once with a first request that already matches the layout (ROWS) and once with one that
  // does not (LEFT). Both must end automatic status.
  for (const Layout& first_layout : {ROWS, LEFT}) {
    SCOPED_TRACE(debug_text(first_layout));
    LoweringState state;
    const MidValueId value = state.value(gv(0), type_of(Precision::F16(), ROWS));
    state.automatic_inputs.insert(value);
    std::vector<MidOperation> operations;
    const CountingCostModel costs;
    // The first request returns the input id with no operations, and only the value's recorded
    // layout changes.
    EXPECT_EQ(ensure_format(value, format_of(Precision::F16(), first_layout), OperandMaterialization::Complete,
                            OperationId::from_index(0), costs, state, operations),
              value);
    EXPECT_TRUE(operations.empty());
    EXPECT_EQ(state.get(value).tensor_type.format.layout, first_layout);

    // Now the value is no longer automatic, so moving to RIGHT has to append a Rearrange from
    // whatever layout the first request fixed.
    const MidValueId moved = ensure_format(value, format_of(Precision::F16(), RIGHT), OperandMaterialization::Complete,
                                           OperationId::from_index(1), costs, state, operations);
    EXPECT_NE(moved, value);
    ASSERT_EQ(operations.size(), 1U);
    EXPECT_EQ(operations[0].kind, MidOperationKind(MidOperationKind::Rearrange{first_layout, RIGHT}));
  }
}

// Asking for DispatchSlices streams only the final rearrangement's output. The cast's operands and
// the rearrangement's input stay Complete.
TEST(EnsureFormat, StreamsOnlyTheRearrangementOutputAndKeepsParameters) {
  LoweringState state;
  const MidValueId value = state.value(gv(0), type_of(Precision::F16(), ROWS));
  state.parameter_values.insert(value);
  std::vector<MidOperation> operations;
  const CountingCostModel costs;
  const MidValueId result = ensure_format(value, format_of(Precision::F32(), LEFT),
                                          OperandMaterialization::DispatchSlices, OperationId::from_index(0), costs,
                                          state, operations);
  ASSERT_EQ(operations.size(), 2U);
  EXPECT_EQ(operations[0].conversion_plan->input.materialization, OperandMaterialization::Complete);
  EXPECT_EQ(operations[0].conversion_plan->output.materialization, OperandMaterialization::Complete);
  EXPECT_EQ(operations[1].conversion_plan->input.materialization, OperandMaterialization::Complete);
  EXPECT_EQ(operations[1].conversion_plan->output.materialization, OperandMaterialization::DispatchSlices);

  // The second conversion, from F32 LEFT to F16 RIGHT, appends a cast (operations[2]) and a
  // rearrangement whose result is `again`. Every value derived from a parameter joins
  // parameter_values, so the set holds all five ids.
  const MidValueId again = ensure_format(result, format_of(Precision::F16(), RIGHT), OperandMaterialization::Complete,
                                         OperationId::from_index(1), costs, state, operations);
  EXPECT_EQ(state.parameter_values, (std::set<MidValueId>{value, operations[0].results.front(), result,
                                                          operations[2].results.front(), again}));
}

// mv(3) was never created in this empty state, and ensure_format reports that as an
// InvariantViolation instead of reading past its values.
TEST(EnsureFormat, AnUnknownValueIsABrokenInvariant) {
  LoweringState state;
  std::vector<MidOperation> operations;
  const CountingCostModel costs;
  EXPECT_THROW(static_cast<void>(ensure_format(mv(3), format_of(Precision::F16(), ROWS),
                                               OperandMaterialization::Complete, OperationId::from_index(0), costs,
                                               state, operations)),
               pavo_support::InvariantViolation);
}

// ---- apply_selected_plan --------------------------------------------------

// A one-input plan: GELU with the given input requirement, output in `output`.
Plan gelu_plan(OperandRequirement input, TensorFormat output) {
  // Builds a one-input GELU plan with the caller's input requirement and output format. Its output
  // must alias input 0, and it offers no deferred output.
  const MidOperator op = MidOperator::Gelu{};
  return Plan{
      .operator_ = op,
      .dispatch = default_dispatch(op),
      .requirements =
          OperatorRequirements{
              .inputs = {std::move(input)},
              .output = OperandRequirement(std::move(output), 8),
              .output_aliasing = OutputAliasing::MustAliasInput(0),
              .memory_relations = {},
          },
      .deferred_output = std::nullopt,
  };
}

// Same format as a complete requirement, but marked DispatchSlices, which is what lets a
// rearrangement be streamed and a deferred offer be claimed.
OperandRequirement streamed(TensorFormat format) {
  return OperandRequirement(std::move(format), 8).with_materialization(OperandMaterialization::DispatchSlices);
}

// The single transform used by every offer and claim here, so equality checks on plans compare
// like with like.
constexpr DeferredTransform SPLIT = DeferredTransform::SplitLastAxisIntoLeading(2);

// A branch in which `x` (graph value 1) was produced from `w` (graph value 0)
// by an operator that offers its output for deferred reading; then the
// graph's GELU reads x.
struct OfferedBranch {
  // Three graph operations: a host input w, a GELU producing x, and a second GELU that reads x and
  // is the consumer under test.
  graph::ComputeGraph graph;
  // Maps graph value ids to planned value ids. apply_selected_plan reads the consumer's input
  // through it and adds the consumer's result.
  std::map<ValueId, MidValueId> values;
  LoweringState state;
  std::vector<MidOperation> operations;
  MidValueId w;
  MidValueId x;

  // x's type is a parameter so a test can make x differ from the consumer's requirement in
  // precision and force a cast before any rearrangement.
  explicit OfferedBranch(TensorType x_type) {
    const ValueId input = graph.host_input("w", {64, 64}).value();
    const ValueId produced = graph.gelu(input).value();
    static_cast<void>(graph.gelu(produced).value());
    w = state.value(input, type_of(Precision::F16(), ROWS));
    x = state.value(produced, std::move(x_type));
    // The producer's plan takes w in F16 ROWS and outputs in x's own format, so its requirements
    // agree with the value it produced.
    Plan producer = gelu_plan(OperandRequirement(format_of(Precision::F16(), ROWS), 8), state.get(x).tensor_type.format);
    // The producer is written directly as a planned operation. Its offer reads input 0 (w) with 40
    // unfused cycles, and its estimated cycles are 0, the state of an offering operator.
    operations.push_back(MidOperation{
        .source = graph.operations()[0].id,
        .inputs = {w},
        .results = {x},
        .kind = producer.operator_,
        .operator_plan =
            OperatorPlan{
                .operator_ = producer.operator_,
                .dispatch = producer.dispatch,
                .requirements = producer.requirements,
                .exchange = {},
                .deferred_output = DeferredOutputPlan{.source_input = 0, .transform = SPLIT, .unfused_cycles = 40},
                .deferred_inputs = {std::nullopt},
            },
        .conversion_plan = std::nullopt,
        .estimated_cycles = 0,
        .memory = {},
    });
    // Only w and x are mapped. The consumer's result is added by apply_selected_plan.
    values = {{input, w}, {produced, x}};
  }

  // Graph operation 1 is the second GELU, the reader of x; operation 0 is the producer.
  const graph::Operation& consumer() const { return graph.operations()[1]; }

  template <typename Model>
  void apply(Plan plan, bool single_use, const Model& costs) {
    apply_selected_plan(consumer(), graph::TensorShape{64, 64}, std::move(plan), std::vector<bool>{single_use}, costs,
                        values, state, operations);
  }
};

// x is F16 ROWS and the consumer wants it streamed in LEFT, so only a rearrangement sits between
// them, and the offer can still be claimed through it.
TEST(ApplySelectedPlan, AStreamedRearrangementCostsNothingOfItsOwnAndStillClaims) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  const CountingCostModel costs;
  branch.apply(gelu_plan(streamed(format_of(Precision::F16(), LEFT)), format_of(Precision::F16(), ROWS)), true, costs);

  ASSERT_EQ(branch.operations.size(), 3U);
  const MidOperation& rearrange = branch.operations[1];
  const MidOperation& consumer = branch.operations[2];
  EXPECT_EQ(rearrange.kind.tag(), MidOperationKind::Tag::Rearrange);
  // The streamed rearrangement records 0 cycles of its own, because its 20 cycles are charged to
  // the consumer.
  EXPECT_EQ(rearrange.estimated_cycles, 0U);
  // The operator counts the streamed rearrangement and half the producer's 40 cycles.
  EXPECT_EQ(consumer.estimated_cycles, OPERATOR_PRICE + REARRANGEMENT_PRICE.cycles + 20);
  EXPECT_EQ(consumer.inputs, std::vector<MidValueId>{rearrange.results.front()});
  ASSERT_TRUE(consumer.operator_plan.has_value());
  EXPECT_EQ(consumer.operator_plan->deferred_inputs,
            (std::vector<std::optional<DeferredInputPlan>>{
                DeferredInputPlan{.producer = branch.x, .source = branch.w, .transform = SPLIT}}));
  EXPECT_EQ(deferred_claims(branch.operations), std::set<MidValueId>{branch.x});
}

// x is F32 here, so a cast to F16 must come before the rearrangement to LEFT. A cast in the path
// leaves no claim.
TEST(ApplySelectedPlan, ACastBeforeAStreamedRearrangementKeepsItsCyclesAndPreventsTheClaim) {
  OfferedBranch branch(type_of(Precision::F32(), ROWS));
  const CountingCostModel costs;
  branch.apply(gelu_plan(streamed(format_of(Precision::F16(), LEFT)), format_of(Precision::F16(), ROWS)), true, costs);

  EXPECT_EQ(kinds_of(branch.operations),
            (std::vector{MidOperationKind::Tag::Operator, MidOperationKind::Tag::CastPrecision,
                         MidOperationKind::Tag::Rearrange, MidOperationKind::Tag::Operator}));
  EXPECT_EQ(branch.operations[1].estimated_cycles, CAST_PRICE);
  // The rearrangement is still streamed, so its 20 cycles move to the consumer: 100 + 20 = 120.
  // The cast keeps its own 7, and no 20 from the offer is added.
  EXPECT_EQ(branch.operations[2].estimated_cycles, 0U);
  EXPECT_EQ(branch.operations[3].estimated_cycles, OPERATOR_PRICE + REARRANGEMENT_PRICE.cycles);
  EXPECT_EQ(branch.operations[3].operator_plan->deferred_inputs,
            std::vector<std::optional<DeferredInputPlan>>{std::nullopt});
}

// Of the six claim conditions, each row breaks one.
TEST(ApplySelectedPlan, ClaimsOnlyWhenEveryConditionHolds) {
  struct ClaimCase {
    std::string name;
    bool single_use;
    OperandRequirement requirement;
    bool offered;
    std::size_t source_input;
    bool claims;
  };
  const TensorFormat rows = format_of(Precision::F16(), ROWS);
  const std::vector<ClaimCase> cases = {
      {"unconverted, streamed, single use", true, streamed(rows), true, 0, true},
      {"read twice in the region", false, streamed(rows), true, 0, false},
      {"required complete", true, OperandRequirement(rows, 8), true, 0, false},
      {"no offer", true, streamed(rows), false, 0, false},
      {"offer names a missing input", true, streamed(rows), true, 1, false},
      {"converted by a complete rearrangement", true,
       OperandRequirement(format_of(Precision::F16(), LEFT), 8), true, 0, false},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    OfferedBranch branch(type_of(Precision::F16(), ROWS));
    // A reference into the producer's plan, so the edits below change the offer the consumer will
    // see. A source_input of 1 names an input the one-input producer does not have.
    auto& offer = branch.operations[0].operator_plan->deferred_output;
    if (c.offered) {
      offer->source_input = c.source_input;
    } else {
      offer.reset();
    }
    const CountingCostModel costs;
    branch.apply(gelu_plan(c.requirement, rows), c.single_use, costs);
    const MidOperation& consumer = branch.operations.back();
    EXPECT_EQ(consumer.operator_plan->deferred_inputs.front().has_value(), c.claims);
    // With no conversion in these rows the consumer costs 100, or 120 when it claims.
    EXPECT_EQ(consumer.estimated_cycles, OPERATOR_PRICE + (c.claims ? 20 : 0));
  }
}

TEST(ApplySelectedPlan, AnOfferingPlanCostsNothingAndKeepsItsCyclesInTheOffer) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  // Drops the producer's offer so the consumer's cycles cannot include a claim, and only its own
  // offer is tested.
  branch.operations[0].operator_plan->deferred_output.reset();
  Plan plan = gelu_plan(OperandRequirement(format_of(Precision::F16(), ROWS), 8), format_of(Precision::F16(), ROWS));
  // The plan's offer starts with 0 unfused cycles. Applying it should fill that in with the
  // operator's price.
  plan.deferred_output = DeferredOutputPlan{.source_input = 0, .transform = SPLIT, .unfused_cycles = 0};
  const CountingCostModel costs;
  branch.apply(plan, true, costs);

  const MidOperation& consumer = branch.operations.back();
  // An offering operator records 0 cycles. Its 100 cycles wait in the offer, to be charged only if
  // nobody claims it.
  EXPECT_EQ(consumer.estimated_cycles, 0U);
  EXPECT_EQ(consumer.operator_plan->deferred_output,
            (DeferredOutputPlan{.source_input = 0, .transform = SPLIT, .unfused_cycles = OPERATOR_PRICE}));
}

TEST(ApplySelectedPlan, RecordsTheFreshResultFootprintAndMemory) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  const CountingCostModel costs;
  const Plan plan =
      gelu_plan(OperandRequirement(format_of(Precision::F16(), ROWS), 8), format_of(Precision::F32(), LEFT));
  // The output is F32 LEFT while the input stays F16 ROWS, so the result type comes from the
  // plan's output requirement, not from the input.
  branch.apply(plan, true, costs);

  const MidOperation& consumer = branch.operations.back();
  const MidValueId result = consumer.results.front();
  EXPECT_EQ(consumer.source, branch.consumer().id);
  EXPECT_EQ(consumer.kind, MidOperationKind(plan.operator_));
  // The consumer's graph result is now mapped to the new planned value.
  EXPECT_EQ(branch.values.at(branch.consumer().results.front()), result);
  // Fresh storage despite MustAliasInput; the aliasing travels in the requirements.
  EXPECT_EQ(branch.state.get(result).storage_group, result);
  EXPECT_EQ(branch.state.get(result).tensor_type, type_of(Precision::F32(), LEFT));
  EXPECT_EQ(consumer.operator_plan->requirements, plan.requirements);
  EXPECT_EQ(consumer.operator_plan->exchange, FOOTPRINT);
  // The operation's exchange row bytes come from the footprint's estimate, not from a
  // rearrangement price.
  EXPECT_EQ(consumer.memory.exchange_row_bytes, FOOTPRINT.estimated_row_bytes());
  const std::vector<TensorType> inputs{type_of(Precision::F16(), ROWS)};
  // Peak memory is the operator estimate of this dispatch and these requirements, with the
  // unconverted F16 ROWS input type and the F32 LEFT output.
  EXPECT_EQ(consumer.memory.peak,
            estimate::operator_memory_estimate(plan.dispatch, plan.requirements, inputs,
                                               type_of(Precision::F32(), LEFT))
                .peak);
}

// Two GELUs read the same host input, and each wants it in LEFT.
TEST(ApplySelectedPlan, TwoReadersConvertSeparatelyFromTheUnconvertedValue) {
  graph::ComputeGraph graph;
  const ValueId input = graph.host_input("a", {64, 64}).value();
  static_cast<void>(graph.gelu(input).value());
  static_cast<void>(graph.gelu(input).value());
  LoweringState state;
  const MidValueId a = state.value(input, type_of(Precision::F16(), ROWS));
  std::map<ValueId, MidValueId> values{{input, a}};
  std::vector<MidOperation> operations;
  const CountingCostModel costs;
  for (const graph::Operation& operation : graph.operations()) {
    // The use flag is false because the input has two readers.
    apply_selected_plan(operation, {64, 64},
                        gelu_plan(OperandRequirement(format_of(Precision::F16(), LEFT), 8),
                                  format_of(Precision::F16(), ROWS)),
                        {false}, costs, values, state, operations);
  }
  ASSERT_EQ(kinds_of(operations),
            (std::vector{MidOperationKind::Tag::Rearrange, MidOperationKind::Tag::Operator,
                         MidOperationKind::Tag::Rearrange, MidOperationKind::Tag::Operator}));
  // Both rearrangements read a itself, so the first conversion is not reused and does not replace
  // a for the second reader.
  EXPECT_EQ(operations[0].inputs, std::vector<MidValueId>{a});
  EXPECT_EQ(operations[2].inputs, std::vector<MidValueId>{a});
  EXPECT_NE(operations[0].results, operations[2].results);
  // The graph value still maps to the unconverted value after both conversions.
  EXPECT_EQ(values.at(input), a);
}

// The conversion questions of the transition cycles reach the wrapper's cache.
TEST(ApplySelectedPlan, AsksTheMemoisingWrapperSoItsCacheAnswers) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  const CountingCostModel inner;
  // Wraps the counting model in the memoising model, so the test can see how many questions get
  // past the cache to the inner model.
  const cost::MemoizedCostModel<CountingCostModel> costs(inner, 4);
  branch.apply(gelu_plan(streamed(format_of(Precision::F16(), LEFT)), format_of(Precision::F16(), ROWS)), true, costs);
  // The streamed rearrangement is priced both for its own operation and in the consumer's cycles,
  // but only one rearrangement question reaches the inner model.
  EXPECT_EQ(inner.rearrangement_precisions.size(), 1U);
  EXPECT_EQ(inner.operator_questions, 1U);
  // Caching leaves the answer unchanged: 100 + 20 + 20 = 140, as without the wrapper.
  EXPECT_EQ(branch.operations.back().estimated_cycles, OPERATOR_PRICE + REARRANGEMENT_PRICE.cycles + 20);
}

TEST(ApplySelectedPlan, TracesTheCostedPlanWhenEnabled) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  const CountingCostModel costs;
  // A complete LEFT requirement means a rearrangement that is not streamed, so it does not add to
  // the consumer's 100 cycles, and no claim is made.
  const Plan plan = gelu_plan(OperandRequirement(format_of(Precision::F16(), LEFT), 8), format_of(Precision::F16(), ROWS));
  diag::RecordingCollector collector;
  {
    // Events are recorded only while this scope is alive, so only the one apply call is traced.
    const diag::ScopedCollector scope(collector);
    branch.apply(plan, true, costs);
  }
  const std::vector<diag::Event> events = collector.with_message("costed operator plan");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, diag::Level::Trace);
  EXPECT_EQ(events[0].target, "pavo_codegen::mid");
  // Source "1" is the consumer's graph operation id. The layouts are the requirement's LEFT input
  // and ROWS output, not the unconverted value's layout.
  EXPECT_EQ(events[0].fields, (diag::Fields{
                                  {"source", "1"},
                                  {"cycles", "100"},
                                  {"dispatch", debug_text(plan.dispatch)},
                                  {"input_layouts", debug_text(std::vector<Layout>{LEFT})},
                                  {"output_layout", debug_text(ROWS)},
                              }));
}

TEST(ApplySelectedPlan, BrokenPreconditionsAreExpectationFailures) {
  OfferedBranch branch(type_of(Precision::F16(), ROWS));
  // Removes the mapping of the consumer's input, x, so the plan cannot find the value it reads.
  branch.values.erase(branch.consumer().inputs.front());
  const CountingCostModel costs;
  EXPECT_THROW(branch.apply(gelu_plan(OperandRequirement(format_of(Precision::F16(), ROWS), 8),
                                      format_of(Precision::F16(), ROWS)),
                            true, costs),
               pavo_support::InvariantViolation);
}

// ---- beam_memory_peak -----------------------------------------------------

TEST(BeamMemoryPeak, KeepsLiveWhatLaterOperationsAndOutputsRead) {
  graph::ComputeGraph graph;
  const ValueId a = graph.host_input("a", {64, 64}).value();
  const ValueId b = graph.gelu(a).value();
  const ValueId c = graph.gelu(b).value();
  LoweringState state;
  const MidValueId a_mid = state.value(a, type_of(Precision::F16(), ROWS));
  // BeamBranch brings together the graph-to-planned value map, the lowering state, the planned
  // operations and a peak.
  BeamBranch branch{.values = {{a, a_mid}}, .state = std::move(state), .operations = {}, .peak_memory = {}};
  const CountingCostModel costs;
  const std::vector<MidValueId> initial{a_mid};
  const std::vector<ValueId> outputs{c};
  const std::span<const graph::Operation> source = graph.operations();
  for (std::size_t index = 0; index < source.size(); ++index) {
    apply_selected_plan(source[index], {64, 64},
                        gelu_plan(OperandRequirement(format_of(Precision::F16(), ROWS), 8),
                                  format_of(Precision::F16(), ROWS)),
                        {true}, costs, branch.values, branch.state, branch.operations);
  }
  // After both plans, the map gives the planned ids of b and c.
  const MidValueId b_mid = branch.values.at(b);
  const MidValueId c_mid = branch.values.at(c);

  // After the first operation b stays live for the second; after the last only the output c.
  EXPECT_EQ(beam_memory_peak(branch, initial, source, 0, outputs, graph, {}),
            estimate::region_peak_memory_with_multiplicity(initial, branch.operations, std::vector{b_mid, c_mid},
                                                           branch.state.values, {}));
  EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, outputs, graph, {}),
            estimate::region_peak_memory_with_multiplicity(initial, branch.operations, std::vector{c_mid},
                                                           branch.state.values, {}));
  // Copies of a graph value count for every planned value of it.
  EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, outputs, graph, {{a, 3}}),
            estimate::region_peak_memory_with_multiplicity(initial, branch.operations, std::vector{c_mid},
                                                           branch.state.values, {{a_mid, 3}}));
  // Three copies of a raise the standard peak, so multiplicity really reaches the memory estimate.
  EXPECT_GT(beam_memory_peak(branch, initial, source, 1, outputs, graph, {{a, 3}}).standard,
            beam_memory_peak(branch, initial, source, 1, outputs, graph, {}).standard);
  // There are only operations 0 and 1, so index 2 is rejected.
  EXPECT_THROW(static_cast<void>(beam_memory_peak(branch, initial, source, 2, outputs, graph, {})),
               pavo_support::InvariantViolation);
}

// ---- scores and deferred offers -------------------------------------------

// p (graph value 1) offers its output; c optionally claims it.
BeamBranch offering_branch(bool claimed) {
  LoweringState state;
  const MidValueId w = state.value(gv(0), type_of(Precision::F16(), ROWS));
  const MidValueId p = state.value(gv(1), type_of(Precision::F16(), ROWS));
  const MidValueId c = state.value(gv(2), type_of(Precision::F16(), ROWS));
  const MidOperator op = MidOperator::Gelu{};
  const OperatorRequirements requirements{
      .inputs = {OperandRequirement(format_of(Precision::F16(), ROWS), 8)},
      .output = OperandRequirement(format_of(Precision::F16(), ROWS), 8),
      .output_aliasing = OutputAliasing::Fresh(),
      .memory_relations = {},
  };
  // Every operation here has no graph source, Fresh output aliasing, and one input and one result.
  // The offer and claim decide the deferred behaviour.
  const auto operation = [&](MidValueId input, MidValueId result, std::uint64_t cycles,
                             std::optional<DeferredOutputPlan> offer, std::optional<DeferredInputPlan> claim) {
    return MidOperation{
        .source = std::nullopt,
        .inputs = {input},
        .results = {result},
        .kind = op,
        .operator_plan = OperatorPlan{op, default_dispatch(op), requirements, {}, offer, {claim}},
        .conversion_plan = std::nullopt,
        .estimated_cycles = cycles,
        .memory = {},
    };
  };
  std::optional<DeferredInputPlan> claim;
  if (claimed) claim = DeferredInputPlan{.producer = p, .source = w, .transform = SPLIT};
  return BeamBranch{
      .values = {{gv(0), w}, {gv(1), p}, {gv(2), c}},
      .state = std::move(state),
      .operations = {operation(w, p, 5, DeferredOutputPlan{0, SPLIT, 40}, std::nullopt),
                     operation(p, c, 3, std::nullopt, claim)},
      .peak_memory = {},
  };
}

TEST(BranchScore, AnUnclaimedOfferCostsItsUnfusedCyclesOnceNoConsumerRemains) {
  const BeamBranch unclaimed = offering_branch(false);
  const BeamBranch claimed = offering_branch(true);
  // Worked: 5 + 3 = 8 while p is in the future set, and 8 + 40 = 48 once only c remains and the
  // unclaimed offer must be paid in full.
  EXPECT_EQ(deferred_aware_branch_score(unclaimed, {gv(1)}), 8U);  // p may still be claimed
  EXPECT_EQ(deferred_aware_branch_score(unclaimed, {gv(2)}), 48U);
  // A claimed offer is never charged its unfused cycles, even with an empty future.
  EXPECT_EQ(deferred_aware_branch_score(claimed, {}), 8U);
  EXPECT_EQ(deferred_claims(claimed.operations), std::set<MidValueId>{mv(1)});
  EXPECT_TRUE(deferred_claims(unclaimed.operations).empty());
}

// Restoring puts the 40 unfused cycles in place of the unclaimed producer's 5. The consumer's
// cycles and every claimed producer stay as they were.
TEST(BranchScore, RestoringReplacesTheCyclesOfUnclaimedOffersOnly) {
  BeamBranch unclaimed = offering_branch(false);
  BeamBranch claimed = offering_branch(true);
  restore_unclaimed_deferred_costs(unclaimed.operations);
  restore_unclaimed_deferred_costs(claimed.operations);
  EXPECT_EQ(unclaimed.operations[0].estimated_cycles, 40U);
  EXPECT_EQ(unclaimed.operations[1].estimated_cycles, 3U);
  EXPECT_EQ(claimed.operations[0].estimated_cycles, 5U);
}

// Four planned values: F16 ROWS, F16 LEFT, F32 LEFT, and a second F16 ROWS.
TEST(BranchScore, FormatEqualityCostsTheCastThenTheRearrangementAtTheTargetPrecision) {
  LoweringState state;
  const MidValueId rows16 = state.value(gv(0), type_of(Precision::F16(), ROWS));
  const MidValueId left16 = state.value(gv(1), type_of(Precision::F16(), LEFT));
  const MidValueId left32 = state.value(gv(2), type_of(Precision::F32(), LEFT));
  const MidValueId rows16_again = state.value(gv(3), type_of(Precision::F16(), ROWS));
  const BeamBranch branch{.values = {{gv(0), rows16}, {gv(1), left16}, {gv(2), left32}, {gv(3), rows16_again}},
                          .state = std::move(state),
                          .operations = {},
                          .peak_memory = {}};
  struct EqualityCase {
    std::string name;
    std::vector<std::pair<ValueId, ValueId>> pairs;
    std::uint64_t cycles;
    std::vector<Precision> rearranged_at;
  };
  // The last row sums 20 for (0,1) and 7 for (1,2), since F16 LEFT to F32 LEFT is a cast only.
  // Only the first pair asks a rearrangement question.
  const std::vector<EqualityCase> cases = {
      {"layout only", {{gv(0), gv(1)}}, REARRANGEMENT_PRICE.cycles, {Precision::F16()}},
      {"precision and layout", {{gv(0), gv(2)}}, CAST_PRICE + REARRANGEMENT_PRICE.cycles, {Precision::F32()}},
      {"already equal", {{gv(0), gv(3)}}, 0, {}},
      {"one side not planned", {{gv(0), gv(9)}, {gv(9), gv(1)}}, 0, {}},
      {"pairs add up", {{gv(0), gv(1)}, {gv(1), gv(2)}}, REARRANGEMENT_PRICE.cycles + CAST_PRICE, {Precision::F16()}},
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per row keeps each row's recorded rearrangement precisions separate.
    const CountingCostModel costs;
    EXPECT_EQ(format_equality_cost(branch, c.pairs, costs), c.cycles);
    EXPECT_EQ(costs.rearrangement_precisions, c.rearranged_at);
  }
}

// A branch exercising every fact a summary keeps: p offered twice (by its
// producer and by a rewrite costing `rewrite_cycles`), read by c without a
// claim, and a last operation claiming p, which comes first when
// `claim_first`.
BeamBranch summary_branch(bool claim_first, std::uint64_t rewrite_cycles) {
  // Starts from the unclaimed branch: w becomes p (5, offering 40), then p becomes c (3).
  BeamBranch branch = offering_branch(false);
  MidOperation rewrite = branch.operations[0];
  rewrite.estimated_cycles = rewrite_cycles;
  // The rewrite is a second producer of p with its own offer of 7 unfused cycles.
  rewrite.operator_plan->deferred_output->unfused_cycles = 7;
  MidOperation claimer = offering_branch(true).operations[1];
  // The claimer reads p and claims it. Its result is renamed to mv(0) so it does not write a value
  // the other operations produce.
  claimer.results = {mv(0)};
  branch.operations.push_back(rewrite);
  branch.operations.push_back(claimer);
  // Rotating by end() - 1 moves the last operation, the claimer, to the front, so it comes before
  // both offers of p.
  if (claim_first) std::rotate(branch.operations.begin(), branch.operations.end() - 1, branch.operations.end());
  return branch;
}

// After every append and every undo the summary answers what the walks over
// the branch's operations answer.
TEST(BranchSummary, AgreesWithTheWalksAfterEveryAppendAndUndo) {
  // Empty future, p still needed, and w and c needed without p: three cases where an unclaimed
  // offer may or may not be charged.
  const std::vector<std::set<ValueId>> futures = {{}, {gv(1)}, {gv(0), gv(2)}};
  // Compares the summary against the direct walks over a copy of the branch truncated to `prefix`
  // operations.
  const auto expect_agrees = [&](const BranchSummary& summary, const BeamBranch& whole, std::size_t prefix) {
    BeamBranch branch = whole;
    branch.operations.erase(branch.operations.begin() + static_cast<std::ptrdiff_t>(prefix), branch.operations.end());
    ASSERT_EQ(summary.operations(), prefix);
    for (const std::set<ValueId>& future : futures) {
      EXPECT_EQ(summary.score(future), deferred_aware_branch_score(branch, future));
      EXPECT_EQ(future_beam_state(branch, summary, future, {}), future_beam_state(branch, future, {}));
    }
    const std::set<MidValueId> claims = deferred_claims(branch.operations);
    // Checks claim status for each of mv(0), mv(1) and mv(2).
    for (std::uint32_t value = 0; value < 3; ++value) EXPECT_EQ(summary.claimed(mv(value)), claims.contains(mv(value)));
  };
  for (const auto& [claim_first, rewrite_cycles] :
       {std::pair(false, std::uint64_t{11}), std::pair(true, std::uint64_t{11}), std::pair(false, UINT64_MAX - 4)}) {
    const BeamBranch branch = summary_branch(claim_first, rewrite_cycles);
    const std::span<const MidOperation> operations(branch.operations);
    for (std::size_t split = 0; split <= operations.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "claim first " << claim_first << ", rewrite cycles " << rewrite_cycles
                                      << ", split " << split);
      BranchSummary summary;
      // Appends a prefix at once, marks, appends the rest one operation at a time, undoes to the
      // mark, then appends the rest in one span. Every path must end in agreement.
      summary.append(operations.first(split), branch.state);
      const BranchSummary::Mark mark = summary.mark();
      for (std::size_t added = split; added < operations.size(); ++added) {
        summary.append(operations.subspan(added, 1), branch.state);
        expect_agrees(summary, branch, added + 1);
      }
      summary.undo(mark);
      expect_agrees(summary, branch, split);
      summary.append(operations.subspan(split), branch.state);
      expect_agrees(summary, branch, operations.size());
    }
  }
}

TEST(BranchSummary, UndoOnlyReturnsToAMarkItStillRemembers) {
  const BeamBranch branch = summary_branch(false, 11);
  BranchSummary summary;
  const BranchSummary::Mark empty = summary.mark();
  summary.append(branch.operations, branch.state);
  // Worked: 5 (w to p) + 3 (p to c) + 11 (the rewrite) + 3 (the claimer), with no unfused cycles
  // added.
  EXPECT_EQ(summary.score({}), 5U + 3U + 11U + 3U);  // both offers of p are claimed
  // p's producer is index 2, the rewrite, because it is the last operation writing p. c's producer
  // is index 1.
  EXPECT_EQ(summary.producer(mv(1)), std::optional<std::size_t>(2));
  EXPECT_EQ(summary.producer(mv(2)), std::optional<std::size_t>(1));
  // After forget_undo the old mark can no longer be reached, so undo to it throws.
  summary.forget_undo();
  EXPECT_THROW(summary.undo(empty), pavo_support::InvariantViolation);
  // Pairing this four-operation summary with a fresh two-operation branch also throws.
  EXPECT_THROW(static_cast<void>(future_beam_state(offering_branch(false), summary, {}, {})),
               pavo_support::InvariantViolation);
}

// ---- future states --------------------------------------------------------

TEST(FutureState, RecordsNeededValuesOffersAndEqualities) {
  BeamBranch branch = offering_branch(false);
  // Makes w, the offer's source, automatic, so the deferred state's source flag can be checked.
  branch.state.automatic_inputs.insert(mv(0));
  // p gets two allocation copies, and p must share a format with c (planned) and with gv(7) (not
  // planned).
  const RegionPlanningConstraints constraints{.allocation_copies = {{gv(1), 2}},
                                              .required_equal_formats = {{gv(1), gv(2)}, {gv(1), gv(7)}}};
  const FutureBeamState future = future_beam_state(branch, {gv(1), gv(5)}, constraints);

  ASSERT_EQ(future.values.size(), 1U);  // graph value 5 is not planned
  // p is neither automatic nor a parameter, gets the 2 copies from the constraints, and is in
  // storage class 0 as the first needed value.
  EXPECT_EQ(future.values[0], (FutureValueState{.origin = gv(1),
                                                .tensor_type = type_of(Precision::F16(), ROWS),
                                                .automatic_input = false,
                                                .parameter = false,
                                                .allocation_copies = 2,
                                                .storage_class = 0}));
  // The offer's source is numbered after every needed value.
  ASSERT_EQ(future.deferred.size(), 1U);
  EXPECT_EQ(future.deferred[0], (FutureDeferredState{.origin = gv(1),
                                                     .source_type = type_of(Precision::F16(), ROWS),
                                                     .source_automatic_input = true,
                                                     .source_parameter = false,
                                                     .source_storage_class = 1,
                                                     .transform = SPLIT,
                                                     .unfused_cycles = 40,
                                                     .claimed = false}));
  using Triple = std::tuple<ValueId, ValueId, bool>;
  // (1,2) holds because p and c are both F16 ROWS. (1,7) is false because gv(7) is not planned.
  EXPECT_EQ(future.equal_formats_satisfied, (std::vector<Triple>{{gv(1), gv(2), true}, {gv(1), gv(7), false}}));

  // With the claim in place the offer is still reported, and it is marked claimed.
  EXPECT_TRUE(future_beam_state(offering_branch(true), {gv(1)}, {}).deferred.at(0).claimed);
  EXPECT_EQ(debug_text(future_beam_state(branch, {}, {})),
            "FutureBeamState { values: [], deferred: [], equal_formats_satisfied: [] }");
}

// The producer is the last operation whose first result is the value.
TEST(FutureState, TheLastWriterOfAValueIsItsProducer) {
  BeamBranch branch = offering_branch(false);
  MidOperation rewrite = branch.operations[0];
  rewrite.operator_plan->deferred_output.reset();
  branch.operations.push_back(rewrite);
  EXPECT_TRUE(future_beam_state(branch, {gv(1)}, {}).deferred.empty());
  // The swap puts the rewrite first and the offering operation last, so the offering operation
  // becomes the producer again.
  std::swap(branch.operations[0], branch.operations[2]);
  EXPECT_EQ(future_beam_state(branch, {gv(1)}, {}).deferred.size(), 1U);
}

// The offer's source is the input its producer names, not the first one;
// formats are equal only in layout and precision both. The compact key
// stands for the same future state.
TEST(FutureState, TheOfferReadsTheNamedInputAndFormatsCompareWhole) {
  BeamBranch branch = offering_branch(false);
  const TensorType wide = type_of(Precision::F32(), ROWS);  // p's layout, another precision
  // x is a second value with p's layout at F32. It differs from p in precision only.
  const MidValueId x = branch.state.value(gv(3), wide);
  branch.values.emplace(gv(3), x);
  branch.operations[0].inputs.push_back(x);
  // The offer now names input 1, x, so its source type must be F32, not w's F16.
  branch.operations[0].operator_plan->deferred_output->source_input = 1;
  const RegionPlanningConstraints constraints{.allocation_copies = {}, .required_equal_formats = {{gv(1), gv(3)}}};

  const FutureBeamState future = future_beam_state(branch, {gv(1)}, constraints);
  ASSERT_EQ(future.deferred.size(), 1U);
  EXPECT_EQ(future.deferred[0].source_type, wide);
  using Triple = std::tuple<ValueId, ValueId, bool>;
  // p and x share a layout but differ in precision, so the equality is not met.
  EXPECT_EQ(future.equal_formats_satisfied, (std::vector<Triple>{{gv(1), gv(3), false}}));

  BranchSummary summary;
  summary.append(branch.operations, branch.state);
  CompactFutureStates states;
  // A compact key built from the summary expands back to exactly the full future state.
  EXPECT_EQ(states.expand(states.of(branch, summary, {gv(1)}, constraints), constraints), future);
}

// offering_branch(claimed) with the given types of w (the offer's source)
// and p (the offered value), c sharing p's storage or not, and w automatic
// or not.
BeamBranch retyped_branch(const TensorType& w_type, const TensorType& p_type, bool shared, bool automatic,
                          bool claimed) {
  // Keeps offering_branch's operations but replaces its state, so only the types, storage sharing
  // and automatic flag change.
  BeamBranch branch = offering_branch(claimed);
  LoweringState state;
  const MidValueId w = state.value(gv(0), w_type);
  const MidValueId p = state.value(gv(1), p_type);
  const TensorType c_type = type_of(Precision::F16(), ROWS);
  if (shared) {
    // Puts c in p's storage group instead of a group of its own.
    state.value_in_storage_group(gv(2), c_type, p);
  } else {
    state.value(gv(2), c_type);
  }
  if (automatic) state.automatic_inputs.insert(w);
  branch.state = std::move(state);
  return branch;
}

// Compact keys order and equal exactly as the future states they stand for,
// however the interner happened to number the types: numbers handed out
// against the types' order, in it, and as the keys meet them.
TEST(FutureState, CompactKeysCompareAsTheFutureStates) {
  // Five types that differ in layout, in precision, or in shape (the last is 32 by 64).
  const std::vector<TensorType> types = {
      type_of(Precision::F16(), ROWS), type_of(Precision::F16(), LEFT), type_of(Precision::F16(), RIGHT),
      type_of(Precision::F32(), ROWS), TensorType({32, 64}, Precision::F16(), ROWS),
  };
  std::vector<BeamBranch> branches;
  for (const TensorType& p_type : types) {
    // One branch per type of p, then one per type of w. The next four vary sharing, automatic
    // status and claiming, and the last varies all of them at once.
    branches.push_back(retyped_branch(types[0], p_type, false, false, false));
  }
  for (const TensorType& w_type : types) {
    branches.push_back(retyped_branch(w_type, types[0], false, false, false));
  }
  branches.push_back(retyped_branch(types[0], types[0], true, false, false));
  branches.push_back(retyped_branch(types[0], types[0], false, true, false));
  branches.push_back(retyped_branch(types[0], types[0], false, false, true));
  branches.push_back(retyped_branch(types[1], types[3], true, true, true));

  std::vector<TensorType> descending = types;
  std::ranges::sort(descending, std::greater<>());
  // Pre-interning in descending order, in the given order, or not at all, where types are numbered
  // as the keys meet them.
  const std::vector<std::vector<TensorType>> numberings = {descending, types, {}};
  const std::vector<std::set<ValueId>> futures = {{gv(1)}, {gv(0), gv(1), gv(2)}, {gv(1), gv(2)}, {}};
  const std::vector<RegionPlanningConstraints> constraints = {
      {}, {.allocation_copies = {{gv(1), 2}}, .required_equal_formats = {{gv(1), gv(2)}, {gv(0), gv(1)}}}};
  for (const std::vector<TensorType>& numbering : numberings) {
    for (const RegionPlanningConstraints& constraint : constraints) {
      CompactFutureStates states;
      // Interns types ahead of any key, fixing their numbers in this order.
      for (const TensorType& type : numbering) static_cast<void>(states.intern(type));
      std::vector<FutureBeamState> full;
      std::vector<CompactFutureState> compact;
      for (const BeamBranch& branch : branches) {
        BranchSummary summary;
        summary.append(branch.operations, branch.state);
        for (const std::set<ValueId>& future : futures) {
          full.push_back(future_beam_state(branch, future, constraint));
          compact.push_back(states.of(branch, summary, future, constraint));
          EXPECT_EQ(states.expand(compact.back(), constraint), full.back());
        }
      }
      for (std::size_t i = 0; i < full.size(); ++i) {
        for (std::size_t j = 0; j < full.size(); ++j) {
          SCOPED_TRACE(testing::Message() << "numbering " << numbering.size() << ", keys " << i << " and " << j);
          // compare must return the same ordering as the full states' <=>, across every pair,
          // whatever the interned numbers.
          EXPECT_EQ(states.compare(compact[i], compact[j]), full[i] <=> full[j]);
          EXPECT_EQ(compact[i] == compact[j], full[i] == full[j]);
          // Hashes are checked only for equal states; unequal states may share a hash.
          if (full[i] == full[j]) {
            EXPECT_EQ(compact[i].hash, compact[j].hash);
          }
        }
      }
    }
  }
}

// A parent for expansions: offering_branch(false) with w automatic, a
// parameter q (graph value 3), r (5, in `r_layout`) in a group of its own and
// s (8) sharing w's storage.
BeamBranch expandable_parent(const Layout& r_layout) {
  // Adds three values to the unclaimed offering branch: q (F16 ROWS, a parameter), r (F16 in
  // r_layout, its own group), and s (F16 ROWS in w's storage group, mv(0)). w is then marked
  // automatic.
  BeamBranch branch = offering_branch(false);
  LoweringState& state = branch.state;
  const MidValueId q = state.value(gv(3), type_of(Precision::F16(), ROWS));
  const MidValueId r = state.value(gv(5), type_of(Precision::F16(), r_layout));
  const MidValueId s = state.value_in_storage_group(gv(8), type_of(Precision::F16(), ROWS), mv(0));
  state.automatic_inputs.insert(mv(0));
  state.parameter_values.insert(q);
  branch.values.insert({{gv(3), q}, {gv(5), r}, {gv(8), s}});
  return branch;
}

// One operator reading `input` into `result`, offering or claiming.
MidOperation expansion_operation(MidValueId input, MidValueId result, std::optional<DeferredOutputPlan> offer = {},
                                 std::optional<DeferredInputPlan> claim = {}) {
  // Copies the plain consumer of offering_branch, then replaces its input, result, offer and
  // claim.
  MidOperation operation = offering_branch(false).operations[1];
  operation.inputs = {input};
  operation.results = {result};
  operation.operator_plan->deferred_output = offer;
  operation.operator_plan->deferred_inputs = {claim};
  return operation;
}

// What a plan expansion did to its parent, as the search tells the key.
struct ExpansionCase {
  std::string name;
  // Applies the expansion to a copy of the parent: new operations, new values, and changes to the
  // value map.
  std::function<void(BeamBranch&)> apply;
  // Graph values the expansion mapped to results, handed to extend as the changed entries.
  std::vector<ValueId> results;
  // Planned values whose type the expansion changed in place.
  std::vector<MidValueId> retyped;
};

// The key extended from the parent's by what an expansion changed stands for
// the expansion's future state, and orders against every other key (of
// other expansions, of whole branches, under another reference key) exactly
// as the future states do, and equal keys hash alike: fresh results, a
// retyped input with a new offer on it, an offer reached only through a
// source outside the needed values, a claim on the parent's offer, results
// joining groups labelled ahead of and behind them, a result mapped before,
// and results outside the future; the parents differ from one another in one
// needed value.
TEST(FutureState, ExtendedKeysStandForTheExpansionsFutureStates) {
  // Each added result is F16 LEFT, either in a fresh group or in the given group. insert_or_assign
  // lets an expansion remap a graph value it already had.
  const auto add = [](BeamBranch& branch, ValueId origin, MidValueId input, std::optional<MidValueId> group = {},
                      std::optional<DeferredOutputPlan> offer = {}, std::optional<DeferredInputPlan> claim = {}) {
    LoweringState& state = branch.state;
    const TensorType type = type_of(Precision::F16(), LEFT);
    const MidValueId result = group ? state.value_in_storage_group(origin, type, *group) : state.value(origin, type);
    branch.operations.push_back(expansion_operation(input, result, offer, claim));
    branch.values.insert_or_assign(origin, result);
  };
  // An offer of input 0 with 17 unfused cycles, used by expansions that introduce new offers.
  const DeferredOutputPlan offer{0, SPLIT, 17};
  const std::vector<ExpansionCase> cases = {
      {"fresh result", [&](BeamBranch& b) { add(b, gv(4), mv(2)); }, {gv(4)}, {}},
      {"retyped input offered",
       [&](BeamBranch& b) {
         // Retargets w in place to LEFT, which is why mv(0) is listed as retyped before an offer
         // is placed on a reader of it.
         static_cast<void>(b.state.retarget_automatic_input(mv(0), LEFT));
         add(b, gv(6), mv(0), std::nullopt, offer);
       },
       {gv(6)},
       {mv(0)}},
      {"retyped input kept", [&](BeamBranch& b) { add(b, gv(6), mv(0)); }, {gv(6)}, {mv(0)}},
      {"offer through a conversion",
       [&](BeamBranch& b) {
         // A converted copy of w is created but never mapped in values. The new offers reach a
         // source outside the needed values.
         const MidValueId converted = b.state.value(gv(0), type_of(Precision::F16(), RIGHT));
         b.operations.push_back(expansion_operation(mv(0), converted));
         add(b, gv(6), converted, std::nullopt, offer);
         add(b, gv(7), converted, std::nullopt, offer);
       },
       {gv(6), gv(7)},
       {}},
      {"claims the parent's offer",
       [&](BeamBranch& b) {
         // Claims the parent's own offer on p, with w as the source.
         add(b, gv(4), mv(1), std::nullopt, std::nullopt,
             DeferredInputPlan{.producer = mv(1), .source = mv(0), .transform = SPLIT});
       },
       {gv(4)},
       {}},
      {"joins a group labelled ahead", [&](BeamBranch& b) { add(b, gv(6), mv(2), mv(3)); }, {gv(6)}, {}},
      {"joins a group labelled behind", [&](BeamBranch& b) { add(b, gv(4), mv(2), mv(4)); }, {gv(4)}, {}},
      {"remaps a result", [&](BeamBranch& b) { add(b, gv(2), mv(1)); }, {gv(2)}, {}},
      {"results outside the future", [&](BeamBranch& b) { add(b, gv(9), mv(2)); }, {gv(9), gv(11)}, {}},
  };
  const std::set<ValueId> future = {gv(0), gv(1), gv(2), gv(3), gv(4), gv(5), gv(6), gv(7), gv(8)};
  const std::vector<RegionPlanningConstraints> constraints = {
      {}, {.allocation_copies = {{gv(4), 2}}, .required_equal_formats = {{gv(0), gv(6)}}}};
  for (const bool one_reference : {true, false}) {
    for (const RegionPlanningConstraints& constraint : constraints) {
      CompactFutureStates states;
      std::vector<FutureBeamState> full;
      std::vector<CompactFutureState> compact;
      for (std::size_t index = 0; index < cases.size(); ++index) {
        const ExpansionCase& expansion = cases[index];
        SCOPED_TRACE(expansion.name);
        // With a fresh reference per case, keys made under different references must still compare
        // as their states.
        if (!one_reference) states.new_reference();
        // Alternating r's layout makes neighbouring parents differ in one needed value, gv(5).
        const BeamBranch parent = expandable_parent(index % 2 == 0 ? RIGHT : ROWS);
        BranchSummary summary;
        summary.append(parent.operations, parent.state);
        const CompactFutureState parent_key = states.of(parent, summary, future, constraint);
        BeamBranch branch = parent;
        expansion.apply(branch);
        // The summary is extended only by the operations the expansion appended after the
        // parent's.
        summary.append(std::span(branch.operations).subspan(parent.operations.size()), branch.state);
        full.push_back(future_beam_state(branch, future, constraint));
        compact.push_back(states.extend(parent_key, branch, summary, expansion.results, expansion.retyped, future,
                                        constraint));
        EXPECT_EQ(states.expand(compact.back(), constraint), full.back());
        // Each case adds three keys to compare: the extended one, one built from scratch for the
        // same branch, and the parent's key.
        full.push_back(full.back());
        compact.push_back(states.of(branch, summary, future, constraint));
        full.push_back(future_beam_state(parent, future, constraint));
        compact.push_back(parent_key);
      }
      for (std::size_t i = 0; i < full.size(); ++i) {
        for (std::size_t j = 0; j < full.size(); ++j) {
          SCOPED_TRACE(testing::Message() << "one reference " << one_reference << ", keys " << i << " and " << j);
          EXPECT_EQ(states.compare(compact[i], compact[j]), full[i] <=> full[j]);
          EXPECT_EQ(compact[i] == compact[j], full[i] == full[j]);
          if (full[i] == full[j]) {
            EXPECT_EQ(compact[i].hash, compact[j].hash);
          }
        }
      }
    }
  }
}

// ---- retention ------------------------------------------------------------

struct Costs {
  // Cycles and the three peak fields a test branch gets. Zero leaves a field at its lowest.
  std::uint64_t cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
};

// A branch with the given score and peaks whose future state is fixed by
// the layout of graph value 0 (`group` picks one of three layouts).
BeamBranch ranked(Costs costs, std::size_t group = 0) {
  const Layout layouts[] = {ROWS, LEFT, RIGHT};
  LoweringState state;
  const MidValueId value = state.value(gv(0), type_of(Precision::F16(), layouts[group]));
  const MidOperator op = MidOperator::Gelu{};
  BeamBranch branch{.values = {{gv(0), value}}, .state = std::move(state), .operations = {}, .peak_memory = {}};
  // One operation with no inputs or results carries the branch's cycles. Tests also use those
  // cycles to identify which branch was kept.
  branch.operations.push_back(MidOperation{.source = std::nullopt,
                                           .inputs = {},
                                           .results = {},
                                           .kind = op,
                                           .operator_plan = std::nullopt,
                                           .conversion_plan = std::nullopt,
                                           .estimated_cycles = costs.cycles,
                                           .memory = {}});
  branch.peak_memory.standard = costs.standard;
  branch.peak_memory.interleaved = costs.interleaved;
  branch.peak_memory.total = costs.total;
  return branch;
}

BeamRetention retain(std::vector<BeamBranch> branches, std::size_t width) {
  const CountingCostModel costs;
  // Every retention here uses future {gv(0)}, so the layout of gv(0) decides each branch's future
  // state.
  return retain_pareto_beam(std::move(branches), {gv(0)}, RegionPlanningConstraints{}, costs, width);
}

std::vector<std::uint64_t> cycles_of(const BeamRetention& retention) {
  std::vector<std::uint64_t> cycles;
  for (const BeamBranch& branch : retention.kept) cycles.push_back(branch.operations.front().estimated_cycles);
  return cycles;
}

std::vector<std::size_t> counters_of(const BeamRetention& retention) {
  // Returns the counters in the order the worked cases list them: dominated, equivalent, then
  // diversity representatives.
  return {retention.pareto_dominated, retention.equivalent, retention.diversity_representatives};
}

TEST(BeamObjective, DominatesOnlyWhenNoWorseAnywhereAndBetterSomewhere) {
  const BeamObjective base{.cycles = 5, .standard = 5, .interleaved = 5};
  BeamObjective better_cycles = base;
  better_cycles.cycles = 4;
  BeamObjective mixed = better_cycles;
  // mixed is better than base in cycles but differs in exchange_rows, so neither dominates the
  // other.
  mixed.exchange_rows = 1;
  EXPECT_TRUE(better_cycles.dominates(base));
  EXPECT_FALSE(base.dominates(better_cycles));
  // Equal objectives never dominate each other.
  EXPECT_FALSE(base.dominates(base));
  EXPECT_FALSE(mixed.dominates(base));
  EXPECT_FALSE(base.dominates(mixed));
}

TEST(RetainParetoBeam, KeepsTheDominatingBranchOfOneFutureState) {
  // B equals A; C is better than A in every field.
  BeamBranch a = ranked({.cycles = 10, .standard = 10, .interleaved = 10, .total = 10});
  // The remaining peak fields are set too, so c is better than a in every objective, not only the
  // four set through Costs.
  a.peak_memory.maximum_standard_allocation = 10;
  a.peak_memory.standard_contiguous_overflow = 10;
  a.peak_memory.exchange_rows = 10;
  BeamBranch c = ranked({.cycles = 1, .standard = 1, .interleaved = 1, .total = 1});
  c.peak_memory.maximum_standard_allocation = 1;
  c.peak_memory.standard_contiguous_overflow = 1;
  c.peak_memory.exchange_rows = 1;
  const BeamBranch b = a;
  const BeamRetention retention = retain({a, b, c}, 2);
  ASSERT_EQ(retention.kept.size(), 1U);
  EXPECT_EQ(retention.kept[0], c);
  // a is counted dominated by c, and its copy b is counted equivalent. No diversity slot is used.
  EXPECT_EQ(counters_of(retention), (std::vector<std::size_t>{1, 1, 0}));
}

TEST(RetainParetoBeam, WorkedCases) {
  struct RetentionCase {
    std::string name;
    std::vector<BeamBranch> branches;
    std::size_t width;
    std::vector<std::uint64_t> kept_cycles;
    std::vector<std::size_t> counters;  // dominated, equivalent, diversity
  };
  const std::vector<RetentionCase> cases = {
      {"empty", {}, 3, {}, {0, 0, 0}},
      {"width 1 keeps the lowest score, earliest of equals",
       {ranked({.cycles = 5}, 0), ranked({.cycles = 2, .standard = 9}, 1), ranked({.cycles = 2, .standard = 1}, 2)},
       1,
       {2},
       {0, 0, 0}},
      {"equal objectives in different future states both survive",
       {ranked({.cycles = 4}, 0), ranked({.cycles = 4}, 1)},
       4,
       {4, 4},
       {0, 0, 0}},
      {"better only in cycles evicts nothing",
       {ranked({.cycles = 4, .standard = 1}), ranked({.cycles = 3, .standard = 2})},
       4,
       {3, 4},
       {0, 0, 0}},
      {"a newcomer evicts every member it dominates",
       {ranked({.cycles = 4, .standard = 2}), ranked({.cycles = 5, .standard = 1}),
        ranked({.cycles = 1, .standard = 1}), ranked({.cycles = 6, .standard = 6})},
       4,
       {1},
       {3, 0, 0}},
      {"the lowest score already covers the standard metric",
       {ranked({.cycles = 1, .standard = 1, .interleaved = 5}, 0),
        ranked({.cycles = 2, .standard = 2, .interleaved = 1}, 1),
        ranked({.cycles = 3, .standard = 3, .interleaved = 3}, 2)},
       2,
       {1, 2},
       {0, 0, 1}},
      {"a covered metric leaves its slot to the fill from the front",
       {ranked({.cycles = 1, .standard = 1, .interleaved = 1, .total = 1}, 0),
        ranked({.cycles = 2, .standard = 2, .interleaved = 2, .total = 2}, 1),
        ranked({.cycles = 3, .standard = 3, .interleaved = 3, .total = 3}, 2)},
       2,
       {1, 2},
       {0, 0, 0}},
      {"memory-light but slow branches survive",
       {ranked({.cycles = 1, .standard = 9, .interleaved = 9, .total = 9}, 0),
        ranked({.cycles = 2, .standard = 8, .interleaved = 8, .total = 8}, 1),
        ranked({.cycles = 9, .standard = 1, .interleaved = 9, .total = 9}, 2)},
       2,
       {1, 9},
       {0, 0, 1}},
  };
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BeamRetention retention = retain(c.branches, c.width);
    EXPECT_EQ(cycles_of(retention), c.kept_cycles);
    EXPECT_EQ(counters_of(retention), c.counters);
  }
}

// A tie in a metric goes to the lower score, then to the earlier position.
TEST(RetainParetoBeam, MetricTiesFallToCyclesThenPosition) {
  // lowest holds the first slot by score. slow_light and fast_light tie on a standard peak of 5.
  const BeamBranch lowest = ranked({.cycles = 1, .standard = 10}, 0);
  const BeamBranch slow_light = ranked({.cycles = 3, .standard = 5}, 1);
  const BeamBranch fast_light = ranked({.cycles = 2, .standard = 5}, 2);
  BeamRetention retention = retain({lowest, slow_light, fast_light}, 2);
  // The tie in standard peak goes to fast_light's 2 cycles over slow_light's 3.
  EXPECT_EQ(retention.kept, (std::vector<BeamBranch>{lowest, fast_light}));
  EXPECT_EQ(retention.diversity_representatives, 1U);

  const BeamBranch first_light = ranked({.cycles = 2, .standard = 5}, 1);
  // first_light and fast_light tie in both standard peak and score, so the earlier position wins.
  retention = retain({lowest, first_light, fast_light}, 2);
  EXPECT_EQ(retention.kept, (std::vector<BeamBranch>{lowest, first_light}));
}

// The score adds unclaimed offers and unmet format equalities to the cycles.
TEST(RetainParetoBeam, RanksByTheDeferredAwareScoreWithFormatEqualities) {
  BeamBranch offering = offering_branch(false);  // 8 cycles, plus 40 once graph value 1 is not needed
  BeamBranch plain = ranked({.cycles = 20});
  const CountingCostModel costs;
  // With an empty future the unclaimed offer costs 8 + 40 = 48, which loses to plain's 20.
  BeamRetention retention = retain_pareto_beam(std::vector{offering, plain}, {}, {}, costs, 1);
  EXPECT_EQ(retention.kept, std::vector<BeamBranch>{plain});
  // With p still needed the offering branch scores 8 and beats 20.
  retention = retain_pareto_beam(std::vector{offering, plain}, {gv(1)}, {}, costs, 1);
  EXPECT_EQ(retention.kept, std::vector<BeamBranch>{offering});

  const RegionPlanningConstraints unequal{.allocation_copies = {}, .required_equal_formats = {{gv(0), gv(1)}}};
  // Indexes the state's values by planned id, so entry 0 is w. Changing it to F32 LEFT makes the
  // required (w, p) equality unmet.
  offering.state.values[0].tensor_type = type_of(Precision::F32(), LEFT);  // w differs from p
  // Worked: 8 + 7 (cast to F32) + 20 (rearrangement) = 35.
  EXPECT_EQ(retention_score(offering, {gv(1)}, unequal, costs), 8 + CAST_PRICE + REARRANGEMENT_PRICE.cycles);
}

}  // namespace
