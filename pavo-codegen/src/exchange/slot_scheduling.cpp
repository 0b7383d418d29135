// Slot scheduling of one phase's chunks. The chunks are issued in priority
// order among those whose prerequisites (memory_hazards.hpp) are issued:
// greater endpoint pressure first, then more destinations, more words, the
// lower source tile and the lower position. Each takes the lowest slot at or
// above every endpoint's first free slot and above its prerequisites' slots
// that is free on all its endpoints. Cost: O(chunks log chunks) for the
// order, plus per chunk its endpoints times the 64-slot words searched.

#include "pavo_codegen/exchange/slot_scheduling.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "pavo_support/bulk_allocator.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "phase_chunks.hpp"
#include "slot_occupancy.hpp"

namespace pavo_codegen::exchange {

namespace {

using Positions = pavo_support::BulkVector<std::size_t>;

// The scheduling priority of a chunk; greater is issued first. The position
// is part of it, so no two chunks tie.
struct SlotPriority {
  std::size_t endpoint_pressure = 0;
  std::size_t destination_count = 0;
  std::uint32_t words = 0;
  std::uint16_t source = 0;  // reversed: a lower tile ranks higher
  std::size_t position = 0;  // reversed: a lower position ranks higher

  friend bool operator<(const SlotPriority& left, const SlotPriority& right) {
    return std::tie(left.endpoint_pressure, left.destination_count, left.words, right.source, right.position) <
           std::tie(right.endpoint_pressure, right.destination_count, right.words, left.source, left.position);
  }
};

// Per tile, how many chunk endpoints it is: sources first, then every
// destination entry.
Positions tile_pressure(const PhaseChunks& transfers, std::uint16_t tile_count) {
  Positions pressure(tile_count, 0);
  const auto count = [&](std::uint16_t tile) {
    pavo_support::expect(tile < tile_count, "chunk tile lies below the tile count");
    ++pressure[tile];
  };
  for (std::size_t position = 0; position < transfers.size(); ++position) count(transfers[position].source);
  for (const ChunkDestination& destination : transfers.all_destinations()) count(destination.tile);
  return pressure;
}

SlotPriority priority_of(const PhaseChunks& transfers, const Positions& pressure, std::size_t position) {
  const ChunkRecord& transfer = transfers[position];
  std::size_t endpoint_pressure = 0;
  for (const std::uint16_t tile : transfers.tiles(position)) endpoint_pressure += pressure[tile];
  return {endpoint_pressure, transfer.destination_count, transfer.words, transfer.source, position};
}

// Every chunk's dependents and prerequisites, each chunk's list a slice of
// one flat array (in ascending order, as the edges come), so that a phase of
// many chunks holds two arrays rather than two lists per chunk.
class HazardLists {
 public:
  HazardLists(Positions dependent_starts, Positions dependents, Positions prerequisite_starts, Positions prerequisites)
      : dependent_starts_(std::move(dependent_starts)),
        dependents_(std::move(dependents)),
        prerequisite_starts_(std::move(prerequisite_starts)),
        prerequisites_(std::move(prerequisites)) {}

  [[nodiscard]] std::span<const std::size_t> dependents(std::size_t position) const {
    return slice(dependent_starts_, dependents_, position);
  }
  [[nodiscard]] std::span<const std::size_t> prerequisites(std::size_t position) const {
    return slice(prerequisite_starts_, prerequisites_, position);
  }

 private:
  static std::span<const std::size_t> slice(const Positions& starts, const Positions& items, std::size_t position) {
    return std::span<const std::size_t>(items).subspan(starts[position], starts[position + 1] - starts[position]);
  }

