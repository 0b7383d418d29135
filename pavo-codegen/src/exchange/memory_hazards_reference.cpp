// The memory hazards of a phase swept over every tile's whole access list:
// each tile's memory is cut at every boundary of every access, whether or
// not the accesses overlap. The reference for memory_dependency_list.

#include "memory_hazards_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_support/error.hpp"

namespace pavo_codegen::exchange {

namespace {

// Every tile's accesses, in chunk position order, the read of a chunk before
// its writes.
std::vector<std::vector<TransferAccess>> accesses_per_tile(std::span<const PendingTransfer> transfers,
                                                           std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  const auto record = [&](std::uint16_t tile, std::size_t position, std::uint32_t address, std::uint32_t words,
                          bool write) {
    pavo_support::expect(tile < tile_count, "chunk tile lies below the tile count");
    const std::uint64_t start = address;
    accesses[tile].push_back({position, start, start + std::uint64_t{4} * words, write});
  };
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const PendingTransfer& transfer = transfers[position];
    record(transfer.source, position, transfer.source_address, transfer.words, false);
    for (const ChunkDestination& destination : transfer.destinations) {
      record(destination.tile, position, destination.address, transfer.words, true);
    }
  }
  return accesses;
}

std::size_t boundary_index(const std::vector<std::uint64_t>& boundaries, std::uint64_t value, const char* message) {
  const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  pavo_support::expect(found != boundaries.end() && *found == value, message);
  return static_cast<std::size_t>(found - boundaries.begin());
}

// One sweep over a tile's accesses: the tile's memory is cut at every access
// boundary, and each segment remembers its last writer and the readers since,
// so only the nearest conflicting chunks are linked.
void tile_dependencies(const std::vector<TransferAccess>& accesses, std::vector<HazardEdge>& edges) {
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

}  // namespace

std::vector<HazardEdge> memory_dependency_list_reference(std::span<const PendingTransfer> transfers,
                                                         std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> accesses = accesses_per_tile(transfers, tile_count);
  std::vector<HazardEdge> edges;
  std::vector<HazardEdge> tile_edges;
  for (std::vector<TransferAccess>& tile_accesses : accesses) {
    tile_edges.clear();
    tile_dependencies(tile_accesses, tile_edges);
    // Each tile's accesses are released once swept.
    std::vector<TransferAccess>().swap(tile_accesses);
    std::sort(tile_edges.begin(), tile_edges.end());
    tile_edges.erase(std::unique(tile_edges.begin(), tile_edges.end()), tile_edges.end());
    edges.insert(edges.end(), tile_edges.begin(), tile_edges.end());
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  edges.shrink_to_fit();
  return edges;
}

}  // namespace pavo_codegen::exchange
