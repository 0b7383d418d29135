// Unit tests of the estimates: per-tile shard geometry and sizes, conversion
// traffic and whether conversions move whole words, the exchange estimates of blocked matrix products, and the memory
// of planned operators, conversions and regions.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "estimate/estimate_internal.hpp"
#include "estimate/estimate_reference.hpp"
#include "estimate/estimate_scenario_fixtures.hpp"
#include "fixtures/mid_fixtures.hpp"
#include "fixtures/pipeline_fixtures.hpp"
#include "pavo_codegen/cost/cost.hpp"
#include "pavo_codegen/estimate/estimate.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::estimate {
// Failure messages show the structural text.
template <typename T>
  requires pavo_support::detail::HasMemberDebug<T>
void PrintTo(const T& value, std::ostream* out) {
  *out << pavo_support::debug_text(value);
}
}  // namespace pavo_codegen::estimate

namespace {

using namespace pavo_codegen;
using estimate::AxisRange;
using estimate::ConversionTraffic;
using estimate::Extents;
using estimate::TileAxisPlan;
using mid::AxisTiling;
using mid::ElementOrder;
using mid::EngineOrder;
using mid::Layout;
using mid::MemoryClass;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorTiling;
using mid::TensorType;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A row-major layout over `tiles` tiles with `replicas` replicas and `axes`.
Layout row_major_over(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout::row_major(TensorTiling{tiles, replicas, std::move(axes)});
}

// An axis tiling of the axis `axis` counted from the start.
AxisTiling from_start(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                      std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling(TensorAxis::FromStart(axis), partitions, block, padding, stride);
}

Layout one_axis(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                std::uint16_t replicas = 1) {
  return Layout::row_major(TensorTiling{static_cast<std::uint16_t>(partitions * replicas), replicas,
                                        {AxisTiling(TensorAxis::FromStart(axis), partitions, block, padding)}});
}

Layout with_order(Layout layout, ElementOrder order) {
  layout.order = order;
  return layout;
}

Layout with_class(Layout layout, MemoryClass memory_class) {
  layout.memory_class = memory_class;
  return layout;
}

// The ranges of one axis, tile by tile.
std::vector<AxisRange> axis_ranges(const std::vector<Extents>& tiles, std::size_t axis) {
  std::vector<AxisRange> ranges;
  for (const Extents& extents : tiles) ranges.push_back(extents.at(axis));
  return ranges;
}

// ---- cost constants ----------------------------------------------------------

TEST(CostConstantsTest, TableHoldsTheEightSlotsInOrder) {
  EXPECT_EQ(cost::PAVO21_COST_CONSTANTS, (std::array<std::uint64_t, 8>{4, 2, 8, 16, 8, 600, 126, 11}));
  EXPECT_EQ(cost::cost_constant(cost::CostConstant::ExchangeBytesPerCycle), 4u);
  EXPECT_EQ(cost::cost_constant(cost::CostConstant::ExchangeBandwidthFactor), 2u);
  EXPECT_EQ(cost::cost_constant(cost::CostConstant::KernelCallCycles), 11u);
}

// ---- shard geometry ------------------------------------------------------------

TEST(LayoutExtentsTest, BlocksAreDealtEvenlyAndClampedToTheLogicalExtent) {
  struct Case {
    const char* name;
    std::uint32_t block;
    Padding padding;
    std::vector<AxisRange> expected;
  };
  const std::vector<Case> cases = {
      {"ten elements in blocks of one: the first two coordinates take one more", 1, Padding::Reject,
       {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
      {"blocks of four padded to twelve: coordinate 3 lies wholly in the padding", 4, Padding::Zero,
       {{0, 4}, {4, 8}, {8, 10}, {12, 12}}},
  };
  for (const Case& c : cases) {
    const auto tiles = estimate::layout_extents({10}, one_axis(0, 4, c.block, c.padding));
    ASSERT_TRUE(tiles.has_value()) << c.name;
    EXPECT_EQ(axis_ranges(*tiles, 0), c.expected) << c.name;
  }
}

// The stored boxes have the same logical ranges and end physically where
// their blocks end: blocks of four padded to twelve store [8, 12) on
// coordinate 2 (two of them padding) and [12, 12) on coordinate 3.
TEST(LayoutExtentsTest, StorageBoxesAddThePaddingOfWholeBlocks) {
  const auto boxes = estimate::storage_boxes(TensorType({10}, Precision::F16(), one_axis(0, 4, 4, Padding::Zero)));
  ASSERT_TRUE(boxes.has_value());
  const std::vector<std::vector<low::ShardExtent>> expected{
      {{0, 0, 4, 4}}, {{0, 4, 8, 8}}, {{0, 8, 10, 12}}, {{0, 12, 12, 12}}};
  EXPECT_EQ(*boxes, expected);
  EXPECT_FALSE(estimate::storage_boxes(TensorType({10}, Precision::F16(), one_axis(0, 4, 4, Padding::Reject))));
}

TEST(LayoutExtentsTest, UntiledAxesAreWholeAndReplicasShareTheirBox) {
  // Rows split in two with two replicas (the stride of the row axis is 2):
  // tiles 0 and 1 hold rows [0, 3), tiles 2 and 3 rows [3, 5).
  const auto tiles = estimate::layout_extents({5, 7}, one_axis(0, 2, 1, Padding::Reject, 2));
  ASSERT_TRUE(tiles.has_value());
  const std::vector<Extents> expected = {
      {{0, 3}, {0, 7}}, {{0, 3}, {0, 7}}, {{3, 5}, {0, 7}}, {{3, 5}, {0, 7}}};
  EXPECT_EQ(*tiles, expected);
}

TEST(LayoutExtentsTest, ALayoutThatDoesNotApplyGivesNoGeometryAndFallbackSizes) {
  const Layout rejected = one_axis(0, 4, 4, Padding::Reject);  // 10 is not a multiple of 4
  const TensorType tensor({10}, Precision::F16(), rejected);
  EXPECT_FALSE(estimate::layout_extents({10}, rejected).has_value());
  EXPECT_FALSE(estimate::conversion_traffic({10}, Precision::F16(), rejected, Layout::row_sharded(1)));
  EXPECT_FALSE(estimate::conversion_traffic({10}, Precision::F16(), Layout::row_sharded(1), rejected));
  EXPECT_EQ(estimate::maximum_shard_bytes(tensor), U64_MAX);
  EXPECT_EQ(estimate::physical_elements({10}, rejected), 10u);
  EXPECT_EQ(estimate::average_shard_bytes(tensor), 5u);  // 20 bytes over 4 tiles
  // No plan can be made: the u64 maximum, not the u32 maximum.
  EXPECT_EQ(estimate::maximum_axis_shard_extent(tensor, 0), U64_MAX);
}

TEST(RangeTest, IntersectionsAndElementCounts) {
  EXPECT_EQ(estimate::intersect_ranges({{0, 4}, {2, 8}}, {{2, 6}, {0, 4}}), (Extents{{2, 4}, {2, 4}}));
  EXPECT_FALSE(estimate::intersect_ranges({{0, 4}}, {{0, 4}, {0, 4}}).has_value()) << "lengths differ";
  EXPECT_FALSE(estimate::intersect_ranges({{0, 4}, {0, 4}}, {{4, 8}, {0, 4}}).has_value()) << "boxes only touch";
  EXPECT_EQ(estimate::intersect_ranges({}, {}), Extents{}) << "two scalars meet";

  EXPECT_EQ(estimate::range_elements({}), 1u);
  EXPECT_EQ(estimate::range_elements({{0, 3}, {2, 6}}), 12u);
  EXPECT_EQ(estimate::range_elements({{12, 12}, {0, 6}}), 0u);
  const std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(estimate::range_elements({{0, u32_max}, {0, u32_max}, {0, u32_max}}), U64_MAX) << "saturates";

  EXPECT_EQ(estimate::overlap_length({0, 8}, {8, 16}), 0u);
  EXPECT_EQ(estimate::overlap_length({4, 12}, {8, 16}), 4u);
  EXPECT_EQ(estimate::overlap_length({10, 12}, {0, 4}), 0u);
}

TEST(ShardSizeTest, LargestAverageAndPhysicalSizes) {
  // Ten elements in blocks of 4 over 4 partitions, padded to 12: the largest
  // shard is one block; four tiles store 12 elements.
  const TensorType padded({10, 3}, Precision::F32(), one_axis(0, 4, 4, Padding::Zero));
  EXPECT_EQ(estimate::maximum_shard_bytes(padded), 4u * 3 * 4);
  EXPECT_EQ(estimate::physical_elements(padded.shape, padded.format.layout), 36u);
  EXPECT_EQ(estimate::average_shard_bytes(padded), 36u);  // 144 bytes over 4 tiles
  EXPECT_EQ(estimate::maximum_axis_shard_extent(padded, 0), 4u);
  EXPECT_EQ(estimate::maximum_axis_shard_extent(padded, 1), 3u);

  // Uneven blocks: 10 over 4 partitions takes 3 at most; replicas count in
  // the physical elements and the average.
  const TensorType replicated({10}, Precision::F16(), one_axis(0, 4, 1, Padding::Reject, 2));
  EXPECT_EQ(estimate::maximum_shard_bytes(replicated), 6u);
  EXPECT_EQ(estimate::physical_elements(replicated.shape, replicated.format.layout), 20u);
  EXPECT_EQ(estimate::average_shard_bytes(replicated), 5u);  // 40 bytes over 8 tiles

  // Without padding the largest shard is what it holds of the logical extent.
  EXPECT_EQ(estimate::maximum_logical_shard_bytes(padded), 4u * 3 * 4);
  const TensorType padded_tail({10, 3}, Precision::F32(), one_axis(0, 1, 4, Padding::Zero));
  EXPECT_EQ(estimate::maximum_shard_bytes(padded_tail), 12u * 3 * 4);
  EXPECT_EQ(estimate::maximum_logical_shard_bytes(padded_tail), 10u * 3 * 4);
  EXPECT_EQ(estimate::maximum_logical_shard_bytes(replicated), 6u);

  // A one-tile output grid: average and largest shard are the whole tensor.
  const TensorType single({8, 64}, Precision::F16(),
                          Layout::engine_output_grid(64, 1, 1, 1, mid::GridOrder::ColumnsFast));
  EXPECT_EQ(estimate::average_shard_bytes(single), 8u * 64 * 2);
  EXPECT_EQ(estimate::maximum_shard_bytes(single), 8u * 64 * 2);
}

// The sizes and axis plans check the layout without building its padded
// shape or stride list; over a table of layouts (padding, replicas, explicit
// strides, an irregular numbering, rank 0 and layouts that do not apply)
// they must give what the padded shape and the strides give.
TEST(ShardSizeTest, SizesAgreeWithThePaddedShapeAndStrides) {
  const std::vector<Layout> layouts = {
      Layout::row_major(TensorTiling::replicated(3)),
      Layout::row_sharded(4),
      row_major_over(12, 2, {from_start(0, 2, 5, Padding::Zero), from_start(1, 3, 3, Padding::Zero)}),
      row_major_over(6, 2, {from_start(1, 3, 7, Padding::Zero, 1)}),
      row_major_over(
          8, 2,
          {from_start(0, 2, 1, Padding::Zero, 1), from_start(1, 2, 4, Padding::Zero, 4)}),  // an irregular numbering
      row_major_over(4, 1, {from_start(0, 4, 3, Padding::Reject)}),  // rejects indivisible extents
      row_major_over(4, 1,
                     {from_start(0, 2, 1, Padding::Zero), from_start(0, 2, 1, Padding::Zero)}),  // tiles one axis twice
      Layout::engine_right_blocked_storage(16, 64, 2, 3, 2, MemoryClass::Pavo21Interleaved),
      Layout::engine_output_grid(64, 8, 2, 4, mid::GridOrder::RowsFast),
  };
  const std::vector<graph::TensorShape> shapes = {{12, 16}, {10, 9}, {1, 100}, {}};
  std::size_t applied = 0;
  std::size_t asked = 0;
  for (const graph::TensorShape& shape : shapes) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(pavo_support::debug_text(shape) + " in " + pavo_support::debug_text(layout));
      const TensorType type(shape, Precision::F16(), layout);
      const auto padded = layout.padded_shape(shape);
      const auto strides = layout.tiling.axis_strides();
      ++asked;
      if (!padded) {
        EXPECT_EQ(estimate::maximum_shard_bytes(type), U64_MAX);
        EXPECT_EQ(estimate::physical_elements(shape, layout), shape.elements() * layout.tiling.replicas);
        for (std::size_t axis = 0; axis <= shape.rank(); ++axis) {
          EXPECT_EQ(estimate::tile_axis_plan(type, axis), std::nullopt);
        }
        continue;
      }
      ++applied;
      ASSERT_TRUE(strides.has_value());
      std::uint64_t largest = 2;
      for (std::size_t axis = 0; axis < shape.rank(); ++axis) {
        const auto index = estimate::detail::axis_tiling_on(layout.tiling, shape.rank(), axis);
        const std::uint32_t extent = (*padded)[axis];
        const TileAxisPlan expected =
            index ? TileAxisPlan{extent / layout.tiling.axes[*index].block_size, layout.tiling.axes[*index].block_size,
                                 layout.tiling.axes[*index].partitions, (*strides)[*index]}
                  : TileAxisPlan{1, extent, 1, 1};
        EXPECT_EQ(estimate::tile_axis_plan(type, axis), expected) << "axis " << axis;
        largest *= (expected.blocks + expected.partitions - 1) / expected.partitions * expected.block_size;
      }
      EXPECT_EQ(estimate::tile_axis_plan(type, shape.rank()), std::nullopt);
      EXPECT_EQ(estimate::maximum_shard_bytes(type), largest);
      EXPECT_EQ(estimate::physical_elements(shape, layout), padded->elements() * layout.tiling.replicas);
    }
  }
  EXPECT_GT(applied, asked / 2);
  EXPECT_LT(applied, asked);
}

TEST(ShardBytesCacheTest, AnswersAsComputedForEveryTypeAndKeysByTheWholeType) {
  const TensorType padded({10, 3}, Precision::F32(), one_axis(0, 4, 4, Padding::Zero));
  TensorType relaid = padded;  // the same shape in another layout, as after a retarget
  relaid.format.layout = one_axis(1, 3, 1, Padding::Reject);
  TensorType narrower = padded;
  narrower.format.precision = Precision::F16();
  const TensorType interleaved({10, 3}, Precision::F32(),
                               with_class(one_axis(0, 4, 4, Padding::Zero), MemoryClass::Pavo21Interleaved));
  const TensorType not_applying({10}, Precision::F16(), one_axis(0, 2, 3, Padding::Reject));
  const std::vector<TensorType> types = {padded, relaid, narrower, interleaved, not_applying};

  estimate::ShardBytesCache cache;
  for (int pass = 0; pass < 2; ++pass) {  // computed, then remembered
    for (const TensorType& type : types) {
      EXPECT_EQ(cache.maximum_shard_bytes(type), estimate::maximum_shard_bytes(type)) << pavo_support::debug_text(type);
    }
  }
  EXPECT_EQ(cache.size(), types.size());
  EXPECT_NE(cache.maximum_shard_bytes(padded), cache.maximum_shard_bytes(relaid));
  EXPECT_EQ(cache.maximum_shard_bytes(not_applying), U64_MAX);
}

// ---- conversion traffic ------------------------------------------------------

struct TrafficCase {
  const char* name;
  graph::TensorShape shape;
  Layout from;
  Layout to;
  ConversionTraffic expected;  // fields in declaration order
};

const Layout ENGINE_COLUMNS = with_order(Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 2)),
                                         ElementOrder::Engine(EngineOrder::Output()));

