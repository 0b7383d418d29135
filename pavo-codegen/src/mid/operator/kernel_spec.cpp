/*
 * Writes the kernel-spec enums and the parameterless kernel tags as debug text, and forwards a
 * whole TileKernelSpec to the debug writer of whichever alternative it holds.
 */
#include "pavo_codegen/mid/operator/kernel_spec.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, GemmKernelMode mode) {
  out += mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate";
}

void write_debug(std::string& out, GemmWeightLoad weights) {
  out += weights == GemmWeightLoad::Standard ? "Standard" : "Interleaved";
}

void TileKernelSpec::Gelu::write_debug(std::string& out) const { out += "Gelu"; }

void TileKernelSpec::Add::write_debug(std::string& out) const { out += "Add"; }

// The variant writer picks the active alternative, so each new kernel needs its own write_debug.
void TileKernelSpec::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

}  // namespace pavo_codegen::mid
