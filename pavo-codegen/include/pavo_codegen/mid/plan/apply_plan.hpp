#pragma once
// Applying a selected plan to one beam branch, and the branch's running
// memory peaks.
//
// apply_selected_plan turns a generated Plan into planned program content:
// every input is brought to the format the plan requires (ensure_format), the
// result becomes a fresh value, the operator is priced (conversions streamed
// into it included), an input may read its producer's deferred output instead
// of a materialised value, and the operator's exchange footprint and memory
// are estimated. It only appends, apart from retargeting automatic inputs,
// zeroing a streamed conversion made in the same call, and mapping the graph
// result to its new value.
//
// Conversions are never shared between readers: an operation that reads a
// graph value in another format converts again from the unconverted value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/plan/ensure_format.hpp"
#include "pavo_codegen/mid/plan/plan.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

namespace detail {

// The planned value of every input of `operation`, in operand order. An input
// without a planned value, or an operation without results, breaks an
// invariant of the caller.
[[nodiscard]] std::vector<MidValueId> planned_operation_inputs(const graph::Operation& operation,
                                                              const std::map<graph::ValueId, MidValueId>& values);

// The value an input is delivered as after ensure_format appended the
// operations from `first_appended` on: when the last of them is a streamed
// conversion (its output materialised per dispatch slice), its cycles become 0
// (the consumer's transition cycles count it) and its input is the source;
// otherwise the converted value itself.
[[nodiscard]] MidValueId streamed_source(MidValueId converted, std::size_t first_appended,
                                         std::vector<MidOperation>& operations);

// A consumer input that may read its producer's deferred output.
struct DeferredClaim {
  MidValueId producer;  // the unconverted (offered) value
  MidValueId source;    // the producer's input the consumer reads instead
  DeferredOutputPlan offer;
};

// The claim of input `unconverted` (delivered as `converted`) on its
// producer's offer, when all hold, in this order: the input was not converted
// or was converted by one streamed conversion straight from `unconverted`;
// the input has a single use; the requirement streams dispatch slices; some
// operation writes exactly [unconverted] (the first is the producer); the
// producer offers a deferred output; the producer has the offer's source input.
[[nodiscard]] std::optional<DeferredClaim> deferred_claim(MidValueId unconverted, MidValueId converted,
                                                          bool single_use, const OperandRequirement& requirement,
                                                          std::span<const MidOperation> operations);

// The TRACE event "costed operator plan" (target pavo_codegen::mid); its
// fields are computed only when the event is enabled.
void trace_costed_operator_plan(graph::OperationId source, std::uint64_t cycles, const OperatorDispatch& dispatch,
                                std::span<const TensorType> converted_types, const TensorType& result);

// The operator's memory estimate (estimate::operator_memory_estimate), from
// the model where it keeps one per plan.
template <cost::CostModel Model>
[[nodiscard]] MemoryEstimate planned_operator_memory(const Model& costs, const Plan& plan,
                                                     std::span<const TensorType> converted_types,
                                                     const TensorType& result_type) {
  if constexpr (requires {
                  costs.operator_memory_estimate(plan.operator_, plan.dispatch, plan.requirements, converted_types,
                                                 result_type);
                }) {
    return costs.operator_memory_estimate(plan.operator_, plan.dispatch, plan.requirements, converted_types,
                                          result_type);
  } else {
    return estimate::operator_memory_estimate(plan.dispatch, plan.requirements, converted_types, result_type);
  }
}

// Takes the operator's memory estimate `memory` (setting the footprint's
// exchange-row bytes), moves an offering plan's cycles into its offer,
// appends the finished operation and maps the graph result to `result`.
void append_planned_operator(const graph::Operation& operation, Plan plan, std::vector<MidValueId> converted,
                             MidValueId result, MemoryEstimate memory, std::uint64_t cycles,
                             cost::ExchangeFootprint exchange,
                             std::vector<std::optional<DeferredInputPlan>> deferred_inputs,
                             std::map<graph::ValueId, MidValueId>& values, std::vector<MidOperation>& operations);

}  // namespace detail

