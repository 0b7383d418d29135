// Blocked matrix products on tiles, output-stationary and streamed.
//
// Both forms walk the blocks in a fixed nesting, each level ascending, and
// gather the work of one inner block (transfers, copies, runs) before
// appending it, so a tile sees per inner block: the phase, its copies, its
// runs. Output-stationary nests phase column (there is one: its width is the
// whole padded column extent), inner block, column block, output shard;
// streamed nests inner block first. Ties fall to canonical order: the output
// shards of a column block, the right shards covering a block (the one on the
// output's tile first, else the first), and a phase's destinations in the
// order their output shards were visited.
//
// Cost per inner block and column block: one filter over the right and output
// shard lists, and per output shard one narrow_view and, for a block on its
// tile, one byte-span query. Output-stationary also takes the interleaved
// decision per column block and inner block, each a walk over the whole shard
// list per output shard (interleaved_capacity_available); the streamed form
// takes it once. Left views are made once per tile and inner block, and
// staging shards once per (tile, column block), so memory does not grow
// with the inner extent beyond one alias record per staged block.

#include "blocked_gemm.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "gemm_operands.hpp"
#include "lowering_internal.hpp"
#include "parallel_reduction_gemm.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using Lowered = std::expected<void, LowLoweringError>;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{}));
}

// ---- Operands and geometry --------------------------------------------------------

// The three values of a product and the right operand's requirement.
struct GemmValues {
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
  const mid::OperandRequirement* right_requirement = nullptr;
};

std::expected<GemmValues, LowLoweringError> gemm_values(const mid::MidOperation& operation,
                                                        const mid::OperatorRequirements& requirements) {
  if (operation.inputs.size() != 2) return invalid_plan();
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  if (requirements.inputs.size() < 2) return invalid_plan();
  return GemmValues{operation.inputs[0], operation.inputs[1], operation.results[0], &requirements.inputs[1]};
}

// Whether the right requirement splits the right operand's inner axis, named
// as the second axis from the end, over more than one partition.
bool splits_right_inner_axis(const mid::OperandRequirement& right) {
  return std::ranges::any_of(right.format.layout.tiling.axes, [](const mid::AxisTiling& tiling) {
    return tiling.axis == mid::TensorAxis::FromEnd(2) && tiling.partitions > 1;
  });
}

// What both forms know of a product before walking its blocks.
struct GemmGeometry {
  GemmValues values;
  std::vector<LowShardId> left_shards{};
  std::vector<LowShardId> right_shards{};
  std::vector<LowShardId> output_shards{};
  std::size_t left_rank = 0;
  std::size_t output_rank = 0;
  std::uint32_t inner_extent = 0;   // padded extent of the left operand's last axis
  std::uint32_t column_extent = 0;  // padded extent of the output's last axis
  bool deferred_left = false;       // the left operand is a deferred rearrangement's result
};

std::expected<std::vector<LowShardId>, LowLoweringError> shard_list(const LoweringState& state,
                                                                    mid::MidValueId value) {
  const auto shards = value_shards(state, value);
  if (!shards) return std::unexpected(shards.error());
  return std::vector<LowShardId>(shards->begin(), shards->end());
}

// The padded extent of the last axis of `type`.
std::expected<std::uint32_t, LowLoweringError> padded_last_extent(const mid::TensorType& type) {
  const auto padded = type.format.layout.padded_shape(type.shape);
  if (!padded) return std::unexpected(LowLoweringError(padded.error()));
  return padded->extents().back();
}

std::expected<GemmGeometry, LowLoweringError> gemm_geometry(const LoweringState& state, const GemmValues& values,
                                                            std::uint32_t inner_block,
                                                            std::uint32_t output_column_block) {
  if (inner_block == 0 || output_column_block == 0) return invalid_plan();
  GemmGeometry geometry{.values = values};
  for (auto [value, list] : {std::pair{values.left, &geometry.left_shards},
                             std::pair{values.right, &geometry.right_shards},
                             std::pair{values.output, &geometry.output_shards}}) {
    auto shards = shard_list(state, value);
    if (!shards) return std::unexpected(shards.error());
    *list = std::move(*shards);
  }
  const mid::TensorType& left_type = shard_at(state.shards, geometry.left_shards.front()).tensor_type;
  const mid::TensorType& output_type = shard_at(state.shards, geometry.output_shards.front()).tensor_type;
  geometry.left_rank = left_type.shape.rank();
  geometry.output_rank = output_type.shape.rank();
  if (geometry.left_rank < 2 || geometry.output_rank < 2) return invalid_plan();

  const auto inner_extent = padded_last_extent(left_type);
  if (!inner_extent) return std::unexpected(inner_extent.error());
  const auto column_extent = padded_last_extent(output_type);
  if (!column_extent) return std::unexpected(column_extent.error());
  geometry.inner_extent = *inner_extent;
  geometry.column_extent = *column_extent;
  if (geometry.inner_extent % inner_block != 0 || geometry.column_extent % output_column_block != 0) {
    return invalid_plan();
  }
  // No columns leave no phase column to walk: the plan cannot describe a product.
  if (geometry.column_extent == 0) return invalid_plan();
  geometry.deferred_left = state.deferred_conversions.contains(values.left);
  return geometry;
}

