// Cuts one logical transfer into chunks. The source's byte spans and every
// destination's are walked in lockstep, one cursor (span, offset) per side; a
// chunk ends where the first side's current span ends or at the transfer word
// limit, and is merged into the phase's last chunk when it continues it.
// Cost: linear in the total number of spans plus chunks. Every address,
// offset and byte total is checked against 32 bits.

#include "transfer_chunks.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::exchange {

namespace {

using pavo_support::checked_add;
using storage::ByteSpan;

// The most bytes one chunk carries.
constexpr std::uint32_t MAX_CHUNK_BYTES = pavo_exchange::MAX_TRANSFER_WORDS * 4;

// A shard id past the program's shard list, or a shard on a tile at or beyond tile_count, is an
// expectation failure rather than a returned error.
const low::LowShard& shard_of(const low::LowProgram& program, low::LowShardId id) {
  pavo_support::expect(id.index() < program.shards.size(), "exchange view names a shard outside the program");
  const low::LowShard& shard = program.shards[id.index()];
  pavo_support::expect(shard.tile < program.tile_count, "exchange shard on a tile outside the program");
  return shard;
}

// A shard with no placed address, source or destination alike, yields UnplacedShard.
std::expected<std::uint32_t, ExchangeLoweringError> address_of(const place::Placement& placement,
                                                               low::LowShardId shard) {
  const auto found = placement.shard_addresses.find(shard);
  if (found == placement.shard_addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
  return found->second;
}

// The storage helpers compute the spans either in logical view order or in the shard's storage
// order, and their errors are passed through unchanged.
std::expected<std::vector<ByteSpan>, ExchangeLoweringError> spans_of(const low::LowShard& shard,
                                                                     const low::ShardView& view, bool logical) {
  auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
  if (!spans) return std::unexpected(std::move(spans).error());
  return std::move(*spans);
}

// Sums the span lengths in 32 bits. A total that would pass 32 bits is Overflow, not a wrapped
// value.
std::expected<std::uint32_t, ExchangeLoweringError> total_bytes(std::span<const ByteSpan> spans) {
  std::uint32_t total = 0;
  for (const ByteSpan& span : spans) {
    const std::optional<std::uint32_t> sum = checked_add(total, span.bytes);
    if (!sum) return std::unexpected(ExchangeLoweringError::Overflow{});
    total = *sum;
  }
  return total;
}

// One side of the lockstep walk: its spans and where it stands in them.
struct SpanCursor {
  // The tile that this side's chunks are recorded against.
  std::uint16_t tile = 0;
  // The shard's placed address, to which span offsets are added.
  std::uint32_t base = 0;
  std::vector<ByteSpan> spans;
  // Index of the current span; once it reaches spans.size() the side is exhausted.
  std::size_t span = 0;
  std::uint32_t offset = 0;  // bytes into the current span

  [[nodiscard]] bool exhausted() const noexcept { return span >= spans.size(); }
  [[nodiscard]] const ByteSpan& current() const noexcept { return spans[span]; }

  // A span is left only by landing exactly on its end. Chunk lengths never exceed any side's
  // remainder, so `offset` reaches `bytes` exactly, and the cursor then moves to the next span at
  // offset 0.
  void advance(std::uint32_t bytes) noexcept {
    offset += bytes;
    if (offset == spans[span].bytes) {
      ++span;
      offset = 0;
    }
  }
};

// The address at `cursor`: base + span offset + offset within the span.
std::expected<std::uint32_t, ExchangeLoweringError> cursor_address(const SpanCursor& cursor) {
  // For example, base 4096, span offset 64 and cursor offset 16 give address 4176. If either
  // addition passes 32 bits, the result is Overflow.
  const std::optional<std::uint32_t> within = checked_add(cursor.current().offset, cursor.offset);
  const std::optional<std::uint32_t> address = within ? checked_add(cursor.base, *within) : std::nullopt;
  if (!address) return std::unexpected(ExchangeLoweringError::Overflow{});
  return *address;
}

bool word_aligned(std::uint32_t value) noexcept { return value % 4 == 0; }

}  // namespace

std::expected<void, ExchangeLoweringError> append_transfer_chunks(const low::LowProgram& program,
                                                                  const place::Placement& placement,
                                                                  const low::LogicalExchange& transfer,
                                                                  PhaseChunks& chunks) {
  const low::LowShard& source_shard = shard_of(program, transfer.source.shard);
  const mid::ElementOrder source_order = source_shard.tensor_type.format.layout.order;
  // A single destination whose element order differs switches every side, the source included, to
  // logical order, so that all cursors walk the same element sequence.
  const bool logical = std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                                   [&](const low::ShardView& view) {
                                     return shard_of(program, view.shard).tensor_type.format.layout.order !=
                                            source_order;
                                   });

