#pragma once
// Identifiers of the compute graph. Each holds one 32-bit number drawn from a
// per-graph counter; repeat bodies draw from the same counters, so every
// identifier is unique across the whole graph.

#include <string_view>

#include "pavo_support/identifier.hpp"

namespace pavo_codegen::graph {

struct ValueIdTag {
  static constexpr std::string_view name = "ValueId";
};
struct OperationIdTag {
  static constexpr std::string_view name = "OperationId";
};
struct ValueSequenceIdTag {
  static constexpr std::string_view name = "ValueSequenceId";
};

// One tensor value: a graph input, an operation result or a repeat-region argument.
// Text: ValueId(3)
using ValueId = pavo_support::Identifier<ValueIdTag>;

// One operation, at the top level or inside a repeat body. Not a position in
// the graph's operation list: repeat bodies take identifiers too.
// Text: OperationId(2)
using OperationId = pavo_support::Identifier<OperationIdTag>;

// One named value sequence; the number is its position in the graph's sequence list.
// Text: ValueSequenceId(0)
using ValueSequenceId = pavo_support::Identifier<ValueSequenceIdTag>;

}  // namespace pavo_codegen::graph