// The width of the (single) phase column: the column blocks times their
// count, which is the whole padded column extent.
std::expected<std::uint32_t, LowLoweringError> phase_column_width(const GemmGeometry& geometry,
                                                                  std::uint32_t output_column_block) {
  const auto width = pavo_support::checked_mul(output_column_block, geometry.column_extent / output_column_block);
  if (!width) return id_overflow();
  return *width;
}

// The right shards that cover the block, in canonical order.
std::vector<LowShardId> right_candidates(const LoweringState& state, const GemmGeometry& geometry,
                                         ElementRange columns, ElementRange inner) {
  std::vector<LowShardId> candidates;
  for (const LowShardId id : right_shards_for_block(state, geometry.right_shards, columns, inner)) {
    candidates.push_back(id);
  }
  return candidates;
}

// The output shards whose last extent covers the column block, in canonical order.
std::vector<LowShardId> column_outputs(const LoweringState& state, const GemmGeometry& geometry,
                                       ElementRange columns) {
  std::vector<LowShardId> outputs;
  for (const LowShardId id : geometry.output_shards) {
    if (extent_covers(shard_at(state.shards, id).extents.back(), columns)) outputs.push_back(id);
  }
  return outputs;
}

// ---- The work of one inner block --------------------------------------------------

using TileRun = std::pair<std::uint16_t, KernelRun>;

// The work of one inner block, appended together once its column blocks are done.
struct InnerBlockWork {
  TransferMap transfers;
  std::vector<TileLocalCopy> local_copies;
  std::vector<TileRun> runs;
  std::map<std::uint16_t, ShardView> left_views;  // the left view already made for a tile
};

// The left view of `tile` for the inner block: made once per tile, so output
// shards on one tile share it and a deferred left operand is gathered once.
std::expected<ShardView, LowLoweringError> left_view(LoweringState& state, const GemmGeometry& geometry,
                                                     std::uint16_t tile, ElementRange inner, InnerBlockWork& work) {
  const auto known = work.left_views.find(tile);
  if (known != work.left_views.end()) return known->second;
  const ViewRange range[] = {{geometry.left_rank - 1, inner.start, inner.end}};
  auto view = dispatch_input_view(state, geometry.values.left, tile, range, work.transfers, work.local_copies);
  if (!view) return std::unexpected(view.error());
  work.left_views.emplace(tile, *view);
  return view;
}

// The right shard's view of the block.
std::expected<ShardView, LowLoweringError> right_block_view(const LoweringState& state, LowShardId right,
                                                            ElementRange columns, ElementRange inner) {
  const std::size_t rank = shard_at(state.shards, right).extents.size();
  if (rank < 2) return invalid_plan();
  const ViewRange ranges[] = {{rank - 2, inner.start, inner.end}, {rank - 1, columns.start, columns.end}};
  return narrow_view(state, right, ranges);
}

// The right shard's byte spans that hold the block view.
std::expected<std::vector<storage::ByteSpan>, LowLoweringError> block_spans(const LoweringState& state,
                                                                             const ShardView& block) {
  auto spans = storage::view_byte_spans(shard_at(state.shards, block.shard), block);
  if (!spans) return std::unexpected(LowLoweringError(spans.error()));
  return std::move(*spans);
}

// Whether the kernel reads a block on its tile where it lies: one contiguous
// span, and either no interleaved staging or Direct local staging.
bool read_in_place(std::span<const storage::ByteSpan> spans, bool interleaved_staging,
                   mid::LocalOperandStaging local_staging) {
  return spans.size() == 1 && (!interleaved_staging || local_staging == mid::LocalOperandStaging::Direct);
}

