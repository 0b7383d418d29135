/*
 * Renders a ShardDefinition as debug text. write_debug visits the variant in value_ with
 * DefinitionWriter, which writes the bare case name for ExchangeStaging, Staging and
 * Unmaterialized, and a one-field tuple for the cases that carry a value, source or target.
 */
#include "pavo_codegen/low/program/shard.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::low {

namespace {

using pavo_support::write_debug_tuple1;

// std::visit needs an overload for every alternative of the variant, so a case added to
// ShardDefinition without a line here fails to compile.
struct DefinitionWriter {
  std::string& out;

  void operator()(const ShardDefinition::Value& value) const { write_debug_tuple1(out, "Value", value.value); }
  void operator()(const ShardDefinition::ExchangeStaging&) const { out += "ExchangeStaging"; }
  void operator()(const ShardDefinition::LocalCopy& copy) const { write_debug_tuple1(out, "LocalCopy", copy.source); }
  void operator()(const ShardDefinition::Staging&) const { out += "Staging"; }
  void operator()(const ShardDefinition::Alias& alias) const { write_debug_tuple1(out, "Alias", alias.target); }
  void operator()(const ShardDefinition::WritableAlias& alias) const {
    write_debug_tuple1(out, "WritableAlias", alias.target);
  }
  void operator()(const ShardDefinition::Unmaterialized&) const { out += "Unmaterialized"; }
};

}  // namespace

void ShardDefinition::write_debug(std::string& out) const { std::visit(DefinitionWriter{out}, value_); }

}  // namespace pavo_codegen::low
