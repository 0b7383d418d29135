/*
 * Builds a compute graph step by step: host inputs and parameters draw fresh value ids and record
 * their shapes, value sequences group existing same-shaped values, and each operation method
 * routes through inferred_result. inferred_result hands the graph's operation list, value set,
 * shape map and its two counters to append_inferred, which infers the result shape and appends the
 * operation. input, value_sequence, set_outputs and inferred_result first call
 * expect_not_building, so nothing can change through them while a repeat body borrows the
 * counters. Equality and the debug text cover the same nine fields, counters included.
 */
#include "pavo_codegen/graph/compute_graph.hpp"

#include <tuple>
#include <utility>

#include "builder_steps.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::graph {

// Host inputs and parameters differ only in the kind stored on the input record; both take the
// same path through input.
std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string_view name, TensorShape shape) {
  return input(name, GraphInputKind::Host, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string_view name, TensorShape shape) {
  return input(name, GraphInputKind::Parameter, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::input(std::string_view name, GraphInputKind kind,
                                                       TensorShape shape) {
  expect_not_building();
  auto owned = nonempty(name);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // Draws exactly one id from the shared value counter, so input ids and operation result ids
  // never collide.
  const ValueId value = allocate_values(next_value_, 1).front();
  values_.insert(value);
  // The shape is copied into the map before the input record takes it by move; reversing the two
  // steps would store a moved-from shape.
  shapes_.emplace(value, shape);
  inputs_.push_back(GraphInput{std::move(*owned), kind, value, std::move(shape)});
  return value;
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string_view name,
                                                                        std::vector<ValueId> values) {
  expect_not_building();
  auto owned = nonempty(name);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // Fails before anything is stored if any listed value is unknown to this graph.
  if (auto known = validate_inputs(values_, values); !known) return std::unexpected(known.error());
  // An empty sequence is accepted and skips the shape check, because there is no first shape to
  // compare against.
  if (!values.empty()) {
    const TensorShape& first = shapes_.at(values.front());
    for (std::size_t entry = 0; entry < values.size(); ++entry) {
      // Entry 0 always matches itself, so the first error this can report is for entry 1. For
      // example, shapes [4,8], [4,8], [2,8] fail with entry 2.
      if (shapes_.at(values[entry]) != first) return std::unexpected(GraphError::SequenceShape{entry});
    }
  }
  // Overflow of the sequence counter goes through expect rather than being returned as a
  // GraphError.
  pavo_support::expect(counter_has_room(next_sequence_, 1), "value sequence identifier counter overflowed");
  // The id's index equals the sequence's position in sequences_; repeat_with_body relies on this
  // when it looks sequences up by index.
  const ValueSequenceId id = ValueSequenceId::from_index(next_sequence_++);
  sequences_.push_back(ValueSequence{id, std::move(*owned), std::move(values)});
  return id;
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::gemm_with_options(ValueId left, ValueId right,
                                                                   GemmOptions options) {
  // The options convert to the operation kind; the same path serves every inferred operation.
  return inferred_result(options, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId input) { return inferred_result(Gelu{}, {input}); }

std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return inferred_result(AddOptions{}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId input, std::uint32_t heads) {
  return inferred_result(SplitHeadsOptions{heads}, {input});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(ValueId query, ValueId key,
                                                                              ValueId value,
                                                                              AttentionOptions options) {
  return inferred_result(options, {query, key, value});
}

std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> outputs) {
  expect_not_building();
  // On failure the previous outputs stay in place; on success they are replaced wholesale, not
  // appended.
  if (auto known = validate_inputs(values_, outputs); !known) return known;
  outputs_ = std::move(outputs);
  return {};
}

// Returns null for ids this graph never recorded. The pointer refers into a std::map, so later
// insertions do not invalidate it.
const TensorShape* ComputeGraph::value_shape(ValueId value) const {
  const auto found = shapes_.find(value);
  return found == shapes_.end() ? nullptr : &found->second;
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  expect_not_building();
  // The sink gives append_inferred access to this graph's containers and counters, so new
  // operations and result ids land directly in the graph.
  return append_inferred(OperationSink{operations_, values_, shapes_, next_operation_, next_value_},
                         std::move(kind), std::move(inputs));
}

// Takes the result shapes from the caller instead of inferring them, which is how Repeat
// operations, rejected by infer_shape, get added. Unlike inferred_result it does not check
// expect_not_building.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::operation(OperationKind kind,
                                                                        std::vector<ValueId> inputs,
                                                                        std::vector<TensorShape> result_shapes) {
  return append_operation(OperationSink{operations_, values_, shapes_, next_operation_, next_value_},
                          std::move(kind), std::move(inputs), std::move(result_shapes));
}

void ComputeGraph::expect_not_building() const {
  pavo_support::expect(!building_body_, "the graph cannot change while a repeat body is being built");
}

// The counters are part of equality. Two graphs with identical operations still differ if one
// consumed ids, for example in a repeat that failed after drawing its argument ids.
bool operator==(const ComputeGraph& left, const ComputeGraph& right) {
  const auto fields = [](const ComputeGraph& graph) {
    return std::tie(graph.inputs_, graph.sequences_, graph.operations_, graph.outputs_, graph.values_,
                    graph.shapes_, graph.next_operation_, graph.next_value_, graph.next_sequence_);
  };
  return fields(left) == fields(right);
}

void ComputeGraph::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ComputeGraph")
      .field("inputs", inputs_)
      .field("sequences", sequences_)
      .field("operations", operations_)
      .field("outputs", outputs_)
      .field("values", values_)
      .field("shapes", shapes_)
      .field("next_operation", next_operation_)
      .field("next_value", next_value_)
      .field("next_sequence", next_sequence_)
      .finish();
}

}  // namespace pavo_codegen::graph
