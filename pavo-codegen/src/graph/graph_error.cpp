/*
 * Renders a GraphError as debug text by visiting its alternatives: the two unit alternatives print
 * a bare name, the single-field ones print a name with one value, and the rest defer to each
 * payload's own write_debug_value.
 */
#include "pavo_codegen/graph/graph_error.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::graph {

namespace {

using pavo_support::write_debug_tuple1;

// Holds the output string by reference, so each overload appends to the caller's buffer.
struct ErrorWriter {
  std::string& out;

  void operator()(const GraphError::EmptyName&) const { out += "EmptyName"; }
  void operator()(const GraphError::UnknownValue& e) const { write_debug_tuple1(out, "UnknownValue", e.value); }
  void operator()(const GraphError::UnknownSequence& e) const {
    write_debug_tuple1(out, "UnknownSequence", e.sequence);
  }
  void operator()(const GraphError::EmptyRepeat&) const { out += "EmptyRepeat"; }
  // The multi-field errors are printed whole through their own debug writer rather than as a
  // one-field tuple.
  void operator()(const GraphError::ShortSequence& e) const { pavo_support::write_debug_value(out, e); }
  void operator()(const GraphError::YieldArity& e) const { pavo_support::write_debug_value(out, e); }
  void operator()(const GraphError::InvalidShape& e) const { write_debug_tuple1(out, "InvalidShape", e.message); }
  void operator()(const GraphError::SequenceShape& e) const { pavo_support::write_debug_value(out, e); }
  void operator()(const GraphError::YieldShape& e) const { pavo_support::write_debug_value(out, e); }
};

}  // namespace

// std::visit picks the overload that matches the alternative currently held in value_.
void GraphError::write_debug(std::string& out) const { std::visit(ErrorWriter{out}, value_); }

}  // namespace pavo_codegen::graph
