// Shard sizes, view validation and the walks that turn a view into runs of
// bytes: in storage order (view_byte_spans) and in the view's own row-major
// order (logical_view_byte_spans).
//
// Every walk visits the view's elements only, never the rest of the shard:
// its cost is one index-map evaluation per view element (a matrix-engine walk
// reads two per aligned segment of a line instead), plus sorting the
// runs of a matrix-engine view (their number is at most the view's elements
// over the role's shortest stored run). A view equal to the shard is one span
// without any walk, and aligned right-blocked views take the panel path.

#include "pavo_codegen/storage/byte_spans.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "pavo_codegen/storage/engine_matrix.hpp"
#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_support/debug_text.hpp"
#include "storage_arithmetic.hpp"
#include "storage_internal.hpp"

namespace pavo_codegen::storage {

namespace {

using detail::Checked32;
using detail::Checked64;
using detail::ElementLayout;
using detail::SpanList;

std::uint32_t element_bytes(const low::LowShard& shard) {
  return static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
}

// Stored widths of extents whose start never passes their physical end (the
// extents of a validated view and of the shard that holds it).
std::vector<std::uint32_t> box_widths(std::span<const low::ShardExtent> extents) {
  std::vector<std::uint32_t> widths;
  widths.reserve(extents.size());
  for (const low::ShardExtent& extent : extents) widths.push_back(extent.physical_end - extent.start);
  return widths;
}

// The number of storage indices whose byte offset, and the index itself, fit
// in 32 bits.
std::uint64_t addressable_elements(std::uint32_t bytes_per_element) {
  return std::uint64_t{std::numeric_limits<std::uint32_t>::max()} / bytes_per_element + 1;
}

std::expected<std::uint32_t, StorageError> byte_offset(std::uint64_t index, std::uint32_t bytes_per_element) {
  const auto index32 = detail::to_u32(index);
  if (!index32) return std::unexpected(index32.error());
  return (Checked32(*index32) * bytes_per_element).result();
}

// A view's box in shard-relative coordinates.
struct RelativeBox {
  std::vector<std::uint32_t> begin;   // view start - shard start, per axis
  std::vector<std::uint32_t> widths;  // view physical_end - view start, per axis
};

RelativeBox relative_box(const low::LowShard& shard, const low::ShardView& view) {
  RelativeBox box{{}, box_widths(view.extents)};
  box.begin.reserve(view.extents.size());
  for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
    box.begin.push_back(view.extents[axis].start - shard.extents[axis].start);
  }
  return box;
}

// Appends one view element at `coordinates` (shard-relative) to `spans`.
std::expected<void, StorageError> append_element(const ElementLayout& layout, std::span<const std::uint32_t> widths,
                                                 std::span<const std::uint32_t> coordinates,
                                                 std::uint32_t bytes_per_element, SpanList& spans) {
  const auto index = detail::storage_index(layout, widths, coordinates);
  if (!index) return std::unexpected(index.error());
  const auto offset = byte_offset(*index, bytes_per_element);
  if (!offset) return std::unexpected(offset.error());
  return spans.append(*offset, bytes_per_element);
}

// Visits the view's elements in its own row-major order, mapping each to its
// storage index. The elements have distinct storage indices, so a view of
// more elements than there are 32-bit byte offsets must reach one that does
// not fit: the walk reports that Overflow right after the first element, which
// surfaces every error that does not depend on the element.
std::expected<std::vector<ByteSpan>, StorageError> walk_each_element_in_view_order(
    const ElementLayout& layout, std::span<const std::uint32_t> widths, const RelativeBox& box,
    std::uint64_t view_elements, std::uint32_t bytes_per_element) {
  const bool beyond_32_bits = view_elements > addressable_elements(bytes_per_element);
  std::vector<std::uint32_t> view_coordinates(widths.size(), 0);
  std::vector<std::uint32_t> coordinates(widths.size(), 0);
  SpanList spans;
  for (std::uint64_t element = 0; element < view_elements; ++element) {
    decode_row_major(box.widths, element, view_coordinates);
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
      coordinates[axis] = box.begin[axis] + view_coordinates[axis];
    }
    if (const auto appended = append_element(layout, widths, coordinates, bytes_per_element, spans); !appended) {
      return std::unexpected(appended.error());
    }
    if (beyond_32_bits) return std::unexpected(StorageError::Overflow{});
  }
  return std::move(spans).take();
}

