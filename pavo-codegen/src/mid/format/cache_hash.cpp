// The cache hashes of shapes, layouts and tensor types. Each packs the
// fields that equality compares into 64-bit words and mixes the words in
// field order by a multiply and a shift: O(rank + axis tilings), no
// allocation. Two values that compare equal give equal words and so equal
// hashes; nothing else is promised (collisions only cost a comparison).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"

namespace pavo_codegen::mid {

namespace {

constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;

void mix(std::uint64_t& seed, std::uint64_t word) noexcept {
  seed = (seed ^ word) * MULTIPLIER;
  seed ^= seed >> 29;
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
  const std::vector<std::uint32_t>& extents = shape.extents();
  mix(seed, extents.size());
  for (const std::uint32_t extent : extents) mix(seed, extent);
}

void mix_layout(std::uint64_t& seed, const Layout& layout) noexcept {
  const TensorTiling& tiling = layout.tiling;
  mix(seed, order_word(layout.order) | (std::uint64_t{static_cast<std::uint8_t>(layout.memory_class)} << 32));
  mix(seed, (std::uint64_t{tiling.tile_count} << 16) | tiling.replicas | (std::uint64_t{tiling.axes.size()} << 32));
  for (const AxisTiling& axis : tiling.axes) {
    mix(seed, static_cast<std::uint64_t>(axis.axis.kind()) | (std::uint64_t{axis.axis.index()} << 8) |
                  (std::uint64_t{axis.partitions} << 24) | (std::uint64_t{static_cast<std::uint8_t>(axis.padding)} << 40) |
                  (std::uint64_t{axis.tile_stride.has_value()} << 48));
    mix(seed, (std::uint64_t{axis.block_size} << 16) | axis.tile_stride.value_or(0));
  }
}

}  // namespace

std::size_t cache_hash(const graph::TensorShape& shape) noexcept {
  std::uint64_t seed = 0;
  mix_shape(seed, shape);
  return seed;
}

std::size_t cache_hash(const Layout& layout) noexcept {
  std::uint64_t seed = 0;
  mix_layout(seed, layout);
  return seed;
}

std::size_t cache_hash(const TensorType& type) noexcept {
  std::uint64_t seed = 0;
  mix_shape(seed, type.shape);
  const Precision precision = type.format.precision;
  mix(seed, static_cast<std::uint64_t>(precision.kind()) |
                (std::uint64_t{static_cast<std::uint8_t>(precision.scale_exponent().value_or(0))} << 8));
  mix_layout(seed, type.format.layout);
  return seed;
}

}  // namespace pavo_codegen::mid
