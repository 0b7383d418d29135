// Unit tests of planning end to end: the beam search (errors and their order,
// the memory test, streaming variants, the plan cache, rearrangements and
// head splits the exchange can carry), repeat planning and the planning
// entry mid::lower with its diagnostics. Prices come from a small counting
// cost model or from the parity model of the scenarios.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "fixtures/pipeline_fixtures.hpp"
#include "mid/plan/beam_selection.hpp"
#include "mid/plan/planning_fixtures.hpp"
#include "pavo_codegen/cost/cost.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/graph/graph.hpp"
#include "pavo_codegen/graph/region_builder.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;
namespace cost = pavo_codegen::cost;
namespace diag = pavo_support::diag;
using pavo_codegen::fixtures::CarriedGraph;

// Fixed prices; operator questions are counted.
struct CountingCostModel {
  mutable std::size_t operator_questions = 0;

  std::uint64_t operator_cycles(MidOperator, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const {
    ++operator_questions;
    return 100;
  }
  std::uint64_t cast_cycles(const TensorType&, Precision) const { return 7; }
  cost::RearrangementCost rearrangement_cost(const TensorShape&, Precision, const Layout&, const Layout&) const {
    return {.cycles = 20, .exchange_row_bytes = 0};
  }
};
static_assert(cost::CostModel<CountingCostModel>);

// repeat(3) carrying `carried` with the invariant `w`, whose body multiplies
// each carried value by w.
std::expected<std::vector<ValueId>, graph::GraphError> multiply_each_by(graph::ComputeGraph& graph,
                                                                        std::vector<ValueId> carried, ValueId w) {
  return graph.repeat(3, std::move(carried), {w}, {},
                      [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
                        std::vector<ValueId> yields;
                        for (const ValueId state : arguments.carried) {
                          auto next = region.gemm(state, arguments.invariants[0]);
                          if (!next) return std::unexpected(next.error());
                          yields.push_back(*next);
                        }
                        return yields;
                      });
}

TensorFormat f16(Layout layout) { return TensorFormat{Precision::F16(), std::move(layout)}; }
TensorFormat f32(Layout layout) { return TensorFormat{Precision::F32(), std::move(layout)}; }

Layout replicated(std::uint16_t tiles) { return Layout::row_major(TensorTiling::replicated(tiles)); }

OperatorCandidate gelu_candidate(const TensorFormat& input, const TensorFormat& output) {
  return OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(input, 8)}, OperandRequirement(output, 8));
}

OperatorCandidate gemm_candidate(std::uint16_t tiles) {
  return OperatorCandidate(
      MidOperator::Gemm{.options = {}, .multiply = Precision::F16(), .accumulate = AccumulationPrecision::F32},
      {OperandRequirement(f16(Layout::engine_left(64, tiles)), 32),
       OperandRequirement(f16(Layout::engine_right(64, tiles)), 32)},
      OperandRequirement(f16(Layout::engine_output(tiles)), 32));
}

// The events of `collector` with `message`.
std::vector<diag::Event> events(const diag::RecordingCollector& collector, std::string_view message) {
  return collector.with_message(message);
}

std::string field(const diag::Event& event, std::string_view name) {
  const std::string* value = event.find(name);
  return value != nullptr ? *value : "<absent>";
}

std::vector<std::string> field_names(const diag::Event& event) {
  std::vector<std::string> names;
  for (const diag::Field& f : event.fields) names.push_back(f.name);
  return names;
}

const MidValue& value_of(const MidGraph& lowered, MidValueId id) { return lowered.values.at(id.index()); }

template <typename T>
std::vector<const MidOperation*> running(const MidGraph& lowered) {
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : lowered.operations) {
    const MidOperator* op = operation.kind.get_if<MidOperator>();
    if (op != nullptr && op->get_if<T>() != nullptr) found.push_back(&operation);
  }
  return found;
}

// ---- PlanCacheKey ---------------------------------------------------------------

TEST(PlanCacheKey, ComparesFieldByFieldInDeclarationOrder) {
  const PlanCacheKey base{.input_shapes = {TensorShape{4, 8}}, .parameter_inputs = {false}, .format_sensitive_inputs = {}};
  PlanCacheKey larger_shape = base;
  larger_shape.input_shapes = {TensorShape{4, 9}};
  PlanCacheKey parameter = base;
  parameter.parameter_inputs = {true};
  PlanCacheKey sensitive = base;
  sensitive.format_sensitive_inputs = {{0, f16(Layout::row_sharded(2))}};

  EXPECT_EQ(base, PlanCacheKey(base));
  EXPECT_LT(base, larger_shape);
  EXPECT_LT(base, parameter);          // false before true
  EXPECT_LT(base, sensitive);          // a proper prefix first
  EXPECT_LT(parameter, larger_shape);  // shapes decide before flags
  EXPECT_EQ(debug_text(base),
            "PlanCacheKey { input_shapes: [TensorShape([4, 8])], parameter_inputs: [false], "
            "format_sensitive_inputs: [] }");
}

// ---- lower_operations: errors -----------------------------------------------------

// A hand-built region: graph input 0 planned as a [64, 64] F16 value; the
// operations read whatever the case names.
struct Region {
  std::map<ValueId, MidValueId> values;
  LoweringState state;
  std::map<ValueId, TensorShape> shapes;

  explicit Region(std::vector<std::pair<ValueId, TensorShape>> inputs) {
    for (auto& [origin, shape] : inputs) {
      shapes.insert_or_assign(origin, shape);
      values.insert_or_assign(origin, state.value(origin, TensorType(shape, f16(replicated(1)))));
    }
  }
};

graph::Operation operation(std::uint32_t id, graph::OperationKind kind, std::vector<ValueId> inputs, ValueId result) {
  return graph::Operation{.id = OperationId::from_index(id), .inputs = std::move(inputs), .results = {result},
                          .kind = std::move(kind)};
}

