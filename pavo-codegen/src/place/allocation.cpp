// Tile allocation: turns one tile's storage classes and iterated groups into
// arena requests and writes every member's address.
//
// Per tile: the iterated groups must use distinct classes; interleaved storage
// is packed from 0x80000 in a lowest-address arena; its end, rounded up to
// 32 KiB, bounds the interleaved tail that the best-fit standard arena gets
// after the caller's ranges. Per memory class the requests are the tile's
// iterated groups (one block of stride x members each, alignment without a
// floor) followed by its other live classes in ascending root order
// (alignment at least 4), stably sorted by (first event, last event), so that
// equal lifetimes keep groups first and then lower roots first. The first
// request that finds no room emits one error-level event and ends the run.
// Cost: linear in the tile's classes and groups per class, times the arena's
// linear scans.

#include "pavo_codegen/place/allocation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"
#include "arena_inspection.hpp"
#include "placement_steps.hpp"

namespace pavo_codegen::place {

namespace {

namespace diag = pavo_support::diag;

// One shared error for every sum, product or cast that leaves u32 range, and for
// `allocation_bytes` called on an empty member list.
const PlacementError kOverflow = PlacementError::Overflow{};

mid::MemoryClass memory_class_of(const low::LowShard& shard) { return shard.tensor_type.format.layout.memory_class; }

// Maps a shard to the root of its storage class; a shard beyond `root_of_member` fails the
// expectation.
std::size_t root_of(const PlacementTables& tables, low::LowShardId shard) {
  pavo_support::expect(shard.index() < tables.root_of_member.size(),
                       "placement: iterated input names a shard beyond the program's shards");
  return tables.root_of_member[shard.index()];
}

// Storage classes are keyed by root; a root with no class fails the expectation.
const StorageClass& class_at(const PlacementTables& tables, std::size_t root) {
  const auto found = tables.classes.find(root);
  pavo_support::expect(found != tables.classes.end(), "placement: missing storage class");
  return found->second;
}

// The arena's free ranges and live allocations, for the diagnostic event.
diag::Fields arena_fields(const Arena& arena) {
  return {diag::debug_field("free", ArenaInspection::free(arena)),
          diag::debug_field("active", ArenaInspection::active(arena))};
}

// The one event of placement: a request that finds no room in its arena.
void report_no_fit(const low::LowProgram& program, const PlacementTables& tables, std::uint16_t tile,
                   mid::MemoryClass memory_class, const AllocationRequest& request, const Arena& arena) {
  diag::event(diag::Level::Error, "pavo_codegen::place", "tile allocation does not fit", [&] {
    // Fields: tile, memory class, the request's size, alignment and lifetime, then the arena's
    // free and live ranges, then the tensor type of one class member.
    diag::Fields fields{
        diag::field("tile", tile),
        diag::debug_field("class", memory_class),
        diag::field("bytes", request.bytes),
        diag::field("alignment", request.alignment),
        diag::field("first", request.lifetime.first),
        diag::field("last", request.lifetime.last),
    };
    for (diag::Field& field : arena_fields(arena)) fields.push_back(std::move(field));
    // The representative of the first assignment's class: its lowest member.
    const std::size_t root = request.assignments.front().first;
    fields.push_back(diag::debug_field("tensor_type",
                                       shard_at(program, class_at(tables, root).members.front()).tensor_type));
    return fields;
  });
}

// The request of one iterated group: stride x members bytes, member i at
// offset stride x i, live over all its members' lifetimes.
std::expected<AllocationRequest, PlacementError> group_request(const low::LowProgram& program,
                                                               const PlacementTables& tables,
                                                               const IteratedGroup& group,
                                                               const std::vector<std::size_t>& roots) {
  // The group's alignment is the largest of its own and every member class's alignment, with no
  // floor of 4 as class requests have.
  std::uint32_t alignment = group.alignment;
  for (const std::size_t root : roots) {
    const StorageClass& storage_class = class_at(tables, root);
    alignment = std::max(alignment, allocation_alignment(program, storage_class.members, storage_class.requirement));
  }
  for (const std::size_t root : roots) {
    const StorageClass& storage_class = class_at(tables, root);
    const std::expected<std::uint32_t, PlacementError> needed =
        allocation_bytes(program, storage_class.members, storage_class.requirement);
    if (!needed) return std::unexpected(needed.error());
    // Each member class must fit within one stride: with stride 64, a class needing 80 bytes gives
    // IteratedStride.
    if (*needed > group.stride) return std::unexpected(PlacementError::IteratedStride{});
  }
  const std::optional<std::uint32_t> count = pavo_support::checked_cast<std::uint32_t>(roots.size());
  if (!count) return std::unexpected(kOverflow);
  // Three members at stride 64 need one block of 192 bytes.
  const std::optional<std::uint32_t> bytes = pavo_support::checked_mul(group.stride, *count);
  if (!bytes) return std::unexpected(kOverflow);

  // The lifetime starts empty and is widened by each member's lifetime, so the block lives from
  // the earliest first to the latest last.
  AllocationRequest request{Lifetime{}, *bytes, alignment, {}};
  request.assignments.reserve(roots.size());
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::size_t root = roots[i];
    request.lifetime.include(class_at(tables, root).lifetime);
    const std::optional<std::uint32_t> offset = pavo_support::checked_mul(group.stride, i);
    if (!offset) return std::unexpected(kOverflow);
    // Member i sits at offset stride x i, so with stride 64 the offsets are 0, 64 and 128.
    request.assignments.emplace_back(root, *offset);
  }
  return request;
}

}  // namespace

