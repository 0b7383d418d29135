// Exchange estimates of a blocked matrix product. tile_axis_plan and the
// panel-buffer tests are O(rank x axis tilings); gemm_remote_bytes_per_tile
// visits every output tile once with five constant-time range lookups.

#include "pavo_codegen/estimate/gemm_exchange.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "estimate_internal.hpp"
#include "pavo_codegen/cost/interface/cost_constants.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::estimate {

namespace {

using detail::add;
using detail::mul;
using detail::sub;
using detail::U64_MAX;
using Orientation = mid::GemmOrientation;

// The weight panels the engine reads are 16 columns wide.
constexpr std::uint64_t PANEL_COLUMNS = 16;

// The partitions of the first axis tiling of `tensor` on shape position
// `axis`; 1 when the axis is not tiled (or not below the rank).
std::uint32_t partitions_on(const mid::TensorType& tensor, std::size_t axis) {
  const auto index = detail::axis_tiling_on(tensor.format.layout.tiling, tensor.shape.rank(), axis);
  return index ? tensor.format.layout.tiling.axes[*index].partitions : 1;
}

// Whether any axis tiling of `tensor` on its axis `from_end`, counted from
// the innermost (1 is the last axis), has more than one partition.
bool split_on_axis_from_end(const mid::TensorType& tensor, std::size_t from_end) {
  const std::size_t rank = tensor.shape.rank();
  if (rank < from_end) return false;
  return std::ranges::any_of(tensor.format.layout.tiling.axes, [&](const mid::AxisTiling& axis_tiling) {
    const auto resolved = axis_tiling.axis.resolve(rank);
    return resolved && *resolved == rank - from_end && axis_tiling.partitions > 1;
  });
}

}  // namespace

AxisRange TileAxisPlan::range(std::uint16_t tile) const {
  pavo_support::expect(partitions != 0 && stride != 0, "tile axis plan has zero partitions or stride");
  const std::uint32_t coordinate = (std::uint32_t{tile} / stride) % partitions;
  const std::uint32_t short_size = blocks / partitions;
  const std::uint32_t long_positions = blocks % partitions;
  const std::uint32_t start_blocks = coordinate * short_size + std::min(coordinate, long_positions);
  const std::uint32_t shard_blocks = short_size + (coordinate < long_positions ? 1u : 0u);
  return AxisRange{start_blocks * block_size, (start_blocks + shard_blocks) * block_size};
}

std::optional<TileAxisPlan> tile_axis_plan(const mid::TensorType& tensor, std::size_t axis) {
  const mid::Layout& layout = tensor.format.layout;
  const auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return std::nullopt;
  // A scalar has no axis 0: never read past the shape.
  if (axis >= padded->rank()) return std::nullopt;
  const auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  const auto index = detail::axis_tiling_on(layout.tiling, padded->rank(), axis);
  if (!index) return TileAxisPlan{1, (*padded)[axis], 1, 1};
  const mid::AxisTiling& axis_tiling = layout.tiling.axes[*index];
  return TileAxisPlan{(*padded)[axis] / axis_tiling.block_size, axis_tiling.block_size, axis_tiling.partitions,
                      (*strides)[*index]};
}

std::uint32_t overlap_length(AxisRange left, AxisRange right) noexcept {
  const std::uint32_t start = std::max(left.start, right.start);
  const std::uint32_t end = std::min(left.end, right.end);
  return end > start ? end - start : 0;
}

bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& right,
                            const mid::TensorType& output) {
  const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return false;
  const std::size_t right_rank = right.shape.rank();
  const std::size_t output_rank = output.shape.rank();
  if (right_rank < 2 || output_rank < 2) return true;
  const bool normal = gemm->orientation == Orientation::Normal;
  // Weights split on their inner axis are streamed through the buffer.
  if (split_on_axis_from_end(right, normal ? 2 : 1)) return true;
  if (right.format.layout.memory_class == mid::MemoryClass::Pavo21Interleaved) return false;
  const std::uint64_t inner = right.shape[normal ? right_rank - 2 : right_rank - 1];
  const std::uint64_t columns = maximum_axis_shard_extent(output, normal ? output_rank - 1 : output_rank - 2);
  return inner > gemm->inner_block && columns > PANEL_COLUMNS;
}

