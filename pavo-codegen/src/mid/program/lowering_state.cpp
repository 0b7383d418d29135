/*
 * LoweringState keeps a table of mid-level values indexed by identifier, and only appends to it
 * here. `value` adds an entry that is its own storage group; `value_in_storage_group` and
 * `derived_value` add entries that share an existing group, and `derived_value` also passes
 * parameter membership from source to result. `get` checks bounds before reading.
 * `retarget_automatic_input` changes a value's layout at most once, taking it out of the automatic
 * set. The free functions look up mid values for graph values and list an operation's graph
 * inputs, adding the members of each sequence a Repeat iterates.
 */
#include "pavo_codegen/mid/program/lowering_state.hpp"

#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

MidValueId LoweringState::value(graph::ValueId origin, TensorType tensor_type) {
  // The identifier is the entry's position in the table, so `get` can index by it directly.
  const MidValueId id = mid_value_id_at(values.size());
  // A fresh value is its own storage group; `value_in_storage_group` overwrites this right after.
  values.push_back(MidValue{.id = id, .tensor_type = std::move(tensor_type), .origin = origin, .storage_group = id});
  return id;
}

MidValueId LoweringState::value_in_storage_group(graph::ValueId origin, TensorType tensor_type,
                                                 MidValueId storage_group) {
  const MidValueId id = value(origin, std::move(tensor_type));
  // `back()` is the entry `value` just appended, because it always pushes at the end.
  values.back().storage_group = storage_group;
  return id;
}

MidValueId LoweringState::derived_value(MidValueId source, TensorType tensor_type) {
  const MidValue& source_value = get(source);
  const graph::ValueId origin = source_value.origin;
  const MidValueId storage_group = source_value.storage_group;
  // Parameter membership follows derivation, so a chain of values derived from a parameter stays
  // in `parameter_values` at every step.
  const bool parameter = parameter_values.contains(source);
  // `source_value` may dangle once the table grows.
  const MidValueId id = value_in_storage_group(origin, std::move(tensor_type), storage_group);
  if (parameter) parameter_values.insert(id);
  return id;
}

const MidValue& LoweringState::get(MidValueId id) const {
  // An identifier beyond the table fails this expectation instead of reading out of range.
  pavo_support::expect(id.index() < values.size(), "mid-level value identifier beyond the value table");
  return values[id.index()];
}

bool LoweringState::retarget_automatic_input(MidValueId value, Layout layout) {
  const auto automatic = automatic_inputs.find(value);
  // Only values still in `automatic_inputs` can be retargeted, so a second call for the same value
  // returns false.
  if (automatic == automatic_inputs.end()) return false;
  pavo_support::expect(value.index() < values.size(), "mid-level value identifier beyond the value table");
  // Nothing changes before this line.
  automatic_inputs.erase(automatic);
  // Only the layout is replaced; precision and the rest of the tensor type stay as they were.
  values[value.index()].tensor_type.format.layout = std::move(layout);
  return true;
}

std::expected<MidValueId, LoweringError> lookup(const std::map<graph::ValueId, MidValueId>& values,
                                                graph::ValueId value) {
  const auto found = values.find(value);
  // A graph value with no mid-level counterpart becomes an UnknownValue error that carries the
  // graph identifier.
  if (found == values.end()) return std::unexpected(LoweringError::UnknownValue{value});
  return found->second;
}

std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> inputs = operation.inputs;
  const graph::Repeat* repeat = operation.kind.get_if<graph::Repeat>();
  // Operations other than Repeat keep exactly their own inputs.
  if (repeat == nullptr) return inputs;

  // A sequence's identifier is its position in the graph's sequence list.
  const std::vector<graph::ValueSequence>& sequences = graph.sequences();
  for (const graph::ValueSequenceId id : repeat->iterated_inputs) {
    // Both the bounds and the stored identifier are checked, so a sequence list whose positions
    // and identifiers disagree is rejected.
    pavo_support::expect(id.index() < sequences.size() && sequences[id.index()].id == id,
                         "repeat iterates a value sequence that the graph does not hold");
    const std::vector<graph::ValueId>& members = sequences[id.index()].values;
    // Ordinary inputs come first, then members in the order of `iterated_inputs`, with duplicates
    // kept: inputs {a} with sequences {b, c} and {d} give {a, b, c, d}.
    inputs.insert(inputs.end(), members.begin(), members.end());
  }
  return inputs;
}

}  // namespace pavo_codegen::mid