std::uint32_t memory_element_size(const low::LowProgram& program, std::span<const std::size_t> members) {
  pavo_support::expect(!members.empty(), "memory_element_size needs at least one shard");
  // The element size follows the memory class of the first member only.
  return memory_class_of(shard_at(program, members.front())) == mid::MemoryClass::Pavo21Interleaved
             ? INTERLEAVED_MEMORY_ELEMENT
             : STANDARD_MEMORY_ELEMENT;
}

std::expected<std::uint32_t, PlacementError> checked_align_up(std::uint32_t value, std::uint32_t alignment) {
  const std::optional<std::uint32_t> aligned = align_up(value, alignment);
  if (!aligned) return std::unexpected(kOverflow);
  return *aligned;
}

std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const std::size_t> members,
                                                              const Requirement& requirement) {
  if (members.empty()) return std::unexpected(kOverflow);
  // The size is the largest member's storage plus the access tail. Members of 100 and 120 bytes
  // with a tail of 8 need 128 before any element rounding.
  std::uint32_t bytes = 0;
  for (const std::size_t member : members) {
    const std::expected<std::uint32_t, storage::StorageError> stored =
        storage::shard_storage_bytes(shard_at(program, member));
    // A storage error from any member ends the computation, wrapped as a placement error.
    if (!stored) return std::unexpected(PlacementError(stored.error()));
    const std::optional<std::uint32_t> with_tail = pavo_support::checked_add(*stored, requirement.access_tail);
    if (!with_tail) return std::unexpected(kOverflow);
    bytes = std::max(bytes, *with_tail);
  }
  // Rounding up to whole memory elements applies only when the requirement asks for a distinct
  // element.
  if (!requirement.distinct_element) return bytes;
  return checked_align_up(bytes, memory_element_size(program, members));
}

std::uint32_t allocation_alignment(const low::LowProgram& program, std::span<const std::size_t> members,
                                   const Requirement& requirement) {
  // Without a distinct element the requirement's alignment is used as is; with one it is at least
  // the element size.
  if (!requirement.distinct_element) return requirement.alignment;
  return std::max(requirement.alignment, memory_element_size(program, members));
}

Status assign_members(std::map<low::LowShardId, std::uint32_t>& addresses, std::span<const std::size_t> members,
                      std::uint32_t address) {
  for (const std::size_t member : members) {
    // Every member of a class gets the same address; `insert_or_assign` lets a later assignment
    // overwrite an earlier one for the same shard.
    const std::optional<std::uint32_t> index = pavo_support::checked_cast<std::uint32_t>(member);
    if (!index) return std::unexpected(kOverflow);
    addresses.insert_or_assign(low::LowShardId::from_index(*index), address);
  }
  return {};
}

