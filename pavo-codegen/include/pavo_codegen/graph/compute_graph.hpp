#pragma once
// The compute graph: the tensor computation a caller wants compiled. Every
// builder checks its operands and infers the result's shape at once, so a
// graph built without error is well-formed: every operation reads only values
// that existed before it and every value has a known shape.
//
// Builders run all their checks before changing anything: a failed call leaves
// the graph as it was and consumes no identifier. The one exception is a
// repeat that fails after its arguments were drawn (an error from the build
// function, a yield count or shape mismatch): the graph's contents stay
// unchanged but the identifiers already drawn stay consumed.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pavo_codegen/graph/graph_error.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/records.hpp"
#include "pavo_codegen/graph/region_builder.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::graph {

// What a repeat's build function returns: the yields, one per carried value.
using RepeatYields = std::expected<std::vector<ValueId>, GraphError>;

template <typename Build>
concept RepeatBuildFunction = std::is_invocable_r_v<RepeatYields, Build&, RegionBuilder&, const RepeatArguments&>;

class ComputeGraph {
 public:
  // An empty graph: no inputs, sequences, operations or outputs; counters at 0.
  ComputeGraph() = default;

  // A host-fed input of `shape`; fails with EmptyName for an empty name.
  // Names need not be unique.
  std::expected<ValueId, GraphError> host_input(std::string_view name, TensorShape shape);
  // A parameter input of `shape`; fails with EmptyName for an empty name.
  std::expected<ValueId, GraphError> parameter(std::string_view name, TensorShape shape);

  // A named sequence of values of one shape; fails with EmptyName, UnknownValue
  // (first unknown member) or SequenceShape (first member whose shape differs
  // from the first member's).
  std::expected<ValueSequenceId, GraphError> value_sequence(std::string_view name,
                                                            std::vector<ValueId> values);

  // Operators: UnknownValue for the first unknown operand, else InvalidShape
  // when the shapes do not fit.
  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right, GemmOptions options);
  std::expected<ValueId, GraphError> gelu(ValueId input);
  std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> split_heads(ValueId input, std::uint32_t heads);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  std::expected<ValueId, GraphError> flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                  AttentionOptions options);

  // A counted loop. `build` is called exactly once with the body's builder and
  // its fresh arguments and returns the yields, one per carried value; the
  // result is the repeat's values, one per carried value in carried order.
  // Checks in order: EmptyRepeat, UnknownValue (carried, then invariant),
  // UnknownSequence / ShortSequence (sequence by sequence), then the build
  // function's own error, YieldArity and YieldShape. The graph must not be
  // changed from inside `build`.
  template <RepeatBuildFunction Build>
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                         std::vector<ValueId> invariants,
                                                         std::vector<ValueSequenceId> iterated, Build&& build) {
    // A local object (also for plain functions) that the erased call can point to.
    auto forward = [&build](RegionBuilder& region, const RepeatArguments& arguments) -> RepeatYields {
      return std::invoke(build, region, arguments);
    };
    using Forward = decltype(forward);
    const BodyBuild body{&forward, [](void* target, RegionBuilder& region, const RepeatArguments& arguments) {
                           return (*static_cast<Forward*>(target))(region, arguments);
                         }};
    return repeat_with_body(count, std::move(carried), std::move(invariants), std::move(iterated), body);
  }

  // Replaces the outputs; on UnknownValue the previous outputs stay.
  std::expected<void, GraphError> set_outputs(std::vector<ValueId> outputs);

  [[nodiscard]] const std::vector<GraphInput>& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const std::vector<ValueSequence>& sequences() const noexcept { return sequences_; }
  // Top-level operations in insertion order (a repeat body's live in its Repeat).
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  [[nodiscard]] const std::vector<ValueId>& outputs() const noexcept { return outputs_; }
  // The top-level values: graph inputs and results of top-level operations.
  [[nodiscard]] const std::set<ValueId>& values() const noexcept { return values_; }
  // The shape of a top-level value; null for any other (a body value included).
  [[nodiscard]] const TensorShape* value_shape(ValueId value) const;
  [[nodiscard]] const std::map<ValueId, TensorShape>& value_shapes() const noexcept { return shapes_; }

  // The identifiers the next builder call would take.
  [[nodiscard]] std::uint32_t next_operation() const noexcept { return next_operation_; }
  [[nodiscard]] std::uint32_t next_value() const noexcept { return next_value_; }
  [[nodiscard]] std::uint32_t next_sequence() const noexcept { return next_sequence_; }

  friend bool operator==(const ComputeGraph& left, const ComputeGraph& right);

  // ComputeGraph { inputs: [..], sequences: [..], operations: [..], outputs: [..], values: {..},
  // shapes: {..}, next_operation: 0, next_value: 0, next_sequence: 0 }
  void write_debug(std::string& out) const;

 private:
  friend struct ComputeGraphTestAccess;

  // A type-erased reference to the caller's build function.
  struct BodyBuild {
    void* target;
    RepeatYields (*call)(void* target, RegionBuilder& region, const RepeatArguments& arguments);
  };

  std::expected<std::vector<ValueId>, GraphError> repeat_with_body(std::uint32_t count,
                                                                   std::vector<ValueId> carried,
                                                                   std::vector<ValueId> invariants,
                                                                   std::vector<ValueSequenceId> iterated,
                                                                   const BodyBuild& build);

  std::expected<ValueId, GraphError> input(std::string_view name, GraphInputKind kind, TensorShape shape);
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  std::expected<std::vector<ValueId>, GraphError> operation(OperationKind kind, std::vector<ValueId> inputs,
                                                            std::vector<TensorShape> result_shapes);
  // Changing the graph while a repeat body is being built is a caller bug.
  void expect_not_building() const;

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
  std::uint32_t next_sequence_ = 0;
  bool building_body_ = false;  // true while a repeat's build function runs
};

}  // namespace pavo_codegen::graph
