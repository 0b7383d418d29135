// Unit tests of the tile-lowering toolbox and entry: local copies and their
// coalescing, views and box intersections, shard lookups, work appending,
// the stage entry with its diagnostics, and the shared scenario fixtures.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;
using low::ExchangePhaseId;
using low::LocalCopy;
using low::LocalCopyPattern;
using storage::ByteSpan;
namespace diag = pavo_support::diag;

// ---- Local copies -----------------------------------------------------------------

LocalCopy contiguous(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes) {
  // Builds an unbroken copy from shard 0 to shard 1. The byte count is taken as given, so the
  // pattern and the size always agree for one run.
  return LocalCopy{sid(0), source_offset, sid(1), destination_offset, bytes, LocalCopyPattern::Contiguous{}};
}

// Builds a strided copy from shard 0 to shard 1. In the worked cases the four numbers are rows,
// row bytes, source step and destination step.
LocalCopy strided(std::uint32_t source_offset, std::uint32_t destination_offset, LocalCopyPattern::Strided rows) {
  // The total is rows times row bytes. For example, {4, 8, 32, 8} copies 32 bytes in all, whatever
  // the steps are.
  return LocalCopy{sid(0), source_offset, sid(1), destination_offset, rows.rows * rows.row_bytes, rows};
}

// `count` spans of `bytes` bytes, `step` apart from offset 0.
std::vector<ByteSpan> spans(std::uint32_t count, std::uint32_t bytes, std::uint32_t step) {
  std::vector<ByteSpan> out;
  // Span i starts at i * step. For example, spans(3, 12, 24) gives {0, 12}, {24, 12} and {48, 12},
  // which leaves 12-byte gaps between the spans.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(ByteSpan{i * step, bytes});
  return out;
}

// `count` copies of `bytes` bytes, both sides unbroken.
std::vector<LocalCopy> unmerged(std::uint32_t count, std::uint32_t bytes, std::uint32_t source_step) {
  std::vector<LocalCopy> out;
  // Copy i reads at i * source_step and writes at i * bytes. The destinations are therefore packed
  // end to end, matching one destination span of count * bytes.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(contiguous(i * source_step, i * bytes, bytes));
  return out;
}

