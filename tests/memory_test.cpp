/*
 * These tests exercise TileMemoryMap. A new map holds one free range, [0x4C000, 0xE8000), with
 * exclusive ends. reserve cuts a fixed range out of it, and allocate places a request in the
 * lowest free range that fits once alignment, bounds, guard bytes and end alignment are applied.
 * The tests compare the ordered free() list and allocations() after each call, and check that the
 * failures tried leave both unchanged. The PrintTo overloads make gtest print addresses,
 * allocations and errors in their structural text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pavo_codegen/memory/tile_memory_map.hpp"
#include "pavo_support/debug_text.hpp"

// Readable failure output.
namespace pavo_support {
// gtest finds PrintTo by argument-dependent lookup, so each overload has to sit in the namespace
// of the type it prints.
void PrintTo(const AddressRange& value, std::ostream* out) { *out << debug_text(value); }
}  // namespace pavo_support
namespace pavo_codegen::memory {
void PrintTo(const MemoryAllocation& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
void PrintTo(const MemoryLayoutError& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
}  // namespace pavo_codegen::memory

namespace {

using pavo_codegen::memory::align_up;
using pavo_codegen::memory::MemoryAllocation;
using pavo_codegen::memory::MemoryLayoutError;
using pavo_codegen::memory::MemoryRange;
using pavo_codegen::memory::MemoryRequest;
using pavo_codegen::memory::TileMemoryMap;
using Ranges = std::vector<MemoryRange>;

// These bounds equal the new map's single free range, so a request using them can go anywhere
// free.
constexpr MemoryRange kWhole{0x4C000, 0xE8000};

// The name is fixed to "region" so that the expected errors can name it. The arguments follow
// MemoryRequest's field order after the name.
MemoryRequest request(std::uint32_t bytes, std::uint32_t alignment, MemoryRange bounds, std::uint32_t end_alignment,
                      std::uint32_t guard_after) {
  return MemoryRequest{"region", bytes, alignment, bounds, end_alignment, guard_after};
}

TEST(MemoryMap, NewMapHasOneFreeRange) {
  const TileMemoryMap map;
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0xE8000}}));
  EXPECT_TRUE(map.allocations().empty());
}

TEST(MemoryMap, ReserveCutsTheRangeOutAndRejectsOverlaps) {
  TileMemoryMap map;
  const auto fixed = map.reserve("fixed", {0x50000, 0x51000});
  ASSERT_TRUE(fixed.has_value());
  // An allocation records its name, its payload range and its reserved range. For a reservation
  // the two ranges are the same.
  EXPECT_EQ(*fixed, (MemoryAllocation{"fixed", {0x50000, 0x51000}, {0x50000, 0x51000}}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x51000, 0xE8000}}));

  // This copy is the reference that the failed reservations below must leave intact.
  const TileMemoryMap before = map;
  const auto assert_unchanged = [&] {
    EXPECT_EQ(map.free(), before.free());
    EXPECT_EQ(map.allocations(), before.allocations());
  };
  // A duplicate, a straddling range and a range below the free space all report Overlap with the
  // requested bounds, not Invalid.
  EXPECT_EQ(map.reserve("again", {0x50000, 0x51000}).error(),
            (MemoryLayoutError::Overlap{"again", 0x50000, 0x51000}));
  assert_unchanged();
  EXPECT_EQ(map.reserve("straddle", {0x4F000, 0x52000}).error(),
            (MemoryLayoutError::Overlap{"straddle", 0x4F000, 0x52000}));
  EXPECT_EQ(map.reserve("outside", {0x1000, 0x2000}).error(), (MemoryLayoutError::Overlap{"outside", 0x1000, 0x2000}));
  // Zero-length and reversed ranges are Invalid rather than Overlap.
  EXPECT_EQ(map.reserve("empty", {0x60000, 0x60000}).error(), MemoryLayoutError::Invalid{"empty"});
  EXPECT_EQ(map.reserve("reversed", {0x60001, 0x60000}).error(), MemoryLayoutError::Invalid{"reversed"});
  assert_unchanged();

  // A reservation that ends a free range exactly leaves no empty remainder.
  ASSERT_TRUE(map.reserve("tail", {0xE0000, 0xE8000}).has_value());
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x51000, 0xE0000}}));
}

TEST(MemoryMap, InvalidRequestsLeaveTheMapUnchanged) {
  // Rejected here: zero bytes; alignments 3 and 0; end alignments 0 and 24, whereas powers of two
  // are accepted elsewhere; and empty bounds. In the last case the start is 0x4C000 and the end
  // 0x4C064; adding the guard gives 0xFFF4C064, which rounds up to 0x100000000 and passes 32 bits.
  const std::vector<MemoryRequest> invalid{
      request(0, 4, kWhole, 1, 0),
      request(16, 3, kWhole, 1, 0),
      request(16, 0, kWhole, 1, 0),
      request(16, 4, kWhole, 0, 0),
      request(16, 4, kWhole, 24, 0),
      request(16, 4, {0x60000, 0x60000}, 1, 0),
      // The aligned start leaves the address range.
      request(16, 0x100, {0xFFFFFFF0, 0xFFFFFFFF}, 1, 0),
      // The aligned reserved end leaves the address range.
      request(100, 64, kWhole, 0x100000, 0xFFF00000),
  };
  for (const MemoryRequest& r : invalid) {
    TileMemoryMap map;
    // Each request is tried on a fresh map, so every case starts from the single free range.
    EXPECT_EQ(map.allocate(r).error(), MemoryLayoutError::Invalid{"region"}) << pavo_support::debug_text(r);
    EXPECT_EQ(map.free(), TileMemoryMap().free());
    EXPECT_TRUE(map.allocations().empty());
  }
}

TEST(MemoryMap, AllocatesFirstFitWithGuardAndEndAlignment) {
  // A `range` of {0, 0} marks a case that must fail with OutOfMemory.
  struct Case {
    std::string name;
    std::vector<MemoryRange> reserved_first;
    MemoryRequest request;
    MemoryRange range;
    MemoryRange reserved;
  };
  // In the first case the start is 0x4C000 and the payload of 0x64 bytes ends at 0x4C064; the
  // guard of 8 takes the end to 0x4C06C, and alignment to 16 gives 0x4C070. In the skipped case
  // the one free range is 0x100 bytes, but 0xF0 plus the 0x20 guard needs 0x110. In the last case
  // the first range would end at 0x4C081, rounded to 0x4C0C0, past 0x4C080, so the search moves on
  // to 0x50000.
  const std::vector<Case> cases{
      {"guard and end alignment extend the reserved range",
       {},
       request(100, 64, kWhole, 16, 8),
       {0x4C000, 0x4C064},
       {0x4C000, 0x4C070}},
      {"end alignment 1 and no guard reserve exactly the payload", {}, request(100, 4, kWhole, 1, 0),
       {0x4C000, 0x4C064}, {0x4C000, 0x4C064}},
      {"bounds inside a free range move the start up, then to the alignment",
       {},
       request(16, 0x100, {0x60001, 0xE8000}, 1, 0),
       {0x60100, 0x60110},
       {0x60100, 0x60110}},
      {"a free range too small for the guarded end is skipped",
       {{0x4C100, 0xE8000}},
       request(0xF0, 4, kWhole, 1, 0x20),
       {0, 0},
       {0, 0}},
      {"the lowest free range that holds the region wins",
       {{0x4C080, 0x50000}},
       request(0x40, 0x40, kWhole, 0x40, 0x41),
       {0x50000, 0x50040},
       {0x50000, 0x500C0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileMemoryMap map;
    for (const MemoryRange& range : c.reserved_first) ASSERT_TRUE(map.reserve("fixed", range).has_value());
    const auto allocation = map.allocate(c.request);
    if (c.range == MemoryRange{0, 0}) {
      EXPECT_EQ(allocation.error(), (MemoryLayoutError::OutOfMemory{"region", c.request.bytes}));
      continue;
    }
    ASSERT_TRUE(allocation.has_value()) << pavo_support::debug_text(allocation.error());
    EXPECT_EQ(allocation->range, c.range);
    EXPECT_EQ(allocation->reserved, c.reserved);
    EXPECT_EQ(map.allocations().back(), *allocation);
  }
}

TEST(MemoryMap, RepeatedRequestsFollowEachOther) {
  TileMemoryMap map;
  // The second request starts after the first reserved end, 0x4C070, and its 64-byte alignment
  // moves it to 0x4C080. The 16-byte gap before it stays in the free list as a range of its own.
  ASSERT_EQ(map.allocate(request(100, 64, kWhole, 16, 8))->reserved, (MemoryRange{0x4C000, 0x4C070}));
  const auto second = map.allocate(request(100, 64, kWhole, 16, 8));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->range, (MemoryRange{0x4C080, 0x4C0E4}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C070, 0x4C080}, {0x4C0F0, 0xE8000}}));
  ASSERT_EQ(map.allocations().size(), 2U);
  EXPECT_EQ(map.allocations()[0].range, (MemoryRange{0x4C000, 0x4C064}));
}

TEST(MemoryMap, BoundsOutsideEveryFreeRangeRunOutOfMemory) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("fixed", {0x60000, 0x70000}).has_value());
  // The bounds lie wholly inside the reserved range, so no free range meets them. The result is
  // OutOfMemory, not Invalid.
  EXPECT_EQ(map.allocate(request(16, 4, {0x60000, 0x70000}, 1, 0)).error(),
            (MemoryLayoutError::OutOfMemory{"region", 16}));
  // A guard that overflows skips every free range.
  EXPECT_EQ(map.allocate(request(16, 4, kWhole, 1, 0xFFFFFFFF)).error(),
            (MemoryLayoutError::OutOfMemory{"region", 16}));
  // Neither failed allocation adds an entry; only the fixed reservation remains.
  EXPECT_EQ(map.allocations().size(), 1U);
}

// The map keeps its own copy of each name. The names survive both the source string being
// overwritten and the temporary concatenation ending.
TEST(MemoryMap, OwnsTheNamesOfItsRegions) {
  TileMemoryMap map;
  {
    std::string name = "scratch buffer that outlives nothing";
    MemoryRequest r = request(64, 4, kWhole, 1, 0);
    r.name = name;
    ASSERT_TRUE(map.allocate(r).has_value());
    ASSERT_TRUE(map.reserve(std::string("fixed ") + "region", {0x60000, 0x61000}).has_value());
    // If the map held a view of `name`, this overwrite would change the stored name.
    name.assign(64, 'x');
  }
  EXPECT_EQ(map.allocations()[0].name, "scratch buffer that outlives nothing");
  EXPECT_EQ(map.allocations()[1].name, "fixed region");
}

TEST(MemoryMap, AlignUpRoundsOrReportsInvalid) {
  // align_up rounds up to the next multiple of the alignment. An aligned value, or an alignment of
  // 1, comes back unchanged. Rounding 0xFFFFFFF1 up to 16 would give 0x100000000, past 32 bits, so
  // the result is Invalid; an alignment of 0 is Invalid too. Either error carries the given name.
  EXPECT_EQ(align_up(0x4C001, 0x40, "a"), 0x4C040U);
  EXPECT_EQ(align_up(0x4C040, 0x40, "a"), 0x4C040U);
  EXPECT_EQ(align_up(7, 1, "a"), 7U);
  EXPECT_EQ(align_up(0xFFFFFFF1, 0x10, "a").error(), MemoryLayoutError::Invalid{"a"});
  EXPECT_EQ(align_up(8, 0, "zero").error(), MemoryLayoutError::Invalid{"zero"});
}

TEST(MemoryMap, ErrorsShowTheirStructuralForm) {
  // Invalid prints its quoted name in parentheses; Overlap and OutOfMemory print as records with
  // named fields.
  EXPECT_EQ(pavo_support::debug_text(MemoryLayoutError(MemoryLayoutError::Invalid{"a"})), "Invalid(\"a\")");
  EXPECT_EQ(pavo_support::debug_text(MemoryLayoutError(MemoryLayoutError::Overlap{"b", 1, 2})),
            "Overlap { name: \"b\", start: 1, end: 2 }");
  EXPECT_EQ(pavo_support::debug_text(MemoryLayoutError(MemoryLayoutError::OutOfMemory{"c", 3})),
            "OutOfMemory { name: \"c\", bytes: 3 }");
}

}  // namespace