TEST(LowerOperations, ReportsPerBranchErrorsInOrderAndChangesNothing) {
  const ValueId x = ValueId::from_index(0);
  const ValueId batched = ValueId::from_index(1);
  const ValueId flat = ValueId::from_index(2);
  const ValueId unknown = ValueId::from_index(7);
  const ValueId result = ValueId::from_index(9);
  const graph::ComputeGraph graph;
  const CountingCostModel costs;

  struct Case {
    std::string name;
    std::vector<ValueId> inputs;
    bool result_shape;
    LoweringError expected;
  };
  const std::vector<Case> cases = {
      {"an unknown input comes before batching", {unknown, batched}, false, LoweringError::UnknownValue{unknown}},
      {"batching comes before a missing shape", {x, batched}, false, LoweringError::UnsupportedGemmBatching{OperationId::from_index(3)}},
      {"a missing shape", {x, flat}, false, LoweringError::MissingShape{result}},
      {"no plan in an empty catalogue", {x, flat}, true, LoweringError::NoCandidate{OperationId::from_index(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region region({{x, TensorShape{64, 64}}, {batched, TensorShape{2, 64, 64}}, {flat, TensorShape{1, 64, 64}}});
    if (c.result_shape) region.shapes.insert_or_assign(result, TensorShape{64, 64});
    // A GELU that plans fine first: a failure later must not keep its work.
    const std::vector<graph::Operation> source = {
        operation(2, graph::Gelu{}, {x}, ValueId::from_index(8)),
        operation(3, graph::GemmOptions{}, c.inputs, result),
    };
    region.shapes.insert_or_assign(ValueId::from_index(8), TensorShape{64, 64});
    const PipelineConfig config = config_with(1, {gelu_candidate(f16(replicated(1)), f16(replicated(1)))});
    const auto values_before = region.values;
    const LoweringState state_before = region.state;

    const auto planned = lower_operations(source, std::vector<ValueId>{result}, region.values, region.shapes, graph,
                                          config, costs, region.state, RegionPlanningConstraints{});
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), c.expected);
    EXPECT_EQ(region.values, values_before);
    EXPECT_EQ(region.state, state_before);
  }
}

TEST(LowerOperations, AnEmptySequenceChangesNothing) {
  Region region({{ValueId::from_index(0), TensorShape{4}}});
  const auto values_before = region.values;
  const LoweringState state_before = region.state;
  const auto planned = lower_operations({}, {}, region.values, region.shapes, graph::ComputeGraph{}, PipelineConfig(1),
                                        CountingCostModel{}, region.state, RegionPlanningConstraints{});
  ASSERT_TRUE(planned.has_value());
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(region.values, values_before);
  EXPECT_EQ(region.state, state_before);
}

// ---- lower: errors -------------------------------------------------------------------

TEST(Lower, ChecksTheTileCountFirstThenInputsInOrder) {
  graph::ComputeGraph graph;
  const ValueId first = *graph.host_input("first", {4, 4});
  const ValueId second = *graph.host_input("second", {4, 4});
  ASSERT_TRUE(graph.set_outputs({first, second}).has_value());

  const auto empty = lower(graph, PipelineConfig(0), CountingCostModel{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), LoweringError::EmptyTileGroup{});
  EXPECT_EQ(pavo_support::display_text(empty.error()), "mid-level lowering requires a nonzero tile count");

  const auto missing = lower(graph, PipelineConfig(2).with_input(second, f16(replicated(2))), CountingCostModel{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), LoweringError::MissingInputType{first});
  EXPECT_EQ(pavo_support::display_text(missing.error()), "no tensor type was supplied for graph input ValueId(0)");
}

TEST(Lower, RefusesPerBatchWeights) {
  graph::ComputeGraph graph;
  const ValueId left = *graph.host_input("left", {2, 1, 64});
  const ValueId right = *graph.parameter("right", {2, 64, 64});
  const ValueId product = *graph.gemm(left, right);
  ASSERT_TRUE(graph.set_outputs({product}).has_value());
  const PipelineConfig config =
      PipelineConfig(1).with_automatic_input(left, Precision::F16()).with_automatic_input(right, Precision::F16());

  const auto lowered = lower(graph, config, cost::Pavo21CostModel{});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(pavo_support::display_text(lowered.error()),
            "GEMM operation OperationId(0) has per-batch right operands; only weights broadcast across every batch "
            "dimension are currently supported");
}

// A GELU whose own operands fit a tile while a large input, kept live as an
// output, pushes the branch past the budget.
struct MemoryCase {
  graph::ComputeGraph graph;
  ValueId big;
  ValueId x;
  ValueId activated;

  MemoryCase() {
    big = *graph.host_input("big", {64, 1024});  // 128 KiB in F16 on one tile
    x = *graph.host_input("x", {8, 64});
    activated = *graph.gelu(x);
    EXPECT_TRUE(graph.set_outputs({big, activated}).has_value());
  }

  PipelineConfig config(std::uint64_t budget) const {
    PipelineConfig configuration = config_with(1, {gelu_candidate(f16(replicated(1)), f16(replicated(1))),
                                                   gelu_candidate(f16(replicated(1)), f32(replicated(1)))})
                                       .with_input(big, f16(replicated(1)))
                                       .with_input(x, f16(replicated(1)));
    configuration.standard_memory_reservation_bytes = 0;
    configuration.tile_memory_budget_bytes = budget;
    return configuration;
  }
};

TEST(Lower, ReportsTheSmallestRejectedPeakWhenOnlyBranchesOverflow) {
  const MemoryCase memory;
  diag::RecordingCollector collector;
  const diag::ScopedCollector installed(collector);
  const auto lowered = lower(memory.graph, memory.config(100'000), CountingCostModel{});
  ASSERT_FALSE(lowered.has_value());
  const auto* error = lowered.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(error, nullptr) << debug_text(lowered.error());

  const std::vector<diag::Event> rejected = events(collector, "rejected planning branch for memory");
  ASSERT_EQ(rejected.size(), 2U);
  EXPECT_EQ(field_names(rejected[0]),
            (std::vector<std::string>{"operation", "standard", "interleaved", "total", "contiguous_overflow", "plan"}));
  // The F16 result is the smaller of the two rejected peaks.
  EXPECT_LT(std::stoull(field(rejected[0], "total")), std::stoull(field(rejected[1], "total")));
  EXPECT_EQ(error->operation, OperationId::from_index(0));
  EXPECT_EQ(std::to_string(error->total), field(rejected[0], "total"));
  EXPECT_EQ(std::to_string(error->standard), field(rejected[0], "standard"));
  EXPECT_EQ(std::to_string(error->interleaved), field(rejected[0], "interleaved"));
  EXPECT_EQ(error->standard_reservation, 0U);
  EXPECT_GT(error->total, 100'000U);
  EXPECT_LT(error->total, 200'000U);
}

// Planning ends with NoCandidate where an operation has no plan at all: a
// budget too small for any, or peaks that saturated because a value has no
// size (here a caller's F32 [4] held in rows it does not have, live across
// the GELU), which measure no amount of memory.
TEST(Lower, EndsWithoutACandidateWhereNoPlanHasAMemoryFigure) {
  struct Case {
    const char* name;
    graph::ComputeGraph graph;
    PipelineConfig config;
  };
  std::vector<Case> cases;
  {
    const MemoryCase memory;
    cases.push_back({"a tiny budget", memory.graph, memory.config(64)});
  }
  {
    graph::ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {2, 4});
    const ValueId bias = *graph.host_input("bias", {4});
    EXPECT_TRUE(graph.set_outputs({*graph.add(*graph.gelu(x), bias)}));
    PipelineConfig config =
        PipelineConfig(1).with_automatic_input(x, Precision::F32()).with_input(bias, f32(Layout::row_sharded(1)));
    cases.push_back({"saturated peaks", std::move(graph), std::move(config)});
  }
  for (const Case& c : cases) {
    const auto lowered = lower(c.graph, c.config, CountingCostModel{});
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), LoweringError::NoCandidate{OperationId::from_index(0)}) << c.name;
  }
}

// ---- the search --------------------------------------------------------------------

// A GELU on one tile whose only candidate streams its input slice by slice.
struct StreamingCase {
  graph::ComputeGraph graph;
  ValueId x;

  StreamingCase() {
    x = *graph.host_input("x", {8, 64});
    const ValueId activated = *graph.gelu(x);
    EXPECT_TRUE(graph.set_outputs({activated}).has_value());
  }

  MidGraph plan(ConversionStreamingPolicy policy, bool streaming, diag::RecordingCollector& collector) const {
    OperatorCandidate candidate = gelu_candidate(f16(Layout::row_sharded(1)), f16(replicated(1)));
    if (streaming) {
      candidate.inputs[0] = std::move(candidate.inputs[0]).with_materialization(OperandMaterialization::DispatchSlices);
    }
    PipelineConfig config = config_with(1, {candidate}).with_input(x, f16(replicated(1)));
    config.conversion_streaming = policy;
    const diag::ScopedCollector installed(collector);
    auto lowered = lower(graph, config, CountingCostModel{});
    EXPECT_TRUE(lowered.has_value());
    return std::move(*lowered);
  }
};

TEST(LowerOperations, ExpandsTheStreamingVariantsThePolicyAllows) {
  using M = OperandMaterialization;
  struct Case {
    std::string name;
    ConversionStreamingPolicy policy;
    bool streaming;
    std::string expanded;
    M chosen;
  };
  const std::vector<Case> cases = {
      {"never: the complete variant only", ConversionStreamingPolicy::Never, true, "1", M::Complete},
      // Both cost the same here; the earlier, complete variant wins.
      {"when required: complete, then streaming", ConversionStreamingPolicy::WhenRequired, true, "2", M::Complete},
      {"when required without streaming inputs", ConversionStreamingPolicy::WhenRequired, false, "1", M::Complete},
      {"always: the plan as enumerated", ConversionStreamingPolicy::Always, true, "1", M::DispatchSlices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag::RecordingCollector collector;
    const MidGraph lowered = StreamingCase().plan(c.policy, c.streaming, collector);
    const std::vector<diag::Event> retained = events(collector, "retained planning beam");
    ASSERT_EQ(retained.size(), 1U);
    EXPECT_EQ(field(retained[0], "expanded"), c.expanded);
    const auto gelus = running<MidOperator::Gelu>(lowered);
    ASSERT_EQ(gelus.size(), 1U);
    EXPECT_EQ(gelus[0]->operator_plan->requirements.inputs[0].materialization, c.chosen);
  }
}

// Two branches differing only in the layout of an earlier result share one
// enumeration for a later operation that reads neither.
TEST(LowerOperations, EnumeratesPlansOncePerCacheKey) {
  graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  const ValueId y = *graph.host_input("y", {8, 64});
  const ValueId first = *graph.gelu(x);
  const ValueId second = *graph.gelu(y);
  ASSERT_TRUE(graph.set_outputs({first, second}).has_value());
  const TensorFormat rows = f16(Layout::row_sharded(1));
  const TensorFormat whole = f16(replicated(1));
  const PipelineConfig config = config_with(1, {gelu_candidate(rows, rows), gelu_candidate(rows, whole)})
                                    .with_input(x, rows)
                                    .with_input(y, rows);

  diag::RecordingCollector collector;
  {
    const diag::ScopedCollector installed(collector);
    ASSERT_TRUE(lower(graph, config, CountingCostModel{}).has_value());
  }
  const std::vector<diag::Event> retained = events(collector, "retained planning beam");
  ASSERT_EQ(retained.size(), 2U);
  EXPECT_EQ(field_names(retained[1]),
            (std::vector<std::string>{"operation", "retained", "expanded", "pareto_dominated", "equivalent",
                                      "diversity_representatives", "best_cycles", "generated_plan_sets",
                                      "plan_cache_hits"}));
  EXPECT_EQ(field(retained[0], "retained"), "2");
  EXPECT_EQ(field(retained[1], "generated_plan_sets"), "1");
  EXPECT_EQ(field(retained[1], "plan_cache_hits"), "1");
  EXPECT_EQ(field(retained[1], "expanded"), "4");
  // Every expansion is priced and reported once: rebuilding the kept ones
  // after retention reports nothing more.
  EXPECT_EQ(events(collector, "costed operator plan").size(), 2U + 4U);
}

// A plan whose input must be populated directly is open only to inputs that
// already have its order or are automatic.
TEST(LowerOperations, FiltersDirectPopulationOrdersUnlessAutomatic) {
  graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  const ValueId activated = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({activated}).has_value());
  const Layout blocked{.order = ElementOrder::Engine(EngineOrder::RightBlocked(16)),
                       .tiling = TensorTiling::replicated(1),
                       .memory_class = MemoryClass::Pavo21Standard};
  const PipelineConfig catalogue = config_with(1, {gelu_candidate(f16(blocked), f16(replicated(1)))});

  const auto fixed = lower(graph, catalogue.with_input(x, f16(replicated(1))), CountingCostModel{});
  ASSERT_FALSE(fixed.has_value());
  EXPECT_EQ(fixed.error(), LoweringError::NoCandidate{OperationId::from_index(0)});

  const auto automatic = lower(graph, catalogue.with_automatic_input(x, Precision::F16()), CountingCostModel{});
  ASSERT_TRUE(automatic.has_value()) << debug_text(automatic.error());
  EXPECT_EQ(value_of(*automatic, automatic->inputs[0].value).tensor_type.format.layout, blocked);
}

// An automatic input that two plans of one operation retarget differently:
// each branch keeps its own layout, and with width 2 the later addition finds
// the branch that needs no conversion.
TEST(LowerOperations, KeepsEachBranchsRetargetedAutomaticInput) {
  graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  const ValueId activated = *graph.gelu(x);
  const ValueId sum = *graph.add(x, x);
  ASSERT_TRUE(graph.set_outputs({activated, sum}).has_value());
  const TensorFormat rows = f16(Layout::row_sharded(1));
  const TensorFormat whole = f16(replicated(1));
  const OperatorCandidate add(MidOperator::Add{graph::AddOptions{}},
                              {OperandRequirement(whole, 8), OperandRequirement(whole, 8)},
                              OperandRequirement(whole, 8));
  PipelineConfig config = config_with(1, {gelu_candidate(rows, whole), gelu_candidate(whole, whole), add})
                              .with_automatic_input(x, Precision::F16());

  struct Case {
    std::size_t width;
    std::uint64_t cycles;
    TensorFormat x_format;
    std::size_t rearrangements;
  };
  for (const Case& c : {Case{1, 240, rows, 2}, Case{2, 200, whole, 0}}) {
    SCOPED_TRACE(c.width);
    config.planning_beam_width = c.width;
    const auto lowered = lower(graph, config, CountingCostModel{});
    ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());
    EXPECT_EQ(lowered->estimated_cycles, c.cycles);
    EXPECT_EQ(value_of(*lowered, lowered->inputs[0].value).tensor_type.format, c.x_format);
    std::size_t rearrangements = 0;
    for (const MidOperation& operation : lowered->operations) {
      if (operation.kind.tag() == MidOperationKind::Tag::Rearrange) ++rearrangements;
      if (operation.kind.tag() != MidOperationKind::Tag::Operator) continue;
      for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
        EXPECT_EQ(value_of(*lowered, operation.inputs[i]).tensor_type.format,
                  operation.operator_plan->requirements.inputs[i].format);
      }
    }
    EXPECT_EQ(rearrangements, c.rearrangements);
  }
}

