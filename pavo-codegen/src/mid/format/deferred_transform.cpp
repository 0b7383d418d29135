/*
 * Maps slices through a deferred transform that splits a rank-3 source's last axis into parts_
 * pieces and folds them into the leading axis, so source [batch, rows, columns] becomes output
 * [batch*parts, rows, columns/parts]. map_slice turns an output slice into the source slice it
 * reads, or gives nullopt when the shapes or the slice do not match. write_debug and the std::hash
 * specialization cover the same parts_.
 */
#include "pavo_codegen/mid/format/deferred_transform.hpp"

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

std::optional<DeferredSliceMapping> DeferredTransform::map_slice(
    const graph::TensorShape& source_shape, const graph::TensorShape& output_shape,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> output) const {
  using pavo_support::checked_add;
  using pavo_support::checked_mul;

  // Only rank-3 shapes with three slice ranges are handled; parts 0 is refused because it is the
  // divisor below.
  if (source_shape.rank() != 3 || output_shape.rank() != 3 || output.size() != 3) return std::nullopt;
  const std::uint32_t parts = parts_;
  if (parts == 0) return std::nullopt;

  const auto [stream_start, stream_end] = output[0];
  const auto [row_start, row_end] = output[1];
  const auto [column_start, column_end] = output[2];

  // The slice must cover exactly one stream, because one stream is one (batch, part) pair; a start
  // at the uint32 maximum fails the overflow check.
  const auto one_past_stream = checked_add<std::uint32_t>(stream_start, 1);
  if (!one_past_stream || *one_past_stream != stream_end) return std::nullopt;

  const std::uint32_t source_batch = source_shape[0];
  const std::uint32_t source_rows = source_shape[1];
  const std::uint32_t source_columns = source_shape[2];
  const std::uint32_t output_streams = output_shape[0];
  const std::uint32_t output_rows = output_shape[1];
  const std::uint32_t output_columns = output_shape[2];

  const auto streams = checked_mul<std::uint32_t>(source_batch, parts);
  if (!streams || *streams != output_streams) return std::nullopt;
  if (output_rows != source_rows) return std::nullopt;
  const auto columns = checked_mul<std::uint32_t>(output_columns, parts);
  if (!columns || *columns != source_columns) return std::nullopt;
  // Slice ends must lie within the output shape.
  if (output_streams < stream_end || output_rows < row_end || output_columns < column_end) return std::nullopt;

  // For example, with parts 4, 8 output columns, stream 6 and columns 2..5: batch 1, part 2 and
  // column base 16, so the source slice is [1,2) x rows x [18,21).
  const std::uint32_t batch = stream_start / parts;
  const std::uint32_t part = stream_start % parts;
  const auto column_base = checked_mul<std::uint32_t>(part, output_columns);
  if (!column_base) return std::nullopt;
  const auto batch_end = checked_add<std::uint32_t>(batch, 1);
  const auto source_column_start = checked_add<std::uint32_t>(*column_base, column_start);
  const auto source_column_end = checked_add<std::uint32_t>(*column_base, column_end);
  if (!batch_end || !source_column_start || !source_column_end) return std::nullopt;

  return DeferredSliceMapping{
      {{batch, *batch_end}, {row_start, row_end}, {*source_column_start, *source_column_end}},
      {1, 2},
  };
}

void DeferredTransform::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "SplitLastAxisIntoLeading").field("parts", parts_).finish();
}

}  // namespace pavo_codegen::mid

// Combines the kind and then parts, so transforms that differ in either one usually hash apart.
std::size_t std::hash<pavo_codegen::mid::DeferredTransform>::operator()(
    pavo_codegen::mid::DeferredTransform transform) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, transform.kind());
  pavo_support::hash_combine(seed, transform.parts());
  return seed;
}