void index_by_tile(const low::LowProgram& program, PlacementTables& tables) {
  // Both indexes are reset to one empty list per tile, so stale entries from an earlier run do not
  // survive.
  tables.tile_groups.assign(program.tile_count, {});
  tables.tile_roots.assign(program.tile_count, {});
  for (std::size_t position = 0; position < tables.iterated.size(); ++position) {
    const std::uint16_t tile = tables.iterated[position].tile;
    // Groups on a tile beyond the tile count are dropped and never allocated; kept groups stay in
    // their order in `iterated`.
    if (tile < program.tile_count) tables.tile_groups[tile].push_back(position);
  }
  // Classes whose representative lies beyond the tile count belong to no
  // tile's pass and get no address.
  for (const auto& [root, storage_class] : tables.classes) {
    const std::uint16_t tile = shard_at(program, storage_class.members.front()).tile;
    if (tile < program.tile_count) tables.tile_roots[tile].push_back(root);
  }
}

std::expected<std::set<std::size_t>, PlacementError> grouped_roots(const PlacementTables& tables,
                                                                   std::uint16_t tile) {
  std::set<std::size_t> grouped;
  // A tile without an index entry has no groups, so the set comes back empty.
  if (tile >= tables.tile_groups.size()) return grouped;
  for (const std::size_t position : tables.tile_groups[tile]) {
    for (const low::LowShardId shard : tables.iterated[position].shards) {
      // A class that appears twice, in one group or across two groups on the same tile, gives
      // IteratedOverlap.
      if (!grouped.insert(root_of(tables, shard)).second) return std::unexpected(PlacementError::IteratedOverlap{});
    }
  }
  return grouped;
}

std::expected<std::vector<AllocationRequest>, PlacementError> class_requests(const low::LowProgram& program,
                                                                             const PlacementTables& tables,
                                                                             std::uint16_t tile,
                                                                             mid::MemoryClass memory_class,
                                                                             const std::set<std::size_t>& grouped) {
  std::vector<AllocationRequest> requests;
  if (tile >= tables.tile_groups.size()) return requests;

  for (const std::size_t position : tables.tile_groups[tile]) {
    const IteratedGroup& group = tables.iterated[position];
    pavo_support::expect(!group.shards.empty(), "placement: iterated group without shards");
    std::vector<std::size_t> roots;
    roots.reserve(group.shards.size());
    // Roots are resolved before the class filter, so the bounds check in `root_of` runs for every
    // group in both passes.
    for (const low::LowShardId shard : group.shards) roots.push_back(root_of(tables, shard));
    // The other class's pass allocates the group.
    if (memory_class_of(shard_at(program, group.shards.front().index())) != memory_class) continue;
    std::expected<AllocationRequest, PlacementError> request = group_request(program, tables, group, roots);
    if (!request) return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }

  for (const std::size_t root : tables.tile_roots[tile]) {
    const StorageClass& storage_class = class_at(tables, root);
    if (memory_class_of(shard_at(program, storage_class.members.front())) != memory_class) continue;
    // Grouped classes are placed through their group's block. Classes whose lifetime was never
    // seen get no request and so no address.
    if (grouped.contains(root) || !storage_class.lifetime.seen) continue;
    const std::expected<std::uint32_t, PlacementError> bytes =
        allocation_bytes(program, storage_class.members, storage_class.requirement);
    if (!bytes) return std::unexpected(bytes.error());
    const std::uint32_t alignment =
        std::max(allocation_alignment(program, storage_class.members, storage_class.requirement), std::uint32_t{4});
    requests.push_back(AllocationRequest{storage_class.lifetime, *bytes, alignment, {{root, 0}}});
  }

  // Requests are ordered by first event and then last event. The arena frees only allocations
  // ending before each request's first event, so requests must arrive in ascending first order.
  std::stable_sort(requests.begin(), requests.end(), [](const AllocationRequest& a, const AllocationRequest& b) {
    return std::tie(a.lifetime.first, a.lifetime.last) < std::tie(b.lifetime.first, b.lifetime.last);
  });
  return requests;
}