// The beam-width case of the scenarios: width 0 plans as width 1 does.
TEST(LowerOperations, AWidthOfZeroActsAsOne) {
  graph::ComputeGraph graph;
  const ValueId activation = *graph.host_input("activation", {8, 128});
  const ValueId weights = *graph.parameter("weights", {128, 64});
  const ValueId product = *graph.gemm(*graph.gelu(activation), weights);
  ASSERT_TRUE(graph.set_outputs({product}).has_value());
  const TensorFormat rows = f16(Layout::row_sharded(1));
  PipelineConfig config = config_with(1, {gelu_candidate(rows, rows),
                                          gelu_candidate(rows, f16(Layout::engine_left(64, 1))), gemm_candidate(1)})
                              .with_input(activation, rows)
                              .with_input(weights, f16(Layout::engine_right(64, 1)));
  config.planning_beam_width = 0;
  const auto zero = lower(graph, config, cost::Pavo21CostModel{});
  config.planning_beam_width = 1;
  const auto one = lower(graph, config, cost::Pavo21CostModel{});
  config.planning_beam_width = 2;
  const auto two = lower(graph, config, cost::Pavo21CostModel{});
  ASSERT_TRUE(zero.has_value() && one.has_value() && two.has_value());
  EXPECT_EQ(*zero, *one);
  EXPECT_LT(two->estimated_cycles, one->estimated_cycles);
}

// ---- selection over precomputed keys --------------------------------------------------

// The search's selection keeps what retain_pareto_beam keeps, with the same
// counters, over future states and over compact keys alike.
TEST(SelectExpansions, AgreesWithParetoRetention) {
  const ValueId a = ValueId::from_index(0);
  const auto branch_with = [&](TensorFormat format, std::uint64_t cycles, MemoryPeaks peaks) {
    BeamBranch branch;
    branch.values.emplace(a, branch.state.value(a, TensorType({8, 8}, std::move(format))));
    branch.operations.push_back(MidOperation{.source = std::nullopt, .inputs = {}, .results = {},
                                             .kind = MidOperator(MidOperator::Gelu{}), .operator_plan = std::nullopt,
                                             .conversion_plan = std::nullopt, .estimated_cycles = cycles,
                                             .memory = {}});
    branch.peak_memory = peaks;
    return branch;
  };
  const TensorFormat one = f16(replicated(1));
  const TensorFormat other = f32(replicated(1));
  const std::vector<BeamBranch> branches = {
      branch_with(one, 10, {.standard = 50}),  branch_with(one, 10, {.standard = 50}),
      branch_with(one, 5, {.standard = 40}),   branch_with(one, 3, {.standard = 90}),
      branch_with(other, 9, {.standard = 10}), branch_with(other, 1, {.standard = 70, .interleaved = 5}),
      branch_with(other, 2, {.total = 3}),     branch_with(one, 20, {.exchange_rows = 0}),
  };
  const std::set<ValueId> future = {a};
  const RegionPlanningConstraints constraints;
  for (std::size_t width = 1; width <= 6; ++width) {
    SCOPED_TRACE(width);
    const BeamRetention expected = retain_pareto_beam(branches, future, constraints, CountingCostModel{}, width);

    std::vector<FutureBeamState> futures;
    for (const BeamBranch& branch : branches) futures.push_back(future_beam_state(branch, future, constraints));
    std::vector<detail::RankedExpansion> ranked;
    for (std::size_t i = 0; i < branches.size(); ++i) {
      ranked.push_back({&futures[i], BeamObjective::of(deferred_aware_branch_score(branches[i], future),
                                                       branches[i].peak_memory)});
    }
    const detail::ExpansionSelection selection = detail::select_expansions(ranked, width);
    std::vector<BeamBranch> kept;
    for (const std::size_t position : selection.kept) kept.push_back(branches[position]);
    EXPECT_EQ(kept, expected.kept);
    EXPECT_EQ(selection.pareto_dominated, expected.pareto_dominated);
    EXPECT_EQ(selection.equivalent, expected.equivalent);
    EXPECT_EQ(selection.diversity_representatives, expected.diversity_representatives);

    // Compact keys select as the future states do, with their own hashes and
    // with every hash made equal (so that distinct keys share a hash), over
    // the branches and more of the second format: one equivalent to a
    // branch and one dominated.
    std::vector<BeamBranch> more = branches;
    more.push_back(branch_with(other, 9, {.standard = 10}));
    more.push_back(branch_with(other, 10, {.standard = 80, .interleaved = 5}));
    std::vector<FutureBeamState> more_futures;
    for (const BeamBranch& branch : more) more_futures.push_back(future_beam_state(branch, future, constraints));
    std::vector<detail::RankedExpansion> more_ranked;
    for (std::size_t i = 0; i < more.size(); ++i) {
      more_ranked.push_back({&more_futures[i], BeamObjective::of(deferred_aware_branch_score(more[i], future),
                                                                 more[i].peak_memory)});
    }
    const detail::ExpansionSelection by_states = detail::select_expansions(more_ranked, width);
    for (const bool colliding : {false, true}) {
      SCOPED_TRACE(colliding);
      CompactFutureStates states;
      std::vector<CompactFutureState> keys;
      for (const BeamBranch& branch : more) {
        BranchSummary summary;
        summary.append(branch.operations, branch.state);
        keys.push_back(states.of(branch, summary, future, constraints));
        if (colliding) keys.back().hash = 0;
      }
      std::vector<detail::CompactRankedExpansion> compact;
      for (std::size_t i = 0; i < more.size(); ++i) compact.push_back({&keys[i], more_ranked[i].objective});
      const detail::ExpansionSelection by_keys = detail::ExpansionSelector(compact, width, states).select();
      EXPECT_EQ(by_keys.kept, by_states.kept);
      EXPECT_EQ(by_keys.pareto_dominated, by_states.pareto_dominated);
      EXPECT_EQ(by_keys.equivalent, by_states.equivalent);
      EXPECT_EQ(by_keys.diversity_representatives, by_states.diversity_representatives);
    }
  }
}

