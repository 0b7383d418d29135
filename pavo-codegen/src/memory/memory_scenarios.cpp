// Self-check of the stand-alone tile memory map.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pavo_codegen/memory/tile_memory_map.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::memory::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;

// A fixed reservation followed by random aligned, guarded requests: every
// granted allocation is aligned and as large as asked, and no two reserved
// ranges overlap.
PAVO_SCENARIO("memory", randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  // A fixed tag seeds the generator, so the 128 cases below are drawn from the same seed each
  // time.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("memory"));
  for (std::uint32_t random_case = 0; random_case < 128; ++random_case) {
    TileMemoryMap map;
    // The fixed block 0x50000..0x58000 lies inside the request bounds 0x4C000..0xE8000, so random
    // requests have to be placed around it.
    expect_ok(map.reserve("fixed", MemoryRange{0x50000, 0x58000}), "map.reserve(\"fixed\", 0x50000..0x58000)");

    const std::uint64_t request_count = rng.inclusive<std::uint64_t>(1, 24);
    for (std::uint64_t index = 0; index < request_count; ++index) {
      // Alignment is a power of two from 4 to 16384, and end alignment one from 1 to 16384, so
      // both always pass allocate's single-bit check.
      const std::uint32_t alignment = std::uint32_t{1} << rng.inclusive<std::uint32_t>(2, 14);
      // Payload sizes are multiples of 4 from 4 to 4096 bytes, so bytes is never 0.
      const std::uint32_t bytes = 4 * rng.inclusive<std::uint32_t>(1, 1024);
      const std::uint32_t end_alignment = std::uint32_t{1} << rng.inclusive<std::uint32_t>(0, 14);
      const std::uint32_t guard_after = rng.inclusive<std::uint32_t>(0, 64);
      const MemoryRequest request{"random", bytes, alignment, MemoryRange{0x4C000, 0xE8000}, end_alignment,
                                  guard_after};
      const auto allocation = map.allocate(request);
      // A request that finds no room is skipped; only granted allocations are checked.
      if (!allocation) continue;
      check(allocation->range.start % alignment == 0, "assertion failed: allocation.range.start % alignment == 0");
      // The payload range excludes the guard and end padding, so it must equal bytes exactly,
      // while the reserved range may be longer.
      check_eq(allocation->range.end - allocation->range.start, bytes,
               "allocation.range.end - allocation.range.start == bytes");
    }

    std::vector<MemoryRange> reserved;
    // Overlap is judged on the reserved ranges, guards and padding included, and the fixed
    // reservation is among them.
    for (const MemoryAllocation& allocation : map.allocations()) reserved.push_back(allocation.reserved);
    std::sort(reserved.begin(), reserved.end(),
              [](const MemoryRange& left, const MemoryRange& right) { return left.start < right.start; });
    // Once the ranges are sorted by start, checking adjacent pairs is enough: each end must not
    // pass the next start.
    for (std::size_t i = 1; i < reserved.size(); ++i) {
      check(reserved[i - 1].end <= reserved[i].start, "assertion failed: pair[0].end <= pair[1].start");
    }
  }
}

}  // namespace pavo_codegen::memory::tests