  const auto source_base = address_of(placement, source_shard.id);
  if (!source_base) return std::unexpected(source_base.error());

  std::vector<SpanCursor> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const low::ShardView& view : transfer.destinations) {
    const low::LowShard& shard = shard_of(program, view.shard);
    // An alias shard is refused as a destination with InvalidDestination.
    if (shard.definition.is<low::ShardDefinition::Alias>()) {
      return std::unexpected(ExchangeLoweringError::InvalidDestination{});
    }
    const auto base = address_of(placement, shard.id);
    if (!base) return std::unexpected(base.error());
    auto spans = spans_of(shard, view, logical);
    if (!spans) return std::unexpected(std::move(spans).error());
    destinations.push_back(SpanCursor{shard.tile, *base, std::move(*spans)});
  }
  // A transfer with no destinations counts as SizeMismatch.
  if (destinations.empty()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});

  auto source_spans = spans_of(source_shard, transfer.source, logical);
  if (!source_spans) return std::unexpected(std::move(source_spans).error());
  SpanCursor source{source_shard.tile, *source_base, std::move(*source_spans)};

  // Every destination's total must equal the source's, so a mismatch is caught before any chunk is
  // appended.
  const auto source_total = total_bytes(source.spans);
  if (!source_total) return std::unexpected(source_total.error());
  for (const SpanCursor& destination : destinations) {
    const auto total = total_bytes(destination.spans);
    if (!total) return std::unexpected(total.error());
    if (*total != *source_total) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
  }

  while (!source.exhausted()) {
    const ByteSpan& span = source.current();
    // A zero-length span, or one whose offset is not a multiple of four, is refused as
    // UnalignedPayload.
    if (span.bytes == 0 || !word_aligned(span.offset)) {
      return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
    }
    // `length` starts as what is left of the source span, capped at MAX_CHUNK_BYTES, and then
    // shrinks to each destination's remainder. For example, 64 bytes left in the source and 48 and
    // 100 left in two destinations give a chunk of 48.
    std::uint32_t length = std::min(span.bytes - source.offset, MAX_CHUNK_BYTES);
    for (const SpanCursor& destination : destinations) {
      // A destination that runs out while source bytes remain is SizeMismatch.
      if (destination.exhausted()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
      if (!word_aligned(destination.current().offset)) {
        return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
      }
      length = std::min(length, destination.current().bytes - destination.offset);
    }
    // Only whole words move. A length of zero, or one that is not a multiple of four because a
    // span ends raggedly, is UnalignedPayload.
    if (length == 0 || !word_aligned(length)) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});

    const auto source_address = cursor_address(source);
    if (!source_address) return std::unexpected(source_address.error());
    for (const SpanCursor& destination : destinations) {
      const auto address = cursor_address(destination);
      if (!address) return std::unexpected(address.error());
      // One destination per cursor is registered, in transfer order, before the chunk itself is
      // appended.
      chunks.add_destination({destination.tile, *address});
    }
    // The chunk's position within the source shard: the span's offset plus the progress made into
    // that span.
    const std::optional<std::uint32_t> source_offset = checked_add(span.offset, source.offset);
    if (!source_offset) return std::unexpected(ExchangeLoweringError::Overflow{});

    // length / 4 is an exact word count, because `length` was checked to be word aligned.
    chunks.append_coalescing(source.tile, source_shard.id, *source_offset, *source_address, length / 4);
    source.advance(length);
    for (SpanCursor& destination : destinations) destination.advance(length);
  }
  // Once the source is used up, any destination with bytes still left is SizeMismatch.
  for (const SpanCursor& destination : destinations) {
    if (!destination.exhausted()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
  }
  return {};
}

}  // namespace pavo_codegen::exchange