// Each case feeds byte-span lists for one source and one destination into append_byte_span_copies.
// It then checks the exact copies appended, or the error together with an untouched output.
TEST(LocalCopies, PairingAndCoalescingWorkedExamples) {
  struct Case {
    std::string name;
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    std::expected<std::vector<LocalCopy>, LowLoweringError> copies;
  };
  // Pairing fails when the two sides cover unequal bytes (24 against 16, or 16 against 24). Steps
  // that line up collapse into one copy or one strided copy. The cases pin these limits: 8 copies
  // of 64 bytes merge into 512 bytes while 9 do not, and 12-byte copies stay separate. In the
  // broken run, sources 0, 8, 40, 48 write to 0, 8, 16, 24. The step from 8 to 40 breaks the run,
  // giving two 16-byte copies. A span ending at 0xFFFFFFF0 + 32 passes 2^32 and so reports
  // Overflow.
  const std::vector<Case> cases{
      {"adjacent 16 + 16 into one 32-byte span are one contiguous copy", {{0, 16}, {16, 16}}, {{0, 32}},
       std::vector{contiguous(0, 0, 32)}},
      {"16 + 16 apart into one 32-byte span are one strided copy", {{0, 16}, {48, 16}}, {{0, 32}},
       std::vector{strided(0, 0, {2, 16, 48, 16})}},
      {"24 bytes against 16 do not pair", {{0, 24}}, {{0, 16}},
       std::unexpected(LowLoweringError(LowLoweringError::InvalidConversionPlan{}))},
      {"16 bytes against 24 do not pair", {{0, 16}}, {{0, 24}},
       std::unexpected(LowLoweringError(LowLoweringError::InvalidConversionPlan{}))},
      {"12-byte copies never merge", spans(3, 12, 24), {{0, 36}}, unmerged(3, 12, 24)},
      {"four 8-byte rows 32 apart gather into one strided copy", spans(4, 8, 32), {{0, 32}},
       std::vector{strided(0, 0, {4, 8, 32, 8})}},
      {"8 x 64 bytes (512 in all) merge", spans(8, 64, 64), {{0, 512}}, std::vector{contiguous(0, 0, 512)}},
      {"9 x 64 bytes stay apart", spans(9, 64, 64), {{0, 576}}, unmerged(9, 64, 64)},
      {"16 x 64 bytes stay apart", spans(16, 64, 128), {{0, 1024}}, unmerged(16, 64, 128)},
      {"a run broken at its third copy ends there and the third starts its own",
       {{0, 8}, {8, 8}, {40, 8}, {48, 8}}, {{0, 32}}, std::vector{contiguous(0, 0, 16), contiguous(40, 16, 16)}},
      {"empty spans take no part", {{0, 0}, {0, 16}, {64, 0}}, {{0, 16}, {99, 0}}, std::vector{contiguous(0, 0, 16)}},
      {"a span ending past 32 bits overflows", {{0xFFFFFFF0u, 32}}, {{0, 32}},
       std::unexpected(LowLoweringError(storage::StorageError::Overflow{}))},
  };
  // The views carry only shard ids. The byte offsets come directly from the span lists, so no
  // extents are needed here.
  const ShardView source{sid(0), {}};
  const ShardView destination{sid(1), {}};
  // This entry is already in the output before each call. It shows that appends go after existing
  // entries, and that a failure leaves the output exactly as it was.
  const low::TileLocalCopy earlier{7, contiguous(100, 100, 4)};
  for (const Case& c : cases) {
    std::vector<low::TileLocalCopy> out{earlier};
    // Tile 3 is given here, and every appended entry must carry it, as the expected list built
    // below shows.
    const auto result = low::append_byte_span_copies(source, destination, 3, c.source, c.destination, out);
    // On failure, nothing may be appended: the output must still hold only the earlier entry.
    if (!c.copies) {
      EXPECT_EQ(result, std::unexpected(c.copies.error())) << c.name;
      EXPECT_EQ(out, std::vector{earlier}) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << display_text(result.error());
    std::vector<low::TileLocalCopy> expected{earlier};
    for (const LocalCopy& copy : *c.copies) expected.emplace_back(3, copy);
    EXPECT_EQ(out, expected) << c.name << "\n" << debug_text(out);
  }
}

// coalesce_local_copies must return each list in `kept` unchanged. It must merge only runs of
// contiguous copies of equal, nonzero size between the same two shards, where both offsets move
// forward by a constant step.
TEST(LocalCopies, OnlyContiguousCopiesBetweenTheSameShardsAtPositiveStepsMerge) {
  // A copy that matches its neighbour in every way except its destination shard.
  LocalCopy other_destination = contiguous(8, 8, 8);
  other_destination.destination = sid(2);
  LocalCopy other_source = contiguous(8, 8, 8);
  other_source.source = sid(2);
  // Each entry breaks exactly one merging condition. The trailing remarks name which one.
  const std::vector<std::vector<LocalCopy>> kept{
      {strided(0, 0, {2, 8, 16, 8}), strided(16, 16, {2, 8, 16, 8})},  // already strided
      {contiguous(0, 0, 8), other_destination},
      {contiguous(0, 0, 8), other_source},
      {contiguous(8, 0, 8), contiguous(0, 8, 8)},   // source steps back
      {contiguous(0, 8, 8), contiguous(8, 0, 8)},   // destination steps back
      {contiguous(0, 0, 8), contiguous(0, 8, 8)},   // source stands still
      {contiguous(0, 0, 0), contiguous(8, 8, 0)},   // nothing to copy
      {contiguous(0, 0, 8), contiguous(8, 8, 16)},  // byte counts differ
  };
  for (const auto& copies : kept) EXPECT_EQ(low::coalesce_local_copies(copies), copies) << debug_text(copies);
  // An empty input gives an empty result rather than failing.
  EXPECT_TRUE(low::coalesce_local_copies({}).empty());
  // Four 8-byte copies whose sources advance by 32 and whose destinations advance by 8 become one
  // strided copy, {4, 8, 32, 8}, carrying 32 bytes.
  EXPECT_EQ(low::coalesce_local_copies(
                {contiguous(0, 0, 8), contiguous(32, 8, 8), contiguous(64, 16, 8), contiguous(96, 24, 8)}),
            std::vector{strided(0, 0, {4, 8, 32, 8})});
  // A run of 2 stops where the step changes; the rest is tested afresh.
  EXPECT_EQ(low::coalesce_local_copies({contiguous(0, 0, 8), contiguous(8, 8, 8), contiguous(24, 16, 8)}),
            (std::vector{contiguous(0, 0, 16), contiguous(24, 16, 8)}));
}

// A [4, 8] F16 row-major tensor on one tile: rows 0..4 in shard 0, rows 2..4 in shard 1.
std::vector<low::LowShard> two_row_shards() {
  // Each row is 8 F16 elements, which is 16 bytes. Shard 0 holds rows 0..4 (64 bytes). Shard 1
  // holds rows 2..4 (32 bytes), so its row 2 sits at byte 0.
  const mid::TensorType type({4, 8}, mid::Precision::F16(), mid::Layout::row_sharded(1));
  return {
      low::LowShard{sid(0), 0, type, {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, 8, 8}},
                    low::ShardDefinition::Value{mv(0)}},
      low::LowShard{sid(1), 0, type, {ShardExtent{0, 2, 4, 4}, ShardExtent{1, 0, 8, 8}},
                    low::ShardDefinition::Staging{}},
  };
}

// append_span_copies and append_logical_span_copies turn two views into byte offsets within their
// shards. This test checks those offsets, and checks that a view reaching outside its shard fails.
TEST(LocalCopies, SpansComeFromTheViewsOfTheirShards) {
  const std::vector<low::LowShard> shards = two_row_shards();
  // Rows 2..4 of shard 0 start at byte 2 * 16 = 32 and span 2 * 16 = 32 bytes. That is where the
  // expected source offset of 32 comes from.
  const ShardView rows_2_to_4{sid(0), {ShardExtent{0, 2, 4, 4}, ShardExtent{1, 0, 8, 8}}};
  // The whole of shard 1 starts at its byte 0. The two rows therefore land at destination offset
  // 0, as one contiguous 32-byte copy.
  const ShardView whole_second{sid(1), shards[1].extents};
  std::vector<low::TileLocalCopy> out;
  ASSERT_TRUE(low::append_span_copies(shards, rows_2_to_4, whole_second, 0, out));
  EXPECT_EQ(out, (std::vector<low::TileLocalCopy>{{0, LocalCopy{sid(0), 32, sid(1), 0, 32, LocalCopyPattern::Contiguous{}}}}));

  // Half of each of two rows: runs of 8 bytes, 16 apart on both sides.
  out.clear();
  // Columns 0..4 of rows 0..2 are 4 * 2 = 8 bytes per row, at offset 0. Each row starts 16 bytes
  // after the previous one.
  const ShardView left_halves{sid(0), {ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 4, 4}}};
  // Shard 1 starts at row 2, so these are its local rows 0 and 1. Columns 4..8 begin 8 bytes into
  // each 16-byte row, which gives destination offset 8.
  const ShardView right_halves{sid(1), {ShardExtent{0, 2, 4, 4}, ShardExtent{1, 4, 8, 8}}};
  // The two 8-byte runs merge into one strided copy of 16 bytes, {2, 8, 16, 16}.
  ASSERT_TRUE(low::append_logical_span_copies(shards, left_halves, right_halves, 0, out));
  EXPECT_EQ(out, (std::vector<low::TileLocalCopy>{
                     {0, LocalCopy{sid(0), 0, sid(1), 8, 16, LocalCopyPattern::Strided{2, 8, 16, 16}}}}));

  // A view outside its shard is a storage failure and adds nothing.
  const ShardView outside{sid(1), {ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 8, 8}}};
  const auto failed = low::append_span_copies(shards, rows_2_to_4, outside, 0, out);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<LowLoweringError::Storage>()) << debug_text(failed.error());
  // Only the strided copy from the previous step remains; the failed call appended nothing.
  EXPECT_EQ(out.size(), 1u);
}

