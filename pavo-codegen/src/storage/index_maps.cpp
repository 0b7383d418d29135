// Shard-level index maps: row-major boxes, and matrix-engine shards whose last
// two axes form the matrix. Left and Output fold the batch axes into the rows
// of one tall matrix; the other roles store one whole matrix per batch
// position, one after another.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_support/error.hpp"
#include "storage_arithmetic.hpp"
#include "storage_internal.hpp"

namespace pavo_codegen::storage {

namespace {

using detail::Checked32;
using detail::Checked64;
using detail::to_u32;

// Only the untransposed Left and Output kinds fold; TransposedLeft and TransposedOutput take the
// per-batch path like the other roles.
bool folds_batches_into_rows(mid::EngineOrder role) {
  return role.kind() == mid::EngineOrder::Kind::Left || role.kind() == mid::EngineOrder::Kind::Output;
}

// Rows of the matrix that folds every batch position's R rows together.
std::expected<std::uint32_t, StorageError> folded_rows(std::uint32_t rows, std::span<const std::uint32_t> batch_widths) {
  // The batch count is the product of the batch widths, 1 when there are none, so widths {2, 3}
  // with 4 rows give 6 x 4 = 24 folded rows; the product is formed in 64 bits and must then narrow
  // to 32.
  const auto batches = detail::element_count(batch_widths);
  if (!batches) return std::unexpected(batches.error());
  const auto folded = (Checked64(rows) * *batches).result();
  if (!folded) return std::unexpected(folded.error());
  return to_u32(*folded);
}

}  // namespace

namespace detail {

// Multiplies the widths in 64-bit checked arithmetic, so an empty span counts 1, a zero width
// counts 0, and an overflow anywhere surfaces as the error from result().
std::expected<std::uint64_t, StorageError> element_count(std::span<const std::uint32_t> widths) {
  Checked64 count = 1;
  for (const std::uint32_t width : widths) count = count * width;
  return count.result();
}

// When the engine-ordered line runs along the row or column axis, the batch coordinates stay
// fixed, so their row-major position, and for folding roles the folded row count, are computed
// once here and reused by every at() call.
LineIndex::LineIndex(const ElementLayout& layout, std::span<const std::uint32_t> widths,
                     std::span<std::uint32_t> coordinates, std::size_t line_axis)
    : layout_(layout), widths_(widths), coordinates_(coordinates), line_axis_(line_axis) {
  const auto role = layout.order.engine();
  const std::size_t rank = widths.size();
  // A line along a batch axis, a row-major layout or a rank below 2 leaves matrix_line_ false, and
  // at() then recomputes storage_index in full.
  if (!role || rank < 2 || line_axis + 2 < rank) return;
  matrix_line_ = true;
  folds_ = folds_batches_into_rows(*role);
  const auto batch_widths = widths.first(rank - 2);
  // The errors storage_index meets before the matrix, in its order.
  outer_ = encode_row_major(batch_widths, std::span<const std::uint32_t>(coordinates_).first(rank - 2));
  // Non-folding roles need only outer_; folding roles also need the folded row count and a 32-bit
  // outer position.
  if (!outer_ || !folds_) return;
  const auto matrix_rows = folded_rows(widths[rank - 2], batch_widths);
  if (!matrix_rows) {
    outer_ = std::unexpected(matrix_rows.error());
    return;
  }
  // Checked after folded_rows so a failing line reports the same first error storage_index would.
  const auto outer32 = to_u32(*outer_);
  if (!outer32) {
    outer_ = std::unexpected(outer32.error());
    return;
  }
  matrix_rows_ = *matrix_rows;
  outer32_ = *outer32;
}

// Writes position into the shared coordinates span, so the caller sees it and the next call
// overwrites it; any error found at construction is returned again on every call.
std::expected<std::uint64_t, StorageError> LineIndex::at(std::uint32_t position) {
  coordinates_[line_axis_] = position;
  if (!matrix_line_) return storage_index(layout_, widths_, coordinates_);
  if (!outer_) return outer_;
  const mid::EngineOrder role = *layout_.order.engine();
  const std::size_t rank = widths_.size();
  const std::uint32_t rows = widths_[rank - 2];
  const std::uint32_t columns = widths_[rank - 1];
  const std::uint32_t row = coordinates_[rank - 2];
  const std::uint32_t column = coordinates_[rank - 1];
  if (folds_) {
    // With outer32_ = 2, rows = 4 and row = 1 the folded row is 2 x 4 + 1 = 9.
    const auto flat_row = (Checked32(outer32_) * rows + row).result();
    if (!flat_row) return std::unexpected(flat_row.error());
    return engine_matrix_index(role, layout_.precision, matrix_rows_, columns, *flat_row, column);
  }
  const auto within = engine_matrix_index(role, layout_.precision, rows, columns, row, column);
  if (!within) return std::unexpected(within.error());
  // Each batch position owns rows x columns slots, so outer 2 in a 4 x 16 matrix with in-matrix
  // index 5 lands at 2 x 64 + 5 = 133.
  return (Checked64(*outer_) * (Checked64(rows) * columns) + *within).result();
}

// Reads coordinates at the positions of the last two widths, so the caller must pass at least as
// many coordinates as widths.
std::expected<std::uint64_t, StorageError> storage_index(const ElementLayout& layout,
                                                         std::span<const std::uint32_t> widths,
                                                         std::span<const std::uint32_t> coordinates) {
  const auto role = layout.order.engine();
  if (!role) return encode_row_major(widths, coordinates);
  const std::size_t rank = widths.size();
  if (rank < 2) return std::unexpected(StorageError::EngineRank{});

  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t columns = widths[rank - 1];
  const std::uint32_t row = coordinates[rank - 2];
  const std::uint32_t column = coordinates[rank - 1];
  const auto batch_widths = widths.first(rank - 2);
  // encode_row_major also rejects a batch coordinate outside its width, before any matrix work is
  // done.
  const auto outer = encode_row_major(batch_widths, coordinates.first(rank - 2));
  if (!outer) return outer;

  if (folds_batches_into_rows(*role)) {
    const auto matrix_rows = folded_rows(rows, batch_widths);
    if (!matrix_rows) return std::unexpected(matrix_rows.error());
    const auto outer32 = to_u32(*outer);
    if (!outer32) return std::unexpected(outer32.error());
    const auto flat_row = (Checked32(*outer32) * rows + row).result();
    if (!flat_row) return std::unexpected(flat_row.error());
    // engine_matrix_index checks the folded row and the column against the folded matrix and its
    // block shape.
    return engine_matrix_index(*role, layout.precision, *matrix_rows, columns, *flat_row, column);
  }

  const auto within = engine_matrix_index(*role, layout.precision, rows, columns, row, column);
  if (!within) return std::unexpected(within.error());
  return (Checked64(*outer) * (Checked64(rows) * columns) + *within).result();
}

std::expected<void, StorageError> storage_coordinates(const ElementLayout& layout,
                                                      std::span<const std::uint32_t> widths, std::uint64_t physical,
                                                      std::span<std::uint32_t> output) {
  // Zeroing first means any output axis past the widths is left at 0.
  std::fill(output.begin(), output.end(), 0u);
  const auto role = layout.order.engine();
  if (!role) {
    // No range check here; physical_coordinates rejects an index past the box before calling.
    decode_row_major(widths, physical, output);
    return {};
  }
  const std::size_t rank = widths.size();
  if (rank < 2) return std::unexpected(StorageError::EngineRank{});

  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t columns = widths[rank - 1];
  const auto batch_widths = widths.first(rank - 2);
  const auto batch_output = output.first(rank - 2);

  if (folds_batches_into_rows(*role)) {
    const auto matrix_rows = folded_rows(rows, batch_widths);
    if (!matrix_rows) return std::unexpected(matrix_rows.error());
    // Engine matrix indices are 32-bit, so a folded physical index must fit in 32 bits.
    const auto physical32 = to_u32(physical);
    if (!physical32) return std::unexpected(physical32.error());
    const auto flat = engine_matrix_coordinates(*role, layout.precision, *matrix_rows, columns, *physical32);
    if (!flat) return std::unexpected(flat.error());
    // The folded matrix has an element, so rows is nonzero.
    decode_row_major(batch_widths, flat->first / rows, batch_output);
    // Folded row 9 with rows = 4 splits into batch position 9 / 4 = 2 and row 9 % 4 = 1.
    output[rank - 2] = flat->first % rows;
    output[rank - 1] = flat->second;
    return {};
  }

  // For a 4 x 16 matrix, physical 133 gives batch position 133 / 64 = 2 and in-matrix position 133
  // % 64 = 5.
  const std::uint64_t matrix_elements = static_cast<std::uint64_t>(rows) * columns;
  if (matrix_elements == 0) return std::unexpected(StorageError::InvalidView{});
  decode_row_major(batch_widths, physical / matrix_elements, batch_output);
  const auto position = to_u32(physical % matrix_elements);
  if (!position) return std::unexpected(position.error());
  const auto within = engine_matrix_coordinates(*role, layout.precision, rows, columns, *position);
  if (!within) return std::unexpected(within.error());
  output[rank - 2] = within->first;
  output[rank - 1] = within->second;
  return {};
}

}  // namespace detail

// Horner's scheme over the first min(widths, coordinates) axes: widths {2, 3} and coordinates {1,
// 2} give (0 x 2 + 1) x 3 + 2 = 5; a coordinate at or past its width gives InvalidView and an
// overflow its checked error.
std::expected<std::uint64_t, StorageError> encode_row_major(std::span<const std::uint32_t> widths,
                                                            std::span<const std::uint32_t> coordinates) {
  const std::size_t axes = std::min(widths.size(), coordinates.size());
  std::uint64_t index = 0;
  for (std::size_t axis = 0; axis < axes; ++axis) {
    if (coordinates[axis] >= widths[axis]) return std::unexpected(StorageError::InvalidView{});
    const auto next = (Checked64(index) * widths[axis] + coordinates[axis]).result();
    if (!next) return next;
    index = *next;
  }
  return index;
}

// Peels axes from the last one: 5 with widths {2, 3} gives axis 1 = 5 % 3 = 2, then axis 0 = 1 % 2
// = 1; whatever remains of linear after the first axis is dropped.
void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear, std::span<std::uint32_t> output) {
  const std::size_t axes = std::min(widths.size(), output.size());
  for (std::size_t axis = axes; axis-- > 0;) {
    // A zero width would divide by zero below, so it is rejected through expect first.
    pavo_support::expect(widths[axis] != 0, "row-major decoding needs nonzero widths");
    output[axis] = static_cast<std::uint32_t>(linear % widths[axis]);
    linear /= widths[axis];
  }
}

