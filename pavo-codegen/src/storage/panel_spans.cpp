// The fast path for right-blocked matrix operands. Each matrix is stored after
// the previous one; inside a matrix all rows of one inner block come before
// the next inner block, and the columns of an inner block are stored in
// groups of 16 in column order. So b inner rows by c columns (c a multiple of
// 16, both aligned) form one contiguous panel, panels ordered by inner block
// first and column block second, and a view of one aligned inner block and a
// run of whole column blocks is one run of consecutive panels per matrix.

#include "panel_spans.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pavo_codegen/mid/format/tiling.hpp"
#include "storage_arithmetic.hpp"
#include "storage_internal.hpp"

namespace pavo_codegen::storage {

namespace {

using detail::Checked32;
using Kind = mid::EngineOrder::Kind;

// Where the matrix axes of a right-blocked shard lie.
struct BlockedAxes {
  std::size_t inner;              // shard axis position of the inner (reduction) dimension
  std::size_t column;             // shard axis position of the output columns
  mid::TensorAxis column_tensor;  // how the layout's tiling names the column axis
  std::uint32_t block;            // inner block b
};

std::optional<BlockedAxes> blocked_axes(const low::LowShard& shard) {
  const std::size_t rank = shard.extents.size();
  if (rank < 2) return std::nullopt;
  const auto role = shard.tensor_type.format.layout.order.engine();
  if (!role) return std::nullopt;
  const std::uint32_t block = role->block().value_or(0);
  switch (role->kind()) {
    case Kind::RightBlocked: return BlockedAxes{rank - 2, rank - 1, mid::TensorAxis::FromEnd(1), block};
    case Kind::TransposedRightBlocked: return BlockedAxes{rank - 1, rank - 2, mid::TensorAxis::FromEnd(2), block};
    default: return std::nullopt;
  }
}

// The output column block: the block size of the layout's first tiling of the
// column axis.
std::optional<std::uint32_t> column_block(const low::LowShard& shard, mid::TensorAxis column_tensor) {
  const auto& axes = shard.tensor_type.format.layout.tiling.axes;
  const auto tiling = std::find_if(axes.begin(), axes.end(),
                                   [&](const mid::AxisTiling& axis) { return axis.axis == column_tensor; });
  if (tiling == axes.end()) return std::nullopt;
  return tiling->block_size;
}

std::uint32_t width(const low::ShardExtent& extent) { return extent.physical_end - extent.start; }

// True when `value` is a multiple of `step` (only 0 is a multiple of 0).
bool multiple_of(std::uint32_t value, std::uint32_t step) { return step == 0 ? value == 0 : value % step == 0; }

}  // namespace

namespace detail {

std::expected<std::optional<std::vector<ByteSpan>>, StorageError> panel_spans_of_valid_view(
    const low::LowShard& shard, const low::ShardView& view) {
  const auto axes = blocked_axes(shard);
  // A zero inner block stores no panels; the walk reports it.
  if (!axes || axes->block == 0) return std::nullopt;
  const std::size_t outer_axes = shard.extents.size() - 2;
  if (!std::equal(view.extents.begin(), view.extents.begin() + static_cast<std::ptrdiff_t>(outer_axes),
                  shard.extents.begin())) {
    return std::nullopt;
  }

  const std::uint32_t b = axes->block;
  const std::uint32_t rows = width(shard.extents[axes->inner]);
  const std::uint32_t columns = width(shard.extents[axes->column]);
  const std::uint32_t inner_start = view.extents[axes->inner].start - shard.extents[axes->inner].start;
  const std::uint32_t column_start = view.extents[axes->column].start - shard.extents[axes->column].start;
  const std::uint32_t inner_width = width(view.extents[axes->inner]);
  const std::uint32_t column_width = width(view.extents[axes->column]);

  const auto c = column_block(shard, axes->column_tensor);
  if (!c || *c == 0 || *c % 16 != 0) return std::nullopt;
  const bool aligned = multiple_of(rows, b) && multiple_of(columns, *c) && inner_width == b &&
                       multiple_of(column_width, *c) && multiple_of(inner_start, b) &&
                       multiple_of(column_start, *c);
  if (!aligned) return std::nullopt;

  const std::uint32_t element_bytes = static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
  const Checked32 panel = Checked32(inner_start / b) * (columns / *c) + column_start / *c;
  const Checked32 panel_bytes = Checked32(b) * *c * element_bytes;
  const auto bytes = (Checked32(b) * column_width * element_bytes).result();
  const auto matrix_bytes = (Checked32(rows) * columns * element_bytes).result();
  Checked32 outer_product = 1;
  for (std::size_t axis = 0; axis < outer_axes; ++axis) outer_product = outer_product * width(shard.extents[axis]);
  const auto outer = outer_product.result();
  const auto panel_offset = (panel * panel_bytes).result();
  if (!bytes || !matrix_bytes || !outer || !panel_offset) return std::unexpected(StorageError::Overflow{});

  // A view without columns holds no bytes: no spans, as the walk would find.
  if (*bytes == 0) return std::vector<ByteSpan>{};
  SpanList spans;
  for (std::uint32_t matrix = 0; matrix < *outer; ++matrix) {
    const auto offset = (Checked32(matrix) * *matrix_bytes + *panel_offset).result();
    if (!offset) return std::unexpected(offset.error());
    if (const auto appended = spans.append(*offset, *bytes); !appended) return std::unexpected(appended.error());
  }
  return std::move(spans).take();
}

}  // namespace detail

std::expected<std::optional<std::vector<ByteSpan>>, StorageError> right_blocked_panel_spans(
    const low::LowShard& shard, const low::ShardView& view) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  return detail::panel_spans_of_valid_view(shard, view);
}

}  // namespace pavo_codegen::storage
