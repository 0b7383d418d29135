/*
 * Turns a StorageError into text in two forms, each by visiting the error's variant with a writer
 * that appends to the caller's string: a readable sentence for display, or the alternative's name
 * for debug.
 */
#include "pavo_codegen/storage/storage_error.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::storage {

namespace {

// Each handler appends to `out` and never clears it, so a caller can add the message to text it
// already holds.
struct DisplayWriter {
  std::string& out;

  void operator()(const StorageError::WrongShard&) const { out += "view does not refer to the supplied shard"; }
  void operator()(const StorageError::InvalidView&) const {
    out += "view extents are not a valid subset of the shard";
  }
  void operator()(const StorageError::EngineRank&) const {
    out += "matrix-engine storage requires a tensor of rank at least two";
  }
  void operator()(const StorageError::EngineBlock& error) const {
    out += "matrix-engine ";
    pavo_support::write_debug_value(out, error.role);
    out += " storage dimensions are incompatible with its block shape";
  }
  void operator()(const StorageError::Overflow&) const { out += "tensor storage size overflowed"; }
};

struct DebugWriter {
  std::string& out;

  void operator()(const StorageError::WrongShard&) const { out += "WrongShard"; }
  void operator()(const StorageError::InvalidView&) const { out += "InvalidView"; }
  void operator()(const StorageError::EngineRank&) const { out += "EngineRank"; }
  // EngineBlock is the one alternative with data, so debug text writes the whole value rather than
  // a fixed name.
  void operator()(const StorageError::EngineBlock& error) const { pavo_support::write_debug_value(out, error); }
  void operator()(const StorageError::Overflow&) const { out += "Overflow"; }
};

}  // namespace

// std::visit must compile for every alternative of value_, so a new error kind needs an overload
// in both writers.
void StorageError::write_display(std::string& out) const { std::visit(DisplayWriter{out}, value_); }

void StorageError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

}  // namespace pavo_codegen::storage
