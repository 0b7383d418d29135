// The model-independent steps of plan application and the branch memory peak.
//
// A deferred claim looks for the streamed conversion (backwards) and the
// producer by linear scans of the branch's operations, only for a single-use
// input that streams dispatch slices; the memory peak walks the rest of the
// region once to collect the graph values still live and then hands the
// branch to the region's liveness walk.

#include "pavo_codegen/mid/plan/apply_plan.hpp"

#include <algorithm>
#include <ranges>
#include <set>
#include <string_view>

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

namespace {

// Target tag attached to every diagnostics event from plan application.
constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::mid";

bool is_streamed_conversion(const MidOperation& operation) {
  // A conversion counts as streamed when its output is materialised as dispatch slices rather than
  // complete.
  return operation.conversion_plan &&
         operation.conversion_plan->output.materialization == OperandMaterialization::DispatchSlices;
}

}  // namespace

namespace detail {

std::vector<MidValueId> planned_operation_inputs(const graph::Operation& operation,
                                                 const std::map<graph::ValueId, MidValueId>& values) {
  // Each graph input must already have a planned value, so operations have to be applied in source
  // order. An operation with no result fails the first expectation.
  pavo_support::expect(!operation.results.empty(), "plan application: the operation has no result");
  std::vector<MidValueId> planned;
  planned.reserve(operation.inputs.size());
  for (const graph::ValueId input : operation.inputs) {
    const auto entry = values.find(input);
    pavo_support::expect(entry != values.end(), "plan application: an operation input has no planned value");
    planned.push_back(entry->second);
  }
  return planned;
}

MidValueId streamed_source(MidValueId converted, std::size_t first_appended, std::vector<MidOperation>& operations) {
  // Nothing was appended since first_appended, so no conversion took place and the converted value
  // stands.
  if (operations.size() <= first_appended) return converted;
  MidOperation& last = operations.back();
  if (!is_streamed_conversion(last)) return converted;
  // The streamed conversion stays in the list but is costed at zero cycles, and its source is
  // returned in place of its output.
  last.estimated_cycles = 0;
  return last.inputs.front();
}

std::optional<DeferredClaim> deferred_claim(MidValueId unconverted, MidValueId converted, bool single_use,
                                            const OperandRequirement& requirement,
                                            std::span<const MidOperation> operations) {
  // Every condition must hold, so the two that cost nothing are asked before
  // the scans. A cast (with or without a rearrangement after it) materialises
  // the input, so only an unconverted input or one streamed conversion can
  // read through; the conversion is one of the last operations, so the scan
  // for it runs backwards.
  if (!single_use) return std::nullopt;
  if (requirement.materialization != OperandMaterialization::DispatchSlices) return std::nullopt;
  const auto streamed_from_unconverted = [&](const MidOperation& operation) {
    return operation.inputs.size() == 1 && operation.inputs.front() == unconverted &&
           operation.results.size() == 1 && operation.results.front() == converted &&
           is_streamed_conversion(operation);
  };
  // When converted equals unconverted no conversion was applied, so the scan is skipped. Otherwise
  // some single-input, single-result streamed conversion must turn unconverted into converted.
  if (unconverted != converted && std::ranges::none_of(operations | std::views::reverse, streamed_from_unconverted)) {
    return std::nullopt;
  }

  // The producer is the first operation whose only result is the unconverted value.
  const auto producer = std::ranges::find_if(operations, [&](const MidOperation& operation) {
    return operation.results.size() == 1 && operation.results.front() == unconverted;
  });
  if (producer == operations.end()) return std::nullopt;
  // A claim needs a producer with an operator plan that offers a deferred output.
  if (!producer->operator_plan || !producer->operator_plan->deferred_output) return std::nullopt;
  const DeferredOutputPlan& offer = *producer->operator_plan->deferred_output;
  // An offer naming an input index the producer lacks yields no claim. Otherwise the claim reads
  // that input of the producer.
  if (offer.source_input >= producer->inputs.size()) return std::nullopt;
  return DeferredClaim{.producer = unconverted, .source = producer->inputs[offer.source_input], .offer = offer};
}

void trace_costed_operator_plan(graph::OperationId source, std::uint64_t cycles, const OperatorDispatch& dispatch,
                                std::span<const TensorType> converted_types, const TensorType& result) {
  namespace diag = pavo_support::diag;
  // The fields are built inside the callback: source index, cycles, dispatch, and the input and
  // output layouts.
  diag::event(diag::Level::Trace, DIAGNOSTICS_TARGET, "costed operator plan", [&] {
    std::vector<Layout> input_layouts;
    input_layouts.reserve(converted_types.size());
    for (const TensorType& type : converted_types) input_layouts.push_back(type.format.layout);
    return diag::Fields{
        diag::field("source", source.index()),
        diag::field("cycles", cycles),
        diag::debug_field("dispatch", dispatch),
        diag::debug_field("input_layouts", input_layouts),
        diag::debug_field("output_layout", result.format.layout),
    };
  });
}

// Builds the operator's MidOperation from its plan and costs, appends it, and maps the graph
// result to the planned result.
void append_planned_operator(const graph::Operation& operation, Plan plan, std::vector<MidValueId> converted,
                             MidValueId result, MemoryEstimate memory, std::uint64_t cycles,
                             cost::ExchangeFootprint exchange,
                             std::vector<std::optional<DeferredInputPlan>> deferred_inputs,
                             std::map<graph::ValueId, MidValueId>& values, std::vector<MidOperation>& operations) {
  // The exchange row estimate is stored into the memory estimate before it is recorded.
  memory.exchange_row_bytes = exchange.estimated_row_bytes();

  // An offering operator costs nothing while its offer may still be claimed.
  if (plan.deferred_output) {
    // The offer keeps the real cycle count as unfused_cycles, while the operation itself records
    // zero.
    plan.deferred_output->unfused_cycles = cycles;
    cycles = 0;
  }

  // The kind is copied here because plan.operator_ is moved into the operator plan below.
  MidOperator op = plan.operator_;
  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = std::move(converted),
      .results = {result},
      .kind = std::move(op),
      .operator_plan =
          OperatorPlan{
              .operator_ = std::move(plan.operator_),
              .dispatch = std::move(plan.dispatch),
              .requirements = std::move(plan.requirements),
              .exchange = exchange,
              .deferred_output = plan.deferred_output,
              .deferred_inputs = std::move(deferred_inputs),
          },
      .conversion_plan = std::nullopt,
      .estimated_cycles = cycles,
      .memory = memory,
  });
  // insert_or_assign replaces any earlier mapping for this graph value.
  values.insert_or_assign(operation.results.front(), result);
}

}  // namespace detail

