#pragma once
// The steps of placement, shared by the stage entry (placement.cpp), the
// constraint and lifetime passes (constraints.cpp, lifetimes.cpp) and tile
// allocation (allocation.cpp); declared here for the unit tests as well.
//
// Tables are keyed by shard positions (machine words). A storage class is the
// set of positions with one union-find root; its members share one allocation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/place/allocation.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_codegen/place/constraints.hpp"
#include "pavo_codegen/place/lifetimes.hpp"
#include "pavo_codegen/place/placement.hpp"

namespace pavo_codegen::place {

using Status = std::expected<void, PlacementError>;

// One storage class.
struct StorageClass {
  std::vector<std::size_t> members;  // ascending; the first is the representative
  Requirement requirement;           // merged over the members
  Lifetime lifetime;                 // merged over the members

  PAVO_RECORD(StorageClass, members, requirement, lifetime)
};

// The working tables of one placement run.
struct PlacementTables {
  DisjointSets sets;
  std::vector<IteratedGroup> iterated;          // in discovery order
  std::vector<Requirement> requirements;        // per shard
  std::vector<Lifetime> lifetimes;              // per shard
  std::vector<std::size_t> root_of_member;      // per shard
  std::map<std::size_t, StorageClass> classes;  // by root, ascending
  // Per tile below the program's tile count: the positions in `iterated` of
  // the tile's groups, in list order, and the roots of the classes whose
  // representative lies on the tile, ascending.
  std::vector<std::vector<std::size_t>> tile_groups;
  std::vector<std::vector<std::size_t>> tile_roots;
};

// ---- the stage (placement.cpp) ---------------------------------------------

// Everything placement decides before allocation: classes from aliases and
// repeat bindings, iterated groups, merged requirements and lifetimes, and
// the per-tile index. The first error, in the stage's order, is the result.
[[nodiscard]] std::expected<PlacementTables, PlacementError> prepare_tables(const low::LowProgram& program);

// ---- constraints (constraints.cpp) -----------------------------------------

// Sorted, disjoint (touching allowed), nonempty ranges inside the standard
// data range, at least one; otherwise OutOfMemory { tile 0, Pavo21Standard, 0 }.
[[nodiscard]] Status validate_standard_ranges(const std::vector<AddressRange>& ranges);

// Joins `a`'s and `b`'s classes, `a`'s root staying the root. InvalidAlias
// with the first of the pair that names no shard; IncompatibleAlias when the
// two lie on different tiles.
[[nodiscard]] Status checked_union(const low::LowProgram& program, DisjointSets& sets, low::LowShardId a,
                                   low::LowShardId b);

// Every Alias or WritableAlias shard, in program order, joined to its target.
[[nodiscard]] Status union_aliases(const low::LowProgram& program, DisjointSets& sets);

// Every repeat run of every work list, bodies included: carried and invariant
// bindings joined, each iterated input's first member joined to its argument
// and the input appended to `iterated` as a group.
[[nodiscard]] Status collect_repeat_constraints(const low::LowProgram& program, DisjointSets& sets,
                                                std::vector<IteratedGroup>& iterated);

// Raises `requirement`'s alignment and access tail to the operand's.
void apply_requirement(Requirement& requirement, const mid::OperandRequirement& operand);

// Per shard: what local copies and kernel runs (bodies included) need of it.
[[nodiscard]] std::vector<Requirement> collect_requirements(const low::LowProgram& program);

// Builds `root_of_member` and `classes` (members and merged requirements)
// from the sets and the per-shard requirements.
void build_classes(PlacementTables& tables);

// IncompatibleAlias when a class's members differ in tile or memory class.
[[nodiscard]] Status validate_alias_groups(const low::LowProgram& program,
                                           const std::map<std::size_t, StorageClass>& classes);

// ---- lifetimes (lifetimes.cpp) ---------------------------------------------

// Numbers one work item on `tile` from `counter` (its event), touching the
// shards it uses, and advances the counter past it (saturating).
void touch_work(const low::LowProgram& program, const low::TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes);

// Per shard: inputs at event 0, every work list numbered from event 1, each
// list's tile's output shards at the event after its last item, and every
// other untouched shard that is not Unmaterialized at event 0.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

// Every class's lifetime includes its members' lifetimes.
void merge_lifetimes(PlacementTables& tables);

// ---- tile allocation (allocation.cpp) --------------------------------------

// `value` aligned up to `alignment` (0 counts as 1); Overflow when the
// alignment is not a power of two or the result leaves 32 bits.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> checked_align_up(std::uint32_t value,
                                                                           std::uint32_t alignment);

// The largest member's storage plus the access tail; whole memory elements
// when the class needs distinct elements.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                                           std::span<const std::size_t> members,
                                                                           const Requirement& requirement);

// The requirement's alignment; at least one memory element when the class
// needs distinct elements.
[[nodiscard]] std::uint32_t allocation_alignment(const low::LowProgram& program,
                                                 std::span<const std::size_t> members,
                                                 const Requirement& requirement);

// Writes `address` for every member.
[[nodiscard]] Status assign_members(std::map<low::LowShardId, std::uint32_t>& addresses,
                                    std::span<const std::size_t> members, std::uint32_t address);

// Fills tile_groups and tile_roots.
void index_by_tile(const low::LowProgram& program, PlacementTables& tables);

// IteratedOverlap when two shards of the tile's groups share a class;
// otherwise the roots of all of them.
[[nodiscard]] std::expected<std::set<std::size_t>, PlacementError> grouped_roots(const PlacementTables& tables,
                                                                                 std::uint16_t tile);

// The tile's requests for one memory class, in allocation order: iterated
// groups first, then classes not in `grouped` whose lifetime was seen, stably
// sorted by (first, last).
[[nodiscard]] std::expected<std::vector<AllocationRequest>, PlacementError> class_requests(
    const low::LowProgram& program, const PlacementTables& tables, std::uint16_t tile,
    mid::MemoryClass memory_class, const std::set<std::size_t>& grouped);

// Allocates the tile's storage of one memory class in `arena`, writing every
// member's address.
[[nodiscard]] Status allocate_tile_class(const low::LowProgram& program, const PlacementTables& tables,
                                         std::uint16_t tile, mid::MemoryClass memory_class,
                                         const std::set<std::size_t>& grouped, Arena& arena,
                                         std::map<low::LowShardId, std::uint32_t>& addresses);

// Allocates one tile (interleaved, then standard) and returns its auxiliary ranges.
[[nodiscard]] std::expected<std::vector<AddressRange>, PlacementError> allocate_tile(
    const low::LowProgram& program, const PlacementTables& tables, std::uint16_t tile,
    const std::vector<AddressRange>& standard_ranges, std::map<low::LowShardId, std::uint32_t>& addresses);

// The shard at `index`; an index beyond the program's shards is a broken invariant.
[[nodiscard]] const low::LowShard& shard_at(const low::LowProgram& program, std::size_t index);

}  // namespace pavo_codegen::place
