// The active tile count rules.
//
// candidate_active_tile_counts walks the powers of two below the capacity
// (at most 17 counts). shape_aware_active_tile_counts proposes one count per
// extent and sorts the proposals: O(e log e) for e extents. Both results are
// descending, so the catalogue built from them lists the widest counts first.

#include "pavo_codegen/mid/operator/active_tile_counts.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>

namespace pavo_codegen::mid {

std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity) {
  if (capacity == 0) return {0};
  std::vector<std::uint16_t> counts{capacity};
  // The largest power of two not above the capacity; doubling stops before leaving 16 bits.
  std::uint32_t power = 1;
  while (power * 2 <= std::numeric_limits<std::uint16_t>::max() && power * 2 <= capacity) power *= 2;
  for (;; power /= 2) {
    if (power != capacity) counts.push_back(static_cast<std::uint16_t>(power));
    if (power == 1) break;
  }
  return counts;
}

namespace detail {

void propose_shape_aware_counts(std::uint16_t capacity, const graph::TensorShape& shape,
                                std::vector<std::uint16_t>& proposals) {
  const std::uint32_t minimum = (std::uint32_t{capacity} + 1) / 2;
  for (const std::uint32_t extent : shape.extents()) {
    // Extents beyond the capacity (so also beyond 16 bits) and of at most 1 propose nothing.
    if (extent <= 1 || extent > capacity) continue;
    const std::uint32_t proposal = capacity / extent * extent;
    if (proposal >= minimum && proposal < capacity) proposals.push_back(static_cast<std::uint16_t>(proposal));
  }
}

std::vector<std::uint16_t> finish_shape_aware_counts(std::vector<std::uint16_t> proposals) {
  std::ranges::sort(proposals, std::greater<>{});
  const auto repeats = std::ranges::unique(proposals);
  proposals.erase(repeats.begin(), repeats.end());
  return proposals;
}

}  // namespace detail

std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t capacity,
                                                          std::initializer_list<graph::TensorShape> shapes) {
  return shape_aware_active_tile_counts(capacity, std::span<const graph::TensorShape>(shapes.begin(), shapes.size()));
}

}  // namespace pavo_codegen::mid