// One contiguous copy per span from the right shard into `staging`, packed
// from offset 0 in span order.
Lowered add_staging_copies(std::uint16_t tile, LowShardId right, LowShardId staging,
                           std::span<const storage::ByteSpan> spans, InnerBlockWork& work) {
  std::uint32_t offset = 0;
  for (const storage::ByteSpan& span : spans) {
    work.local_copies.emplace_back(
        tile, LocalCopy{right, span.offset, staging, offset, span.bytes, LocalCopyPattern::Contiguous{}});
    const auto next = pavo_support::checked_add(offset, span.bytes);
    if (!next) return id_overflow();
    offset = *next;
  }
  return {};
}

// `type` moved into the interleaved region when `interleaved` is set.
mid::TensorType staging_type(mid::TensorType type, bool interleaved) {
  if (interleaved) type.format.layout.memory_class = mid::MemoryClass::Pavo21Interleaved;
  return type;
}

// The kernel of one run: initialize on the first inner block, else
// accumulate; a Gemm spec loads its weights Interleaved exactly when the
// right view's shard lies in the interleaved region.
mid::TileKernelSpec block_kernel(const mid::TileKernelSpec& initialize, const mid::TileKernelSpec& accumulate,
                                 bool first_inner_block, const LowShard& right) {
  mid::TileKernelSpec kernel = first_inner_block ? initialize : accumulate;
  if (auto* gemm = kernel.get_if<mid::TileKernelSpec::Gemm>()) {
    gemm->weights = right.tensor_type.format.layout.memory_class == mid::MemoryClass::Pavo21Interleaved
                        ? mid::GemmWeightLoad::Interleaved
                        : mid::GemmWeightLoad::Standard;
  }
  return kernel;
}

// What every run of one product shares.
struct RunContext {
  const mid::MidOperation& operation;
  const mid::TileKernelSpec& initialize;
  const mid::TileKernelSpec& accumulate;
  const mid::OperatorRequirements& requirements;
};

// The run of one output shard and column block, added to the inner block's runs.
Lowered add_run(const LoweringState& state, const RunContext& context, const GemmGeometry& geometry,
                LowShardId output, std::uint16_t tile, ElementRange columns, ElementRange inner, ShardView left,
                ShardView right, InnerBlockWork& work) {
  const ViewRange column_range[] = {{geometry.output_rank - 1, columns.start, columns.end}};
  auto output_view = narrow_view(state, output, column_range);
  if (!output_view) return std::unexpected(output_view.error());
  mid::TileKernelSpec kernel =
      block_kernel(context.initialize, context.accumulate, inner.start == 0, shard_at(state.shards, right.shard));
  work.runs.emplace_back(
      tile, KernelRun(WorkProvenance{context.operation.source, geometry.values.output, WorkReason::OperatorKernel{}},
                      TileKernel::Planned{std::move(kernel)},
                      {KernelOperand{{std::move(left)}}, KernelOperand{{std::move(right)}}}, std::move(*output_view),
                      KernelRequirements::Operator{context.requirements}));
  return {};
}

// The run of one output shard for a column and inner block: its left view and
// the block of the preferred right candidate, made resident on the output's
// tile by `resident_view(tile, block)` (stationary or streamed staging).
template <typename ResidentView>
Lowered add_output_run(LoweringState& state, const RunContext& context, const GemmGeometry& geometry,
                       LowShardId output, ElementRange columns, ElementRange inner,
                       const std::vector<LowShardId>& candidates, InnerBlockWork& work, ResidentView&& resident_view) {
  const std::uint16_t tile = shard_at(state.shards, output).tile;
  auto left = left_view(state, geometry, tile, inner, work);
  if (!left) return std::unexpected(left.error());
  const std::optional<LowShardId> right = prefer_local_shard(state, candidates, tile);
  if (!right) return invalid_plan();
  auto block = right_block_view(state, *right, columns, inner);
  if (!block) return std::unexpected(block.error());
  auto resident = resident_view(tile, std::move(*block));
  if (!resident) return std::unexpected(resident.error());
  return add_run(state, context, geometry, output, tile, columns, inner, std::move(*left), std::move(*resident), work);
}

