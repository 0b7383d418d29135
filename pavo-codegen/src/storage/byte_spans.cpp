// Shard sizes, view validation and the two walks that turn a view into runs
// of bytes: in storage order (view_byte_spans) and in the view's own
// row-major order (logical_view_byte_spans).

#include "pavo_codegen/storage/byte_spans.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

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

// Visits the view's elements in its own row-major order, mapping each to its
// storage index. The elements have distinct storage indices, so a view of
// more elements than there are 32-bit byte offsets must reach one that does
// not fit: the walk reports that Overflow right after the first element, which
// surfaces every error that does not depend on the element.
std::expected<std::vector<ByteSpan>, StorageError> walk_in_view_order(const ElementLayout& layout,
                                                                      std::span<const std::uint32_t> widths,
                                                                      const RelativeBox& box,
                                                                      std::uint64_t view_elements,
                                                                      std::uint32_t bytes_per_element) {
  const bool beyond_32_bits = view_elements > addressable_elements(bytes_per_element);
  std::vector<std::uint32_t> view_coordinates(widths.size(), 0);
  std::vector<std::uint32_t> coordinates(widths.size(), 0);
  SpanList spans;
  for (std::uint64_t element = 0; element < view_elements; ++element) {
    decode_row_major(box.widths, element, view_coordinates);
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
      coordinates[axis] = box.begin[axis] + view_coordinates[axis];
    }
    const auto index = detail::storage_index(layout, widths, coordinates);
    if (!index) return std::unexpected(index.error());
    const auto offset = byte_offset(*index, bytes_per_element);
    if (!offset) return std::unexpected(offset.error());
    if (const auto appended = spans.append(*offset, bytes_per_element); !appended) {
      return std::unexpected(appended.error());
    }
    if (beyond_32_bits) return std::unexpected(StorageError::Overflow{});
  }
  return std::move(spans).take();
}

bool inside(const RelativeBox& box, std::span<const std::uint32_t> coordinates) {
  for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
    const std::uint64_t begin = box.begin[axis];
    if (coordinates[axis] < begin || coordinates[axis] >= begin + box.widths[axis]) return false;
  }
  return true;
}

// Visits the shard's storage indices in increasing order and keeps those whose
// element lies in the view. It stops once every element of the view has been
// seen; the view's elements that remain unseen when the 32-bit byte offsets
// run out cannot be addressed, which is Overflow.
std::expected<std::vector<ByteSpan>, StorageError> walk_in_storage_order(const ElementLayout& layout,
                                                                         std::span<const std::uint32_t> widths,
                                                                         std::uint64_t shard_elements,
                                                                         const RelativeBox& box,
                                                                         std::uint64_t view_elements,
                                                                         std::uint32_t bytes_per_element) {
  const std::uint64_t addressable = std::min(shard_elements, addressable_elements(bytes_per_element));
  std::vector<std::uint32_t> coordinates(widths.size(), 0);
  std::uint64_t seen = 0;
  SpanList spans;
  for (std::uint64_t index = 0; index < addressable; ++index) {
    if (const auto found = detail::storage_coordinates(layout, widths, index, coordinates); !found) {
      return std::unexpected(found.error());
    }
    if (inside(box, coordinates)) {
      const auto offset = byte_offset(index, bytes_per_element);
      if (!offset) return std::unexpected(offset.error());
      if (const auto appended = spans.append(*offset, bytes_per_element); !appended) {
        return std::unexpected(appended.error());
      }
      ++seen;
    }
    if (seen == view_elements) return std::move(spans).take();
  }
  if (seen != view_elements) return std::unexpected(StorageError::Overflow{});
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
  return walk_in_storage_order(layout, widths, *shard_elements, box, view_elements, element_bytes(shard));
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

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const low::LowShard& shard,
                                                                           const low::ShardView& view) {
  if (const auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::vector<std::uint32_t> widths = box_widths(shard.extents);
  const RelativeBox box = relative_box(shard, view);
  const auto view_elements = detail::element_count(box.widths);
  if (!view_elements) return std::unexpected(view_elements.error());
  return walk_in_view_order(detail::element_layout(shard), widths, box, *view_elements, element_bytes(shard));
}

}  // namespace pavo_codegen::storage
