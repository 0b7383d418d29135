// Attention buffers, the gather of a deferred box and the distributed key
// and value panels.
//
// A gather maps its box once through the deferred transform and intersects
// it with every staged shard: O(staged shards x rank), plus the span copies
// of the local pieces. Coverage is counted in data elements; since staged
// shards hold disjoint boxes of their source, the pieces cover the box
// exactly when the count equals rows x columns (replicas overcount).
//
// Panels: one gather per (stream, panel), so a block costs streams x panels
// gathers. Owners rotate round robin from the caller's offset; panels are
// created stream by stream, panel by panel, which fixes the order of the
// buffers, the local copies and the packing kernels.

#include "pavo_codegen/low/lower/attention_panels.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/intersections.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;

// Shared failure for a plan whose shards, shapes or transforms do not fit the attention lowering.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// A single-tile buffer of the given type and padded extents.
std::expected<LowShardId, LowLoweringError> push_buffer(LoweringState& state, std::uint16_t tile, mid::TensorType type,
                                                        std::uint32_t logical_rows, std::uint32_t physical_rows,
                                                        std::uint32_t logical_columns, std::uint32_t physical_columns) {
  // Axis 0 holds the rows and axis 1 the columns; each starts at 0 and carries its data end and
  // its padded end separately.
  std::vector<ShardExtent> extents{ShardExtent{0, 0, logical_rows, physical_rows},
                                   ShardExtent{1, 0, logical_columns, physical_columns}};
  // The shard is a staging shard on the given tile; push_shard returns its id or the error that
  // ends the caller's lowering.
  return state.push_shard(
      LowShard{LowShardId{}, tile, std::move(type), std::move(extents), ShardDefinition::Staging{}});
}

// The data width of an extent (logical end - start, never negative).
std::uint64_t data_width(const ShardExtent& extent) {
  // Returns 0 instead of wrapping when the logical end does not pass the start.
  return extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
}

}  // namespace

// The tensor type is F16, replicated over one tile, in standard memory, and its shape holds only
// the logical extents; padding lives in the shard extents alone, so 40 rows padded to 64 have
// shape rows 40 and shard rows [0, 40, 64).
std::expected<LowShardId, LowLoweringError> push_attention_buffer(
    LoweringState& state, std::uint16_t tile, std::uint32_t logical_rows, std::uint32_t physical_rows,
    std::uint32_t logical_columns, std::uint32_t physical_columns, mid::ElementOrder order) {
  const mid::Layout layout{order, mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard};
  mid::TensorType type({logical_rows, logical_columns}, mid::Precision::F16(), layout);
  return push_buffer(state, tile, std::move(type), logical_rows, physical_rows, logical_columns, physical_columns);
}

// Scratch has no padding: the logical and physical extents are the same numbers.
std::expected<LowShardId, LowLoweringError> push_attention_scratch(LoweringState& state, std::uint16_t tile,
                                                                   std::uint32_t rows, std::uint32_t columns,
                                                                   mid::Precision precision, mid::ElementOrder order,
                                                                   mid::MemoryClass memory_class) {
  const mid::Layout layout{order, mid::TensorTiling::replicated(1), memory_class};
  mid::TensorType type({rows, columns}, precision, layout);
  return push_buffer(state, tile, std::move(type), rows, rows, columns, columns);
}

// Appends one Rearrange kernel on the tile that reads the whole source and writes the whole
// destination, converting from the source's layout to the destination's; both formats are recorded
// as rank-2 requirements.
std::expected<void, LowLoweringError> append_attention_rearrange(LoweringState& state, std::span<TileWorkList> tiles,
                                                                 std::uint16_t tile, LowShardId source,
                                                                 LowShardId destination, WorkProvenance provenance) {
  const mid::TensorFormat from = shard_at(state.shards, source).tensor_type.format;
  const mid::TensorFormat to = shard_at(state.shards, destination).tensor_type.format;
  KernelRun run(std::move(provenance), TileKernel::Planned{mid::TileKernelSpec::Rearrange{from.layout, to.layout}},
                {KernelOperand{{full_view(state, source)}}}, full_view(state, destination),
                KernelRequirements::Conversion{mid::OperandRequirement(from, 2), mid::OperandRequirement(to, 2)});
  return append_kernel(state, tiles, tile, std::move(run));
}