// Appends the inner block's phase, then its copies, then its runs. The phase
// brings the right blocks, and with a deferred left operand also its pieces.
Lowered append_inner_block(LoweringState& state, const mid::MidOperation& operation, const GemmGeometry& geometry,
                           InnerBlockWork& work, std::span<TileWorkList> tiles) {
  const WorkProvenance provenance =
      geometry.deferred_left
          ? WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}}
          : WorkProvenance{operation.source, geometry.values.right, WorkReason::OperatorInput{1}};
  const Lowered phase = append_phase(state, std::move(work.transfers), provenance, tiles);
  if (!phase) return phase;
  for (auto& [tile, copy] : work.local_copies) {
    const Lowered appended = append_local_copy(state, tiles, tile, std::move(copy));
    if (!appended) return appended;
  }
  for (auto& [tile, run] : work.runs) {
    const Lowered appended = append_kernel(state, tiles, tile, std::move(run));
    if (!appended) return appended;
  }
  return {};
}

// ---- Output-stationary ------------------------------------------------------------

// The staging of right blocks across the inner blocks of one product.
struct StationaryStaging {
  // The first tile-local staging shard of each (tile, column start).
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> local;
  // The receive buffer of each (tile, staging slot), reused by every inner block.
  std::map<std::pair<std::uint16_t, std::size_t>, LowShardId> remote;
};

// The view the kernel reads the right block from, staging or sending it as needed.
std::expected<ShardView, LowLoweringError> stationary_right_view(LoweringState& state, const GemmValues& values,
                                                                 std::uint16_t tile, ShardView block,
                                                                 std::uint32_t column_start,
                                                                 std::size_t staging_slot, bool interleaved_staging,
                                                                 StationaryStaging& staging, InnerBlockWork& work) {
  const LowShardId right = block.shard;
  if (shard_at(state.shards, right).tile != tile) {
    auto [buffer, made] = staging.remote.try_emplace({tile, staging_slot});
    if (made) {
      const LowShard& source = shard_at(state.shards, right);
      const auto id = state.push_shard(
          LowShard{LowShardId{}, tile, source.tensor_type, block.extents, ShardDefinition::ExchangeStaging{}});
      if (!id) {
        staging.remote.erase(buffer);
        return std::unexpected(id.error());
      }
      buffer->second = *id;
    }
    ShardView destination = full_view(state, buffer->second);
    work.transfers[std::move(block)].push_back(destination);
    return destination;
  }

  const auto spans = block_spans(state, block);
  if (!spans) return std::unexpected(spans.error());
  if (read_in_place(*spans, interleaved_staging, values.right_requirement->local_staging)) return block;

  // Later inner blocks alias the first staging shard of their (tile, column
  // block) and take its tensor type, so alias and target share one memory
  // class even when the interleaved decision has changed since.
  const auto first = staging.local.find({tile, column_start});
  const bool recorded = first != staging.local.end();
  mid::TensorType type = recorded ? shard_at(state.shards, first->second).tensor_type
                                  : staging_type(shard_at(state.shards, right).tensor_type, interleaved_staging);
  const ShardDefinition definition = recorded ? ShardDefinition(ShardDefinition::Alias{first->second})
                                              : ShardDefinition(ShardDefinition::LocalCopy{right});
  const auto id = state.push_shard(LowShard{LowShardId{}, tile, std::move(type), std::move(block.extents), definition});
  if (!id) return std::unexpected(id.error());
  if (!recorded) staging.local.emplace(std::pair{tile, column_start}, *id);
  const Lowered copied = add_staging_copies(tile, right, *id, *spans, work);
  if (!copied) return std::unexpected(copied.error());
  return full_view(state, *id);
}

Lowered lower_output_stationary(LoweringState& state, const RunContext& context, const GemmGeometry& geometry,
                                std::uint32_t inner_block, std::uint32_t output_column_block,
                                std::span<TileWorkList> tiles) {
  const auto width = phase_column_width(geometry, output_column_block);
  if (!width) return std::unexpected(width.error());
  const GemmValues& values = geometry.values;
  const std::uint32_t access_tail = values.right_requirement->access_tail_bytes;
  const ElementRange first_inner{0, inner_block};
  StationaryStaging staging;

  for (std::uint32_t phase_start = 0; phase_start < geometry.column_extent; phase_start += *width) {
    const std::uint32_t phase_end =
        std::min(pavo_support::saturating_add(phase_start, *width), geometry.column_extent);
    for (std::uint32_t inner_start = 0; inner_start < geometry.inner_extent; inner_start += inner_block) {
      const ElementRange inner{inner_start, inner_start + inner_block};
      InnerBlockWork work;
      for (std::uint32_t column_start = phase_start; column_start < phase_end; column_start += output_column_block) {
        const ElementRange columns{column_start, column_start + output_column_block};
        const std::vector<LowShardId> candidates = right_candidates(state, geometry, columns, inner);
        if (candidates.empty()) return invalid_plan();
        const std::vector<LowShardId> outputs = column_outputs(state, geometry, columns);
        if (outputs.empty()) return invalid_plan();
        const auto interleaved = use_uniform_interleaved_gemm_staging(state, outputs, geometry.right_shards,
                                                                      columns, first_inner, access_tail);
        if (!interleaved) return std::unexpected(interleaved.error());
        const auto slot = pavo_support::checked_cast<std::size_t>((column_start - phase_start) / output_column_block);
        if (!slot) return id_overflow();

        const auto stationary = [&](std::uint16_t tile, ShardView block) {
          return stationary_right_view(state, values, tile, std::move(block), column_start, *slot, *interleaved,
                                       staging, work);
        };
        for (const LowShardId output : outputs) {
          const Lowered run = add_output_run(state, context, geometry, output, columns, inner, candidates, work,
                                             stationary);
          if (!run) return run;
        }
      }
      const Lowered appended = append_inner_block(state, context.operation, geometry, work, tiles);
      if (!appended) return appended;
    }
  }
  return {};
}

