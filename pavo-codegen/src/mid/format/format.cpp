/*
 * Debug text and std::hash for TensorFormat (precision and layout) and TensorType (shape and
 * format). Each hash starts from seed 0 and combines the fields in the order the debug text lists
 * them, so a TensorType hash reaches the layout through the TensorFormat hash.
 */
#include "pavo_codegen/mid/format/format.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

void TensorFormat::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "TensorFormat").field("precision", precision).field("layout", layout).finish();
}

void TensorType::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "TensorType").field("shape", shape).field("format", format).finish();
}

}  // namespace pavo_codegen::mid

std::size_t std::hash<pavo_codegen::mid::TensorFormat>::operator()(
    const pavo_codegen::mid::TensorFormat& format) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, format.precision);
  pavo_support::hash_combine(seed, format.layout);
  return seed;
}

std::size_t std::hash<pavo_codegen::mid::TensorType>::operator()(
    const pavo_codegen::mid::TensorType& type) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, type.shape);
  pavo_support::hash_combine(seed, type.format);
  return seed;
}
