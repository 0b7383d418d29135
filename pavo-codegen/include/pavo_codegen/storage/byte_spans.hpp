#pragma once
// The bytes a shard occupies and the runs of bytes that hold any view of it.
//
// A shard stores its whole box from `start` to `physical_end` on every axis,
// padding included, in the element order of its layout; an element's bytes
// start at its storage index (see index_maps.hpp) times the element size.
// Every size and offset is a checked 32-bit number: one that does not fit is
// StorageError::Overflow.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::storage {

// One run of bytes in a shard's storage.
struct ByteSpan {
  std::uint32_t offset = 0;  // bytes from the shard's first byte
  std::uint32_t bytes = 0;

  PAVO_RECORD(ByteSpan, offset, bytes)
};

// The shard's stored size: the product of its widths times the element size.
// A scalar (no extents) holds one element.
[[nodiscard]] std::expected<std::uint32_t, StorageError> shard_storage_bytes(const low::LowShard& shard);

// WrongShard when the view names another shard; InvalidView unless the view
// has one extent per shard extent, on the same axes in the same order, each
// with shard start <= start <= logical_end <= physical_end <= shard physical_end.
// The view may reach into the shard's padding.
[[nodiscard]] std::expected<void, StorageError> validate_view(const low::LowShard& shard,
                                                              const low::ShardView& view);

// The spans holding the view's elements in ascending storage order, touching
// runs merged. A view equal to the shard is one span (0, shard size) whatever
// the element order. The cost follows the view's elements, not the shard's.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const low::LowShard& shard,
                                                                                 const low::ShardView& view);

// What view_byte_spans answers for a view, told by its number of spans and
// the first of them ({0, 0} when there are none).
struct ViewSpanSummary {
  std::uint64_t count = 0;
  ByteSpan first;

  PAVO_RECORD(ViewSpanSummary, count, first)
};

// view_byte_spans summarised, with the same errors, for callers that need
// only whether a view is one run and where it starts. A view that is one run
// of a shard whose element order accepts its matrix and whose bytes fit 32
// bits is found in time linear in the axes, without listing spans; any other
// view takes view_byte_spans.
[[nodiscard]] std::expected<ViewSpanSummary, StorageError> view_span_summary(const low::LowShard& shard,
                                                                             const low::ShardView& view);

// The spans holding the view's elements in the view's own row-major order
// (last axis fastest); consecutive elements that are also consecutive in
// storage merge. Offsets need not ascend.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);

}  // namespace pavo_codegen::storage
