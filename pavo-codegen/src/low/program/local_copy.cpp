/*
 * Writes the debug text of a local copy pattern by visiting its variant: a contiguous pattern
 * prints its name, and a strided one writes its own text.
 */
#include "pavo_codegen/low/program/local_copy.hpp"

namespace pavo_codegen::low {

namespace {

struct PatternWriter {
  std::string& out;

  void operator()(const LocalCopyPattern::Contiguous&) const { out += "Contiguous"; }
  void operator()(const LocalCopyPattern::Strided& pattern) const { pattern.write_debug(out); }
};

}  // namespace

void LocalCopyPattern::write_debug(std::string& out) const { std::visit(PatternWriter{out}, value_); }

}  // namespace pavo_codegen::low
