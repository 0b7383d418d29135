// Self-check scenarios of the active tile counts that planning tries: the
// counts of the default catalogue for a capacity, and the extra counts drawn
// from a graph's extents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::SeededRng;

namespace {
constexpr bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }
}  // namespace

// The counts start at the capacity, fall strictly, stay within the capacity,
// are powers of two after the first and end at 1; a power-of-two capacity
// 2^e gives exactly e + 1 counts.
PAVO_SCENARIO("mid", randomized_active_tile_candidates_bound_idle_capacity) {
  SeededRng rng(pavo_support::seed_from_tag("tile"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto capacity = rng.inclusive<std::uint16_t>(1, 1472);
    const std::vector<std::uint16_t> counts = candidate_active_tile_counts(capacity);
    check(!counts.empty());
    check_eq(counts.front(), capacity);
    for (std::size_t i = 1; i < counts.size(); ++i) check(counts[i - 1] > counts[i]);
    for (const std::uint16_t count : counts) check(count <= capacity);
    for (std::size_t i = 1; i < counts.size(); ++i) check(is_power_of_two(counts[i]));
    check_eq(counts.back(), std::uint16_t{1});
  }
  for (std::uint32_t exponent = 1; exponent <= 10; ++exponent) {
    const auto capacity = static_cast<std::uint16_t>(1U << exponent);
    check_eq(candidate_active_tile_counts(capacity).size(), std::size_t{exponent} + 1);
  }
}

// One shape [extent, second]: the largest multiple of the extent within the
// capacity is proposed whenever it lies in [ceil(capacity / 2), capacity), and
// every proposal lies there and is a multiple of one of the shape's extents.
PAVO_SCENARIO("mid", randomized_shape_aware_tile_candidates_follow_graph_extents) {
  SeededRng rng(pavo_support::seed_from_tag("shape_gr"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto capacity = rng.inclusive<std::uint16_t>(16, 1472);
    const auto extent = rng.inclusive<std::uint16_t>(2, capacity);
    const auto second = rng.inclusive<std::uint32_t>(1, 4096);
    const graph::TensorShape shape{extent, second};

    const std::vector<graph::TensorShape> shapes{shape};
    const std::vector<std::uint16_t> counts = shape_aware_active_tile_counts(capacity, shapes);

    const std::uint32_t minimum = (std::uint32_t{capacity} + 1) / 2;
    const std::uint32_t expected = std::uint32_t{capacity} / extent * extent;
    if (expected >= minimum && expected < capacity) {
      check(std::ranges::find(counts, expected) != counts.end(), "case {}", case_index);
    }
    for (const std::uint16_t count : counts) {
      check(count < capacity);
      check(count >= minimum);
      check(std::ranges::any_of(shape.extents(), [count](std::uint32_t e) { return count % e == 0; }));
    }
  }
}

}  // namespace pavo_codegen::mid::tests