// ---- Streamed ---------------------------------------------------------------------

// The right-block buffers of a streamed product, one per (tile, column start)
// and kind, made on first need and refilled by every inner block.
struct StreamedStaging {
  bool interleaved = false;
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> remote;  // receive buffers
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> local;   // staging buffers
};

// Whether the streamed product's buffers go to the interleaved region: F16
// weights and room for one block on every output shard's tile, each tested alone.
std::expected<bool, LowLoweringError> streamed_interleaved_staging(const LoweringState& state,
                                                                   const GemmGeometry& geometry,
                                                                   std::uint32_t staging_bytes) {
  const mid::OperandRequirement& right = *geometry.values.right_requirement;
  if (right.format.precision != mid::Precision::F16()) return false;
  for (const LowShardId output : geometry.output_shards) {
    const auto fits = interleaved_capacity_available(state, shard_at(state.shards, output).tile, staging_bytes,
                                                     right.access_tail_bytes);
    if (!fits || !*fits) return fits;
  }
  return true;
}

// The view the kernel reads the right block from in the streamed form.
std::expected<ShardView, LowLoweringError> streamed_right_view(LoweringState& state, const GemmValues& values,
                                                               std::uint16_t tile, ShardView block,
                                                               std::uint32_t column_start, StreamedStaging& staging,
                                                               InnerBlockWork& work) {
  const LowShardId right = block.shard;
  const bool local = shard_at(state.shards, right).tile == tile;
  std::vector<storage::ByteSpan> spans;
  if (local) {
    auto found = block_spans(state, block);
    if (!found) return std::unexpected(found.error());
    spans = std::move(*found);
    if (read_in_place(spans, staging.interleaved, values.right_requirement->local_staging)) return block;
  }

  auto& buffers = local ? staging.local : staging.remote;
  auto [buffer, made] = buffers.try_emplace({tile, column_start});
  if (made) {
    const ShardDefinition definition =
        local ? ShardDefinition(ShardDefinition::Staging{}) : ShardDefinition(ShardDefinition::ExchangeStaging{});
    const auto id = state.push_shard(LowShard{LowShardId{}, tile,
                                              staging_type(shard_at(state.shards, right).tensor_type,
                                                           staging.interleaved),
                                              block.extents, definition});
    if (!id) {
      buffers.erase(buffer);
      return std::unexpected(id.error());
    }
    buffer->second = *id;
  }
  const LowShardId target = buffer->second;
  if (local) {
    const Lowered copied = add_staging_copies(tile, right, target, spans, work);
    if (!copied) return std::unexpected(copied.error());
  } else {
    work.transfers[std::move(block)].push_back(full_view(state, target));
  }
  return full_view(state, target);
}

