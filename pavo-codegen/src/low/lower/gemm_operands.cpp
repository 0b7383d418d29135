// Weight block lookups, the interleaved staging decision and the left operand
// view of the blocked matrix-product lowerings.
//
// The block lookups filter a shard list lazily, first match in list order
// winning. The capacity test walks the whole shard list once per call (there
// is no index by tile): O(shards). The staging decision collects one (tile,
// bytes) pair per output shard, stopping at the first block that does not
// qualify, and only then tests capacity, each block alone against its tile's
// current use. The operand view costs one narrow_view, plus for a deferred
// left operand one cached intersection query and one copy or transfer per
// overlapping source piece.

#include "gemm_operands.hpp"

#include <utility>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/intersections.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;

// Whether the shard holds storage of its own that the interleaved capacity counts.
bool counts_against_interleaved(const LowShard& shard) {
  if (shard.tensor_type.format.layout.memory_class != mid::MemoryClass::Pavo21Interleaved) return false;
  const ShardDefinition& definition = shard.definition;
  return definition.is<ShardDefinition::Value>() || definition.is<ShardDefinition::LocalCopy>() ||
         definition.is<ShardDefinition::Staging>() || definition.is<ShardDefinition::Unmaterialized>();
}

// A block on its own tile that would be staged: its tile and its bytes.
struct StagingCandidate {
  std::uint16_t tile = 0;
  std::uint32_t bytes = 0;
};

// The staging candidate for `output`'s tile, or none when its block does not
// qualify for interleaved staging.
std::expected<std::optional<StagingCandidate>, LowLoweringError> staging_candidate(
    const LoweringState& state, LowShardId output, std::span<const LowShardId> right_shards, ElementRange columns,
    ElementRange inner) {
  const std::uint16_t tile = shard_at(state.shards, output).tile;
  const std::optional<LowShardId> right = right_shard_for_block(state, right_shards, tile, columns, inner);
  if (!right) return std::nullopt;
  const LowShard& shard = shard_at(state.shards, *right);
  if (shard.tile != tile || shard.tensor_type.format.precision != mid::Precision::F16()) return std::nullopt;
  const std::size_t rank = shard.extents.size();
  if (rank < 2) return std::nullopt;

  const ViewRange ranges[] = {{rank - 2, inner.start, inner.end}, {rank - 1, columns.start, columns.end}};
  const auto view = narrow_view(state, *right, ranges);
  if (!view) return std::unexpected(view.error());
  const auto spans = storage::view_byte_spans(shard, *view);
  if (!spans) return std::unexpected(LowLoweringError(spans.error()));
  if (spans->size() <= 1) return std::nullopt;  // contiguous: read in place

  std::uint32_t bytes = 0;
  for (const storage::ByteSpan& span : *spans) {
    const auto sum = pavo_support::checked_add(bytes, span.bytes);
    if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
    bytes = *sum;
  }
  return StagingCandidate{tile, bytes};
}

}  // namespace

bool shard_covers_block(const LowShard& shard, std::size_t column_axis, std::size_t inner_axis,
                        ElementRange columns, ElementRange inner) {
  if (column_axis >= shard.extents.size() || inner_axis >= shard.extents.size()) return false;
  return extent_covers(shard.extents[column_axis], columns) && extent_covers(shard.extents[inner_axis], inner);
}

bool right_shard_covers_block(const LowShard& shard, ElementRange columns, ElementRange inner) {
  const std::size_t rank = shard.extents.size();
  return rank >= 2 && shard_covers_block(shard, rank - 1, rank - 2, columns, inner);
}

std::optional<LowShardId> right_shard_for_block(const LoweringState& state, std::span<const LowShardId> right_shards,
                                                std::uint16_t tile, ElementRange columns, ElementRange inner) {
  std::optional<LowShardId> first;
  for (const LowShardId id : right_shards_for_block(state, right_shards, columns, inner)) {
    if (shard_at(state.shards, id).tile == tile) return id;
    if (!first) first = id;
  }
  return first;
}

std::expected<bool, LowLoweringError> interleaved_capacity_available(const LoweringState& state, std::uint16_t tile,
                                                                     std::uint32_t bytes, std::uint32_t access_tail) {
  std::uint32_t used = 0;
  for (const LowShard& shard : state.shards) {
    if (shard.tile != tile || !counts_against_interleaved(shard)) continue;
    const auto size = storage::shard_storage_bytes(shard);
    if (!size) return std::unexpected(LowLoweringError(size.error()));
    const auto with_size = pavo_support::checked_add(used, *size);
    const auto with_tail = with_size ? pavo_support::checked_add(*with_size, access_tail) : std::nullopt;
    if (!with_tail) return std::unexpected(LowLoweringError::IdOverflow{});
    used = *with_tail;
  }
  const auto with_block = pavo_support::checked_add(used, bytes);
  const auto total = with_block ? pavo_support::checked_add(*with_block, access_tail) : std::nullopt;
  return total && *total <= mid::PAVO21_INTERLEAVED_REGION_BYTES;
}

std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards, std::span<const LowShardId> right_shards,
    ElementRange columns, ElementRange inner, std::uint32_t access_tail) {
  std::vector<StagingCandidate> candidates;
  candidates.reserve(output_shards.size());
  for (const LowShardId output : output_shards) {
    const auto candidate = staging_candidate(state, output, right_shards, columns, inner);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) return false;
    candidates.push_back(**candidate);
  }
  for (const StagingCandidate& candidate : candidates) {
    const auto fits = interleaved_capacity_available(state, candidate.tile, candidate.bytes, access_tail);
    if (!fits || !*fits) return fits;
  }
  return true;
}

std::expected<ShardView, LowLoweringError> dispatch_input_view(LoweringState& state, mid::MidValueId value,
                                                               std::uint16_t tile, std::span<const ViewRange> ranges,
                                                               TransferMap& transfers,
                                                               std::vector<TileLocalCopy>& local_copies) {
  const auto target = local_shard(state, value, tile);
  if (!target) return std::unexpected(target.error());
  auto target_view = narrow_view(state, *target, ranges);
  if (!target_view) return std::unexpected(target_view.error());
  const auto deferred = state.deferred_conversions.find(value);
  if (deferred == state.deferred_conversions.end()) return target_view;
  const mid::MidValueId source = deferred->second;

  const auto pieces = intersecting_shards(state, source, target_view->extents, tile);
  if (!pieces) return std::unexpected(pieces.error());
  if (pieces->empty()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});

  const auto gather = state.push_shard(LowShard{LowShardId{}, tile, shard_at(state.shards, *target).tensor_type,
                                                std::move(target_view->extents), ShardDefinition::ExchangeStaging{}});
  if (!gather) return std::unexpected(gather.error());
  for (const auto& [box, piece] : *pieces) {
    ShardView from{piece, box};
    ShardView into{*gather, box};
    if (shard_at(state.shards, piece).tile == tile) {
      const auto copied = append_logical_span_copies(state.shards, from, into, tile, local_copies);
      if (!copied) return std::unexpected(copied.error());
    } else {
      transfers[std::move(from)].push_back(std::move(into));
    }
  }
  return full_view(state, *gather);
}

}  // namespace pavo_codegen::low
