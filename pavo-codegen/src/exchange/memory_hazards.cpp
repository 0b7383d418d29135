// Memory hazards of one exchange phase. Each tile's accesses (a chunk's read
// before its writes, chunks in position order) are grouped into clusters of
// byte ranges that overlap one another, directly or through a chain; only a
// cluster of two or more accesses with a write can link chunks, and each such
// cluster is swept on its own: its memory is cut at every access boundary and
// each segment keeps its last writer and the readers since, so only the
// nearest conflicting chunks are linked. Accesses of different clusters share
// no byte, so sweeping clusters apart links exactly what one sweep over the
// tile would. Cost: linear in the accesses when a tile's accesses come in
// address order (else sorting them), plus per swept cluster sorting its 2A
// boundaries and, per access, the segments it covers.

#include "pavo_codegen/exchange/memory_hazards.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "hazard_sweep.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "phase_chunks.hpp"

namespace pavo_codegen::exchange {

void HazardEdge::write_debug(std::string& out) const { pavo_support::write_debug_value(out, std::pair{before, after}); }

namespace {

// Fills `scratch.starts` and `scratch.accesses` with every tile's accesses,
// tile by tile; within a tile in chunk position order, the read of a chunk
// before its writes.
void accesses_per_tile(const PhaseChunks& transfers, std::uint16_t tile_count, HazardScratch& scratch) {
  std::vector<std::size_t>& starts = scratch.starts;
  starts.assign(std::size_t{tile_count} + 1, 0);
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    for (const std::uint16_t tile : transfers.tiles(position)) {
      pavo_support::expect(tile < tile_count, "chunk tile lies below the tile count");
      ++starts[tile + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) starts[tile + 1] += starts[tile];
  PlacedAccess* const accesses = scratch.access_room(starts.back());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  pavo_support::expect(transfers.size() <= std::numeric_limits<std::uint32_t>::max(),
                       "a phase's chunk positions fit 32 bits");
  const auto record = [&](std::uint16_t tile, std::size_t position, std::uint32_t address, std::uint32_t words,
                          bool write) {
    accesses[next[tile]++] = {address, words, static_cast<std::uint32_t>(position), write};
  };
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const ChunkRecord& transfer = transfers[position];
    record(transfer.source, position, transfer.source_address, transfer.words, false);
    for (const ChunkDestination& destination : transfers.destinations(position)) {
      record(destination.tile, position, destination.address, transfer.words, true);
    }
  }
}

// Sweeps every cluster of `accesses` (one tile's, in position order) that can
// link chunks. `order`, `members` and `cluster` are scratch lists kept across
// tiles.
void tile_dependencies(std::span<const PlacedAccess> accesses, std::vector<HazardEdge>& edges,
                       pavo_support::BulkVector<std::uint64_t>& order, std::vector<std::size_t>& members,
                       std::vector<TransferAccess>& cluster) {
  if (std::none_of(accesses.begin(), accesses.end(), [](const PlacedAccess& access) { return access.write; })) {
    return;
  }
  // The accesses by start address, position order among equal starts: as
  // they come when their addresses do not fall, else sorted on one key of
  // address and index.
  const bool in_address_order =
      std::is_sorted(accesses.begin(), accesses.end(),
                     [](const PlacedAccess& left, const PlacedAccess& right) { return left.address < right.address; });
  if (!in_address_order) {
    pavo_support::expect(accesses.size() <= std::numeric_limits<std::uint32_t>::max(),
                         "a tile's accesses in one phase fit 32 bits");
    order.clear();
    for (std::size_t index = 0; index < accesses.size(); ++index) {
      order.push_back(std::uint64_t{accesses[index].address} << 32U | index);
    }
    std::sort(order.begin(), order.end());
  }
  const auto access_at = [&](std::size_t rank) -> std::size_t {
    return in_address_order ? rank : static_cast<std::size_t>(order[rank] & std::numeric_limits<std::uint32_t>::max());
  };

  std::size_t first = 0;
  while (first < accesses.size()) {
    std::uint64_t end = accesses[access_at(first)].end();
    bool writes = accesses[access_at(first)].write;
    std::size_t last = first + 1;
    for (; last < accesses.size() && accesses[access_at(last)].start() < end; ++last) {
      end = std::max(end, accesses[access_at(last)].end());
      writes = writes || accesses[access_at(last)].write;
    }
    if (last - first >= 2 && writes) {
      members.clear();
      for (std::size_t at = first; at < last; ++at) members.push_back(access_at(at));
      std::sort(members.begin(), members.end());
      cluster.clear();
      for (const std::size_t member : members) {
        const PlacedAccess& access = accesses[member];
        cluster.push_back({access.transfer, access.start(), access.end(), access.write});
      }
      detail::sweep_dependencies(cluster, edges);
    }
    first = last;
  }
}

}  // namespace

namespace {

std::size_t boundary_index(const std::vector<std::uint64_t>& boundaries, std::uint64_t value, const char* message) {
  const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  pavo_support::expect(found != boundaries.end() && *found == value, message);
  return static_cast<std::size_t>(found - boundaries.begin());
}

}  // namespace

namespace detail {

// One sweep over accesses of one tile (in position order): the memory is cut
// at every access boundary, and each segment remembers its last writer and
// the readers since, so only the nearest conflicting chunks are linked.
void sweep_dependencies(std::span<const TransferAccess> accesses, std::vector<HazardEdge>& edges) {
  if (accesses.empty()) return;
  // A link found again for the next segment of the same access is not listed twice.
  const auto link = [&edges](std::size_t before, std::size_t after) {
    if (edges.empty() || edges.back() != HazardEdge{before, after}) edges.push_back({before, after});
  };
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(accesses.size() * 2);
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

  std::vector<AccessFrontier> segments(boundaries.size() - 1);
  for (const TransferAccess& access : accesses) {
    const std::size_t first = boundary_index(boundaries, access.start, "access start is a boundary");
    const std::size_t last = boundary_index(boundaries, access.end, "access end is a boundary");
    for (std::size_t segment = first; segment < last; ++segment) {
      AccessFrontier& frontier = segments[segment];
      if (frontier.last_write && *frontier.last_write != access.transfer) {
        link(*frontier.last_write, access.transfer);
      }
      if (access.write) {
        for (const std::size_t reader : frontier.reads) {
          if (reader != access.transfer) link(reader, access.transfer);
        }
        frontier.reads.clear();
        frontier.last_write = access.transfer;
      } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
        frontier.reads.push_back(access.transfer);
      }
    }
  }
}

}  // namespace detail