// ---- Views and intersections ------------------------------------------------------

// A state holding the given shards (ids by position) and no values.
low::LoweringState state_with(std::vector<low::LowShard> shards, std::uint16_t tile_count = 8) {
  // The tests refer to the i-th pushed shard as sid(i). Each push is expected to succeed, and the
  // tile count defaults to 8.
  low::LoweringState state;
  state.tile_count = tile_count;
  for (low::LowShard& shard : shards) EXPECT_TRUE(state.push_shard(std::move(shard)));
  return state;
}

// Builds a [16, 16] F16 shard defined by `value` on the given tile. Its own id is always sid(0);
// the tests address it by its position once it is pushed.
low::LowShard shard_on(std::uint16_t tile, std::vector<ShardExtent> extents, MidValueId value = mv(0)) {
  const mid::TensorType type({16, 16}, mid::Precision::F16(), mid::Layout::row_sharded(1));
  return low::LowShard{sid(0), tile, type, std::move(extents), low::ShardDefinition::Value{value}};
}

// Checks narrow_view against one shard whose rows 4..10 hold data and rows 10..12 are padding. It
// then checks intersect_extents on pairs of boxes.
TEST(ShardViews, NarrowViewAndIntersectionBoundaries) {
  // Rows 4..10 hold data, 10..12 are padding; columns 0..8.
  const low::LoweringState state = state_with({shard_on(0, {ShardExtent{0, 4, 10, 12}, ShardExtent{1, 0, 8, 8}})});
  // ShardExtent reads {axis, start, logical end, physical end}. The full view keeps the padding up
  // to 12, while the logical view at the next line stops at 10.
  EXPECT_EQ(low::full_view(state, sid(0)).extents[0], (ShardExtent{0, 4, 10, 12}));
  EXPECT_EQ(low::logical_view(state, sid(0)).extents[0], (ShardExtent{0, 4, 10, 10}));

  struct Narrowing {
    std::string name;
    std::vector<low::ViewRange> ranges;
    std::optional<ShardExtent> rows;  // none: InvalidOperatorPlan
  };
  // Each range must lie within the current extent's start and physical end, and must be nonempty.
  // In every expected result, the start and physical end are the range's own, and the logical end
  // is the old logical end clamped into the range. For example, {11, 12} clamps 10 up to 11,
  // giving {11, 11, 12}. A second range is checked against the first one's result, so starting at
  // 5 after narrowing to 6 fails.
  const std::vector<Narrowing> narrowings{
      {"the whole extent", {{0, 4, 12}}, ShardExtent{0, 4, 10, 12}},
      {"inside the data", {{0, 5, 8}}, ShardExtent{0, 5, 8, 8}},
      {"across the data's end", {{0, 8, 12}}, ShardExtent{0, 8, 10, 12}},
      {"at the padding's start", {{0, 10, 12}}, ShardExtent{0, 10, 10, 12}},
      {"inside the padding", {{0, 11, 12}}, ShardExtent{0, 11, 11, 12}},
      {"a later range narrows the narrowed extent", {{0, 4, 12}, {0, 6, 7}}, ShardExtent{0, 6, 7, 7}},
      {"ending past the physical end", {{0, 4, 13}}, std::nullopt},
      {"starting before the start", {{0, 3, 8}}, std::nullopt},
      {"empty", {{0, 6, 6}}, std::nullopt},
      {"reversed", {{0, 8, 6}}, std::nullopt},
      {"leaving a narrowed extent", {{0, 6, 8}, {0, 5, 8}}, std::nullopt},
      {"on a missing axis", {{2, 0, 1}}, std::nullopt},
  };
  // Only axis 0 is narrowed, so the column extent {1, 0, 8, 8} must come through unchanged.
  for (const Narrowing& n : narrowings) {
    const auto view = low::narrow_view(state, sid(0), n.ranges);
    if (!n.rows) {
      EXPECT_EQ(view, std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}))) << n.name;
      continue;
    }
    ASSERT_TRUE(view) << n.name;
    EXPECT_EQ(view->shard, sid(0)) << n.name;
    EXPECT_EQ(view->extents, (std::vector{*n.rows, ShardExtent{1, 0, 8, 8}})) << n.name;
  }

  struct Intersection {
    std::string name;
    std::vector<ShardExtent> left;
    std::vector<ShardExtent> right;
    std::optional<std::vector<ShardExtent>> common;
  };
  // In these cases the common box starts at the larger start and ends at the smaller logical end,
  // and that end is also its physical end. For example, {0, 8} and {2, 7} give {2, 6, 6}. Boxes
  // that only touch, or that overlap only in one side's padding, share nothing. Lists of different
  // length also share nothing. The axis numbers are taken from the left list.
  const std::vector<Intersection> intersections{
      {"overlapping boxes", {{0, 0, 6, 6}, {1, 0, 8, 8}}, {{0, 4, 10, 10}, {1, 2, 4, 4}},
       std::vector<ShardExtent>{{0, 4, 6, 6}, {1, 2, 4, 4}}},
      {"the common box ends at the logical end", {{0, 0, 6, 8}}, {{0, 2, 7, 7}},
       std::vector<ShardExtent>{{0, 2, 6, 6}}},
      {"the left list names the axes", {{3, 0, 6, 6}}, {{5, 2, 7, 7}}, std::vector<ShardExtent>{{3, 2, 6, 6}}},
      {"boxes that touch", {{0, 0, 4, 4}}, {{0, 4, 8, 8}}, std::nullopt},
      {"boxes meeting only in the left's padding", {{0, 0, 4, 8}}, {{0, 4, 8, 8}}, std::nullopt},
      {"boxes meeting only in the right's padding", {{0, 4, 8, 8}}, {{0, 0, 4, 8}}, std::nullopt},
      {"one axis apart", {{0, 0, 6, 6}, {1, 0, 4, 4}}, {{0, 0, 6, 6}, {1, 4, 8, 8}}, std::nullopt},
      {"different ranks", {{0, 0, 6, 6}}, {{0, 0, 6, 6}, {1, 0, 4, 4}}, std::nullopt},
  };
  for (const Intersection& i : intersections) {
    EXPECT_EQ(low::intersect_extents(i.left, i.right), i.common) << i.name;
  }
}