bool gemm_requires_panel_repacking(const mid::OperatorDispatch& dispatch, const mid::TensorType& right,
                                   const mid::TensorType& output) {
  if (!gemm_uses_panel_buffer(dispatch, right, output)) return false;
  const auto role = right.format.layout.order.engine();
  const bool stored_in_panels = role && role->is_blocked();
  return !stored_in_panels;
}

std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const mid::TensorType> inputs) {
  const std::uint64_t base = cost::cost_constant(cost::CostConstant::ExchangeBytesPerCycle);
  if (inputs.size() < 2) return base;
  const mid::TensorType& right = inputs[1];
  const bool inner_sharded = split_on_axis_from_end(right, 2);
  const std::size_t rank = right.shape.rank();
  const std::uint32_t column_partitions = rank >= 1 ? partitions_on(right, rank - 1) : 1;
  if (inner_sharded && column_partitions == 1) {
    return base * cost::cost_constant(cost::CostConstant::ExchangeBandwidthFactor);
  }
  return base;
}

std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  if (inputs.size() != 2) return U64_MAX;
  const mid::TensorType& left = inputs[0];
  const mid::TensorType& right = inputs[1];
  const std::size_t left_rank = left.shape.rank();
  const std::size_t right_rank = right.shape.rank();
  const std::size_t output_rank = output.shape.rank();
  if (left_rank < 2 || right_rank < 2 || output_rank < 2) return U64_MAX;

  const std::uint32_t tiles = output.format.layout.tiling.tile_count;
  const std::uint64_t k = left.shape[left_rank - 1];
  const auto output_rows = tile_axis_plan(output, output_rank - 2);
  const auto output_columns = tile_axis_plan(output, output_rank - 1);
  const auto left_rows = tile_axis_plan(left, left_rank - 2);
  const auto right_columns = tile_axis_plan(right, right_rank - 1);
  const auto right_inner = tile_axis_plan(right, right_rank - 2);
  if (!output_rows || !output_columns || !left_rows || !right_columns || !right_inner) return U64_MAX;

  std::uint64_t outer_rows = 1;
  for (std::size_t axis = 0; axis + 2 < output_rank; ++axis) outer_rows = mul(outer_rows, output.shape[axis]);
  const std::uint64_t left_bytes = left.format.precision.bytes();
  const std::uint64_t right_bytes = right.format.precision.bytes();
  const std::uint32_t right_tiles = right.format.layout.tiling.tile_count;
  // The whole inner dimension [0, k), as the right operand's inner plan sees it.
  const AxisRange inner_needed{0, static_cast<std::uint32_t>(k)};

  std::uint64_t largest = 0;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const auto tile = static_cast<std::uint16_t>(t);  // tile counts are 16-bit
    const AxisRange rows = output_rows->range(tile);
    const AxisRange columns = output_columns->range(tile);

    const std::uint64_t required_left = mul(mul(outer_rows, rows.length()), k);
    const std::uint64_t local_left = mul(mul(outer_rows, overlap_length(rows, left_rows->range(tile))), k);
    const std::uint64_t left_remote = mul(sub(required_left, local_left), left_bytes);

    const std::uint64_t required_right = mul(columns.length(), k);
    const std::uint64_t local_right =
        t < right_tiles ? mul(overlap_length(columns, right_columns->range(tile)),
                              overlap_length(inner_needed, right_inner->range(tile)))
                        : 0;
    const std::uint64_t right_remote = mul(sub(required_right, local_right), right_bytes);

    largest = std::max(largest, add(left_remote, right_remote));
  }
  return largest;
}

std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return 0;
  const bool normal = gemm->orientation == Orientation::Normal;
  const std::size_t left_position = normal ? 0 : 1;
  if (left_position >= inputs.size()) return 0;
  const mid::TensorType& left = inputs[left_position];
  const std::size_t rank = left.shape.rank();
  const std::size_t from_end = normal ? 1 : 2;
  if (rank < from_end) return 0;
  if (gemm_remote_bytes_per_tile(inputs, output) == 0) return 0;
  const std::uint64_t inner = left.shape[rank - from_end];
  // A zero inner block describes no real blocking: a plan that never fits.
  if (gemm->inner_block == 0) return U64_MAX;
  return detail::ceil_div(inner, gemm->inner_block);
}

}  // namespace pavo_codegen::estimate