  Positions dependent_starts_;
  Positions dependents_;
  Positions prerequisite_starts_;
  Positions prerequisites_;
};

// The lists of `edges` (ascending, every position below `count`); the edges
// are released once counted and placed.
HazardLists hazard_lists(HazardEdges edges, std::size_t count) {
  Positions dependent_starts(count + 1, 0);
  Positions prerequisite_starts(count + 1, 0);
  for (const HazardEdge& edge : edges) {
    pavo_support::expect(edge.before < count && edge.after < count, "hazard edge names a chunk of the phase");
    ++dependent_starts[edge.before + 1];
    ++prerequisite_starts[edge.after + 1];
  }
  for (std::size_t position = 0; position < count; ++position) {
    dependent_starts[position + 1] += dependent_starts[position];
    prerequisite_starts[position + 1] += prerequisite_starts[position];
  }
  Positions dependents(edges.size());
  Positions prerequisites(edges.size());
  Positions dependent_next(dependent_starts.begin(), dependent_starts.end() - 1);
  Positions prerequisite_next(prerequisite_starts.begin(), prerequisite_starts.end() - 1);
  for (const HazardEdge& edge : edges) {
    dependents[dependent_next[edge.before]++] = edge.after;
    prerequisites[prerequisite_next[edge.after]++] = edge.before;
  }
  return HazardLists(std::move(dependent_starts), std::move(dependents), std::move(prerequisite_starts),
                     std::move(prerequisites));
}

}  // namespace

std::vector<std::vector<std::size_t>> schedule_slots(std::span<const PendingTransfer> transfers,
                                                     std::uint16_t tile_count) {
  HazardScratch scratch;
  const SlotSchedule schedule = schedule_slot_order(PhaseChunks(transfers), tile_count, scratch);
  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(schedule.slot_count());
  for (std::size_t slot = 0; slot < schedule.slot_count(); ++slot) {
    const std::span<const std::size_t> positions = schedule.slot(slot);
    slots.emplace_back(positions.begin(), positions.end());
  }
  return slots;
}

SlotSchedule schedule_slot_order(const PhaseChunks& transfers, std::uint16_t tile_count, HazardScratch& scratch) {
  const std::size_t count = transfers.size();
  const Positions pressure = tile_pressure(transfers, tile_count);

  const HazardLists hazards = hazard_lists(memory_dependency_list(transfers, tile_count, scratch), count);
  Positions unmet(count, 0);
  for (std::size_t position = 0; position < count; ++position) unmet[position] = hazards.prerequisites(position).size();

  // Issue order: the greatest ready priority first; a chunk becomes ready
  // once every chunk it must follow has been issued. No two priorities tie,
  // so the heap's pops do not depend on how it was built.
  pavo_support::BulkVector<SlotPriority> ready;
  for (std::size_t position = 0; position < count; ++position) {
    if (unmet[position] == 0) ready.push_back(priority_of(transfers, pressure, position));
  }
  std::make_heap(ready.begin(), ready.end());
  Positions issue_order;
  issue_order.reserve(count);
  while (!ready.empty()) {
    std::pop_heap(ready.begin(), ready.end());
    const std::size_t position = ready.back().position;
    ready.pop_back();
    issue_order.push_back(position);
    for (const std::size_t dependent : hazards.dependents(position)) {
      if (--unmet[dependent] == 0) {
        ready.push_back(priority_of(transfers, pressure, dependent));
        std::push_heap(ready.begin(), ready.end());
      }
    }
  }
  pavo_support::expect(issue_order.size() == count, "issue order holds every chunk");

  // Each chunk takes the lowest slot at or above the first free slot of every
  // endpoint and above the slots of its prerequisites that is free on all its
  // endpoints.
  SlotOccupancy occupancy(tile_count);
  Positions assigned(count, std::numeric_limits<std::size_t>::max());
  std::size_t slot_count = 0;
  for (const std::size_t position : issue_order) {
    const EndpointTiles tiles = transfers.tiles(position);
    std::size_t slot = 0;
    for (const std::uint16_t tile : tiles) slot = std::max(slot, occupancy.first_free(tile));
    for (const std::size_t prerequisite : hazards.prerequisites(position)) {
      slot = std::max(slot, pavo_support::saturating_add(assigned[prerequisite], std::size_t{1}));
    }
    slot = occupancy.first_common_free(tiles, slot);
    for (const std::uint16_t tile : tiles) occupancy.mark(tile, slot);
    assigned[position] = slot;
    slot_count = std::max(slot_count, slot + 1);
  }

  // The chunks slot by slot, each slot's in the order they were placed.
  SlotSchedule schedule;
  schedule.starts.assign(slot_count + 1, 0);
  for (const std::size_t slot : assigned) ++schedule.starts[slot + 1];
  for (std::size_t slot = 0; slot < slot_count; ++slot) schedule.starts[slot + 1] += schedule.starts[slot];
  schedule.positions.resize(count);
  Positions next(schedule.starts.begin(), schedule.starts.end() - 1);
  for (const std::size_t position : issue_order) schedule.positions[next[assigned[position]]++] = position;
  return schedule;
}

}  // namespace pavo_codegen::exchange