// intersecting_shards splits a target box into pieces by the value's shards. For each replicated
// piece it picks the replica on the asking tile, and it caches the grouping, which serves later
// calls for the same box.
TEST(IntersectingShards, ReplicasAnswerTheLocalOneAndTheCacheServesEveryTile) {
  // Value 0: rows 4..8 replicated on tiles 2 and 5, then rows 0..4 on tile 1.
  low::LoweringState state = state_with({shard_on(2, {ShardExtent{0, 4, 8, 8}}),
                                         shard_on(5, {ShardExtent{0, 4, 8, 8}}),
                                         shard_on(1, {ShardExtent{0, 0, 4, 4}})});
  // Value 0 owns shards 0, 1 and 2, and value 1 owns none.
  state.canonical = {{sid(0), sid(1), sid(2)}, {}};
  // Rows 2..6 take rows 2..4 from shard 2, on tile 1. They take rows 4..6 from whichever replica
  // of rows 4..8 is chosen: shard 0 on tile 2 or shard 1 on tile 5.
  const std::vector<ShardExtent> target{ShardExtent{0, 2, 6, 6}};
  const auto answer = [](LowShardId replica) {
    return std::vector<low::IntersectingShard>{{{ShardExtent{0, 2, 4, 4}}, sid(2)},
                                               {{ShardExtent{0, 4, 6, 6}}, replica}};
  };
  // Tile 5 gets the replica on tile 5, which is shard 1.
  EXPECT_EQ(low::intersecting_shards(state, mv(0), target, 5), answer(sid(1)));
  EXPECT_EQ(low::intersecting_shards(state, mv(0), target, 2), answer(sid(0)));
  // Tile 0 holds no replica, and the answer is shard 0, the first of the pair in canonical order.
  EXPECT_EQ(low::intersecting_shards(state, mv(0), target, 0), answer(sid(0)));
  // Three calls that differ only in tile leave a single cache entry.
  EXPECT_EQ(state.intersection_cache.size(), 1u);

  // The cached groups answer without the value's shards.
  state.canonical[0].clear();
  // With the canonical list cleared, the same box is still answered, which can only come from the
  // cached grouping.
  EXPECT_EQ(low::intersecting_shards(state, mv(0), target, 5), answer(sid(1)));
  // A new box needs them: the value has none now, and nothing is cached.
  const std::vector<ShardExtent> other{ShardExtent{0, 0, 2, 2}};
  // A box not yet cached needs the value's shards. An empty list reports UnknownValue, and a value
  // that never had shards reports the same.
  EXPECT_EQ(low::intersecting_shards(state, mv(0), other, 5),
            std::unexpected(LowLoweringError(LowLoweringError::UnknownValue{mv(0)})));
  EXPECT_EQ(low::intersecting_shards(state, mv(1), other, 5),
            std::unexpected(LowLoweringError(LowLoweringError::UnknownValue{mv(1)})));
  // The failed lookups add nothing to the cache.
  EXPECT_EQ(state.intersection_cache.size(), 1u);
}

// ---- Shard lookup ----------------------------------------------------------------