// Withdrawing expansions from one selector selects what a fresh selection
// over the expansions left selects, positions mapped back, counters equal:
// three future states, objectives drawn from few values so that ties,
// equivalents and dominated members all occur, and withdrawals that empty a
// group and cross frontier members.
TEST(SelectExpansions, WithdrawingAgreesWithSelectingAfresh) {
  const auto future_with = [](std::uint32_t marker) {
    FutureBeamState future;
    for (std::uint32_t i = 0; i < marker; ++i) {
      future.equal_formats_satisfied.emplace_back(ValueId::from_index(i), ValueId::from_index(i + 1), true);
    }
    return future;
  };
  const std::vector<FutureBeamState> futures = {future_with(0), future_with(1), future_with(2)};
  std::vector<detail::RankedExpansion> ranked;
  std::uint64_t seed = 7;
  const auto draw = [&](std::uint64_t range) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % range;
  };
  for (std::size_t i = 0; i < 24; ++i) {
    const std::size_t group = i < 20 ? static_cast<std::size_t>(draw(2)) : 2;
    ranked.push_back(
        {&futures[group],
         BeamObjective::of(draw(4), MemoryPeaks{.standard = draw(3), .interleaved = draw(2), .total = draw(3)})});
  }
  const std::vector<std::size_t> withdrawals = {3, 0, 21, 20, 22, 23, 11, 5, 17, 1, 8, 14, 2, 19};
  for (std::size_t width = 1; width <= 5; ++width) {
    SCOPED_TRACE(width);
    detail::ExpansionSelector selector(ranked, width);
    std::vector<bool> withdrawn(ranked.size(), false);
    for (std::size_t step = 0; step <= withdrawals.size(); ++step) {
      SCOPED_TRACE(step);
      if (step > 0) {
        selector.withdraw(withdrawals[step - 1]);
        withdrawn[withdrawals[step - 1]] = true;
      }
      std::vector<detail::RankedExpansion> left;
      std::vector<std::size_t> original;
      for (std::size_t position = 0; position < ranked.size(); ++position) {
        if (withdrawn[position]) continue;
        left.push_back(ranked[position]);
        original.push_back(position);
      }
      ASSERT_EQ(selector.remaining(), left.size());
      const detail::ExpansionSelection fresh = detail::select_expansions(left, width);
      std::vector<std::size_t> expected;
      for (const std::size_t position : fresh.kept) expected.push_back(original[position]);
      const detail::ExpansionSelection incremental = selector.select();
      EXPECT_EQ(incremental.kept, expected);
      EXPECT_EQ(incremental.pareto_dominated, fresh.pareto_dominated);
      EXPECT_EQ(incremental.equivalent, fresh.equivalent);
      EXPECT_EQ(incremental.diversity_representatives, fresh.diversity_representatives);
    }
  }
}

// ---- repeats ------------------------------------------------------------------------

// state [64, 64] carried, bias [64, 64] invariant, weights w0..w2 iterated;
// the body multiplies the state by the weight and adds the bias.
struct RepeatCase {
  graph::ComputeGraph graph;
  ValueId state;
  ValueId bias;
  std::vector<ValueId> weights;
  ValueId result;

  explicit RepeatCase(bool with_bias = true) {
    state = *graph.host_input("state", {64, 64});
    if (with_bias) bias = *graph.parameter("bias", {64, 64});
    for (int i = 0; i < 3; ++i) weights.push_back(*graph.parameter(pavo_support::format_text("w{}", i), {64, 64}));
    const graph::ValueSequenceId sequence = *graph.value_sequence("weights", weights);
    std::vector<ValueId> invariants;
    if (with_bias) invariants.push_back(bias);
    const auto results = graph.repeat(
        3, {state}, invariants, {sequence},
        [&](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
          auto next = region.gemm(arguments.carried[0], arguments.iterated[0]);
          if (!next) return std::unexpected(next.error());
          if (arguments.invariants.empty()) return std::vector<ValueId>{*next};
          auto sum = region.add(*next, arguments.invariants[0]);
          if (!sum) return std::unexpected(sum.error());
          return std::vector<ValueId>{*sum};
        });
    EXPECT_TRUE(results.has_value());
    result = results->front();
    EXPECT_TRUE(graph.set_outputs({result}).has_value());
  }
};

const MidOperation& only_repeat(const MidGraph& lowered) {
  const MidOperation* found = nullptr;
  for (const MidOperation& operation : lowered.operations) {
    if (operation.kind.tag() == MidOperationKind::Tag::Repeat) {
      EXPECT_EQ(found, nullptr) << "more than one repeat";
      found = &operation;
    }
  }
  EXPECT_NE(found, nullptr);
  return *found;
}

TEST(LowerRepeat, PlansTheBodyOnceWithCarriedInvariantAndIteratedInputs) {
  const RepeatCase loop;
  const TensorFormat rows = f16(Layout::row_sharded(1));
  PipelineConfig config = PipelineConfig(1).with_input(loop.state, rows).with_input(loop.bias, rows);
  for (const ValueId weight : loop.weights) config = std::move(config).with_input(weight, rows);

  const auto lowered = lower(loop.graph, config, CountingCostModel{});
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());
  const MidOperation& operation = only_repeat(*lowered);
  const MidRepeat& repeat = *operation.kind.get_if<MidRepeat>();

  EXPECT_EQ(operation.inputs.size(), 2U);
  EXPECT_EQ(operation.results.size(), 1U);
  EXPECT_EQ(repeat.count, 3U);
  EXPECT_EQ(repeat.carried_inputs, 1U);
  EXPECT_EQ(repeat.invariant_inputs, 1U);
  EXPECT_EQ(repeat.body.arguments.size(), 3U);
  EXPECT_EQ(repeat.body.yields.size(), 1U);
  ASSERT_EQ(repeat.iterated_inputs.size(), 1U);
  EXPECT_EQ(repeat.iterated_inputs[0].size(), 3U);
  EXPECT_NE(repeat.body.estimated_cycles, 0U);
  EXPECT_EQ(operation.estimated_cycles, 3 * repeat.body.estimated_cycles);
  EXPECT_EQ(operation.memory.exchange_row_bytes, 0U);
  EXPECT_EQ(operation.memory.live, operation.memory.peak);

  // The loop state is updated in place; the members take turns in one allocation.
  const MidValue& carried = value_of(*lowered, operation.inputs[0]);
  const MidValue& result = value_of(*lowered, operation.results[0]);
  EXPECT_EQ(result.storage_group, carried.storage_group);
  EXPECT_EQ(result.tensor_type, carried.tensor_type);
  EXPECT_EQ(value_of(*lowered, repeat.body.arguments[0]).storage_group, carried.storage_group);
  EXPECT_EQ(value_of(*lowered, repeat.body.arguments[1]).storage_group,
            value_of(*lowered, operation.inputs[1]).storage_group);
  const MidValueId first_member_group = value_of(*lowered, lowered->inputs[2].value).storage_group;
  EXPECT_EQ(value_of(*lowered, repeat.body.arguments[2]).storage_group, first_member_group);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(value_of(*lowered, lowered->inputs[i].value).storage_group, first_member_group);
  }
  // The yield ends in the carried format, stored with the loop state.
  EXPECT_EQ(value_of(*lowered, repeat.body.yields[0]).tensor_type.format, rows);
  EXPECT_EQ(value_of(*lowered, repeat.body.yields[0]).storage_group, carried.storage_group);
  EXPECT_EQ(lowered->estimated_cycles, [&] {
    std::uint64_t sum = 0;
    for (const MidOperation& op : lowered->operations) sum += op.estimated_cycles;
    return sum;
  }());
}

// The searches of a run share their shard sizes and whole-word answers with
// the nested searches of repeat bodies; caches warmed by planning another
// graph first change no plan, no state and no value of the run.
TEST(LowerRepeat, SharedSearchCachesChangeNoPlan) {
  const RepeatCase other(false);
  const RepeatCase loop;
  const auto plan = [](const RepeatCase& graph_case, bool with_bias, detail::SearchCaches* caches) {
    const TensorFormat rows = f16(Layout::row_sharded(1));
    PipelineConfig config = PipelineConfig(1).with_input(graph_case.state, rows);
    if (with_bias) config = std::move(config).with_input(graph_case.bias, rows);
    for (const ValueId weight : graph_case.weights) config = std::move(config).with_input(weight, rows);
    config.planning_beam_width = 3;
    auto setup = detail::prepare_lowering(graph_case.graph, config);
    EXPECT_TRUE(setup.has_value()) << debug_text(setup.error());
    const PipelineConfig& planning = setup->widened ? *setup->widened : config;
    const cost::Pavo21CostModel model{};
    const cost::MemoizedCostModel<cost::Pavo21CostModel> costs(model, planning.tile_count);
    auto operations =
        lower_operations(std::span<const graph::Operation>(graph_case.graph.operations()), graph_case.graph.outputs(),
                         setup->values, graph_case.graph.value_shapes(), graph_case.graph, planning, costs,
                         setup->state, RegionPlanningConstraints{}, caches);
    EXPECT_TRUE(operations.has_value());
    return std::tuple(std::move(*operations), std::move(setup->state), std::move(setup->values));
  };
  detail::SearchCaches caches;
  (void)plan(other, false, &caches);
  const std::size_t warmed = caches.shard_bytes.size();
  EXPECT_GT(warmed, 0U);
  EXPECT_EQ(plan(loop, true, &caches), plan(loop, true, nullptr));
  EXPECT_GT(caches.shard_bytes.size(), warmed);
}

