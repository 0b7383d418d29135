#pragma once
// The input and value-sequence records of a compute graph.

#include <string>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::graph {

// What feeds a graph input.
enum class GraphInputKind : unsigned char {
  Host = 0,       // data that the host supplies
  Parameter = 1,  // a stored parameter tensor
};

// Host | Parameter
void write_debug(std::string& out, GraphInputKind kind);

// One graph input.
struct GraphInput {
  std::string name;  // never empty
  GraphInputKind kind = GraphInputKind::Host;
  ValueId value;
  TensorShape shape;

  PAVO_RECORD(GraphInput, name, kind, value, shape)
};

// A named list of values that a repeat iterates, one member per trip. All
// members share one shape; the list may be empty and may repeat a value.
struct ValueSequence {
  ValueSequenceId id;
  std::string name;  // never empty
  std::vector<ValueId> values;

  PAVO_RECORD(ValueSequence, id, name, values)
};

}  // namespace pavo_codegen::graph
