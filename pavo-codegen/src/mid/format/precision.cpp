/*
 * Writes a Precision as debug text and hashes it, both keyed on its kind. The debug text shows the
 * scale exponent only for the F8F143 kind, while the hash mixes the exponent in whenever
 * scale_exponent() yields one.
 */
#include "pavo_codegen/mid/format/precision.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

void Precision::write_debug(std::string& out) const {
  switch (kind_) {
    case Kind::F8F143:
      pavo_support::DebugStruct(out, "F8F143").field("scale_exponent", scale_exponent_).finish();
      return;
    case Kind::F16: out += "F16"; return;
    case Kind::F32: out += "F32"; return;
  }
}

}  // namespace pavo_codegen::mid

std::size_t std::hash<pavo_codegen::mid::Precision>::operator()(
    pavo_codegen::mid::Precision precision) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, precision.kind());
  // Kinds whose scale_exponent() is empty hash by kind alone.
  if (const auto exponent = precision.scale_exponent()) pavo_support::hash_combine(seed, *exponent);
  return seed;
}
