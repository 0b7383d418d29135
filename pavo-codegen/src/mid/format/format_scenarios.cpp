// Self-check scenarios of the mid module's tensor formats.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mid/format/format_fixtures.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

std::uint32_t dimension(SeededRng& rng) { return rng.inclusive<std::uint32_t>(1, 128); }

// One axis tiling on a random axis of a random shape: a Reject tiling of an
// extent that is not a whole number of blocks fails as IndivisibleAxis; every
// other case pads only that axis, to a multiple of the block size alone.
PAVO_SCENARIO("mid", randomized_axis_tiling_applies_or_rejects_padding) {
  SeededRng rng(pavo_support::seed_from_tag("tile"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto rank = rng.inclusive<std::size_t>(1, 6);
    const auto axis = rng.range<std::size_t>(0, rank);
    const std::uint32_t extent = dimension(rng);
    const auto block_size = rng.inclusive<std::uint32_t>(1, 32);
    const auto partitions = rng.inclusive<std::uint16_t>(1, 16);
    const auto replicas = rng.inclusive<std::uint16_t>(1, 4);
    const Padding padding = rng.boolean() ? Padding::Reject : Padding::Zero;
    std::vector<std::uint32_t> extents;
    for (std::size_t i = 0; i < rank; ++i) extents.push_back(dimension(rng));
    extents[axis] = extent;

    const auto tile_count = pavo_support::checked_mul<std::uint16_t>(partitions, replicas);
    check(tile_count.has_value(), "random case {}", case_index);
    const auto axis_index = pavo_support::checked_cast<std::uint16_t>(axis);
    check(axis_index.has_value(), "random case {}", case_index);

    const Layout layout = Layout::row_major(TensorTiling{
        *tile_count, replicas, {AxisTiling(TensorAxis::FromStart(*axis_index), partitions, block_size, padding)}});
    const auto result = layout.padded_shape(graph::TensorShape(extents));

    if (padding == Padding::Reject && extent % block_size != 0) {
      check(!result.has_value() && result.error().is<LayoutError::IndivisibleAxis>(), "random case {}", case_index);
      continue;
    }
    const graph::TensorShape padded = expect_ok(result, "random case {}", case_index);
    const std::uint32_t rounded = (extent + block_size - 1) / block_size * block_size;
    check_eq(padded[axis], rounded, "random case {}", case_index);
    for (std::size_t i = 0; i < rank; ++i) {
      if (i != axis) check_eq(padded[i], extents[i], "random case {}", case_index);
    }
  }
}

}  // namespace pavo_codegen::mid::tests
