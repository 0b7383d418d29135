// The reduction tree of a parallel-reduction matrix product and the delivery
// of its roots into the output.
//
// Rows are visited in key order, the partials of a row in order; a row's
// receivers replace it at the end of its round, so the receiver of a group
// is always its first member and the root (moved to the front first) is the
// last partial of its row. Rounds: the smallest r with fan-in^r at least the
// longest row. Cost: one staging shard and one transfer destination per
// sender, one run per group of two or more; delivery intersects every root
// with every output shard (rows x output shards) and makes one transfer or
// one set of copies per overlapping output shard.

#include "reduction_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using Lowered = std::expected<void, LowLoweringError>;
using TileRun = std::pair<std::uint16_t, KernelRun>;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// Whether `shard` is a canonical shard of `output`.
bool holds_output(const LoweringState& state, LowShardId shard, mid::MidValueId output) {
  const auto* value = shard_at(state.shards, shard).definition.get_if<ShardDefinition::Value>();
  return value != nullptr && value->value == output;
}

// Moves the row's first partial written into an output shard to the front,
// exchanging places with the partial there.
void put_root_first(const LoweringState& state, mid::MidValueId output, std::vector<TilePartial>& row) {
  const auto root = std::ranges::find_if(
      row, [&](const TilePartial& partial) { return holds_output(state, partial.second.shard, output); });
  if (root != row.end()) std::iter_swap(row.begin(), root);
}

WorkProvenance inputs_provenance(const ReductionTarget& target) {
  return WorkProvenance{target.source, target.output, WorkReason::OperatorInputs{}};
}

// The work of one round.
struct Round {
  TransferMap transfers;
  std::vector<TileRun> runs;
};

// One group of a row, `group` its partials: every sender's partial goes to an
// incoming staging shard of the receiver, and the receiver adds them all up.
Lowered reduce_group(LoweringState& state, const ReductionTarget& target, std::span<const TilePartial> group,
                     Round& round) {
  const auto& [tile, receiver] = group.front();
  if (group.size() == 1) return {};
  const auto operand_count = pavo_support::checked_cast<std::uint8_t>(group.size());
  if (!operand_count) return std::unexpected(LowLoweringError::IdOverflow{});

  std::vector<KernelOperand> operands{KernelOperand{{receiver}}};
  for (const TilePartial& sender : group.subspan(1)) {
    const mid::TensorType type = shard_at(state.shards, receiver.shard).tensor_type;
    const auto incoming =
        state.push_shard(LowShard{LowShardId{}, tile, type, receiver.extents, ShardDefinition::ExchangeStaging{}});
    if (!incoming) return std::unexpected(incoming.error());
    ShardView destination = full_view(state, *incoming);
    round.transfers[sender.second].push_back(destination);
    operands.push_back(KernelOperand{{std::move(destination)}});
  }
  round.runs.emplace_back(
      tile, KernelRun(WorkProvenance{target.source, target.output, WorkReason::OperatorKernel{}},
                      TileKernel::Planned{mid::TileKernelSpec::ReductionSum{*operand_count}}, std::move(operands),
                      receiver, KernelRequirements::Operator{target.requirements}));
  return {};
}

// One round over every row: collects, then appends the phase and the runs.
Lowered reduce_round(LoweringState& state, const ReductionTarget& target, std::size_t fan_in, PartialRows& rows,
                     std::span<TileWorkList> tiles) {
  Round round;
  for (auto& [key, row] : rows) {
    std::vector<TilePartial> next;
    for (std::size_t first = 0; first < row.size(); first += fan_in) {
      const std::size_t length = std::min(fan_in, row.size() - first);
      const std::span<const TilePartial> group(row.data() + first, length);
      const Lowered reduced = reduce_group(state, target, group, round);
      if (!reduced) return reduced;
      next.push_back(group.front());
    }
    row = std::move(next);
  }
  const Lowered phase = append_phase(state, std::move(round.transfers), inputs_provenance(target), tiles);
  if (!phase) return phase;
  for (auto& [tile, run] : round.runs) {
    const Lowered appended = append_kernel(state, tiles, tile, std::move(run));
    if (!appended) return appended;
  }
  return {};
}

