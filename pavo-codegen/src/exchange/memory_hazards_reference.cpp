// The memory hazards of a phase swept over every tile's whole access list:
// each tile's memory is cut at every boundary of every access, whether or
// not the accesses overlap. The reference for memory_dependency_list, which
// sweeps each cluster of overlapping accesses apart with the same sweep.

#include "memory_hazards_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hazard_sweep.hpp"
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

}  // namespace

std::vector<HazardEdge> memory_dependency_list_reference(std::span<const PendingTransfer> transfers,
                                                         std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> accesses = accesses_per_tile(transfers, tile_count);
  std::vector<HazardEdge> edges;
  std::vector<HazardEdge> tile_edges;
  for (std::vector<TransferAccess>& tile_accesses : accesses) {
    tile_edges.clear();
    detail::sweep_dependencies(tile_accesses, tile_edges);
    // Each tile's accesses are released once swept.
    std::vector<TransferAccess>().swap(tile_accesses);
    detail::append_tile_edges(tile_edges, edges);
  }
  detail::finish_edges(edges);
  return edges;
}

}  // namespace pavo_codegen::exchange
