#pragma once
// The state of one tile-lowering run: every shard created so far, the
// canonical shards of every mid-level value, and the phases, kernel runs,
// local copies and repeat runs the lowering appends, with the bookkeeping of
// deferrals and intersections. At the end of the run the shards, phases, runs
// and copies move into the low-level program; the rest is discarded.
//
// Lowerings create shards only with push_shard below, and find shards and
// append work only through the operations that take the state first: shard
// lookups and views (shard_lookup.hpp), box intersections (intersections.hpp)
// and work appending (work_appending.hpp); the region walk (region_walk.hpp)
// calls the lowerings.
//
// Canonical shards. LoweringState::create gives every mid-level value one
// shard per tiling position, ids 0, 1, 2, ... in value order and then tiling
// order. Tiling position i of an ordinary value lies on tile i. The values of
// a storage group that holds a parameter rotate instead: position i lies on
// tile (i + start) mod tile count, with one start per group chosen when the
// group's first value is met, so that parameter storage spreads evenly over
// the tiles whatever tiles compute on it.
//
// A group does not rotate when some operation (repeat bodies included) reads
// one of its values as the shard on the output's own tile: every input of a
// Pointwise dispatch with TileLocal inputs, input 0 of an output-stationary
// BlockedGemm (the left operand) and input 0 of BlockedAttention (the query).
// Those readers assume position i lies on tile i; a rotated value would hand
// them another position's box.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/exchange_phase.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

// A fused output whose materialisation was deferred into its consumer: the
// shards holding its source data, staged for the consumer, and the transform
// mapping the output's coordinates onto them. Lives only in the lowering state.
struct DeferredValue {
  mid::DeferredTransform transform;
  std::vector<LowShardId> shards;

  PAVO_RECORD(DeferredValue, transform, shards)
};

// A value's box, as the intersection cache keys it.
using IntersectionKey = std::pair<mid::MidValueId, std::vector<ShardExtent>>;
// The pieces of a box: each sub-box with the shards that hold it.
using IntersectionPieces = std::vector<std::pair<std::vector<ShardExtent>, std::vector<LowShardId>>>;

struct LoweringState {
  std::uint16_t tile_count = 0;
  std::vector<LowShard> shards;  // the shard with id n at position n
  // Per mid-level value, at its id's position: its canonical shards in tiling
  // order (entry s for tiling position s); empty when it has none.
  std::vector<std::vector<LowShardId>> canonical;
  std::vector<ExchangePhase> phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // Every distinct kernel-run metadata stored so far, in order of first use.
  std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;
  // The result of a deferred conversion, mapped to the conversion's input.
  std::map<mid::MidValueId, mid::MidValueId> deferred_conversions;
  std::map<mid::MidValueId, DeferredValue> deferred_values;
  std::map<IntersectionKey, IntersectionPieces> intersection_cache;
  std::vector<mid::MidValueId> enclosing_arguments;  // body arguments of the repeats whose bodies are being lowered

  // The state for lowering `graph` onto `tile_count` tiles: empty but for the
  // canonical shards of every value (see the file comment). Fails, at the
  // first value in order that does, with TileCountMismatch for a tiling that
  // declares no tiles or more than `tile_count`, Layout when shard_extents
  // fails, Storage when a rotating shard's byte size overflows, and IdOverflow
  // when a shard id or a tile's parameter load overflows; UnknownValue when an
  // input names no value. Nothing survives a failure.
  [[nodiscard]] static std::expected<LoweringState, LowLoweringError> create(const mid::MidGraph& graph,
                                                                             std::uint16_t tile_count);

  // Appends `shard` with its id replaced by its position and returns that id.
  // The only failure is IdOverflow when the position does not fit 32 bits;
  // the shard is then dropped. Every shard is created through this operation.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);

  PAVO_RECORD(LoweringState, tile_count, shards, canonical, phases, kernel_runs, local_copies, repeat_runs,
              kernel_metadata, deferred_conversions, deferred_values, intersection_cache, enclosing_arguments)
};

}  // namespace pavo_codegen::low