bool some_row_unreduced(const PartialRows& rows) {
  return std::ranges::any_of(rows, [](const auto& entry) { return entry.second.size() > 1; });
}

// The delivery of every root, collected before anything is appended.
struct Delivery {
  TransferMap transfers;
  std::vector<TileLocalCopy> copies;
};

// Collects the delivery of one root and checks that the output shards cover
// its box exactly once. A root already in an output shard moves nowhere, but
// its box is counted all the same, so a second shard holding it fails.
Lowered deliver_root(const LoweringState& state, const ReductionTarget& target, const TilePartial& root,
                     Delivery& delivery) {
  const auto& [tile, view] = root;
  const bool in_place = holds_output(state, view.shard, target.output);
  std::uint64_t covered = 0;
  for (const LowShardId output : target.output_shards) {
    const LowShard& shard = shard_at(state.shards, output);
    auto common = stored_intersection(shard.extents, view.extents);
    if (!common) continue;
    covered = pavo_support::saturating_add(covered, box_volume(*common));
    if (in_place) continue;
    ShardView source{view.shard, *common};
    ShardView destination{output, std::move(*common)};
    if (shard.tile == tile) {
      const Lowered copied = append_logical_span_copies(state.shards, source, destination, tile, delivery.copies);
      if (!copied) return copied;
    } else {
      delivery.transfers[std::move(source)].push_back(std::move(destination));
    }
  }
  if (covered != box_volume(view.extents)) return invalid_plan();
  return {};
}

}  // namespace

PartialKey partial_key(std::span<const ShardExtent> extents) {
  PartialKey key;
  key.reserve(extents.size());
  for (const ShardExtent& extent : extents) key.emplace_back(extent.start, extent.physical_end);
  return key;
}

std::uint64_t box_volume(std::span<const ShardExtent> extents) {
  std::uint64_t volume = 1;
  for (const ShardExtent& extent : extents) {
    const std::uint64_t width = extent.physical_end >= extent.start ? extent.physical_end - extent.start : 0;
    volume = pavo_support::saturating_mul(volume, width);
  }
  return volume;
}

std::optional<std::vector<ShardExtent>> stored_intersection(std::span<const ShardExtent> shard_extents,
                                                            std::span<const ShardExtent> box) {
  if (shard_extents.size() != box.size()) return std::nullopt;
  std::vector<ShardExtent> common;
  common.reserve(box.size());
  for (std::size_t axis = 0; axis < box.size(); ++axis) {
    const ShardExtent& stored = shard_extents[axis];
    const ShardExtent& wanted = box[axis];
    const std::uint32_t start = std::max(stored.start, wanted.start);
    const std::uint32_t physical_end = std::min(stored.physical_end, wanted.physical_end);
    if (start >= physical_end) return std::nullopt;
    const std::uint32_t logical_end = std::max(std::min(stored.logical_end, wanted.logical_end), start);
    common.push_back(ShardExtent{wanted.axis, start, logical_end, physical_end});
  }
  return common;
}

std::expected<void, LowLoweringError> reduce_partials(LoweringState& state, PartialRows partials,
                                                      const ReductionTarget& target, std::uint16_t reduction_fan_in,
                                                      std::span<TileWorkList> tiles) {
  if (reduction_fan_in < 2) return invalid_plan();
  for (auto& [key, row] : partials) put_root_first(state, target.output, row);

  while (some_row_unreduced(partials)) {
    const Lowered round = reduce_round(state, target, reduction_fan_in, partials, tiles);
    if (!round) return round;
  }

  Delivery delivery;
  for (const auto& [key, row] : partials) {
    if (row.size() != 1) return invalid_plan();
    const Lowered delivered = deliver_root(state, target, row.front(), delivery);
    if (!delivered) return delivered;
  }
  const Lowered phase = append_phase(state, std::move(delivery.transfers), inputs_provenance(target), tiles);
  if (!phase) return phase;
  for (auto& [tile, copy] : delivery.copies) {
    const Lowered appended = append_local_copy(state, tiles, tile, std::move(copy));
    if (!appended) return appended;
  }
  return {};
}

}  // namespace pavo_codegen::low