std::expected<std::uint64_t, StorageError> physical_index(const low::LowShard& shard,
                                                          std::span<const std::uint32_t> widths,
                                                          std::span<const std::uint32_t> coordinates) {
  // Without one coordinate per width the element is not named.
  if (coordinates.size() != widths.size()) return std::unexpected(StorageError::InvalidView{});
  // The shard supplies the order and precision that decide between row-major and engine placement.
  return detail::storage_index(detail::element_layout(shard), widths, coordinates);
}

std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(const low::LowShard& shard,
                                                                             std::span<const std::uint32_t> widths,
                                                                             std::uint64_t physical) {
  // A box with an empty axis holds no element, whatever the other widths
  // multiply to (even past 64 bits), so no index names one.
  if (std::find(widths.begin(), widths.end(), 0u) != widths.end()) {
    // Checked before the count, since a zero width makes every index out of range while an
    // overflowing product of the other widths would otherwise skip the bound check.
    return std::unexpected(StorageError::InvalidView{});
  }
  // An index past the box names no element. A product past 64 bits exceeds
  // every index, so only a product that fits can reject one.
  if (const auto count = detail::element_count(widths); count && physical >= *count) {
    return std::unexpected(StorageError::InvalidView{});
  }
  // Sized to the widths so storage_coordinates fills exactly one coordinate per axis.
  std::vector<std::uint32_t> coordinates(widths.size(), 0);
  const auto written = detail::storage_coordinates(detail::element_layout(shard), widths, physical, coordinates);
  if (!written) return std::unexpected(written.error());
  return coordinates;
}

}  // namespace pavo_codegen::storage
