// Blocked attention lowering.
//
// Tasks are the output shards in canonical order, so every per-task list
// (buffers, gathers, kernels) follows that order. Per key block the
// undeferred delivery scans the key and value shards for the block's source
// of each task: O(tasks x shards) per block; one transfer per distinct source
// view gathers its destinations in task order. The deferred delivery is one
// gather of every panel per head and block, and one multicast per packed
// panel and block. Kernel work is 4 runs per task and block.

#include "blocked_attention.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/attention_panels.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using Lowered = std::expected<void, LowLoweringError>;

// The only key block height the kernels take.
constexpr std::uint32_t KEY_BLOCK_ROWS = 64;
// Columns of running per-row softmax state behind the probabilities.
constexpr std::uint32_t SOFTMAX_STATE_COLUMNS = 16;

// Shared failure for a plan whose inputs, shards or block sizes do not fit the blocked lowering.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// One output shard's work: a head, a block of query rows, on one tile.
struct AttentionTask {
  // Tile that holds the output shard; every buffer and kernel of the task is placed there.
  std::uint16_t tile = 0;
  // Start of the output shard's axis 0, used as the stream index when key and value shards are
  // looked up or gathered.
  std::uint32_t head = 0;
  // Start of the output shard's axis 1, the first query row of the task.
  std::uint32_t query_row_start = 0;
  // Physical width of the output's axis 1, padding included; build_tasks requires it to be in
  // 1..query_block_rows.
  std::uint32_t query_rows = 0;
  // Last axis of the query shard on the task's tile.
  std::uint32_t query_dimension = 0;
  // Last axis of the output shard's tensor shape.
  std::uint32_t value_dimension = 0;
  LowShardId query;                         // the query-key kernel's first operand
  std::optional<LowShardId> query_receive;  // the row-major receive buffer of a deferred query
  LowShardId output;
  LowShardId scratch;  // scores, then the block's probability-value product
  LowShardId weights;  // probabilities and the running per-row state
  // Receives the key block from another tile, in TransposedRight order.
  LowShardId key_staging;
  // Receives the value block from another tile, in RightBlocked(64) order.
  LowShardId value_staging;

  PAVO_RECORD(AttentionTask, tile, head, query_row_start, query_rows, query_dimension, value_dimension, query,
              query_receive, output, scratch, weights, key_staging, value_staging)
};

// What every step of one lowering shares.
struct Attention {
  // The operation's first three inputs: query, key and value, in that order.
  mid::MidValueId query;
  mid::MidValueId key;
  mid::MidValueId value;
  // Largest query row count one task may have.
  std::uint32_t query_block_rows;
  std::uint32_t padded_query_dimension;
  std::uint32_t padded_value_dimension;
  // Tags every kernel with the operation's result.
  WorkProvenance kernel_provenance;
  // Tags every exchange phase, including the query gathers, with the key input.
  WorkProvenance exchange_provenance;
};

// The panels of one key block of a deferred key and value.
struct BlockPanels {
  std::vector<PreparedDistributedPanel> key;
  std::vector<PreparedDistributedPanel> value;
  // Key rows of the block that hold data: 64 except in a final partial block.
  std::uint32_t valid_rows = 0;
};

// The operands one task reads in one key block.
struct BlockOperands {
  // The shard the kernel reads: either the source itself, when it is on the task's tile, or the
  // task's staging buffer.
  LowShardId key;
  LowShardId value;
  // Logical rows of the block, counted from the block start.
  std::uint32_t valid_rows = 0;
};

// The kernels compute softmax(Q K^T / sqrt(query width)) V without a mask.
bool computes_what_the_kernels_compute(const mid::MidOperation& operation) {
  // Only an operator that is FlashAttention can pass; any other operation kind gives false.
  const auto* op = operation.kind.get_if<mid::MidOperator>();
  const auto* attention = op ? op->get_if<mid::MidOperator::FlashAttention>() : nullptr;
  return attention != nullptr && !attention->options.causal && attention->options.scale.is_inverse_sqrt_query_width();
}

