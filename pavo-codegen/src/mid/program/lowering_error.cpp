/*
 * Turns a LoweringError into text in two forms. write_display visits the held alternative with
 * DisplayWriter to append a readable sentence, and write_debug visits it with DebugWriter to
 * append the alternative's name with its identifier. Both writers append to the caller's string
 * and never clear it. InsufficientMemory's debug form is left to its own write_debug.
 */
#include "pavo_codegen/mid/program/lowering_error.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::mid {

namespace {

using pavo_support::format_text;
using pavo_support::write_debug_tuple1;

// Identifiers take their structural form ("{:?}"), byte counts plain decimals.
struct DisplayWriter {
  // A reference to the caller's buffer: each overload appends, so text already in it stays in
  // front.
  std::string& out;

  void operator()(const LoweringError::EmptyTileGroup&) const {
    out += "mid-level lowering requires a nonzero tile count";
  }
  void operator()(const LoweringError::MissingInputType& error) const {
    out += format_text("no tensor type was supplied for graph input {:?}", error.value);
  }
  void operator()(const LoweringError::MissingShape& error) const {
    out += format_text("graph has no stored shape for value {:?}", error.value);
  }
  void operator()(const LoweringError::NoCandidate& error) const {
    out += format_text("operation {:?} has no legal format candidate", error.operation);
  }
  void operator()(const LoweringError::InsufficientMemory& error) const {
    // The five byte counts fill the placeholders by position (standard, reservation, interleaved,
    // total, contiguous overflow), so reordering the fields changes the meaning of the message.
    out += format_text(
        "operation {:?} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes plus {} bytes "
        "package support, interleaved {} bytes, simultaneous tensor total {} bytes, contiguous-standard overflow "
        "{} bytes)",
        error.operation, error.standard, error.standard_reservation, error.interleaved, error.total,
        error.standard_contiguous_overflow);
  }
  void operator()(const LoweringError::UnsupportedGemmBatching& error) const {
    out += format_text(
        "GEMM operation {:?} has per-batch right operands; only weights broadcast across every batch dimension are "
        "currently supported",
        error.operation);
  }
  void operator()(const LoweringError::UnknownValue& error) const {
    out += format_text("internal lowering error: value {:?} is unavailable", error.value);
  }
};

struct DebugWriter {
  std::string& out;

  // EmptyTileGroup carries no field, so its debug form is the bare name.
  void operator()(const LoweringError::EmptyTileGroup&) const { out += "EmptyTileGroup"; }
  void operator()(const LoweringError::MissingInputType& error) const {
    write_debug_tuple1(out, "MissingInputType", error.value);
  }
  void operator()(const LoweringError::MissingShape& error) const {
    write_debug_tuple1(out, "MissingShape", error.value);
  }
  void operator()(const LoweringError::NoCandidate& error) const {
    write_debug_tuple1(out, "NoCandidate", error.operation);
  }
  // Unlike the others, this alternative writes its own debug form with all its byte counts.
  void operator()(const LoweringError::InsufficientMemory& error) const { error.write_debug(out); }
  void operator()(const LoweringError::UnsupportedGemmBatching& error) const {
    write_debug_tuple1(out, "UnsupportedGemmBatching", error.operation);
  }
  void operator()(const LoweringError::UnknownValue& error) const {
    write_debug_tuple1(out, "UnknownValue", error.value);
  }
};

}  // namespace

// std::visit needs an overload for every alternative of value_, so a new error kind fails to
// compile until both writers handle it.
void LoweringError::write_display(std::string& out) const { std::visit(DisplayWriter{out}, value_); }

void LoweringError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

}  // namespace pavo_codegen::mid
