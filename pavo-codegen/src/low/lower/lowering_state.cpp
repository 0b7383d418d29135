// Creates the lowering state and its canonical shards.
//
// Every value gets one shard per tiling position (shard_extents). Values of a
// storage group holding a parameter rotate: the group's start tile is chosen
// when its first value is met, as the start c in 0..n-1 whose placement gives
// the smallest peak per-tile parameter load (saturating sums), the lowest c on
// equal peaks; the loads then grow by the value's shard bytes (checked). Only
// rotating values count in the loads. Groups read as "the shard on the
// output's tile" by some operation never rotate (see lowering_state.hpp).
//
// Cost: shard_extents per value, plus per rotating group's first value an
// O(n x k) search over n starts and k shards, pruned as soon as a start's
// partial peak reaches the best peak so far; the loads of the tiles a start
// leaves untouched come from one sliding-window maximum, O(n).

#include "pavo_codegen/low/lower/lowering_state.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <span>

#include "pavo_codegen/low/lower/shard_extents.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using pavo_support::saturating_add_u64;

// Records in `pinned` the storage group of every value that an operation in
// `operations` (or in a repeat body among them) reads as the shard on the
// output's own tile. Identifiers past the value table are left to the
// lowering pass to report.
void collect_pinned_groups(const mid::MidGraph& graph, std::span<const mid::MidOperation> operations,
                           std::set<mid::MidValueId>& pinned) {
  const auto pin = [&](mid::MidValueId value) {
    if (value.index() < graph.values.size()) pinned.insert(graph.values[value.index()].storage_group);
  };
  for (const mid::MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      collect_pinned_groups(graph, repeat->body.operations, pinned);
      continue;
    }
    if (!operation.operator_plan || operation.inputs.empty()) continue;
    const mid::OperatorDispatch& dispatch = operation.operator_plan->dispatch;
    if (const auto* pointwise = dispatch.get_if<mid::OperatorDispatch::Pointwise>()) {
      if (pointwise->input_mapping == mid::PointwiseInputMapping::TileLocal) {
        for (const mid::MidValueId input : operation.inputs) pin(input);
      }
    } else if (const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
      if (gemm->distribution.is<mid::GemmDistribution::OutputStationary>()) pin(operation.inputs[0]);
    } else if (dispatch.is<mid::OperatorDispatch::BlockedAttention>()) {
      pin(operation.inputs[0]);
    }
  }
}

// The storage groups whose values rotate: those holding a value that stems
// from a parameter input, less the pinned ones.
std::expected<std::set<mid::MidValueId>, LowLoweringError> rotating_groups(const mid::MidGraph& graph) {
  std::set<graph::ValueId> parameter_origins;
  for (const mid::MidInput& input : graph.inputs) {
    if (input.kind != graph::GraphInputKind::Parameter) continue;
    if (input.value.index() >= graph.values.size()) return std::unexpected(LowLoweringError::UnknownValue{input.value});
    parameter_origins.insert(graph.values[input.value.index()].origin);
  }
  std::set<mid::MidValueId> groups;
  for (const mid::MidValue& value : graph.values) {
    if (parameter_origins.contains(value.origin)) groups.insert(value.storage_group);
  }
  std::set<mid::MidValueId> pinned;
  collect_pinned_groups(graph, graph.operations, pinned);
  for (const mid::MidValueId group : pinned) groups.erase(group);
  return groups;
}

// For every start c, the largest load among the tiles c + k .. c + n - 1
// (mod n) that a value of k shards starting at c leaves untouched; 0 when
// there are none. A sliding-window maximum over the loads read twice.
std::vector<std::uint64_t> untouched_peaks(std::span<const std::uint64_t> loads, std::size_t shards) {
  const std::size_t n = loads.size();
  std::vector<std::uint64_t> peaks(n, 0);
  if (shards >= n) return peaks;
  const std::size_t width = n - shards;
  std::deque<std::size_t> window;  // positions in the loads read twice, their loads descending
  // Start c leaves positions c + shards .. c + n - 1 untouched; the window
  // ending at position p belongs to start p + 1 - n.
  for (std::size_t position = shards; position + 1 < 2 * n; ++position) {
    const std::uint64_t load = loads[position % n];
    while (!window.empty() && loads[window.back() % n] <= load) window.pop_back();
    window.push_back(position);
    if (position + 1 < n) continue;
    const std::size_t first = position + 1 - width;
    while (window.front() < first) window.pop_front();
    peaks[position + 1 - n] = loads[window.front() % n];
  }
  return peaks;
}

