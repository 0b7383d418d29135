#pragma once
// Chunks of one exchange phase: runs of 32-bit words that one sending tile
// pushes to one or more receiving tiles, and their coalescing.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::exchange {

// The largest number of words one chunk carries (16,592 bytes): the most one
// transfer of the exchange library carries.
inline constexpr std::uint32_t MAX_CHUNK_WORDS = pavo_exchange::MAX_TRANSFER_WORDS;

// A receiving tile of a chunk and the tile byte address at which the chunk's
// first word lands.
struct ChunkDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend constexpr bool operator==(const ChunkDestination&, const ChunkDestination&) = default;
  friend constexpr auto operator<=>(const ChunkDestination&, const ChunkDestination&) = default;

  // (tile, address)
  void write_debug(std::string& out) const;
};

// A lazy view over a chunk's endpoint tiles: the source, then every
// destination's tile in order, duplicates kept.
class EndpointTiles {
 public:
  class iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using value_type = std::uint16_t;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(const EndpointTiles* tiles, std::size_t index) noexcept : tiles_(tiles), index_(index) {}

    [[nodiscard]] std::uint16_t operator*() const noexcept {
      return index_ == 0 ? tiles_->source_ : tiles_->destinations_[index_ - 1].tile;
    }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator previous = *this;
      ++index_;
      return previous;
    }
    friend bool operator==(const iterator& left, const iterator& right) noexcept {
      return left.index_ == right.index_;
    }

   private:
    const EndpointTiles* tiles_ = nullptr;
    std::size_t index_ = 0;
  };

  EndpointTiles(std::uint16_t source, std::span<const ChunkDestination> destinations) noexcept
      : source_(source), destinations_(destinations) {}

  [[nodiscard]] iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] iterator end() const noexcept { return {this, size()}; }
  [[nodiscard]] std::size_t size() const noexcept { return destinations_.size() + 1; }

 private:
  std::uint16_t source_;
  std::span<const ChunkDestination> destinations_;
};

static_assert(std::forward_iterator<EndpointTiles::iterator>);

struct PendingTransfer {
  using EndpointTiles = exchange::EndpointTiles;

  // The sending tile (the tile of the source shard).
  std::uint16_t source = 0;
  // The shard whose bytes are sent.
  low::LowShardId source_shard;
  // Byte offset of the chunk's first byte from the source shard's first stored byte.
  std::uint32_t source_offset = 0;
  // One entry per receiving view, in the transfer's destination order; never empty.
  std::vector<ChunkDestination> destinations;
  // Tile byte address of the chunk's first byte on the source tile.
  std::uint32_t source_address = 0;
  // Length in 32-bit words, 1 to MAX_CHUNK_WORDS.
  std::uint32_t words = 0;

  // The endpoint tiles: the source, then every destination's tile in order,
  // duplicates kept.
  [[nodiscard]] EndpointTiles tiles() const noexcept;

  PAVO_RECORD(PendingTransfer, source, source_shard, source_offset, destinations, source_address, words)
  friend auto operator<=>(const PendingTransfer&, const PendingTransfer&) = default;
};

inline EndpointTiles PendingTransfer::tiles() const noexcept { return EndpointTiles(source, destinations); }

// Merges every chunk into the one before it in the merged list when it
// continues that chunk on the source and on every destination (same tiles,
// same shard, same destination order, bytes following on) and the merged run
// stays within MAX_CHUNK_WORDS. The result keeps the creation order; a merged
// chunk takes the place of the first chunk of its run.
[[nodiscard]] std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

// Appends `transfer` to a list being coalesced: merged into the list's last
// chunk under the rule above, else added. Appending a phase's chunks one by
// one gives coalesce_pending_transfers' result without holding both lists.
void append_coalescing(std::vector<PendingTransfer>& merged, PendingTransfer transfer);

}  // namespace pavo_codegen::exchange
