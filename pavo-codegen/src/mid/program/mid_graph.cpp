/*
 * Writes debug text for operator plans, conversion dispatch modes and mid-level operation kinds,
 * and validates an operator plan by passing its parts to `validate_operator_plan`.
 */
#include "pavo_codegen/mid/program/mid_graph.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void OperatorPlan::write_debug(std::string& out) const {
  // Fields are written in a fixed order under the name OperatorPlan, ending with the deferred
  // output and inputs.
  pavo_support::DebugStruct(out, "OperatorPlan")
      .field("operator", operator_)
      .field("dispatch", dispatch)
      .field("requirements", requirements)
      .field("exchange", exchange)
      .field("deferred_output", deferred_output)
      .field("deferred_inputs", deferred_inputs)
      .finish();
}

std::expected<void, OperatorPlanError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
  // The plan's own count of input requirements goes in alongside the actual input types and
  // output, so the shared check sees both.
  return validate_operator_plan(operator_, dispatch, requirements.inputs.size(), inputs, output);
}

void write_debug(std::string& out, ConversionDispatch dispatch) {
  switch (dispatch) {
    case ConversionDispatch::Local:
      out += "Local";
      return;
    case ConversionDispatch::Intersections:
      out += "Intersections";
      return;
  }
}

void MidOperationKind::write_debug(std::string& out) const {
  // Each tag reads its matching alternative, so `get_if` is not null here. Operator and Repeat are
  // wrapped as one-field tuples named after the tag, while CastPrecision and Rearrange write their
  // own text.
  switch (tag()) {
    case Tag::Operator:
      pavo_support::write_debug_tuple1(out, "Operator", *get_if<MidOperator>());
      return;
    case Tag::CastPrecision:
      get_if<CastPrecision>()->write_debug(out);
      return;
    case Tag::Rearrange:
      get_if<Rearrange>()->write_debug(out);
      return;
    case Tag::Repeat:
      pavo_support::write_debug_tuple1(out, "Repeat", *get_if<MidRepeat>());
      return;
  }
}

}  // namespace pavo_codegen::mid
