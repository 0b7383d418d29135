#pragma once
// A phase's chunks as the lowering holds them: one record per chunk and every
// chunk's destination entries one after another in a single list, so that a
// phase of many chunks is a few allocations walked in order rather than one
// destination list per chunk. The lists keep their storage when cleared, so
// that one PhaseChunks serves phase after phase.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_support/bulk_allocator.hpp"

namespace pavo_codegen::exchange {

// A chunk's fields but its destination entries, which are
// PhaseChunks::destinations(position).
struct ChunkRecord {
  std::uint16_t source = 0;
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  // The chunk's entries are [first_destination, first_destination + destination_count).
  std::size_t first_destination = 0;
  std::size_t destination_count = 0;
};

// Whether `next` continues `previous` on its source and on every destination
// (same tiles, same shard, same destination order, bytes following on) and
// the merged run stays within MAX_CHUNK_WORDS. The records' destination
// positions are not read: the entries are given beside them.
[[nodiscard]] bool coalesces(const ChunkRecord& previous, std::span<const ChunkDestination> previous_destinations,
                             const ChunkRecord& next, std::span<const ChunkDestination> next_destinations);

// The chunk's fields but its destination entries; the record's destination
// positions are left at 0.
[[nodiscard]] ChunkRecord record_of(const PendingTransfer& transfer);

class PhaseChunks {
 public:
  PhaseChunks() = default;
  // The chunks of `transfers`, in order and uncoalesced.
  explicit PhaseChunks(std::span<const PendingTransfer> transfers);

  [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
  [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
  [[nodiscard]] const ChunkRecord& operator[](std::size_t position) const noexcept { return records_[position]; }
  [[nodiscard]] std::span<const ChunkDestination> destinations(std::size_t position) const noexcept {
    const ChunkRecord& record = records_[position];
    return std::span<const ChunkDestination>(destinations_).subspan(record.first_destination, record.destination_count);
  }
  [[nodiscard]] EndpointTiles tiles(std::size_t position) const noexcept {
    return EndpointTiles(records_[position].source, destinations(position));
  }
  // Every destination entry of every chunk, chunk by chunk.
  [[nodiscard]] std::span<const ChunkDestination> all_destinations() const noexcept { return destinations_; }

  // The chunk at `position` as a PendingTransfer.
  [[nodiscard]] PendingTransfer chunk(std::size_t position) const;

  // Appends a chunk whose destination entries are the ones added with
  // add_destination since the last chunk, merged into the last chunk under
  // the coalescing rule of append_coalescing when it continues that chunk.
  void add_destination(ChunkDestination destination) { destinations_.push_back(destination); }
  void append_coalescing(std::uint16_t source, low::LowShardId source_shard, std::uint32_t source_offset,
                         std::uint32_t source_address, std::uint32_t words);

  // Forgets every chunk, keeping the lists' storage.
  void clear() noexcept {
    records_.clear();
    destinations_.clear();
  }
  // The bytes the lists hold, in use or not.
  [[nodiscard]] std::size_t storage_bytes() const noexcept {
    return records_.capacity() * sizeof(ChunkRecord) + destinations_.capacity() * sizeof(ChunkDestination);
  }
  // Forgets every chunk and frees the lists' storage.
  void release() noexcept {
    pavo_support::BulkVector<ChunkRecord>().swap(records_);
    pavo_support::BulkVector<ChunkDestination>().swap(destinations_);
  }

 private:
  // The entries added since the last chunk.
  [[nodiscard]] std::span<const ChunkDestination> pending_destinations() const noexcept;

  pavo_support::BulkVector<ChunkRecord> records_;
  pavo_support::BulkVector<ChunkDestination> destinations_;
};

// One access of a chunk to a tile's memory as the hazard search keeps it, in
// 16 bytes.
struct PlacedAccess {
  std::uint32_t address;
  std::uint32_t words;
  std::uint32_t transfer;
  bool write;

  [[nodiscard]] std::uint64_t start() const noexcept { return address; }
  [[nodiscard]] std::uint64_t end() const noexcept { return std::uint64_t{address} + std::uint64_t{4} * words; }
};

// The lists the hazard search fills for one phase and the next phase reuses,
// so that phase after phase they grow once rather than being allocated, and
// their memory faulted in, anew.
struct HazardScratch {
  std::vector<std::size_t> starts;  // tile t's accesses are [starts[t], starts[t + 1])
  // Tile by tile, each tile's in chunk position order: allocated without
  // being initialised, since every place is written before it is read.
  pavo_support::BulkBuffer<PlacedAccess> accesses;
  pavo_support::BulkVector<std::uint64_t> order;  // address << 32 | index, for a tile out of address order
  std::vector<std::size_t> members;
  std::vector<TransferAccess> cluster;
  std::vector<HazardEdge> tile_edges;

  // The bytes the lists hold, in use or not.
  [[nodiscard]] std::size_t storage_bytes() const noexcept {
    return starts.capacity() * sizeof(std::size_t) + accesses.capacity() * sizeof(PlacedAccess) +
           order.capacity() * sizeof(std::uint64_t) + members.capacity() * sizeof(std::size_t) +
           cluster.capacity() * sizeof(TransferAccess) + tile_edges.capacity() * sizeof(HazardEdge);
  }
  // Room for `count` accesses, kept from earlier phases when there is enough.
  [[nodiscard]] PlacedAccess* access_room(std::size_t count) { return accesses.room(count); }
  // Frees every list's storage.
  void release() { *this = HazardScratch{}; }
};

// The slots of a phase in one list: slot k's chunk positions are
// positions[starts[k], starts[k + 1]), in the order they were placed.
struct SlotSchedule {
  pavo_support::BulkVector<std::size_t> positions;
  pavo_support::BulkVector<std::size_t> starts{0};

  [[nodiscard]] std::size_t slot_count() const noexcept { return starts.size() - 1; }
  [[nodiscard]] std::span<const std::size_t> slot(std::size_t index) const noexcept {
    return std::span<const std::size_t>(positions).subspan(starts[index], starts[index + 1] - starts[index]);
  }
};

// schedule_slots and memory_dependency_list over a phase's chunk list: the
// same slots and edges as for the chunks as PendingTransfers.
[[nodiscard]] SlotSchedule schedule_slot_order(const PhaseChunks& chunks, std::uint16_t tile_count,
                                               HazardScratch& scratch);
using HazardEdges = pavo_support::BulkVector<HazardEdge>;
[[nodiscard]] HazardEdges memory_dependency_list(const PhaseChunks& chunks, std::uint16_t tile_count,
                                                 HazardScratch& scratch);

}  // namespace pavo_codegen::exchange