// Fills the destination with the [row_start, +rows) x [column_start, +columns) box of one stream
// of a deferred value. The box is mapped through the deferred transform into the staged source,
// intersected with each staged shard, and every overlap becomes either a local span copy (same
// tile) or a transfer entry (another tile). Fails with InvalidOperatorPlan when the value has no
// deferred root, no staged shards, or the pieces do not cover the box exactly.
std::expected<void, LowLoweringError> gather_deferred_panel(const LoweringState& state, mid::MidValueId value,
                                                            std::uint32_t stream, std::uint32_t row_start,
                                                            std::uint32_t rows, std::uint32_t column_start,
                                                            std::uint32_t columns, LowShardId destination,
                                                            TransferMap& transfers,
                                                            std::vector<TileLocalCopy>& local_copies) {
  const std::optional<mid::MidValueId> root = deferred_root(state, value);
  if (!root) return invalid_plan();
  const auto deferred = state.deferred_values.find(*root);
  if (deferred == state.deferred_values.end() || deferred->second.shards.empty()) return invalid_plan();
  const DeferredValue& staged = deferred->second;

  const auto logical_shards = value_shards(state, value);
  if (!logical_shards) return std::unexpected(logical_shards.error());
  // The logical shape comes from the value's first shard and the source shape from the first
  // staged shard; map_slice uses both to turn the logical box into source ranges.
  const graph::TensorShape& logical_shape = shard_at(state.shards, logical_shards->front()).tensor_type.shape;
  const graph::TensorShape& source_shape = shard_at(state.shards, staged.shards.front()).tensor_type.shape;

  // Checked adds keep the ends from wrapping, and the stream becomes a one-wide range: stream 2,
  // rows 64 from 128 and columns 32 from 0 give target [{2, 3}, {128, 192}, {0, 32}].
  const auto stream_end = pavo_support::checked_add<std::uint32_t>(stream, 1);
  const auto row_end = pavo_support::checked_add(row_start, rows);
  const auto column_end = pavo_support::checked_add(column_start, columns);
  if (!stream_end || !row_end || !column_end) return invalid_plan();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> target{
      {stream, *stream_end}, {row_start, *row_end}, {column_start, *column_end}};
  const auto mapping = staged.transform.map_slice(source_shape, logical_shape, target);
  if (!mapping) return invalid_plan();

  std::vector<ShardExtent> box;
  box.reserve(mapping->source_ranges.size());
  // Each source range becomes an extent whose logical and physical ends are the same; the axis
  // index must fit in 16 bits.
  for (std::size_t axis = 0; axis < mapping->source_ranges.size(); ++axis) {
    const auto number = pavo_support::checked_cast<std::uint16_t>(axis);
    if (!number) return std::unexpected(LowLoweringError::IdOverflow{});
    const auto [start, end] = mapping->source_ranges[axis];
    box.push_back(ShardExtent{*number, start, end, end});
  }
  if (box.size() != 3) return invalid_plan();  // [stream, rows, columns] of the source

  // Collected apart and committed only once the box is covered.
  const std::uint16_t tile = shard_at(state.shards, destination).tile;
  std::vector<std::pair<ShardView, ShardView>> remote;
  std::vector<TileLocalCopy> copies;
  // Counts data elements of the overlaps, for comparison with rows x columns once every staged
  // shard is seen.
  std::uint64_t covered = 0;
  for (const LowShardId shard : staged.shards) {
    const LowShard& piece = shard_at(state.shards, shard);
    // Staged shards that do not overlap the box add nothing.
    std::optional<std::vector<ShardExtent>> common = intersect_extents(piece.extents, box);
    if (!common) continue;

    std::vector<ShardExtent> placed;
    placed.reserve(mapping->destination_source_axes.size());
    // Each destination axis takes the source axis that feeds it, and its coordinates are made
    // relative to the box start: box rows [128, 192) and an overlap of rows [160, 192) give a
    // placed extent of [32, 64).
    for (std::size_t axis = 0; axis < mapping->destination_source_axes.size(); ++axis) {
      const std::size_t from = mapping->destination_source_axes[axis];
      if (from >= common->size() || from >= box.size()) return invalid_plan();
      const auto number = pavo_support::checked_cast<std::uint16_t>(axis);
      if (!number) return std::unexpected(LowLoweringError::IdOverflow{});
      const std::uint32_t origin = box[from].start;
      // Both ends use the logical end, so the placed view never reaches into padding.
      const std::uint32_t end = (*common)[from].logical_end - origin;
      placed.push_back(ShardExtent{*number, (*common)[from].start - origin, end, end});
    }
    // Coverage uses source axes 1 and 2 (rows and columns), since axis 0 is the one-wide stream;
    // the add saturates so that an overflow cannot wrap around to a matching count.
    covered = pavo_support::saturating_add_u64(covered, data_width((*common)[1]) * data_width((*common)[2]));

    ShardView source{shard, std::move(*common)};
    ShardView target_view{destination, std::move(placed)};
    // Pieces on the destination's tile become span copies now; pieces elsewhere wait for the
    // coverage check as remote transfers.
    if (piece.tile == tile) {
      if (auto copied = append_logical_span_copies(state.shards, source, target_view, tile, copies); !copied) {
        return copied;
      }
    } else {
      remote.emplace_back(std::move(source), std::move(target_view));
    }
  }
  // A missing piece gives less than rows x columns and overlapping replicas give more; either way
  // nothing is committed.
  if (covered != std::uint64_t{rows} * std::uint64_t{columns}) return invalid_plan();

  // Transfers are keyed by source view, so gathers that read the same source view add destinations
  // to one shared entry.
  for (auto& [source, target_view] : remote) transfers[std::move(source)].push_back(std::move(target_view));
  local_copies.insert(local_copies.end(), std::make_move_iterator(copies.begin()),
                      std::make_move_iterator(copies.end()));
  return {};
}

