// Same-tile copies from byte spans, and their coalescing.
//
// Pairing walks both span lists once with a cursor each, emitting one piece
// per change of span on either side: O(source spans + destination spans).
// Coalescing walks the pieces once from the front: a run starts at a copy
// whose successor repeats its shards and byte count at positive offset steps,
// and extends greedily while every next copy advances by exactly those steps;
// a run is tested where it starts, so a copy that breaks a run starts its own
// test. O(copies).

#include "pavo_codegen/low/lower/local_copies.hpp"

#include <cstddef>
#include <limits>

#include "lowering_internal.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

using storage::ByteSpan;

// A position in a span list: the current span and the bytes of it already paired.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const ByteSpan> spans) : spans_(spans) { settle(); }

  [[nodiscard]] bool done() const noexcept { return position_ == spans_.size(); }
  [[nodiscard]] std::uint32_t remaining() const noexcept { return spans_[position_].bytes - used_; }
  [[nodiscard]] std::uint32_t offset() const noexcept { return spans_[position_].offset + used_; }

  void advance(std::uint32_t bytes) noexcept {
    used_ += bytes;
    settle();
  }

 private:
  // Moves past used-up (and empty) spans.
  void settle() noexcept {
    while (position_ < spans_.size() && used_ == spans_[position_].bytes) {
      ++position_;
      used_ = 0;
    }
  }

  std::span<const ByteSpan> spans_;
  std::size_t position_ = 0;
  std::uint32_t used_ = 0;
};

// Every span must end inside the 32-bit range, so no offset within it wraps.
std::expected<void, LowLoweringError> check_span_ends(std::span<const ByteSpan> spans) {
  for (const ByteSpan& span : spans) {
    if (!pavo_support::checked_add(span.offset, span.bytes)) {
      return std::unexpected(LowLoweringError(storage::StorageError::Overflow{}));
    }
  }
  return {};
}

using SpanFunction = std::expected<std::vector<ByteSpan>, storage::StorageError> (*)(const LowShard&,
                                                                                      const ShardView&);

// The spans of both views by `spans_of` (source first), then their pairing.
std::expected<void, LowLoweringError> append_copies_by(SpanFunction spans_of, std::span<const LowShard> shards,
                                                       const ShardView& source, const ShardView& destination,
                                                       std::uint16_t tile, std::vector<TileLocalCopy>& copies) {
  const auto source_spans = spans_of(detail::shard_at(shards, source.shard), source);
  if (!source_spans) return std::unexpected(LowLoweringError(source_spans.error()));
  const auto destination_spans = spans_of(detail::shard_at(shards, destination.shard), destination);
  if (!destination_spans) return std::unexpected(LowLoweringError(destination_spans.error()));
  return append_byte_span_copies(source, destination, tile, *source_spans, *destination_spans, copies);
}

// A copy that may start or join a run: one contiguous range of a non-zero
// multiple of 8 bytes.
bool mergeable(const LocalCopy& copy) {
  return copy.pattern.is<LocalCopyPattern::Contiguous>() && copy.bytes != 0 && copy.bytes % 8 == 0;
}

// Whether `copy` moves the same amount between the same shards as `first`.
bool same_kind(const LocalCopy& first, const LocalCopy& copy) {
  return copy.pattern.is<LocalCopyPattern::Contiguous>() && copy.source == first.source &&
         copy.destination == first.destination && copy.bytes == first.bytes;
}

// Whether `offset` lies exactly `step` past `previous`.
bool steps_from(std::uint32_t previous, std::uint32_t offset, std::uint32_t step) {
  return offset > previous && offset - previous == step;
}

struct Run {
  std::size_t end = 0;  // one past its last copy
  std::uint32_t source_step = 0;
  std::uint32_t destination_step = 0;
};

