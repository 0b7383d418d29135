/*
 * Checks the placement helpers against worked numbers: align_up rounding, the Arena that hands out
 * aligned addresses to requests living between a first and a last event, and uncovered_ranges.
 * Each Arena request first releases the allocations whose last event falls before its first event,
 * then picks a free range either by lowest address (compact low) or by the smallest leftover (best
 * fit). Released storage returns to a free list that is merged only once something is released,
 * while every address ever handed out stays recorded as occupied. The unused ranges are the
 * arena's ranges with the occupied parts cut out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "place/arena_inspection.hpp"
#include "place/uncovered_ranges.hpp"

// Readable failure output.
namespace pavo_support {
// GoogleTest finds PrintTo through argument-dependent lookup in the value's own namespace, so each
// overload must sit in the namespace of the type it prints.
void PrintTo(const AddressRange& value, std::ostream* out) { *out << debug_text(value); }
}  // namespace pavo_support
namespace pavo_codegen::place {
void PrintTo(const ActiveAllocation& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
}  // namespace pavo_codegen::place

namespace {

using pavo_codegen::place::ActiveAllocation;
using pavo_codegen::place::AddressRange;
using pavo_codegen::place::align_up;
using pavo_codegen::place::Arena;
using pavo_codegen::place::ArenaInspection;
using pavo_codegen::place::uncovered_ranges;
using Ranges = std::vector<AddressRange>;

// 0x12345 rounds up to 0x18000, the next multiple of 0x8000 above 0x10000. Alignments 0 and 1
// leave the value as it is, a non-power-of-two alignment such as 12 gives nothing, and any result
// past 0xFFFFFFFF gives nothing.
TEST(PlaceAlignUp, RoundsUpOrReportsOverflow) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases{
      {0x12345, 0x8000, 0x18000},    {0x18000, 0x8000, 0x18000},  {7, 0, 7},
      {7, 1, 7},                     {0xFFFFFFF0, 0x100, std::nullopt}, {0xFFFFFF00, 0x100, 0xFFFFFF00},
      {8, 12, std::nullopt},         {1, 0x80000000, 0x80000000}, {0x80000001, 0x80000000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
}

// One request to the arena and the address it must get (nothing when it
// must not fit).
struct Request {
  // first and last are the events during which the allocation stays live.
  std::uint32_t bytes;
  std::uint32_t alignment;
  std::uint32_t first;
  std::uint32_t last;
  // This is the address the request must get, or nothing when it must not fit.
  std::optional<std::uint32_t> expected;
};

struct ArenaCase {
  std::string name;
  Ranges ranges;
  bool compact_low;
  std::vector<Request> requests;
  // maximum, free and unused are checked only when set.
  std::optional<std::uint32_t> maximum;
  std::optional<Ranges> free;
  std::optional<Ranges> unused;
};

constexpr std::uint32_t kDataBase = 0x586E0;
constexpr std::uint32_t kInterleavedBase = 0x80000;
constexpr std::uint32_t kInterleavedLimit = 0xE8000;

// In the first case both 100-byte allocations end at event 10, so a request starting at event 11
// gets address 0 again. The second case shows that an allocation whose last event equals the
// request's first event is still live.
TEST(PlaceArena, WorkedExamples) {
  const std::vector<ArenaCase> cases{
      {"compact low reuses the released bottom",
       {{0, 0x100000}},
       true,
       {{100, 4, 0, 10, 0}, {100, 4, 0, 10, 100}, {50, 64, 11, 20, 0}},
       200,
       Ranges{{50, 0x100000}},
       std::nullopt},
      {"an allocation still live at the request's first event is kept",
       {{0, 0x1000}},
       true,
       {{16, 4, 0, 5, 0}, {16, 4, 5, 6, 16}, {16, 4, 6, 7, 0}},
       32,
       std::nullopt,
       std::nullopt},
      {"compact low takes the lowest address",
       {{0x1000, 0x2000}, {0x3000, 0x3100}},
       true,
       {{0x100, 4, 0, 0, 0x1000}},
       0x1100,
       Ranges{{0x1100, 0x2000}, {0x3000, 0x3100}},
       std::nullopt},
      {"best fit takes the tightest range",
       {{0x1000, 0x2000}, {0x3000, 0x3100}},
       false,
       {{0x100, 4, 0, 0, 0x3000}},
       0x3100,
       Ranges{{0x1000, 0x2000}},
       std::nullopt},
      {"best fit breaks an equal slack by the lower base, before the list position",
       {{0x3000, 0x3100}, {0x1000, 0x1100}},
       false,
       {{0x80, 4, 0, 0, 0x1000}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"alignment 0 places at the range start, 12 fits nowhere",
       {{0x1003, 0x2000}},
       true,
       {{0x10, 12, 0, 0, std::nullopt}, {0x10, 0, 0, 0, 0x1003}},
       0x1013,
       std::nullopt,
       std::nullopt},
      {"a request too large for every range fails and its expiry stands",
       {{0, 0x100}},
       true,
       {{0x80, 4, 0, 0, 0}, {0x200, 4, 1, 1, std::nullopt}},
       0x80,
       Ranges{{0, 0x100}},
       Ranges{{0x80, 0x100}}},
      {"touching initial ranges are not merged before the first release",
       {{kDataBase, kInterleavedBase}, {kInterleavedBase, kInterleavedLimit}},
       false,
       {{0x70000, 4, 0, 0, std::nullopt}},
       kDataBase,
       Ranges{{kDataBase, kInterleavedBase}, {kInterleavedBase, kInterleavedLimit}},
       Ranges{{kDataBase, kInterleavedBase}, {kInterleavedBase, kInterleavedLimit}}},
      {"the first release merges the whole free list",
       {{kDataBase, kInterleavedBase}, {kInterleavedBase, kInterleavedLimit}},
       false,
       {{16, 4, 0, 0, kDataBase}, {0x70000, 4, 1, 1, kDataBase}},
       kDataBase + 0x70000,
       Ranges{{kDataBase + 0x70000, kInterleavedLimit}},
       Ranges{{kDataBase + 0x70000, kInterleavedLimit}}},
      {"released storage counts as occupied",
       {{kDataBase, 0x80000}, {0x90000, kInterleavedLimit}},
       false,
       {{0x1000, 0x20000, 0, 0, 0x60000}, {0x2000, 0x20000, 1, 1, 0x60000}},
       0x62000,
       std::nullopt,
       Ranges{{kDataBase, 0x60000}, {0x62000, 0x80000}, {0x90000, kInterleavedLimit}}},
  };

  for (const ArenaCase& c : cases) {
    // SCOPED_TRACE adds the case name to every failure inside the loop.
    SCOPED_TRACE(c.name);
    Arena arena(c.ranges, c.compact_low);
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const Request& r = c.requests[i];
      EXPECT_EQ(arena.allocate(r.bytes, r.alignment, r.first, r.last), r.expected) << "request " << i;
    }
    if (c.maximum) {
      EXPECT_EQ(arena.maximum_cursor(), *c.maximum);
    }
    if (c.free) {
      // Comparing through debug_text makes a mismatch print both lists in that form.
      EXPECT_EQ(pavo_support::debug_text(ArenaInspection::free(arena)), pavo_support::debug_text(*c.free));
    }
    if (c.unused) {
      EXPECT_EQ(pavo_support::debug_text(arena.unused_ranges()), pavo_support::debug_text(*c.unused));
    }
  }
}

// The ranges keep their given order, and maximum_cursor starts at the first range's start
// (0x3000), not at the lowest one (0x1000). An empty range list throws InvariantViolation.
TEST(PlaceArena, NewArenaKeepsItsRangesAsGiven) {
  const Ranges ranges{{0x3000, 0x4000}, {0x1000, 0x2000}};
  const Arena arena(ranges, false);
  EXPECT_EQ(ArenaInspection::ranges(arena), ranges);
  EXPECT_EQ(ArenaInspection::free(arena), ranges);
  EXPECT_TRUE(ArenaInspection::active(arena).empty());
  EXPECT_TRUE(ArenaInspection::occupied(arena).empty());
  EXPECT_EQ(arena.maximum_cursor(), 0x3000U);
  EXPECT_EQ(arena.unused_ranges(), ranges);
  EXPECT_THROW(Arena({}, true), pavo_support::InvariantViolation);
}

// ActiveAllocation reads as (last event, address, bytes). The second request is aligned to 0x40,
// which leaves a gap between 0x10 and 0x40.
TEST(PlaceArena, TracksLiveAllocationsAndEverythingHandedOut) {
  Arena arena({{0, 0x1000}}, true);
  ASSERT_EQ(arena.allocate(0x10, 4, 1, 3), 0U);
  ASSERT_EQ(arena.allocate(0x20, 0x40, 2, 2), 0x40U);
  EXPECT_EQ(ArenaInspection::active(arena), (std::vector<ActiveAllocation>{{3, 0, 0x10}, {2, 0x40, 0x20}}));
  // Event 3 expires only the second allocation; the split pieces merge again.
  ASSERT_EQ(arena.allocate(0x8, 4, 3, 3), 0x10U);
  EXPECT_EQ(ArenaInspection::active(arena), (std::vector<ActiveAllocation>{{3, 0, 0x10}, {3, 0x10, 0x8}}));
  EXPECT_EQ(ArenaInspection::free(arena), (Ranges{{0x18, 0x1000}}));
  // Occupied keeps every handed-out block in allocation order, released ones included.
  EXPECT_EQ(ArenaInspection::occupied(arena), (Ranges{{0, 0x10}, {0x40, 0x60}, {0x10, 0x18}}));
  EXPECT_EQ(arena.unused_ranges(), (Ranges{{0x18, 0x40}, {0x60, 0x1000}}));
  // The maximum cursor is the highest end handed out: 0x40 + 0x20 = 0x60.
  EXPECT_EQ(arena.maximum_cursor(), 0x60U);
  EXPECT_EQ(pavo_support::debug_text(ArenaInspection::active(arena)), "[(3, 0, 16), (3, 16, 8)]");
}

// 0x100 bytes from 0xFFFFFF00 would end at 2^32, which a 32-bit end cannot hold, while 0xFF bytes
// end exactly at 0xFFFFFFFF.
TEST(PlaceArena, RejectsRequestsWhoseEndLeavesTheAddressRange) {
  Arena arena({{0xFFFFFF00, 0xFFFFFFFF}}, false);
  EXPECT_EQ(arena.allocate(0x100, 4, 0, 0), std::nullopt);
  EXPECT_EQ(arena.allocate(0xFF, 4, 0, 0), 0xFFFFFF00U);
}

// The cases cover overlapping covered parts, a covered part spanning two touching ranges, covered
// parts out of order, full coverage giving an empty list, and no coverage returning the ranges
// unchanged.
TEST(PlaceUncoveredRanges, CutsOccupiedPartsOutOfEveryRange) {
  struct Case {
    Ranges ranges;
    Ranges covered;
    Ranges expected;
  };
  const std::vector<Case> cases{
      // Two allocations of one place, the second made after the first was released.
      {{{kDataBase, 0x80000}, {0x90000, kInterleavedLimit}},
       {{0x60000, 0x61000}, {0x60800, 0x62000}},
       {{kDataBase, 0x60000}, {0x62000, 0x80000}, {0x90000, kInterleavedLimit}}},
      {{{0, 0x100}, {0x100, 0x200}}, {{0x80, 0x180}}, {{0, 0x80}, {0x180, 0x200}}},
      {{{0, 0x100}}, {{0x40, 0x50}, {0, 0x10}, {0x50, 0x60}}, {{0x10, 0x40}, {0x60, 0x100}}},
      {{{0, 0x100}}, {{0, 0x100}}, {}},
      {{{0x10, 0x20}}, {}, {{0x10, 0x20}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uncovered_ranges(c.ranges, c.covered), c.expected) << pavo_support::debug_text(c.covered);
  }
}

}  // namespace