TEST(ConversionTrafficTest, WorkedConversions) {
  const Layout columns = Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 2));
  const std::vector<TrafficCase> cases = {
      {"rows to columns", {4, 8}, Layout::row_sharded(2), columns, {32, 16, 2, 1, 2, 32, 16, 16, 2, 1}},
      {"rows to columns in another element order routes 4-byte words",
       {4, 8},
       Layout::row_sharded(2),
       ENGINE_COLUMNS,
       {32, 16, 2, 1, 4, 32, 16, 16, 2, 1}},
      {"rows to two whole copies", {4, 8}, Layout::row_sharded(2), Layout::row_major(TensorTiling::replicated(2)),
       {64, 32, 2, 1, 2, 64, 32, 32, 2, 1}},
      {"the layout it already has moves nothing", {4, 8}, Layout::row_sharded(2), Layout::row_sharded(2),
       {0, 0, 0, 0, 1, 32, 0, 32, 1, 1}},
      // Ten non-local bytes in a changed element order are three words.
      {"halves to two whole copies in another order",
       {10},
       Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), 2)),
       with_order(Layout::row_major(TensorTiling::replicated(2)), ElementOrder::Engine(EngineOrder::Output())),
       {20, 10, 2, 1, 3, 20, 10, 10, 2, 1}},
      // Tiles 1 and 2 receive the same box from tile 0: one multicast
      // fragment. The group's local piece is that of its best-placed tile 0.
      {"one tile to three copies multicasts one fragment",
       {4, 8},
       Layout::row_major(TensorTiling::replicated(1)),
       Layout::row_major(TensorTiling::replicated(3)),
       {64, 64, 1, 1, 1, 64, 0, 64, 1, 1}},
  };
  for (const TrafficCase& c : cases) {
    EXPECT_EQ(estimate::conversion_traffic(c.shape, Precision::F16(), c.from, c.to), c.expected) << c.name;
  }
}

// The exchange carries whole 4-byte words from word-aligned offsets: a
// rearrangement passes when every piece that changes tiles lies in such
// spans on both sides; pieces that stay on their tile may be of any size.
TEST(ConversionWordsTest, PiecesThatChangeTilesMustBeWholeWords) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    bool whole;
  };
  Layout interleaved_rows = Layout::row_sharded(8);
  interleaved_rows.memory_class = mid::MemoryClass::Pavo21Interleaved;
  const Layout one_copy = Layout::row_major(TensorTiling::replicated(1));
  const Layout transposed_output = Layout::engine_transposed_output_grid(16, 9, 1, 9);
  // One copy on tile 0 whose rows are padded from 6 to 7 elements (14 bytes).
  const Layout padded_rows{ElementOrder::RowMajor(),
                           TensorTiling{1, 1, {AxisTiling(TensorAxis::FromEnd(1), 1, 7, Padding::Zero)}},
                           MemoryClass::Pavo21Standard};
  const std::vector<Case> cases{
      {"rows of 106 bytes to other tiles", {8, 53}, Precision::F16(), Layout::row_sharded(8), Layout::row_sharded(4),
       false},
      {"rows of 108 bytes to other tiles", {8, 54}, Precision::F16(), Layout::row_sharded(8), Layout::row_sharded(4),
       true},
      {"4-byte elements", {8, 53}, Precision::F32(), Layout::row_sharded(8), Layout::row_sharded(4), true},
      {"rows of 106 bytes that stay on their tiles", {8, 53}, Precision::F16(), Layout::row_sharded(8),
       interleaved_rows, true},
      {"one tile", {8, 53}, Precision::F16(), Layout::row_sharded(1), Layout::engine_left(64, 1), true},
      {"single elements out of an engine order", {2, 208}, Precision::F16(), transposed_output,
       Layout::row_sharded(2), false},
      {"the same at 4 bytes each", {2, 208}, Precision::F32(), transposed_output, Layout::row_sharded(2), true},
      {"whole rows into one copy", {8, 54}, Precision::F16(), Layout::row_sharded(8), one_copy, true},
      // Tile 1 sends rows 2 and 3 as one 24-byte span, which lands at bytes
      // 28 and 42 of tile 0's padded rows: only the receiving side breaks a word.
      {"rows of 12 bytes into rows padded to 14 bytes", {4, 6}, Precision::F16(), Layout::row_sharded(2),
       padded_rows, false},
  };
  for (const Case& c : cases) {
    const mid::TensorType from(c.shape, c.precision, c.from);
    // Both layouts apply, so the answer comes from the pieces.
    ASSERT_TRUE(estimate::storage_boxes(from) && estimate::storage_boxes(mid::TensorType(c.shape, c.precision, c.to)))
        << c.name;
    EXPECT_EQ(estimate::rearrangement_moves_whole_words(from, c.to), c.whole) << c.name;
    estimate::WholeWordRearrangements known;
    EXPECT_EQ(known.moves_whole_words(from, c.to), c.whole) << c.name;
    EXPECT_EQ(known.moves_whole_words(from, c.to), c.whole) << c.name << ", remembered";
  }
}

// Tile lowering finds a piece's byte spans through the element order's index
// maps, which refuse a matrix-engine shard whose matrix does not fit the
// role's panels at its precision; only the whole shard, read in storage
// order, has its single span without them. Planning keeps out a move that
// needs any other piece of such a shard, at any precision.
TEST(ConversionWordsTest, PiecesOfShardsTheIndexMapsRefuseMoveOnlyWhole) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    std::uint32_t heads;  // 0: a rearrangement
    bool moves;
  };
  const Precision f8 = Precision::F8F143(-4);
  const Precision f16 = Precision::F16();
  const Precision f32 = Precision::F32();
  const Layout right_8 = Layout::engine_right(8, 1);
  const Layout right_64 = Layout::engine_right(64, 1);
  const Layout rows = Layout::row_sharded(1);
  const Layout everywhere = Layout::row_major(TensorTiling::replicated(512));
  const Layout blocked_values = Layout::attention_key_value(EngineOrder::RightBlocked(64), 4, 2);
  const std::vector<Case> cases{
      // F16 right panels have 16 rows.
      {"part of an F16 right shard of 8 rows", {8, 16}, f16, right_8, right_64, 0, false},
      {"the whole of it in storage order", {8, 64}, f16, right_8, right_64, 0, true},
      {"the whole of it in row-major order", {8, 64}, f16, right_8, rows, 0, false},
      {"part of an F32 right shard of 8 rows", {8, 16}, f32, right_8, right_64, 0, true},
      // F8 left panels have 32 columns; queries keep 48.
      {"into F8 queries of 48 columns", {1, 2, 48}, f8, rows, Layout::attention_query(1, 1), 0, false},
      {"a head split into them", {4, 128, 48}, f8, everywhere, Layout::attention_query(4, 128), 1, false},
      {"a head split into blocked values", {4, 128, 48}, f8, everywhere, blocked_values, 1, true},
  };
  for (const Case& c : cases) {
    const mid::TensorType from(c.shape, c.precision, c.from);
    const estimate::TileMove move = c.heads == 0 ? estimate::TileMove(estimate::TileMove::Rearrangement{from, c.to})
                                                 : estimate::TileMove(estimate::TileMove::HeadSplit{from, c.to, c.heads});
    estimate::WholeWordRearrangements known;
    EXPECT_EQ(known.moves_whole_words(move), c.moves) << c.name;
    EXPECT_EQ(c.heads == 0 ? estimate::rearrangement_moves_whole_words(from, c.to)
                           : estimate::head_split_moves_whole_words(from, c.to, c.heads),
              c.moves)
        << c.name;
  }
}

