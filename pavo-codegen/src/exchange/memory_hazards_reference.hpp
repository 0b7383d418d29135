#pragma once
// The memory hazards of a phase found by sweeping every tile's whole access
// list: the reference that the tests hold memory_dependency_list to.

#include <cstdint>
#include <span>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"

namespace pavo_codegen::exchange {

// memory_dependency_list's edges, every tile's accesses swept as one list.
[[nodiscard]] std::vector<HazardEdge> memory_dependency_list_reference(std::span<const PendingTransfer> transfers,
                                                                       std::uint16_t tile_count);

}  // namespace pavo_codegen::exchange
