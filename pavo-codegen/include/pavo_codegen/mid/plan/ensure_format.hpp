#pragma once
// Explicit format conversions. Planning never lets an operator read a value
// in a format other than the one its plan requires; ensure_format is the one
// place that makes the difference explicit, as at most two appended
// operations: a precision cast in the value's own layout, then a layout
// rearrangement at the target precision.
//
// An automatic input (a graph input given only a precision) is first offered
// the target layout: the first request for it always ends its automatic
// status, also when its layout already matched, and from then on every reader
// of the branch sees that layout. Infeasible conversions are not rejected
// here; the cost model prices them out.

#include <cstdint>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::mid {

namespace detail {

// Appends to `state` the value of `input` cast to `to` (same shape and
// layout, same origin and storage group) and to `operations` the cast that
// makes it: dispatch Local, Complete requirements with alignment 8, the given
// cycles and the memory of a conversion. Returns the new value.
MidValueId append_cast(MidValueId input, Precision to, std::uint64_t cycles, graph::OperationId source,
                       LoweringState& state, std::vector<MidOperation>& operations);

// Appends the value of `input` moved to layout `to` and the rearrangement
// that makes it: dispatch Intersections, the output requirement carrying
// `materialization`, the price's cycles, and the memory of a conversion whose
// exchange-row bytes are the price's. Returns the new value.
MidValueId append_rearrangement(MidValueId input, Layout to, cost::RearrangementCost price,
                                OperandMaterialization materialization, graph::OperationId source,
                                LoweringState& state, std::vector<MidOperation>& operations);

}  // namespace detail

// The value holding `value`'s content in format `target`:
//   1. an automatic input is retargeted to the target layout; if its
//      precision already matches it comes back unchanged, with nothing appended;
//   2. if the precision differs, a cast (priced by the model's cast_cycles)
//      is appended in the current layout;
//   3. if the layout differs, a rearrangement (priced by the model's
//      rearrangement_cost at the target precision) is appended, its output
//      materialised as `materialization` says.
// Conversions name `source` as the operation they were made for. A value
// already in the target format comes back unchanged. A value unknown to the
// state breaks an invariant (expectation failure). Never fails otherwise.
template <cost::CostModel Model>
MidValueId ensure_format(MidValueId value, TensorFormat target, OperandMaterialization materialization,
                         graph::OperationId source, const Model& costs, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  if (state.retarget_automatic_input(value, target.layout) &&
      state.get(value).tensor_type.format.precision == target.precision) {
    return value;
  }

  MidValueId current = value;
  if (const TensorType& type = state.get(current).tensor_type; type.format.precision != target.precision) {
    const std::uint64_t cycles = costs.cast_cycles(type, target.precision);
    current = detail::append_cast(current, target.precision, cycles, source, state, operations);
  }
  if (const TensorType& type = state.get(current).tensor_type; type.format.layout != target.layout) {
    // The cast, if any, already ran: the data moves at the target precision.
    const cost::RearrangementCost price =
        costs.rearrangement_cost(type.shape, type.format.precision, type.format.layout, target.layout);
    current = detail::append_rearrangement(current, std::move(target.layout), price, materialization, source, state,
                                           operations);
  }
  return current;
}

}  // namespace pavo_codegen::mid