// For each stream and each column panel of one key block: picks an owner tile, pushes a row-major
// buffer, gathers the panel into it, appends the same-tile copies at once, and pushes a padded
// packed buffer. Remote pieces stay in gathers for a later phase, and the packing rearrange is
// left to the caller, so the returned list is what that later work needs.
std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError> prepare_distributed_attention_panels(
    LoweringState& state, mid::MidValueId value, const PanelDestinations& destinations, std::uint32_t block_start,
    std::uint32_t valid_rows, std::uint32_t logical_columns, std::uint32_t physical_columns, mid::EngineOrder order,
    std::uint32_t owner_offset, TransferMap& gathers, std::span<TileWorkList> tiles) {
  // Ceiling of the physical columns over the panel width: one column more than a panel width gives
  // 2 panels.
  const std::uint32_t panels =
      physical_columns / ATTENTION_PANEL_COLUMNS + (physical_columns % ATTENTION_PANEL_COLUMNS != 0 ? 1u : 0u);
  // No panels, or a block with no valid rows, is an invalid plan.
  if (panels == 0 || valid_rows == 0) return invalid_plan();

  std::vector<PreparedDistributedPanel> prepared;
  for (const auto& [stream, stream_destinations] : destinations) {
    if (stream_destinations.empty()) return invalid_plan();
    for (std::uint32_t panel = 0; panel < panels; ++panel) {
      const std::uint32_t column_start = ATTENTION_PANEL_COLUMNS * panel;
      // remaining is 0 for a panel that starts at or past the last logical column, and the panel
      // is then narrowed to at most one panel width.
      const std::uint32_t remaining = logical_columns > column_start ? logical_columns - column_start : 0;
      const std::uint32_t panel_columns = std::min(remaining, ATTENTION_PANEL_COLUMNS);
      if (panel_columns == 0) continue;  // wholly in the column padding

      // The owner is (offset + panel) modulo the stream's destination count, with the add
      // saturating instead of wrapping: offset 5, panel 1 and 4 destinations give owner 2.
      const std::size_t owner =
          static_cast<std::size_t>(pavo_support::saturating_add(owner_offset, panel)) % stream_destinations.size();
      const std::uint16_t tile = shard_at(state.shards, stream_destinations[owner]).tile;

      // The row-major buffer holds exactly the valid rows by the panel's data columns and is the
      // gather's destination.
      const auto row_major = push_attention_buffer(state, tile, valid_rows, valid_rows, panel_columns, panel_columns,
                                                   mid::ElementOrder::RowMajor());
      if (!row_major) return std::unexpected(row_major.error());
      std::vector<TileLocalCopy> copies;
      // Rows start at the block start, and columns at this panel's first column.
      if (auto gathered = gather_deferred_panel(state, value, stream, block_start, valid_rows, column_start,
                                                panel_columns, *row_major, gathers, copies);
          !gathered) {
        return std::unexpected(gathered.error());
      }
      for (auto& [copy_tile, copy] : copies) {
        if (auto appended = append_local_copy(state, tiles, copy_tile, std::move(copy)); !appended) {
          return std::unexpected(appended.error());
        }
      }
      // The packed buffer is padded to ATTENTION_PANEL_ROWS by ATTENTION_PANEL_COLUMNS in the
      // engine order, so every panel has one physical size whatever its data size.
      const auto packed = push_attention_buffer(state, tile, valid_rows, ATTENTION_PANEL_ROWS, panel_columns,
                                                ATTENTION_PANEL_COLUMNS, mid::ElementOrder::Engine(order));
      if (!packed) return std::unexpected(packed.error());
      // Each prepared panel keeps its own copy of the stream's destination list for the broadcast
      // step.
      prepared.push_back(PreparedDistributedPanel{panel, *row_major, *packed, tile, stream_destinations});
    }
  }
  return prepared;
}

