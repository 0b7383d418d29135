// Exchange estimates of a blocked matrix product. tile_axis_plan and the
// panel-buffer tests are O(rank x axis tilings); gemm_remote_bytes_per_tile
// evaluates the bytes once per run of tiles over which none of its five axis
// plans changes position (at most one evaluation per output tile, without a
// division per tile); detail::gemm_remote_bytes_per_tile_walk, the plain
// tile-by-tile walk it must agree with, is in gemm_exchange_reference.cpp.

#include "pavo_codegen/estimate/gemm_exchange.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "estimate_internal.hpp"
#include "gemm_remote_bytes.hpp"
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
  // The padded shape and the strides exist together: a layout that applies
  // to the shape has strides (see detail::axis_stride).
  const mid::Layout& layout = tensor.format.layout;
  if (!layout.applies_to(tensor.shape)) return std::nullopt;
  const std::size_t rank = tensor.shape.rank();
  // A scalar has no axis 0: never read past the shape.
  if (axis >= rank) return std::nullopt;
  const auto index = detail::axis_tiling_on(layout.tiling, rank, axis);
  if (!index) return TileAxisPlan{1, tensor.shape[axis], 1, 1};
  const mid::AxisTiling& axis_tiling = layout.tiling.axes[*index];
  const std::uint32_t padded = detail::padded_axis_extent(tensor.shape[axis], axis_tiling.block_size);
  return TileAxisPlan{padded / axis_tiling.block_size, axis_tiling.block_size, axis_tiling.partitions,
                      detail::axis_stride(layout.tiling, *index)};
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

namespace detail {

std::optional<RemoteBytesSetup> remote_bytes_setup(std::span<const mid::TensorType> inputs,
                                                   const mid::TensorType& output) {
  if (inputs.size() != 2) return std::nullopt;
  const mid::TensorType& left = inputs[0];
  const mid::TensorType& right = inputs[1];
  const std::size_t left_rank = left.shape.rank();
  const std::size_t right_rank = right.shape.rank();
  const std::size_t output_rank = output.shape.rank();
  if (left_rank < 2 || right_rank < 2 || output_rank < 2) return std::nullopt;

  const auto output_rows = tile_axis_plan(output, output_rank - 2);
  const auto output_columns = tile_axis_plan(output, output_rank - 1);
  const auto left_rows = tile_axis_plan(left, left_rank - 2);
  const auto right_columns = tile_axis_plan(right, right_rank - 1);
  const auto right_inner = tile_axis_plan(right, right_rank - 2);
  if (!output_rows || !output_columns || !left_rows || !right_columns || !right_inner) return std::nullopt;

  RemoteBytesSetup setup{*output_rows, *output_columns, *left_rows, *right_columns, *right_inner};
  setup.tiles = output.format.layout.tiling.tile_count;
  setup.right_tiles = right.format.layout.tiling.tile_count;
  setup.k = left.shape[left_rank - 1];
  for (std::size_t axis = 0; axis + 2 < output_rank; ++axis) setup.outer_rows = mul(setup.outer_rows, output.shape[axis]);
  setup.left_bytes = left.format.precision.bytes();
  setup.right_bytes = right.format.precision.bytes();
  return setup;
}

}  // namespace detail

namespace {

// A tile axis plan followed tile by tile without dividing: the tile's offset
// within its run of `stride` tiles, its position and the range it holds.
class AxisCursor {
 public:
  explicit AxisCursor(const TileAxisPlan& plan) : plan_(plan) {
    pavo_support::expect(plan.partitions != 0 && plan.stride != 0, "tile axis plan has zero partitions or stride");
    range_ = plan_.range(0);
  }

  // Tiles left before the position changes (never 0).
  [[nodiscard]] std::uint32_t run_left() const noexcept {
    return plan_.partitions == 1 ? UNBOUNDED : plan_.stride - offset_;
  }
  [[nodiscard]] AxisRange range() const noexcept { return range_; }

