/*
 * Debug text and std::hash for EngineOrder and ElementOrder. An EngineOrder prints its kind name,
 * followed by its block as a one-field tuple when is_blocked(). An ElementOrder prints RowMajor or
 * wraps its EngineOrder as Engine(...). Each hash combines the kind and then, only when present,
 * the block or the engine.
 */
#include "pavo_codegen/mid/format/element_order.hpp"

#include <string_view>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

namespace {

std::string_view engine_order_name(EngineOrder::Kind kind) {
  switch (kind) {
    case EngineOrder::Kind::Left: return "Left";
    case EngineOrder::Kind::TransposedLeft: return "TransposedLeft";
    case EngineOrder::Kind::Right: return "Right";
    case EngineOrder::Kind::TransposedRight: return "TransposedRight";
    case EngineOrder::Kind::TransposedRightBlocked: return "TransposedRightBlocked";
    case EngineOrder::Kind::RightBlocked: return "RightBlocked";
    case EngineOrder::Kind::Output: return "Output";
    case EngineOrder::Kind::TransposedOutput: return "TransposedOutput";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

}  // namespace

void EngineOrder::write_debug(std::string& out) const {
  if (is_blocked()) {
    pavo_support::write_debug_tuple1(out, engine_order_name(kind_), block_);
  } else {
    out += engine_order_name(kind_);
  }
}

void ElementOrder::write_debug(std::string& out) const {
  // Any kind other than RowMajor prints as Engine with engine_.
  if (kind_ == Kind::RowMajor) {
    out += "RowMajor";
  } else {
    pavo_support::write_debug_tuple1(out, "Engine", engine_);
  }
}

}  // namespace pavo_codegen::mid

std::size_t std::hash<pavo_codegen::mid::EngineOrder>::operator()(
    pavo_codegen::mid::EngineOrder order) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, order.kind());
  // An unblocked order adds nothing after its kind, so it hashes as its kind alone.
  if (const auto block = order.block()) pavo_support::hash_combine(seed, *block);
  return seed;
}

std::size_t std::hash<pavo_codegen::mid::ElementOrder>::operator()(
    pavo_codegen::mid::ElementOrder order) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, order.kind());
  if (const auto engine = order.engine()) pavo_support::hash_combine(seed, *engine);
  return seed;
}
