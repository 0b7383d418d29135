#pragma once
// Operations of the compute graph, including the repeat loop and its body.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::graph {

struct Operation;

// A finished repeat body.
struct Region {
  // The body's stand-ins for its operands: one per carried value, then one per
  // invariant value, then one per iterated sequence.
  std::vector<ValueId> arguments;
  // The body's operations in insertion order; they read arguments or results
  // of earlier body operations.
  std::vector<Operation> operations;
  // One per carried value: the value that replaces it at the end of a trip.
  std::vector<ValueId> yields;
  // The shape of every argument and every body result.
  std::map<ValueId, TensorShape> value_shapes;

  PAVO_RECORD(Region, arguments, operations, yields, value_shapes)
};

// A counted loop: the payload of an operation of kind Repeat. The operation's
// inputs are the carried values followed by the invariant values; the iterated
// sequences are named here and their members are found through the graph.
struct Repeat {
  std::uint32_t count = 0;              // number of trips, at least 1
  std::uint64_t carried_inputs = 0;     // also the number of results and of yields
  std::uint64_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;  // in the caller's order, repeats allowed
  Region body;

  PAVO_RECORD(Repeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)
};

// Element-wise GELU (an operation kind without options).
struct Gelu {
  friend constexpr bool operator==(const Gelu&, const Gelu&) = default;
};

// What an operation computes. The alternatives, in this order:
//   Gemm (GemmOptions), Gelu, Add (AddOptions), SplitHeads (SplitHeadsOptions),
//   FlashAttention (AttentionOptions), Repeat (Repeat).
// get_if<T>() gives the payload of alternative T, or null.
class OperationKind {
 public:
  PAVO_SUM_TYPE(OperationKind, GemmOptions, Gelu, AddOptions, SplitHeadsOptions, AttentionOptions, Repeat)

  enum class Tag : unsigned char { Gemm, Gelu, Add, SplitHeads, FlashAttention, Repeat };

  [[nodiscard]] Tag tag() const noexcept { return static_cast<Tag>(value_.index()); }

  friend bool operator==(const OperationKind&, const OperationKind&) = default;

  // Gemm(GemmOptions { .. }) | Gelu | Add(AddOptions { .. }) | SplitHeads(SplitHeadsOptions { .. })
  // | FlashAttention(AttentionOptions { .. }) | Repeat(Repeat { .. })
  void write_debug(std::string& out) const;
};

// One operation of the graph or of a repeat body.
struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;   // operands in the kind's operand order
  std::vector<ValueId> results;  // the values it defines
  OperationKind kind;

  PAVO_RECORD(Operation, id, inputs, results, kind)
};

}  // namespace pavo_codegen::graph
