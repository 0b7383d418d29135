#pragma once
// Read access to an arena's internal lists, inside the place module (the
// out-of-memory event shows the free ranges and live allocations) and for the
// unit tests. Users of an arena ask it only for addresses, its maximum cursor
// and its unused ranges.

#include <vector>

#include "pavo_codegen/place/arena.hpp"

namespace pavo_codegen::place {

struct ArenaInspection {
  // The ranges the arena was created over, in the given order.
  [[nodiscard]] static const std::vector<AddressRange>& ranges(const Arena& arena) noexcept { return arena.ranges_; }
  // The free ranges: the creation list until the first change, then ascending.
  [[nodiscard]] static const std::vector<AddressRange>& free(const Arena& arena) noexcept { return arena.free_; }
  // The live allocations in the order they were made.
  [[nodiscard]] static const std::vector<ActiveAllocation>& active(const Arena& arena) noexcept {
    return arena.active_;
  }
  // Every range ever handed out, in the order handed out.
  [[nodiscard]] static const std::vector<AddressRange>& occupied(const Arena& arena) noexcept {
    return arena.occupied_;
  }
  [[nodiscard]] static bool compact_low(const Arena& arena) noexcept { return arena.compact_low_; }
};

}  // namespace pavo_codegen::place
