// Independent storage of a parameter weight.
//
// The weight [.., inner, columns] is cut into panels of b inner rows (the
// requirement's right-blocked block) by the dispatch's output column block.
// Every grid of ip inner partitions by cp column partitions within the
// configuration's tile count is scored by the panels of its fullest tile;
// the minimum of (panels per tile, -tiles used, cp, ip) wins, so ties go to
// the grid that uses more tiles, then to fewer column and inner partitions.
// Cost: O(T log T) grids for T tiles, each scored by two divisions.

#include "pavo_codegen/mid/plan/parameter_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

namespace {

// Narrower output column blocks are not spread over a storage grid.
constexpr std::uint32_t MINIMUM_OUTPUT_COLUMN_BLOCK = 64;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t MAXIMUM_COLUMN_PARTITIONS = std::numeric_limits<std::uint16_t>::max();

// (panels per tile, U32_MAX - tiles used, cp, ip): smaller is better.
using StorageGridScore = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::optional<StorageGridScore> best_storage_grid(std::uint32_t inner_blocks, std::uint32_t column_blocks,
                                                  std::uint32_t tile_count) {
  std::optional<StorageGridScore> best;
  const std::uint32_t last_inner = std::min(inner_blocks, tile_count);
  for (std::uint32_t ip = 1; ip <= last_inner; ++ip) {
    const std::uint32_t last_column = std::min({tile_count / ip, column_blocks, MAXIMUM_COLUMN_PARTITIONS});
    for (std::uint32_t cp = 1; cp <= last_column; ++cp) {
      const std::uint32_t panels = pavo_support::saturating_mul<std::uint32_t>(
          pavo_support::ceil_div(inner_blocks, ip), pavo_support::ceil_div(column_blocks, cp));
      const std::uint32_t used = pavo_support::saturating_mul<std::uint32_t>(cp, ip);
      const StorageGridScore score{panels, U32_MAX - used, cp, ip};
      if (!best || score < *best) best = score;
    }
  }
  return best;
}

}  // namespace

std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             std::size_t input_index, const PipelineConfig& config) {
  const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || input_index >= candidate.inputs.size() || input_index >= inputs.size()) return {};
  const OperandRequirement& requirement = candidate.inputs[input_index];
  const std::optional<EngineOrder> order = requirement.format.layout.order.engine();
  if (!order || order->kind() != EngineOrder::Kind::RightBlocked) return {};
  const std::uint16_t block = *order->block();
  // A block of 0 stores nothing and would divide by zero below.
  if (block == 0) return {};
  const graph::TensorShape& shape = inputs[input_index].shape;
  if (shape.rank() < 2 || gemm->output_column_block < MINIMUM_OUTPUT_COLUMN_BLOCK) return {};

  const std::uint32_t inner = shape[shape.rank() - 2];
  const std::uint32_t columns = shape[shape.rank() - 1];
  const std::uint32_t inner_blocks = pavo_support::ceil_div<std::uint32_t>(inner, block);
  const std::uint32_t column_blocks = pavo_support::ceil_div(columns, gemm->output_column_block);
  const std::optional<StorageGridScore> best = best_storage_grid(inner_blocks, column_blocks, config.tile_count);
  if (!best) return {};

  // Both partition counts are bounded by the 16-bit tile count.
  const auto column_partitions = static_cast<std::uint16_t>(std::get<2>(*best));
  const auto inner_partitions = static_cast<std::uint16_t>(std::get<3>(*best));
  OperatorCandidate variant = candidate;
  Layout& layout = variant.inputs[input_index].format.layout;
  layout = Layout::engine_right_blocked_storage(block, gemm->output_column_block, column_partitions,
                                                inner_partitions, 1, layout.memory_class);
  return {std::move(variant)};
}

}  // namespace pavo_codegen::mid
