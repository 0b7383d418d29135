/*
 * Writes a codegen error's debug text as a one-field tuple named after whichever alternative the
 * error holds.
 */
#include "pavo_codegen/codegen_error.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen {

namespace {

// std::visit needs an overload here for every alternative the error can hold, or the call fails to
// compile.
struct DebugWriter {
  std::string& out;

  void operator()(const CodegenError::Exchange& error) const {
    pavo_support::write_debug_tuple1(out, "Exchange", error.error);
  }
  void operator()(const CodegenError::Invalid& error) const {
    pavo_support::write_debug_tuple1(out, "Invalid", error.message);
  }
};

}  // namespace

void CodegenError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

}  // namespace pavo_codegen
