// One run of a view found by arithmetic on its box instead of a walk over its
// elements. Every element order stores a shard's box in row-major order over
// digits: each shard axis is cut into one or more digits by fixed radices (a
// matrix-engine order cuts a matrix axis into micro groups, inner blocks and
// panels, and stores the lowest digit of a column group of 16 pair-shuffled),
// and the digits of all axes follow one another, slowest first, in an order
// fixed by the element order. A view's range on an axis is a box of that
// axis's digits when every cut either falls on the range's boundaries or
// leaves the range inside one group (a shuffled digit must stay an interval).
// A box of digits is one run when, from the fastest digit, every digit is
// taken whole up to one, and every slower digit takes a single value.
//
// Cost: linear in the shard's axes. The path answers only where the general
// walk cannot fail (the shard's bytes fit 32 bits and its element order
// accepts its matrix) and only for a nonempty box that is one run; every
// other view is left to the walk, which then gives the same answer.

#include "view_runs.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/engine_matrix.hpp"
#include "storage_internal.hpp"

namespace pavo_codegen::storage {

namespace {

using Kind = mid::EngineOrder::Kind;

// Columns per stored group of the right and output roles.
constexpr std::uint32_t COLUMN_GROUP = 16;

// How one shard axis is cut into digits: radices, least significant first;
// the most significant digit takes what remains of the width.
struct AxisCut {
  std::array<std::uint32_t, 2> radices{};
  std::size_t radix_count = 0;
  bool shuffled = false;  // the lowest digit is a pair-shuffled group of 16

