#include "pavo_codegen/mid/operator/kernel_spec.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, GemmKernelMode mode) {
  out += mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate";
}

void write_debug(std::string& out, GemmWeightLoad weights) {
  out += weights == GemmWeightLoad::Standard ? "Standard" : "Interleaved";
}

// Kernel calibration keys are this text: keep the field names, their order
// and the separators exactly as they are.
void TileKernelSpec::Gemm::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Gemm")
      .field("multiply", multiply)
      .field("accumulate", accumulate)
      .field("mode", mode)
      .field("weights", weights)
      .field("inner_block", inner_block)
      .field("output_columns", output_columns)
      .finish();
}

void TileKernelSpec::Gelu::write_debug(std::string& out) const { out += "Gelu"; }

void TileKernelSpec::ReductionSum::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ReductionSum").field("inputs", inputs).finish();
}

void TileKernelSpec::Add::write_debug(std::string& out) const { out += "Add"; }

void TileKernelSpec::FlashAttention::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "FlashAttention").field("options", options).field("accumulate", accumulate).finish();
}

void TileKernelSpec::AttentionSoftmax::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "AttentionSoftmax")
      .field("head_dimension", head_dimension)
      .field("key_block_columns", key_block_columns)
      .finish();
}

void TileKernelSpec::AttentionMerge::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "AttentionMerge")
      .field("value_dimension", value_dimension)
      .field("padded_value_dimension", padded_value_dimension)
      .field("key_block_columns", key_block_columns)
      .field("initial", initial)
      .field("final_block", final_block)
      .finish();
}

void TileKernelSpec::Cast::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Cast").field("from", from).field("to", to).finish();
}

void TileKernelSpec::Rearrange::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Rearrange").field("from", from).field("to", to).finish();
}

void TileKernelSpec::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

}  // namespace pavo_codegen::mid
