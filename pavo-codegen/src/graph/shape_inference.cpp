/*
 * Infers the result shape of each non-repeat operation from its options and the stored shapes of
 * its inputs. infer_shape dispatches on the operation tag to one helper per kind. Every helper
 * fetches its operands through operand, which turns a short input list or an unknown id into an
 * InvalidShape error. Matrix-style operations treat the last two axes as the matrix and broadcast
 * the leading batch axes through broadcast, which add also uses on whole shapes.
 */
#include "pavo_codegen/graph/shape_inference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "pavo_support/checked.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::graph {

namespace {

using ShapeResult = std::expected<TensorShape, GraphError>;
using Extents = std::vector<std::uint32_t>;

// Every shape failure here becomes InvalidShape with a readable message.
std::unexpected<GraphError> invalid(std::string message) {
  return std::unexpected(GraphError::invalid_shape(std::move(message)));
}

// The shape of operand `position`, or "wrong input arity" when the list is
// too short or the map lacks the operand.
std::expected<const TensorShape*, GraphError> operand(std::span<const ValueId> inputs,
                                                      const std::map<ValueId, TensorShape>& shapes,
                                                      std::size_t position) {
  if (position >= inputs.size()) return invalid("wrong input arity");
  const auto found = shapes.find(inputs[position]);
  if (found == shapes.end()) return invalid("wrong input arity");
  return &found->second;
}

// All extents but the last two; only called on shapes of rank at least two.
std::span<const std::uint32_t> leading(const TensorShape& shape) {
  const auto& extents = shape.extents();
  // Drops the last two extents; the callers check rank first, so the subtraction cannot wrap.
  return std::span<const std::uint32_t>(extents.data(), extents.size() - 2);
}

// Position 0 is the last axis and 1 the one before it. For example, with [2, 3, 5],
// from_end(shape, 1) is 3.
std::uint32_t from_end(const TensorShape& shape, std::size_t position) {
  return shape.extents()[shape.rank() - 1 - position];
}

// Appends the matrix extents after the broadcast batch axes.
ShapeResult batch_then(Extents batch, std::uint32_t rows, std::uint32_t columns) {
  batch.push_back(rows);
  batch.push_back(columns);
  return TensorShape(std::move(batch));
}

// For example, [2, 3, 5] times [5, 7] without transposes has rows 3, inner 5 on both sides and
// columns 7; batch [2] against [] broadcasts to [2], giving [2, 3, 7].
ShapeResult infer_gemm(const GemmOptions& options, std::span<const ValueId> inputs,
                       const std::map<ValueId, TensorShape>& shapes) {
  const auto left = operand(inputs, shapes, 0);
  if (!left) return std::unexpected(left.error());
  const auto right = operand(inputs, shapes, 1);
  if (!right) return std::unexpected(right.error());
  const TensorShape& l = **left;
  const TensorShape& r = **right;
  if (l.rank() < 2 || r.rank() < 2) return invalid("GEMM inputs must have rank at least two");

  // Without transposes the left matrix is rows by inner and the right one
  // inner by columns; a transpose swaps that operand's last two axes.
  const std::size_t tl = options.transpose_left ? 1 : 0;
  const std::size_t tr = options.transpose_right ? 1 : 0;
  // With a left transpose, tl is 1, so rows come from the last axis and inner from the one before
  // it. A stored [5, 3] still gives rows 3 and inner 5.
  const std::uint32_t rows = from_end(l, 1 - tl);
  const std::uint32_t left_inner = from_end(l, tl);
  const std::uint32_t right_inner = from_end(r, 1 - tr);
  const std::uint32_t columns = from_end(r, tr);
  // The inner sizes must match exactly; they are never broadcast.
  if (left_inner != right_inner) return invalid("GEMM inner dimensions do not match");

  auto batch = broadcast(leading(l), leading(r));
  if (!batch) return std::unexpected(std::move(batch.error()));
  return batch_then(std::move(*batch), rows, columns);
}

ShapeResult infer_gelu(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes) {
  const auto input = operand(inputs, shapes, 0);
  if (!input) return std::unexpected(input.error());
  // Gelu is elementwise, so its result copies the input shape.
  return **input;
}

ShapeResult infer_add(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes) {
  const auto left = operand(inputs, shapes, 0);
  if (!left) return std::unexpected(left.error());
  const auto right = operand(inputs, shapes, 1);
  if (!right) return std::unexpected(right.error());
  // Add broadcasts the full shapes, so any ranks work, rank 0 included.
  auto extents = broadcast((*left)->extents(), (*right)->extents());
  if (!extents) return std::unexpected(std::move(extents.error()));
  return TensorShape(std::move(*extents));
}

ShapeResult infer_split_heads(const SplitHeadsOptions& options, std::span<const ValueId> inputs,
                              const std::map<ValueId, TensorShape>& shapes) {
  const auto input = operand(inputs, shapes, 0);
  if (!input) return std::unexpected(input.error());
  const TensorShape& shape = **input;
  // A zero head count is rejected here, before it could be used as a divisor.
  if (shape.rank() != 3 || options.heads == 0) {
    return invalid("split_heads requires nonzero heads and [batch, rows, channels] input");
  }
  const std::uint32_t batch = shape[0];
  const std::uint32_t rows = shape[1];
  const std::uint32_t channels = shape[2];
  // For example, 64 channels with 6 heads fail, since 64 % 6 is 4.
  if (channels % options.heads != 0) return invalid("split_heads channels must be divisible by heads");
  const auto streams = pavo_support::checked_mul<std::uint32_t>(batch, options.heads);
  if (!streams) return invalid("split_heads stream count overflow");
  // For example, [2, 10, 64] with 4 heads gives [8, 10, 16]: the heads join the batch, and the
  // element count stays 1280.
  return TensorShape{*streams, rows, channels / options.heads};
}

bool usable_scale(const AttentionScale& scale) {
  const auto value = scale.as_value();
  if (!value) return true;  // 1 / sqrt(query width) needs no check
  // NaN and infinity fail isfinite, while 0 and -0.0 fail the positivity test.
  return std::isfinite(*value) && *value > 0.0F;
}

ShapeResult infer_attention(const AttentionOptions& options, std::span<const ValueId> inputs,
                            const std::map<ValueId, TensorShape>& shapes) {
  const auto query = operand(inputs, shapes, 0);
  if (!query) return std::unexpected(query.error());
  const auto key = operand(inputs, shapes, 1);
  if (!key) return std::unexpected(key.error());
  const auto value = operand(inputs, shapes, 2);
  if (!value) return std::unexpected(value.error());
  const TensorShape& q = **query;
  const TensorShape& k = **key;
  const TensorShape& v = **value;
  if (q.rank() < 2 || k.rank() < 2 || v.rank() < 2) {
    return invalid("FlashAttention inputs must have rank at least two");
  }
  // The query and key must share the head width (their last axis), and the key and value must
  // share the sequence length (the second-to-last axis).
  if (from_end(q, 0) != from_end(k, 0) || from_end(k, 1) != from_end(v, 1)) {
    return invalid("FlashAttention head or sequence dimensions do not match");
  }
  if (!usable_scale(options.scale)) return invalid("attention scale must be finite and positive");

  // The key and value batches are broadcast together first, then against the query's.
  auto key_value_batch = broadcast(leading(k), leading(v));
  if (!key_value_batch) return std::unexpected(std::move(key_value_batch.error()));
  auto batch = broadcast(leading(q), *key_value_batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The result has the query's rows and the value's columns; the shared head width and sequence
  // length drop out.
  return batch_then(std::move(*batch), from_end(q, 1), from_end(v, 0));
}

}  // namespace

// Repeat has no inferred shape: its result shapes come from the carried values, so it falls
// through to an error.
std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                   const std::map<ValueId, TensorShape>& shapes) {
  switch (kind.tag()) {
    case OperationKind::Tag::Gemm:
      return infer_gemm(*kind.get_if<GemmOptions>(), inputs, shapes);
    case OperationKind::Tag::Gelu:
      return infer_gelu(inputs, shapes);
    case OperationKind::Tag::Add:
      return infer_add(inputs, shapes);
    case OperationKind::Tag::SplitHeads:
      return infer_split_heads(*kind.get_if<SplitHeadsOptions>(), inputs, shapes);
    case OperationKind::Tag::FlashAttention:
      return infer_attention(*kind.get_if<AttentionOptions>(), inputs, shapes);
    case OperationKind::Tag::Repeat:
      break;
  }
  return invalid("repeat result shapes are defined by carried values");
}

// Aligns the shapes at their last axes and pads the shorter one with leading 1s. For example, [3,
// 1, 4] against [5, 1] reads the right side as [1, 5, 1] and gives [3, 5, 4].
std::expected<std::vector<std::uint32_t>, GraphError> broadcast(std::span<const std::uint32_t> left,
                                                                std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  const std::size_t left_offset = rank - left.size();
  const std::size_t right_offset = rank - right.size();
  Extents result;
  result.reserve(rank);
  for (std::size_t p = 0; p < rank; ++p) {
    const std::uint32_t l = p < left_offset ? 1 : left[p - left_offset];
    const std::uint32_t r = p < right_offset ? 1 : right[p - right_offset];
    // Unequal extents are compatible only when one side is 1. For example, 2 against 3 fails.
    if (l != r && l != 1 && r != 1) {
      return invalid(pavo_support::format_text("dimensions {} and {} cannot be broadcast", l, r));
    }
    // An extent of 1 stretches to the other side's extent, 0 included: taking
    // the larger one would give 1 against 0 an element that the empty side
    // cannot supply.
    result.push_back(l == 1 ? r : l);
  }
  return result;
}

}  // namespace pavo_codegen::graph
