// Casts, rearrangements, the mapped-view mover and conversion deferral.
//
// A rearrangement intersects every output shard with every input shard:
// O(outputs x inputs x rank), boxes kept in an ordered map so the mappings
// come in ascending box order. Among input shards with equal boxes
// (replicas) the one on the output's tile wins, the last such in canonical
// order; otherwise the first in canonical order.
//
// The mover visits the mappings once, grouped by destination shard in
// ascending id. Its output order is fixed: copies into staging shards, the
// one exchange phase, copies after it, then Rearrange kernels. The transfer
// map is keyed by source view, so a piece read by several destinations is one
// transfer with all of them, in the order they were added.
//
// Deferral scans the region's input lists (and its repeats' iterated members)
// once to count the result's uses.

#include "conversions.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/intersections.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/region_walk.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using Lowered = std::expected<void, LowLoweringError>;

// Shared failure for a malformed plan: a wrong input count, a dispatch outside the two known
// kinds, or boxes that fall short of an output shard's data.
std::unexpected<LowLoweringError> invalid_conversion() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidConversionPlan{}));
}

// The single input and result of a conversion, or its arity failure.
std::expected<std::pair<mid::MidValueId, mid::MidValueId>, LowLoweringError> conversion_values(
    const mid::MidOperation& operation) {
  // The input count is checked first, so an operation with two inputs and no result reports
  // InvalidConversionPlan, not ResultArity.
  if (operation.inputs.size() != 1) return invalid_conversion();
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  return std::pair{operation.inputs.front(), operation.results.front()};
}

// The number of data elements in a box (logical end - start on every axis).
std::expected<std::uint64_t, LowLoweringError> data_volume(std::span<const ShardExtent> box) {
  // A rank-0 box has volume 1. Example: extents [0,4) and [2,5) give 4 × 3 = 12. Physical padding
  // past logical_end is never counted.
  std::uint64_t volume = 1;
  for (const ShardExtent& extent : box) {
    // An axis whose logical_end does not exceed its start counts as width 0, so the whole box has
    // volume 0 instead of wrapping on the unsigned subtraction.
    const std::uint64_t width = extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
    const auto product = pavo_support::checked_mul(volume, width);
    if (!product) return std::unexpected(LowLoweringError(storage::StorageError::Overflow{}));
    volume = *product;
  }
  return volume;
}

// The finishing kernel's case: an F16 row-major staging shard into an engine
// operand role the Rearrange kernel writes.
bool rearrange_kernel_finishes(const mid::TensorFormat& staging, const mid::TensorFormat& destination) {
  // Both tests concern the staging side: it must hold F16 data in row-major order, or the caller
  // falls back to logical copies.
  if (staging.precision != mid::Precision::F16() || !staging.layout.order.is_row_major()) return false;
  // A destination whose order has no engine role cannot be written by the Rearrange kernel.
  const auto role = destination.layout.order.engine();
  if (!role) return false;
  switch (role->kind()) {
    case mid::EngineOrder::Kind::Left:
    case mid::EngineOrder::Kind::TransposedRight:
    case mid::EngineOrder::Kind::RightBlocked:
      return true;
    default:
      return false;
  }
}

// Whether a destination must be staged: a source stores its elements in
// another order than the destination, or a destination view's logical spans
// leave 4-byte boundaries.
std::expected<bool, LowLoweringError> needs_staging(const LoweringState& state, const LowShard& destination,
                                                    std::span<const ViewMapping> group) {
  // Every source in the group is compared with the destination's own order. A single differing
  // source is enough to stage the whole group.
  const mid::ElementOrder order = destination.tensor_type.format.layout.order;
  bool staging = std::ranges::any_of(group, [&](const ViewMapping& mapping) {
    return shard_at(state.shards, mapping.first.shard).tensor_type.format.layout.order != order;
  });
  // The byte spans are computed for every mapping even after an order mismatch has already decided
  // staging, so a span failure is reported either way.
  for (const ViewMapping& mapping : group) {
    const auto spans = storage::logical_view_byte_spans(destination, mapping.second);
    if (!spans) return std::unexpected(LowLoweringError(spans.error()));
    staging = staging || std::ranges::any_of(*spans, [](const storage::ByteSpan& span) {
                // For example, a span at offset 6 or of 10 bytes forces staging, while offset 8
                // with 12 bytes does not.
                return span.offset % 4 != 0 || span.bytes % 4 != 0;
              });
  }
  return staging;
}

