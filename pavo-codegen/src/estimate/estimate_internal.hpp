#pragma once
// Helpers shared by the estimate sources: saturating 64-bit arithmetic that
// reads like the formulas, and the lookup of the axis tiling that governs one
// axis of a shape.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::estimate::detail {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::saturating_add<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::saturating_mul<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::floor_sub<std::uint64_t>(a, b);
}
// Rounds up; the divisor must be nonzero (the callers guard it).
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return pavo_support::ceil_div<std::uint64_t>(a, b);
}

// The saturating product of the extents: the element count, 1 for a scalar.
[[nodiscard]] inline std::uint64_t saturating_elements(const graph::TensorShape& shape) noexcept {
  std::uint64_t product = 1;
  for (const std::uint32_t extent : shape.extents()) product = mul(product, extent);
  return product;
}

// The position in `tiling.axes` of the first axis tiling that resolves,
// against `rank`, to shape position `axis`; none when the axis is not tiled.
// Axis tilings that do not resolve are passed over.
[[nodiscard]] inline std::optional<std::size_t> axis_tiling_on(const mid::TensorTiling& tiling, std::size_t rank,
                                                               std::size_t axis) {
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const auto resolved = tiling.axes[i].axis.resolve(rank);
    if (resolved && *resolved == axis) return i;
  }
  return std::nullopt;
}

}  // namespace pavo_codegen::estimate::detail
