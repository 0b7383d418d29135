/*
 * Tests exchange lowering: coalescing of pending transfers, the memory hazard edges between
 * chunks, and the scheduling of chunks into slots. Table-driven cases pin exact outputs, including
 * the order of positions inside each slot. Seeded random cases check properties instead: every
 * chunk is placed once, no tile appears twice in a slot, and every conflicting pair is ordered by
 * slot. The random cases also compare the word-at-a-time slot search and the cluster hazard sweep
 * against reference implementations. The local `chunk` helper builds transfers with defaults, and
 * `conflict` is a brute-force oracle that is independent of the code under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/seeded_rng.hpp"
#include "exchange/memory_hazards_reference.hpp"
#include "exchange/phase_chunks.hpp"
#include "exchange/slot_occupancy.hpp"
#include "exchange/slot_scheduling_reference.hpp"

namespace pavo_codegen::exchange {
// Readable failure output.
void PrintTo(const PendingTransfer& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
// Both overloads sit in the exchange namespace so that gtest finds them by argument-dependent
// lookup when it prints a failed comparison.
void PrintTo(const HazardEdge& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
}  // namespace pavo_codegen::exchange

namespace {

using pavo_codegen::exchange::ChunkDestination;
using pavo_codegen::exchange::coalesce_pending_transfers;
using pavo_codegen::exchange::HazardEdge;
using pavo_codegen::exchange::MAX_CHUNK_WORDS;
using pavo_codegen::exchange::memory_dependencies;
using pavo_codegen::exchange::memory_dependency_list;
using pavo_codegen::exchange::memory_dependency_list_reference;
using pavo_codegen::exchange::SlotOccupancy;
using pavo_codegen::exchange::PendingTransfer;
using pavo_codegen::exchange::schedule_slots;
using pavo_codegen::low::LowShardId;
using Chunks = std::vector<PendingTransfer>;
using Edges = std::set<HazardEdge>;
using Slots = std::vector<std::vector<std::size_t>>;

// Takes its arguments in a different order than the PendingTransfer aggregate it fills. Shard and
// source offset default to 0, the shard is converted with `LowShardId::from_index`, and the
// destination list is moved in.
PendingTransfer chunk(std::uint16_t source, std::uint32_t source_address, std::vector<ChunkDestination> destinations,
                      std::uint32_t words, std::uint32_t shard = 0, std::uint32_t source_offset = 0) {
  return PendingTransfer{source,         LowShardId::from_index(shard), source_offset, std::move(destinations),
                         source_address, words};
}

// `tiles()` yields the source first and then each destination in list order, keeping repeats.
// Source 3 with destinations 5, 3, 5 gives {3, 5, 3, 5}, a size of 1 + 3 = 4.
TEST(ExchangeChunk, TilesListTheSourceThenEveryDestination) {
  const PendingTransfer transfer = chunk(3, 0, {{5, 0}, {3, 16}, {5, 32}}, 4);
  const std::vector<std::uint16_t> tiles(transfer.tiles().begin(), transfer.tiles().end());
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{3, 5, 3, 5}));
  EXPECT_EQ(transfer.tiles().size(), 4U);
}

TEST(ExchangeCoalescing, MergesOnlyChunksThatContinueThePreviousOne) {
  // Two chunks of one run: shard 7, offsets 0x40 and 0x40 + 4 * words, two destinations.
  const auto first = [](std::uint32_t words) {
    return chunk(1, 0x1000, {{2, 0x2000}, {3, 0x3000}}, words, 7, 0x40);
  };
  // Builds the chunk that continues a run which already holds `previous_words` words. Every
  // address and the source offset advance by 4 bytes per word. For example, 100 previous words
  // give 400 bytes, so the source starts at 0x1000 + 400 and the destinations at 0x2000 + 400 and
  // 0x3000 + 400.
  const auto next = [](std::uint32_t previous_words, std::uint32_t words) {
    const std::uint32_t bytes = 4 * previous_words;
    return chunk(1, 0x1000 + bytes, {{2, 0x2000 + bytes}, {3, 0x3000 + bytes}}, words, 7, 0x40 + bytes);
  };
  // Starts from a chunk that would continue `first(100)` and applies one mutation, so each case
  // breaks exactly one continuation condition. Its expected output therefore equals its input.
  const auto with = [&](std::uint32_t words, auto change) {
    PendingTransfer changed = next(100, words);
    change(changed);
    return changed;
  };
  struct Case {
    std::string name;
    Chunks input;
    Chunks expected;
  };
  // The limit cases trace as follows: 4000 + 148 words merge into one chunk of exactly
  // MAX_CHUNK_WORDS, and one more word on a full chunk stays separate. The run of three is 10 + 20
  // + 30 = 60 words, with `next(30, 30)` starting after the first two. An unrelated chunk between
  // two parts of a run keeps them apart. A source at 0xFFFFFFFC plus 4 bytes reaches 0 only by
  // 32-bit wraparound, and that does not count as continuing.
  const std::vector<Case> cases{
      {"nothing in, nothing out", {}, {}},
      {"a continuing chunk merges", {first(100), next(100, 200)}, {first(300)}},
      {"a merge may reach the word limit", {first(4000), next(4000, 148)}, {first(MAX_CHUNK_WORDS)}},
      {"4148 + 1 words stay two chunks",
       {first(MAX_CHUNK_WORDS), next(MAX_CHUNK_WORDS, 1)},
       {first(MAX_CHUNK_WORDS), next(MAX_CHUNK_WORDS, 1)}},
      {"a run of three merges into the first",
       {first(10), next(10, 20), next(30, 30)},
       {first(60)}},
      {"only the previous chunk is compared",
       {first(100), chunk(4, 0, {{5, 0}}, 8), next(100, 50)},
       {first(100), chunk(4, 0, {{5, 0}}, 8), next(100, 50)}},
      {"destination order matters",
       {first(100), with(50, [](PendingTransfer& t) { std::swap(t.destinations[0], t.destinations[1]); })},
       {first(100), with(50, [](PendingTransfer& t) { std::swap(t.destinations[0], t.destinations[1]); })}},
      {"another source tile", {first(100), with(50, [](PendingTransfer& t) { t.source = 9; })},
       {first(100), with(50, [](PendingTransfer& t) { t.source = 9; })}},
      {"another source shard",
       {first(100), with(50, [](PendingTransfer& t) { t.source_shard = LowShardId::from_index(8); })},
       {first(100), with(50, [](PendingTransfer& t) { t.source_shard = LowShardId::from_index(8); })}},
      {"a gap in the source offset", {first(100), with(50, [](PendingTransfer& t) { t.source_offset += 4; })},
       {first(100), with(50, [](PendingTransfer& t) { t.source_offset += 4; })}},
      {"a gap in the source address", {first(100), with(50, [](PendingTransfer& t) { t.source_address += 4; })},
       {first(100), with(50, [](PendingTransfer& t) { t.source_address += 4; })}},
      {"a gap at one destination",
       {first(100), with(50, [](PendingTransfer& t) { t.destinations[1].address += 4; })},
       {first(100), with(50, [](PendingTransfer& t) { t.destinations[1].address += 4; })}},
      {"another destination tile",
       {first(100), with(50, [](PendingTransfer& t) { t.destinations[1].tile = 4; })},
       {first(100), with(50, [](PendingTransfer& t) { t.destinations[1].tile = 4; })}},
      {"fewer destinations", {first(100), with(50, [](PendingTransfer& t) { t.destinations.pop_back(); })},
       {first(100), with(50, [](PendingTransfer& t) { t.destinations.pop_back(); })}},
      {"addresses that only meet by wrapping around",
       {chunk(1, 0xFFFFFFFC, {{2, 0}}, 1), chunk(1, 0, {{2, 4}}, 1, 0, 4)},
       {chunk(1, 0xFFFFFFFC, {{2, 0}}, 1), chunk(1, 0, {{2, 4}}, 1, 0, 4)}},
  };
  // Each case is checked twice: once through `coalesce_pending_transfers` and once through
  // PhaseChunks filled chunk by chunk.
  for (const Case& c : cases) {
    EXPECT_EQ(coalesce_pending_transfers(c.input), c.expected) << c.name;
    // The phase's flat chunk list coalesces as it is filled, by the same rule.
    pavo_codegen::exchange::PhaseChunks flat;
    for (const PendingTransfer& t : c.input) {
      // For each chunk, its destinations are added before its source fields are appended, one
      // chunk at a time in input order.
      for (const ChunkDestination& d : t.destinations) flat.add_destination(d);
      flat.append_coalescing(t.source, t.source_shard, t.source_offset, t.source_address, t.words);
    }
    Chunks merged;
    // Reads the flat list back position by position, so both paths are compared with the same
    // expected vector.
    for (std::size_t position = 0; position < flat.size(); ++position) merged.push_back(flat.chunk(position));
    EXPECT_EQ(merged, c.expected) << c.name;
  }
}

// Sizes are 4 bytes per word and ranges are half-open. In the last case, chunk 0 writes tile 1 at
// [0, 16); chunk 1 reads [0, 16) and chunk 2 reads [8, 24), giving {0,1} and {0,2}. Chunk 3 writes
// [4, 8), which follows chunk 0's write and chunk 1's read. It only touches chunk 2's range at 8,
// so {2,3} is absent.
TEST(ExchangeHazards, LinkNearestConflictingChunksOnEveryTile) {
  struct Case {
    std::string name;
    Chunks chunks;
    Edges expected;
  };
  const std::vector<Case> cases{
      {"no chunks", {}, {}},
      {"a receive before a send of overlapping bytes",
       {chunk(0, 0, {{1, 0x100}}, 4), chunk(1, 0x108, {{2, 0}}, 4)},
       {{0, 1}}},
      {"a send before a receive of overlapping bytes",
       {chunk(0, 0x100, {{1, 0}}, 4), chunk(2, 0, {{0, 0x10C}}, 4)},
       {{0, 1}}},
      {"two receives of the same bytes", {chunk(0, 0, {{2, 0}}, 4), chunk(1, 0, {{2, 0}}, 4)}, {{0, 1}}},
      {"read after read", {chunk(0, 0, {{1, 0}}, 4), chunk(0, 0, {{2, 0}}, 4)}, {}},
      {"touching but not overlapping", {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{1, 16}}, 4)}, {}},
      {"same addresses on different tiles", {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 4)}, {}},
      {"a chunk sending to its own source bytes", {chunk(0, 0, {{0, 0}}, 4)}, {}},
      {"three writes link only neighbours",
       {chunk(0, 0, {{3, 0}}, 4), chunk(1, 0, {{3, 0}}, 4), chunk(2, 0, {{3, 0}}, 4)},
       {{0, 1}, {1, 2}}},
      {"a write ends the reads that the next write must follow",
       {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{0, 0}}, 4), chunk(3, 0, {{0, 0}}, 4)},
       {{0, 1}, {1, 2}}},
      {"a write follows every read since the last write",
       {chunk(0, 0, {{1, 0}}, 4), chunk(1, 0, {{2, 0}}, 4), chunk(1, 8, {{3, 0}}, 4), chunk(4, 0, {{1, 4}}, 1)},
       {{0, 1}, {0, 2}, {0, 3}, {1, 3}}},
  };
  for (const Case& c : cases) {
    // Tile count 5 covers every tile number used in the cases, 0 to 4. The result is a set of
    // {before, after} position pairs.
    EXPECT_EQ(memory_dependencies(c.chunks, 5), c.expected) << c.name;
  }
}

// Order within a slot is compared too, so these cases pin the priority order. In "greater endpoint
// pressure", chunks 1 and 2 share source tile 2 and rank ahead of chunk 0. Chunk 1 opens slot 0,
// chunk 0 fits beside it, and chunk 2 is pushed to slot 1 by tile 2. The tie-break cases keep
// everything else equal, so only the named key decides which position comes first.
TEST(ExchangeSlots, PlaceChunksByPriorityHazardsAndFreeEndpoints) {
  struct Case {
    std::string name;
    Chunks chunks;
    Slots expected;
  };
  const std::vector<Case> cases{
      {"no chunks", {}, {}},
      {"disjoint endpoints share slot 0", {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 4)}, {{0, 1}}},
      {"a shared endpoint separates the slots", {chunk(0, 0, {{1, 0}}, 4), chunk(0, 16, {{2, 0}}, 4)}, {{0}, {1}}},
      {"a receiver precedes the later sender of its bytes",
       {chunk(0, 0, {{1, 0}}, 4), chunk(1, 0, {{2, 0}}, 8)},
       {{0}, {1}}},
      {"a hazard lifts a chunk above a free slot",
       {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 4), chunk(4, 0, {{1, 0}}, 4)},
       {{0, 1}, {2}}},
      {"a chunk to its own tile takes the tile once",
       {chunk(3, 0, {{3, 64}}, 4), chunk(0, 0, {{1, 0}}, 4)},
       {{0, 1}}},
      {"greater endpoint pressure goes first",
       {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 4), chunk(2, 0, {{4, 0}}, 4)},
       {{1, 0}, {2}}},
      {"then more destinations",
       {chunk(3, 0, {{4, 0}}, 4), chunk(2, 0, {{4, 16}}, 4), chunk(0, 0, {{1, 0}, {5, 0}}, 4)},
       {{2, 1}, {0}}},
      {"then more words", {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 5)}, {{1, 0}}},
      {"then the lower source tile", {chunk(4, 0, {{1, 0}}, 4), chunk(2, 0, {{3, 0}}, 4)}, {{1, 0}}},
      {"then the lower position", {chunk(0, 0, {{1, 0}}, 4), chunk(0, 16, {{2, 0}}, 4)}, {{0}, {1}}},
  };
  for (const Case& c : cases) {
    // Tile count 6 covers the highest tile used here, tile 5 in "then more destinations".
    EXPECT_EQ(schedule_slots(c.chunks, 6), c.expected) << c.name;
  }
}

// With a tile count of 4, valid tiles are 0 to 3, so a destination on tile 4 must throw rather
// than be scheduled or swept. The void casts discard the unused results.
TEST(ExchangeSlots, TilesBeyondTheTileCountAreABrokenInvariant) {
  const Chunks chunks{chunk(0, 0, {{4, 0}}, 4)};
  EXPECT_THROW((void)schedule_slots(chunks, 4), pavo_support::InvariantViolation);
  EXPECT_THROW((void)memory_dependencies(chunks, 4), pavo_support::InvariantViolation);
}

// Whether two chunks touch overlapping bytes of one tile with at least one write.
bool conflict(const PendingTransfer& earlier, const PendingTransfer& later) {
  // One byte range of a chunk on one tile, half-open as [start, end), with write set for
  // destinations and clear for the source read.
  struct Access {
    std::uint16_t tile;
    std::uint64_t start;
    std::uint64_t end;
    bool write;
  };
  const auto accesses = [](const PendingTransfer& t) {
    // Ends are computed in 64 bits via `4ULL`, so an address near the top of the 32-bit range plus
    // the chunk's bytes cannot wrap back below its start.
    std::vector<Access> out{{t.source, t.source_address, t.source_address + 4ULL * t.words, false}};
    for (const ChunkDestination& d : t.destinations) {
      out.push_back({d.tile, d.address, d.address + 4ULL * t.words, true});
    }
    return out;
  };
  for (const Access& a : accesses(earlier)) {
    for (const Access& b : accesses(later)) {
      // Read-read pairs are skipped. The strict comparisons make touching ranges such as [0, 16)
      // and [16, 32) not overlap.
      if (a.tile == b.tile && (a.write || b.write) && a.start < b.end && b.start < a.end) return true;
    }
  }
  return false;
}

// Random chunk lists over few tiles and a small address window, so that
// hazards of every kind occur; coalesced first as exchange lowering does.
TEST(ExchangeSlots, RandomChunkListsGetValidSlots) {
  // A fixed seed derived from a tag makes every run draw the same 200 cases, and `SCOPED_TRACE`
  // names the failing one.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("slotprop"));
  for (int random_case = 0; random_case < 200; ++random_case) {
    // One to 12 tiles and up to 60 chunks. Addresses are multiples of 4 within the first 65 words,
    // and chunks are 1 to 32 words long, so overlaps are frequent. The source tile doubles as the
    // shard number.
    const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(1, 12);
    const std::size_t count = rng.inclusive<std::size_t>(0, 60);
    Chunks chunks;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t source = rng.range<std::uint16_t>(0, tile_count);
      std::vector<ChunkDestination> destinations(rng.inclusive<std::size_t>(1, 3));
      for (ChunkDestination& d : destinations) {
        d = {rng.range<std::uint16_t>(0, tile_count), 4 * rng.inclusive<std::uint32_t>(0, 64)};
      }
      chunks.push_back(chunk(source, 4 * rng.inclusive<std::uint32_t>(0, 64), std::move(destinations),
                             rng.inclusive<std::uint32_t>(1, 32), source));
    }
    // Scheduling and hazards run on the coalesced list, so positions below refer to merged chunks.
    chunks = coalesce_pending_transfers(std::move(chunks));
    SCOPED_TRACE("random case " + std::to_string(random_case));

    const Slots slots = schedule_slots(chunks, tile_count);
    // The maximum size_t marks a chunk not yet seen in any slot. The marker both detects a chunk
    // listed twice and catches one never placed.
    std::vector<std::size_t> slot_of(chunks.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      // The scheduler must not emit empty slots.
      ASSERT_FALSE(slots[slot].empty()) << "slot " << slot;
      std::set<std::uint16_t> used;
      for (const std::size_t position : slots[slot]) {
        ASSERT_LT(position, chunks.size());
        ASSERT_EQ(slot_of[position], std::numeric_limits<std::size_t>::max()) << "chunk listed twice";
        slot_of[position] = slot;
        const auto tiles = chunks[position].tiles();
        // A chunk's tiles are deduplicated first, so a chunk naming a tile twice occupies it once.
        // Across chunks, though, no tile may be used twice in one slot.
        for (const std::uint16_t tile : std::set<std::uint16_t>(tiles.begin(), tiles.end())) {
          ASSERT_TRUE(used.insert(tile).second) << "tile " << tile << " twice in slot " << slot;
        }
      }
    }
    for (const std::size_t slot : slot_of) ASSERT_NE(slot, std::numeric_limits<std::size_t>::max()) << "chunk unplaced";

    // Every hazard edge must point forward, join two chunks that the brute-force oracle says
    // conflict, and put `after` in a strictly later slot.
    const Edges edges = memory_dependencies(chunks, tile_count);
    for (const HazardEdge& edge : edges) {
      ASSERT_LT(edge.before, edge.after);
      ASSERT_TRUE(conflict(chunks[edge.before], chunks[edge.after]));
      ASSERT_LT(slot_of[edge.before], slot_of[edge.after]);
    }
    // Linking only neighbours still orders every conflicting pair.
    for (std::size_t earlier = 0; earlier < chunks.size(); ++earlier) {
      for (std::size_t later = earlier + 1; later < chunks.size(); ++later) {
        // This checks all pairs, so it also covers pairs with no direct edge, which are ordered
        // only through a chain of neighbour edges.
        if (conflict(chunks[earlier], chunks[later])) {
          ASSERT_LT(slot_of[earlier], slot_of[later]) << earlier << " before " << later;
        }
      }
    }
  }
}

// The slot search a word of 64 slots at a time against the walk slot by slot:
// every start from 0 to past the last used slot, for chunks over tiles whose
// used slots sit around word boundaries, fill whole words, leave gaps one
// slot wide, or are none at all; a chunk may name one tile twice.
TEST(ExchangeSlots, WordSearchFindsTheSlotsOfTheSlotWalk) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::size_t>> used;  // per tile
  };
  // Lists slots `from` up to but not including `to`. For example, `run(0, 64)` fills exactly one
  // 64-slot word.
  const auto run = [](std::size_t from, std::size_t to) {
    std::vector<std::size_t> slots;
    for (std::size_t slot = from; slot < to; ++slot) slots.push_back(slot);
    return slots;
  };
  // Concatenates two slot lists so that one tile can hold several separate runs.
  const auto joined = [](std::vector<std::size_t> left, const std::vector<std::size_t>& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
  };
  const std::vector<Case> cases{
      {"nothing used", {{}, {}, {}}},
      {"one tile's first word full", {run(0, 64), {}, {}}},
      {"the first free slot at a word's last bit", {run(0, 63), {}, {}}},
      {"the first free slot opening the next word", {run(0, 64), run(0, 65), {}}},
      {"tiles filling each other's gaps", {joined(run(0, 63), run(64, 130)), {63}, joined(run(130, 191), {192})}},
      {"one-slot gaps that never line up", {{0, 2, 4, 64, 66, 127}, {1, 3, 5, 65, 67, 126}, run(6, 64)}},
      {"full words far from the start", {run(200, 320), run(256, 384), {319}}},
      {"a free slot only past every tile's words", {run(0, 128), run(100, 192), run(150, 256)}},
  };
  // These chunks cover tiles 0 to 2. Chunk 3 names tile 2 twice, and chunk 4 names tile 1 three
  // times, so the search must cope with repeated tiles.
  const std::vector<PendingTransfer> chunks{
      chunk(0, 0, {{1, 0}}, 1), chunk(1, 0, {{2, 0}}, 1), chunk(0, 0, {{1, 0}, {2, 0}}, 1),
      chunk(2, 0, {{2, 64}}, 1), chunk(1, 0, {{1, 64}, {0, 0}, {1, 128}}, 1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotOccupancy occupancy(static_cast<std::uint16_t>(c.used.size()));
    // `end` ends up one past the highest used slot of any tile. In "one tile's first word full" it
    // is 64.
    std::size_t end = 0;
    for (std::uint16_t tile = 0; tile < c.used.size(); ++tile) {
      for (const std::size_t slot : c.used[tile]) {
        occupancy.mark(tile, slot);
        end = std::max(end, slot + 1);
        // The single-tile search is rechecked after every mark, so each intermediate occupancy is
        // compared too, not only the final one.
        ASSERT_EQ(occupancy.first_free(tile), pavo_codegen::exchange::first_free_reference(occupancy, tile, 0))
            << "tile " << tile << " after slot " << slot;
      }
    }
    for (const PendingTransfer& transfer : chunks) {
      // Starts run through `end + 1` inclusive, so searches beginning on or past the last used
      // slot are checked as well; with `end` 64, `from` reaches 65.
      for (std::size_t from = 0; from <= end + 1; ++from) {
        ASSERT_EQ(occupancy.first_common_free(transfer.tiles(), from),
                  pavo_codegen::exchange::first_common_free_reference(occupancy, transfer.tiles(), from))
            << pavo_support::debug_text(transfer) << " from " << from;
      }
    }
  }
}

// The slot search on random occupancies dense enough to fill whole words.
TEST(ExchangeSlots, WordSearchMatchesTheSlotWalkOnRandomOccupancies) {
  // A density of d marks each slot in the span with a chance of d in 100. At 100 every slot up to
  // the span is used, which fills whole words.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("slotwords"));
  for (int random_case = 0; random_case < 100; ++random_case) {
    const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(1, 6);
    const std::size_t span = rng.inclusive<std::size_t>(1, 400);
    const std::uint32_t density = rng.inclusive<std::uint32_t>(1, 100);
    SlotOccupancy occupancy(tile_count);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      for (std::size_t slot = 0; slot < span; ++slot) {
        if (rng.inclusive<std::uint32_t>(1, 100) <= density) occupancy.mark(tile, slot);
      }
      ASSERT_EQ(occupancy.first_free(tile), pavo_codegen::exchange::first_free_reference(occupancy, tile, 0));
    }
    for (int query = 0; query < 50; ++query) {
      std::vector<ChunkDestination> destinations(rng.inclusive<std::size_t>(1, 4));
      // Destination addresses are all 0 because only the chunk's tiles matter to the slot search.
      for (ChunkDestination& d : destinations) d = {rng.range<std::uint16_t>(0, tile_count), 0};
      const PendingTransfer transfer = chunk(rng.range<std::uint16_t>(0, tile_count), 0, destinations, 1);
      // Starts reach up to 70 slots past the span, more than one 64-slot word beyond any marked
      // slot.
      const std::size_t from = rng.inclusive<std::size_t>(0, span + 70);
      ASSERT_EQ(occupancy.first_common_free(transfer.tiles(), from),
                pavo_codegen::exchange::first_common_free_reference(occupancy, transfer.tiles(), from))
          << "random case " << random_case << ", " << pavo_support::debug_text(transfer) << " from " << from;
    }
  }
}

// The hazards found by sweeping only overlapping clusters against the sweep
// over every tile's whole access list: chains of overlaps that join accesses
// which do not overlap each other, ranges that only touch, addresses out of
// order, tiles that are only read, nested and identical ranges.
TEST(ExchangeHazards, ClusterSweepLinksWhatTheWholeSweepLinks) {
  struct Case {
    std::string name;
    Chunks chunks;
  };
  const std::vector<Case> cases{
      {"a chain of overlaps joins its ends",
       {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{1, 12}}, 4), chunk(3, 0, {{1, 24}}, 4), chunk(1, 4, {{4, 0}}, 8)}},
      {"touching ranges stay apart", {chunk(0, 0, {{1, 0}}, 4), chunk(2, 0, {{1, 16}}, 4), chunk(1, 16, {{3, 0}}, 4)}},
      {"addresses falling with position",
       {chunk(0, 0, {{1, 64}}, 4), chunk(2, 0, {{1, 32}}, 4), chunk(3, 0, {{1, 0}}, 12), chunk(1, 40, {{4, 0}}, 2)}},
      {"a tile only read", {chunk(0, 0, {{1, 0}}, 4), chunk(0, 8, {{2, 0}}, 4), chunk(0, 4, {{3, 0}}, 4)}},
      {"nested ranges", {chunk(0, 0, {{1, 0}}, 16), chunk(1, 8, {{2, 0}}, 2), chunk(3, 0, {{1, 16}}, 1)}},
      {"identical ranges", {chunk(0, 0, {{1, 0}}, 4), chunk(1, 0, {{2, 0}}, 4), chunk(3, 0, {{1, 0}}, 4)}},
      {"a chunk to its own bytes", {chunk(0, 0, {{0, 0}}, 4), chunk(0, 4, {{0, 8}}, 4)}},
      {"a cluster after a gap", {chunk(0, 0, {{1, 0}}, 1), chunk(2, 0, {{1, 400}}, 8), chunk(3, 0, {{1, 420}}, 8)}},
  };
  for (const Case& c : cases) {
    // In "a chain of overlaps", tile 1 receives [0, 16), [12, 28) and [24, 40), and chunk 3 reads
    // [4, 36). The first and third writes do not overlap, yet both sit in one cluster through the
    // middle write.
    EXPECT_EQ(memory_dependency_list(c.chunks, 5), memory_dependency_list_reference(c.chunks, 5)) << c.name;
  }

  // More accesses on one tile than 16 bits count, out of address order: the
  // sort keeps every access's own index. Pairs of chunks write the same word
  // of tile 1, the pairs falling in address.
  Chunks many;
  constexpr std::uint32_t MANY = 70'000;
  // Chunk k reads tile 0 at byte 4k, so no two reads overlap. It writes the tile-1 word (69999 −
  // k) / 2, so chunks 0 and 1 both write word 34999, and later pairs write ever lower words. Each
  // pair yields exactly one edge, 70000 / 2 = 35000 in all.
  for (std::uint32_t k = 0; k < MANY; ++k) many.push_back(chunk(0, 4 * k, {{1, 4 * ((MANY - 1 - k) / 2)}}, 1));
  const std::vector<HazardEdge> many_edges = memory_dependency_list(many, 2);
  EXPECT_EQ(many_edges.size(), MANY / 2);
  EXPECT_EQ(many_edges, memory_dependency_list_reference(many, 2));

  // Lowering reuses one set of lists from phase to phase: cases of every
  // size and tile count share one here.
  pavo_codegen::exchange::HazardScratch shared;
  // Up to 8 tiles, windows of up to 256 words and chunks of 0 to 24 words. Zero-word chunks have
  // empty ranges and must link to nothing.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("hazardclusters"));
  for (int random_case = 0; random_case < 300; ++random_case) {
    const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(1, 8);
    const std::uint32_t window = rng.inclusive<std::uint32_t>(1, 256);
    const std::size_t count = rng.inclusive<std::size_t>(0, 60);
    Chunks chunks;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<ChunkDestination> destinations(rng.inclusive<std::size_t>(1, 3));
      for (ChunkDestination& d : destinations) {
        d = {rng.range<std::uint16_t>(0, tile_count), 4 * rng.inclusive<std::uint32_t>(0, window)};
      }
      chunks.push_back(chunk(rng.range<std::uint16_t>(0, tile_count), 4 * rng.inclusive<std::uint32_t>(0, window),
                             std::move(destinations), rng.inclusive<std::uint32_t>(0, 24)));
    }
    // The reference sweep over each tile's whole access list is the expected value for both calls
    // below.
    const std::vector<HazardEdge> expected = memory_dependency_list_reference(chunks, tile_count);
    ASSERT_EQ(memory_dependency_list(chunks, tile_count), expected) << "random case " << random_case;
    const pavo_codegen::exchange::HazardEdges kept_lists =
        memory_dependency_list(pavo_codegen::exchange::PhaseChunks(chunks), tile_count, shared);
    // The returned HazardEdges is copied into a vector so it can be compared with the reference
    // list element by element.
    ASSERT_EQ(std::vector<HazardEdge>(kept_lists.begin(), kept_lists.end()), expected)
        << "random case " << random_case << " with the lists of the cases before";
  }
}

}  // namespace