std::vector<HazardEdge> memory_dependency_list(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  HazardScratch scratch;
  const HazardEdges edges = memory_dependency_list(PhaseChunks(transfers), tile_count, scratch);
  return std::vector<HazardEdge>(edges.begin(), edges.end());
}

HazardEdges memory_dependency_list(const PhaseChunks& transfers, std::uint16_t tile_count, HazardScratch& scratch) {
  accesses_per_tile(transfers, tile_count, scratch);
  const std::span<const PlacedAccess> accesses(scratch.accesses.data(), scratch.starts.back());
  HazardEdges edges;
  std::vector<HazardEdge>& tile_edges = scratch.tile_edges;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    tile_edges.clear();
    const std::span<const PlacedAccess> of_tile =
        accesses.subspan(scratch.starts[tile], scratch.starts[tile + 1] - scratch.starts[tile]);
    tile_dependencies(of_tile, tile_edges, scratch.order, scratch.members, scratch.cluster);
    detail::append_tile_edges(tile_edges, edges);
  }
  detail::finish_edges(edges);
  return edges;
}

std::set<HazardEdge> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  const std::vector<HazardEdge> edges = memory_dependency_list(transfers, tile_count);
  return std::set<HazardEdge>(edges.begin(), edges.end());
}

}  // namespace pavo_codegen::exchange
