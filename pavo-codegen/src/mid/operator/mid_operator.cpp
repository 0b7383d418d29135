/*
 * Writes operator enums and operators as debug text, and chooses the accumulation precision of a
 * matrix product from its multiply precision.
 */
#include "pavo_codegen/mid/operator/mid_operator.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, AccumulationPrecision precision) {
  out += precision == AccumulationPrecision::F16 ? "F16" : "F32";
}

// Only an F32 multiply accumulates in F32. Every other precision, F16 included, accumulates in
// F16.
AccumulationPrecision gemm_accumulation_precision(Precision multiply) noexcept {
  return multiply.kind() == Precision::Kind::F32 ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

void MidOperator::Gelu::write_debug(std::string& out) const { out += "Gelu"; }

void MidOperator::Add::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "Add", options);
}

void MidOperator::SplitHeads::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "SplitHeads", options);
}

void MidOperator::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

}  // namespace pavo_codegen::mid
