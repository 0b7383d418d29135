#pragma once
// The interface through which planning prices work. A cost model is any type
// that satisfies the CostModel concept (resolved at build time; there is no
// virtual dispatch). It must answer three questions itself (operator cycles,
// cast cycles, rearrangement cost); three more have provided answers here that
// a model may replace by declaring a member of the same name and signature:
//
//   operator_transition_cycles   operator cycles plus the conversions streamed into it
//   operator_exchange_footprint  the zero footprint
//   deferred_input_cycles        the producer's cycles unchanged
//
// Always ask those three through the free functions below
// (cost::operator_transition_cycles(model, ...) and so on): they pick the
// model's own member when it has one and the provided body otherwise. The
// provided bodies call back into the model they run on, so when they run on a
// wrapper (MemoizedCostModel) its cache answers their conversion questions.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "pavo_codegen/cost/records/cost_records.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// The three operations every cost model answers itself. Operators are taken
// by value, everything else by reference for the duration of the call;
// inputs are the tensor types in operand order.
template <typename Model>
concept CostModel = requires(const Model& model, const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                             const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                             const mid::TensorType& tensor, mid::Precision precision, const graph::TensorShape& shape,
                             const mid::Layout& from, const mid::Layout& to) {
  { model.operator_cycles(op, dispatch, requirements, inputs, tensor) } -> std::same_as<std::uint64_t>;
  { model.cast_cycles(tensor, precision) } -> std::same_as<std::uint64_t>;
  { model.rearrangement_cost(shape, precision, from, to) } -> std::same_as<RearrangementCost>;
};

// ---- which provided operations a model replaces ----------------------------

template <typename Model>
concept ReplacesOperatorTransitionCycles =
    requires(const Model& model, const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
             const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> source_inputs,
             std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
      {
        model.operator_transition_cycles(op, dispatch, requirements, source_inputs, inputs, output)
      } -> std::same_as<std::uint64_t>;
    };

// A model that can remember work between the questions of one planning run:
// it names a default-constructible PlanningCache and answers operator_cycles
// and operator_exchange_footprint with one passed in, exactly as it answers
// them without. The memoising wrapper keeps one cache per run and hands it in.
template <typename Model>
concept KeepsPlanningCache =
    std::default_initializable<typename Model::PlanningCache> &&
    requires(const Model& model, const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
             const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
             const mid::TensorType& output, typename Model::PlanningCache& cache) {
      { model.operator_cycles(op, dispatch, requirements, inputs, output, cache) } -> std::same_as<std::uint64_t>;
      {
        model.operator_exchange_footprint(op, dispatch, requirements, inputs, output, cache)
      } -> std::same_as<ExchangeFootprint>;
    };

template <typename Model>
concept ReplacesOperatorExchangeFootprint =
    requires(const Model& model, const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
             const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
             const mid::TensorType& output) {
      { model.operator_exchange_footprint(op, dispatch, requirements, inputs, output) } -> std::same_as<ExchangeFootprint>;
    };

template <typename Model>
concept ReplacesDeferredInputCycles =
    requires(const Model& model, mid::DeferredTransform transform, const mid::TensorType& tensor,
             const mid::OperatorDispatch& dispatch, std::uint64_t cycles) {
      { model.deferred_input_cycles(transform, tensor, tensor, tensor, dispatch, cycles) } -> std::same_as<std::uint64_t>;
    };

// ---- the provided bodies ----------------------------------------------------

// The operator's cycles on the inputs it receives, plus, for every position
// where source input, received input and operand requirement all exist, the
// rearrangement cycles from the source's layout to the input's layout when the
// requirement streams dispatch slices and the layouts differ. Complete
// operands add nothing here: their conversions are operations of their own.
template <CostModel Model>
[[nodiscard]] std::uint64_t provided_operator_transition_cycles(const Model& model, mid::MidOperator op,
                                                                const mid::OperatorDispatch& dispatch,
                                                                const mid::OperatorRequirements& requirements,
                                                                std::span<const mid::TensorType> source_inputs,
                                                                std::span<const mid::TensorType> inputs,
                                                                const mid::TensorType& output) {
  std::uint64_t total = model.operator_cycles(std::move(op), dispatch, requirements, inputs, output);
  const std::size_t paired = std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
  for (std::size_t i = 0; i < paired; ++i) {
    const mid::TensorType& source = source_inputs[i];
    const mid::TensorType& input = inputs[i];
    const bool streamed = requirements.inputs[i].materialization == mid::OperandMaterialization::DispatchSlices;
    if (!streamed || source.format.layout == input.format.layout) continue;
    const RearrangementCost conversion =
        model.rearrangement_cost(input.shape, input.format.precision, source.format.layout, input.format.layout);
    total = pavo_support::saturating_add_u64(total, conversion.cycles);
  }
  return total;
}

[[nodiscard]] constexpr ExchangeFootprint provided_operator_exchange_footprint() noexcept { return {}; }

[[nodiscard]] constexpr std::uint64_t provided_deferred_input_cycles(std::uint64_t producer_cycles) noexcept {
  return producer_cycles;
}

// ---- the entry points -------------------------------------------------------

// Cycles of the operator plus the conversions streamed into it. `source_inputs`
// are the input types as the producers deliver them, `inputs` as the operator
// receives them.
template <CostModel Model>
[[nodiscard]] std::uint64_t operator_transition_cycles(const Model& model, mid::MidOperator op,
                                                       const mid::OperatorDispatch& dispatch,
                                                       const mid::OperatorRequirements& requirements,
                                                       std::span<const mid::TensorType> source_inputs,
                                                       std::span<const mid::TensorType> inputs,
                                                       const mid::TensorType& output) {
  if constexpr (ReplacesOperatorTransitionCycles<Model>) {
    return model.operator_transition_cycles(std::move(op), dispatch, requirements, source_inputs, inputs, output);
  } else {
    return provided_operator_transition_cycles(model, std::move(op), dispatch, requirements, source_inputs, inputs,
                                               output);
  }
}

// The exchange shape of an operator plan.
template <CostModel Model>
[[nodiscard]] ExchangeFootprint operator_exchange_footprint(const Model& model, mid::MidOperator op,
                                                           const mid::OperatorDispatch& dispatch,
                                                           const mid::OperatorRequirements& requirements,
                                                           std::span<const mid::TensorType> inputs,
                                                           const mid::TensorType& output) {
  if constexpr (ReplacesOperatorExchangeFootprint<Model>) {
    return model.operator_exchange_footprint(std::move(op), dispatch, requirements, inputs, output);
  } else {
    return provided_operator_exchange_footprint();
  }
}

// The producer's cycles when its output is read through `transform` by the
// consumer instead of being materialised. `source` is the producer's
// untransformed output type, `logical_output` the type the transform presents.
template <CostModel Model>
[[nodiscard]] std::uint64_t deferred_input_cycles(const Model& model, mid::DeferredTransform transform,
                                                  const mid::TensorType& source, const mid::TensorType& logical_output,
                                                  const mid::TensorType& consumer_input,
                                                  const mid::OperatorDispatch& consumer_dispatch,
                                                  std::uint64_t producer_cycles) {
  if constexpr (ReplacesDeferredInputCycles<Model>) {
    return model.deferred_input_cycles(transform, source, logical_output, consumer_input, consumer_dispatch,
                                       producer_cycles);
  } else {
    return provided_deferred_input_cycles(producer_cycles);
  }
}

}  // namespace pavo_codegen::cost