Lowered lower_streamed(LoweringState& state, const RunContext& context, const GemmGeometry& geometry,
                       std::uint32_t inner_block, std::uint32_t output_column_block,
                       std::span<TileWorkList> tiles) {
  const GemmValues& values = geometry.values;
  const std::uint64_t precision_bytes = values.right_requirement->format.precision.bytes();
  const auto element_bytes = pavo_support::checked_cast<std::uint32_t>(precision_bytes);
  const auto block_elements = pavo_support::checked_mul(inner_block, output_column_block);
  const auto staging_bytes =
      block_elements && element_bytes ? pavo_support::checked_mul(*block_elements, *element_bytes) : std::nullopt;
  if (!staging_bytes) return id_overflow();
  StreamedStaging staging;
  const auto interleaved = streamed_interleaved_staging(state, geometry, *staging_bytes);
  if (!interleaved) return std::unexpected(interleaved.error());
  staging.interleaved = *interleaved;
  const auto width = phase_column_width(geometry, output_column_block);
  if (!width) return std::unexpected(width.error());

  for (std::uint32_t inner_start = 0; inner_start < geometry.inner_extent; inner_start += inner_block) {
    const ElementRange inner{inner_start, inner_start + inner_block};
    for (std::uint32_t phase_start = 0; phase_start < geometry.column_extent; phase_start += *width) {
      const std::uint32_t phase_end =
          std::min(pavo_support::saturating_add(phase_start, *width), geometry.column_extent);
      InnerBlockWork work;
      for (std::uint32_t column_start = phase_start; column_start < phase_end; column_start += output_column_block) {
        const ElementRange columns{column_start, column_start + output_column_block};
        const std::vector<LowShardId> candidates = right_candidates(state, geometry, columns, inner);
        if (candidates.empty()) return invalid_plan();

        const auto streamed = [&](std::uint16_t tile, ShardView block) {
          return streamed_right_view(state, values, tile, std::move(block), column_start, staging, work);
        };
        for (const LowShardId output : column_outputs(state, geometry, columns)) {
          const Lowered run = add_output_run(state, context, geometry, output, columns, inner, candidates, work,
                                             streamed);
          if (!run) return run;
        }
      }
      const Lowered appended = append_inner_block(state, context.operation, geometry, work, tiles);
      if (!appended) return appended;
    }
  }
  return {};
}

}  // namespace

std::expected<void, LowLoweringError> lower_blocked_gemm(LoweringState& state, const mid::MidOperation& operation,
                                                         mid::TileKernelSpec initialize,
                                                         mid::TileKernelSpec accumulate, std::uint32_t inner_block,
                                                         std::uint32_t output_column_block,
                                                         mid::GemmOrientation orientation,
                                                         const mid::GemmDistribution& distribution,
                                                         const mid::OperatorRequirements& requirements,
                                                         std::span<TileWorkList> tiles) {
  if (distribution.is<mid::GemmDistribution::ParallelReduction>()) {
    return lower_parallel_reduction_gemm(state, operation, std::move(initialize), std::move(accumulate), inner_block,
                                         output_column_block, orientation,
                                         *distribution.get_if<mid::GemmDistribution::ParallelReduction>(),
                                         requirements, tiles);
  }
  if (orientation != mid::GemmOrientation::Normal) return invalid_plan();
  const auto values = gemm_values(operation, requirements);
  if (!values) return std::unexpected(values.error());
  if (splits_right_inner_axis(*values->right_requirement)) {
    return lower_streamed_blocked_gemm(state, operation, std::move(initialize), std::move(accumulate), inner_block,
                                       output_column_block, requirements, tiles);
  }
  const auto geometry = gemm_geometry(state, *values, inner_block, output_column_block);
  if (!geometry) return std::unexpected(geometry.error());
  const RunContext context{operation, initialize, accumulate, requirements};
  return lower_output_stationary(state, context, *geometry, inner_block, output_column_block, tiles);
}

std::expected<void, LowLoweringError> lower_blocked_gemm(LoweringState& state, const mid::MidOperation& operation,
                                                         const mid::OperatorDispatch::BlockedGemm& dispatch,
                                                         const mid::OperatorRequirements& requirements,
                                                         std::span<TileWorkList> tiles) {
  return lower_blocked_gemm(state, operation, dispatch.initialize, dispatch.accumulate, dispatch.inner_block,
                            dispatch.output_column_block, dispatch.orientation, dispatch.distribution, requirements,
                            tiles);
}

std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(LoweringState& state,
                                                                  const mid::MidOperation& operation,
                                                                  mid::TileKernelSpec initialize,
                                                                  mid::TileKernelSpec accumulate,
                                                                  std::uint32_t inner_block,
                                                                  std::uint32_t output_column_block,
                                                                  const mid::OperatorRequirements& requirements,
                                                                  std::span<TileWorkList> tiles) {
  const auto values = gemm_values(operation, requirements);
  if (!values) return std::unexpected(values.error());
  const auto geometry = gemm_geometry(state, *values, inner_block, output_column_block);
  if (!geometry) return std::unexpected(geometry.error());
  const RunContext context{operation, initialize, accumulate, requirements};
  return lower_streamed(state, context, *geometry, inner_block, output_column_block, tiles);
}

}  // namespace pavo_codegen::low
