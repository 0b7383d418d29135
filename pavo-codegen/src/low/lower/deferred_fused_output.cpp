// Deferral of fused outputs.
//
// One scan of the region counts the result's uses (iterated members of its
// repeats included) and finds its reader; one
// more finds the claiming attention. Then one staging shard and one Rearrange
// kernel per source shard, in canonical order: O(operations x inputs +
// source shards).

#include "deferred_fused_output.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"

namespace pavo_codegen::low {

namespace {

using detail::region_uses;
using detail::shard_at;

// Physical columns of a source shard must be whole multiples of this.
constexpr std::uint32_t STAGED_COLUMN_MULTIPLE = 16;
// Alignment of both sides of a staging Rearrange.
constexpr std::uint32_t STAGING_ALIGNMENT = 4;

bool is_blocked_attention(const mid::MidOperation& operation) {
  return operation.operator_plan && operation.operator_plan->dispatch.is<mid::OperatorDispatch::BlockedAttention>();
}

// Whether `operation` claims `result` read from `source` through `transform`.
bool claims(const mid::MidOperation& operation, mid::MidValueId result, mid::MidValueId source,
            mid::DeferredTransform transform) {
  if (!operation.operator_plan) return false;
  return std::ranges::any_of(
      operation.operator_plan->deferred_inputs, [&](const std::optional<mid::DeferredInputPlan>& claim) {
        return claim && claim->producer == result && claim->source == source && claim->transform == transform;
      });
}

// Whether the rearrangement `reader`, standing right before `consumer`, is
// left for `consumer` to read through (the conditions of the conversion
// deferral, given that its input reads through a deferred fused output).
bool streamed_into(const mid::MidOperation& reader, const mid::MidOperation& consumer,
                   std::span<const mid::MidOperation> operations, std::span<const mid::MidValueId> retained) {
  if (!reader.kind.is<mid::MidOperationKind::Rearrange>() || !reader.conversion_plan) return false;
  if (reader.conversion_plan->dispatch != mid::ConversionDispatch::Intersections ||
      reader.conversion_plan->output.materialization != mid::OperandMaterialization::DispatchSlices) {
    return false;
  }
  if (reader.inputs.size() != 1 || reader.results.size() != 1) return false;
  const mid::MidValueId converted = reader.results.front();
  if (region_uses(converted, operations, retained) != 1) return false;
  const auto read_at = std::ranges::find(consumer.inputs, converted);
  if (read_at == consumer.inputs.end()) return false;
  const auto position = static_cast<std::size_t>(read_at - consumer.inputs.begin());
  const auto& inputs = consumer.operator_plan->requirements.inputs;
  return position < inputs.size() && inputs[position].materialization == mid::OperandMaterialization::DispatchSlices;
}

// Whether the claimant at `claimant` receives the staged data of `result`,
// which has exactly one use.
bool reaches_claimant(std::span<const mid::MidOperation> operations, std::size_t claimant, mid::MidValueId result,
                      std::span<const mid::MidValueId> retained) {
  const auto reader = std::ranges::find_if(operations, [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.inputs, result) != operation.inputs.end();
  });
  if (reader == operations.end()) return false;
  const auto position = static_cast<std::size_t>(reader - operations.begin());
  if (position == claimant) return true;
  return position + 1 == claimant && streamed_into(*reader, operations[claimant], operations, retained);
}

// Whether one source shard can be staged for a split into `parts` parts.
bool stageable(const LowShard& shard, std::uint32_t parts) {
  const mid::TensorFormat& format = shard.tensor_type.format;
  if (shard.extents.size() != 3 || format.precision != mid::Precision::F16() ||
      format.layout.order != mid::ElementOrder::Engine(mid::EngineOrder::Output()) || parts == 0) {
    return false;
  }
  if (shard.tensor_type.shape.rank() != 3 || shard.tensor_type.shape[2] % parts != 0) return false;
  const ShardExtent& columns = shard.extents[2];
  return (columns.physical_end - columns.start) % STAGED_COLUMN_MULTIPLE == 0;
}

}  // namespace

std::expected<bool, LowLoweringError> defer_fused_output(LoweringState& state, const mid::MidOperation& operation,
                                                         std::span<const mid::MidOperation> operations,
                                                         std::span<const mid::MidValueId> retained,
                                                         std::span<TileWorkList> tiles) {
  if (!operation.operator_plan || !operation.operator_plan->deferred_output) return false;
  const mid::DeferredOutputPlan& offer = *operation.operator_plan->deferred_output;
  if (operation.results.size() != 1 || offer.source_input >= operation.inputs.size()) return false;
  const mid::MidValueId result = operation.results.front();
  const mid::MidValueId source = operation.inputs[offer.source_input];

  if (region_uses(result, operations, retained) != 1) return false;
  const auto claimant = std::ranges::find_if(operations, [&](const mid::MidOperation& candidate) {
    return is_blocked_attention(candidate) && claims(candidate, result, source, offer.transform);
  });
  if (claimant == operations.end()) return false;
  if (!reaches_claimant(operations, static_cast<std::size_t>(claimant - operations.begin()), result, retained)) {
    return false;
  }

  const auto source_shards = value_shards(state, source);
  if (!source_shards) return std::unexpected(source_shards.error());
  const std::vector<LowShardId> sources(source_shards->begin(), source_shards->end());
  const std::uint32_t parts = offer.transform.parts();
  const WorkProvenance provenance{operation.source, result, WorkReason::OperatorKernel{}};
  const mid::Layout staging_layout = mid::Layout::row_major(mid::TensorTiling::replicated(1));

  std::vector<LowShardId> staged;
  staged.reserve(sources.size());
  for (const LowShardId shard : sources) {
    const LowShard piece = shard_at(state.shards, shard);  // a copy: pushing shards moves them
    if (!stageable(piece, parts)) return false;
    const mid::TensorType staging_type(piece.tensor_type.shape, mid::Precision::F16(), staging_layout);
    const auto staging =
        state.push_shard(LowShard{LowShardId{}, piece.tile, staging_type, piece.extents, ShardDefinition::Staging{}});
    if (!staging) return std::unexpected(staging.error());

    const mid::TensorFormat& from = piece.tensor_type.format;
    KernelRun run(provenance,
                  TileKernel::Planned{mid::TileKernelSpec::Rearrange{from.layout, staging_type.format.layout}},
                  {KernelOperand{{full_view(state, shard)}}}, full_view(state, *staging),
                  KernelRequirements::Conversion{mid::OperandRequirement(from, STAGING_ALIGNMENT),
                                                 mid::OperandRequirement(staging_type.format, STAGING_ALIGNMENT)});
    if (auto appended = append_kernel(state, tiles, piece.tile, std::move(run)); !appended) {
      return std::unexpected(appended.error());
    }
    staged.push_back(*staging);
  }

  const auto result_shards = value_shards(state, result);
  if (!result_shards) return std::unexpected(result_shards.error());
  const std::vector<LowShardId> unmaterialized(result_shards->begin(), result_shards->end());
  state.deferred_values.insert_or_assign(result, DeferredValue{offer.transform, std::move(staged)});
  for (const LowShardId shard : unmaterialized) {
    state.shards[shard.index()].definition = ShardDefinition::Unmaterialized{};
  }
  return true;
}

}  // namespace pavo_codegen::low