// Whether `consumer` gathers its input at `position` from a deferred
// rearrangement of `source`: only a blocked product's left operand, and
// blocked attention over data that itself reads through a deferred fused
// output, ever do.
bool reads_deferred_rearrangement(const LoweringState& state, const mid::OperatorPlan& consumer,
                                  std::size_t position, mid::MidValueId source) {
  // Only one position qualifies. A Swapped gemm with a ParallelReduction distribution takes the
  // deferred data at input 1; every other orientation and distribution combination takes it at
  // input 0.
  if (const auto* gemm = consumer.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    const bool swapped_reduction = gemm->orientation == mid::GemmOrientation::Swapped &&
                                   gemm->distribution.is<mid::GemmDistribution::ParallelReduction>();
    return position == (swapped_reduction ? 1u : 0u);
  }
  if (consumer.dispatch.is<mid::OperatorDispatch::BlockedAttention>()) {
    // For attention, the position is not checked. The answer depends only on whether deferred_root
    // finds a root for the rearrangement's own input.
    return deferred_root(state, source).has_value();
  }
  return false;
}

}  // namespace

std::expected<void, LowLoweringError> lower_conversion(LoweringState& state, const mid::MidOperation& operation,
                                                       const mid::MidOperationKind& kind,
                                                       std::span<TileWorkList> tiles) {
  if (!operation.conversion_plan) return std::unexpected(LowLoweringError::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  switch (plan.dispatch) {
    case mid::ConversionDispatch::Local:
      return lower_local_conversion(state, operation, kind, plan, tiles);
    case mid::ConversionDispatch::Intersections:
      return lower_intersection_conversion(state, operation, kind, plan, tiles);
  }
  // Reached only for a dispatch value outside the enumerators handled above.
  return invalid_conversion();
}

std::expected<void, LowLoweringError> lower_local_conversion(LoweringState& state,
                                                             const mid::MidOperation& operation,
                                                             const mid::MidOperationKind& kind,
                                                             const mid::ConversionPlan& plan,
                                                             std::span<TileWorkList> tiles) {
  const auto values = conversion_values(operation);
  if (!values) return std::unexpected(values.error());
  const auto [input, result] = *values;
  const auto result_shards = value_shards(state, result);
  if (!result_shards) return std::unexpected(result_shards.error());
  // The ids are copied out before the loop, because each iteration hands `state` mutably to
  // append_kernel.
  const std::vector<LowShardId> outputs(result_shards->begin(), result_shards->end());
  const WorkProvenance provenance = operation_provenance(operation, kind);

  for (const LowShardId output : outputs) {
    const std::uint16_t tile = shard_at(state.shards, output).tile;
    // The input's shard is looked up on the output's own tile, so a cast never moves data between
    // tiles.
    const auto source = local_shard(state, input, tile);
    if (!source) return std::unexpected(source.error());
    KernelRun run(provenance, TileKernel::Planned{plan.kernel}, {KernelOperand{{full_view(state, *source)}}},
                  full_view(state, output), KernelRequirements::Conversion{plan.input, plan.output});
    // The loop stops at the first append failure; runs already appended for earlier outputs stay
    // in the work lists.
    if (auto appended = append_kernel(state, tiles, tile, std::move(run)); !appended) return appended;
  }
  return {};
}

std::expected<void, LowLoweringError> lower_intersection_conversion(LoweringState& state,
                                                                    const mid::MidOperation& operation,
                                                                    const mid::MidOperationKind& kind,
                                                                    const mid::ConversionPlan& plan,
                                                                    std::span<TileWorkList> tiles) {
  const auto values = conversion_values(operation);
  if (!values) return std::unexpected(values.error());
  const auto [input, result] = *values;
  const auto inputs = value_shards(state, input);
  if (!inputs) return std::unexpected(inputs.error());
  const auto outputs = value_shards(state, result);
  if (!outputs) return std::unexpected(outputs.error());
  // When the two element orders match, pieces are moved byte for byte; when they differ, pieces
  // are moved in logical element order.
  const bool logical_order = plan.input.format.layout.order != plan.output.format.layout.order;

  std::vector<ViewMapping> mappings;
  for (const LowShardId output : *outputs) {
    const LowShard& destination = shard_at(state.shards, output);
    // Keyed by box, so replicas with identical boxes collapse to one entry. The ordered map yields
    // the mappings in ascending box order.
    std::map<std::vector<ShardExtent>, LowShardId> boxes;
    for (const LowShardId candidate : *inputs) {
      const LowShard& source = shard_at(state.shards, candidate);
      auto box = intersect_extents(source.extents, destination.extents);
      if (!box) continue;
      const auto [entry, inserted] = boxes.try_emplace(std::move(*box), candidate);
      // try_emplace keeps the first holder; a later one replaces it only when on the output's
      // tile. Example: A on tile 2, then B and C on tile 5, all with the same box: for an output
      // on tile 5, B replaces A and C replaces B, so C wins; for an output on tile 7, A stays.
      if (!inserted && source.tile == destination.tile) entry->second = candidate;
    }

    // The boxes of distinct input pieces are disjoint, so they cover the
    // shard's data exactly when their volumes add up to it.
    std::uint64_t covered = 0;
    for (const auto& [box, source] : boxes) {
      const auto volume = data_volume(box);
      if (!volume) return std::unexpected(volume.error());
      // The sum saturates rather than wraps, so an oversized sum cannot wrap around to equal the
      // shard's volume by accident.
      covered = pavo_support::saturating_add_u64(covered, *volume);
    }
    const auto volume = data_volume(destination.extents);
    if (!volume) return std::unexpected(volume.error());
    // Example: an output [0,8) met by inputs [0,4) and [4,6) gives 4 + 2 = 6 ≠ 8, so the lowering
    // fails. Mappings are only collected locally, so nothing has been appended yet.
    if (covered != *volume) return invalid_conversion();

    for (auto& [box, source] : boxes) {
      // The same box is used on both sides because a rearrangement keeps every element at its
      // coordinates; only storage order and placement change.
      mappings.emplace_back(ShardView{source, box}, ShardView{output, box});
    }
  }
  return lower_mapped_views(state, std::move(mappings), logical_order, operation_provenance(operation, kind), tiles);
}

std::expected<void, LowLoweringError> lower_mapped_views(LoweringState& state, std::vector<ViewMapping> mappings,
                                                         bool logical_order, WorkProvenance provenance,
                                                         std::span<TileWorkList> tiles) {
  TransferMap transfers;
  std::vector<TileLocalCopy> before_exchange;
  std::vector<TileLocalCopy> after_exchange;
  std::vector<std::pair<std::uint16_t, KernelRun>> kernels;

  // The std::map visits destinations in ascending shard id. Mappings are moved out of the by-value
  // parameter into their groups.
  std::map<LowShardId, std::vector<ViewMapping>> groups;
  for (ViewMapping& mapping : mappings) {
    const LowShardId destination = mapping.second.shard;
    groups[destination].push_back(std::move(mapping));
  }

  for (auto& [destination, group] : groups) {
    const std::uint16_t tile = shard_at(state.shards, destination).tile;
    bool staging = false;
    // Staging is considered only for logical-order moves; storage-order moves always write
    // straight into the destination.
    if (logical_order) {
      const auto staged = needs_staging(state, shard_at(state.shards, destination), group);
      if (!staged) return std::unexpected(staged.error());
      staging = *staged;
    }
    std::optional<LowShardId> staging_shard;
    if (staging) {
      const auto pushed = push_conversion_staging(state, destination);
      if (!pushed) return std::unexpected(pushed.error());
      staging_shard = *pushed;
    }

    for (auto& [source, target] : group) {
      // Pieces are redirected into the staging shard with their box unchanged. This is valid
      // because the staging shard copies the destination's extents and lives on the same tile.
      if (staging_shard) target.shard = *staging_shard;
      if (shard_at(state.shards, source.shard).tile != shard_at(state.shards, target.shard).tile) {
        // Keyed by source view, so destinations that read the same view accumulate in one
        // transfer, in the order they were added here.
        transfers[std::move(source)].push_back(std::move(target));
        continue;
      }
      // Every piece of a staged destination, whether local or exchanged, reaches the staging shard
      // before the finishing copies and kernels that follow the exchange.
      std::vector<TileLocalCopy>& copies = staging_shard ? before_exchange : after_exchange;
      const Lowered copied = logical_order
                                 ? append_logical_span_copies(state.shards, source, target, tile, copies)
                                 : append_span_copies(state.shards, source, target, tile, copies);
      if (!copied) return copied;
    }
    // An unstaged destination has received all its pieces directly and needs no finishing step.
    if (!staging_shard) continue;

    const mid::TensorFormat& staged = shard_at(state.shards, *staging_shard).tensor_type.format;
    const mid::TensorFormat& wanted = shard_at(state.shards, destination).tensor_type.format;
    if (rearrange_kernel_finishes(staged, wanted)) {
      KernelRun run(provenance, TileKernel::Planned{mid::TileKernelSpec::Rearrange{staged.layout, wanted.layout}},
                    {KernelOperand{{full_view(state, *staging_shard)}}}, full_view(state, destination),
                    KernelRequirements::Conversion{mid::OperandRequirement(staged, 2),
                                                   mid::OperandRequirement(wanted, 2)});
      kernels.emplace_back(tile, std::move(run));
    } else {
      // The staging shard has no padding, so its full view is exactly its data. It is copied into
      // only the destination's logical view, leaving the destination's padding unwritten.
      const Lowered copied = append_logical_span_copies(state.shards, full_view(state, *staging_shard),
                                                        logical_view(state, destination), tile, after_exchange);
      if (!copied) return copied;
    }
  }

  // The work lists are untouched up to here, so every earlier failure returns without leaving
  // partial work behind.
  for (auto& [tile, copy] : before_exchange) {
    if (auto appended = append_local_copy(state, tiles, tile, std::move(copy)); !appended) return appended;
  }
  if (auto phase = append_phase(state, std::move(transfers), std::move(provenance), tiles); !phase) return phase;
  for (auto& [tile, copy] : after_exchange) {
    if (auto appended = append_local_copy(state, tiles, tile, std::move(copy)); !appended) return appended;
  }
  // Kernels come last, after the exchanged pieces and every finishing copy, so each one reads a
  // complete staging shard.
  for (auto& [tile, run] : kernels) {
    if (auto appended = append_kernel(state, tiles, tile, std::move(run)); !appended) return appended;
  }
  return {};
}

std::expected<LowShardId, LowLoweringError> push_conversion_staging(LoweringState& state, LowShardId destination) {
  const LowShard& target = shard_at(state.shards, destination);
  const mid::Layout dense{mid::ElementOrder::RowMajor(), mid::TensorTiling::replicated(1),
                          mid::MemoryClass::Pavo21Standard};
  std::vector<ShardExtent> extents = target.extents;
  // Setting each physical_end to its logical_end drops any padding. For example, start 0,
  // logical_end 6, physical_end 8 becomes a staging extent of 6.
  for (ShardExtent& extent : extents) extent.physical_end = extent.logical_end;
  LowShard staging{LowShardId{}, target.tile,
                   mid::TensorType(target.tensor_type.shape, target.tensor_type.format.precision, dense),
                   std::move(extents), ShardDefinition::Staging{}};
  return state.push_shard(std::move(staging));
}

std::expected<bool, LowLoweringError> defer_conversion(LoweringState& state, const mid::MidOperation& operation,
                                                       const mid::MidOperation* next,
                                                       std::span<const mid::MidOperation> operations,
                                                       std::span<const mid::MidValueId> retained) {
  // A non-Rearrange or the region's last operation is simply not deferred; this is a plain false,
  // not an error.
  if (!operation.kind.is<mid::MidOperationKind::Rearrange>() || next == nullptr) return false;
  // A missing plan is an error only for a Rearrange that has a following operation.
  if (!operation.conversion_plan) return std::unexpected(LowLoweringError::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  if (plan.dispatch != mid::ConversionDispatch::Intersections) return false;
  if (plan.output.materialization != mid::OperandMaterialization::DispatchSlices) return false;
  // Unlike conversion_values, a wrong arity here declines deferral instead of failing.
  if (operation.inputs.size() != 1 || operation.results.size() != 1) return false;
  const mid::MidValueId source = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();

  // A second use anywhere, including being retained, needs the materialized result. For example, a
  // result read by `next` and also retained counts 2, so it is not deferred.
  if (detail::region_uses(result, operations, retained) != 1) return false;

  // With a single use, the result must appear among `next`'s inputs; if that use is elsewhere, the
  // search fails and deferral is declined.
  const auto read_at = std::ranges::find(next->inputs, result);
  if (read_at == next->inputs.end()) return false;
  const auto position = static_cast<std::size_t>(read_at - next->inputs.begin());
  if (!next->operator_plan) return false;
  const mid::OperatorPlan& consumer = *next->operator_plan;
  // The bounds check covers a consumer whose requirements list is shorter than its inputs.
  if (position >= consumer.requirements.inputs.size() ||
      consumer.requirements.inputs[position].materialization != mid::OperandMaterialization::DispatchSlices) {
    return false;
  }
  if (!reads_deferred_rearrangement(state, consumer, position, source)) return false;

  const auto shards = value_shards(state, result);
  if (!shards) return std::unexpected(shards.error());
  // The ids are copied before the loop, because the loop writes into `state.shards`.
  const std::vector<LowShardId> unmaterialized(shards->begin(), shards->end());
  // insert_or_assign overwrites any entry already recorded for this result.
  state.deferred_conversions.insert_or_assign(result, source);
  for (const LowShardId shard : unmaterialized) {
    // The shard's index() is used directly as the position in `state.shards`; only the definition
    // changes, while extents and type stay as they are.
    state.shards[shard.index()].definition = ShardDefinition::Unmaterialized{};
  }
  return true;
}

}  // namespace pavo_codegen::low
