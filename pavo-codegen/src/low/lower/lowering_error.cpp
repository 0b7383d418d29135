/*
 * Turns a LowLoweringError into text in two forms: a readable message and a debug form that names
 * the variant. Each form is a visitor struct holding a reference to the output string, with one
 * overload per error alternative, and write_display and write_debug hand it to std::visit over the
 * error's stored value. Because std::visit needs a match for every alternative, an error kind
 * added to the variant needs an overload in both writers. Nested layout and storage errors are
 * written through their own display or debug methods.
 */
#include "pavo_codegen/low/lower/lowering_error.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::low {

namespace {

using Error = LowLoweringError;

// Each overload appends, so any text the caller already holds in out stays in front of the
// message.
struct DisplayWriter {
  std::string& out;

  void operator()(const Error::EmptyTileGroup&) const { out += "low-level lowering requires a nonzero tile count"; }
  void operator()(const Error::TileCountMismatch& error) const {
    // Raised by LoweringState::create when a value declares zero tiles or more than the schedule
    // has; declared 8 with 4 scheduled reads "declares 8 tiles, but the schedule capacity is 4".
    out += pavo_support::format_text("value {:?} declares {} tiles, but the schedule capacity is {}", error.value,
                                     error.declared, error.scheduled);
  }
  void operator()(const Error::UnknownValue& error) const {
    out += pavo_support::format_text("value {:?} does not exist", error.value);
  }
  // Variants that carry no fields get fixed text.
  void operator()(const Error::ResultArity&) const { out += "operation must have exactly one result"; }
  void operator()(const Error::MissingOperatorPlan&) const {
    out += "operator operation is missing its selected whole-device plan";
  }
  void operator()(const Error::InvalidOperatorPlan&) const {
    out += "operator plan is incompatible with its values or block dimensions";
  }
  void operator()(const Error::MissingConversionPlan&) const {
    out += "conversion operation is missing its selected plan";
  }
  void operator()(const Error::InvalidConversionPlan&) const {
    out += "conversion plan is incompatible with its input or output";
  }
  void operator()(const Error::InvalidRepeat&) const {
    out += "repeat structure is inconsistent with its inputs, arguments, yields, or results";
  }
  void operator()(const Error::RepeatRequiresInPlace& error) const {
    // The carried value is written with {} here, while the value errors above use the {:?} debug
    // form.
    out += pavo_support::format_text("repeat carried value {} cannot alias its body argument", error.carried);
  }
  void operator()(const Error::InvalidIteratedBlocks& error) const {
    out += pavo_support::format_text(
        "repeat iterated input {} cannot be represented as equal contiguous blocks", error.iterated);
  }
  void operator()(const Error::IdOverflow&) const { out += "too many logical shards or exchange phases"; }
  // The nested layout error appends its own message right after the prefix, so the two read as one
  // line.
  void operator()(const Error::Layout& error) const {
    out += "invalid tensor layout: ";
    error.error.write_display(out);
  }
  void operator()(const Error::Storage& error) const {
    out += "invalid tensor storage view: ";
    error.error.write_display(out);
  }
};

struct DebugWriter {
  std::string& out;

  void operator()(const Error::EmptyTileGroup&) const { out += "EmptyTileGroup"; }
  // The only variant passed whole to write_debug_value; the others write their own name, and
  // write_debug_tuple1 adds their single field.
  void operator()(const Error::TileCountMismatch& error) const { pavo_support::write_debug_value(out, error); }
  void operator()(const Error::UnknownValue& error) const {
    pavo_support::write_debug_tuple1(out, "UnknownValue", error.value);
  }
  void operator()(const Error::ResultArity&) const { out += "ResultArity"; }
  void operator()(const Error::MissingOperatorPlan&) const { out += "MissingOperatorPlan"; }
  void operator()(const Error::InvalidOperatorPlan&) const { out += "InvalidOperatorPlan"; }
  void operator()(const Error::MissingConversionPlan&) const { out += "MissingConversionPlan"; }
  void operator()(const Error::InvalidConversionPlan&) const { out += "InvalidConversionPlan"; }
  void operator()(const Error::InvalidRepeat&) const { out += "InvalidRepeat"; }
  void operator()(const Error::RepeatRequiresInPlace& error) const {
    pavo_support::write_debug_tuple1(out, "RepeatRequiresInPlace", error.carried);
  }
  void operator()(const Error::InvalidIteratedBlocks& error) const {
    pavo_support::write_debug_tuple1(out, "InvalidIteratedBlocks", error.iterated);
  }
  void operator()(const Error::IdOverflow&) const { out += "IdOverflow"; }
  void operator()(const Error::Layout& error) const { pavo_support::write_debug_tuple1(out, "Layout", error.error); }
  void operator()(const Error::Storage& error) const {
    pavo_support::write_debug_tuple1(out, "Storage", error.error);
  }
};

}  // namespace

void LowLoweringError::write_display(std::string& out) const { std::visit(DisplayWriter{out}, value_); }

void LowLoweringError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

}  // namespace pavo_codegen::low