// A streamed rearrangement that a matrix product gathers as its left operand
// sends its pieces straight into a buffer in the target layout, slice by
// slice, without a row-major staging shard: a piece whose rows are whole
// words in row-major order can still fall apart into single elements in an
// engine order, and slices cut rows into narrower pieces. The answer must
// hold for both lowerings, so it is never more lenient than the staged one.
// The arithmetic answer for row-major shards against the walk over the byte
// spans, in storage order and in row-major order: every sub-box of shards of
// rank 0 to 3 (shards off the origin, padded views, empty views, the whole
// shard) at one, two and four bytes per element; views outside the shard,
// engine orders and shards past 32-bit offsets are left to the walk.
TEST(ConversionWordsTest, RowMajorPiecesAnswerAsTheirSpans) {
  using low::ShardExtent;
  const auto walked = [](const low::LowShard& shard, const low::ShardView& view, bool logical) {
    const auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
    return spans && std::ranges::all_of(*spans, [](const storage::ByteSpan& span) {
             return span.offset % 4 == 0 && span.bytes % 4 == 0;
           });
  };
  const auto shard_of = [](TensorType type, std::vector<ShardExtent> extents) {
    return low::LowShard{low::LowShardId::from_index(0), 0, std::move(type), std::move(extents),
                         low::ShardDefinition::Staging{}};
  };
  // Per shard: its extents (start, logical end, physical end) by axis.
  const std::vector<std::vector<std::array<std::uint32_t, 3>>> shards = {
      {}, {{0, 7, 7}}, {{2, 8, 9}, {0, 5, 5}}, {{0, 6, 6}, {1, 3, 4}}, {{0, 3, 3}, {0, 4, 4}, {2, 8, 8}},
      {{0, 2, 2}, {0, 3, 3}, {0, 2, 3}},
  };
  std::size_t whole = 0;
  std::size_t broken = 0;
  for (const Precision precision : {Precision::F8F143(0), Precision::F16(), Precision::F32()}) {
    for (const auto& axes : shards) {
      std::vector<ShardExtent> extents;
      std::vector<std::uint32_t> shape;
      for (std::size_t axis = 0; axis < axes.size(); ++axis) {
        extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), axes[axis][0], axes[axis][1], axes[axis][2]});
        shape.push_back(axes[axis][2]);
      }
      const low::LowShard shard =
          shard_of(TensorType(graph::TensorShape(shape), precision, Layout::row_major(TensorTiling::replicated(1))),
                   extents);
      // Every view: per axis a start and a physical end within the shard, the
      // logical end one short of the physical end where there is room.
      std::vector<std::vector<ShardExtent>> per_axis(axes.size());
      for (std::size_t axis = 0; axis < axes.size(); ++axis) {
        for (std::uint32_t start = axes[axis][0]; start <= axes[axis][2]; ++start) {
          for (std::uint32_t end = start; end <= axes[axis][2]; ++end) {
            per_axis[axis].push_back(ShardExtent{static_cast<std::uint16_t>(axis), start, end, end});
            if (end > start) per_axis[axis].push_back(ShardExtent{static_cast<std::uint16_t>(axis), start, end - 1, end});
          }
        }
      }
      std::vector<std::size_t> at(axes.size(), 0);
      while (true) {
        low::ShardView view{shard.id, {}};
        for (std::size_t axis = 0; axis < axes.size(); ++axis) view.extents.push_back(per_axis[axis][at[axis]]);
        const auto fast = estimate::detail::row_major_whole_words(shard, view);
        ASSERT_TRUE(fast.has_value()) << pavo_support::debug_text(view.extents);
        for (const bool logical : {false, true}) {
          ASSERT_EQ(*fast, walked(shard, view, logical))
              << pavo_support::debug_text(precision) << " " << pavo_support::debug_text(extents) << " view "
              << pavo_support::debug_text(view.extents) << (logical ? " in row-major order" : "");
        }
        ++(*fast ? whole : broken);
        std::size_t axis = axes.size();
        while (axis > 0 && ++at[axis - 1] == per_axis[axis - 1].size()) at[--axis] = 0;
        if (axis == 0) break;
      }
    }
  }
  EXPECT_GT(whole, 100U);
  EXPECT_GT(broken, 100U);

  // Left to the walk.
  const TensorType small({4, 4}, Precision::F16(), Layout::row_major(TensorTiling::replicated(1)));
  const std::vector<ShardExtent> box = {{0, 0, 4, 4}, {1, 0, 4, 4}};
  const low::ShardView outside{low::LowShardId::from_index(0), {{0, 0, 4, 4}, {1, 2, 5, 5}}};
  EXPECT_EQ(estimate::detail::row_major_whole_words(shard_of(small, box), outside), std::nullopt);
  const TensorType engine({4, 4}, Precision::F16(), with_order(small.format.layout, ElementOrder::Engine(EngineOrder::Output())));
  const low::ShardView part{low::LowShardId::from_index(0), {{0, 0, 4, 4}, {1, 0, 2, 2}}};
  EXPECT_EQ(estimate::detail::row_major_whole_words(shard_of(engine, box), part), std::nullopt);
  constexpr std::uint32_t WIDE = 1U << 16;
  const TensorType wide({WIDE, WIDE}, Precision::F16(), small.format.layout);
  const low::ShardView corner{low::LowShardId::from_index(0), {{0, 0, 2, 2}, {1, 0, 2, 2}}};
  EXPECT_EQ(estimate::detail::row_major_whole_words(shard_of(wide, {{0, 0, WIDE, WIDE}, {1, 0, WIDE, WIDE}}), corner),
            std::nullopt);
}

TEST(ConversionWordsTest, GatheredRearrangementsAnswerForTheBufferTheProductGathersInto) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    std::uint32_t slice;
    bool staged;
    bool gathered;
  };
  // Inner blocks of 48 rows over 2 tiles, columns over 2 tiles.
  const Layout transposed_left = Layout::engine_transposed_left_parallel_grid(48, 4, 2, 1, 2);
  const Layout one_copy = Layout::row_major(TensorTiling::replicated(1));
  const std::vector<Case> cases{
      {"rows of 8 bytes into a transposed left operand", {96, 8}, Precision::F16(), one_copy, transposed_left, 0,
       true, false},
      {"the same at 4 bytes each", {96, 8}, Precision::F32(), one_copy, transposed_left, 0, true, true},
      {"rows of 108 bytes, whole", {8, 54}, Precision::F16(), Layout::row_sharded(8), Layout::row_sharded(4), 0, true,
       true},
      {"rows of 108 bytes in slices of 16 columns", {8, 54}, Precision::F16(), Layout::row_sharded(8),
       Layout::row_sharded(4), 16, true, true},
      {"rows of 108 bytes in slices of 9 columns", {8, 54}, Precision::F16(), Layout::row_sharded(8),
       Layout::row_sharded(4), 9, true, false},
      {"rows of 106 bytes", {8, 53}, Precision::F16(), Layout::row_sharded(8), Layout::row_sharded(4), 0, false,
       false},
  };
  for (const Case& c : cases) {
    const mid::TensorType from(c.shape, c.precision, c.from);
    ASSERT_TRUE(estimate::storage_boxes(from) && estimate::storage_boxes(mid::TensorType(c.shape, c.precision, c.to)))
        << c.name;
    EXPECT_EQ(estimate::rearrangement_moves_whole_words(from, c.to), c.staged) << c.name;
    EXPECT_EQ(estimate::gathered_rearrangement_moves_whole_words(from, c.to, c.slice), c.gathered) << c.name;
    estimate::WholeWordRearrangements known;
    EXPECT_EQ(known.moves_whole_words(estimate::TileMove::GatheredRearrangement{from, c.to, c.slice}), c.gathered)
        << c.name;
    EXPECT_EQ(known.moves_whole_words(from, c.to), c.staged) << c.name << ", not gathered";
  }
}

// A pointwise operation reads the box each output shard broadcasts from out
// of the first input shard holding it; a box on another tile travels whole,
// in storage order. Equal positions share a tile only when no storage group
// of the two rotates.
TEST(ConversionWordsTest, BroadcastReadsThatLeaveTheirTileMustBeWholeWords) {
  struct Case {
    const char* name;
    graph::TensorShape input;
    Precision precision;
    graph::TensorShape output;
    bool positions_share_tiles;
    bool whole;
  };
  const std::vector<Case> cases{
      {"a row of 3 elements to the other tile", {1, 3}, Precision::F16(), {2, 3}, true, false},
      {"a row of 4 elements to the other tile", {1, 4}, Precision::F16(), {2, 4}, true, true},
      {"a row of 3 elements at 4 bytes each", {1, 3}, Precision::F32(), {2, 3}, true, true},
      {"rows of 3 elements that stay on their tiles", {2, 3}, Precision::F16(), {2, 3}, true, true},
      {"the same when a group may rotate", {2, 3}, Precision::F16(), {2, 3}, false, false},
  };
  for (const Case& c : cases) {
    const mid::TensorType from(c.input, c.precision, Layout::row_sharded(2));
    EXPECT_EQ(estimate::broadcast_moves_whole_words(from, c.output, Layout::row_sharded(2), c.positions_share_tiles),
              c.whole)
        << c.name;
    estimate::WholeWordRearrangements known;
    const estimate::TileMove move =
        estimate::TileMove::BroadcastRead{from, c.output, Layout::row_sharded(2), c.positions_share_tiles};
    EXPECT_EQ(known.moves_whole_words(move), c.whole) << c.name;
  }
}

// A product whose right operand is given in F32 as one row-major copy: its
// swapped parallel-reduction plan gathers the cast weight as its left
// operand into transposed-left buffers, single elements that exchange
// lowering refuses; planning takes a plan whose moves cross the exchange.
TEST(ConversionWordsTest, ProductGatheringACastWeightCrossesTheExchange) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {1, 1, 128});
  const graph::ValueId w = *graph.parameter("w", {128, 512});
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
  const mid::PipelineConfig config =
      mid::PipelineConfig(13)
          .with_automatic_input(x, Precision::F16())
          .with_input(w, mid::TensorFormat{Precision::F32(), Layout::row_major(TensorTiling::replicated(1))});
  const auto compiled = pipeline_fixtures::compile(graph, config);
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_TRUE(pipeline_fixtures::has_kernel_plan_or_unavailable(*compiled));
}

// A head split reads every output shard's pieces out of the input's shards
// and moves them as tile lowering's head split does: the answer for a
// caller's F16 input [1, 256, 768] in a given layout, split into 12 heads in
// the layout planning picks, agrees with exchange lowering's verdict on the
// compiled graph. Out of whole rows the pieces are whole head rows. Out of a
// transposed output grid they are single elements in every layout a split
// plan offers, so planning finds no candidate for the split.
TEST(ConversionWordsTest, HeadSplitsAgreeWithExchangeLowering) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    graph::TensorShape shape;
    std::uint32_t heads;
    Layout input;
    bool whole;
  };
  const std::vector<Case> cases{
      {"single elements out of a transposed output grid", 1472, {1, 256, 768}, 12,
       Layout::engine_transposed_output_grid(16, 208, 13, 16), false},
      {"rows of whole heads", 1472, {1, 256, 768}, 12, Layout::row_sharded(128), true},
      {"rows of whole heads on 8 tiles", 8, {1, 16, 64}, 2, Layout::row_sharded(8), true},
  };
  for (const Case& c : cases) {
    graph::ComputeGraph graph;
    const graph::ValueId x = *graph.host_input("x", c.shape);
    ASSERT_TRUE(graph.set_outputs({*graph.split_heads(x, c.heads)}));
    const mid::PipelineConfig config =
        mid::PipelineConfig(c.tiles).with_input(x, mid::TensorFormat{Precision::F16(), c.input});
    const mid::TensorType from(c.shape, Precision::F16(), c.input);
    const graph::Operation& operation = graph.operations().front();
    const auto planned = mid::lower(graph, config, cost::Pavo21CostModel{});
    if (!c.whole) {
      ASSERT_FALSE(planned) << c.name;
      EXPECT_EQ(planned.error(), mid::LoweringError(mid::LoweringError::NoCandidate{operation.id})) << c.name;
      const std::vector<mid::Plan> offered =
          mid::plans(operation, std::vector{from}, {false}, *graph.value_shape(operation.results.front()), config);
      std::size_t splits = 0;
      for (const mid::Plan& plan : offered) {
        if (!plan.dispatch.is<mid::OperatorDispatch::SplitHeads>()) continue;
        ++splits;
        const Layout& output = plan.requirements.output.format.layout;
        EXPECT_FALSE(estimate::head_split_moves_whole_words(from, output, c.heads)) << c.name;
      }
      EXPECT_GT(splits, 0u) << c.name;
      continue;
    }
    // The layout planning gave the split's output.
    ASSERT_TRUE(planned) << c.name;
    const auto split = std::ranges::find_if(planned->operations, [](const mid::MidOperation& planned_operation) {
      return planned_operation.operator_plan &&
             planned_operation.operator_plan->dispatch.is<mid::OperatorDispatch::SplitHeads>();
    });
    ASSERT_NE(split, planned->operations.end()) << c.name;
    const Layout& output = split->operator_plan->requirements.output.format.layout;
    EXPECT_TRUE(estimate::head_split_moves_whole_words(from, output, c.heads)) << c.name;
    estimate::WholeWordRearrangements known;
    EXPECT_TRUE(known.moves_whole_words(estimate::TileMove::HeadSplit{from, output, c.heads}))
        << c.name;
    const auto compiled = pipeline_fixtures::compile(graph, config);
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error();
  }
}

TEST(ConversionTrafficTest, AgreesWithTheTileByTileModelOnShardedGrids) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Layout from;
    Layout to;
  };
  const std::vector<Case> cases = {
      {"rows to columns", {4, 8}, Layout::row_sharded(2), ENGINE_COLUMNS},
      {"rows in blocks of 4 to rows in blocks of 1", {10, 6}, one_axis(0, 4, 4, Padding::Zero),
       Layout::row_sharded(3)},
      {"output grid to a replicated grid", {8, 256},
       Layout::engine_output_grid(64, 8, 2, 4, mid::GridOrder::ColumnsFast),
       Layout::engine_output_replicated_grid(8, 4, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate::conversion_traffic(c.shape, Precision::F16(), c.from, c.to),
              estimate::tests::conversion_traffic_reference(c.shape, Precision::F16(), c.from, c.to))
        << c.name;
  }
}

