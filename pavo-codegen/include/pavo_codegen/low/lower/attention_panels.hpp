#pragma once
// The buffers and data movement of blocked attention: tile-local buffers of
// one task or panel, the Rearrange kernel between two of them, the gather of
// a box of a deferred fused output from its staged source shards, and the
// distribution of a deferred key or value block in 16-column panels.
//
// Attention buffers are single-tile shards of two axes, [rows, columns], in
// F16 with a tiling replicated over one tile; both extents start at 0, and a
// physical end beyond the logical one is padding.
//
// A deferred key or value block reaches the tasks of one head (stream) like
// this: every 16-column panel is gathered once, in row-major order, onto one
// owner tile among the tiles of the head's tasks (round robin), rearranged
// there into a packed 64 x 16 matrix-engine panel, and the packed panel is
// multicast into the matching 16 columns of every task's staging buffer (a
// task on the owner tile takes a local copy instead). Storage maps a view of
// 64 rows and 16 columns starting at a column multiple of 16 inside a 64-row
// TransposedRight or RightBlocked(64) buffer to the same bytes, in the same
// order, as a standalone 64 x 16 buffer of that order, so a packed panel
// lands unchanged in its slice.
//
// Every operation takes the state first; the ones that append take the
// region's work lists (work_appending.hpp). Transfers are collected in a
// TransferMap that the caller turns into one phase.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

// Columns of one key or value panel.
inline constexpr std::uint32_t ATTENTION_PANEL_COLUMNS = 16;
// Physical rows of a packed panel: one matrix-engine micro-panel.
inline constexpr std::uint32_t ATTENTION_PANEL_ROWS = 64;

// One panel of a deferred key or value block, gathered and packed on its
// owner tile and then sent to every task of its head.
struct PreparedDistributedPanel {
  std::uint32_t panel = 0;  // covers the block's columns [16 x panel, 16 x panel + 16)
  LowShardId row_major;     // the row-major gather buffer on `tile`
  LowShardId packed;        // the packed 64 x 16 panel on `tile`
  std::uint16_t tile = 0;   // the owner tile, which gathers and packs
  // The staging buffers of every task of the head, in task order (the
  // owner's own included).
  std::vector<LowShardId> destinations;

  PAVO_RECORD(PreparedDistributedPanel, panel, row_major, packed, tile, destinations)
};

// Per stream (head), the staging buffers of its tasks in task order.
using PanelDestinations = std::map<std::uint32_t, std::vector<LowShardId>>;

// A new Staging buffer on `tile`: shape [logical_rows, logical_columns], F16,
// `order`, standard memory; extents [0, logical_rows) padded to
// physical_rows and [0, logical_columns) padded to physical_columns.
// IdOverflow past the identifier range.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_buffer(
    LoweringState& state, std::uint16_t tile, std::uint32_t logical_rows, std::uint32_t physical_rows,
    std::uint32_t logical_columns, std::uint32_t physical_columns, mid::ElementOrder order);

// A new Staging buffer on `tile` of `rows` x `columns` without padding, in
// the given precision, order and memory class. IdOverflow past the
// identifier range.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_scratch(
    LoweringState& state, std::uint16_t tile, std::uint32_t rows, std::uint32_t columns, mid::Precision precision,
    mid::ElementOrder order, mid::MemoryClass memory_class);

// Appends on `tile` a Rearrange kernel from `source`'s layout to
// `destination`'s, reading the whole source and writing the whole
// destination, with conversion requirements of alignment 2 on both formats.
[[nodiscard]] std::expected<void, LowLoweringError> append_attention_rearrange(LoweringState& state,
                                                                               std::span<TileWorkList> tiles,
                                                                               std::uint16_t tile, LowShardId source,
                                                                               LowShardId destination,
                                                                               WorkProvenance provenance);

// Collects what brings the box [stream] x [row_start, row_start + rows) x
// [column_start, column_start + columns) of the deferred `value` into the
// two-axis buffer `destination` (rows on axis 0, columns on axis 1, both
// counted from the box's corner). The box is mapped through the transform of
// the DeferredValue that `value` reads through (deferred_root) onto the
// staged source shards; each staged shard meeting it contributes its part:
// logical-order local copies (into `local_copies`) when it lies on the
// destination's tile, else a transfer (into `transfers`).
//
// The pieces must cover the box exactly. InvalidOperatorPlan without a
// deferred root or DeferredValue, for a box the transform cannot map, or for
// pieces that do not add up to rows x columns (a gap, or a part held twice by
// replicated staged shards); UnknownValue when `value` has no shards;
// IdOverflow for an axis number past 16 bits; the span copies' failures
// unchanged. The state is not changed, and on failure neither collection is.
[[nodiscard]] std::expected<void, LowLoweringError> gather_deferred_panel(
    const LoweringState& state, mid::MidValueId value, std::uint32_t stream, std::uint32_t row_start,
    std::uint32_t rows, std::uint32_t column_start, std::uint32_t columns, LowShardId destination,
    TransferMap& transfers, std::vector<TileLocalCopy>& local_copies);

// Cuts one key block of the deferred `value` (rows [block_start, block_start
// + valid_rows)) into ceil(physical_columns / 16) panels per stream of
// `destinations`, in ascending stream and panel order. Panel p of a stream
// is owned by its destination number (owner_offset + p, saturating) mod the
// stream's destination count; a panel wholly beyond `logical_columns` is
// skipped. For each panel, on the owner's tile: a row-major gather buffer of
// valid_rows x panel columns, its gather (local copies appended at once,
// remote pieces added to `gathers`), and the packed buffer of
// Engine(`order`), always 64 x 16 physical.
//
// InvalidOperatorPlan for no panels, no valid rows or a stream without
// destinations; the gathers' failures unchanged; IdOverflow past the
// identifier range. Returns the panels in creation order.
[[nodiscard]] std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
prepare_distributed_attention_panels(LoweringState& state, mid::MidValueId value, const PanelDestinations& destinations,
                                     std::uint32_t block_start, std::uint32_t valid_rows, std::uint32_t logical_columns,
                                     std::uint32_t physical_columns, mid::EngineOrder order, std::uint32_t owner_offset,
                                     TransferMap& gathers, std::span<TileWorkList> tiles);

// Sends every packed panel, in order, into columns [16 x panel, 16 x panel +
// 16) of each of its destinations: a destination on the panel's tile by span
// copies appended at once on that tile, any other through the packed panel's
// one transfer in `broadcasts`. InvalidOperatorPlan for a slice outside a
// destination's columns; the span copies' failures unchanged.
[[nodiscard]] std::expected<void, LowLoweringError> append_prepared_panel_broadcasts(
    LoweringState& state, std::span<const PreparedDistributedPanel> panels, TransferMap& broadcasts,
    std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