TEST(ShardLookup, LocalAndCorrespondingShards) {
  // Value 0: positions 0..2 on tiles 0, 1, 2. Value 1, rotated: positions 0..2 on tiles 1, 2, 0.
  // Value 2: one shard on tile 3 equal in box to value 0's position 1, then that box on tile 1.
  const std::vector<ShardExtent> box0{ShardExtent{0, 0, 4, 4}};
  const std::vector<ShardExtent> box1{ShardExtent{0, 4, 8, 8}};
  const std::vector<ShardExtent> box2{ShardExtent{0, 8, 12, 12}};
  low::LoweringState state = state_with({
      shard_on(0, box0, mv(0)), shard_on(1, box1, mv(0)), shard_on(2, box2, mv(0)),
      shard_on(1, box0, mv(1)), shard_on(2, box1, mv(1)), shard_on(0, box2, mv(1)),
      shard_on(3, box1, mv(2)), shard_on(1, box1, mv(2)),
  });
  // Value 2 holds box1 on tile 3 (shard 6) and on tile 1 (shard 7). Value 3 has an empty list, and
  // values above 3 have no entry.
  state.canonical = {{sid(0), sid(1), sid(2)}, {sid(3), sid(4), sid(5)}, {sid(6), sid(7)}, {}};

  // value_shards returns a view of the canonical list itself, as the equal data pointers show, not
  // a separate list.
  EXPECT_EQ(low::value_shards(state, mv(0))->data(), state.canonical[0].data());
  EXPECT_EQ(low::value_shards(state, mv(0))->size(), 3u);
  // Both an empty entry and one past the end give UnknownValue from all four lookups.
  for (const MidValueId missing : {mv(3), mv(9)}) {
    const LowLoweringError unknown = LowLoweringError::UnknownValue{missing};
    EXPECT_EQ(low::value_shards(state, missing).error(), unknown);
    EXPECT_EQ(low::local_shard(state, missing, 0), std::unexpected(unknown));
    EXPECT_EQ(low::find_local_shard(state, missing, 0), std::unexpected(unknown));
    EXPECT_EQ(low::corresponding_shard(state, missing, sid(0)), std::unexpected(unknown));
  }
  // Value 0's position i sits on tile i, so tile 1 gives shard 1.
  EXPECT_EQ(low::local_shard(state, mv(0), 1), sid(1));  // position 1 on tile 1
  // Value 1 is rotated: position 1 is on tile 2, so tile 1's shard, 3, has to be found among the
  // others.
  EXPECT_EQ(low::local_shard(state, mv(1), 1), sid(3));  // found by search
  EXPECT_EQ(low::local_shard(state, mv(1), 0), sid(5));
  // Value 0 has no shard on tile 4. local_shard reports UnknownValue, while find_local_shard, at
  // the next line, answers with no shard.
  EXPECT_EQ(low::local_shard(state, mv(0), 4), std::unexpected(LowLoweringError(LowLoweringError::UnknownValue{mv(0)})));
  EXPECT_EQ(*low::find_local_shard(state, mv(0), 4), std::nullopt);
  EXPECT_EQ(*low::find_local_shard(state, mv(2), 1), sid(7));

  // Equal extents, on the target's tile when one is there.
  EXPECT_EQ(low::corresponding_shard(state, mv(2), sid(1)), sid(7));
  // Shard 4 is box1 on tile 2, where value 2 has nothing. The answer is shard 6, the first of
  // value 2's box1 shards.
  EXPECT_EQ(low::corresponding_shard(state, mv(2), sid(4)), sid(6));
  EXPECT_EQ(low::corresponding_shard(state, mv(1), sid(2)), sid(5));
  // Value 2 has no shard with box0, so there is nothing to match.
  EXPECT_EQ(low::corresponding_shard(state, mv(2), sid(0)),
            std::unexpected(LowLoweringError(LowLoweringError::UnknownValue{mv(2)})));

  // Candidates on tiles 3, 1, 1.
  const std::vector<LowShardId> candidates{sid(6), sid(3), sid(7)};
  // Tile 1 holds both shard 3 and shard 7, and the earlier one in the list, shard 3, wins.
  EXPECT_EQ(low::prefer_local_shard(state, candidates, 1), sid(3));
  // No candidate is on tile 7, so the first candidate, shard 6, is returned.
  EXPECT_EQ(low::prefer_local_shard(state, candidates, 7), sid(6));
  EXPECT_EQ(low::prefer_local_shard(state, {}, 1), std::nullopt);

  // alias_shard replaces shard 7's definition with an alias of shard 1.
  low::alias_shard(state, sid(7), sid(1));
  EXPECT_EQ(state.shards[7].definition, low::ShardDefinition(low::ShardDefinition::Alias{sid(1)}));
  // Only shards 0..7 exist, so naming shard 8 breaks an invariant and throws.
  EXPECT_THROW(low::alias_shard(state, sid(8), sid(1)), pavo_support::InvariantViolation);
}

// deferred_root follows deferred_conversions from a value to the value it converts from. It
// returns the value it ends at only if that value has a deferred entry.
TEST(ShardLookup, DeferredRootsFollowDeferredConversions) {
  low::LoweringState state;
  state.deferred_values.emplace(mv(1), low::DeferredValue{mid::DeferredTransform::SplitLastAxisIntoLeading(2), {}});
  // 4 -> 3 -> 1 reaches the fused output; 6 -> 5 -> 0 ends at a plain value; 7 <-> 8 is a cycle.
  state.deferred_conversions = {{mv(3), mv(1)}, {mv(4), mv(3)}, {mv(5), mv(0)}, {mv(6), mv(5)},
                                {mv(7), mv(8)}, {mv(8), mv(7)}};
  const std::vector<std::pair<MidValueId, std::optional<MidValueId>>> cases{
      {mv(1), mv(1)}, {mv(3), mv(1)}, {mv(4), mv(1)}, {mv(0), std::nullopt},
      {mv(6), std::nullopt}, {mv(7), std::nullopt}, {mv(9), std::nullopt},
  };
  // Value 0 and value 6 end at a value with no deferred entry, and the cycle and the unknown value
  // 9 find none either. All four give no root.
  for (const auto& [value, root] : cases) {
    EXPECT_EQ(low::deferred_root(state, value), root) << debug_text(value);
    // has_deferred_value must agree with deferred_root for every case.
    EXPECT_EQ(low::has_deferred_value(state, value), root.has_value()) << debug_text(value);
  }
}

// ---- Work appending --------------------------------------------------------------

low::WorkProvenance provenance(std::uint32_t operation) {
  // Every run built from this helper names value 1 and an operator kernel as its cause. Only the
  // operation index varies.
  return {graph::OperationId::from_index(operation), mv(1), low::WorkReason::OperatorKernel{}};
}

// Builds a Gelu run that reads shard 0 and writes shard `output`, with the same operand
// requirement on both sides. Runs built from it differ only in provenance and output.
low::KernelRun gelu_run(low::WorkProvenance from, std::uint32_t output) {
  const mid::OperandRequirement requirement(mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(1)}, 8);
  return low::KernelRun(std::move(from), low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}},
                        {low::KernelOperand{{ShardView{sid(0), {}}}}}, ShardView{sid(output), {}},
                        low::KernelRequirements::Conversion{requirement, requirement});
}

