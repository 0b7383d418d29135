#pragma once
// The shape of a tensor: extents outermost first.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <span>
#include <vector>

#include "pavo_support/small_vector.hpp"

namespace pavo_codegen::graph {

class TensorShape {
 public:
  TensorShape() = default;
  explicit TensorShape(const std::vector<std::uint32_t>& extents) : extents_(extents) {}
  explicit TensorShape(std::span<const std::uint32_t> extents) : extents_(extents) {}
  TensorShape(std::initializer_list<std::uint32_t> extents) : extents_(extents) {}

  [[nodiscard]] std::span<const std::uint32_t> extents() const noexcept { return extents_; }
  [[nodiscard]] std::size_t rank() const noexcept { return extents_.size(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t axis) const { return extents_.at(axis); }

  // Product of the extents as a 64-bit count (1 for rank 0). Exact while the
  // product fits in 64 bits; beyond that it wraps.
  [[nodiscard]] std::uint64_t elements() const noexcept;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
  // Extent by extent from the outermost; a proper prefix sorts first.
  friend std::strong_ordering operator<=>(const TensorShape&, const TensorShape&) = default;

  // TensorShape([2, 3])
  void write_debug(std::string& out) const;

 private:
  // Held inline up to rank 4, so copying a shape rarely allocates.
  pavo_support::SmallVector<std::uint32_t, 4> extents_;
};

}  // namespace pavo_codegen::graph

template <>
struct std::hash<pavo_codegen::graph::TensorShape> {
  std::size_t operator()(const pavo_codegen::graph::TensorShape& shape) const noexcept;
};
