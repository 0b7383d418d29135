#pragma once
// Pieces shared by the index maps and the span walks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::storage::detail {

// What of a shard's type decides where its elements are stored.
struct ElementLayout {
  mid::ElementOrder order;
  mid::Precision precision;
};

[[nodiscard]] inline ElementLayout element_layout(const low::LowShard& shard) {
  return ElementLayout{shard.tensor_type.format.layout.order, shard.tensor_type.format.precision};
}

// physical_index with one coordinate per width already ensured.
[[nodiscard]] std::expected<std::uint64_t, StorageError> storage_index(const ElementLayout& layout,
                                                                       std::span<const std::uint32_t> widths,
                                                                       std::span<const std::uint32_t> coordinates);

// storage_index along one line of a box: every coordinate but the one on
// `line_axis` fixed. What does not depend on that coordinate (the batch
// position and, for roles that fold batches into rows, the folded matrix) is
// found once; at(position) is storage_index with the line's coordinate set to
// `position`, errors included. It writes the position into `coordinates`;
// `layout`, `widths` and `coordinates` must outlive it.
class LineIndex {
 public:
  LineIndex(const ElementLayout& layout, std::span<const std::uint32_t> widths, std::span<std::uint32_t> coordinates,
            std::size_t line_axis);
  [[nodiscard]] std::expected<std::uint64_t, StorageError> at(std::uint32_t position);

 private:
  const ElementLayout& layout_;
  std::span<const std::uint32_t> widths_;
  std::span<std::uint32_t> coordinates_;
  std::size_t line_axis_;
  // Set when the line lies in the matrix of an engine order (rank 2 or more).
  bool matrix_line_ = false;
  bool folds_ = false;
  std::expected<std::uint64_t, StorageError> outer_ = 0;  // the batch position, or the first error
  std::uint32_t matrix_rows_ = 0;                         // folded roles
  std::uint32_t outer32_ = 0;                             // folded roles
};

// physical_coordinates into `output` (one entry per width) with `physical`
// already known to be below the product of the widths.
[[nodiscard]] std::expected<void, StorageError> storage_coordinates(const ElementLayout& layout,
                                                                    std::span<const std::uint32_t> widths,
                                                                    std::uint64_t physical,
                                                                    std::span<std::uint32_t> output);

// The product of `widths` (1 for none), or Overflow past 64 bits.
[[nodiscard]] std::expected<std::uint64_t, StorageError> element_count(std::span<const std::uint32_t> widths);

// The right-blocked panel path for a view already validated against its shard.
[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError> panel_spans_of_valid_view(
    const low::LowShard& shard, const low::ShardView& view);

// logical_view_byte_spans found one view element at a time: the walk that the
// line-at-a-time walk must agree with, errors included.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans_by_element(
    const low::LowShard& shard, const low::ShardView& view);

// The one run of a view already validated against its shard and not equal to
// it, when arithmetic on the view's box finds it: the shard's bytes fit 32
// bits, its element order accepts its matrix, and the view is a nonempty box
// of the storage order's digits that is contiguous. None otherwise; the
// caller then walks. Where it answers, the general walk gives this one span.
[[nodiscard]] std::optional<ByteSpan> one_run_of_valid_view(const low::LowShard& shard, const low::ShardView& view);

// The position inside its stored group of 16 of `column`'s column within its
// group: the matrix-engine pair shuffle of the right and output roles.
[[nodiscard]] std::uint32_t shuffled_column(std::uint32_t column) noexcept;

// Spans built one run at a time: a run that starts exactly where the last
// span ends grows that span, any other run starts a new one.
class SpanList {
 public:
  [[nodiscard]] std::expected<void, StorageError> append(std::uint32_t offset, std::uint32_t bytes) {
    if (!spans_.empty()) {
      ByteSpan& last = spans_.back();
      // The end is compared in 64 bits: a span may end exactly at 4 GiB.
      if (static_cast<std::uint64_t>(last.offset) + last.bytes == offset) {
        const auto grown = pavo_support::checked_add<std::uint32_t>(last.bytes, bytes);
        if (!grown) return std::unexpected(StorageError::Overflow{});
        last.bytes = *grown;
        return {};
      }
    }
    spans_.push_back(ByteSpan{offset, bytes});
    return {};
  }

  [[nodiscard]] std::vector<ByteSpan> take() && { return std::move(spans_); }

 private:
  std::vector<ByteSpan> spans_;
};

}  // namespace pavo_codegen::storage::detail
