#include "pavo_codegen/graph/records.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::graph {

void write_debug(std::string& out, GraphInputKind kind) {
  switch (kind) {
    case GraphInputKind::Host:
      out += "Host";
      return;
    case GraphInputKind::Parameter:
      out += "Parameter";
      return;
  }
}

void GraphInput::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "GraphInput")
      .field("name", name)
      .field("kind", kind)
      .field("value", value)
      .field("shape", shape)
      .finish();
}

void ValueSequence::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ValueSequence").field("id", id).field("name", name).field("values", values).finish();
}

}  // namespace pavo_codegen::graph
