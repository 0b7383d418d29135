#pragma once
// Result shapes of the graph's operators and right-aligned broadcasting.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "pavo_codegen/graph/graph_error.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"

namespace pavo_codegen::graph {

// The result shape of an operation of `kind` over `inputs` (operand order),
// looking the operands up in `shapes`. Every failure is InvalidShape with one
// of the fixed messages:
//   "wrong input arity", "GEMM inputs must have rank at least two",
//   "GEMM inner dimensions do not match",
//   "split_heads requires nonzero heads and [batch, rows, channels] input",
//   "split_heads channels must be divisible by heads", "split_heads stream count overflow",
//   "FlashAttention inputs must have rank at least two",
//   "FlashAttention head or sequence dimensions do not match",
//   "attention scale must be finite and positive",
//   "repeat result shapes are defined by carried values",
//   "dimensions {} and {} cannot be broadcast".
[[nodiscard]] std::expected<TensorShape, GraphError> infer_shape(
    const OperationKind& kind, std::span<const ValueId> inputs,
    const std::map<ValueId, TensorShape>& shapes);

// Right-aligned broadcast of two extent lists: a missing or 1 extent stretches
// to the other side's extent (so 1 against 0 gives 0); 0 against an extent
// above 1 is a conflict. The outermost conflict is reported as
// "dimensions {left} and {right} cannot be broadcast".
[[nodiscard]] std::expected<std::vector<std::uint32_t>, GraphError> broadcast(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);

}  // namespace pavo_codegen::graph
