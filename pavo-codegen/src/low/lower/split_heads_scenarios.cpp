// Self-check scenario of head-split geometry, calling split_head_source_extents
// directly: any box of a split-heads output maps back to a box of its source
// with the same element count, at the batch, rows and head columns the split
// prescribes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/low/lower/split_heads.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Elements in a box: the product of its logical widths.
std::uint64_t elements(const std::vector<ShardExtent>& box) {
  std::uint64_t count = 1;
  for (const ShardExtent& extent : box) count *= extent.logical_end - extent.start;
  return count;
}

}  // namespace

// Random boxes inside one stream and one head of a [batch x heads, rows,
// width] split-heads output.
PAVO_SCENARIO("low", randomized_split_head_mappings_are_bijective_rectangles) {
  SeededRng rng(pavo_support::seed_from_tag("mapped_h"));
  for (std::size_t case_index = 0; case_index < 32 * 8; ++case_index) {
    const auto batch = rng.inclusive<std::uint32_t>(1, 8);
    const auto heads = rng.inclusive<std::uint32_t>(1, 32);
    const auto rows = rng.inclusive<std::uint32_t>(1, 256);
    const auto width = rng.inclusive<std::uint32_t>(1, 128);
    const auto stream = rng.range<std::uint32_t>(0, batch * heads);
    const auto row_start = rng.range<std::uint32_t>(0, rows);
    const auto row_end = rng.inclusive<std::uint32_t>(row_start + 1, rows);
    const auto column_start = rng.range<std::uint32_t>(0, width);
    const auto column_end = rng.inclusive<std::uint32_t>(column_start + 1, width);

    const std::vector<ShardExtent> output{ShardExtent{0, stream, stream + 1, stream + 1},
                                          ShardExtent{1, row_start, row_end, row_end},
                                          ShardExtent{2, column_start, column_end, column_end}};
    const auto [source, column_base] = expect_ok(split_head_source_extents(output, heads, width));

    check(source[0].start == stream / heads);
    check_eq(source[1], output[1]);
    check(source[2].start == column_base + column_start);
    check(source[2].logical_end == column_base + column_end);
    check(elements(source) == elements(output));
  }
}

}  // namespace pavo_codegen::low::tests