// append_kernel stores each run, adds a Kernel item to the named tile's list, and shares one
// metadata object between runs whose provenance and kernel agree.
TEST(WorkAppending, EqualKernelMetadataIsSharedAndDifferentProvenanceIsNot) {
  low::LoweringState state;
  std::vector<TileWorkList> lists = work_lists(2);
  ASSERT_TRUE(low::append_kernel(state, lists, 0, gelu_run(provenance(4), 1)));
  // This run differs from the first only in output shard and tile, so it must reuse the first
  // run's metadata.
  ASSERT_TRUE(low::append_kernel(state, lists, 1, gelu_run(provenance(4), 2)));
  // A different operation in the provenance is enough to create a second metadata entry.
  ASSERT_TRUE(low::append_kernel(state, lists, 1, gelu_run(provenance(5), 2)));
  ASSERT_EQ(state.kernel_runs.size(), 3u);
  EXPECT_EQ(state.kernel_runs[0].metadata().get(), state.kernel_runs[1].metadata().get());
  EXPECT_NE(state.kernel_runs[0].metadata().get(), state.kernel_runs[2].metadata().get());
  EXPECT_EQ(state.kernel_runs[1].output(), (ShardView{sid(2), {}}));
  ASSERT_EQ(state.kernel_metadata.size(), 2u);
  EXPECT_EQ(state.kernel_metadata[1].get(), state.kernel_runs[2].metadata().get());
  EXPECT_EQ(lists[0].work, (std::vector{TileWork::Kernel(low::KernelRunId::from_index(0))}));
  EXPECT_EQ(lists[1].work, (std::vector{TileWork::Kernel(low::KernelRunId::from_index(1)),
                                        TileWork::Kernel(low::KernelRunId::from_index(2))}));
  // Only tiles 0 and 1 have lists. Tile 2 throws, and no run is recorded before the throw.
  EXPECT_THROW((void)low::append_kernel(state, lists, 2, gelu_run(provenance(4), 1)), pavo_support::InvariantViolation);
  EXPECT_EQ(state.kernel_runs.size(), 3u);
}

// append_phase turns a transfer map into one exchange phase. It places that phase on every tile's
// list and reports it as a debug event.
TEST(WorkAppending, PhasesAreNamedOnEveryTileAndReported) {
  low::LoweringState state;
  std::vector<TileWorkList> lists = work_lists(3);
  // The scoped collector records every event at Debug level or above for the rest of the test.
  diag::RecordingCollector recorder(diag::Level::Debug);
  diag::ScopedCollector scope(recorder);

  // No transfers: no phase, no event, no work.
  ASSERT_TRUE(low::append_phase(state, {}, provenance(4), lists));
  EXPECT_TRUE(state.phases.empty());
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(lists, work_lists(3));

  const ShardView low_view{sid(1), {ShardExtent{0, 0, 4, 4}}};
  const ShardView high_view{sid(2), {}};
  low::TransferMap transfers;
  transfers[high_view] = {ShardView{sid(5), {}}};
  // low_view is inserted after high_view, yet the phase below lists it first. The exchanges follow
  // the map's key order, while each destination list keeps its given order of shard 4, then shard
  // 3.
  transfers[low_view] = {ShardView{sid(4), {}}, ShardView{sid(3), {}}};
  // This provenance has no value, which the event reports as "None".
  const low::WorkProvenance moved{graph::OperationId::from_index(4), std::nullopt, low::WorkReason::OperatorInput{1}};
  ASSERT_TRUE(low::append_phase(state, transfers, moved, lists));
  ASSERT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.phases[0],
            (low::ExchangePhase{ExchangePhaseId::from_index(0), moved,
                                {low::LogicalExchange{low_view, {ShardView{sid(4), {}}, ShardView{sid(3), {}}}},
                                 low::LogicalExchange{high_view, {ShardView{sid(5), {}}}}}}));
  // Every tile receives the exchange, including tiles that no transfer names.
  for (const TileWorkList& list : lists) {
    EXPECT_EQ(list.work, std::vector{TileWork::Exchange(ExchangePhaseId::from_index(0))});
  }
  const auto events = recorder.with_message("scheduled exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "pavo_codegen::low");
  // The operation and value are written in option form ("Some(4)", "None"), and the reason is
  // written with its field.
  EXPECT_EQ(events[0].fields, (diag::Fields{{"phase", "0"},
                                            {"operation", "Some(4)"},
                                            {"value", "None"},
                                            {"reason", "OperatorInput { input: 1 }"}}));
}

// append_local_copy and append_repeat store their items in the state in call order and place their
// ids only on the named tile.
TEST(WorkAppending, CopiesAndRepeatsGoToTheirTile) {
  low::LoweringState state;
  std::vector<TileWorkList> lists = work_lists(2);
  ASSERT_TRUE(low::append_local_copy(state, lists, 1, contiguous(0, 0, 8)));
  // This copy continues the previous one byte for byte. It is still stored as a separate copy,
  // because appending does not coalesce.
  ASSERT_TRUE(low::append_local_copy(state, lists, 1, contiguous(8, 8, 8)));
  ASSERT_TRUE(low::append_repeat(state, lists, 0, low::RepeatRun{provenance(2), 3, {}, {}, {}, TileWorkList{0, {}}}));
  EXPECT_EQ(state.local_copies, (std::vector{contiguous(0, 0, 8), contiguous(8, 8, 8)}));
  EXPECT_EQ(state.repeat_runs.size(), 1u);
  EXPECT_EQ(lists[0].work, std::vector{TileWork::Repeat(low::RepeatRunId::from_index(0))});
  EXPECT_EQ(lists[1].work, (std::vector{TileWork::LocalCopy(low::LocalCopyId::from_index(0)),
                                        TileWork::LocalCopy(low::LocalCopyId::from_index(1))}));
}

// ---- Entry and region walk -------------------------------------------------------

// [rows, 8] F16 split by rows over `tiles` tiles.
mid::TensorType rows_type(std::uint32_t rows, std::uint16_t tiles) {
  // Each row is 8 F16 elements. The rows are split across `tiles` tiles, which sets how many
  // shards a value gets.
  return mid::TensorType({rows, 8}, mid::Precision::F16(), mid::Layout::row_sharded(tiles));
}

mid::MidValue value_of(std::uint32_t id, mid::TensorType type) {
  return mid::MidValue{mv(id), std::move(type), graph::ValueId::from_index(id), mv(id)};
}