// A run keeps each repeat body's search and applies it to later branches
// that hand the body equal arguments; the planned operations, the whole value
// table (every identifier and storage group) and the value map equal those of
// a run that searches the body on every branch. Products before the loop
// give the search around it several branches. Where the loop's inputs are
// graph inputs, every branch hands the body the same arguments; where the
// loop's state is a product's result, branches hand the body that state in
// different layouts (the memo must miss for each new one) or the same layout
// in other values and storage groups.
TEST(LowerRepeat, KeptBodySearchesLeaveEveryBranchAsAFreshSearch) {
  struct Case {
    std::string name;
    bool state_from_product;  // (a × b) × d, else graph inputs s0 and s1
  };
  const std::vector<Case> cases = {
      {"branches that differ only before the loop", false},
      {"branches that hand the loop its state in different layouts", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::ComputeGraph graph;
    const ValueId a = *graph.host_input("a", {48, 8});
    const ValueId b = *graph.host_input("b", {8, 32});
    const ValueId c_input = *graph.host_input("c", {32, 16});
    const ValueId bc = *graph.gemm(b, c_input);
    const ValueId ab = *graph.gemm(a, b);
    std::vector<ValueId> states;
    if (c.state_from_product) {
      const ValueId d = *graph.host_input("d", {32, 32});
      states.push_back(*graph.gemm(ab, d));
    } else {
      states.push_back(*graph.host_input("s0", {48, 32}));
      states.push_back(*graph.host_input("s1", {48, 32}));
    }
    const ValueId w = *graph.host_input("w", {32, 32});
    const auto results = multiply_each_by(graph, states, w);
    ASSERT_TRUE(results.has_value());
    std::vector<ValueId> outputs{ab, bc};
    outputs.insert(outputs.end(), results->begin(), results->end());
    ASSERT_TRUE(graph.set_outputs(outputs).has_value());

    PipelineConfig config(16);
    for (const graph::GraphInput& input : graph.inputs()) {
      config = std::move(config).with_automatic_input(input.value, Precision::F16());
    }
    config.planning_beam_width = 8;
    auto setup = detail::prepare_lowering(graph, config);
    ASSERT_TRUE(setup.has_value()) << debug_text(setup.error());
    const PipelineConfig& planning = setup->widened ? *setup->widened : config;
    const cost::Pavo21CostModel model{};
    const cost::MemoizedCostModel<cost::Pavo21CostModel> costs(model, planning.tile_count);
    const auto plan = [&](detail::SearchCaches& caches) {
      std::map<ValueId, MidValueId> values = setup->values;
      LoweringState state = setup->state;
      auto operations =
          lower_operations(std::span<const graph::Operation>(graph.operations()), graph.outputs(), values,
                           graph.value_shapes(), graph, planning, costs, state, RegionPlanningConstraints{}, &caches);
      EXPECT_TRUE(operations.has_value()) << debug_text(operations.error());
      return std::tuple(std::move(*operations), std::move(state), std::move(values));
    };
    detail::SearchCaches kept;
    detail::SearchCaches fresh;
    fresh.repeat_bodies.enabled = false;
    EXPECT_EQ(plan(kept), plan(fresh));
    EXPECT_GE(kept.repeat_bodies.hits(), 1U);
    EXPECT_EQ(kept.repeat_bodies.size() > 1, c.state_from_product);
    EXPECT_EQ(fresh.repeat_bodies.size() + fresh.repeat_bodies.hits(), 0U);
  }
}

// One repeat planned on branches that differ from the branch a body search
// was kept for: where the body's arguments are the same (types, flags, which
// share storage) the kept search is applied, with its values moved to the
// branch's table end and the arguments' storage groups renamed; otherwise the
// body is searched again. Either way the branch ends exactly as a fresh search
// leaves it.
TEST(LowerRepeat, AKeptBodySearchAppliesExactlyWhereTheArgumentsAgree) {
  graph::ComputeGraph graph;
  const ValueId s0 = *graph.host_input("s0", {48, 32});
  const ValueId s1 = *graph.host_input("s1", {48, 32});
  const ValueId w = *graph.host_input("w", {32, 32});
  const auto results = multiply_each_by(graph, {s0, s1}, w);
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(graph.set_outputs(*results).has_value());
  PipelineConfig config(8);
  for (const ValueId input : {s0, s1, w}) config = std::move(config).with_automatic_input(input, Precision::F16());
  auto setup = detail::prepare_lowering(graph, config);
  ASSERT_TRUE(setup.has_value()) << debug_text(setup.error());
  const PipelineConfig& planning = setup->widened ? *setup->widened : config;
  const cost::Pavo21CostModel model{};
  const cost::MemoizedCostModel<cost::Pavo21CostModel> costs(model, planning.tile_count);
  const graph::Operation& operation = graph.operations().back();
  const graph::Repeat& repeat = *operation.kind.get_if<graph::Repeat>();

  using Branch = std::tuple<std::map<ValueId, MidValueId>, LoweringState, std::vector<MidOperation>>;
  const auto plan = [&](Branch branch, detail::SearchCaches& caches) {
    auto& [values, state, operations] = branch;
    const auto planned = lower_repeat(operation, repeat, values, graph, planning, costs, state, operations, &caches);
    EXPECT_TRUE(planned.has_value()) << debug_text(planned.error());
    return branch;
  };
  // Puts `input` in a value of its own type and flags in a storage group of its own.
  const auto move_to_own_group = [](Branch& branch, ValueId input) {
    auto& [values, state, operations] = branch;
    const MidValueId before = values.at(input);
    const MidValueId moved = state.value(input, state.get(before).tensor_type);
    if (state.automatic_inputs.contains(before)) state.automatic_inputs.insert(moved);
    values.insert_or_assign(input, moved);
  };

  struct Case {
    std::string name;
    std::function<void(Branch&)> change;
    bool kept_search_applies;
  };
  const std::vector<Case> cases = {
      {"the branch the search was kept for", [](Branch&) {}, true},
      {"more values before the loop",
       [&](Branch& branch) {
         LoweringState& state = std::get<1>(branch);
         for (int i = 0; i < 3; ++i)
           static_cast<void>(state.value(w, state.get(std::get<0>(branch).at(w)).tensor_type));
       },
       true},
      {"a carried input in another storage group", [&](Branch& branch) { move_to_own_group(branch, s1); }, true},
      {"a carried input already laid out",
       [&](Branch& branch) {
         LoweringState& state = std::get<1>(branch);
         EXPECT_TRUE(state.retarget_automatic_input(std::get<0>(branch).at(s0), Layout::row_sharded(8)));
       },
       false},
      {"both carried inputs in one storage group",
       [&](Branch& branch) {
         auto& [values, state, operations] = branch;
         state.values[values.at(s1).index()].storage_group = state.get(values.at(s0)).storage_group;
       },
       false},
  };
  const Branch start{setup->values, setup->state, {}};
  detail::SearchCaches filled;
  static_cast<void>(plan(start, filled));
  ASSERT_EQ(filled.repeat_bodies.size(), 1U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SearchCaches kept = filled;
    detail::SearchCaches fresh;
    fresh.repeat_bodies.enabled = false;
    Branch changed = start;
    c.change(changed);
    EXPECT_EQ(plan(changed, kept), plan(changed, fresh));
    EXPECT_EQ(kept.repeat_bodies.hits(), c.kept_search_applies ? 1U : 0U);
  }
}

TEST(LowerRepeat, AutomaticLoopInputsTakeTheirArgumentsLayouts) {
  struct Case {
    std::string name;
    bool carried_automatic;
    bool invariant_automatic;
  };
  const std::vector<Case> cases = {
      {"an automatic carried input", true, false},
      {"an automatic invariant weight", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body multiplies the state by the invariant weight, then by the
    // iterated weight: the invariant is read as a right operand.
    graph::ComputeGraph graph;
    const ValueId state = *graph.host_input("state", {64, 64});
    const ValueId weight = *graph.parameter("weight", {64, 64});
    std::vector<ValueId> members;
    for (int i = 0; i < 2; ++i) members.push_back(*graph.parameter(pavo_support::format_text("m{}", i), {64, 64}));
    const graph::ValueSequenceId sequence = *graph.value_sequence("members", members);
    const auto results = graph.repeat(
        2, {state}, {weight}, {sequence},
        [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
          auto first = region.gemm(arguments.carried[0], arguments.invariants[0]);
          if (!first) return std::unexpected(first.error());
          auto second = region.gemm(*first, arguments.iterated[0]);
          if (!second) return std::unexpected(second.error());
          return std::vector<ValueId>{*second};
        });
    ASSERT_TRUE(results.has_value());
    ASSERT_TRUE(graph.set_outputs({results->front()}).has_value());

    const TensorFormat rows = f16(Layout::row_sharded(1));
    PipelineConfig config = config_with(1, {gemm_candidate(1)});
    config = c.carried_automatic ? std::move(config).with_automatic_input(state, Precision::F16())
                                 : std::move(config).with_input(state, rows);
    config = c.invariant_automatic ? std::move(config).with_automatic_input(weight, Precision::F16())
                                   : std::move(config).with_input(weight, rows);
    for (const ValueId member : members) config = std::move(config).with_input(member, rows);

    const auto lowered = lower(graph, config, CountingCostModel{});
    ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());
    const MidOperation& operation = only_repeat(*lowered);
    const MidRegion& body = operation.kind.get_if<MidRepeat>()->body;
    for (std::size_t i = 0; i < 2; ++i) {
      const Layout& outside = value_of(*lowered, operation.inputs[i]).tensor_type.format.layout;
      const Layout& argument = value_of(*lowered, body.arguments[i]).tensor_type.format.layout;
      const bool automatic = i == 0 ? c.carried_automatic : c.invariant_automatic;
      if (automatic) {
        EXPECT_EQ(outside, argument) << "input " << i;
      }
    }
    const Layout& weight_argument = value_of(*lowered, body.arguments[1]).tensor_type.format.layout;
    if (c.invariant_automatic) {
      EXPECT_EQ(weight_argument, Layout::engine_right(64, 1));
    }
    if (c.carried_automatic) {
      EXPECT_EQ(value_of(*lowered, body.arguments[0]).tensor_type.format.layout, Layout::engine_left(64, 1));
      // The yield goes back to the carried input's (new) layout inside the body.
      EXPECT_EQ(value_of(*lowered, body.yields[0]).tensor_type.format.layout, Layout::engine_left(64, 1));
    }
  }
}

// ---- the planning entry ---------------------------------------------------------------

TEST(Lower, ParityModelChoosesEachProductsPrecision) {
  graph::ComputeGraph graph;
  const ValueId left = *graph.host_input("left", {8, 32});
  const ValueId even_weights = *graph.parameter("even", {32, 6});
  const ValueId odd_weights = *graph.parameter("odd", {32, 7});
  const ValueId even = *graph.gemm(left, even_weights);
  const ValueId odd = *graph.gemm(left, odd_weights);
  ASSERT_TRUE(graph.set_outputs({even, odd}).has_value());
  const TensorFormat input = f16(Layout::row_sharded(4));
  const PipelineConfig config =
      PipelineConfig(4).with_input(left, input).with_input(even_weights, input).with_input(odd_weights, input);

  const auto lowered = lower(graph, config, tests::ColumnParityCost{});
  ASSERT_TRUE(lowered.has_value()) << debug_text(lowered.error());
  EXPECT_EQ(lowered->estimated_cycles, 0U);
  const auto products = running<MidOperator::Gemm>(*lowered);
  ASSERT_EQ(products.size(), 2U);
  const std::vector<std::pair<Precision, std::uint32_t>> expected = {{Precision::F16(), 16}, {Precision::F32(), 32}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(products[i]->kind.get_if<MidOperator>()->get_if<MidOperator::Gemm>()->multiply, expected[i].first);
    const OperatorRequirements& requirements = products[i]->operator_plan->requirements;
    for (const OperandRequirement& requirement : requirements.inputs) EXPECT_EQ(requirement.alignment, 32U);
    EXPECT_EQ(requirements.output.alignment, 32U);
    EXPECT_EQ(requirements.output.format.layout.memory_class, MemoryClass::Pavo21Interleaved);
    EXPECT_EQ(requirements.inputs[0].access_tail_bytes, expected[i].second);
  }
}

TEST(Lower, AGraphOfInputsOnlyResolvesItsOutputs) {
  graph::ComputeGraph graph;
  const ValueId host = *graph.host_input("host", {4, 8});
  const ValueId weight = *graph.parameter("weight", {4, 8});
  ASSERT_TRUE(graph.set_outputs({weight, host}).has_value());
  // Both a format and a precision for `host`: the format wins.
  PipelineConfig config = PipelineConfig(2).with_automatic_input(weight, Precision::F32());
  config.inputs.insert_or_assign(host, f16(replicated(2)));
  config.automatic_inputs.insert_or_assign(host, Precision::F32());

  const auto lowered = lower(graph, config, CountingCostModel{});
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->inputs.size(), 2U);
  EXPECT_EQ(lowered->inputs[0], (MidInput{.name = "host", .kind = graph::GraphInputKind::Host, .value = MidValueId::from_index(0)}));
  EXPECT_EQ(lowered->inputs[1].kind, graph::GraphInputKind::Parameter);
  EXPECT_EQ(value_of(*lowered, lowered->inputs[0].value).tensor_type.format, f16(replicated(2)));
  EXPECT_EQ(value_of(*lowered, lowered->inputs[1].value).tensor_type.format, f32(Layout::row_sharded(2)));
  EXPECT_TRUE(lowered->operations.empty());
  EXPECT_EQ(lowered->outputs, (std::vector<MidValueId>{lowered->inputs[1].value, lowered->inputs[0].value}));
  EXPECT_EQ(lowered->estimated_cycles, 0U);
  const std::vector<MidValueId> inputs = {lowered->inputs[0].value, lowered->inputs[1].value};
  EXPECT_EQ(lowered->peak_memory,
            pavo_codegen::estimate::region_peak_memory(inputs, {}, lowered->outputs, lowered->values));
}

