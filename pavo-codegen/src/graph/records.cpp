/*
 * Writes the name of a graph input kind as debug text.
 */
#include "pavo_codegen/graph/records.hpp"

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

}  // namespace pavo_codegen::graph
