// gemm_remote_bytes_per_tile as a plain walk, kept as the reference for the
// run-by-run evaluation of gemm_exchange.cpp: every output tile's ranges
// found by TileAxisPlan::range (a division per axis and tile), its received
// bytes summed as the evaluation sums them, the largest kept. O(tiles); the
// largest of the per-tile sums does not depend on the order of the tiles.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "estimate_internal.hpp"
#include "estimate_reference.hpp"
#include "gemm_remote_bytes.hpp"

namespace pavo_codegen::estimate::detail {

std::uint64_t gemm_remote_bytes_per_tile_walk(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  const auto setup = remote_bytes_setup(inputs, output);
  if (!setup) return U64_MAX;
  std::uint64_t largest = 0;
  for (std::uint32_t t = 0; t < setup->tiles; ++t) {
    const auto tile = static_cast<std::uint16_t>(t);  // tile counts are 16-bit
    const auto right_held =
        t < setup->right_tiles
            ? std::optional(std::pair(setup->right_columns.range(tile), setup->right_inner.range(tile)))
            : std::nullopt;
    largest =
        std::max(largest, tile_remote_bytes(*setup, setup->output_rows.range(tile), setup->output_columns.range(tile),
                                            setup->left_rows.range(tile), right_held));
  }
  return largest;
}

}  // namespace pavo_codegen::estimate::detail
