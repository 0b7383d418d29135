/*
 * Appends debug text for tile addresses and steps to a caller's string. Each type's write_debug
 * visits its variant with a writer that holds a reference to that string and tags each alternative
 * with its kind name.
 */
#include "pavo_codegen/tile_program.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen {

namespace {

struct AddressWriter {
  std::string& out;

  void operator()(const TileAddress::Absolute& address) const {
    pavo_support::write_debug_tuple1(out, "Absolute", address.address);
  }
  // Repeat pointers format themselves, with no kind tag added here.
  void operator()(const TileAddress::RepeatPointer& pointer) const { pointer.write_debug(out); }
};

struct StepWriter {
  std::string& out;

  // Each step kind is written as a one-field tuple named after it.
  void operator()(const ExchangeStep& step) const { pavo_support::write_debug_tuple1(out, "Exchange", step); }
  void operator()(const ComputeStep& step) const { pavo_support::write_debug_tuple1(out, "Compute", step); }
  void operator()(const RepeatStep& step) const { pavo_support::write_debug_tuple1(out, "Repeat", step); }
  void operator()(const CheckpointStep& step) const { pavo_support::write_debug_tuple1(out, "Checkpoint", step); }
};

}  // namespace

void TileAddress::write_debug(std::string& out) const { std::visit(AddressWriter{out}, value_); }

void TileStep::write_debug(std::string& out) const { std::visit(StepWriter{out}, value_); }

}  // namespace pavo_codegen