TEST(Lower, WidensOnlyTheDefaultCatalogueAndDropsEveryLaterDuplicate) {
  graph::ComputeGraph graph;
  // Extents 8 and 5 on 12 tiles propose the counts 10 and 8; 8 is a default count already.
  const ValueId x = *graph.host_input("x", {8, 5});
  ASSERT_TRUE(graph.set_outputs({x}).has_value());

  const PipelineConfig config(12);
  const auto widened = detail::widened_configuration(graph, config);
  ASSERT_TRUE(widened.has_value());
  std::vector<OperatorCandidate> expected = default_operator_candidates(12);
  for (OperatorCandidate& row : operator_candidates_for_tile_count(10)) expected.push_back(std::move(row));
  EXPECT_EQ(widened->operator_candidates, expected);

  PipelineConfig switched_off = config;
  switched_off.shape_aware_active_tile_counts = false;
  EXPECT_FALSE(detail::widened_configuration(graph, switched_off).has_value());
  PipelineConfig supplied = config;
  supplied.operator_candidates.pop_back();
  EXPECT_FALSE(detail::widened_configuration(graph, supplied).has_value());
}

TEST(Lower, ReportsASpanAndThePlannedProgram) {
  graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  const ValueId activated = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({activated}).has_value());
  const TensorFormat rows = f16(Layout::row_sharded(1));
  const PipelineConfig config = config_with(1, {gelu_candidate(rows, f32(Layout::row_sharded(1)))}).with_input(x, rows);

  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    diag::RecordingCollector collector(debug ? diag::Level::Debug : diag::Level::Info);
    {
      const diag::ScopedCollector installed(collector);
      ASSERT_TRUE(lower(graph, config, CountingCostModel{}).has_value());
    }
    ASSERT_FALSE(collector.entered_spans.empty());
    const diag::SpanRecord& span = collector.entered_spans.front();
    EXPECT_EQ(span.name, "pavo_codegen.mid.lower");
    EXPECT_EQ(span.target, "pavo_codegen::mid");
    EXPECT_EQ(span.fields, (diag::Fields{{"tile_count", "1"}, {"operations", "1"}}));

    const std::vector<diag::Event> selected = events(collector, "selected operator plans");
    ASSERT_EQ(selected.size(), 1U);
    EXPECT_EQ(selected[0].level, diag::Level::Info);
    EXPECT_EQ(field_names(selected[0]),
              (std::vector<std::string>{"values", "operations", "estimated_cycles", "exchange_row_bytes",
                                        "peak_standard_bytes", "peak_interleaved_bytes", "peak_total_bytes",
                                        "maximum_standard_allocation_bytes", "active_tile_counts"}));
    EXPECT_EQ(field(selected[0], "values"), "2");
    EXPECT_EQ(field(selected[0], "operations"), "1");
    EXPECT_EQ(field(selected[0], "estimated_cycles"), "100");
    EXPECT_EQ(field(selected[0], "active_tile_counts"), debug_text(std::set<std::uint16_t>{1}));

    const std::vector<diag::Event> operations = events(collector, "selected mid operation");
    ASSERT_EQ(operations.size(), debug ? 1U : 0U);
    if (debug) {
      EXPECT_EQ(field_names(operations[0]),
                (std::vector<std::string>{"index", "source", "kind", "input_formats", "output_formats", "dispatch",
                                          "estimated_cycles", "memory"}));
      EXPECT_EQ(field(operations[0], "source"), "0");
      EXPECT_EQ(field(operations[0], "output_formats"),
                debug_text(std::vector<TensorFormat>{f32(Layout::row_sharded(1))}));
      EXPECT_EQ(events(collector, "retained planning beam").size(), 1U);
    }
  }
}