// The run starting at `start`; a run ending at start + 1 is a single copy.
Run run_from(const std::vector<LocalCopy>& copies, std::size_t start) {
  const LocalCopy& first = copies[start];
  if (start + 1 == copies.size() || !mergeable(first) || !same_kind(first, copies[start + 1])) {
    return Run{start + 1};
  }
  const LocalCopy& second = copies[start + 1];
  const Run run{start + 1, pavo_support::floor_sub(second.source_offset, first.source_offset),
                pavo_support::floor_sub(second.destination_offset, first.destination_offset)};
  if (run.source_step == 0 || run.destination_step == 0) return run;

  std::size_t end = start + 1;
  while (end < copies.size() && same_kind(first, copies[end]) &&
         steps_from(copies[end - 1].source_offset, copies[end].source_offset, run.source_step) &&
         steps_from(copies[end - 1].destination_offset, copies[end].destination_offset, run.destination_step)) {
    ++end;
  }
  return Run{end, run.source_step, run.destination_step};
}

}  // namespace

std::expected<void, LowLoweringError> append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                                         const ShardView& destination, std::uint16_t tile,
                                                         std::vector<TileLocalCopy>& copies) {
  return append_copies_by(&storage::view_byte_spans, shards, source, destination, tile, copies);
}

std::expected<void, LowLoweringError> append_logical_span_copies(std::span<const LowShard> shards,
                                                                 const ShardView& source,
                                                                 const ShardView& destination, std::uint16_t tile,
                                                                 std::vector<TileLocalCopy>& copies) {
  return append_copies_by(&storage::logical_view_byte_spans, shards, source, destination, tile, copies);
}

std::expected<void, LowLoweringError> append_byte_span_copies(const ShardView& source,
                                                              const ShardView& destination, std::uint16_t tile,
                                                              std::span<const ByteSpan> source_spans,
                                                              std::span<const ByteSpan> destination_spans,
                                                              std::vector<TileLocalCopy>& copies) {
  if (auto checked = check_span_ends(source_spans); !checked) return checked;
  if (auto checked = check_span_ends(destination_spans); !checked) return checked;

  std::vector<LocalCopy> pieces;
  SpanCursor from(source_spans);
  SpanCursor to(destination_spans);
  while (!from.done() && !to.done()) {
    const std::uint32_t bytes = std::min(from.remaining(), to.remaining());
    pieces.push_back(LocalCopy{source.shard, from.offset(), destination.shard, to.offset(), bytes,
                               LocalCopyPattern::Contiguous{}});
    from.advance(bytes);
    to.advance(bytes);
  }
  if (!from.done() || !to.done()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});

  for (LocalCopy& copy : coalesce_local_copies(std::move(pieces))) copies.emplace_back(tile, std::move(copy));
  return {};
}

std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies) {
  std::vector<LocalCopy> coalesced;
  coalesced.reserve(copies.size());
  std::size_t start = 0;
  while (start < copies.size()) {
    const Run run = run_from(copies, start);
    const std::size_t rows = run.end - start;
    const std::uint32_t row_bytes = copies[start].bytes;
    const std::uint32_t total = pavo_support::saturating_mul(
        row_bytes, pavo_support::checked_cast<std::uint32_t>(rows).value_or(std::numeric_limits<std::uint32_t>::max()));
    if (rows < 2 || total > COALESCED_COPY_LIMIT_BYTES) {
      for (std::size_t i = start; i < run.end; ++i) coalesced.push_back(std::move(copies[i]));
    } else {
      LocalCopy merged = std::move(copies[start]);
      merged.bytes = total;
      if (run.source_step != row_bytes || run.destination_step != row_bytes) {
        merged.pattern = LocalCopyPattern::Strided{static_cast<std::uint32_t>(rows), row_bytes, run.source_step,
                                                   run.destination_step};
      }
      coalesced.push_back(std::move(merged));
    }
    start = run.end;
  }
  return coalesced;
}

}  // namespace pavo_codegen::low
