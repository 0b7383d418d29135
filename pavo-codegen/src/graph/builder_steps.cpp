/*
 * Validates inputs and draws identifiers to append operations to an OperationSink. append_inferred
 * checks the inputs and infers a single result shape, then hands off to append_operation.
 * append_operation checks both counters before drawing an operation identifier and one value
 * identifier per result. It then records each result in the sink's value set and shape map and
 * appends the operation. Identifiers come from 32-bit counters that stop at their largest value.
 */
#include "builder_steps.hpp"

#include <limits>
#include <utility>

#include "pavo_codegen/graph/shape_inference.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::graph {

namespace {
// No counter hands out this value; counter_has_room measures the room below it.
constexpr std::uint32_t kCounterEnd = std::numeric_limits<std::uint32_t>::max();
}  // namespace

std::expected<std::string, GraphError> nonempty(std::string_view name) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  return std::string(name);
}

std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values,
                                                std::span<const ValueId> inputs) {
  for (const ValueId input : inputs) {
    if (!values.contains(input)) return std::unexpected(GraphError::UnknownValue{input});
  }
  return {};
}

// A counter stops at its largest value: drawing that number would leave no
// representable next value, so the last identifier ever handed out is one below it.
bool counter_has_room(std::uint32_t next, std::size_t count) noexcept {
  // For example, next 4294967290 leaves room for 5: a count of 5 passes, hands out 4294967290 to
  // 4294967294 and leaves the counter at kCounterEnd, while a count of 6 fails.
  return count <= static_cast<std::size_t>(kCounterEnd - next);
}

std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count) {
  pavo_support::expect(counter_has_room(next_value, count), "value identifier counter overflowed");
  std::vector<ValueId> ids;
  ids.reserve(count);
  // Post-increment hands out the counter's current value, so the first identifier equals
  // next_value on entry.
  for (std::size_t i = 0; i < count; ++i) ids.push_back(ValueId::from_index(next_value++));
  return ids;
}

std::expected<std::vector<ValueId>, GraphError> append_operation(const OperationSink& sink,
                                                                  OperationKind kind,
                                                                  std::vector<ValueId> inputs,
                                                                  std::vector<TensorShape> result_shapes) {
  // Unknown inputs are rejected before any counter is checked or anything in the sink changes.
  if (auto known = validate_inputs(sink.values, inputs); !known) return std::unexpected(known.error());
  // Both counters are checked before either moves, so an exhausted counter
  // leaves the sink unchanged.
  pavo_support::expect(counter_has_room(sink.next_operation, 1), "operation identifier counter overflowed");
  pavo_support::expect(counter_has_room(sink.next_value, result_shapes.size()),
                       "value identifier counter overflowed");
  // If reserving throws, it does so before either counter moves.
  sink.operations.reserve(sink.operations.size() + 1);

  const OperationId id = OperationId::from_index(sink.next_operation++);
  std::vector<ValueId> results = allocate_values(sink.next_value, result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each result joins the value set, so later operations can name it as an input.
    sink.values.insert(results[i]);
    sink.shapes.emplace(results[i], std::move(result_shapes[i]));
  }
  sink.operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
  return results;
}

std::expected<ValueId, GraphError> append_inferred(const OperationSink& sink, OperationKind kind,
                                                   std::vector<ValueId> inputs) {
  if (auto known = validate_inputs(sink.values, inputs); !known) return std::unexpected(known.error());
  // Inference sees only the shapes already recorded in the sink. If it fails, the function returns
  // before any identifier is drawn.
  auto shape = infer_shape(kind, inputs, sink.shapes);
  if (!shape) return std::unexpected(std::move(shape.error()));
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(std::move(*shape));
  auto results = append_operation(sink, std::move(kind), std::move(inputs), std::move(result_shapes));
  if (!results) return std::unexpected(std::move(results.error()));
  pavo_support::expect(results->size() == 1, "one result was requested");
  return results->front();
}

}  // namespace pavo_codegen::graph