// The layouts the grouped conversion traffic is checked over against the
// walk: padding past the logical extent (empty shards), replicas, explicit
// strides, an irregular numbering, engine grids, several tiled axes, axes
// counted from the start and from the end, and layouts that do not apply to
// every shape.
std::vector<Layout> conversion_layouts() {
  const auto on = [](TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                     std::optional<std::uint16_t> stride = std::nullopt) {
    return AxisTiling(axis, partitions, block, padding, stride);
  };
  return {
      Layout::row_major(TensorTiling::replicated(1)),
      Layout::row_major(TensorTiling::replicated(4)),
      Layout::row_sharded(3),
      Layout::row_sharded(12),
      row_major_over(4, 1, {from_start(1, 4, 1, Padding::Zero)}),
      row_major_over(12, 1, {from_start(0, 3, 4, Padding::Zero), from_start(1, 4, 2, Padding::Zero)}),
      row_major_over(12, 1, {from_start(1, 2, 8, Padding::Zero), from_start(0, 6, 1, Padding::Zero)}),
      row_major_over(12, 2, {from_start(0, 2, 5, Padding::Zero), from_start(1, 3, 3, Padding::Zero)}),
      row_major_over(6, 2, {from_start(0, 3, 7, Padding::Zero, 1)}),  // replicas outermost, one empty shard
      row_major_over(6, 1, {from_start(0, 2, 1, Padding::Zero, 3), from_start(1, 3, 1, Padding::Zero, 1)}),
      row_major_over(
          4, 1,
          {from_start(0, 2, 1, Padding::Zero, 1), from_start(1, 2, 1, Padding::Zero, 1)}),  // an irregular numbering
      row_major_over(5, 1, {from_start(0, 5, 16, Padding::Zero)}),   // most shards past the extent
      row_major_over(4, 1, {from_start(0, 4, 3, Padding::Reject)}),  // fails where the extent is not whole blocks
      row_major_over(
          12, 1, {on(TensorAxis::FromStart(0), 3, 4, Padding::Zero), on(TensorAxis::FromEnd(1), 4, 2, Padding::Zero)}),
      row_major_over(
          12, 2, {on(TensorAxis::FromEnd(1), 2, 5, Padding::Zero), on(TensorAxis::FromStart(1), 3, 3, Padding::Zero)}),
      row_major_over(5, 1, {on(TensorAxis::FromEnd(2), 5, 16, Padding::Zero)}),
      ENGINE_COLUMNS,
      Layout::engine_output_grid(4, 8, 2, 4, mid::GridOrder::ColumnsFast),
  };
}

// A layout as conversions meet it: as it is, in the other of the row-major
// and engine-output orders, and in the other memory class; the tiling, and
// so every box on every tile, stays.
std::array<Layout, 3> order_and_class_variants(const Layout& layout) {
  const ElementOrder other_order =
      layout.order.is_row_major() ? ElementOrder::Engine(EngineOrder::Output()) : ElementOrder::RowMajor();
  const MemoryClass other_class = layout.memory_class == MemoryClass::Pavo21Standard ? MemoryClass::Pavo21Interleaved
                                                                                     : MemoryClass::Pavo21Standard;
  return {layout, with_order(layout, other_order), with_class(layout, other_class)};
}

// The grouped estimate, with the indexed search for the source groups a
// destination group meets and the pass over the groups of two equal
// tilings, against the walk that tests every pair of groups, with and
// without one cache shared by every question: every pairing of the layouts,
// each in its three variants, at one, two and four bytes per element. The
// questions meet every pair of tilings first with one pair of orders and
// memory classes and later with the others (the cache keeps one traffic per
// pair of tilings, whatever the orders), and ask each pairing at every
// precision in turn (the cache keeps the traffic at one byte per element and
// scales it), over a shape whose pieces pass the u64 maximum at four bytes
// but not at two (the cache then meets the groups again).
TEST(ConversionTrafficTest, GroupedEstimateMatchesTheWalkOverEveryPairing) {
  std::vector<std::array<Layout, 3>> variants;
  for (const Layout& layout : conversion_layouts()) variants.push_back(order_and_class_variants(layout));
  constexpr std::uint32_t HUGE = std::numeric_limits<std::uint32_t>::max();
  const std::vector<graph::TensorShape> shapes = {{12, 16}, {10, 9}, {1, 24}, {HUGE, HUGE / 2}};
  const std::vector<Precision> precisions = {Precision::F8F143(0), Precision::F16(), Precision::F32()};
  estimate::ConversionTrafficCache cache;
  std::size_t compared = 0;
  std::size_t answered = 0;
  std::size_t kept_tiling_in_place = 0;
  std::size_t reordered = 0;
  std::set<std::uint64_t> payloads;
  for (const graph::TensorShape& shape : shapes) {
    for (std::size_t from_variant = 0; from_variant < 3; ++from_variant) {
      for (std::size_t to_variant = 0; to_variant < 3; ++to_variant) {
        for (const std::array<Layout, 3>& from_layouts : variants) {
          for (const std::array<Layout, 3>& to_layouts : variants) {
            const Layout& from = from_layouts[from_variant];
            const Layout& to = to_layouts[to_variant];
            for (const Precision precision : precisions) {
              const auto walked = estimate::detail::conversion_traffic_walk(shape, precision, from, to);
              ASSERT_EQ(estimate::conversion_traffic(shape, precision, from, to), walked)
                  << pavo_support::debug_text(shape) << " " << pavo_support::debug_text(precision) << ": "
                  << pavo_support::debug_text(from) << " -> " << pavo_support::debug_text(to);
              ASSERT_EQ(estimate::conversion_traffic(shape, precision, from, to, cache), walked)
                  << "cached " << pavo_support::debug_text(shape) << " " << pavo_support::debug_text(precision)
                  << ": " << pavo_support::debug_text(from) << " -> " << pavo_support::debug_text(to);
              ++compared;
              if (!walked) continue;
              ++answered;
              payloads.insert(walked->maximum_destination_bytes);
              if (from.tiling == to.tiling && from != to && walked->maximum_local_bytes > 0) ++kept_tiling_in_place;
              if (from.order != to.order && walked->maximum_routed_fragments > 0) ++reordered;
            }
          }
        }
      }
    }
  }
  // Most pairings apply, not all.
  EXPECT_GT(answered, compared / 2);
  EXPECT_LT(answered, compared);
  // One entry per shape and layout, whatever the pairings and precisions.
  EXPECT_EQ(cache.size(), shapes.size() * variants.size() * 3);
  // Conversions that keep the tiling hold pieces in place, some that change
  // the order route words, some answers saturate and many differ.
  EXPECT_GT(kept_tiling_in_place, 0U);
  EXPECT_GT(reordered, 0U);
  EXPECT_TRUE(payloads.contains(U64_MAX));
  EXPECT_GT(payloads.size(), 10U);
}

// The largest shard's size, in one pass over the axis tilings, against the
// axis-by-axis search, with and without the padding: tilings from the start
// and from the end, padding, replicas, explicit strides, engine grids,
// layouts that do not apply, empty and saturating shapes, three precisions.
TEST(ShardGeometryTest, LargestShardMatchesTheAxisByAxisSearch) {
  const auto on = [](TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                     std::optional<std::uint16_t> stride = std::nullopt) {
    return AxisTiling(axis, partitions, block, padding, stride);
  };
  const std::vector<Layout> layouts = {
      Layout::row_major(TensorTiling::replicated(1)),
      Layout::row_major(TensorTiling::replicated(4)),
      Layout::row_sharded(3),
      row_major_over(
          12, 1, {on(TensorAxis::FromEnd(1), 4, 2, Padding::Zero), on(TensorAxis::FromStart(0), 3, 4, Padding::Zero)}),
      row_major_over(
          12, 2, {on(TensorAxis::FromStart(0), 2, 5, Padding::Zero), on(TensorAxis::FromEnd(1), 3, 3, Padding::Zero)}),
      row_major_over(6, 2, {on(TensorAxis::FromStart(0), 3, 7, Padding::Zero, 1)}),
      row_major_over(5, 1, {on(TensorAxis::FromStart(0), 5, 16, Padding::Zero)}),
      row_major_over(4, 1, {on(TensorAxis::FromStart(0), 4, 3, Padding::Reject)}),
      row_major_over(
          4, 1, {on(TensorAxis::FromEnd(1), 2, 1, Padding::Zero), on(TensorAxis::FromEnd(1), 2, 1, Padding::Zero)}),
      ENGINE_COLUMNS,
      Layout::engine_output_grid(4, 8, 2, 4, mid::GridOrder::ColumnsFast),
  };
  constexpr std::uint32_t HUGE = std::numeric_limits<std::uint32_t>::max();
  const std::vector<graph::TensorShape> shapes = {{12, 16}, {10, 9}, {1, 24},     {2, 3, 40},
                                                  {0, 16},  {16},    {HUGE, HUGE, HUGE, 4}, {HUGE, HUGE, HUGE, 0}};
  std::size_t applied = 0;
  for (const Layout& layout : layouts) {
    for (const graph::TensorShape& shape : shapes) {
      for (const Precision precision : {Precision::F16(), Precision::F32(), Precision::F8F143(0)}) {
        const TensorType tensor(shape, precision, layout);
        const std::string name = pavo_support::debug_text(tensor);
        EXPECT_EQ(estimate::maximum_shard_bytes(tensor), estimate::detail::largest_shard_bytes_by_axis(tensor, false))
            << name;
        EXPECT_EQ(estimate::maximum_logical_shard_bytes(tensor),
                  estimate::detail::largest_shard_bytes_by_axis(tensor, true))
            << name;
        if (layout.applies_to(shape)) ++applied;
      }
    }
  }
  EXPECT_GT(applied, 0U);
}

