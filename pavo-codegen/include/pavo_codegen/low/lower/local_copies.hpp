#pragma once
// Same-tile copies between two views, built from the byte spans that hold
// each view (storage/byte_spans.hpp) and coalesced into fewer, regular copies.
//
// These operations do not append to the program: they add (tile, copy) pairs
// to the caller's list, which the caller then appends pair by pair, in order,
// with append_local_copy (work_appending.hpp). On any failure the list is left
// as it was.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

// A copy with the tile that performs it.
using TileLocalCopy = std::pair<std::uint16_t, LocalCopy>;

// Copies of the source view's bytes onto the destination view's bytes, each
// side taken in its own storage order (storage::view_byte_spans against its
// own shard in `shards`, the shard at position n having id n). Suits views
// whose shards store their elements in the same order. A view that does not
// fit its shard fails with Storage; sides of different byte counts with
// InvalidConversionPlan.
[[nodiscard]] std::expected<void, LowLoweringError> append_span_copies(std::span<const LowShard> shards,
                                                                       const ShardView& source,
                                                                       const ShardView& destination,
                                                                       std::uint16_t tile,
                                                                       std::vector<TileLocalCopy>& copies);

// As append_span_copies, but each side taken in the row-major order of its
// view's elements (storage::logical_view_byte_spans): element k of the source
// view lands on element k of the destination view whatever the two shards'
// element orders.
[[nodiscard]] std::expected<void, LowLoweringError> append_logical_span_copies(std::span<const LowShard> shards,
                                                                               const ShardView& source,
                                                                               const ShardView& destination,
                                                                               std::uint16_t tile,
                                                                               std::vector<TileLocalCopy>& copies);

// Pairs the source spans with the destination spans byte for byte, in order:
// each step copies as many bytes as both current spans still hold, from the
// source view's shard to the destination view's shard. The pieces are
// coalesced (coalesce_local_copies) and added with `tile`. Empty spans take no
// part. Sides that do not hold the same number of bytes fail with
// InvalidConversionPlan; a span whose end leaves the 32-bit range with
// Storage (Overflow).
[[nodiscard]] std::expected<void, LowLoweringError> append_byte_span_copies(
    const ShardView& source, const ShardView& destination, std::uint16_t tile,
    std::span<const storage::ByteSpan> source_spans, std::span<const storage::ByteSpan> destination_spans,
    std::vector<TileLocalCopy>& copies);

// Most bytes one coalesced copy moves.
inline constexpr std::uint32_t COALESCED_COPY_LIMIT_BYTES = 512;

// Merges runs of regular copies. A run is two or more consecutive Contiguous
// copies between the same two shards, of one byte count (a non-zero multiple
// of 8), whose source and destination offsets each advance by one fixed,
// positive step. A run of at most COALESCED_COPY_LIMIT_BYTES in all becomes
// one copy: Contiguous when both steps equal the byte count, else Strided
// (rows, row bytes, the two steps). A longer run stays as it is. Order is
// kept: runs and single copies appear in the order of their first copies.
[[nodiscard]] std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies);

}  // namespace pavo_codegen::low
