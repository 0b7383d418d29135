#pragma once
// The sweep that links the chunks of one tile's accesses: shared by memory
// hazards, which sweeps each cluster of overlapping accesses apart, and by
// its reference, which sweeps every tile's whole access list at once.

#include <algorithm>
#include <span>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"

namespace pavo_codegen::exchange::detail {

// Appends to `edges` the links between `accesses` (one tile's, in position
// order, a chunk's read before its writes): the memory is cut at every
// access boundary, and each segment remembers its last writer and the
// readers since, so only the nearest conflicting chunks are linked.
void sweep_dependencies(std::span<const TransferAccess> accesses, std::vector<HazardEdge>& edges);

// Appends one tile's links to a phase's `edges`, each once; `tile_edges` is
// left sorted.
template <typename Edges>
void append_tile_edges(std::vector<HazardEdge>& tile_edges, Edges& edges) {
  std::sort(tile_edges.begin(), tile_edges.end());
  tile_edges.erase(std::unique(tile_edges.begin(), tile_edges.end()), tile_edges.end());
  edges.insert(edges.end(), tile_edges.begin(), tile_edges.end());
}

// The phase's edges in ascending order, each once.
template <typename Edges>
void finish_edges(Edges& edges) {
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

}  // namespace pavo_codegen::exchange::detail
