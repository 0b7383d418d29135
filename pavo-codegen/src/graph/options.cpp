/*
 * Provides debug text for the broadcast mode and the attention scale, and the conversions behind
 * AttentionScale. An explicit scale is held as the raw bits of its float, and an absent value
 * means 1 / sqrt(query width); hashing covers both cases.
 */
#include "pavo_codegen/graph/options.hpp"

#include <bit>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::graph {

void write_debug(std::string& out, BroadcastMode mode) {
  switch (mode) {
    case BroadcastMode::Numpy:
      out += "Numpy";
      return;
  }
}

// Storing bit patterns means two explicit scales match only when their bits match. For example,
// 0.0 and -0.0 hash differently.
AttentionScale AttentionScale::value(float scale) noexcept {
  return value_bits(std::bit_cast<std::uint32_t>(scale));
}

std::optional<float> AttentionScale::as_value() const noexcept {
  // A scale with no bits is the inverse-sqrt default, which has no fixed number.
  if (!bits_) return std::nullopt;
  return std::bit_cast<float>(*bits_);
}

void AttentionScale::write_debug(std::string& out) const {
  if (bits_) {
    pavo_support::write_debug_tuple1(out, "ValueBits", *bits_);
  } else {
    out += "InverseSqrtQueryWidth";
  }
}

}  // namespace pavo_codegen::graph

namespace graph = pavo_codegen::graph;

// Combines the presence flag first, so the default and any explicit pattern are hashed along
// different paths.
std::size_t std::hash<graph::AttentionScale>::operator()(const graph::AttentionScale& scale) const noexcept {
  // The variant first, then the explicit pattern.
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, scale.bits().has_value());
  if (const auto bits = scale.bits()) pavo_support::hash_combine(seed, *bits);
  return seed;
}