// Whether the role stores neighbouring rows of a column next to each other
// (runs of u rows in Right panels, u columns of the transposed Left) rather
// than neighbouring columns of a row.
bool stores_rows_fastest(mid::EngineOrder role) {
  using Kind = mid::EngineOrder::Kind;
  switch (role.kind()) {
    case Kind::Right:
    case Kind::RightBlocked:
    case Kind::TransposedLeft:
    case Kind::TransposedOutput: return true;
    case Kind::Left:
    case Kind::Output:
    case Kind::TransposedRight:
    case Kind::TransposedRightBlocked: return false;
  }
  return false;
}

// Appends the runs of consecutive storage indices among the sorted `indices`
// to `runs`, in bytes. Every index is addressable, so its offset fits.
std::expected<void, StorageError> append_runs(std::span<const std::uint64_t> indices, std::uint32_t bytes_per_element,
                                              std::vector<ByteSpan>& runs) {
  std::size_t first = 0;
  while (first < indices.size()) {
    std::size_t end = first + 1;
    while (end < indices.size() && indices[end] == indices[end - 1] + 1) ++end;
    const auto offset = static_cast<std::uint32_t>(indices[first] * bytes_per_element);
    const auto bytes = (Checked64(end - first) * bytes_per_element).result();
    if (!bytes) return std::unexpected(bytes.error());
    const auto bytes32 = detail::to_u32(*bytes);
    if (!bytes32) return std::unexpected(bytes32.error());
    runs.push_back(ByteSpan{offset, *bytes32});
    first = end;
  }
  return {};
}

// Sorts disjoint runs by offset and joins the touching ones, in place. A
// joined span of 4 GiB or more is Overflow. Joining some runs early and the
// rest later gives the same spans as joining all at once.
std::expected<void, StorageError> sort_and_join(std::vector<ByteSpan>& runs) {
  const auto by_offset = [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; };
  if (!std::is_sorted(runs.begin(), runs.end(), by_offset)) std::sort(runs.begin(), runs.end(), by_offset);
  std::size_t kept = 0;
  for (const ByteSpan& run : runs) {
    if (kept > 0) {
      ByteSpan& last = runs[kept - 1];
      // The end is compared in 64 bits: a span may end exactly at 4 GiB.
      if (static_cast<std::uint64_t>(last.offset) + last.bytes == run.offset) {
        const auto grown = pavo_support::checked_add<std::uint32_t>(last.bytes, run.bytes);
        if (!grown) return std::unexpected(StorageError::Overflow{});
        last.bytes = *grown;
        continue;
      }
    }
    runs[kept++] = run;
  }
  runs.resize(kept);
  return {};
}

// The aligned segments of a line (along the axis the role stores fastest,
// counted from the shard's start) whose storage indices are the segment's
// first index plus a fixed offset per position: a micro dimension of rows or
// columns stored in order for the panel roles, a group of 16 pair-shuffled
// columns for the output roles.
struct LineSegment {
  std::uint32_t length;
  bool shuffled;  // offsets follow the column pair shuffle rather than the position
};

LineSegment line_segment(mid::EngineOrder role, mid::Precision precision) {
  using Kind = mid::EngineOrder::Kind;
  switch (role.kind()) {
    case Kind::Output:
    case Kind::TransposedOutput: return {16, true};
    case Kind::Left:
    case Kind::TransposedLeft:
    case Kind::Right:
    case Kind::TransposedRight:
    case Kind::RightBlocked:
    case Kind::TransposedRightBlocked: return {engine_micro_dimension(precision), false};
  }
  return {1, false};
}