// ---- Rearrangements and head splits the exchange can carry -------------------

// The gelu of a caller's F16 [8, 53] input held one row per tile, with a
// candidate that wants it on 4 tiles in F16 (its rows of 106 bytes would
// cross tiles in half words) and one that wants it in F32. Offered both,
// planning takes the F32 one and every stage passes; offered only the F16
// one, planning keeps it and exchange lowering refuses it as before.
TEST(LowerOperations, DropsRearrangementsWhosePiecesAreNotWholeWordsWhileOthersRemain) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", TensorShape{8, 53});
  ASSERT_TRUE(graph.set_outputs({*graph.gelu(x)}));
  const OperatorCandidate half = gelu_candidate(f16(Layout::row_sharded(4)), f16(Layout::row_sharded(4)));
  const OperatorCandidate whole = gelu_candidate(f32(Layout::row_sharded(4)), f32(Layout::row_sharded(4)));
  const auto config_of = [&](std::vector<OperatorCandidate> catalogue) {
    return config_with(8, std::move(catalogue)).with_input(x, f16(Layout::row_sharded(8)));
  };

  const auto both = pavo_codegen::pipeline_fixtures::compile(graph, config_of({half, whole}));
  ASSERT_TRUE(both) << both.error();
  const auto gelu = std::ranges::find_if(both->planned.operations, [](const MidOperation& operation) {
    return operation.operator_plan.has_value();
  });
  ASSERT_NE(gelu, both->planned.operations.end());
  EXPECT_EQ(gelu->operator_plan->requirements.inputs.at(0).format.precision, Precision::F32());

  const auto forced = pavo_codegen::pipeline_fixtures::compile(graph, config_of({half}));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "exchange lowering: UnalignedPayload");
}

// A head split reads its input in the layout it has. Here the input is the
// gelu of a caller's F32 [1, 16, 64] held in a transposed output grid on 8
// tiles, with a candidate that keeps the grid in F16 (the split would then
// send single elements between tiles) and one that takes rows, one per tile
// of 16, in F16. Offered both, planning takes the rows and every stage
// passes; offered only the grid, planning keeps it and exchange lowering
// refuses the split as before.
TEST(LowerOperations, DropsHeadSplitsWhosePiecesAreNotWholeWordsWhileOthersRemain) {
  const Layout grid = Layout::engine_transposed_output_grid(16, 8, 4, 2);
  const Layout rows = Layout::row_sharded(16);
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", TensorShape{1, 16, 64});
  ASSERT_TRUE(graph.set_outputs({*graph.split_heads(*graph.gelu(x), 2)}));
  const auto config_of = [&](std::vector<OperatorCandidate> catalogue) {
    return config_with(16, std::move(catalogue)).with_input(x, f32(grid));
  };

  const auto both = pavo_codegen::pipeline_fixtures::compile(
      graph, config_of({gelu_candidate(f32(grid), f16(grid)), gelu_candidate(f32(rows), f16(rows))}));
  ASSERT_TRUE(both) << both.error();
  const auto split = std::ranges::find_if(both->planned.operations, [](const MidOperation& operation) {
    return operation.operator_plan && operation.operator_plan->dispatch.is<OperatorDispatch::SplitHeads>();
  });
  ASSERT_NE(split, both->planned.operations.end());
  EXPECT_EQ(split->operator_plan->requirements.inputs.at(0).format, f16(rows));
  EXPECT_TRUE(pavo_codegen::pipeline_fixtures::has_kernel_plan_or_unavailable(*both));

  const auto forced = pavo_codegen::pipeline_fixtures::compile(graph, config_of({gelu_candidate(f32(grid), f16(grid))}));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "exchange lowering: UnalignedPayload");
}

// With the system's catalogue planning never keeps a plan that a later
// stage must refuse: an operation whose every plan moves half words or runs
// a kernel on an element count it refuses has no candidate, and planning
// names it. (With a catalogue the caller wrote, the tests above, such a plan
// stays for the later stage to refuse.)
TEST(Lower, AnOperationWhosePlansAllAreRefusedLaterHasNoCandidate) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    TensorShape shape;
    std::function<graph::ValueId(graph::ComputeGraph&, graph::ValueId)> apply;
  };
  const std::vector<Case> cases{
      // 325 elements per output shard; the exact F16 kernel takes even counts.
      {"an F16 GELU of [5, 5, 65] on 128 tiles", 128, TensorShape{5, 5, 65},
       [](graph::ComputeGraph& graph, graph::ValueId x) { return *graph.gelu(x); }},
      // Heads of 13 elements (26 bytes) leave every tile.
      {"a split of [1, 2, 208] into 16 heads on 97 tiles", 97, TensorShape{1, 2, 208},
       [](graph::ComputeGraph& graph, graph::ValueId x) { return *graph.split_heads(x, 16); }},
  };
  for (const Case& c : cases) {
    graph::ComputeGraph graph;
    const graph::ValueId x = *graph.host_input("x", c.shape);
    const graph::ValueId result = c.apply(graph, x);
    ASSERT_TRUE(graph.set_outputs({result})) << c.name;
    const PipelineConfig config = PipelineConfig(c.tiles).with_automatic_input(x, Precision::F16());
    const auto planned = lower(graph, config, cost::Pavo21CostModel{});
    ASSERT_FALSE(planned) << c.name;
    EXPECT_EQ(planned.error(), LoweringError(LoweringError::NoCandidate{graph.operations().front().id})) << c.name;
  }
}

// A caller's [rows, inner] x [inner, columns] product of operands given in
// the matrix-engine left and right orders with an inner block of `block`.
PipelineConfig engine_operands_product(graph::ComputeGraph& graph, PipelineConfig config, Precision precision,
                                       std::array<std::uint32_t, 3> dimensions, std::uint16_t block) {
  const auto [rows, inner, columns] = dimensions;
  const graph::ValueId left = *graph.host_input("l", TensorShape{rows, inner});
  const graph::ValueId right = *graph.host_input("r", TensorShape{inner, columns});
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(left, right)}));
  return std::move(config)
      .with_input(left, TensorFormat{precision, Layout::engine_left(block, 1)})
      .with_input(right, TensorFormat{precision, Layout::engine_right(block, 1)});
}