  void cut(std::uint32_t radix) { radices[radix_count++] = radix; }
};

// A digit of the storage order: the shard axis it belongs to and its level
// (0 the least significant).
struct DigitRef {
  std::size_t axis;
  std::size_t level;
};

// The values a digit takes in the shard and those the view takes of them.
struct DigitRange {
  std::uint64_t width = 1;
  std::uint64_t begin = 0;
  std::uint64_t count = 1;
};

// The cuts of every axis and the storage order of the digits, slowest first.
struct DigitOrder {
  std::vector<AxisCut> cuts;
  std::vector<DigitRef> order;
};

DigitOrder digit_order(const mid::ElementOrder& element_order, std::size_t rank, std::uint32_t u) {
  DigitOrder digits{std::vector<AxisCut>(rank), {}};
  digits.order.reserve(rank + 4);
  const auto role = element_order.engine();
  if (!role) {
    for (std::size_t axis = 0; axis < rank; ++axis) digits.order.push_back({axis, 0});
    return digits;
  }
  const std::size_t rows = rank - 2;
  const std::size_t columns = rank - 1;
  AxisCut& row_cut = digits.cuts[rows];
  AxisCut& column_cut = digits.cuts[columns];
  const std::uint32_t block = role->block().value_or(0);
  const auto batches = [&] {
    for (std::size_t axis = 0; axis < rows; ++axis) digits.order.push_back({axis, 0});
  };
  auto& order = digits.order;
  switch (role->kind()) {
    case Kind::Left:  // column panels of u spanning the batch-folded rows
      column_cut.cut(u);
      order.push_back({columns, 1});
      batches();
      order.insert(order.end(), {{rows, 0}, {columns, 0}});
      break;
    case Kind::Output:  // column panels of 16 spanning the batch-folded rows
      column_cut.cut(COLUMN_GROUP);
      column_cut.shuffled = true;
      order.push_back({columns, 1});
      batches();
      order.insert(order.end(), {{rows, 0}, {columns, 0}});
      break;
    case Kind::Right:
      row_cut.cut(u);
      column_cut.cut(COLUMN_GROUP);
      column_cut.shuffled = true;
      batches();
      order.insert(order.end(), {{columns, 1}, {rows, 1}, {columns, 0}, {rows, 0}});
      break;
    case Kind::RightBlocked:
      row_cut.cut(u);
      row_cut.cut(block / u);
      column_cut.cut(COLUMN_GROUP);
      column_cut.shuffled = true;
      batches();
      order.insert(order.end(), {{rows, 2}, {columns, 1}, {rows, 1}, {columns, 0}, {rows, 0}});
      break;
    case Kind::TransposedLeft:
      row_cut.cut(u);
      batches();
      order.insert(order.end(), {{rows, 1}, {columns, 0}, {rows, 0}});
      break;
    case Kind::TransposedOutput:
      row_cut.cut(COLUMN_GROUP);
      row_cut.shuffled = true;
      batches();
      order.insert(order.end(), {{rows, 1}, {columns, 0}, {rows, 0}});
      break;
    case Kind::TransposedRight:
      row_cut.cut(COLUMN_GROUP);
      row_cut.shuffled = true;
      column_cut.cut(u);
      batches();
      order.insert(order.end(), {{rows, 1}, {columns, 1}, {rows, 0}, {columns, 0}});
      break;
    case Kind::TransposedRightBlocked:
      column_cut.cut(u);
      column_cut.cut(block / u);
      row_cut.cut(COLUMN_GROUP);
      row_cut.shuffled = true;
      batches();
      order.insert(order.end(), {{columns, 2}, {rows, 1}, {columns, 1}, {rows, 0}, {columns, 0}});
      break;
  }
  return digits;
}

// The range [begin, begin + count) of an axis of `width` as ranges of its
// digits, least significant first, into `out`; false when it is not a box of
// them. `count` is nonzero and every radix divides what remains of the width.
bool cut_range(const AxisCut& cut, std::uint64_t width, std::uint64_t begin, std::uint64_t count,
               std::array<DigitRange, 3>& out) {
  for (std::size_t level = 0; level < cut.radix_count; ++level) {
    const std::uint64_t radix = cut.radices[level];
    if (begin / radix == (begin + count - 1) / radix) {
      out[level] = {radix, begin % radix, count};
      begin /= radix;
      count = 1;
    } else if (begin % radix == 0 && count % radix == 0) {
      out[level] = {radix, 0, radix};
      begin /= radix;
      count /= radix;
    } else {
      return false;
    }
    width /= radix;
  }
  out[cut.radix_count] = {width, begin, count};
  if (cut.shuffled && out[0].count != out[0].width) {
    // Part of one group of 16: its stored positions must be an interval.
    std::uint32_t lowest = COLUMN_GROUP;
    std::uint32_t highest = 0;
    for (std::uint64_t value = out[0].begin; value < out[0].begin + out[0].count; ++value) {
      const std::uint32_t stored = detail::shuffled_column(static_cast<std::uint32_t>(value));
      lowest = std::min(lowest, stored);
      highest = std::max(highest, stored);
    }
    if (highest - lowest + 1 != out[0].count) return false;
    out[0].begin = lowest;
  }
  return true;
}

}  // namespace

namespace detail {

std::optional<ByteSpan> one_run_of_valid_view(const low::LowShard& shard, const low::ShardView& view) {
  const auto shard_bytes = shard_storage_bytes(shard);
  if (!shard_bytes || *shard_bytes == 0) return std::nullopt;
  const std::size_t rank = shard.extents.size();
  std::vector<std::uint32_t> widths;
  widths.reserve(rank);
  for (const low::ShardExtent& extent : shard.extents) widths.push_back(extent.physical_end - extent.start);

  const ElementLayout layout = element_layout(shard);
  if (layout.order.engine()) {
    // The walk's first step: the element order's rank and block shape errors.
    std::vector<std::uint32_t> first(rank, 0);
    if (!storage_coordinates(layout, widths, 0, first)) return std::nullopt;
  }

  const DigitOrder digits = digit_order(layout.order, rank, engine_micro_dimension(layout.precision));
  std::vector<std::array<DigitRange, 3>> ranges(rank);
  std::uint64_t elements = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const low::ShardExtent& v = view.extents[axis];
    const std::uint64_t count = v.physical_end - v.start;
    if (count == 0) return std::nullopt;
    elements *= count;  // at most the shard's elements, which fit
    if (!cut_range(digits.cuts[axis], widths[axis], v.start - shard.extents[axis].start, count, ranges[axis])) {
      return std::nullopt;
    }
  }

  // From the fastest digit: whole digits, then one partial one, then single
  // values; the offset sums each digit's first value times its stride.
  std::uint64_t stride = 1;
  std::uint64_t offset = 0;
  bool whole_so_far = true;
  for (auto digit = digits.order.rbegin(); digit != digits.order.rend(); ++digit) {
    const DigitRange& range = ranges[digit->axis][digit->level];
    if (!whole_so_far && range.count != 1) return std::nullopt;
    if (range.count != range.width) whole_so_far = false;
    offset += range.begin * stride;
    stride *= range.width;
  }
  const std::uint64_t bytes_per_element = layout.precision.bytes();
  return ByteSpan{static_cast<std::uint32_t>(offset * bytes_per_element),
                  static_cast<std::uint32_t>(elements * bytes_per_element)};
}

}  // namespace detail

std::expected<std::optional<ByteSpan>, StorageError> one_run_span(const low::LowShard& shard,
                                                                  const low::ShardView& view) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  return detail::one_run_of_valid_view(shard, view);
}

}  // namespace pavo_codegen::storage
