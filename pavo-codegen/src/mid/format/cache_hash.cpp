// The cache hashes of shapes, layouts and tensor types. Each packs the
// fields that equality compares into 64-bit words, one word per extent and
// per axis tiling, and folds the words in field order: each word is
// multiplied on its own and xored into a rotated seed, so the multiplies do
// not wait for one another, and one multiply and shift finish the hash.
// O(rank + axis tilings), no allocation. Two values that compare equal give
// equal words and so equal hashes; nothing else is promised (a collision
// only costs a comparison).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"

namespace pavo_codegen::mid {

namespace {

constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;

void mix(std::uint64_t& seed, std::uint64_t word) noexcept { seed = std::rotl(seed, 23) ^ ((word + 1) * MULTIPLIER); }

std::size_t finish(std::uint64_t seed) noexcept {
  seed *= MULTIPLIER;
  return seed ^ (seed >> 29);
}

std::uint64_t order_word(ElementOrder order) noexcept {
  std::uint64_t word = static_cast<std::uint64_t>(order.kind());
  if (const auto engine = order.engine()) {
    word |= std::uint64_t{static_cast<std::uint8_t>(engine->kind())} << 8;
    word |= std::uint64_t{engine->block().value_or(0)} << 16;
  }
  return word;
}

void mix_shape(std::uint64_t& seed, const graph::TensorShape& shape) noexcept {
  const std::span<const std::uint32_t> extents = shape.extents();
  mix(seed, extents.size());
  for (const std::uint32_t extent : extents) mix(seed, extent);
}

void mix_layout(std::uint64_t& seed, const Layout& layout) noexcept {
  const TensorTiling& tiling = layout.tiling;
  mix(seed, order_word(layout.order) | (std::uint64_t{static_cast<std::uint8_t>(layout.memory_class)} << 32));
  mix(seed, (std::uint64_t{tiling.tile_count} << 16) | tiling.replicas | (std::uint64_t{tiling.axes.size()} << 32));
  for (const AxisTiling& axis : tiling.axes) {
    // The block size's high bits share the word with the kind and padding
    // flags: they may collide, never disagree with equality.
    const std::uint64_t flags = static_cast<std::uint64_t>(axis.axis.kind()) |
                                (std::uint64_t{static_cast<std::uint8_t>(axis.padding)} << 1) |
                                (std::uint64_t{axis.tile_stride.has_value()} << 2);
    mix(seed, (std::uint64_t{axis.axis.index()} << 48) ^ (std::uint64_t{axis.partitions} << 32) ^
                  (std::uint64_t{axis.tile_stride.value_or(0)} << 16) ^ (std::uint64_t{axis.block_size} << 3) ^ flags);
  }
}

}  // namespace

std::size_t cache_hash(const graph::TensorShape& shape) noexcept {
  std::uint64_t seed = 0;
  mix_shape(seed, shape);
  return finish(seed);
}

std::size_t cache_hash(const Layout& layout) noexcept {
  std::uint64_t seed = 0;
  mix_layout(seed, layout);
  return finish(seed);
}

std::size_t cache_hash(const TensorType& type) noexcept {
  std::uint64_t seed = 0;
  mix_shape(seed, type.shape);
  const Precision precision = type.format.precision;
  mix(seed, static_cast<std::uint64_t>(precision.kind()) |
                (std::uint64_t{static_cast<std::uint8_t>(precision.scale_exponent().value_or(0))} << 8));
  mix_layout(seed, type.format.layout);
  return finish(seed);
}

}  // namespace pavo_codegen::mid
