// Self-checks of placement's allocator.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::place::tests {

using pavo_support::check;

// A compact-low arena serving phases of short-lived allocations on top of one
// long-lived block never climbs above the span that one phase needs when its
// allocations are packed one after another above the block.
PAVO_SCENARIO("place", randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("compact!"));
  for (std::uint32_t random_case = 0; random_case < 128; ++random_case) {
    const std::uint32_t limit = 0x100000;
    const std::uint32_t persistent = rng.inclusive<std::uint32_t>(1, 4096);
    Arena arena({AddressRange{0, limit}}, true);
    check(arena.allocate(persistent, 4, 0, 0xFFFFFFFF).has_value(),
          "assertion failed: arena.allocate(persistent, 4, 0, 0xFFFFFFFF)");
    std::uint32_t bound = persistent;

    const std::uint32_t phase_count = rng.inclusive<std::uint32_t>(2, 16);
    for (std::uint32_t phase = 1; phase <= phase_count; ++phase) {
      std::uint32_t cursor = persistent;
      const std::uint32_t allocation_count = rng.inclusive<std::uint32_t>(1, 8);
      for (std::uint32_t index = 0; index < allocation_count; ++index) {
        const std::uint32_t alignment = std::uint32_t{1} << rng.inclusive<std::uint32_t>(2, 10);
        const std::uint32_t bytes = rng.inclusive<std::uint32_t>(1, 16 * 1024);
        const std::optional<std::uint32_t> aligned = align_up(cursor, alignment);
        check(aligned.has_value(), "assertion failed: align_up(cursor, alignment)");
        cursor = *aligned + bytes;
        check(arena.allocate(bytes, alignment, phase, phase).has_value(),
              "assertion failed: arena.allocate(bytes, alignment, phase, phase)");
      }
      bound = std::max(bound, cursor);
    }
    check(arena.maximum_cursor() <= bound, "assertion failed: arena.maximum_cursor() <= bound");
  }
}

}  // namespace pavo_codegen::place::tests
