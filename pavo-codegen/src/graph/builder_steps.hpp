#pragma once
// Steps shared by the graph builder and the repeat-body builder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pavo_codegen/graph/graph_error.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"

namespace pavo_codegen::graph {

// The owned name, or EmptyName when it has no characters (blanks are accepted).
[[nodiscard]] std::expected<std::string, GraphError> nonempty(std::string_view name);

// UnknownValue holding the first input that is not in `values`.
[[nodiscard]] std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values,
                                                              std::span<const ValueId> inputs);

// Whether `count` more identifiers can be drawn from a counter at `next`
// without the counter overflowing.
[[nodiscard]] bool counter_has_room(std::uint32_t next, std::size_t count) noexcept;

// `count` new identifiers in increasing order, taken from the counter. A
// counter that would overflow is an expectation failure; it is then unchanged.
[[nodiscard]] std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count);

// Where an operation is appended: the graph's own arrays, set, map and
// counters, or a region builder's with the graph's counters on loan.
struct OperationSink {
  std::vector<Operation>& operations;
  std::set<ValueId>& values;
  std::map<ValueId, TensorShape>& shapes;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
};

// Validates the inputs against the sink's values, takes the operation's
// identifier and then one value identifier per result shape, records the
// results with their shapes and appends the operation. Nothing changes when
// a check fails.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError> append_operation(
    const OperationSink& sink, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes);

// An operator's single result: operands known, shape inferred, then appended.
[[nodiscard]] std::expected<ValueId, GraphError> append_inferred(const OperationSink& sink,
                                                                 OperationKind kind,
                                                                 std::vector<ValueId> inputs);

}  // namespace pavo_codegen::graph
