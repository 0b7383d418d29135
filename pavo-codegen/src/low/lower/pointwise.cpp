// Pointwise lowering.
//
// Every output shard that stores anything is one chunk of work: its whole
// box. For each, every input contributes one view: its local shard
// (TileLocal), or the broadcast box from the first canonical shard that holds
// it (BroadcastToOutput; the first wins even over a later local replica, so
// every reader of a piece names the same source view). A view on another
// tile is received into a fresh ExchangeStaging shard; equal source views
// gather their destinations under one transfer. All transfers form a single
// phase ahead of every kernel run of the operation.
//
// Cost: O(output shards x inputs x input shards x rank) for the broadcast
// search, one map insertion per remote piece.

#include "pointwise.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// True when some axis of the shard stores no element at all, padding included.
bool stores_nothing(const LowShard& shard) {
  return std::ranges::any_of(shard.extents,
                             [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
}

// The view input `input` is read from for output shard `output` on `tile`.
std::expected<ShardView, LowLoweringError> chosen_input_view(const LoweringState& state, mid::MidValueId input,
                                                             mid::PointwiseInputMapping mapping, LowShardId output,
                                                             std::uint16_t tile) {
  if (mapping == mid::PointwiseInputMapping::TileLocal) {
    const auto local = local_shard(state, input, tile);
    if (!local) return std::unexpected(local.error());
    return full_view(state, *local);
  }
  const auto candidates = value_shards(state, input);
  if (!candidates) return std::unexpected(candidates.error());
  for (const LowShardId candidate : *candidates) {
    if (auto view = broadcast_view(state, candidate, output)) return std::move(*view);
  }
  return invalid_plan();
}

}  // namespace

std::optional<ShardView> broadcast_view_for_extents(const LoweringState& state, LowShardId source,
                                                    LowShardId output, std::span<const ShardExtent> output_extents) {
  const LowShard& shard = shard_at(state.shards, source);
  const std::size_t rank = shard.extents.size();
  const std::size_t output_rank = shard_at(state.shards, output).extents.size();
  if (rank > output_rank || output_extents.size() != output_rank) return std::nullopt;
  if (shard.tensor_type.shape.rank() != rank) return std::nullopt;
  const std::size_t offset = output_rank - rank;  // right alignment

  ShardView view{source, shard.extents};
  for (std::size_t axis = 0; axis < rank; ++axis) {
    ShardExtent& extent = view.extents[axis];
    if (shard.tensor_type.shape[axis] == 1) {
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    const ShardExtent& required = output_extents[offset + axis];
    if (extent.start > required.start || extent.logical_end < required.logical_end) return std::nullopt;
    extent.start = required.start;
    extent.logical_end = required.logical_end;
    extent.physical_end = required.logical_end;
  }
  return view;
}

std::optional<ShardView> broadcast_view(const LoweringState& state, LowShardId source, LowShardId output) {
  return broadcast_view_for_extents(state, source, output, shard_at(state.shards, output).extents);
}

std::expected<void, LowLoweringError> lower_pointwise(LoweringState& state, const mid::MidOperation& operation,
                                                      mid::TileKernelSpec kernel,
                                                      mid::PointwiseInputMapping input_mapping,
                                                      const mid::OperatorRequirements& requirements,
                                                      std::span<TileWorkList> tiles) {
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  const mid::MidValueId result = operation.results.front();
  const auto result_shards = value_shards(state, result);
  if (!result_shards) return std::unexpected(result_shards.error());
  const std::vector<LowShardId> outputs(result_shards->begin(), result_shards->end());

  // Each output shard is a single chunk (its own box), so all transfers fit
  // one phase and every run follows it.
  TransferMap transfers;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs;
  const WorkProvenance kernel_provenance{operation.source, result, WorkReason::OperatorKernel{}};

  for (const LowShardId output : outputs) {
    if (stores_nothing(shard_at(state.shards, output))) continue;
    const std::uint16_t tile = shard_at(state.shards, output).tile;
    const std::vector<ShardExtent> chunk = shard_at(state.shards, output).extents;

    std::vector<ShardView> chosen;
    chosen.reserve(operation.inputs.size());
    for (const mid::MidValueId input : operation.inputs) {
      auto view = chosen_input_view(state, input, input_mapping, output, tile);
      if (!view) return std::unexpected(view.error());
      chosen.push_back(std::move(*view));
    }

    std::vector<KernelOperand> operands;
    operands.reserve(chosen.size());
    for (ShardView& source : chosen) {
      if (input_mapping == mid::PointwiseInputMapping::BroadcastToOutput) {
        auto narrowed = broadcast_view_for_extents(state, source.shard, output, chunk);
        if (!narrowed) return invalid_plan();
        source = std::move(*narrowed);
      }
      if (shard_at(state.shards, source.shard).tile == tile) {
        operands.push_back(KernelOperand{{std::move(source)}});
        continue;
      }
      const auto staging = state.push_shard(LowShard{LowShardId{}, tile, shard_at(state.shards, source.shard).tensor_type,
                                                     source.extents, ShardDefinition::ExchangeStaging{}});
      if (!staging) return std::unexpected(staging.error());
      ShardView received = full_view(state, *staging);
      transfers[std::move(source)].push_back(received);
      operands.push_back(KernelOperand{{std::move(received)}});
    }

    runs.emplace_back(tile, KernelRun(kernel_provenance, TileKernel::Planned{kernel}, std::move(operands),
                                      ShardView{output, chunk}, KernelRequirements::Operator{requirements}));
  }

  const WorkProvenance exchange_provenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}};
  if (auto phase = append_phase(state, std::move(transfers), exchange_provenance, tiles); !phase) return phase;
  for (auto& [tile, run] : runs) {
    if (auto appended = append_kernel(state, tiles, tile, std::move(run)); !appended) return appended;
  }
  return {};
}

}  // namespace pavo_codegen::low
