#pragma once
// The builder of a repeat body. It exists only while a repeat's build function
// runs and draws identifiers from the enclosing graph's counters, so every
// identifier stays unique across the whole graph.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pavo_codegen/graph/graph_error.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::graph {

class ComputeGraph;

// The fresh body arguments a build function receives, split into their groups.
struct RepeatArguments {
  std::vector<ValueId> carried;     // one per carried value
  std::vector<ValueId> invariants;  // one per invariant value
  std::vector<ValueId> iterated;    // one per listed sequence

  PAVO_RECORD(RepeatArguments, carried, invariants, iterated)
};

// A repeat body under construction. A body holds only matrix products and
// additions; operands must be arguments or results of earlier body operations.
class RegionBuilder {
 public:
  RegionBuilder(const RegionBuilder&) = delete;
  RegionBuilder& operator=(const RegionBuilder&) = delete;

  // Matrix product with default options.
  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right, GemmOptions options);
  // Element-wise addition with default options.
  std::expected<ValueId, GraphError> add(ValueId left, ValueId right);

  [[nodiscard]] const std::vector<ValueId>& arguments() const noexcept { return arguments_; }
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  // The shape of an argument or body result; null for any other value.
  [[nodiscard]] const TensorShape* value_shape(ValueId value) const;

 private:
  friend class ComputeGraph;

  // Known values are the arguments, each paired in order with its shape.
  RegionBuilder(std::vector<ValueId> arguments, const std::vector<TensorShape>& argument_shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);

  // Turns the builder into the finished region; a yield that is not a body
  // value gives UnknownValue.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t& next_operation_;  // the graph's counters, on loan
  std::uint32_t& next_value_;
};

}  // namespace pavo_codegen::graph
