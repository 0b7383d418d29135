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

}  // namespace pavo_codegen::mid

PAVO_STD_HASH(pavo_codegen::mid::TensorFormat)

PAVO_STD_HASH(pavo_codegen::mid::TensorType)