// Writes the storage indices of `out.size()` line positions from `first`,
// all inside one segment, reading the index map at the segment's two ends
// only. Both orders of offsets run from 0 at the segment's start to
// length - 1 at its end, and every other offset lies between, so where both
// ends succeed, are that far apart and the end is addressable, so is every
// position between. False (nothing decided) otherwise, also for a segment
// that leaves the shard: the caller then reads every position, errors and all.
bool fill_from_segment(detail::LineIndex& line_index, const LineSegment& segment, std::uint32_t first,
                       std::uint64_t addressable, std::span<std::uint64_t> out) {
  if (out.size() < 2) return false;
  const std::uint32_t start = first - first % segment.length;
  if (std::uint64_t{start} + segment.length - 1 > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto head = line_index.at(start);
  if (!head) return false;
  const auto tail = line_index.at(start + segment.length - 1);
  if (!tail || *tail >= addressable || *tail < *head || *tail - *head != segment.length - 1) return false;
  for (std::size_t step = 0; step < out.size(); ++step) {
    const auto within = static_cast<std::uint32_t>(first - start + step);
    out[step] = *head + (segment.shuffled ? detail::shuffled_column(within) : within);
  }
  return true;
}

// Elements whose storage indices are sorted together; a longer line is cut
// into pieces of this many, so the buffer stays small whatever the view.
constexpr std::uint32_t LINE_PIECE = 1U << 12;
// Runs collected before they are first joined; later joins wait until the
// list has doubled, so joining costs O(n log n) over the walk and the list
// stays within twice the final spans plus this many.
constexpr std::size_t RUNS_BEFORE_JOINING = std::size_t{1} << 14;

// The spans of a view of a matrix-engine shard, at a cost that follows the
// view rather than the shard. The view is cut into lines along the matrix
// axis that the role stores fastest; the storage indices of each line (in
// pieces of at most LINE_PIECE) come from the index map, are sorted and cut
// into runs of consecutive indices; the runs, sorted by offset, join into the
// spans. The results, errors included, are those of visiting every stored
// element in storage order: the element order's own errors (rank, block
// shape, panel sizes) first, as at the first stored element; then Overflow
// for a view element whose byte offset does not fit 32 bits, or for a span of
// 4 GiB or more.
std::expected<std::vector<ByteSpan>, StorageError> walk_view_in_lines(const ElementLayout& layout,
                                                                      std::span<const std::uint32_t> widths,
                                                                      std::uint64_t shard_elements,
                                                                      const RelativeBox& box,
                                                                      std::uint64_t view_elements,
                                                                      std::uint32_t bytes_per_element) {
  if (shard_elements == 0) return std::vector<ByteSpan>{};
  std::vector<std::uint32_t> coordinates(widths.size(), 0);
  if (const auto first = detail::storage_coordinates(layout, widths, 0, coordinates); !first) {
    return std::unexpected(first.error());
  }
  if (view_elements == 0) return std::vector<ByteSpan>{};

  // The element order has at least two axes here: storage_coordinates
  // rejects fewer.
  const std::size_t rank = widths.size();
  const std::size_t line_axis = stores_rows_fastest(*layout.order.engine()) ? rank - 2 : rank - 1;
  const std::uint32_t line_length = box.widths[line_axis];
  std::vector<std::uint32_t> line_grid = box.widths;
  line_grid[line_axis] = 1;
  const std::uint64_t lines = view_elements / line_length;
  const std::uint64_t addressable = addressable_elements(bytes_per_element);

  const LineSegment segment = line_segment(*layout.order.engine(), layout.precision);
  std::vector<std::uint32_t> line_start(rank, 0);
  std::vector<std::uint64_t> indices(std::min(line_length, LINE_PIECE), 0);
  std::vector<ByteSpan> runs;
  std::size_t join_at = RUNS_BEFORE_JOINING;
  for (std::uint64_t line = 0; line < lines; ++line) {
    decode_row_major(line_grid, line, line_start);
    for (std::size_t axis = 0; axis < rank; ++axis) coordinates[axis] = box.begin[axis] + line_start[axis];
    detail::LineIndex line_index(layout, widths, coordinates, line_axis);
    for (std::uint32_t piece = 0, count = 0; piece < line_length; piece += count) {
      count = std::min(LINE_PIECE, line_length - piece);
      for (std::uint32_t step = 0, length = 0; step < count; step += length) {
        const std::uint32_t position = box.begin[line_axis] + piece + step;
        length = std::min(segment.length - position % segment.length, count - step);
        const auto out = std::span(indices).subspan(step, length);
        if (fill_from_segment(line_index, segment, position, addressable, out)) continue;
        for (std::uint32_t element = 0; element < length; ++element) {
          const auto index = line_index.at(position + element);
          if (!index) return std::unexpected(index.error());
          if (*index >= addressable) return std::unexpected(StorageError::Overflow{});
          out[element] = *index;
        }
      }
      const auto piece_indices = std::span(indices).first(count);
      if (!std::is_sorted(piece_indices.begin(), piece_indices.end())) {
        std::sort(piece_indices.begin(), piece_indices.end());
      }
      if (const auto appended = append_runs(piece_indices, bytes_per_element, runs); !appended) {
        return std::unexpected(appended.error());
      }
    }
    if (runs.size() >= join_at) {
      if (const auto joined = sort_and_join(runs); !joined) return std::unexpected(joined.error());
      join_at = std::max(RUNS_BEFORE_JOINING, 2 * runs.size());
    }
  }
  if (const auto joined = sort_and_join(runs); !joined) return std::unexpected(joined.error());
  return runs;
}

// walk_each_element_in_view_order's spans and errors, a line of the view's
// last axis at a time. A line of a row-major shard is one run of storage
// indices: its ends are read and, where the run ends below the addressable
// limit, it is appended whole. A line of an engine order that stores that
// axis fastest is read two indices per aligned segment (fill_from_segment).
// Any other line, and any line whose ends cannot be shown to fit, is visited
// element by element, errors and all. Where a line is appended at once, no
// element of it could have failed: its offsets fit 32 bits and so do the
// spans it joins. Cost: per line O(1) for row-major, else one index read per
// segment or element, plus the appends.
std::expected<std::vector<ByteSpan>, StorageError> walk_in_view_order(const ElementLayout& layout,
                                                                      std::span<const std::uint32_t> widths,
                                                                      const RelativeBox& box,
                                                                      std::uint64_t view_elements,
                                                                      std::uint32_t bytes_per_element) {
  const std::uint64_t addressable = addressable_elements(bytes_per_element);
  if (widths.empty() || view_elements == 0 || view_elements > addressable) {
    return walk_each_element_in_view_order(layout, widths, box, view_elements, bytes_per_element);
  }
  const std::size_t rank = widths.size();
  const std::size_t line_axis = rank - 1;
  const std::uint32_t line_length = box.widths[line_axis];
  std::vector<std::uint32_t> line_grid = box.widths;
  line_grid[line_axis] = 1;
  const std::uint64_t lines = view_elements / line_length;

  const auto role = layout.order.engine();
  std::optional<LineSegment> segment;
  if (role && rank >= 2 && !stores_rows_fastest(*role)) segment = line_segment(*role, layout.precision);

  std::vector<std::uint32_t> line_start(rank, 0);
  std::vector<std::uint32_t> coordinates(rank, 0);
  std::vector<std::uint64_t> indices(segment ? segment->length : 0, 0);
  SpanList spans;
  const auto append_index = [&](std::uint64_t index) {
    return spans.append(static_cast<std::uint32_t>(index * bytes_per_element), bytes_per_element);
  };
  const auto append_by_element = [&](std::uint32_t position) -> std::expected<void, StorageError> {
    coordinates[line_axis] = position;
    return append_element(layout, widths, coordinates, bytes_per_element, spans);
  };

  for (std::uint64_t line = 0; line < lines; ++line) {
    decode_row_major(line_grid, line, line_start);
    for (std::size_t axis = 0; axis < rank; ++axis) coordinates[axis] = box.begin[axis] + line_start[axis];
    const std::uint32_t first = box.begin[line_axis];
    detail::LineIndex line_index(layout, widths, coordinates, line_axis);

    if (!role) {
      const auto head = line_index.at(first);
      if (head && *head + line_length < addressable) {
        const auto appended = spans.append(static_cast<std::uint32_t>(*head * bytes_per_element),
                                           line_length * bytes_per_element);
        if (!appended) return std::unexpected(appended.error());
        continue;
      }
    }
    for (std::uint32_t step = 0, length = 0; step < line_length; step += length) {
      const std::uint32_t position = first + step;
      if (segment) {
        length = std::min(segment->length - position % segment->length, line_length - step);
        const auto out = std::span(indices).first(length);
        if (fill_from_segment(line_index, *segment, position, addressable, out)) {
          for (const std::uint64_t index : out) {
            if (const auto appended = append_index(index); !appended) return std::unexpected(appended.error());
          }
          continue;
        }
      } else {
        length = line_length - step;
      }
      for (std::uint32_t element = 0; element < length; ++element) {
        if (const auto appended = append_by_element(position + element); !appended) {
          return std::unexpected(appended.error());
        }
      }
    }
  }
  return std::move(spans).take();
}

std::expected<std::vector<ByteSpan>, StorageError> general_walk(const low::LowShard& shard,
                                                                const low::ShardView& view) {
  const std::vector<std::uint32_t> widths = box_widths(shard.extents);
  const auto shard_elements = detail::element_count(widths);
  if (!shard_elements) return std::unexpected(shard_elements.error());
  const RelativeBox box = relative_box(shard, view);
  // The view lies inside the shard, so its count fits whenever the shard's does.
  const std::uint64_t view_elements = detail::element_count(box.widths).value_or(0);
  const ElementLayout layout = detail::element_layout(shard);
  if (layout.order.is_row_major()) {
    // Row-major storage order is the view's own row-major order restricted to
    // the view, so visiting only the view's elements finds the same spans.
    return walk_in_view_order(layout, widths, box, view_elements, element_bytes(shard));
  }
  return walk_view_in_lines(layout, widths, *shard_elements, box, view_elements, element_bytes(shard));
}

}  // namespace

