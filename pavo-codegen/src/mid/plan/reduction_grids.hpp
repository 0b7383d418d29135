#pragma once
// The grid search behind the parallel-reduction variants, apart from the
// candidate rewriting so that its figures can be checked on their own.
//
// Every figure is unsigned: 64-bit products and sums saturate, 16-bit
// products saturate at 65,535, ceilings are exact.

#include <compare>
#include <cstdint>
#include <vector>

namespace pavo_codegen::mid::detail {

// The data capacity of one tile and of its interleaved region.
inline constexpr std::uint64_t REDUCTION_TILE_DATA_BYTES = 588'064;
inline constexpr std::uint64_t REDUCTION_INTERLEAVED_BYTES = 425'984;

// The product as the grid search sees it, in one orientation.
struct ReductionProblem {
  std::uint32_t rows;              // result rows of this orientation
  std::uint16_t column_groups;     // result columns in groups of 16
  std::uint16_t inner_groups;      // inner extent in groups of 16
  std::uint64_t outer_rows;        // product of the left operand's batch extents
  std::uint16_t tile_count;        // tiles of the candidate's output
  std::uint64_t left_bytes_per_element;     // of the physical left operand
  std::uint64_t right_bytes_per_element;    // of the physical right operand
  std::uint64_t output_bytes_per_element;
};

// One recorded grid. Compared field by field in this order, which is the
// frontier order: cheapest arithmetic first, inner partitions last.
struct ReductionGrid {
  std::uint64_t arithmetic;
  std::uint64_t invocations;
  std::uint64_t communication;
  std::uint64_t temporary_bytes;
  std::uint16_t idle_tiles;
  std::uint16_t row_partitions;
  std::uint16_t column_partitions;
  std::uint16_t inner_partitions;

  friend bool operator==(const ReductionGrid&, const ReductionGrid&) = default;
  friend std::strong_ordering operator<=>(const ReductionGrid&, const ReductionGrid&) = default;
};

// Whether a grid's staging fits one tile: temporary bytes at most the tile's
// data capacity, and right bytes plus the partials of one reduction step at
// most the interleaved region.
[[nodiscard]] bool reduction_grid_fits(std::uint64_t temporary_bytes, std::uint64_t right_bytes,
                                       std::uint64_t partial_bytes, std::uint64_t fan_in) noexcept;

// Every grid of at least two inner partitions that uses at least half the
// tiles (rounded up), leaves no partition empty and fits a tile, in
// enumeration order (inner partitions outer, column partitions inner).
[[nodiscard]] std::vector<ReductionGrid> recorded_reduction_grids(const ReductionProblem& problem);

// The grids no other grid dominates on (arithmetic, invocations,
// communication), sorted ascending by the whole record.
[[nodiscard]] std::vector<ReductionGrid> reduction_grid_frontier(std::vector<ReductionGrid> grids);

}  // namespace pavo_codegen::mid::detail