// The last extent of a shard's tensor type, or InvalidOperatorPlan for an empty shape.
std::expected<std::uint32_t, LowLoweringError> last_extent(const LowShard& shard) {
  const graph::TensorShape& shape = shard.tensor_type.shape;
  // A rank-0 shape has no last axis to read.
  if (shape.rank() == 0) return invalid_plan();
  return shape[shape.rank() - 1];
}

// A KEY_BLOCK_ROWS-high buffer in the given engine order, with its definition changed from Staging
// to ExchangeStaging after the push; a failed push is passed on unchanged.
std::expected<LowShardId, LowLoweringError> push_exchange_staging(LoweringState& state, std::uint16_t tile,
                                                                  std::uint32_t logical_columns,
                                                                  std::uint32_t physical_columns,
                                                                  mid::EngineOrder order) {
  const auto staging = push_attention_buffer(state, tile, KEY_BLOCK_ROWS, KEY_BLOCK_ROWS, logical_columns,
                                             physical_columns, mid::ElementOrder::Engine(order));
  if (staging) state.shards[staging->index()].definition = ShardDefinition::ExchangeStaging{};
  return staging;
}

// One task per output shard, with all its buffers, in canonical order.
std::expected<std::vector<AttentionTask>, LowLoweringError> build_tasks(LoweringState& state, const Attention& op,
                                                                        std::span<const LowShardId> outputs) {
  const bool query_deferred = has_deferred_value(state, op.query);
  const bool key_deferred = has_deferred_value(state, op.key);
  const bool value_deferred = has_deferred_value(state, op.value);

  std::vector<AttentionTask> tasks;
  tasks.reserve(outputs.size());
  for (const LowShardId output : outputs) {
    const LowShard& shard = shard_at(state.shards, output);
    // Output shards must have three extents: head, query rows and value dimension.
    if (shard.extents.size() != 3) return invalid_plan();
    AttentionTask task;
    task.tile = shard.tile;
    task.output = output;
    task.head = shard.extents[0].start;
    task.query_row_start = shard.extents[1].start;
    // The physical width is used, so padded query rows count toward the limit.
    task.query_rows = shard.extents[1].physical_end - shard.extents[1].start;
    const auto value_dimension = last_extent(shard);
    if (!value_dimension) return std::unexpected(value_dimension.error());
    task.value_dimension = *value_dimension;
    if (task.query_rows == 0 || task.query_rows > op.query_block_rows) return invalid_plan();

    // The query shard is the one local to the task's tile, and its last axis sets the query
    // dimension.
    const auto query = local_shard(state, op.query, task.tile);
    if (!query) return std::unexpected(query.error());
    const auto query_dimension = last_extent(shard_at(state.shards, *query));
    if (!query_dimension) return std::unexpected(query_dimension.error());
    task.query_dimension = *query_dimension;
    task.query = *query;

    // A deferred query gets a row-major receive buffer at its data size and a padded Left-order
    // buffer that becomes the kernel's query operand; lower_deferred_query fills the first and
    // packs it into the second.
    if (query_deferred) {
      const auto buffer =
          push_attention_buffer(state, task.tile, task.query_rows, task.query_rows, task.query_dimension,
                                op.padded_query_dimension, mid::ElementOrder::Engine(mid::EngineOrder::Left()));
      if (!buffer) return std::unexpected(buffer.error());
      const auto receive =
          push_attention_buffer(state, task.tile, task.query_rows, task.query_rows, task.query_dimension,
                                task.query_dimension, mid::ElementOrder::RowMajor());
      if (!receive) return std::unexpected(receive.error());
      task.query = *buffer;
      task.query_receive = *receive;
    }

    // Scratch holds the 64 score columns and later the block's padded value columns, so it takes
    // the wider of the two: a padded value dimension of 128 gives 128 columns, one of 32 gives 64.
    const auto scratch = push_attention_scratch(
        state, task.tile, task.query_rows, std::max(op.padded_value_dimension, KEY_BLOCK_ROWS), mid::Precision::F16(),
        mid::ElementOrder::Engine(mid::EngineOrder::Output()), mid::MemoryClass::Pavo21Interleaved);
    if (!scratch) return std::unexpected(scratch.error());
    // Weights hold 64 probability columns plus 16 columns of running state, 80 in all.
    const auto weights = push_attention_scratch(
        state, task.tile, task.query_rows, KEY_BLOCK_ROWS + SOFTMAX_STATE_COLUMNS, mid::Precision::F16(),
        mid::ElementOrder::Engine(mid::EngineOrder::Left()), mid::MemoryClass::Pavo21Standard);
    if (!weights) return std::unexpected(weights.error());
    // Key staging is padded to the query dimension and value staging to the value dimension, each
    // 64 rows high.
    const auto key_staging = push_exchange_staging(state, task.tile, task.query_dimension, op.padded_query_dimension,
                                                   mid::EngineOrder::TransposedRight());
    if (!key_staging) return std::unexpected(key_staging.error());
    const auto value_staging = push_exchange_staging(state, task.tile, task.value_dimension, op.padded_value_dimension,
                                                     mid::EngineOrder::RightBlocked(64));
    if (!value_staging) return std::unexpected(value_staging.error());
    task.scratch = *scratch;
    task.weights = *weights;
    task.key_staging = *key_staging;
    task.value_staging = *value_staging;

    // Key and value share one delivery path, so they must both be deferred or both not.
    if (key_deferred != value_deferred) return invalid_plan();
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Gathers every task's query rows, then packs them into the engine order.
Lowered lower_deferred_query(LoweringState& state, const Attention& op, std::span<const AttentionTask> tasks,
                             std::span<TileWorkList> tiles) {
  // Every task's gather shares one transfer map and one copy list, so a source view read by
  // several tasks becomes one transfer. Local copies are appended first, then the single exchange
  // phase, then one rearrange per task, so each pack comes after its rows have arrived.
  TransferMap transfers;
  std::vector<TileLocalCopy> copies;
  for (const AttentionTask& task : tasks) {
    // Only a deferred query gives a task a receive buffer.
    if (!task.query_receive) return invalid_plan();
    // The head is the stream, the rows are the task's query rows, and the columns run from 0 to
    // the query dimension.
    if (auto gathered = gather_deferred_panel(state, op.query, task.head, task.query_row_start, task.query_rows, 0,
                                              task.query_dimension, *task.query_receive, transfers, copies);
        !gathered) {
      return gathered;
    }
  }
  for (auto& [tile, copy] : copies) {
    if (auto appended = append_local_copy(state, tiles, tile, std::move(copy)); !appended) return appended;
  }
  if (auto phase = append_phase(state, std::move(transfers), op.exchange_provenance, tiles); !phase) return phase;
  for (const AttentionTask& task : tasks) {
    if (auto packed =
            append_attention_rearrange(state, tiles, task.tile, *task.query_receive, task.query, op.kernel_provenance);
        !packed) {
      return packed;
    }
  }
  return {};
}

// The first key block row of block `block`, or IdOverflow.
std::expected<std::uint32_t, LowLoweringError> block_start_of(std::size_t block) {
  // Block 3 gives row 3 x 64 = 192; a block index above 32 bits, or a product above 32 bits, is
  // IdOverflow.
  const auto index = pavo_support::checked_cast<std::uint32_t>(block);
  const auto start = index ? pavo_support::checked_mul(*index, KEY_BLOCK_ROWS) : std::nullopt;
  if (!start) return std::unexpected(LowLoweringError::IdOverflow{});
  return *start;
}

std::uint32_t panel_count(std::uint32_t columns) {
  // Ceiling of columns over the panel width.
  return columns / ATTENTION_PANEL_COLUMNS + (columns % ATTENTION_PANEL_COLUMNS != 0 ? 1u : 0u);
}

// Gathers and packs every panel of every block of a deferred key and value.
std::expected<std::vector<BlockPanels>, LowLoweringError> prepare_deferred_key_value(
    LoweringState& state, const Attention& op, std::span<const AttentionTask> tasks, std::uint32_t key_rows,
    std::size_t blocks, std::span<TileWorkList> tiles) {
  PanelDestinations key_destinations;
  PanelDestinations value_destinations;
  for (const AttentionTask& task : tasks) {
    // Destinations are grouped by head, in task order, so each head's panels reach every task of
    // that head.
    key_destinations[task.head].push_back(task.key_staging);
    value_destinations[task.head].push_back(task.value_staging);
  }
  const std::uint32_t key_panels = panel_count(op.padded_query_dimension);
  const std::uint32_t value_panels = panel_count(op.padded_value_dimension);
  // Each block uses key panels plus value panels owner slots: with 2 and 2, block 1 starts its key
  // panels at offset 4 and its value panels at offset 6.
  const std::uint32_t panels_per_block = pavo_support::saturating_add(key_panels, value_panels);

  TransferMap gathers;
  std::vector<BlockPanels> prepared;
  prepared.reserve(blocks);
  for (std::size_t block = 0; block < blocks; ++block) {
    const auto block_start = block_start_of(block);
    if (!block_start) return std::unexpected(block_start.error());
    // The last block may be partial: 200 key rows give 4 blocks, and block 3 starts at 192 with 8
    // valid rows.
    const std::uint32_t remaining = key_rows > *block_start ? key_rows - *block_start : 0;
    const std::uint32_t valid_rows = std::min(remaining, KEY_BLOCK_ROWS);
    // The owners of a head's packing work rotate over its tiles, block by block.
    const std::uint32_t owner_offset =
        pavo_support::saturating_mul(static_cast<std::uint32_t>(block), panels_per_block);

    // Logical columns come from the first task's dimensions and physical columns from the padded
    // dimensions.
    auto key = prepare_distributed_attention_panels(state, op.key, key_destinations, *block_start, valid_rows,
                                                    tasks.front().query_dimension, op.padded_query_dimension,
                                                    mid::EngineOrder::TransposedRight(), owner_offset, gathers, tiles);
    if (!key) return std::unexpected(key.error());
    auto value = prepare_distributed_attention_panels(
        state, op.value, value_destinations, *block_start, valid_rows, tasks.front().value_dimension,
        op.padded_value_dimension, mid::EngineOrder::RightBlocked(64),
        pavo_support::saturating_add(owner_offset, key_panels), gathers, tiles);
    if (!value) return std::unexpected(value.error());
    prepared.push_back(BlockPanels{std::move(*key), std::move(*value), valid_rows});
  }

  // One exchange phase carries the gathers of every block; the rearranges of all panels, block by
  // block, key before value, follow it so packing reads arrived data.
  if (auto phase = append_phase(state, std::move(gathers), op.exchange_provenance, tiles); !phase) {
    return std::unexpected(phase.error());
  }
  for (const BlockPanels& block : prepared) {
    for (const auto* panels : {&block.key, &block.value}) {
      for (const PreparedDistributedPanel& panel : *panels) {
        if (auto packed = append_attention_rearrange(state, tiles, panel.tile, panel.row_major, panel.packed,
                                                     op.kernel_provenance);
            !packed) {
          return std::unexpected(packed.error());
        }
      }
    }
  }
  return prepared;
}

// The first shard in canonical order that starts at `head` and `row`.
std::optional<LowShardId> block_source(const LoweringState& state, std::span<const LowShardId> shards,
                                       std::uint32_t head, std::uint32_t row) {
  // Linear scan in the given order, matching only the starts of axes 0 and 1, so the first
  // matching shard wins.
  for (const LowShardId shard : shards) {
    const std::vector<ShardExtent>& extents = shard_at(state.shards, shard).extents;
    if (extents.size() >= 2 && extents[0].start == head && extents[1].start == row) return shard;
  }
  return std::nullopt;
}

// The block's keys and values for every task, read in place on the task's
// tile or sent into its staging buffers; then the block's phase.
std::expected<std::vector<BlockOperands>, LowLoweringError> deliver_block(LoweringState& state, const Attention& op,
                                                                          std::span<const AttentionTask> tasks,
                                                                          std::span<const LowShardId> key_shards,
                                                                          std::span<const LowShardId> value_shards_,
                                                                          std::uint32_t block_start,
                                                                          std::span<TileWorkList> tiles) {
  TransferMap transfers;
  std::vector<BlockOperands> operands;
  operands.reserve(tasks.size());
  for (const AttentionTask& task : tasks) {
    const std::optional<LowShardId> key = block_source(state, key_shards, task.head, block_start);
    const std::optional<LowShardId> value = block_source(state, value_shards_, task.head, block_start);
    if (!key || !value) return invalid_plan();
    // The key shard's logical row end sets the valid rows: rows [192, 200) with padding to 256
    // give 8, and an end at or before the block start gives 0.
    const std::uint32_t key_end = shard_at(state.shards, *key).extents[1].logical_end;
    // A source on the task's tile is read in place; otherwise its full view is sent into the
    // staging buffer's full view, and tasks reading one source share one transfer entry.
    const auto operand = [&](LowShardId source, LowShardId staging) {
      if (shard_at(state.shards, source).tile == task.tile) return source;
      transfers[full_view(state, source)].push_back(full_view(state, staging));
      return staging;
    };
    const LowShardId key_operand = operand(*key, task.key_staging);
    const LowShardId value_operand = operand(*value, task.value_staging);
    // Valid rows come from the key shard only; the value shard is not checked for them.
    operands.push_back(BlockOperands{key_operand, value_operand, key_end > block_start ? key_end - block_start : 0});
  }
  // The block's transfers go out in one phase before any kernel of the block is appended.
  if (auto phase = append_phase(state, std::move(transfers), op.exchange_provenance, tiles); !phase) {
    return std::unexpected(phase.error());
  }
  return operands;
}

// The block's packed panels multicast into every task's staging buffers.
std::expected<std::vector<BlockOperands>, LowLoweringError> deliver_deferred_block(LoweringState& state,
                                                                                   const Attention& op,
                                                                                   std::span<const AttentionTask> tasks,
                                                                                   const BlockPanels& panels,
                                                                                   std::span<TileWorkList> tiles) {
  // Key and value panels share one broadcast map, so the block needs one exchange phase; their
  // same-tile copies are appended while the map is filled.
  TransferMap broadcasts;
  if (auto sent = append_prepared_panel_broadcasts(state, panels.key, broadcasts, tiles); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto sent = append_prepared_panel_broadcasts(state, panels.value, broadcasts, tiles); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto phase = append_phase(state, std::move(broadcasts), op.exchange_provenance, tiles); !phase) {
    return std::unexpected(phase.error());
  }
  std::vector<BlockOperands> operands;
  operands.reserve(tasks.size());
  for (const AttentionTask& task : tasks) {
    // Every task reads from its staging buffers, and all share the block's valid rows.
    operands.push_back(BlockOperands{task.key_staging, task.value_staging, panels.valid_rows});
  }
  return operands;
}

// The views of a task's buffers that the kernels read and write.
struct TaskViews {
  ShardView scores;         // scratch columns [0, 64)
  ShardView probabilities;  // weights columns [0, 64)
  ShardView block_values;   // scratch columns [0, padded value dimension)
};

// Narrows a task's scratch and weights on the column axis: the first 64 columns for scores and
// probabilities, and the padded value width of scratch for the block's product.
std::expected<TaskViews, LowLoweringError> task_views(const LoweringState& state, const Attention& op,
                                                      const AttentionTask& task) {
  const ViewRange block{1, 0, KEY_BLOCK_ROWS};
  const ViewRange values{1, 0, op.padded_value_dimension};
  auto scores = narrow_view(state, task.scratch, std::span(&block, 1));
  if (!scores) return std::unexpected(scores.error());
  auto probabilities = narrow_view(state, task.weights, std::span(&block, 1));
  if (!probabilities) return std::unexpected(probabilities.error());
  auto block_values = narrow_view(state, task.scratch, std::span(&values, 1));
  if (!block_values) return std::unexpected(block_values.error());
  return TaskViews{std::move(*scores), std::move(*probabilities), std::move(*block_values)};
}

}  // namespace

// Lowers a non-causal attention with the default scale into blocks of 64 key rows. Tasks and their
// buffers are built first, then a deferred query is gathered and packed, then a deferred key and
// value are prepared for every block; after that each block delivers its keys and values and
// appends four kernels per task, in task order.
std::expected<void, LowLoweringError> lower_blocked_attention(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec query_key,
    mid::TileKernelSpec probability_value, std::uint32_t query_block_rows, std::uint32_t key_block_rows,
    std::uint32_t padded_query_dimension, std::uint32_t padded_value_dimension,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 3) return invalid_plan();
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  // The kernels take only 64-row key blocks, and a query block of zero rows would allow no task.
  if (key_block_rows != KEY_BLOCK_ROWS || query_block_rows == 0) return invalid_plan();
  if (!computes_what_the_kernels_compute(operation)) return invalid_plan();

  const mid::MidValueId result = operation.results.front();
  // Built in the order the fields are declared: inputs, block rows, padded dimensions, then the
  // kernel and exchange provenances.
  const Attention op{operation.inputs[0],
                     operation.inputs[1],
                     operation.inputs[2],
                     query_block_rows,
                     padded_query_dimension,
                     padded_value_dimension,
                     WorkProvenance{operation.source, result, WorkReason::OperatorKernel{}},
                     WorkProvenance{operation.source, operation.inputs[1], WorkReason::OperatorInputs{}}};

  const auto output_list = value_shards(state, result);
  if (!output_list) return std::unexpected(output_list.error());
  // The shard lists are copied into vectors before build_tasks and the later helpers push new
  // shards into the state.
  const std::vector<LowShardId> outputs(output_list->begin(), output_list->end());
  const auto key_list = value_shards(state, op.key);
  if (!key_list) return std::unexpected(key_list.error());
  const std::vector<LowShardId> keys(key_list->begin(), key_list->end());
  const auto value_list = value_shards(state, op.value);
  if (!value_list) return std::unexpected(value_list.error());
  const std::vector<LowShardId> values(value_list->begin(), value_list->end());
  // Keys and values must come in equal numbers of shards.
  if (keys.size() != values.size()) return invalid_plan();

  const auto built = build_tasks(state, op, outputs);
  if (!built) return std::unexpected(built.error());
  const std::vector<AttentionTask>& tasks = *built;

  const graph::TensorShape& key_shape = shard_at(state.shards, keys.front()).tensor_type.shape;
  if (key_shape.rank() < 2) return invalid_plan();
  // Key rows are axis 1 of the first key shard's tensor shape; 200 rows give 3 full blocks and 1
  // partial, 4 in all.
  const std::uint32_t key_rows = key_shape[1];
  const std::size_t blocks = key_rows / KEY_BLOCK_ROWS + (key_rows % KEY_BLOCK_ROWS != 0 ? 1u : 0u);
  // Zero key rows give no blocks and are an invalid plan.
  if (blocks == 0) return invalid_plan();

  // A deferred query is packed before any block, so the query-key kernels read a filled operand.
  if (has_deferred_value(state, op.query)) {
    if (auto lowered = lower_deferred_query(state, op, tasks, tiles); !lowered) return lowered;
  }
  const bool key_value_deferred = has_deferred_value(state, op.key);
  std::vector<BlockPanels> panels;
  // Panels for all blocks are gathered and packed before the first block's kernels are appended.
  if (key_value_deferred) {
    auto prepared = prepare_deferred_key_value(state, op, tasks, key_rows, blocks, tiles);
    if (!prepared) return std::unexpected(prepared.error());
    panels = std::move(*prepared);
  }

  // Views depend only on the task's buffers, so they are made once and reused by every block.
  std::vector<TaskViews> views;
  views.reserve(tasks.size());
  for (const AttentionTask& task : tasks) {
    auto task_view = task_views(state, op, task);
    if (!task_view) return std::unexpected(task_view.error());
    views.push_back(std::move(*task_view));
  }

  const KernelRequirements kernel_requirements = KernelRequirements::Operator{requirements};
  for (std::size_t block = 0; block < blocks; ++block) {
    const auto block_start = block_start_of(block);
    if (!block_start) return std::unexpected(block_start.error());
    // The deferred path needs a prepared entry for every block.
    if (key_value_deferred && block >= panels.size()) return invalid_plan();
    auto delivered = key_value_deferred ? deliver_deferred_block(state, op, tasks, panels[block], tiles)
                                        : deliver_block(state, op, tasks, keys, values, *block_start, tiles);
    if (!delivered) return std::unexpected(delivered.error());

    for (std::size_t position = 0; position < tasks.size(); ++position) {
      const AttentionTask& task = tasks[position];
      const TaskViews& view = views[position];
      const BlockOperands& operands = (*delivered)[position];
      // Softmax is specified per block, since the valid rows differ in a final partial block.
      const mid::TileKernelSpec softmax =
          mid::TileKernelSpec::AttentionSoftmax{task.query_dimension, operands.valid_rows};
      // The merge is told whether this is the first block and whether it is the last; with a
      // single block both flags are true.
      const mid::TileKernelSpec merge = mid::TileKernelSpec::AttentionMerge{
          task.value_dimension, padded_value_dimension, key_block_rows, block == 0, block + 1 == blocks};
      // Query-key writes the scores into scratch, softmax turns them into weights,
      // probability-value reads the weights' first 64 columns with the value block into scratch,
      // and merge folds that product and the weights into the output. Scores and the block product
      // share scratch, so the order of the four runs matters.
      std::array<KernelRun, 4> chain{
          KernelRun(op.kernel_provenance, TileKernel::Planned{query_key},
                    {KernelOperand{{full_view(state, task.query)}}, KernelOperand{{full_view(state, operands.key)}}},
                    view.scores, kernel_requirements),
          KernelRun(op.kernel_provenance, TileKernel::Planned{softmax}, {KernelOperand{{view.scores}}},
                    full_view(state, task.weights), kernel_requirements),
          KernelRun(op.kernel_provenance, TileKernel::Planned{probability_value},
                    {KernelOperand{{view.probabilities}}, KernelOperand{{full_view(state, operands.value)}}},
                    view.block_values, kernel_requirements),
          KernelRun(op.kernel_provenance, TileKernel::Planned{merge},
                    {KernelOperand{{view.block_values}}, KernelOperand{{full_view(state, task.weights)}}},
                    full_view(state, task.output), kernel_requirements),
      };
      for (KernelRun& run : chain) {
        // The four runs go onto the task's tile in chain order, and the first failure ends the
        // lowering.
        if (auto appended = append_kernel(state, tiles, task.tile, std::move(run)); !appended) return appended;
      }
    }
  }
  return {};
}

}  // namespace pavo_codegen::low