std::expected<std::uint32_t, StorageError> shard_storage_bytes(const low::LowShard& shard) {
  Checked64 elements = 1;
  for (const low::ShardExtent& extent : shard.extents) {
    // A start past the physical end is a box of negative width: no size fits it.
    if (extent.start > extent.physical_end) return std::unexpected(StorageError::Overflow{});
    elements = elements * (extent.physical_end - extent.start);
  }
  const auto bytes = (elements * shard.tensor_type.format.precision.bytes()).result();
  if (!bytes) return std::unexpected(bytes.error());
  return detail::to_u32(*bytes);
}

std::expected<void, StorageError> validate_view(const low::LowShard& shard, const low::ShardView& view) {
  if (view.shard != shard.id) return std::unexpected(StorageError::WrongShard{});
  if (view.extents.size() != shard.extents.size()) return std::unexpected(StorageError::InvalidView{});
  for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
    const low::ShardExtent& v = view.extents[axis];
    const low::ShardExtent& s = shard.extents[axis];
    const bool fits = v.axis == s.axis && s.start <= v.start && v.start <= v.logical_end &&
                      v.logical_end <= v.physical_end && v.physical_end <= s.physical_end;
    if (!fits) return std::unexpected(StorageError::InvalidView{});
  }
  return {};
}

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const low::LowShard& shard,
                                                                   const low::ShardView& view) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  if (view.extents == shard.extents) {
    const auto bytes = shard_storage_bytes(shard);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<ByteSpan>{ByteSpan{0, *bytes}};
  }
  auto panels = detail::panel_spans_of_valid_view(shard, view);
  if (!panels) return std::unexpected(panels.error());
  if (*panels) return std::move(**panels);
  return general_walk(shard, view);
}