// Applies `plan` to `operation` (result shape `output_shape`) on the branch
// made of `values`, `state` and `operations`. `single_use_inputs` holds one
// flag per operation input, true when its graph value has exactly one use in
// the region (a missing flag counts as false). Inputs and input requirements
// are paired up to the shorter of the two. Never fails; an input without a
// planned value or an operation without results is an expectation failure.
//
// The operator costs the model's transition cycles (streamed conversions
// included) plus the fused cycles of every claimed deferred input; a plan
// that offers its own output stores that total as the offer's unfused cycles
// and costs 0 until the offer turns out unclaimed (see branch_score.hpp).
template <cost::CostModel Model>
void apply_selected_plan(const graph::Operation& operation, graph::TensorShape output_shape, Plan plan,
                         const std::vector<bool>& single_use_inputs, const Model& costs,
                         std::map<graph::ValueId, MidValueId>& values, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  const std::vector<MidValueId> unconverted = detail::planned_operation_inputs(operation, values);
  const std::size_t paired = std::min(unconverted.size(), plan.requirements.inputs.size());

  std::vector<TensorType> source_types;
  std::vector<MidValueId> converted;
  source_types.reserve(paired);
  converted.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    const OperandRequirement& requirement = plan.requirements.inputs[i];
    const std::size_t first_appended = operations.size();
    const MidValueId value = ensure_format(unconverted[i], requirement.format, requirement.materialization,
                                           operation.id, costs, state, operations);
    const MidValueId source = detail::streamed_source(value, first_appended, operations);
    source_types.push_back(state.get(source).tensor_type);
    converted.push_back(value);
  }

  // Fresh storage whatever the plan's aliasing says; the aliasing travels on
  // to tile lowering in the requirements.
  const MidValueId result =
      state.value(operation.results.front(), TensorType(std::move(output_shape), plan.requirements.output.format));
  const TensorType result_type = state.get(result).tensor_type;
  std::vector<TensorType> converted_types;
  converted_types.reserve(converted.size());
  for (const MidValueId value : converted) converted_types.push_back(state.get(value).tensor_type);

  std::uint64_t cycles = cost::operator_transition_cycles(costs, plan.operator_, plan.dispatch, plan.requirements,
                                                          source_types, converted_types, result_type);

  std::vector<std::optional<DeferredInputPlan>> deferred_inputs(converted.size());
  for (std::size_t i = 0; i < converted.size(); ++i) {
    const bool single_use = i < single_use_inputs.size() && single_use_inputs[i];
    const auto claim =
        detail::deferred_claim(unconverted[i], converted[i], single_use, plan.requirements.inputs[i], operations);
    if (!claim) continue;
    const std::uint64_t fused =
        cost::deferred_input_cycles(costs, claim->offer.transform, state.get(claim->source).tensor_type,
                                    state.get(unconverted[i]).tensor_type, converted_types[i], plan.dispatch,
                                    claim->offer.unfused_cycles);
    cycles = pavo_support::saturating_add_u64(cycles, fused);
    deferred_inputs[i] =
        DeferredInputPlan{.producer = claim->producer, .source = claim->source, .transform = claim->offer.transform};
  }

  detail::trace_costed_operator_plan(operation.id, cycles, plan.dispatch, converted_types, result_type);

  cost::ExchangeFootprint exchange = cost::operator_exchange_footprint(costs, plan.operator_, plan.dispatch,
                                                                       plan.requirements, converted_types, result_type);
  MemoryEstimate memory = detail::planned_operator_memory(costs, plan, converted_types, result_type);
  detail::append_planned_operator(operation, std::move(plan), std::move(converted), result, memory, cycles, exchange,
                                  std::move(deferred_inputs), values, operations);
}

// The running memory peaks of `branch` after the operation at
// `operation_index` of the region's operations `source`: the values live from
// here on are the planned values of the graph inputs of every later operation
// (a later repeat keeps every member of its iterated sequences live) and of
// `required_outputs`; `initial` is live on entry; `allocation_multiplicity`
// gives the copies of a graph value's allocations. An index outside `source`
// breaks an invariant.
[[nodiscard]] MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                                           std::span<const graph::Operation> source, std::size_t operation_index,
                                           std::span<const graph::ValueId> required_outputs,
                                           const graph::ComputeGraph& graph,
                                           const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity);

// The graph values beam_memory_peak keeps live after the operation at
// `operation_index`: the graph inputs of every later operation and
// `required_outputs`. An index outside `source` breaks an invariant.
[[nodiscard]] std::set<graph::ValueId> beam_live_after(std::span<const graph::Operation> source,
                                                       std::size_t operation_index,
                                                       std::span<const graph::ValueId> required_outputs,
                                                       const graph::ComputeGraph& graph);

// beam_memory_peak with the values live from here on already found by
// beam_live_after, so that the many expansions of one operation share them,
// and the values' shard sizes taken from `shard_bytes`, which the search
// keeps for all its walks.
[[nodiscard]] MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                                           const std::set<graph::ValueId>& live_after,
                                           const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity,
                                           estimate::ShardBytesCache& shard_bytes);

}  // namespace pavo_codegen::mid