  // Moves on by `tiles`, at most run_left().
  void advance(std::uint32_t tiles) {
    if (plan_.partitions == 1) return;
    offset_ += tiles;
    if (offset_ < plan_.stride) return;
    offset_ = 0;
    position_ = position_ + 1 == plan_.partitions ? 0 : position_ + 1;
    range_ = position_range(position_);
  }

 private:
  static constexpr std::uint32_t UNBOUNDED = std::numeric_limits<std::uint32_t>::max();

  // TileAxisPlan::range for a tile at `position`, in the same 32-bit arithmetic.
  [[nodiscard]] AxisRange position_range(std::uint32_t position) const noexcept {
    const std::uint32_t short_size = plan_.blocks / plan_.partitions;
    const std::uint32_t long_positions = plan_.blocks % plan_.partitions;
    const std::uint32_t start_blocks = position * short_size + std::min(position, long_positions);
    const std::uint32_t shard_blocks = short_size + (position < long_positions ? 1u : 0u);
    return AxisRange{start_blocks * plan_.block_size, (start_blocks + shard_blocks) * plan_.block_size};
  }

  TileAxisPlan plan_;
  std::uint32_t offset_ = 0;
  std::uint32_t position_ = 0;
  AxisRange range_;
};

// gemm_exchange_phase_count, asking `remote_bytes` for the remote bytes per
// tile only once the dispatch and the left operand call for them.
template <typename RemoteBytes>
std::uint64_t phase_count(const mid::OperatorDispatch& dispatch, std::span<const mid::TensorType> inputs,
                          const RemoteBytes& remote_bytes) {
  const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return 0;
  const bool normal = gemm->orientation == Orientation::Normal;
  const std::size_t left_position = normal ? 0 : 1;
  if (left_position >= inputs.size()) return 0;
  const mid::TensorType& left = inputs[left_position];
  const std::size_t rank = left.shape.rank();
  const std::size_t from_end = normal ? 1 : 2;
  if (rank < from_end) return 0;
  if (remote_bytes() == 0) return 0;
  const std::uint64_t inner = left.shape[rank - from_end];
  // A zero inner block describes no real blocking: a plan that never fits.
  if (gemm->inner_block == 0) return U64_MAX;
  return detail::ceil_div(inner, gemm->inner_block);
}

}  // namespace

std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  const auto setup = detail::remote_bytes_setup(inputs, output);
  if (!setup) return U64_MAX;
  // Every range a tile holds depends only on (tile / stride) mod partitions of
  // its plan, so the bytes stay the same over a run of tiles where no plan
  // changes position and the right operand's tile count is not crossed: one
  // evaluation per run instead of one per tile.
  std::array<AxisCursor, 5> cursors{AxisCursor(setup->output_rows), AxisCursor(setup->output_columns),
                                    AxisCursor(setup->left_rows), AxisCursor(setup->right_columns),
                                    AxisCursor(setup->right_inner)};
  std::uint64_t largest = 0;
  for (std::uint32_t t = 0; t < setup->tiles;) {
    const bool right_held = t < setup->right_tiles;
    const auto right_ranges =
        right_held ? std::optional(std::pair(cursors[3].range(), cursors[4].range())) : std::nullopt;
    largest = std::max(largest, detail::tile_remote_bytes(*setup, cursors[0].range(), cursors[1].range(),
                                                          cursors[2].range(), right_ranges));
    std::uint32_t run = setup->tiles - t;
    if (right_held) run = std::min(run, setup->right_tiles - t);
    for (const AxisCursor& cursor : cursors) run = std::min(run, cursor.run_left());
    for (AxisCursor& cursor : cursors) cursor.advance(run);
    t += run;
  }
  return largest;
}

std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  return phase_count(dispatch, inputs, [&] { return gemm_remote_bytes_per_tile(inputs, output); });
}

std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs, std::uint64_t remote_bytes) {
  return phase_count(dispatch, inputs, [&] { return remote_bytes; });
}

}  // namespace pavo_codegen::estimate
