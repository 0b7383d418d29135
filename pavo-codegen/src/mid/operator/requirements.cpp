/*
 * Provides the predicates that plan validation uses to judge a candidate against concrete
 * operands, and writes requirement-related types as debug text. valid_requirement tests a
 * requirement against a shape. valid_memory_operand bounds an operand's input index.
 * alias_compatible decides whether an output may reuse a given input.
 */
#include "pavo_codegen/mid/operator/requirements.hpp"

#include <bit>

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, LocalOperandStaging staging) {
  out += staging == LocalOperandStaging::Direct ? "Direct" : "MatchRemote";
}

void write_debug(std::string& out, OperandMaterialization materialization) {
  out += materialization == OperandMaterialization::Complete ? "Complete" : "DispatchSlices";
}

void OutputAliasing::write_debug(std::string& out) const {
  switch (kind_) {
    case Kind::Fresh: out += "Fresh"; return;
    case Kind::MayAliasInputs: pavo_support::write_debug_tuple1(out, "MayAliasInputs", inputs_); return;
    // A must-alias entry prints the first stored index.
    case Kind::MustAliasInput: pavo_support::write_debug_tuple1(out, "MustAliasInput", inputs_.front()); return;
  }
}

void MemoryOperand::write_debug(std::string& out) const {
  if (kind_ == Kind::Output) {
    out += "Output";
  } else {
    pavo_support::write_debug_tuple1(out, "Input", index_);
  }
}

void MemoryRelation::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "DistinctElements", operands_);
}

bool valid_requirement(const OperandRequirement& requirement, const graph::TensorShape& shape) {
  // has_single_bit rejects zero, so alignments 1, 16 and 64 pass while 0 and 24 fail. The layout
  // must also be able to pad the shape.
  return std::has_single_bit(requirement.alignment) && requirement.format.layout.padded_shape(shape).has_value();
}

bool valid_memory_operand(MemoryOperand operand, std::size_t input_count) noexcept {
  const auto input = operand.input();
  // The output operand has no input index and is always valid. An input operand is valid only when
  // its index is below input_count.
  return !input || *input < input_count;
}

bool alias_compatible(std::size_t index, std::span<const OperandRequirement> input_requirements,
                      std::span<const TensorType> input_types, const OperandRequirement& output_requirement,
                      const graph::TensorShape& output_shape) {
  // An index outside either span is never compatible. Otherwise the shapes must be equal and the
  // requirement formats identical.
  if (index >= input_requirements.size() || index >= input_types.size()) return false;
  return input_types[index].shape == output_shape && input_requirements[index].format == output_requirement.format;
}

}  // namespace pavo_codegen::mid
