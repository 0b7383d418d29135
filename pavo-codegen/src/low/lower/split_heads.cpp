// Head splitting: the source box of an output box, and the lowering that
// pairs every output shard with the input pieces it reads.
//
// Per output shard: one source box (O(1)), one cached intersection query
// against the input's shards, one mapping per piece. The pieces come in
// ascending box order with the local replica preferred; the mover fixes the
// order of everything appended.

#include "pavo_codegen/low/lower/split_heads.hpp"

#include <cstddef>
#include <utility>

#include "conversions.hpp"
#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/intersections.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/program/head_split.hpp"
#include "split_heads_lowering.hpp"

namespace pavo_codegen::low {

namespace {

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// A box extent without padding.
ShardExtent dense(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{axis, start, end, end};
}

}  // namespace

// Returns the source box of one output box together with the first column of its head, which
// callers subtract to map source columns back into the output. A box failing is_head_split_box is
// an invalid plan; a failure after that check comes from overflowing column arithmetic and reports
// IdOverflow.
std::expected<std::pair<std::vector<ShardExtent>, std::uint32_t>, LowLoweringError> split_head_source_extents(
    std::span<const ShardExtent> output, std::uint32_t heads, std::uint32_t head_width) {
  if (!is_head_split_box(output, heads, head_width)) return invalid_plan();
  auto source = head_split_source(output, heads, head_width);
  if (!source) return std::unexpected(LowLoweringError::IdOverflow{});
  return std::pair{std::move(source->extents), source->column_base};
}

std::expected<void, LowLoweringError> lower_split_heads(LoweringState& state, const mid::MidOperation& operation,
                                                        const mid::MidOperator& operator_,
                                                        std::span<TileWorkList> tiles) {
  const auto* split = operator_.get_if<mid::MidOperator::SplitHeads>();
  if (split == nullptr) return invalid_plan();
  if (operation.inputs.size() != 1) return invalid_plan();
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  const mid::MidValueId input = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();

  const auto input_shards = value_shards(state, input);
  if (!input_shards) return std::unexpected(input_shards.error());
  // The input's shape is read from its first canonical shard, which value_shards guarantees
  // exists.
  const graph::TensorShape& shape = detail::shard_at(state.shards, input_shards->front()).tensor_type.shape;
  const std::uint32_t heads = split->options.heads;
  if (shape.rank() != 3 || heads == 0) return invalid_plan();
  const std::uint32_t columns = shape[2];
  // The heads must divide the last axis evenly: 512 columns in 8 heads gives head_width 64, while
  // 500 columns in 8 heads is rejected.
  const std::uint32_t head_width = columns / heads;
  if (head_width == 0 || columns % heads != 0) return invalid_plan();

  const auto result_shards = value_shards(state, result);
  if (!result_shards) return std::unexpected(result_shards.error());
  // Copied out of state, so the loop does not walk a span inside state while the same state is
  // handed to intersecting_shards.
  const std::vector<LowShardId> outputs(result_shards->begin(), result_shards->end());

  std::vector<ViewMapping> mappings;
  for (const LowShardId output : outputs) {
    const std::vector<ShardExtent> extents = detail::shard_at(state.shards, output).extents;
    const std::uint16_t tile = detail::shard_at(state.shards, output).tile;
    const auto source = split_head_source_extents(extents, heads, head_width);
    if (!source) return std::unexpected(source.error());
    const auto& [target, base] = *source;

    const auto pieces = intersecting_shards(state, input, target, tile);
    if (!pieces) return std::unexpected(pieces.error());
    for (const auto& [box, shard] : *pieces) {
      // Rows come from the piece, and columns are shifted back by the head's base. With 8 heads of
      // width 64, stream 11 is batch 1, head 3, base 192, so a piece over columns [200, 230) lands
      // at [8, 38) of the output shard.
      ShardView destination{output, {extents[0], box[1], dense(2, box[2].start - base, box[2].logical_end - base)}};
      mappings.emplace_back(ShardView{shard, box}, std::move(destination));
    }
  }
  const WorkProvenance provenance{operation.source, result, WorkReason::OperatorInputs{}};
  // Every mapping is collected before lower_mapped_views runs, so an error on any output shard
  // above returns before anything is appended.
  return lower_mapped_views(state, std::move(mappings), true, provenance, tiles);
}

}  // namespace pavo_codegen::low