TEST(ConversionTrafficTest, DebugTextNamesEveryFieldInOrder) {
  EXPECT_EQ(pavo_support::debug_text(ConversionTraffic{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
            "ConversionTraffic { source_payload_bytes: 1, maximum_source_payload_bytes: 2, remote_fragments: 3, "
            "maximum_source_fragments: 4, maximum_routed_fragments: 5, maximum_destination_bytes: 6, "
            "maximum_remote_destination_bytes: 7, maximum_local_bytes: 8, maximum_intersections: 9, "
            "maximum_local_intersections: 10 }");
  EXPECT_EQ(ConversionTraffic{}, (ConversionTraffic{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- matrix-product exchange estimates -----------------------------------------

TEST(TileAxisPlanTest, RangesDealBlocksEvenlyAndWrapAroundThePartitions) {
  const TileAxisPlan plan{10, 4, 4, 1};
  const std::vector<AxisRange> expected = {{0, 12}, {12, 24}, {24, 32}, {32, 40}, {0, 12}};
  for (std::uint16_t tile = 0; tile < expected.size(); ++tile) {
    EXPECT_EQ(plan.range(tile), expected[tile]) << "tile " << tile;
  }
  // Stride 2: pairs of tiles share a position.
  EXPECT_EQ((TileAxisPlan{4, 1, 2, 2}.range(3)), (AxisRange{2, 4}));
}

TEST(TileAxisPlanTest, PlansOfTiledUntiledAndMissingAxes) {
  const TensorType tensor({10, 6}, Precision::F16(), one_axis(0, 4, 4, Padding::Zero));
  EXPECT_EQ(estimate::tile_axis_plan(tensor, 0), (TileAxisPlan{3, 4, 4, 1}));
  // An untiled axis is one block of the whole extent: every tile holds it all.
  const auto untiled = estimate::tile_axis_plan(tensor, 1);
  EXPECT_EQ(untiled, (TileAxisPlan{1, 6, 1, 1}));
  EXPECT_EQ(untiled->range(3), (AxisRange{0, 6}));
  // An axis at or beyond the rank has no plan: a scalar has no axis 0.
  EXPECT_FALSE(estimate::tile_axis_plan(tensor, 2).has_value());
  const TensorType scalar(graph::TensorShape{}, Precision::F16(), Layout::row_major(TensorTiling::replicated(1)));
  EXPECT_FALSE(estimate::tile_axis_plan(scalar, 0).has_value());
  EXPECT_EQ(estimate::maximum_axis_shard_extent(scalar, 0), U64_MAX);
}

mid::OperatorDispatch blocked_gemm(std::uint32_t inner_block, mid::GemmOrientation orientation) {
  const mid::OperatorDispatch dispatch = mid::default_dispatch(mid::MidOperator::Gemm{
      .options = {}, .multiply = Precision::F16(), .accumulate = mid::AccumulationPrecision::F32});
  auto gemm = *dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  gemm.inner_block = inner_block;
  gemm.orientation = orientation;
  return gemm;
}

TensorType f16(graph::TensorShape shape, Layout layout) {
  return TensorType(std::move(shape), Precision::F16(), std::move(layout));
}

// Weights [k, n] tiled over `inner` partitions on their inner axis and
// `columns` on their column axis.
Layout weights(std::uint16_t inner, std::uint16_t columns, MemoryClass memory_class) {
  std::vector<AxisTiling> axes;
  if (inner > 1) axes.emplace_back(TensorAxis::FromEnd(2), inner, 1, Padding::Reject);
  if (columns > 1) axes.emplace_back(TensorAxis::FromEnd(1), columns, 1, Padding::Reject);
  return with_class(Layout::row_major(TensorTiling{static_cast<std::uint16_t>(inner * columns), 1, axes}),
                    memory_class);
}

TEST(GemmExchangeTest, BandwidthRemoteBytesAndPhases) {
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  const TensorType left = f16({4, 8}, Layout::row_sharded(2));
  const TensorType output = f16({4, 6}, Layout::row_sharded(2));
  const TensorType local_right = f16({8, 6}, Layout::row_major(TensorTiling::replicated(2)));
  // Held by tile 0 only: tile 1 receives all 6 x 8 weights (96 bytes).
  const TensorType remote_right = f16({8, 6}, one_tile);
  const mid::OperatorDispatch normal = blocked_gemm(3, mid::GemmOrientation::Normal);
  const mid::OperatorDispatch swapped = blocked_gemm(3, mid::GemmOrientation::Swapped);
  const mid::OperatorDispatch pointwise = mid::default_dispatch(mid::MidOperator::Gelu{});

  struct Case {
    const char* name;
    std::vector<TensorType> inputs;
    std::uint64_t bytes_per_cycle;
    std::uint64_t remote_bytes;
    std::uint64_t normal_phases;
    std::uint64_t swapped_phases;
  };
  const std::vector<Case> cases = {
      {"operands where the output tiles need them", {left, local_right}, 4, 0, 0, 0},
      {"weights on one tile", {left, remote_right}, 4, 96, 3, 3},
      // Tile t holds inner rows [4t, 4t + 4): it receives the other 24 weights.
      {"weights split on the inner axis only", {left, f16({8, 6}, weights(2, 1, MemoryClass::Pavo21Standard))}, 8,
       48, 3, 3},
      // Tile t holds inner rows [4t, 4t + 4) of the first two columns only.
      {"weights split on inner and column axes", {left, f16({8, 6}, weights(2, 3, MemoryClass::Pavo21Standard))},
       4, 80, 3, 3},
      // With one input the swapped product has no left operand.
      {"one input", {left}, 4, U64_MAX, 3, 0},
      {"three inputs", {left, remote_right, remote_right}, 4, U64_MAX, 3, 3},
      {"a rank-1 operand", {f16({8}, one_tile), remote_right}, 4, U64_MAX, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate::gemm_exchange_bytes_per_cycle(c.inputs), c.bytes_per_cycle) << c.name;
    EXPECT_EQ(estimate::gemm_remote_bytes_per_tile(c.inputs, output), c.remote_bytes) << c.name;
    EXPECT_EQ(estimate::gemm_exchange_phase_count(normal, c.inputs, output), c.normal_phases) << c.name;
    EXPECT_EQ(estimate::gemm_exchange_phase_count(swapped, c.inputs, output), c.swapped_phases) << c.name;
    EXPECT_EQ(estimate::gemm_exchange_phase_count(pointwise, c.inputs, output), 0u) << c.name;
  }
}

// The run-by-run evaluation of the remote bytes against the tile-by-tile walk
// it replaces, over every pairing of a table of operand and output layouts:
// padding, replicas, explicit strides, irregular tile numberings, tile counts
// that differ between operands, batched outputs and layouts that do not apply.
TEST(GemmExchangeTest, RemoteBytesMatchTheTileWalk) {
  const auto rows = [](std::uint16_t partitions, std::uint32_t block, Padding padding,
                       std::optional<std::uint16_t> stride = std::nullopt) {
    return AxisTiling(TensorAxis::FromEnd(2), partitions, block, padding, stride);
  };
  const auto columns = [](std::uint16_t partitions, std::uint32_t block, Padding padding,
                          std::optional<std::uint16_t> stride = std::nullopt) {
    return AxisTiling(TensorAxis::FromEnd(1), partitions, block, padding, stride);
  };
  const std::vector<Layout> layouts = {
      Layout::row_major(TensorTiling::replicated(1)),
      Layout::row_major(TensorTiling::replicated(6)),
      Layout::row_sharded(2),
      Layout::row_sharded(6),
      row_major_over(6, 1, {rows(3, 4, Padding::Zero)}),  // misses the tile count
      row_major_over(12, 1, {rows(3, 1, Padding::Zero), columns(4, 1, Padding::Zero)}),
      row_major_over(12, 1, {columns(4, 3, Padding::Zero), rows(3, 2, Padding::Zero)}),
      row_major_over(12, 2, {rows(2, 5, Padding::Zero), columns(3, 1, Padding::Zero)}),
      row_major_over(12, 3, {columns(4, 2, Padding::Zero)}),
      row_major_over(6, 1, {rows(2, 1, Padding::Zero, 3), columns(3, 1, Padding::Zero, 1)}),
      row_major_over(6, 2, {rows(3, 1, Padding::Zero, 1)}),                                   // replicas outermost
      row_major_over(4, 1, {rows(2, 1, Padding::Zero, 1), columns(2, 1, Padding::Zero, 1)}),  // an irregular numbering
      row_major_over(5, 1, {rows(5, 7, Padding::Zero)}),
      row_major_over(4, 1, {rows(4, 5, Padding::Reject)}),   // fails where the extent is not whole blocks
      row_major_over(4, 1, {columns(4, 0, Padding::Zero)}),  // a zero block
      row_major_over(0, 1, {}),                              // no tile
  };
  const std::vector<graph::TensorShape> left_shapes = {{10, 24}, {2, 9, 13}, {1, 7}};
  const std::vector<graph::TensorShape> right_shapes = {{24, 14}, {13, 30}, {7, 5}};
  std::size_t compared = 0;
  std::size_t finite = 0;
  for (std::size_t shape = 0; shape < left_shapes.size(); ++shape) {
    const graph::TensorShape& left_shape = left_shapes[shape];
    const graph::TensorShape& right_shape = right_shapes[shape];
    std::vector<std::uint32_t> output_extents(left_shape.extents().begin(), left_shape.extents().end());
    output_extents.back() = right_shape[1];
    const graph::TensorShape output_shape(output_extents);
    for (const Layout& left : layouts) {
      for (const Layout& right : layouts) {
        for (const Layout& output : layouts) {
          const std::vector<TensorType> inputs = {f16(left_shape, left),
                                                  TensorType(right_shape, Precision::F32(), right)};
          const TensorType result = f16(output_shape, output);
          const std::uint64_t walked = estimate::detail::gemm_remote_bytes_per_tile_walk(inputs, result);
          ASSERT_EQ(estimate::gemm_remote_bytes_per_tile(inputs, result), walked)
              << pavo_support::debug_text(inputs) << " -> " << pavo_support::debug_text(result);
          ++compared;
          if (walked != U64_MAX) ++finite;
        }
      }
    }
  }
  // Both the estimates and the refusals are covered.
  EXPECT_GT(finite, compared / 4);
  EXPECT_LT(finite, compared);
}

TEST(GemmExchangeTest, ZeroInnerBlockNeverDivides) {
  const std::vector<TensorType> inputs = {f16({4, 8}, Layout::row_sharded(2)),
                                          f16({8, 6}, Layout::row_major(TensorTiling::replicated(1)))};
  const TensorType output = f16({4, 6}, Layout::row_sharded(2));
  EXPECT_EQ(estimate::gemm_exchange_phase_count(blocked_gemm(0, mid::GemmOrientation::Normal), inputs, output),
            U64_MAX);
}

TEST(GemmExchangeTest, PanelBufferAndRepacking) {
  const MemoryClass standard = MemoryClass::Pavo21Standard;
  const MemoryClass interleaved = MemoryClass::Pavo21Interleaved;
  const TensorType wide_output = f16({4, 64}, Layout::row_sharded(2));
  const TensorType narrow_output = f16({4, 16}, Layout::row_sharded(2));
  const Layout blocked_storage =
      Layout::engine_right_blocked_storage(16, 64, 1, 1, 1, standard);  // RightBlocked(16), one tile
  struct Case {
    const char* name;
    std::uint32_t inner_block;
    TensorType right;
    TensorType output;
    bool uses_buffer;
    bool repacks;
  };
  const std::vector<Case> cases = {
      {"standard weights deeper than the inner block", 16, f16({32, 64}, weights(1, 1, standard)), wide_output,
       true, true},
      {"standard weights within one inner block", 32, f16({32, 64}, weights(1, 1, standard)), wide_output, false,
       false},
      {"an output shard of 16 columns", 16, f16({32, 16}, weights(1, 1, standard)), narrow_output, false, false},
      {"interleaved weights not split on the inner axis", 16, f16({32, 64}, weights(1, 2, interleaved)),
       wide_output, false, false},
      {"interleaved weights split on the inner axis", 16, f16({32, 64}, weights(2, 1, interleaved)), wide_output,
       true, true},
      {"standard weights split on the inner axis", 64, f16({32, 64}, weights(2, 1, standard)), wide_output, true,
       true},
      {"weights already right-blocked", 16, f16({32, 64}, blocked_storage), wide_output, true, false},
      {"a rank-1 weight operand", 64, f16({32}, weights(1, 1, interleaved)), wide_output, true, true},
  };
  for (const Case& c : cases) {
    const mid::OperatorDispatch dispatch = blocked_gemm(c.inner_block, mid::GemmOrientation::Normal);
    EXPECT_EQ(estimate::gemm_uses_panel_buffer(dispatch, c.right, c.output), c.uses_buffer) << c.name;
    EXPECT_EQ(estimate::gemm_requires_panel_repacking(dispatch, c.right, c.output), c.repacks) << c.name;
  }
  const mid::OperatorDispatch pointwise = mid::default_dispatch(mid::MidOperator::Gelu{});
  EXPECT_FALSE(estimate::gemm_uses_panel_buffer(pointwise, f16({32}, weights(1, 1, standard)), wide_output));
}

TEST(GemmExchangeTest, SwappedOrientationReadsTheInnerAxisLast) {
  // Swapped: the weights' inner axis is their last; split there they stream.
  const MemoryClass interleaved = MemoryClass::Pavo21Interleaved;
  const TensorType output = f16({64, 4}, Layout::row_major(TensorTiling::replicated(1)));
  const TensorType split_last = f16({64, 32}, weights(1, 2, interleaved));
  const TensorType split_second_last = f16({64, 32}, weights(2, 1, interleaved));
  const mid::OperatorDispatch swapped = blocked_gemm(16, mid::GemmOrientation::Swapped);
  EXPECT_TRUE(estimate::gemm_uses_panel_buffer(swapped, split_last, output));
  EXPECT_FALSE(estimate::gemm_uses_panel_buffer(swapped, split_second_last, output));
}

// ---- operator and conversion memory ---------------------------------------------

using mid::MemoryUsage;
using mid::OperandMaterialization;
using mid::OperandRequirement;
using mid::OperatorRequirements;

const Layout ONE_TILE = Layout::row_major(TensorTiling::replicated(1));

// F16 on one tile: two bytes per element.
TensorType on_one_tile(graph::TensorShape shape, MemoryClass memory_class = MemoryClass::Pavo21Standard) {
  return f16(std::move(shape), with_class(ONE_TILE, memory_class));
}

OperandRequirement requirement(const TensorType& tensor, OperandMaterialization materialization,
                               std::uint32_t access_tail = 0) {
  return OperandRequirement(tensor.format, 8).with_materialization(materialization).with_access_tail(access_tail);
}

OperandRequirement whole(const TensorType& tensor) { return requirement(tensor, OperandMaterialization::Complete); }
OperandRequirement sliced(const TensorType& tensor, std::uint32_t access_tail = 0) {
  return requirement(tensor, OperandMaterialization::DispatchSlices, access_tail);
}

OperatorRequirements requirements_of(std::vector<OperandRequirement> inputs, const TensorType& output,
                                     std::vector<mid::MemoryRelation> relations = {}) {
  return OperatorRequirements{std::move(inputs), whole(output), mid::OutputAliasing::Fresh(),
                              std::move(relations)};
}

mid::OperatorDispatch parallel_reduction(std::uint32_t output_column_block, std::uint16_t inner_partitions,
                                         std::uint16_t column_partitions, std::uint16_t fan_in,
                                         mid::GemmOrientation orientation = mid::GemmOrientation::Normal) {
  auto gemm = *blocked_gemm(64, orientation).get_if<mid::OperatorDispatch::BlockedGemm>();
  gemm.output_column_block = output_column_block;
  gemm.distribution = mid::GemmDistribution::ParallelReduction{1, column_partitions, inner_partitions, fan_in};
  return gemm;
}

mid::OperatorDispatch attention(std::uint32_t query_rows, std::uint32_t key_rows) {
  const auto gemm = *blocked_gemm(64, mid::GemmOrientation::Normal).get_if<mid::OperatorDispatch::BlockedGemm>();
  return mid::OperatorDispatch::BlockedAttention{gemm.initialize, gemm.accumulate, query_rows, key_rows, 64, 64};
}

mid::OperatorDispatch gemm_with_blocks(std::uint32_t inner_block, std::uint32_t output_column_block) {
  auto gemm = *blocked_gemm(inner_block, mid::GemmOrientation::Normal).get_if<mid::OperatorDispatch::BlockedGemm>();
  gemm.output_column_block = output_column_block;
  return gemm;
}

TEST(OperatorMemoryTest, WorkedEstimates) {
  // Parallel reduction over a [4, 128] x [128, 64] product on one tile: right
  // staging is one 64-row block of 64 columns (8,192 bytes), the partial
  // products one [4, 64] shard (512 bytes), the sliced left operand 1,024
  // standard bytes. The convolution totals 9,728 = 512 x 19.
  const TensorType left = on_one_tile({4, 128});
  const TensorType right = on_one_tile({128, 64});
  const TensorType output = on_one_tile({4, 64});
  const std::vector<TensorType> product = {left, right};
  const OperatorRequirements sliced_left = requirements_of({sliced(left), whole(right)}, output);
  const OperatorRequirements distinct_sliced_left = requirements_of(
      {sliced(left), whole(right)}, output,
      {mid::MemoryRelation::DistinctElements({mid::MemoryOperand::Output(), mid::MemoryOperand::Input(0)})});
  const MemoryUsage product_live{512 + 16384, 0};

  // An output-stationary [4, 32] x [32, 64] product, inner block 16: one left
  // slice is ceil(256 / 32) x 16 + 8 bytes; the panel buffer holds one
  // 16 x 64 panel (2,048 bytes) and replaces the interleaved temporary.
  const TensorType short_left = on_one_tile({4, 32});
  const TensorType short_left_interleaved = on_one_tile({4, 32}, MemoryClass::Pavo21Interleaved);
  const TensorType short_right = on_one_tile({32, 64});
  const MemoryUsage stationary_live{512 + 4096, 0};

  // Attention of 8 queries over 32 keys, both dimensions padded to 64.
  const std::vector<TensorType> attention_inputs = {on_one_tile({8, 64}), on_one_tile({32, 64}),
                                                    on_one_tile({32, 64})};
  const TensorType attention_output = on_one_tile({8, 64});
  const OperatorRequirements no_requirements = requirements_of({}, attention_output);

  const TensorType a = on_one_tile({4, 8});
  const TensorType b = on_one_tile({4, 8});

  // Head splitting [1, 4, 8] into [2, 4, 4]: F16 pieces may split a word, so
  // the output is staged row-major (64 bytes) unless elements are words.
  const mid::OperatorDispatch split = mid::default_dispatch(mid::MidOperator::SplitHeads{.options = {.heads = 2}});
  const TensorType unsplit = on_one_tile({1, 4, 8});
  const TensorType heads = on_one_tile({2, 4, 4});
  const TensorType unsplit_f32({1, 4, 8}, Precision::F32(), ONE_TILE);
  const TensorType heads_f32({2, 4, 4}, Precision::F32(), ONE_TILE);
  const TensorType heads_left({2, 4, 4}, Precision::F32(), Layout::engine_left(64, 1));

  struct Case {
    const char* name;
    mid::OperatorDispatch dispatch;
    OperatorRequirements requirements;
    std::vector<TensorType> inputs;
    TensorType output;
    MemoryUsage live;
    MemoryUsage temporary;
    std::uint64_t maximum_standard_temporary_allocation;
  };
  const mid::OperatorDispatch add = mid::default_dispatch(mid::MidOperator::Add{});
  const std::vector<Case> cases = {
      {"pointwise with one input streamed by slices", add, requirements_of({whole(a), sliced(b)}, a), {a, b}, a,
       {128, 0}, {}, 0},
      {"an input without a requirement is not counted", add, requirements_of({whole(a)}, a), {a, b}, a, {128, 0},
       {}, 0},
      {"parallel reduction: a tie takes the convolution", parallel_reduction(64, 2, 1, 19), sliced_left, product,
       output, product_live, {1024, 8704}, 1024},
      {"parallel reduction: a larger reduction wins", parallel_reduction(64, 2, 1, 20), sliced_left, product,
       output, product_live, {0, 10240}, 1024},
      {"parallel reduction: a distinct left slice takes whole standard elements",
       parallel_reduction(64, 2, 1, 20), distinct_sliced_left, product, output, product_live, {16384, 8704},
       16384},
      {"the panel buffer keeps a standard left slice", gemm_with_blocks(16, 64),
       requirements_of({sliced(short_left, 8), whole(short_right)}, output), {short_left, short_right}, output,
       stationary_live, {136, 2048}, 0},
      {"the panel buffer replaces an interleaved left slice", gemm_with_blocks(16, 64),
       requirements_of({sliced(short_left_interleaved, 8), whole(short_right)}, output),
       {short_left_interleaved, short_right}, output, stationary_live, {0, 2048}, 0},
      {"head splitting stages F16 pieces", split, requirements_of({whole(unsplit)}, heads), {unsplit}, heads,
       {128, 0}, {64, 0}, 64},
      {"head splitting moves F32 pieces in place", split, requirements_of({whole(unsplit_f32)}, heads_f32),
       {unsplit_f32}, heads_f32, {256, 0}, {}, 0},
      {"head splitting into another element order stages its logical shard", split,
       requirements_of({whole(unsplit_f32)}, heads_left), {unsplit_f32}, heads_left,
       {128 + estimate::maximum_shard_bytes(heads_left), 0}, {128, 0}, 128},
      {"attention", attention(4, 16), no_requirements, attention_inputs, attention_output, {1024, 0},
       {4096 + 8192 + 256, 1024}, 0},
      {"attention with zero query block rows", attention(0, 16), no_requirements, attention_inputs,
       attention_output, {1024, 0}, {4096 + 2048, 0}, 0},
      {"attention with zero key block rows", attention(4, 0), no_requirements, attention_inputs, attention_output,
       {1024, 0}, {128, 1024}, 0},
      {"attention with zero block rows", attention(0, 0), no_requirements, attention_inputs, attention_output,
       {1024, 0}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    const mid::MemoryEstimate expected{c.live, c.temporary, c.live.saturating_add(c.temporary), 0,
                                       c.maximum_standard_temporary_allocation};
    EXPECT_EQ(estimate::operator_memory_estimate(c.dispatch, c.requirements, c.inputs, c.output), expected)
        << c.name;
  }
}

TEST(OperatorMemoryTest, DegenerateBlockingNeverFitsAndNeverDivides) {
  const TensorType left = on_one_tile({4, 128});
  const TensorType right = on_one_tile({128, 64});
  const TensorType output = on_one_tile({4, 64});
  const std::vector<TensorType> product = {left, right};
  const OperatorRequirements requirements = requirements_of({whole(left), whole(right)}, output);
  struct Case {
    const char* name;
    mid::OperatorDispatch dispatch;
  };
  const std::vector<Case> cases = {
      {"parallel reduction with output column block 0", parallel_reduction(0, 2, 1, 2)},
      {"parallel reduction with inner partitions 0", parallel_reduction(64, 0, 1, 2)},
      {"parallel reduction with column partitions 0", parallel_reduction(64, 2, 0, 2)},
      {"panel buffer with output column block 0", gemm_with_blocks(16, 0)},
  };
  for (const Case& c : cases) {
    const mid::MemoryEstimate estimate = estimate::operator_memory_estimate(c.dispatch, requirements, product, output);
    EXPECT_EQ(estimate.temporary.interleaved, U64_MAX) << c.name;
    EXPECT_EQ(estimate.peak.interleaved, U64_MAX) << c.name;
    EXPECT_FALSE(estimate.peak.fits_pavo21()) << c.name;
  }

  // A scalar output has no column axis: the panel buffer is sized by the
  // u64 maximum rather than by reading past the shape.
  const TensorType scalar(graph::TensorShape{}, Precision::F16(), ONE_TILE);
  const std::vector<TensorType> vector_product = {on_one_tile({8}), on_one_tile({8})};
  const mid::MemoryEstimate scalar_estimate = estimate::operator_memory_estimate(
      gemm_with_blocks(4, 64), requirements_of({}, scalar), vector_product, scalar);
  EXPECT_EQ(scalar_estimate.temporary.interleaved, U64_MAX);
}

TEST(OperatorMemoryTest, PartialProductsLieOnTheEngineOutputGrid) {
  const TensorType output = on_one_tile({8, 256});
  const TensorType normal =
      estimate::gemm_partial_tensor(parallel_reduction(64, 2, 4, 2, mid::GemmOrientation::Normal), output);
  EXPECT_EQ(normal, TensorType(output.shape, Precision::F16(),
                               Layout::engine_output_grid(64, 4, 1, 4, mid::GridOrder::ColumnsFast)));
  const TensorType swapped =
      estimate::gemm_partial_tensor(parallel_reduction(64, 2, 4, 2, mid::GemmOrientation::Swapped), output);
  EXPECT_EQ(swapped, TensorType(output.shape, Precision::F16(), Layout::engine_transposed_output_grid(64, 4, 1, 4)));
  EXPECT_EQ(estimate::gemm_partial_tensor(gemm_with_blocks(64, 64), output), output);
}

TEST(ConversionMemoryTest, HoldsInputAndOutputWithoutTemporary) {
  const TensorType input = on_one_tile({4, 8});
  const TensorType output = on_one_tile({4, 8}, MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(estimate::conversion_memory_estimate(input, output),
            (mid::MemoryEstimate{{64, 64}, {}, {64, 64}, 0, 0}));
}

TEST(AllocationMemoryTest, DistinctElementsRoundToWholeMemoryElements) {
  const TensorType byte_standard({1}, Precision::F8F143(0), ONE_TILE);
  const TensorType byte_interleaved({1}, Precision::F8F143(0), with_class(ONE_TILE, MemoryClass::Pavo21Interleaved));
  const TensorType empty({0}, Precision::F16(), ONE_TILE);
  const TensorType unplaceable({10}, Precision::F16(), one_axis(0, 4, 4, Padding::Reject));
  struct Case {
    const char* name;
    TensorType tensor;
    estimate::AllocationRequirement requirement;
    MemoryUsage expected;
  };
  const std::vector<Case> cases = {
      {"a standard byte, distinct", byte_standard, {0, true}, {16384, 0}},
      {"an interleaved byte, distinct", byte_interleaved, {0, true}, {0, 32768}},
      {"a standard byte with a tail", byte_standard, {7, false}, {8, 0}},
      {"a whole element stays whole", byte_standard, {16383, true}, {16384, 0}},
      {"zero bytes stay zero", empty, {0, true}, {0, 0}},
      {"rounding past the u64 maximum saturates", unplaceable, {0, true}, {U64_MAX, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate::allocation_memory(c.tensor, c.requirement), c.expected) << c.name;
  }
  EXPECT_EQ(estimate::tensor_memory(byte_interleaved), (MemoryUsage{0, 1}));
}

// ---- allocation requirements and region peaks ------------------------------------

mid::MidValueId id(std::uint32_t index) { return mid::MidValueId::from_index(index); }

// F16 values on one tile, value i of shape [extents[i]] in standard memory.
std::vector<mid::MidValue> values_of(const std::vector<std::uint32_t>& extents) {
  std::vector<mid::MidValue> values;
  for (std::uint32_t i = 0; i < extents.size(); ++i) {
    values.push_back(mid::MidValue{id(i), on_one_tile({extents[i]}), graph::ValueId::from_index(i), id(i)});
  }
  return values;
}

mid::MidOperation operation(std::vector<mid::MidValueId> inputs, std::vector<mid::MidValueId> results,
                            mid::MemoryEstimate memory = {}) {
  return mid::MidOperation{std::nullopt, std::move(inputs), std::move(results),
                           mid::MidOperator(mid::MidOperator::Gelu{}),
                           std::nullopt, std::nullopt, 0, memory};
}

// A rearrangement whose result is materialised as `materialization`.
mid::MidOperation conversion(mid::MidValueId input, mid::MidValueId result, OperandMaterialization materialization,
                             std::uint32_t input_tail = 0, std::uint32_t output_tail = 0) {
  const TensorType tensor = on_one_tile({1});
  mid::MidOperation converted = operation({input}, {result});
  converted.kind = mid::MidOperationKind::Rearrange{ONE_TILE, ONE_TILE};
  converted.conversion_plan = mid::ConversionPlan{mid::TileKernelSpec::Rearrange{ONE_TILE, ONE_TILE},
                                                  requirement(tensor, OperandMaterialization::Complete, input_tail),
                                                  requirement(tensor, materialization, output_tail),
                                                  mid::ConversionDispatch::Intersections};
  return converted;
}

TEST(AllocationRequirementsTest, TailsAndDistinctElementsFromThePlans) {
  const TensorType tensor = on_one_tile({1});
  mid::MidOperation planned = operation({id(0), id(1), id(2)}, {id(3)});
  planned.kind = mid::MidOperator(mid::MidOperator::Add{});
  planned.operator_plan = mid::OperatorPlan{
      mid::MidOperator::Add{}, mid::default_dispatch(mid::MidOperator::Add{}),
      // Two input requirements for three inputs: value 2 gets no tail.
      OperatorRequirements{{requirement(tensor, OperandMaterialization::Complete, 8),
                            requirement(tensor, OperandMaterialization::Complete, 4)},
                           requirement(tensor, OperandMaterialization::Complete, 2),
                           mid::OutputAliasing::Fresh(),
                           {mid::MemoryRelation::DistinctElements(
                               {mid::MemoryOperand::Input(1), mid::MemoryOperand::Output(),
                                mid::MemoryOperand::Input(7)})}},
      {}, std::nullopt, {}};
  const std::vector<mid::MidOperation> operations = {
      planned,
      conversion(id(0), id(4), OperandMaterialization::Complete, 16, 1),
      operation({id(2)}, {id(5)}),  // no plan: touches nothing
  };
  const estimate::AllocationRequirements expected = {
      {id(0), {16, false}}, {id(1), {4, true}}, {id(3), {2, true}}, {id(4), {1, false}}};
  EXPECT_EQ(estimate::allocation_requirements(operations), expected);
}

TEST(RegionPeakTest, ValueInputsRootsAndTheIdentifierGuard) {
  mid::MidOperation repeat = operation({id(0)}, {id(5)});
  repeat.kind = mid::MidRepeat{2, 1, 0, {{id(1), id(2)}, {id(3), id(4)}}, mid::MidRegion{}};
  std::vector<mid::MidValueId> consumed;
  for (const mid::MidValueId& value : estimate::operation_value_inputs(repeat)) consumed.push_back(value);
  EXPECT_EQ(consumed, (std::vector<mid::MidValueId>{id(0), id(1), id(2), id(3), id(4)}));

  const estimate::StreamedAliases aliases = {{id(3), id(2)}, {id(2), id(1)}};
  EXPECT_EQ(estimate::allocation_root(id(3), aliases), id(1));
  EXPECT_EQ(estimate::allocation_root(id(0), aliases), id(0));

  const std::vector<mid::MidValue> values = values_of({4});
  EXPECT_EQ(estimate::value_allocation(id(0), values, {}), (MemoryUsage{8, 0}));
  EXPECT_THROW((void)estimate::value_allocation(id(1), values, {}), pavo_support::InvariantViolation);
  EXPECT_EQ(estimate::maximum_standard_allocation({}, values, {}), 0u);
}

TEST(RegionPeakTest, WorkedRegions) {
  // a [50] -> b [150] -> c [25]: 100, 300 and 50 bytes.
  const std::vector<mid::MidValue> chain = values_of({50, 150, 25});
  const std::vector<mid::MidValueId> a = {id(0)};
  const std::vector<mid::MidValueId> out_c = {id(2)};
  const std::vector<mid::MidOperation> plain = {operation({id(0)}, {id(1)}), operation({id(1)}, {id(2)})};

  mid::MemoryEstimate with_rows;
  with_rows.exchange_row_bytes = 40;
  mid::MemoryEstimate with_temporary;
  with_temporary.temporary = {10, 20};
  with_temporary.maximum_standard_temporary_allocation = 1000;
  mid::MemoryEstimate more_rows;
  more_rows.exchange_row_bytes = 60;

  // a [50] streamed into s, s -> c [25]: s is charged to a.
  const std::vector<mid::MidValue> streamed_values = values_of({50, 50, 25});
  // a -> b unused, a -> c; u [10] live on entry and never used.
  const std::vector<mid::MidValue> unused_values = values_of({50, 10, 150, 25});

  struct Case {
    const char* name;
    std::vector<mid::MidValue> values;
    std::vector<mid::MidValueId> initial;
    std::vector<mid::MidOperation> operations;
    std::vector<mid::MidValueId> outputs;
    estimate::AllocationMultiplicity multiplicity;
    mid::MemoryPeaks expected;  // standard, interleaved, total, exchange rows, largest allocation, overflow
  };
  const std::vector<Case> cases = {
      {"a consumed value lives through its consumer", chain, a, plain, out_c, {}, {400, 0, 400, 0, 300, 0}},
      {"three copies of a", chain, a, plain, out_c, {{id(0), 3}}, {600, 0, 600, 0, 300, 0}},
      {"no copy of b", chain, a, plain, out_c, {{id(1), 0}}, {100, 0, 100, 0, 300, 0}},
      {"exchange rows are added once",
       chain,
       a,
       {operation({id(0)}, {id(1)}, with_rows), operation({id(1)}, {id(2)}, more_rows)},
       out_c,
       {},
       {500, 0, 500, 100, 300, 0}},
      {"temporaries join the step", chain, a,
       {operation({id(0)}, {id(1)}, with_temporary), operation({id(1)}, {id(2)})}, out_c, {},
       {410, 20, 430, 0, 1000, 0}},
      {"a streamed conversion counts once at its root",
       streamed_values,
       a,
       {conversion(id(0), id(1), OperandMaterialization::DispatchSlices), operation({id(1)}, {id(2)})},
       out_c,
       {},
       {150, 0, 150, 0, 100, 0}},
      {"a materialised conversion has its own allocation",
       streamed_values,
       a,
       {conversion(id(0), id(1), OperandMaterialization::Complete), operation({id(1)}, {id(2)})},
       out_c,
       {},
       {200, 0, 200, 0, 100, 0}},
      {"an unused result lives only through its operation",
       unused_values,
       {id(0), id(1)},
       {operation({id(0)}, {id(2)}), operation({id(0)}, {id(3)})},
       {id(3)},
       {},
       {420, 0, 420, 0, 300, 0}},
  };
  estimate::ShardBytesCache shared;  // kept across all walks
  for (const Case& c : cases) {
    EXPECT_EQ(estimate::region_peak_memory_with_multiplicity(c.initial, c.operations, c.outputs, c.values,
                                                             c.multiplicity),
              c.expected)
        << c.name;
    EXPECT_EQ(estimate::region_peak_memory_with_multiplicity(c.initial, c.operations, c.outputs, c.values,
                                                             c.multiplicity, shared),
              c.expected)
        << c.name << " (shared shard cache)";
  }
  EXPECT_EQ(estimate::region_peak_memory(a, plain, out_c, chain), (mid::MemoryPeaks{400, 0, 400, 0, 300, 0}));
}

TEST(RegionPeakTest, ASharedShardCacheFollowsAValuesNewLayout) {
  // a [50] -> b [150] -> c [25]; then b padded to blocks of 4 (152 elements).
  std::vector<mid::MidValue> values = values_of({50, 150, 25});
  const std::vector<mid::MidValueId> a = {id(0)};
  const std::vector<mid::MidValueId> out_c = {id(2)};
  const std::vector<mid::MidOperation> plain = {operation({id(0)}, {id(1)}), operation({id(1)}, {id(2)})};
  estimate::ShardBytesCache shared;
  EXPECT_EQ(estimate::region_peak_memory_with_multiplicity(a, plain, out_c, values, {}, shared),
            estimate::region_peak_memory(a, plain, out_c, values));

  values[1].tensor_type.format.layout = one_axis(0, 1, 4, Padding::Zero);
  const mid::MemoryPeaks relaid = estimate::region_peak_memory(a, plain, out_c, values);
  EXPECT_EQ(relaid.standard, 100u + 304);
  EXPECT_EQ(estimate::region_peak_memory_with_multiplicity(a, plain, out_c, values, {}, shared), relaid);
}


// ---- extending a kept region walk ---------------------------------------------------

// An operator whose plan gives its first input `tail` bytes of access tail
// and, when `distinct`, makes its first input take part in a distinct-elements
// relation.
mid::MidOperation planned(std::vector<mid::MidValueId> inputs, std::vector<mid::MidValueId> results,
                          std::uint32_t tail, bool distinct, mid::MemoryEstimate memory = {}) {
  const TensorType tensor = on_one_tile({1});
  mid::MidOperation made = operation(std::move(inputs), std::move(results), memory);
  std::vector<mid::MemoryRelation> relations;
  if (distinct) relations.push_back(mid::MemoryRelation::DistinctElements({mid::MemoryOperand::Input(0)}));
  made.kind = mid::MidOperator(mid::MidOperator::Add{});
  made.operator_plan = mid::OperatorPlan{
      mid::MidOperator::Add{}, mid::default_dispatch(mid::MidOperator::Add{}),
      requirements_of({requirement(tensor, OperandMaterialization::Complete, tail)}, tensor, std::move(relations)),
      {}, std::nullopt, {}};
  return made;
}

// A region walked up to some operation and then extended: the walk kept at
// the end of `walked` operations (with the values and outputs of that time:
// those the walked operations, the initial values and the walk's outputs
// name), and the extension (with its own values and outputs).
struct Extension {
  const char* name;
  std::vector<mid::MidValue> walked_values;  // the values that exist at the walk, and maybe later ones
  std::vector<mid::MidValueId> initial;
  std::vector<mid::MidOperation> operations;  // all of them, the walked ones first
  std::size_t walked = 0;
  std::vector<mid::MidValueId> walked_outputs;
  std::vector<mid::MidValue> values;  // of the extension
  std::vector<mid::MidValueId> outputs;
  std::vector<mid::MidValueId> retyped;
  estimate::AllocationMultiplicity multiplicity;
};

// The extension's peaks (and the kept walk's own) against the full walks.
void expect_extension_walks_as_whole(const Extension& c, estimate::ShardBytesCache& shard_bytes) {
  const std::span<const mid::MidOperation> walked_operations(c.operations.data(), c.walked);
  std::size_t existing = 0;
  const auto meet = [&](mid::MidValueId value) { existing = std::max<std::size_t>(existing, value.index() + 1); };
  std::ranges::for_each(c.initial, meet);
  std::ranges::for_each(c.walked_outputs, meet);
  for (const mid::MidOperation& walked : walked_operations) {
    std::ranges::for_each(walked.inputs, meet);
    std::ranges::for_each(walked.results, meet);
  }
  const std::span<const mid::MidValue> walked_values = std::span(c.walked_values).first(existing);
  const estimate::KeptRegionWalk kept(c.initial, walked_operations, c.walked_outputs, walked_values,
                                        c.multiplicity, shard_bytes);
  EXPECT_EQ(kept.operations(), c.walked) << c.name;
  EXPECT_EQ(kept.peaks(), estimate::region_peak_memory_with_multiplicity(c.initial, walked_operations,
                                                                           c.walked_outputs, walked_values,
                                                                           c.multiplicity))
      << c.name << " (the kept walk)";
  EXPECT_EQ(kept.extended_peaks(c.initial, c.operations, c.outputs, c.values, c.multiplicity, c.retyped, shard_bytes),
            estimate::region_peak_memory_with_multiplicity(c.initial, c.operations, c.outputs, c.values,
                                                           c.multiplicity))
      << c.name;
}

TEST(KeptRegionWalkTest, ExtensionsWalkAsTheWholeRegion) {
  // a [50], w [150], u [10] live on entry; a -> b [25]; then b, w -> c [40]
  // and further values d [30], e [60].
  const std::vector<mid::MidValue> base = values_of({50, 150, 10, 25, 40, 30, 60});
  const mid::MidValueId a = id(0), w = id(1), u = id(2), b = id(3), c = id(4), d = id(5), e = id(6);
  const std::vector<mid::MidValueId> initial = {a, w, u};
  mid::MemoryEstimate busy;
  busy.temporary = {70, 30};
  busy.maximum_standard_temporary_allocation = 500;
  busy.exchange_row_bytes = 12;

  std::vector<mid::MidValue> w_grown = base;
  w_grown[1].tensor_type = on_one_tile({900});
  std::vector<mid::MidValue> w_interleaved = base;
  w_interleaved[1].tensor_type = on_one_tile({150}, MemoryClass::Pavo21Interleaved);
  std::vector<mid::MidValue> a_grown = base;
  a_grown[0].tensor_type = on_one_tile({400});

  mid::MidOperation repeat = operation({b, w}, {c});
  repeat.kind = mid::MidRepeat{2, 1, 0, {}, mid::MidRegion{}};

  const std::vector<Extension> cases = {
      {"the next operation reads the last result and a value live from the start", base, initial,
       {operation({a}, {b}), operation({b, w}, {c})}, 1, {b, w}, base, {c}, {}, {}},
      {"an access tail raised on the last result", base, initial,
       {operation({a}, {b}), planned({b, w}, {c}, 600, false)}, 1, {b, w}, base, {c}, {}, {}},
      {"distinct elements on a value live from the start", base, initial,
       {operation({a}, {b}), planned({w, b}, {c}, 0, true)}, 1, {b, w}, base, {c}, {}, {}},
      {"a value live from the start retargeted larger", base, initial,
       {operation({a}, {b}), operation({b, w}, {c})}, 1, {b, w}, w_grown, {c}, {w}, {}},
      {"a retargeted value leaves standard memory", base, initial,
       {operation({a}, {b}), operation({b, w}, {c})}, 1, {b, w}, w_interleaved, {c}, {w}, {}},
      {"a value freed early retargeted (a run in the middle)", base, initial,
       {operation({a}, {b}), operation({b}, {d}), operation({d, w}, {c}), operation({c}, {e})}, 3, {c}, a_grown,
       {e}, {a}, {}},
      {"a raised tail on a value read twice before", base, initial,
       {operation({a}, {b}), operation({b}, {d}), planned({b, d, w}, {e}, 900, false)}, 2, {b, d, w}, base, {e},
       {}, {}},
      {"a streamed conversion of a walked value", base, initial,
       {operation({a}, {b}), conversion(b, c, OperandMaterialization::DispatchSlices), operation({c, w}, {d})}, 1,
       {b, w}, base, {d}, {}, {}},
      {"a streamed conversion whose source stays live", base, initial,
       {operation({a}, {b}), conversion(b, c, OperandMaterialization::DispatchSlices, 4, 8),
        operation({c, w}, {d})},
       1, {b, w}, base, {b, d}, {}, {}},
      {"a result nobody reads lives only through its operation", base, initial,
       {operation({a}, {b}), operation({b}, {c}, busy), operation({w}, {d})}, 1, {b, w}, base, {d}, {}, {}},
      {"a value live from the start, read first by the extension", base, initial,
       {operation({a}, {b}), operation({b, u}, {c}), operation({c, w}, {d})}, 1, {b, w}, base, {d}, {}, {}},
      {"temporaries, exchange rows and copies", base, initial,
       {operation({a}, {b}, busy), operation({b, w}, {c}, busy), operation({c}, {d}, busy)}, 1, {b, w}, base, {d},
       {}, {{w, 3}, {c, 2}, {u, 0}}},
      {"a retargeted value with copies", base, initial,
       {operation({a}, {b}), operation({b, w}, {c})}, 1, {b, w}, w_grown, {c}, {w}, {{w, 2}}},
      {"nothing added", base, initial, {operation({a}, {b}), operation({b, w}, {c})}, 2, {c, w}, base, {c, w}, {},
       {}},
      {"from the empty region", base, initial, {operation({a}, {b}), operation({b, w}, {c})}, 0, {}, base, {c}, {},
       {}},
      // Extensions that change the walked values' liveness: the whole region is walked.
      {"a value kept to the walk's end is left unread", base, initial,
       {operation({a}, {b}), operation({w}, {c})}, 1, {b, w}, base, {c}, {}, {}},
      {"a value the walk freed is read again", base, initial,
       {operation({a}, {b}), operation({b, w}, {c}), operation({a}, {d})}, 1, {b, w}, base, {c, d}, {}, {}},
      {"a result that lived only through its operation is kept", base, initial,
       {operation({a}, {b}), operation({w}, {c})}, 1, {w}, base, {b, c}, {}, {}},
      {"nothing added, a value no longer kept", base, initial, {operation({a}, {b}), operation({b, w}, {c})}, 2,
       {c, w}, base, {c}, {}, {}},
      {"a repeat added", base, initial, {operation({a}, {b}), repeat}, 1, {b, w}, base, {c}, {}, {}},
  };
  estimate::ShardBytesCache shard_bytes;
  for (const Extension& extension : cases) expect_extension_walks_as_whole(extension, shard_bytes);

  // Another initial set than the walk's.
  const estimate::KeptRegionWalk kept(initial, std::span(cases[0].operations).first(1), std::vector{b, w},
                                        std::span(base).first(4), {}, shard_bytes);
  const std::vector<mid::MidValueId> fewer = {a, w};
  EXPECT_EQ(kept.extended_peaks(fewer, cases[0].operations, std::vector{c}, base, {}, {}, shard_bytes),
            estimate::region_peak_memory(fewer, cases[0].operations, std::vector{c}, base));

  // A value outside the values, charged: both walks break the same invariant.
  const std::vector<mid::MidOperation> beyond = {operation({a}, {b}), operation({b, w}, {id(7)})};
  EXPECT_THROW((void)kept.extended_peaks(initial, beyond, std::vector{id(7)}, base, {}, {}, shard_bytes),
               pavo_support::InvariantViolation);
  EXPECT_THROW((void)estimate::region_peak_memory(initial, beyond, std::vector{id(7)}, base),
               pavo_support::InvariantViolation);
}

TEST(KeptRegionWalkTest, WalkedValuesAreNotChargedAgain) {
  // The extension reads a walked value's charge from the walk: a type that
  // changed without being named in `retyped` is not seen, which shows the
  // extension did not walk the region again; named, it is.
  const std::vector<mid::MidValue> base = values_of({50, 150, 25, 40});
  const std::vector<mid::MidValueId> initial = {id(0), id(1)};
  const std::vector<mid::MidOperation> operations = {operation({id(0)}, {id(2)}), operation({id(2), id(1)}, {id(3)})};
  estimate::ShardBytesCache shard_bytes;
  const estimate::KeptRegionWalk kept(initial, std::span(operations).first(1), std::vector{id(2), id(1)},
                                        std::span(base).first(3), {}, shard_bytes);
  std::vector<mid::MidValue> relaid = base;
  relaid[1].tensor_type = on_one_tile({1000});
  const std::vector<mid::MidValueId> outputs = {id(3)};
  EXPECT_EQ(kept.extended_peaks(initial, operations, outputs, relaid, {}, {}, shard_bytes),
            estimate::region_peak_memory(initial, operations, outputs, base));
  EXPECT_EQ(kept.extended_peaks(initial, operations, outputs, relaid, {}, std::vector{id(1)}, shard_bytes),
            estimate::region_peak_memory(initial, operations, outputs, relaid));
}

TEST(KeptRegionWalkTest, RandomRegionsExtendAsTheyWalk) {
  // Random regions over standard and interleaved values: reads of earlier
  // values, planned tails and distinct elements, streamed and materialised
  // conversions, temporaries, exchange rows and copies; each split at a
  // random operation, with the walk's outputs those an extension keeps
  // consistent (or, now and then, not), and some walked values retargeted.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("walkext"));
  estimate::ShardBytesCache shard_bytes;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t count = rng.inclusive<std::uint32_t>(3, 14);
    std::vector<std::uint32_t> extents;
    for (std::uint32_t i = 0; i < count; ++i) extents.push_back(rng.inclusive<std::uint32_t>(1, 300));
    std::vector<mid::MidValue> values = values_of(extents);
    for (mid::MidValue& value : values) {
      if (rng.range<std::uint32_t>(0, 4) == 0) {
        value.tensor_type = on_one_tile(value.tensor_type.shape, MemoryClass::Pavo21Interleaved);
      }
    }
    const std::uint32_t entering = rng.inclusive<std::uint32_t>(1, std::min<std::uint32_t>(count - 1, 4));
    std::vector<mid::MidValueId> initial;
    for (std::uint32_t i = 0; i < entering; ++i) initial.push_back(id(i));

    std::vector<mid::MidOperation> operations;
    for (std::uint32_t made = entering; made < count; ++made) {
      const mid::MidValueId first = id(rng.range<std::uint32_t>(0, made));
      mid::MemoryEstimate memory;
      if (rng.boolean()) {
        memory.temporary = {rng.inclusive<std::uint64_t>(0, 200), rng.inclusive<std::uint64_t>(0, 200)};
        memory.maximum_standard_temporary_allocation = rng.inclusive<std::uint64_t>(0, 900);
        memory.exchange_row_bytes = rng.inclusive<std::uint64_t>(0, 50);
      }
      switch (rng.range<std::uint32_t>(0, 4)) {
        case 0:
          operations.push_back(conversion(first, id(made),
                                          rng.boolean() ? OperandMaterialization::DispatchSlices
                                                        : OperandMaterialization::Complete,
                                          rng.inclusive<std::uint32_t>(0, 20), rng.inclusive<std::uint32_t>(0, 20)));
          break;
        case 1:
          operations.push_back(planned({first, id(rng.range<std::uint32_t>(0, made))}, {id(made)},
                                       rng.inclusive<std::uint32_t>(0, 40), rng.range<std::uint32_t>(0, 3) == 0,
                                       memory));
          break;
        default:
          operations.push_back(operation({first, id(rng.range<std::uint32_t>(0, made))}, {id(made)}, memory));
          break;
      }
    }
    const std::size_t walked = rng.inclusive<std::size_t>(0, operations.size());
    const std::uint32_t walked_values = walked == 0 ? entering : operations[walked - 1].results.front().index() + 1;

    // The extension keeps some values; the walk keeps those and the walked
    // values the added operations read.
    std::vector<mid::MidValueId> outputs;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (rng.range<std::uint32_t>(0, 3) == 0) outputs.push_back(id(i));
    }
    std::set<mid::MidValueId> still_needed;
    for (const mid::MidValueId output : outputs) {
      if (output.index() < walked_values) still_needed.insert(output);
    }
    for (std::size_t at = walked; at < operations.size(); ++at) {
      for (const mid::MidValueId input : operations[at].inputs) {
        if (input.index() < walked_values) still_needed.insert(input);
      }
    }
    std::vector<mid::MidValueId> walked_outputs(still_needed.begin(), still_needed.end());
    if (rng.range<std::uint32_t>(0, 5) == 0 && !walked_outputs.empty()) {
      walked_outputs.erase(walked_outputs.begin() +
                           static_cast<std::ptrdiff_t>(rng.range<std::size_t>(0, walked_outputs.size())));
    }
    if (rng.range<std::uint32_t>(0, 5) == 0) walked_outputs.push_back(id(rng.range<std::uint32_t>(0, walked_values)));

    estimate::AllocationMultiplicity multiplicity;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (rng.range<std::uint32_t>(0, 6) == 0) multiplicity.emplace(id(i), rng.inclusive<std::uint32_t>(0, 3));
    }
    std::vector<mid::MidValue> extended_values = values;
    std::vector<mid::MidValueId> retyped;
    for (std::uint32_t i = 0; i < walked_values; ++i) {
      if (rng.range<std::uint32_t>(0, 4) != 0) continue;
      retyped.push_back(id(i));
      if (rng.boolean()) {
        extended_values[i].tensor_type =
            on_one_tile({rng.inclusive<std::uint32_t>(1, 300)},
                        rng.boolean() ? MemoryClass::Pavo21Standard : MemoryClass::Pavo21Interleaved);
      }
    }
    const Extension extension{"random",           values,  initial, operations, walked, walked_outputs,
                              extended_values, outputs, retyped,  multiplicity};
    SCOPED_TRACE(round);
    expect_extension_walks_as_whole(extension, shard_bytes);
  }
}

}  // namespace