// Graphs planned with the default catalogue that a later stage refused:
// conversions that moved half words (F16 throughout), and matrix-engine
// shards whose inner block does not fit the role, read in part or written.
// Each now either passes every stage up to the kernel build plan, which it
// gets or which names a kernel the system does not provide, or is refused
// by planning with the error that names what to change.
TEST(Lower, PlannedGraphsPassEveryLaterStageOrPlanningNamesWhatIsMissing) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::function<PipelineConfig(graph::ComputeGraph&, PipelineConfig)> build;
    std::optional<std::string> refused = std::nullopt;  // the planning error, or none: every stage passes
  };
  const Precision half = Precision::F16();
  const std::vector<Case> cases{
      // The caller's right shards have 8 (or 24) rows, which the F16 right
      // order cannot index (panels of 16 rows); converting them reads a
      // part of the shard. Planning casts them to F32 first, whose panels
      // have 8 rows. An [8, 64] shard is read whole and needs no index.
      {"an F16 [2, 8] x [8, 16] product of engine operands in blocks of 8", 1,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         return engine_operands_product(graph, std::move(config), half, {2, 8, 16}, 8);
       }},
      {"an F16 [30, 24] x [24, 16] product of engine operands in blocks of 24", 1,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         return engine_operands_product(graph, std::move(config), half, {30, 24, 16}, 24);
       }},
      {"an F32 [2, 8] x [8, 16] product of engine operands in blocks of 8", 1,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         return engine_operands_product(graph, std::move(config), Precision::F32(), {2, 8, 16}, 8);
       }},
      {"an F16 [2, 8] x [8, 64] product of engine operands in blocks of 8", 1,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         return engine_operands_product(graph, std::move(config), half, {2, 8, 64}, 8);
       }},
      // The query layout keeps the F8 heads' 48 columns, which the left
      // order cannot index (panels of 32 columns).
      {"a split of an F8 [4, 128, 48] into 1 head on 512 tiles", 512,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId x = *graph.host_input("x0", TensorShape{4, 128, 48});
         const graph::ValueId split = *graph.split_heads(x, 1);
         const graph::ValueId sum = *graph.add(x, x);
         EXPECT_TRUE(graph.set_outputs({sum, x, split}));
         return std::move(config).with_input(x, TensorFormat{Precision::F8F143(-4), replicated(512)});
       }},
      // The automatic [4] waits in a layout that holds it; the addition of
      // a rank-1 operand has no plan.
      {"an addition of a GELU and an automatic [4]", 1,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId x = *graph.host_input("x", TensorShape{2, 4});
         const graph::ValueId bias = *graph.host_input("b", TensorShape{4});
         EXPECT_TRUE(graph.set_outputs({*graph.add(*graph.gelu(x), bias)}));
         return std::move(config)
             .with_automatic_input(x, Precision::F32())
             .with_automatic_input(bias, Precision::F32());
       },
       "planning: NoCandidate(OperationId(1))"},
      // Out of a caller's layout that can only be read element by element.
      {"a product of a left operand in a transposed output grid", 1472,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId left = *graph.host_input("left", TensorShape{256, 768});
         const graph::ValueId right = *graph.parameter("right", TensorShape{768, 768});
         EXPECT_TRUE(graph.set_outputs({*graph.gemm(left, right)}));
         return std::move(config)
             .with_input(left, TensorFormat{half, Layout::engine_transposed_output_grid(16, 208, 13, 16)})
             .with_automatic_input(right, half);
       }},
      // Out of a caller's rows of 53 elements, one per tile.
      {"a product of a right operand given row-sharded", 8,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId left = *graph.host_input("left", TensorShape{8, 8});
         const graph::ValueId right = *graph.host_input("right", TensorShape{8, 53});
         EXPECT_TRUE(graph.set_outputs({*graph.gemm(left, right)}));
         return std::move(config)
             .with_automatic_input(left, half)
             .with_input(right, TensorFormat{half, Layout::row_sharded(8)});
       }},
      // A row of 3 elements added to every row, broadcast from one tile.
      {"an addition of a broadcast row", 2,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId x = *graph.host_input("x", TensorShape{2, 3});
         const graph::ValueId row = *graph.host_input("row", TensorShape{1, 3});
         EXPECT_TRUE(graph.set_outputs({*graph.add(x, row)}));
         return std::move(config).with_automatic_input(x, half).with_automatic_input(row, half);
       }},
      // A repeat whose product's result must return to the carried layout.
      {"a repeat of one product", 64,
       [&](graph::ComputeGraph& graph, PipelineConfig config) {
         const graph::ValueId state = *graph.parameter("state", TensorShape{2, 208});
         const graph::ValueId member = *graph.parameter("member", TensorShape{208, 208});
         const graph::ValueSequenceId members = *graph.value_sequence("members", {member});
         const auto repeated = graph.repeat(
             1, {state}, {}, {members},
             [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
               const auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
               if (!product) return std::unexpected(product.error());
               return std::vector<graph::ValueId>{*product};
             });
         EXPECT_TRUE(repeated && graph.set_outputs({repeated->at(0)}));
         return std::move(config).with_automatic_input(state, half).with_automatic_input(member, half);
       }},
  };
  for (const Case& c : cases) {
    graph::ComputeGraph graph;
    const PipelineConfig config = c.build(graph, PipelineConfig(c.tiles));
    const auto compiled = pavo_codegen::pipeline_fixtures::compile(graph, config);
    if (c.refused) {
      EXPECT_EQ(compiled ? std::string("compiled") : compiled.error(), *c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error();
    EXPECT_TRUE(pavo_codegen::pipeline_fixtures::has_kernel_plan_or_unavailable(*compiled)) << c.name;
  }
}

// ---- What planning counts against what placement allocates --------------------

// Parameters `state` [2, 208] and `member` [208, 208], all inputs F16 and
// automatic on one tile. With `reads_member_after` the graph also has a host
// input x [208, x_columns] and outputs member × x after the first result, so
// the member is read as a left operand after serving as a right one.
struct MemberGraph {
  pavo_codegen::graph::ComputeGraph graph;
  PipelineConfig config{1};
};

MemberGraph member_graph(bool in_loop, std::uint32_t x_columns) {
  MemberGraph made;
  pavo_codegen::graph::ComputeGraph& graph = made.graph;
  const auto state = graph.parameter("state", TensorShape({2, 208})).value();
  const auto member = graph.parameter("member", TensorShape({208, 208})).value();
  const auto x = graph.host_input("x", TensorShape({208, x_columns})).value();
  graph::ValueId first = state;
  if (in_loop) {
    const auto sequence = graph.value_sequence("members", {member}).value();
    first = graph
                .repeat(1, {state}, {}, {sequence},
                        [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
                          auto next = region.gemm(arguments.carried.front(), arguments.iterated.front());
                          if (!next) return std::unexpected(next.error());
                          return std::vector<graph::ValueId>{*next};
                        })
                .value()
                .front();
  } else {
    first = graph.gemm(state, member).value();
  }
  EXPECT_TRUE(graph.set_outputs({first, graph.gemm(member, x).value()}).has_value());
  for (const graph::ValueId input : {state, member, x}) {
    made.config = std::move(made.config).with_automatic_input(input, Precision::F16());
  }
  return made;
}

// The member moves from the right operand's engine order to the left's
// through a row-major staging shard; the rearrangement counts that shard.
TEST(Lower, ARearrangementCountsTheStagingShardOfItsNewElementOrder) {
  const MemberGraph made = member_graph(false, 64);
  const auto carried = pavo_codegen::fixtures::carry_to_placement(made.graph, made.config);
  ASSERT_TRUE(carried.planned.has_value()) << debug_text(carried.planned.error());
  ASSERT_TRUE(carried.placed.has_value() && carried.placed->has_value());

  std::uint64_t counted = 0;
  for (const MidOperation& operation : carried.planned->operations) {
    if (operation.kind.get_if<MidOperationKind::Rearrange>() == nullptr) continue;
    counted = std::max(counted, operation.memory.temporary.standard);
    EXPECT_EQ(operation.memory.maximum_standard_temporary_allocation, operation.memory.temporary.standard);
  }
  std::uint64_t staged = 0;
  for (const pavo_codegen::low::LowShard& shard : (*carried.lowered)->shards) {
    if (shard.definition.get_if<pavo_codegen::low::ShardDefinition::Staging>() == nullptr) continue;
    staged = std::max<std::uint64_t>(staged, pavo_codegen::storage::shard_storage_bytes(shard).value());
  }
  EXPECT_EQ(staged, 208U * 208U * 2U);
  EXPECT_EQ(counted, staged);
}

// The (first, address, bytes) triples of a structural list "[(a, b, c), ...]".
std::vector<std::array<std::uint64_t, 3>> triples(const std::string& text) {
  std::vector<std::array<std::uint64_t, 3>> found;
  std::size_t at = 0;
  while ((at = text.find('(', at)) != std::string::npos) {
    std::array<std::uint64_t, 3> triple{};
    std::size_t next = at + 1;
    for (std::uint64_t& number : triple) {
      std::size_t used = 0;
      number = std::stoull(text.substr(next), &used);
      next += used + 2;  // past ", " or ")"
    }
    found.push_back(triple);
    at = next;
  }
  return found;
}

// The member iterated by a one-trip loop and read again after it. Planning
// counts every standard byte that placement holds when its request fails: the
// loop's carried storage in whole elements (the body's product demands them),
// the staging shard of the member's rearrangement and the rearranged member,
// and, during the loop, the body's values beside x. Placement still
// fails: its interleaved use reaches past the rounded interleaved peak that
// planning counts (the later 128 KiB product result cannot take the member's
// freed 112 KiB below x), which is fragmentation, not an uncounted byte.
TEST(Lower, CountsEveryStandardBytePlacementHoldsAroundALoop) {
  const MemberGraph made = member_graph(true, 240);
  diag::RecordingCollector collector(diag::Level::Error);
  const CarriedGraph carried = [&] {
    const diag::ScopedCollector scoped(collector);
    return pavo_codegen::fixtures::carry_to_placement(made.graph, made.config);
  }();
  ASSERT_TRUE(carried.planned.has_value()) << debug_text(carried.planned.error());
  const MemoryPeaks& peaks = carried.planned->peak_memory;

  const MidOperation& loop = carried.planned->operations.front();
  ASSERT_NE(loop.kind.get_if<MidRepeat>(), nullptr);
  // The body's product result in a whole element, and the row-major staging
  // shard through which the yield returns to the carried order.
  EXPECT_EQ(loop.memory.temporary, (MemoryUsage{.standard = 2U * 208U * 2U, .interleaved = 32'768}));

  ASSERT_TRUE(carried.placed.has_value());
  ASSERT_FALSE(carried.placed->has_value());
  const auto* out_of_memory = carried.placed->error().get_if<pavo_codegen::place::PlacementError::OutOfMemory>();
  ASSERT_NE(out_of_memory, nullptr);
  EXPECT_EQ(out_of_memory->memory_class, MemoryClass::Pavo21Standard);
  const std::vector<diag::Event> no_fit = events(collector, "tile allocation does not fit");
  ASSERT_EQ(no_fit.size(), 1U);
  std::uint64_t held = out_of_memory->bytes;
  for (const auto& [last, address, bytes] : triples(field(no_fit[0], "active"))) held += bytes;
  EXPECT_EQ(held, 16'384U + 208U * 208U * 2U + 114'688U);
  EXPECT_GE(peaks.standard, held);
  EXPECT_TRUE(peaks.fits_pavo21_with_budget(made.config.standard_memory_reservation_bytes,
                                            made.config.tile_memory_budget_bytes));
}

}  // namespace
