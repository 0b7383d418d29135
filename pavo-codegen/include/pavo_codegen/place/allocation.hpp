#pragma once
// Tile allocation's vocabulary: one request to a tile's lifetime arena, and
// the memory element (the granule of a tile's memory) that storage needing
// distinct elements is rounded up to and aligned at.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/place/lifetimes.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::place {

// Memory element of the standard range and of the interleaved region.
inline constexpr std::uint32_t STANDARD_MEMORY_ELEMENT = 0x4000;
inline constexpr std::uint32_t INTERLEAVED_MEMORY_ELEMENT = 0x8000;

// One allocation asked of an arena: storage classes or a whole iterated group,
// live over `lifetime`; each class (by its root's shard position) is placed at
// the base + its offset.
struct AllocationRequest {
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> assignments;  // (root, offset)

  PAVO_RECORD(AllocationRequest, lifetime, bytes, alignment, assignments)
};

// The memory element size of the first listed shard's memory class: 0x8000
// for Pavo21Interleaved, 0x4000 for Pavo21Standard. `members` are positions
// in the program's shards; an empty list or a position beyond the shards is a
// broken invariant (throws).
[[nodiscard]] std::uint32_t memory_element_size(const low::LowProgram& program,
                                                std::span<const std::size_t> members);

}  // namespace pavo_codegen::place