std::expected<ViewSpanSummary, StorageError> view_span_summary(const low::LowShard& shard, const low::ShardView& view) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  if (view.extents != shard.extents) {
    if (const auto run = detail::one_run_of_valid_view(shard, view)) return ViewSpanSummary{1, *run};
  }
  const auto spans = view_byte_spans(shard, view);
  if (!spans) return std::unexpected(spans.error());
  if (spans->empty()) return ViewSpanSummary{};
  return ViewSpanSummary{spans->size(), spans->front()};
}

namespace {

// A validated view's walk in its own row-major order, by `walk`.
template <typename Walk>
std::expected<std::vector<ByteSpan>, StorageError> walk_view_in_view_order(const low::LowShard& shard,
                                                                           const low::ShardView& view,
                                                                           const Walk& walk) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::vector<std::uint32_t> widths = box_widths(shard.extents);
  const RelativeBox box = relative_box(shard, view);
  const auto view_elements = detail::element_count(box.widths);
  if (!view_elements) return std::unexpected(view_elements.error());
  return walk(detail::element_layout(shard), widths, box, *view_elements, element_bytes(shard));
}

}  // namespace

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const low::LowShard& shard,
                                                                           const low::ShardView& view) {
  return walk_view_in_view_order(shard, view, walk_in_view_order);
}

namespace detail {

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans_by_element(const low::LowShard& shard,
                                                                                      const low::ShardView& view) {
  return walk_view_in_view_order(shard, view, walk_each_element_in_view_order);
}

}  // namespace detail

}  // namespace pavo_codegen::storage