// Input 0 (host, 4 shards) and input 1 (parameter, 1 shard), value 2 (4 shards); outputs 2 and 0.
mid::MidGraph small_graph() {
  // The values need 4 + 1 + 4 = 9 shards in all. They are numbered in value order: x takes shards
  // 0..3, w takes shard 4 and value 2 takes shards 5..8.
  mid::MidGraph graph;
  graph.values = {value_of(0, rows_type(8, 4)), value_of(1, rows_type(8, 1)), value_of(2, rows_type(8, 4))};
  graph.inputs = {mid::MidInput{"x", graph::GraphInputKind::Host, mv(0)},
                  mid::MidInput{"w", graph::GraphInputKind::Parameter, mv(1)}};
  graph.outputs = {mv(2), mv(0)};
  return graph;
}

// With no operator plan set, lowering this Gelu must fail with MissingOperatorPlan. A given
// `source` index becomes the operation's source id.
mid::MidOperation gelu_without_plan(std::optional<std::uint32_t> source) {
  mid::MidOperation operation{.source = std::nullopt,
                              .inputs = {mv(0)},
                              .results = {mv(2)},
                              .kind = mid::MidOperator(mid::MidOperator::Gelu{}),
                              .operator_plan = std::nullopt,
                              .conversion_plan = std::nullopt,
                              .estimated_cycles = 0,
                              .memory = {}};
  if (source) operation.source = graph::OperationId::from_index(*source);
  return operation;
}

// With no operations, lower_to_tiles still creates every shard and each tile's empty list. It
// records one span and one summary event, at Info level.
TEST(LowerToTiles, ProgramWithoutOperationsHasOneEmptyListPerTile) {
  mid::PipelineConfig config(4);
  config.profiling.enabled = true;
  diag::RecordingCollector recorder(diag::Level::Info);
  diag::ScopedCollector scope(recorder);
  const auto program = low::lower_to_tiles(small_graph(), config);
  ASSERT_TRUE(program) << display_text(program.error());

  EXPECT_EQ(program->tile_count, 4);
  ASSERT_EQ(program->tiles.size(), 4u);
  // Each list carries its own tile index and no work.
  for (std::uint16_t tile = 0; tile < 4; ++tile) EXPECT_EQ(program->tiles[tile], (TileWorkList{tile, {}}));
  EXPECT_EQ(program->shards.size(), 9u);
  EXPECT_EQ(program->inputs,
            (std::vector{low::LowInput{"x", graph::GraphInputKind::Host, mv(0), {sid(0), sid(1), sid(2), sid(3)}},
                         low::LowInput{"w", graph::GraphInputKind::Parameter, mv(1), {sid(4)}}}));
  // Outputs keep the graph's output order, value 2 before value 0. Value 0 reuses the same shards
  // as input x.
  EXPECT_EQ(program->outputs, (std::vector{low::LowValue{mv(2), {sid(5), sid(6), sid(7), sid(8)}},
                                           low::LowValue{mv(0), {sid(0), sid(1), sid(2), sid(3)}}}));
  ASSERT_EQ(program->values.size(), 3u);
  EXPECT_EQ(program->values[1], (low::LowValue{mv(1), {sid(4)}}));
  EXPECT_TRUE(program->exchange_phases.empty() && program->kernel_runs.empty() && program->local_copies.empty() &&
              program->repeat_runs.empty());

  ASSERT_EQ(recorder.entered_spans.size(), 1u);
  EXPECT_EQ(recorder.entered_spans[0].name, "pavo_codegen.low.lower_to_tiles");
  EXPECT_EQ(recorder.entered_spans[0].target, "pavo_codegen::low");
  EXPECT_EQ(recorder.entered_spans[0].level, diag::Level::Info);
  // The span records the tile count, the number of operations and whether profiling is on.
  EXPECT_EQ(recorder.entered_spans[0].fields,
            (diag::Fields{{"tile_count", "4"}, {"operations", "0"}, {"profiling", "true"}}));
  EXPECT_EQ(recorder.exited_spans.size(), 1u);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].message, "built logical tile schedule");
  EXPECT_EQ(recorder.events[0].target, "pavo_codegen::low");
  EXPECT_EQ(recorder.events[0].fields, (diag::Fields{{"shards", "9"}, {"exchange_phases", "0"}}));
  // The summary event is emitted inside the lowering span.
  EXPECT_EQ(recorder.events[0].spans, std::vector<std::string>{"pavo_codegen.low.lower_to_tiles"});
}

// Each failure must still enter and leave the lowering span exactly once, and must not emit the
// summary event.
TEST(LowerToTiles, FailuresInsideTheSpan) {
  mid::MidGraph with_operator = small_graph();
  with_operator.operations = {gelu_without_plan(3), gelu_without_plan(4)};
  mid::MidGraph dangling_input = small_graph();
  // Value 7 is not among the graph's values, so this input has no shards.
  dangling_input.inputs.push_back(mid::MidInput{"gone", graph::GraphInputKind::Host, mv(7)});
  mid::MidGraph dangling_output = small_graph();
  dangling_output.outputs.push_back(mv(5));

  struct Case {
    std::string name;
    mid::MidGraph graph;
    std::uint16_t tiles;
    LowLoweringError error;
    std::string operations;
  };
  // With 2 tiles, value 0's 4-way split cannot fit, and the error names the value, 4 and 2. The
  // operator case records "2" operations in its span, so the count is logged before the failure.
  const std::vector<Case> cases{
      {"no tiles", small_graph(), 0, LowLoweringError::EmptyTileGroup{}, "0"},
      {"a value wider than the schedule", small_graph(), 2,
       LowLoweringError::TileCountMismatch{mv(0), 4, 2}, "0"},
      {"an operator without its plan", with_operator, 4, LowLoweringError::MissingOperatorPlan{}, "2"},
      {"an input without shards", dangling_input, 4, LowLoweringError::UnknownValue{mv(7)}, "0"},
      {"an output without shards", dangling_output, 4, LowLoweringError::UnknownValue{mv(5)}, "0"},
  };
  for (const Case& c : cases) {
    diag::RecordingCollector recorder(diag::Level::Debug);
    diag::ScopedCollector scope(recorder);
    const auto program = low::lower_to_tiles(c.graph, mid::PipelineConfig(c.tiles));
    EXPECT_EQ(program, std::unexpected(c.error)) << c.name;
    ASSERT_EQ(recorder.entered_spans.size(), 1u) << c.name;
    EXPECT_EQ(recorder.entered_spans[0].fields,
              (diag::Fields{{"tile_count", std::to_string(c.tiles)}, {"operations", c.operations},
                            {"profiling", "false"}}))
        << c.name;
    EXPECT_EQ(recorder.exited_spans.size(), 1u) << c.name;
    EXPECT_TRUE(recorder.events.empty()) << c.name;
  }
  // The zero-tile error and the missing-plan error are checked for their exact display text.
  EXPECT_EQ(display_text(low::lower_to_tiles(small_graph(), mid::PipelineConfig(0)).error()),
            "low-level lowering requires a nonzero tile count");
  EXPECT_EQ(display_text(low::lower_to_tiles(with_operator, mid::PipelineConfig(4)).error()),
            "operator operation is missing its selected whole-device plan");
}