// The live set is the required outputs plus the graph inputs of every source operation after
// operation_index. At the last index only the required outputs remain.
std::set<graph::ValueId> beam_live_after(std::span<const graph::Operation> source, std::size_t operation_index,
                                         std::span<const graph::ValueId> required_outputs,
                                         const graph::ComputeGraph& graph) {
  pavo_support::expect(operation_index < source.size(), "branch memory peak: operation index outside the region");
  std::set<graph::ValueId> live(required_outputs.begin(), required_outputs.end());
  // source.subspan(operation_index + 1) stays within the span because the expectation above keeps
  // operation_index below its size.
  for (const graph::Operation& later : source.subspan(operation_index + 1)) {
    for (const graph::ValueId input : operation_graph_inputs(later, graph)) live.insert(input);
  }
  return live;
}

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                             std::span<const graph::Operation> source, std::size_t operation_index,
                             std::span<const graph::ValueId> required_outputs, const graph::ComputeGraph& graph,
                             const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity) {
  // Each call gets a fresh cache. The overload below lets callers share one across calls.
  estimate::ShardBytesCache shard_bytes;
  return beam_memory_peak(branch, initial, beam_live_after(source, operation_index, required_outputs, graph),
                          allocation_multiplicity, shard_bytes);
}

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                             const std::set<graph::ValueId>& live_after,
                             const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity,
                             estimate::ShardBytesCache& shard_bytes) {
  std::vector<MidValueId> live_planned;
  live_planned.reserve(live_after.size());
  for (const graph::ValueId value : live_after) {
    // Live graph values this branch has not planned are left out.
    if (const auto planned = branch.values.find(value); planned != branch.values.end()) {
      live_planned.push_back(planned->second);
    }
  }

  estimate::AllocationMultiplicity multiplicity;
  // An empty map skips the pass. Otherwise each branch value whose origin has a multiplicity gets
  // that count under its own mid value id.
  if (!allocation_multiplicity.empty()) {
    for (const MidValue& value : branch.state.values) {
      if (const auto copies = allocation_multiplicity.find(value.origin); copies != allocation_multiplicity.end()) {
        multiplicity.emplace(value.id, copies->second);
      }
    }
  }
  // The peak is computed over the branch's operations from the initial values, with the planned
  // live values kept to the end.
  return estimate::region_peak_memory_with_multiplicity(initial, branch.operations, live_planned, branch.state.values,
                                                        multiplicity, shard_bytes);
}

}  // namespace pavo_codegen::mid
