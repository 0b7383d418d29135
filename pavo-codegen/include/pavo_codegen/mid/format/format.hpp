#pragma once
// Tensor formats (a layout with a precision) and tensor types (a logical
// shape with a format): what every stage after graph building says about how
// a value is stored.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

struct TensorFormat {
  Precision precision;
  Layout layout;

  PAVO_RECORD(TensorFormat, precision, layout)
  // Precision, then layout.
  friend std::strong_ordering operator<=>(const TensorFormat&, const TensorFormat&) = default;
};

struct TensorType {
  graph::TensorShape shape;  // logical (unpadded) extents
  TensorFormat format;

  TensorType(graph::TensorShape logical_shape, TensorFormat tensor_format)
      : shape(std::move(logical_shape)), format(std::move(tensor_format)) {}

  // The type of a shape given by its extents, with the given precision and layout.
  TensorType(graph::TensorShape logical_shape, Precision precision, Layout layout)
      : shape(std::move(logical_shape)), format{precision, std::move(layout)} {}
  TensorType(std::initializer_list<std::uint32_t> extents, Precision precision, Layout layout)
      : TensorType(graph::TensorShape(extents), precision, std::move(layout)) {}
  template <std::ranges::input_range Extents>
    requires std::same_as<std::ranges::range_value_t<Extents>, std::uint32_t>
  TensorType(Extents&& extents, Precision precision, Layout layout)
      : TensorType(collect_extents(std::forward<Extents>(extents)), precision, std::move(layout)) {}

  PAVO_RECORD(TensorType, shape, format)
  // Shape, then format.
  friend std::strong_ordering operator<=>(const TensorType&, const TensorType&) = default;

 private:
  template <typename Extents>
  static graph::TensorShape collect_extents(Extents&& extents) {
    std::vector<std::uint32_t> collected;
    for (const std::uint32_t extent : extents) collected.push_back(extent);
    return graph::TensorShape(std::move(collected));
  }
};

// Hashes for the caches planning keeps by shape, layout and tensor type,
// which ask them millions of times: every field that equality compares is
// mixed in word by word, so equal values hash equally, at a fraction of the
// cost of the field-by-field record hash. Caches are only looked up, never
// iterated, so which hash they use never reaches a result.
[[nodiscard]] std::size_t cache_hash(const graph::TensorShape& shape) noexcept;
[[nodiscard]] std::size_t cache_hash(const Layout& layout) noexcept;
[[nodiscard]] std::size_t cache_hash(const TensorType& type) noexcept;

// cache_hash as a hash functor for unordered containers. Its calls are not
// noexcept on purpose: the standard containers then keep each node's hash
// instead of hashing the nodes of a bucket again on every lookup.
struct CacheHash {
  [[nodiscard]] std::size_t operator()(const graph::TensorShape& shape) const { return cache_hash(shape); }
  [[nodiscard]] std::size_t operator()(const Layout& layout) const { return cache_hash(layout); }
  [[nodiscard]] std::size_t operator()(const TensorType& type) const { return cache_hash(type); }
};

}  // namespace pavo_codegen::mid

PAVO_STD_HASH(pavo_codegen::mid::TensorFormat)

PAVO_STD_HASH(pavo_codegen::mid::TensorType)