TEST(RegionWalk, EmptyRegionCheckpointsAndProvenance) {
  // A state for 5 tiles. Lowering an empty region returns one empty list per tile.
  auto state = low::LoweringState::create(small_graph(), 5);
  ASSERT_TRUE(state);
  const auto lists = low::lower_region(*state, {}, {}, true);
  ASSERT_TRUE(lists);
  EXPECT_EQ(*lists, work_lists(5));

  std::vector<TileWorkList> tiles = work_lists(2);
  // Each checkpoint goes onto every tile, in call order.
  low::append_checkpoint(tiles, graph::OperationId::from_index(4), 0);
  low::append_checkpoint(tiles, graph::OperationId::from_index(7), 1);
  for (const TileWorkList& list : tiles) {
    EXPECT_EQ(list.work, (std::vector{TileWork::Checkpoint(graph::OperationId::from_index(4), 0),
                                      TileWork::Checkpoint(graph::OperationId::from_index(7), 1)}));
  }

  mid::MidOperation operation = gelu_without_plan(9);
  const std::vector<std::pair<mid::MidOperationKind, low::WorkReason>> reasons{
      {mid::MidOperator(mid::MidOperator::Gelu{}), low::WorkReason::OperatorKernel{}},
      {mid::MidOperationKind::CastPrecision{mid::Precision::F32(), mid::Precision::F16()},
       low::WorkReason::PrecisionCast{}},
      {mid::MidOperationKind::Rearrange{mid::Layout::row_sharded(1), mid::Layout::row_sharded(2)},
       low::WorkReason::LayoutRearrangement{}},
      {mid::MidRepeat{}, low::WorkReason::Repeat{}},
  };
  // The reason depends only on the kind passed in. The operation stays a Gelu throughout, while
  // the id comes from source 9 and the value from the first result, value 2.
  for (const auto& [kind, reason] : reasons) {
    EXPECT_EQ(low::operation_provenance(operation, kind),
              (low::WorkProvenance{graph::OperationId::from_index(9), mv(2), reason}));
  }
  // Without a source or results, the provenance has neither an operation nor a value.
  operation.source = std::nullopt;
  operation.results.clear();
  EXPECT_EQ(low::operation_provenance(operation, operation.kind),
            (low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}}));
}

// ---- Scenario fixtures -----------------------------------------------------------

TEST(ScenarioFixtures, ContainsPhaseLooksThroughRepeatBodies) {
  // Repeat 0's body exchanges phase 1, and repeat 1's body runs repeat 0. Finding the phase
  // through repeat 1 therefore needs two levels of lookup.
  const auto phase = ExchangePhaseId::from_index(1);
  low::LowProgram program;
  program.tile_count = 1;
  program.local_copies.push_back(contiguous(0, 0, 8));
  program.kernel_runs.push_back(gelu_run(provenance(0), 1));
  program.repeat_runs.push_back(
      low::RepeatRun{provenance(2), 2, {}, {}, {}, TileWorkList{0, {TileWork::Exchange(phase)}}});
  program.repeat_runs.push_back(low::RepeatRun{provenance(3), 2, {}, {}, {},
                                               TileWorkList{0, {TileWork::Repeat(low::RepeatRunId::from_index(0))}}});

  // Items whose payload number equals the phase's never match.
  const std::vector<TileWork> others{TileWork::Checkpoint(graph::OperationId::from_index(1), 1),
                                     TileWork::LocalCopy(low::LocalCopyId::from_index(0)),
                                     TileWork::Kernel(low::KernelRunId::from_index(0)),
                                     TileWork::Exchange(ExchangePhaseId::from_index(0))};
  // Each case asks whether a one-tile list reaches phase 1, directly or through repeat bodies.
  const struct {
    std::string name;
    std::vector<TileWork> work;
    bool contains;
  } cases[] = {
      {"an empty list", {}, false},
      {"checkpoints, copies, kernels and other phases", others, false},
      {"the phase itself", {TileWork::Exchange(phase)}, true},
      {"a repeat whose body exchanges it", {TileWork::Repeat(low::RepeatRunId::from_index(0))}, true},
      {"a repeat inside a repeat", {TileWork::Repeat(low::RepeatRunId::from_index(1))}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(low::tests::contains_phase(program, TileWorkList{0, c.work}, phase), c.contains) << c.name;
  }
  // Repeat 0's body holds only phase 1, so phase 2 is not found.
  EXPECT_FALSE(low::tests::contains_phase(program, program.repeat_runs[0].body, ExchangePhaseId::from_index(2)));

  // The helper builds the F16 format split by rows over the given number of tiles.
  EXPECT_EQ(low::tests::format(4), (mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(4)}));
}

}  // namespace
