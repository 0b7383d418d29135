#pragma once
// The second half of a parallel-reduction matrix product: the tree of
// ReductionSum kernels that adds up the partial products of every output box,
// and the delivery of each box's sum into the output value's shards.
//
// Partials come in rows: every box of the output with the partials that hold
// it, one per inner partition, in the order the products made them. Rounds
// shrink the rows: each row is cut into consecutive groups of the fan-in, the
// group's first member (the receiver) gets every other member's partial in an
// incoming staging shard of its own and adds them all up in place. A row that
// holds a partial written straight into an output shard puts it first, so it
// is the root: it receives in every round and never moves. Each round appends
// one exchange phase and then its runs.
//
// Delivery: a root outside the output is sent (or copied, on its own tile)
// into every output shard that overlaps it. For every root, in place or not,
// the output shards must cover its box exactly once: their overlaps with the
// box, counted padding included, must add up to the box. A replicated output
// (two shards holding one box) or a gap fails with InvalidOperatorPlan; an
// in-place root is never copied anywhere else, so a second replica would be
// left holding stale data. The check runs for every row before anything of
// the delivery is appended.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/ids.hpp"

namespace pavo_codegen::low {

// A partial's box as rows are keyed: (start, physical end) per axis, in axis
// order; ordered lexicographically.
using PartialKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One partial product: the tile that holds it and the view it is written through.
using TilePartial = std::pair<std::uint16_t, ShardView>;

// Every output box with the partials that hold it, in the order they were made.
using PartialRows = std::map<PartialKey, std::vector<TilePartial>>;

// The key of a box.
[[nodiscard]] PartialKey partial_key(std::span<const ShardExtent> extents);

// The elements of a box, padding included: the product of (physical end -
// start) over its axes, 1 for no axes, saturating at the 64-bit maximum.
[[nodiscard]] std::uint64_t box_volume(std::span<const ShardExtent> extents);

// The part of `box` that `shard_extents` stores, padding included: per axis
// the larger start and the smaller physical end, the logical end the smaller
// logical end but never below the start, the axis number taken from `box`.
// None when the lists differ in length or some axis is empty.
[[nodiscard]] std::optional<std::vector<ShardExtent>> stored_intersection(std::span<const ShardExtent> shard_extents,
                                                                          std::span<const ShardExtent> box);

// What the reduction reads of its product.
struct ReductionTarget {
  mid::MidValueId output;                     // the product's result
  std::span<const LowShardId> output_shards;  // its canonical shards
  std::optional<graph::OperationId> source;   // the operation's graph source, for every provenance
  // The plan's requirements in the operation's input order, carried by every run.
  const mid::OperatorRequirements& requirements;
};

// Reduces every row of `partials` to one root and delivers the roots into the
// output. Per round: one incoming staging shard per sender (on the
// receiver's tile, with the type of the receiver's shard and the receiver
// view's extents, ExchangeStaging), in row, group and sender order; then one
// phase (reason OperatorInputs, value the output) and the round's runs
// (ReductionSum of the group's operand count, the receiver's view first;
// provenance OperatorKernel; requirements Operator of `target.requirements`).
// A group of one partial makes no run. After the rounds, one result phase
// (reason OperatorInputs; only when some root goes to another tile) and the
// same-tile result copies, in row order.
//
// Fails with InvalidOperatorPlan for a fan-in below 2, a row that is empty or
// whose output coverage is not exact (see the file comment); IdOverflow for a
// group of more than 255 operands or identifiers past their range; errors of
// the appenders and of the same-tile copies pass through. Rounds appended
// before a delivery failure stay appended.
[[nodiscard]] std::expected<void, LowLoweringError> reduce_partials(LoweringState& state, PartialRows partials,
                                                                    const ReductionTarget& target,
                                                                    std::uint16_t reduction_fan_in,
                                                                    std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