Status allocate_tile_class(const low::LowProgram& program, const PlacementTables& tables, std::uint16_t tile,
                           mid::MemoryClass memory_class, const std::set<std::size_t>& grouped, Arena& arena,
                           std::map<low::LowShardId, std::uint32_t>& addresses) {
  const std::expected<std::vector<AllocationRequest>, PlacementError> requests =
      class_requests(program, tables, tile, memory_class, grouped);
  if (!requests) return std::unexpected(requests.error());
  for (const AllocationRequest& request : *requests) {
    const std::optional<std::uint32_t> base =
        arena.allocate(request.bytes, request.alignment, request.lifetime.first, request.lifetime.last);
    if (!base) {
      report_no_fit(program, tables, tile, memory_class, request, arena);
      // The first failure ends the pass; addresses already written for earlier requests stay in
      // the map.
      return std::unexpected(PlacementError::OutOfMemory{tile, memory_class, request.bytes});
    }
    for (const auto& [root, offset] : request.assignments) {
      // Each class in the request is placed at the block's base plus its offset.
      const std::optional<std::uint32_t> address = pavo_support::checked_add(*base, offset);
      if (!address) return std::unexpected(kOverflow);
      if (Status assigned = assign_members(addresses, class_at(tables, root).members, *address); !assigned) {
        return assigned;
      }
    }
  }
  return {};
}

std::expected<std::vector<AddressRange>, PlacementError> allocate_tile(
    const low::LowProgram& program, const PlacementTables& tables, std::uint16_t tile,
    const std::vector<AddressRange>& standard_ranges, std::map<low::LowShardId, std::uint32_t>& addresses) {
  // The grouped set is computed once and shared by both passes. Each group is then allocated only
  // by the pass of its memory class, and its classes are skipped as individual requests in both.
  const std::expected<std::set<std::size_t>, PlacementError> grouped = grouped_roots(tables, tile);
  if (!grouped) return std::unexpected(grouped.error());

  // Interleaved data is placed first, in an arena that prefers the lowest address. Its highest end
  // bounds the tail of the region that standard data may use.
  Arena interleaved({AddressRange{PAVO21_INTERLEAVED_MEMORY_BASE, PAVO21_INTERLEAVED_REGION_LIMIT}}, true);
  if (Status placed = allocate_tile_class(program, tables, tile, mid::MemoryClass::Pavo21Interleaved, *grouped,
                                          interleaved, addresses);
      !placed) {
    return std::unexpected(placed.error());
  }

  // Interleaved use is counted in whole elements; standard data may take the rest.
  const std::expected<std::uint32_t, PlacementError> boundary =
      checked_align_up(interleaved.maximum_cursor(), INTERLEAVED_MEMORY_ELEMENT);
  if (!boundary) return std::unexpected(boundary.error());
  if (*boundary > PAVO21_INTERLEAVED_REGION_LIMIT) {
    // The reported size is measured from the interleaved base to the rounded boundary.
    return std::unexpected(PlacementError::OutOfMemory{tile, mid::MemoryClass::Pavo21Interleaved,
                                                       *boundary - PAVO21_INTERLEAVED_MEMORY_BASE});
  }

  std::vector<AddressRange> ranges = standard_ranges;
  ranges.push_back(AddressRange{*boundary, PAVO21_INTERLEAVED_REGION_LIMIT});  // even when empty
  // The standard arena picks the tightest fit over the caller's ranges and the interleaved tail.
  Arena standard(std::move(ranges), false);
  if (Status placed = allocate_tile_class(program, tables, tile, mid::MemoryClass::Pavo21Standard, *grouped,
                                          standard, addresses);
      !placed) {
    return std::unexpected(placed.error());
  }
  // The result is the standard ranges minus every span any standard allocation occupied during
  // this pass.
  return standard.unused_ranges();
}

}  // namespace pavo_codegen::place