// The start whose placement of `sizes` gives the smallest peak load, the
// lowest start among equal peaks.
std::uint32_t choose_start(std::span<const std::uint64_t> loads, std::span<const std::uint32_t> sizes) {
  const std::size_t n = loads.size();
  const std::vector<std::uint64_t> untouched = untouched_peaks(loads, sizes.size());
  std::uint32_t best_start = 0;
  std::optional<std::uint64_t> best_peak;
  for (std::size_t start = 0; start < n; ++start) {
    std::uint64_t peak = untouched[start];
    for (std::size_t i = 0; i < sizes.size() && !(best_peak && peak >= *best_peak); ++i) {
      peak = std::max(peak, saturating_add_u64(loads[(i + start) % n], sizes[i]));
    }
    if (!best_peak || peak < *best_peak) {
      best_peak = peak;
      best_start = static_cast<std::uint32_t>(start);
    }
  }
  return best_start;
}

}  // namespace

std::expected<LoweringState, LowLoweringError> LoweringState::create(const mid::MidGraph& graph,
                                                                     std::uint16_t tile_count) {
  LoweringState state;
  state.tile_count = tile_count;
  state.canonical.resize(graph.values.size());

  const auto rotating = rotating_groups(graph);
  if (!rotating) return std::unexpected(rotating.error());
  std::vector<std::uint64_t> loads(tile_count, 0);
  std::map<mid::MidValueId, std::uint32_t> group_starts;

  for (std::size_t position = 0; position < graph.values.size(); ++position) {
    const mid::MidValue& value = graph.values[position];
    const mid::MidValueId id = mid::MidValueId::from_index(static_cast<std::uint32_t>(position));
    const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
    if (declared == 0 || declared > tile_count) {
      return std::unexpected(LowLoweringError::TileCountMismatch{id, declared, tile_count});
    }
    auto boxes = shard_extents(value.tensor_type);
    if (!boxes) return std::unexpected(boxes.error());

    const bool rotates = rotating->contains(value.storage_group);
    std::vector<std::uint32_t> sizes;
    std::uint32_t start = 0;
    if (rotates) {
      sizes.reserve(boxes->size());
      for (const std::vector<ShardExtent>& box : *boxes) {
        const LowShard sized{LowShardId{}, 0, value.tensor_type, box, ShardDefinition::Value{id}};
        const auto bytes = storage::shard_storage_bytes(sized);
        if (!bytes) return std::unexpected(LowLoweringError(bytes.error()));
        sizes.push_back(*bytes);
      }
      const auto [entry, inserted] = group_starts.try_emplace(value.storage_group, 0);
      if (inserted) entry->second = choose_start(loads, sizes);
      start = entry->second;
    }

    std::vector<LowShardId>& ids = state.canonical[position];
    ids.reserve(boxes->size());
    for (std::size_t i = 0; i < boxes->size(); ++i) {
      const std::size_t placed = rotates ? (i + start) % tile_count : i;
      const auto tile = pavo_support::checked_cast<std::uint16_t>(placed);
      if (!tile) return std::unexpected(LowLoweringError::IdOverflow{});
      if (rotates) {
        const auto load = pavo_support::checked_add<std::uint64_t>(loads[*tile], sizes[i]);
        if (!load) return std::unexpected(LowLoweringError::IdOverflow{});
        loads[*tile] = *load;
      }
      auto shard_id = state.push_shard(
          LowShard{LowShardId{}, *tile, value.tensor_type, std::move((*boxes)[i]), ShardDefinition::Value{id}});
      if (!shard_id) return std::unexpected(shard_id.error());
      ids.push_back(*shard_id);
    }
  }
  return state;
}

std::expected<LowShardId, LowLoweringError> LoweringState::push_shard(LowShard shard) {
  const auto index = pavo_support::checked_cast<std::uint32_t>(shards.size());
  if (!index) return std::unexpected(LowLoweringError::IdOverflow{});
  const LowShardId id = LowShardId::from_index(*index);
  shard.id = id;
  shards.push_back(std::move(shard));
  return id;
}

}  // namespace pavo_codegen::low