// Sends each packed panel into its column slice of every destination: a broadcast entry for a
// destination on another tile, span copies appended at once for a destination on the panel's own
// tile.
std::expected<void, LowLoweringError> append_prepared_panel_broadcasts(LoweringState& state,
                                                                       std::span<const PreparedDistributedPanel> panels,
                                                                       TransferMap& broadcasts,
                                                                       std::span<TileWorkList> tiles) {
  for (const PreparedDistributedPanel& panel : panels) {
    const ShardView source = full_view(state, panel.packed);
    // The slice is [panel x width, (panel + 1) x width) on axis 1; an overflow in either end is an
    // invalid plan.
    const auto column_start = pavo_support::checked_mul(ATTENTION_PANEL_COLUMNS, panel.panel);
    const auto column_end =
        column_start ? pavo_support::checked_add(*column_start, ATTENTION_PANEL_COLUMNS) : std::nullopt;
    if (!column_end) return invalid_plan();
    const ViewRange slice{1, *column_start, *column_end};

    for (const LowShardId destination : panel.destinations) {
      // The target is the destination narrowed on its column axis to this panel's slice.
      auto target = narrow_view(state, destination, std::span(&slice, 1));
      if (!target) return std::unexpected(target.error());
      if (shard_at(state.shards, destination).tile != panel.tile) {
        // Remote targets share one entry keyed by the packed source view, so one panel reaching
        // several tiles is a single multicast.
        broadcasts[source].push_back(std::move(*target));
        continue;
      }
      std::vector<TileLocalCopy> copies;
      if (auto copied = append_span_copies(state.shards, source, *target, panel.tile, copies); !copied) {
        return copied;
      }
      for (auto& [copy_tile, copy] : copies) {
        if (auto appended = append_local_copy(state, tiles, copy_tile, std::move(copy)); !appended) return appended;
      }
    }
  }
  return {};
}

}  // namespace pavo_codegen::low
