// The ranges an arena is created over: overlapping or repeated ranges would
// let it hand out overlapping live allocations, so they are refused; touching
// ranges are kept apart as given.

#include <gtest/gtest.h>

#include <vector>

#include "pavo_codegen/place/arena.hpp"
#include "pavo_support/error.hpp"

namespace {

using pavo_codegen::place::AddressRange;
using pavo_codegen::place::Arena;
using Ranges = std::vector<AddressRange>;

TEST(PlaceArenaRanges, OverlappingOrRepeatedRangesAreRefused) {
  struct Case {
    const char* name;
    Ranges ranges;
    bool accepted;
  };
  const Case cases[] = {
      {"overlapping", {{0, 100}, {50, 150}}, false},
      {"repeated", {{0, 100}, {0, 100}}, false},
      {"overlapping, given in descending order", {{50, 150}, {0, 100}}, false},
      {"one inside another", {{0, 100}, {10, 20}}, false},
      {"overlapping a range that is not its neighbour by start", {{0, 100}, {200, 300}, {90, 210}}, false},
      {"overlapping behind a range nested in the first", {{0, 100}, {10, 20}, {50, 60}}, false},
      {"an empty range repeated", {{5, 5}, {5, 5}}, false},
      {"touching", {{0, 100}, {100, 200}}, true},
      {"apart, in any order", {{300, 400}, {0, 100}, {100, 200}}, true},
      {"an empty range holds no byte of its neighbour", {{0, 100}, {100, 100}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(Arena(c.ranges, true));
    } else {
      EXPECT_THROW(Arena(c.ranges, true), pavo_support::InvariantViolation);
      EXPECT_THROW(Arena(c.ranges, false), pavo_support::InvariantViolation);
    }
  }
}

}  // namespace
