#pragma once
// The two rules that decide on how many tiles an operator may run:
// candidate_active_tile_counts (the counts of the default catalogue) and
// shape_aware_active_tile_counts (extra counts that suit a graph's extents).
// Nothing here fails.

#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"

namespace pavo_codegen::mid {

// The capacity followed by the powers of two below it, descending, down to 1
// (the capacity once if it is itself a power of two); a capacity of 0 gives
// the single count 0. 1472 gives 1472, 1024, 512, ..., 2, 1.
[[nodiscard]] std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity);

namespace detail {
// Appends the shape-aware proposal of every extent of `shape` that survives
// the filters of shape_aware_active_tile_counts.
void propose_shape_aware_counts(std::uint16_t capacity, const graph::TensorShape& shape,
                                std::vector<std::uint16_t>& proposals);
// Sorts the proposals in descending order without repeats.
[[nodiscard]] std::vector<std::uint16_t> finish_shape_aware_counts(std::vector<std::uint16_t> proposals);

template <typename T>
const graph::TensorShape& shape_of(const T& item) {
  if constexpr (std::is_pointer_v<T>) {
    return *item;
  } else {
    return item;
  }
}
}  // namespace detail

// Extra active tile counts that suit the shapes' extents: for every extent d
// with 1 < d <= capacity (outermost first, shapes in order), the largest
// multiple of d that fits the capacity, kept when it is at least half the
// capacity (rounded up) and below the capacity; descending, without repeats.
// The shapes come as any sequence of shapes, references to shapes or pointers
// to shapes. Capacity 1472 with extents 3, 64, 100, 1000, 2000 gives 1470, 1400, 1000.
template <std::ranges::input_range Shapes>
[[nodiscard]] std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t capacity, Shapes&& shapes) {
  std::vector<std::uint16_t> proposals;
  for (const auto& item : shapes) detail::propose_shape_aware_counts(capacity, detail::shape_of(item), proposals);
  return detail::finish_shape_aware_counts(std::move(proposals));
}
[[nodiscard]] std::vector<std::uint16_t> shape_aware_active_tile_counts(
    std::uint16_t capacity, std::initializer_list<graph::TensorShape> shapes);

}  // namespace pavo_codegen::mid
