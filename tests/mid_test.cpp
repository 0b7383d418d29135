// Unit tests of the mid module's tensor formats: layout validation, tile
// numbering, derived orders and texts, the layout catalogue and the
// head-split slice mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::graph {
// GoogleTest finds a PrintTo overload by argument-dependent lookup, so it sits in TensorShape's
// own namespace; assertion failures then print shapes through debug_text instead of as raw bytes.
inline void PrintTo(const TensorShape& shape, std::ostream* out) { *out << pavo_support::debug_text(shape); }
}  // namespace pavo_codegen::graph

namespace {

using pavo_codegen::graph::TensorShape;
using namespace pavo_codegen::mid;
using pavo_support::debug_text;
using pavo_support::display_text;

// Builds an axis tiling that counts from the first axis. It defaults to block size 1 and Reject
// padding, and with no explicit stride axis_strides derives the stride from the running product.
AxisTiling start_axis(std::uint16_t index, std::uint16_t partitions, std::uint32_t block_size = 1,
                      Padding padding = Padding::Reject, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling(TensorAxis::FromStart(index), partitions, block_size, padding, stride);
}

// Like start_axis but counts from the last axis: FromEnd(1) is the innermost axis, and
// FromEnd(rank) is axis 0.
AxisTiling end_axis(std::uint16_t index, std::uint16_t partitions, std::uint32_t block_size = 1,
                    Padding padding = Padding::Reject, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling(TensorAxis::FromEnd(index), partitions, block_size, padding, stride);
}

// Shorthand for a row-major layout. It wraps the tile count, replica count and axis list in a
// TensorTiling.
Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout::row_major(TensorTiling{tile_count, replicas, std::move(axes)});
}

// Builds an engine-ordered layout around the given role. Callers pass Interleaved explicitly only
// where a catalogue entry uses it, as the output layouts below do.
Layout engine(EngineOrder role, std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes,
              MemoryClass memory_class = MemoryClass::Pavo21Standard) {
  return Layout{ElementOrder::Engine(role), TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

// ---- padded_shape -------------------------------------------------------------

struct ErrorCase {
  // Label shown by SCOPED_TRACE so a failing case can be told apart from the others in the loop.
  const char* name;
  Layout layout;
  TensorShape shape;
  // The exact error padded_shape must return. Comparison covers the payload, such as the axis
  // index and the extents.
  LayoutError error;
  // The display_text form of the error, pinned word for word.
  const char* display;
};

// Each case breaks two or more rules, so the expected error fixes which check runs first. The tile
// group comes first (zero tiles or replicas), then zero partitions, block size or stride, then
// tile-count overflow. Per-axis resolution, duplicates, divisibility and extent overflow follow,
// axis by axis in list order, then the declared count and last the tile mapping. In the duplicate
// case, FromStart(1) and FromEnd(1) both resolve to 1 in rank 2; the duplicate is reported
// although block 3 does not divide 4.
TEST(PaddedShape, ReportsEachErrorWithItsTextInCheckOrder) {
  const std::vector<ErrorCase> cases = {
      {"empty tile group before a broken axis", row_major(0, 1, {end_axis(0, 0, 0)}), {4},
       LayoutError::EmptyTileGroup{}, "layout has an empty tile group"},
      {"zero replicas", row_major(4, 0, {start_axis(0, 4)}), {4}, LayoutError::EmptyTileGroup{},
       "layout has an empty tile group"},
      {"zero partitions before the axis is resolved", row_major(1, 1, {start_axis(9, 0)}), {4},
       LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {"zero block size", row_major(4, 1, {start_axis(0, 4, 0, Padding::Zero)}), {4}, LayoutError::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"tile count overflow before the axis is resolved",
       row_major(1, 65535, {start_axis(0, 65535), start_axis(7, 2)}), {1, 1, 1},
       LayoutError::TileCountOverflow{}, "tile count calculation overflowed"},
      {"FromStart rank is out of range", row_major(2, 1, {start_axis(2, 2)}), {4, 4},
       LayoutError::AxisOutOfRange{TensorAxis::FromStart(2), 2}, "axis FromStart(2) is outside rank 2"},
      {"FromEnd 0 never resolves", row_major(2, 1, {end_axis(0, 2)}), {4, 4},
       LayoutError::AxisOutOfRange{TensorAxis::FromEnd(0), 2}, "axis FromEnd(0) is outside rank 2"},
      {"FromStart 1 and FromEnd 1 name one axis, before its divisibility",
       row_major(4, 1, {start_axis(1, 2), end_axis(1, 2, 3)}), {4, 4}, LayoutError::DuplicateAxis{1},
       "axis 1 is tiled more than once"},
      {"indivisible before a tile count mismatch", row_major(3, 1, {start_axis(0, 1, 64)}), {100},
       LayoutError::IndivisibleAxis{0, 100, 64}, "axis 0 extent 100 is not divisible by block size 64"},
      {"an earlier axis tiling decides", row_major(2, 1, {end_axis(1, 1, 64), start_axis(5, 2)}), {3, 100},
       LayoutError::IndivisibleAxis{1, 100, 64}, "axis 1 extent 100 is not divisible by block size 64"},
      {"padded extent past 32 bits", row_major(1, 1, {end_axis(1, 1, 2, Padding::Zero)}), {3, 0xFFFFFFFFu},
       LayoutError::ExtentOverflow{1}, "padded extent for axis 1 overflowed"},
      {"tile count mismatch before the tile mapping",
       row_major(8, 1, {start_axis(0, 2, 1, Padding::Reject, 1), start_axis(1, 2, 1, Padding::Reject, 1)}), {4, 4},
       LayoutError::TileCountMismatch{8, 4}, "layout declares 8 tiles but its tiling implies 4"},
      {"zero explicit stride", row_major(2, 1, {start_axis(0, 2, 1, Padding::Reject, 0)}), {4},
       LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {"two stride-1 axes", row_major(4, 1, {start_axis(0, 2, 1, Padding::Reject, 1), start_axis(1, 2, 1, Padding::Reject, 1)}),
       {4, 4}, LayoutError::InvalidTileMapping{},
       "tile strides do not form the declared partition and replica mapping"},
  };
  // Reusing one loop keeps all three entry points (padded_shape, applies_to and padded_extent)
  // tied to the same verdict for each broken layout.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.layout.padded_shape(c.shape);
    // GoogleTest evaluates the streamed message only when the assertion fails, so *result is
    // dereferenced only when an unexpected shape is present.
    ASSERT_FALSE(result.has_value()) << debug_text(*result);
    EXPECT_EQ(result.error(), c.error) << debug_text(result.error());
    EXPECT_EQ(display_text(result.error()), c.display);
    // The checks without the padded shape fail alike.
    EXPECT_FALSE(c.layout.applies_to(c.shape));
    // The bound is inclusive, so the index one past the last axis is queried too; a failing layout
    // must give nullopt for every index.
    for (std::size_t axis = 0; axis <= c.shape.rank(); ++axis) {
      EXPECT_EQ(c.layout.padded_extent(c.shape, axis), std::nullopt);
    }
  }
}

// Pins the debug forms of the error variants that carry fields. Named fields print as braces, a
// single payload prints in parentheses, and an empty variant prints as its bare name.
TEST(PaddedShape, ErrorStructuralTexts) {
  EXPECT_EQ(debug_text(LayoutError(LayoutError::AxisOutOfRange{TensorAxis::FromStart(2), 2})),
            "AxisOutOfRange { axis: FromStart(2), rank: 2 }");
  EXPECT_EQ(debug_text(LayoutError(LayoutError::DuplicateAxis{1})), "DuplicateAxis(1)");
  EXPECT_EQ(debug_text(LayoutError(LayoutError::IndivisibleAxis{0, 100, 64})),
            "IndivisibleAxis { axis: 0, extent: 100, block_size: 64 }");
  EXPECT_EQ(debug_text(LayoutError(LayoutError::TileCountMismatch{8, 4})),
            "TileCountMismatch { declared: 8, implied: 4 }");
  EXPECT_EQ(debug_text(LayoutError(LayoutError::InvalidTileMapping{})), "InvalidTileMapping");
}

// One accepted layout and shape, with the padded shape that padded_shape must return.
struct PadCase {
  const char* name;
  Layout layout;
  TensorShape shape;
  TensorShape padded;
};

// Padding rounds each tiled axis up to a whole number of its block, not of partitions × block.
// With 4 partitions of block 16, extent 20 becomes 32, not 64. In engine_left(16, 2) on {5, 3,
// 17}, axis 1 has 2 partitions of block 1, so extent 3 is accepted unchanged, and the last axis
// rounds 17 up to 32. FromEnd(3) in rank 3 is axis 0, so 9 pads to 16 with block 8.
TEST(PaddedShape, PadsTiledAxesToWholeBlocksOnly) {
  const std::vector<PadCase> cases = {
      {"zero padding rounds up to the block", row_major(1, 1, {start_axis(0, 1, 64, Padding::Zero)}), {100}, {128}},
      {"to a multiple of the block, not of partitions x block", row_major(4, 1, {end_axis(1, 4, 16, Padding::Zero)}),
       {3, 20}, {3, 32}},
      {"an extent of 0 stays 0", row_major(2, 1, {start_axis(0, 2, 64, Padding::Reject)}), {0, 5}, {0, 5}},
      {"a replicated tiling pads nothing", Layout::row_major(TensorTiling::replicated(6)), {7, 9, 11}, {7, 9, 11}},
      {"untiled axes keep their extent", Layout::engine_left(16, 2), {5, 3, 17}, {5, 3, 32}},
      {"FromEnd rank is the outermost axis", row_major(2, 1, {end_axis(3, 2, 8, Padding::Zero)}), {9, 1, 1},
       {16, 1, 1}},
  };
  // Each accepted case is checked three ways: the whole padded shape, applies_to, and
  // padded_extent for every axis.
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.layout.padded_shape(c.shape);
    ASSERT_TRUE(result.has_value()) << debug_text(result.error());
    EXPECT_EQ(*result, c.padded);
    // The checks without the padded shape agree, axis by axis.
    EXPECT_TRUE(c.layout.applies_to(c.shape));
    for (std::size_t axis = 0; axis < c.shape.rank(); ++axis) {
      EXPECT_EQ(c.layout.padded_extent(c.shape, axis), std::optional(c.padded[axis])) << "axis " << axis;
    }
    // Asking for the axis equal to the rank is out of range even for a layout that applies.
    EXPECT_EQ(c.layout.padded_extent(c.shape, c.shape.rank()), std::nullopt);
  }
}

// attention_query(300, 300) stores its tile count capped at 65535, while 300 × 300 partitions
// imply 90000. The layout is therefore rejected by the tile-count comparison, not by an overflow
// error.
TEST(PaddedShape, SaturatedAttentionTileCountIsAMismatch) {
  const auto result = Layout::attention_query(300, 300).padded_shape({2, 300, 64});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(display_text(result.error()), "layout declares 65535 tiles but its tiling implies 90000");
}

// FromStart(k) resolves to k and FromEnd(k) to rank − k. The valid ranges are therefore 0..rank−1
// from the start and 1..rank from the end. FromEnd(0) never resolves, and a rank-0 shape resolves
// nothing.
TEST(TensorAxisResolve, CountsFromEitherEnd) {
  EXPECT_EQ(TensorAxis::FromStart(0).resolve(3), 0u);
  EXPECT_EQ(TensorAxis::FromStart(2).resolve(3), 2u);
  EXPECT_EQ(TensorAxis::FromEnd(1).resolve(3), 2u);
  EXPECT_EQ(TensorAxis::FromEnd(3).resolve(3), 0u);
  EXPECT_EQ(TensorAxis::FromStart(3).resolve(3).error(),
            LayoutError(LayoutError::AxisOutOfRange{TensorAxis::FromStart(3), 3}));
  EXPECT_EQ(TensorAxis::FromEnd(4).resolve(3).error(),
            LayoutError(LayoutError::AxisOutOfRange{TensorAxis::FromEnd(4), 3}));
  EXPECT_FALSE(TensorAxis::FromEnd(0).resolve(3).has_value());
  EXPECT_FALSE(TensorAxis::FromStart(0).resolve(0).has_value());
}

// ---- tile numbering -----------------------------------------------------------

TEST(AxisStrides, RunThroughReplicasThenAxesInOrder) {
  // With no explicit stride, an axis's stride is the running product of the replicas and the
  // earlier axes' partitions: 2, then 2 × 3 = 6. The third axis's explicit 7 replaces the derived
  // 2 × 3 × 4 = 24.
  const TensorTiling tiling{48, 2, {start_axis(0, 3), start_axis(1, 4), start_axis(2, 2, 1, Padding::Reject, 7)}};
  EXPECT_EQ(tiling.axis_strides(), (std::vector<std::uint32_t>{2, 6, 7}));
}

TEST(AxisStrides, Errors) {
  // An explicit stride of 0 is reported as EmptyAxisTiling, the same error as zero partitions or a
  // zero block size.
  const TensorTiling zero_stride{2, 1, {start_axis(0, 2, 1, Padding::Reject, 0)}};
  EXPECT_EQ(zero_stride.axis_strides().error(), LayoutError(LayoutError::EmptyAxisTiling{}));

  // The running product is checked on every axis, explicit stride or not,
  // and its overflow is reported before that axis's zero stride.
  const TensorTiling overflow{1, 65535, {start_axis(0, 65535, 1, Padding::Reject, 1),
                                         start_axis(1, 2, 1, Padding::Reject, 0)}};
  EXPECT_EQ(overflow.axis_strides().error(), LayoutError(LayoutError::TileCountOverflow{}));
}

// One tiling, with the verdict of the fast regular test and the overall validity that padded_shape
// must reach.
struct MappingCase {
  const char* name;
  TensorTiling tiling;
  // Expected answer of has_regular_tile_mapping for the tiling and its own strides.
  bool regular;
  // Whether padded_shape accepts the tiling. A false value must come with InvalidTileMapping, not
  // with another error.
  bool valid;
};

// The fast regular test decides the common case; when it says no, padded_shape
// counts tiles, which alone decides validity.
TEST(TileMapping, FastTestAgainstCountingFallback) {
  // Tile t holds part (t / stride) % partitions of each axis, so the explicit stride alone places
  // an axis's digit in the tile number.
  const auto strided = [](std::uint16_t index, std::uint16_t partitions, std::uint16_t stride) {
    return start_axis(index, partitions, 1, Padding::Reject, stride);
  };
  // Worked cases. With 8 tiles, 4 replicas and stride 2 over 2 parts, tiles 0,1,4,5 hold part 0
  // and tiles 2,3,6,7 hold part 1, four each, which is regular. Two stride-1 axes give
  // (0,0),(1,1),(0,0),(1,1), never (0,1). Six tiles with 3 replicas and stride 2 hold part 0 four
  // times and part 1 twice. Strides 1 and 4 with 2 replicas hold each of the four pairs exactly
  // twice, so the layout is valid although not regular.
  const std::vector<MappingCase> cases = {
      {"default strides", TensorTiling{24, 2, {start_axis(0, 3), start_axis(1, 4)}}, true, true},
      {"no tiled axis", TensorTiling::replicated(5), true, true},
      {"mixed radix with the second axis fastest", TensorTiling{12, 1, {strided(0, 3, 4), strided(1, 4, 1)}}, true,
       true},
      {"single-part axes are ignored", TensorTiling{4, 1, {strided(0, 1, 9), strided(1, 4, 1)}}, true, true},
      {"replicas above and below the tiled digit", TensorTiling{8, 4, {strided(0, 2, 2)}}, true, true},
      {"two stride-1 axes", TensorTiling{4, 1, {strided(0, 2, 1), strided(1, 2, 1)}}, false, false},
      {"smallest stride does not divide the replicas", TensorTiling{6, 3, {strided(0, 2, 2)}}, false, false},
      {"irregular but every combination held twice", TensorTiling{8, 2, {strided(0, 2, 1), strided(1, 2, 4)}},
       false, true},
      {"blocked storage with several copies",
       Layout::engine_right_blocked_storage(16, 64, 2, 3, 2, MemoryClass::Pavo21Standard).tiling, false, true},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto strides = c.tiling.axis_strides();
    ASSERT_TRUE(strides.has_value());
    EXPECT_EQ(has_regular_tile_mapping(c.tiling, *strides), c.regular);
    // Every extent in {64, 64, 64} is a multiple of each block used here, and rank 3 covers every
    // axis index. The mapping check is therefore what decides the result.
    const auto result = Layout::row_major(c.tiling).padded_shape({64, 64, 64});
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << debug_text(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), LayoutError(LayoutError::InvalidTileMapping{}));
    }
  }
}

// padded_shape accepts an irregular numbering without counting its tiles
// when its digits are nested (each stride a multiple of the span of the
// digit below it, the tile count a multiple of the last span); its verdict
// must be that of counting, over nested, overlapping and partial numberings.
TEST(TileMapping, NestedNumberingsAgreeWithCountingTheTiles) {
  // Block size 1 and Reject padding keep divisibility out of the verdict, so only the strides
  // matter.
  const auto strided = [](std::uint16_t index, std::uint16_t partitions, std::uint16_t stride) {
    return start_axis(index, partitions, 1, Padding::Reject, stride);
  };
  // Reference verdict by brute force. Each tile's part on every axis is combined mixed-radix into
  // one index over all part combinations. The tiling is valid only if every combination is held
  // exactly `replicas` times.
  const auto counted_valid = [](const TensorTiling& tiling) {
    const auto strides = tiling.axis_strides();
    std::vector<std::uint32_t> held;
    std::size_t combinations = 1;
    // The number of combinations is the product of all partitions; with no axes it is 1, which
    // every tile then holds.
    for (const AxisTiling& axis : tiling.axes) combinations *= axis.partitions;
    held.assign(combinations, 0);
    for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
      std::size_t combination = 0;
      for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
        // Mixed-radix packing: the earlier axis is the higher digit. For partitions 2 and 3, parts
        // (1, 2) give index 1 × 3 + 2 = 5.
        combination = combination * tiling.axes[i].partitions + (tile / (*strides)[i]) % tiling.axes[i].partitions;
      }
      ++held[combination];
    }
    return std::ranges::all_of(held, [&](std::uint32_t count) { return count == tiling.replicas; });
  };
  // By the counting oracle, the first three tilings are valid. The overlapping one holds (0,0)
  // three times. In the next, stride 16 never changes within 16 tiles. With 12 tiles and stride 8,
  // the second digit is 0 eight times and 1 four times. The single digit above three replicas
  // holds its parts four and two times.
  const std::vector<TensorTiling> tilings = {
      TensorTiling{8, 2, {strided(0, 2, 1), strided(1, 2, 4)}},                      // nested, a gap of 2
      TensorTiling{12, 2, {strided(0, 3, 1), strided(1, 2, 6)}},                     // nested, a gap of 2
      TensorTiling{24, 2, {strided(0, 2, 1), strided(1, 2, 12), strided(2, 3, 4)}},  // nested out of order
      TensorTiling{8, 2, {strided(0, 2, 1), strided(1, 2, 3)}},                      // overlapping digits
      TensorTiling{16, 4, {strided(0, 2, 1), strided(1, 2, 16)}},  // the last span exceeds the tile count
      TensorTiling{12, 3, {strided(0, 2, 1), strided(1, 2, 8)}},   // the last span does not divide it
      TensorTiling{6, 3, {strided(0, 2, 2)}},                      // one digit above the replicas
      Layout::engine_right_blocked_storage(16, 64, 4, 3, 5, MemoryClass::Pavo21Standard).tiling,
      Layout::engine_transposed_right_blocked_storage(16, 64, 3, 2, 7, MemoryClass::Pavo21Standard).tiling,
  };
  // Counts the tilings the oracle calls valid. The closing checks need both outcomes to appear, so
  // agreement with padded_shape is not won by always answering the same way.
  std::size_t valid = 0;
  for (const TensorTiling& tiling : tilings) {
    SCOPED_TRACE(debug_text(tiling));
    const auto strides = tiling.axis_strides();
    ASSERT_TRUE(strides.has_value());
    // Every tiling here fails the fast test, so each verdict must come from the slower path that
    // padded_shape takes.
    EXPECT_FALSE(has_regular_tile_mapping(tiling, *strides));
    const bool expected = counted_valid(tiling);
    const auto result = Layout::row_major(tiling).padded_shape({64, 64, 64});
    EXPECT_EQ(result.has_value(), expected);
    if (!result) {
      EXPECT_EQ(result.error(), LayoutError(LayoutError::InvalidTileMapping{}));
    }
    if (expected) ++valid;
  }
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, tilings.size());
}

TEST(TileMapping, MismatchedStrideListIsNotRegular) {
  // One axis but an empty stride list: the lengths disagree, and the fast test answers no instead
  // of indexing past the list.
  const TensorTiling tiling{4, 1, {start_axis(0, 4)}};
  EXPECT_FALSE(has_regular_tile_mapping(tiling, std::vector<std::uint32_t>{}));
}

// ---- derived behaviour ------------------------------------------------------------

TEST(DerivedOrder, VariantsInDeclarationOrderThenPayload) {
  // The variant decides before the payload: a TransposedRightBlocked of any block sorts before any
  // RightBlocked, even 64 against 16.
  EXPECT_LT(EngineOrder::TransposedRightBlocked(64), EngineOrder::RightBlocked(16));
  EXPECT_LT(EngineOrder::RightBlocked(16), EngineOrder::RightBlocked(32));
  EXPECT_LT(EngineOrder::TransposedRight(), EngineOrder::TransposedRightBlocked(1));
  // Even the largest RightBlocked payload sorts before Output, so the payload never outranks the
  // variant.
  EXPECT_LT(EngineOrder::RightBlocked(65535), EngineOrder::Output());
  // The scale exponent compares as a signed value, so −3 sorts before 2.
  EXPECT_LT(Precision::F8F143(-3), Precision::F8F143(2));
  EXPECT_LT(Precision::F8F143(2), Precision::F16());
  EXPECT_LT(Precision::F16(), Precision::F32());
  EXPECT_NE(Precision::F8F143(1), Precision::F8F143(2));
  EXPECT_LT(ElementOrder::RowMajor(), ElementOrder::Engine(EngineOrder::Left()));
  // TensorAxis compares its variant first, so every FromStart index precedes FromEnd(0).
  EXPECT_LT(TensorAxis::FromStart(9), TensorAxis::FromEnd(0));
  EXPECT_LT(MemoryClass::Pavo21Standard, MemoryClass::Pavo21Interleaved);
  EXPECT_LT(GridOrder::ColumnsFast, GridOrder::RowsFast);
}

TEST(DerivedOrder, RecordsFieldByFieldInDeclarationOrder) {
  // AxisTiling: an absent stride sorts before any present one.
  EXPECT_LT(start_axis(0, 2), start_axis(0, 2, 1, Padding::Reject, 0));
  // Partitions (2 < 3) decide here before the block size (9 > 1) or the padding is compared, since
  // the axis fields are equal.
  EXPECT_LT(start_axis(0, 2, 9, Padding::Zero), start_axis(0, 3, 1, Padding::Reject));
  // TensorTiling: tile count, then replicas, then the axes.
  EXPECT_LT((TensorTiling{2, 2, {start_axis(0, 1)}}), (TensorTiling{3, 1, {}}));
  // With equal counts, the axis lists compare lexicographically, and the empty list sorts first.
  EXPECT_LT((TensorTiling{4, 1, {}}), (TensorTiling{4, 1, {start_axis(0, 4)}}));
  // Layout: order first, so any row-major layout precedes any engine layout.
  EXPECT_LT(Layout::row_sharded(64), Layout::engine_left(16, 1));
  // The copy differs from engine_left(16, 4) only in memory class, so Standard < Interleaved
  // decides alone.
  Layout interleaved = Layout::engine_left(16, 4);
  interleaved.memory_class = MemoryClass::Pavo21Interleaved;
  EXPECT_LT(Layout::engine_left(16, 4), interleaved);
  // TensorFormat: precision first; TensorType: shape first.
  EXPECT_LT((TensorFormat{Precision::F16(), Layout::engine_output(8)}),
            (TensorFormat{Precision::F32(), Layout::row_sharded(1)}));
  // Shape {2, 3} < {2, 4} decides before the format, which on its own would order the pair the
  // other way.
  EXPECT_LT(TensorType({2, 3}, Precision::F32(), Layout::row_sharded(1)),
            TensorType({2, 4}, Precision::F16(), Layout::row_sharded(1)));
}

TEST(DerivedHash, EqualValuesHashEqually) {
  const Layout a = Layout::engine_right_grid(64, 128, 8, 2, 4, GridOrder::RowsFast);
  const Layout b = Layout::engine_right_grid(64, 128, 8, 2, 4, GridOrder::RowsFast);
  EXPECT_EQ(std::hash<Layout>{}(a), std::hash<Layout>{}(b));
  EXPECT_EQ(std::hash<Precision>{}(Precision::F8F143(-2)), std::hash<Precision>{}(Precision::F8F143(-2)));
  // a and b are built separately but are equal, so the set keeps three of the four layouts.
  const std::unordered_set<Layout> layouts = {a, b, Layout::engine_output(8), Layout::row_sharded(8)};
  EXPECT_EQ(layouts.size(), 3u);
  // F8F143(1) and F8F143(2) differ by payload alone and stay distinct, while the repeated F16
  // collapses.
  const std::unordered_set<Precision> precisions = {Precision::F8F143(1), Precision::F8F143(2), Precision::F16(),
                                                    Precision::F16()};
  EXPECT_EQ(precisions.size(), 3u);
}

// The planning caches' hash agrees with equality: values built apart hash
// alike, and values that differ in any one field hash apart here.
TEST(DerivedHash, CacheHashAgreesWithEquality) {
  // Built as in the catalogue: 12 tiles, 2 replicas, axes FromEnd(1) with 2 parts of block 128 and
  // stride 1, and FromEnd(2) with 3 parts of block 32.
  const Layout a = Layout::engine_right_blocked_storage(32, 128, 2, 3, 2, MemoryClass::Pavo21Interleaved);
  const Layout b = Layout::engine_right_blocked_storage(32, 128, 2, 3, 2, MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(cache_hash(a), cache_hash(b));
  EXPECT_EQ(cache_hash(TensorType({4, 64}, Precision::F16(), a)), cache_hash(TensorType({4, 64}, Precision::F16(), b)));
  EXPECT_EQ(cache_hash(TensorShape{3, 5}), cache_hash(TensorShape{3, 5}));

  // Each copy below changes exactly one field of a: axis 1's absent stride becomes 2, axis 0's
  // block 128 becomes 64, the order block becomes 16, and Interleaved becomes Standard.
  Layout stride = a;
  stride.tiling.axes[1].tile_stride = 2;
  Layout block = a;
  block.tiling.axes[0].block_size = 64;
  Layout order = a;
  order.order = ElementOrder::Engine(EngineOrder::RightBlocked(16));
  Layout memory = a;
  memory.memory_class = MemoryClass::Pavo21Standard;
  std::unordered_set<std::size_t> hashes;
  // Seven layouts that are pairwise unequal; the count of 7 requires that no two of these
  // particular values share a cache hash.
  for (const Layout& layout : {a, stride, block, order, memory, Layout::row_sharded(12), Layout::engine_output(12)}) {
    hashes.insert(cache_hash(layout));
  }
  EXPECT_EQ(hashes.size(), 7u);
  EXPECT_NE(cache_hash(TensorType({4, 64}, Precision::F16(), a)), cache_hash(TensorType({4, 64}, Precision::F32(), a)));
  // Extents are hashed in order, so {3, 5} and {5, 3} hash apart.
  EXPECT_NE(cache_hash(TensorShape{3, 5}), cache_hash(TensorShape{5, 3}));
}

// Layouts are map keys and part of kernel texts: pin a full text (explicit
// strides, zero padding, interleaved memory) and check that equal records of
// every level hash equal.
TEST(DerivedText, LayoutTextIsPinnedAndEqualRecordsHashEqual) {
  // The text prints every field, including a None stride next to Some(1). Any change to field
  // names or order shows up in kernel texts and map keys.
  const Layout layout = Layout::engine_right_blocked_storage(32, 128, 2, 3, 2, MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(debug_text(layout),
            "Layout { order: Engine(RightBlocked(32)), tiling: TensorTiling { tile_count: 12, replicas: 2, axes: "
            "[AxisTiling { axis: FromEnd(1), partitions: 2, block_size: 128, padding: Zero, tile_stride: Some(1) }, "
            "AxisTiling { axis: FromEnd(2), partitions: 3, block_size: 32, padding: Zero, tile_stride: None }] }, "
            "memory_class: Pavo21Interleaved }");

  const Layout same = Layout::engine_right_blocked_storage(32, 128, 2, 3, 2, MemoryClass::Pavo21Interleaved);
  // Equality is asserted first; the hash checks below only make sense for equal records.
  ASSERT_EQ(layout, same);
  EXPECT_EQ(std::hash<Layout>{}(layout), std::hash<Layout>{}(same));
  EXPECT_EQ(std::hash<TensorTiling>{}(layout.tiling), std::hash<TensorTiling>{}(same.tiling));
  EXPECT_EQ(std::hash<AxisTiling>{}(layout.tiling.axes[0]), std::hash<AxisTiling>{}(same.tiling.axes[0]));
  const TensorFormat format{Precision::F8F143(-1), layout};
  EXPECT_EQ(std::hash<TensorFormat>{}(format), std::hash<TensorFormat>{}(TensorFormat{Precision::F8F143(-1), same}));
  const TensorType type({4, 64, 256}, Precision::F16(), layout);
  EXPECT_EQ(std::hash<TensorType>{}(type), std::hash<TensorType>{}(TensorType({4, 64, 256}, Precision::F16(), same)));
  // type and its rebuilt twin are equal, and the F32 variant differs only in precision, so the set
  // holds two.
  const std::unordered_set<TensorType> types = {type, TensorType({4, 64, 256}, Precision::F16(), same),
                                                TensorType({4, 64, 256}, Precision::F32(), same)};
  EXPECT_EQ(types.size(), 2u);
}

TEST(DerivedText, StructuralForms) {
  // Variant forms: named fields print in braces, a single payload prints in parentheses, and a
  // bare variant prints as its name.
  EXPECT_EQ(debug_text(Precision::F8F143(-3)), "F8F143 { scale_exponent: -3 }");
  EXPECT_EQ(debug_text(Precision::F16()), "F16");
  EXPECT_EQ(debug_text(EngineOrder::RightBlocked(16)), "RightBlocked(16)");
  EXPECT_EQ(debug_text(ElementOrder::Engine(EngineOrder::TransposedOutput())), "Engine(TransposedOutput)");
  EXPECT_EQ(debug_text(ElementOrder::RowMajor()), "RowMajor");
  EXPECT_EQ(debug_text(DeferredTransform::SplitLastAxisIntoLeading(4)), "SplitLastAxisIntoLeading { parts: 4 }");
  // engine_left_grid(64, 4, 2, 2, RowsFast) gives FromEnd(2) two parts with stride 1 over 2
  // replicas, and a last axis of one 64-wide zero-padded block.
  EXPECT_EQ(debug_text(TensorFormat{Precision::F32(), Layout::engine_left_grid(64, 4, 2, 2, GridOrder::RowsFast)}),
            "TensorFormat { precision: F32, layout: Layout { order: Engine(Left), tiling: TensorTiling { "
            "tile_count: 4, replicas: 2, axes: [AxisTiling { axis: FromEnd(2), partitions: 2, block_size: 1, "
            "padding: Reject, tile_stride: Some(1) }, AxisTiling { axis: FromEnd(1), partitions: 1, block_size: 64, "
            "padding: Zero, tile_stride: None }] }, memory_class: Pavo21Standard } }");
  EXPECT_EQ(debug_text(TensorType({2, 3}, Precision::F16(), Layout::row_major(TensorTiling::replicated(1)))),
            "TensorType { shape: TensorShape([2, 3]), format: TensorFormat { precision: F16, layout: Layout { "
            "order: RowMajor, tiling: TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: "
            "Pavo21Standard } } }");
}

TEST(ElementOrders, DirectPopulationAndPrecisionBytes) {
  // Among these orders, only TransposedRight, TransposedRightBlocked and RightBlocked report that
  // they need direct population; the blocked ones do so whatever their block.
  const std::vector<std::pair<ElementOrder, bool>> orders = {
      {ElementOrder::RowMajor(), false},
      {ElementOrder::Engine(EngineOrder::Left()), false},
      {ElementOrder::Engine(EngineOrder::TransposedLeft()), false},
      {ElementOrder::Engine(EngineOrder::Right()), false},
      {ElementOrder::Engine(EngineOrder::TransposedRight()), true},
      {ElementOrder::Engine(EngineOrder::TransposedRightBlocked(8)), true},
      {ElementOrder::Engine(EngineOrder::RightBlocked(64)), true},
      {ElementOrder::Engine(EngineOrder::Output()), false},
      {ElementOrder::Engine(EngineOrder::TransposedOutput()), false},
  };
  for (const auto& [order, direct] : orders) EXPECT_EQ(order.requires_direct_population(), direct) << debug_text(order);

  // Byte width follows the variant: 1 for F8F143 at any scale, 2 for F16 and 4 for F32.
  EXPECT_EQ(Precision::F8F143(-7).bytes(), 1u);
  EXPECT_EQ(Precision::F16().bytes(), 2u);
  EXPECT_EQ(Precision::F32().bytes(), 4u);
  // Only F8F143 carries a scale exponent; F16 returns an empty optional.
  EXPECT_EQ(Precision::F8F143(-7).scale_exponent(), std::int8_t{-7});
  EXPECT_FALSE(Precision::F16().scale_exponent().has_value());
}

// An initializer list, a vector of extents, and a shape paired with a ready format all build the
// same TensorType.
TEST(TensorTypes, BuiltFromAnySequenceOfExtents) {
  const Layout layout = Layout::row_sharded(2);
  const TensorType from_list({4, 8}, Precision::F16(), layout);
  const std::vector<std::uint32_t> extents = {4, 8};
  EXPECT_EQ(TensorType(extents, Precision::F16(), layout), from_list);
  EXPECT_EQ(TensorType(TensorShape{4, 8}, TensorFormat{Precision::F16(), layout}), from_list);
  // row_sharded(n) splits FromEnd(2) into n parts of block 1 with Reject padding, which is what
  // sharded builds for that axis.
  EXPECT_EQ(TensorTiling::sharded(TensorAxis::FromEnd(2), 8), Layout::row_sharded(8).tiling);
  // with_tile_stride fills the optional stride and leaves partitions, block and padding as they
  // were.
  EXPECT_EQ(start_axis(1, 2).with_tile_stride(3), start_axis(1, 2, 1, Padding::Reject, 3));
}

// ---- catalogue ----------------------------------------------------------------------

struct CatalogueCase {
  // Label of the catalogue entry for SCOPED_TRACE.
  const char* name;
  // Layout as built by the catalogue function under test.
  Layout actual;
  // The hand-written layout it must equal field for field.
  Layout expected;
};

// Golden tilings. attention_query(4, 3) gives 12 tiles: FromEnd(3) with 4 parts at stride 1 and
// FromEnd(2) with 3 parts at stride 4, so the FromEnd(3) digit runs fastest. The blocked storage
// entries store tile count 0 when the product passes 65535: 256 × 256 = 65536, and 128 × 128 × 8
// copies = 131072. In the grids, ColumnsFast gives the column axis stride 1; RowsFast moves that
// to the row axis.
TEST(LayoutCatalogue, GoldenTilings) {
  // Short aliases keep the expected tilings readable.
  constexpr auto R = Padding::Reject;
  constexpr auto Z = Padding::Zero;
  constexpr auto Standard = MemoryClass::Pavo21Standard;
  constexpr auto Interleaved = MemoryClass::Pavo21Interleaved;
  const std::vector<CatalogueCase> cases = {
      {"row_major", Layout::row_major(TensorTiling{6, 3, {start_axis(0, 2)}}),
       Layout{ElementOrder::RowMajor(), TensorTiling{6, 3, {start_axis(0, 2)}}, Standard}},
      {"row_sharded", Layout::row_sharded(8), row_major(8, 1, {end_axis(2, 8, 1, R)})},
      {"head_sharded", Layout::head_sharded(8), row_major(8, 1, {end_axis(3, 8, 1, R)})},
      {"attention_query", Layout::attention_query(4, 3),
       engine(EngineOrder::Left(), 12, 1, {end_axis(2, 3, 1, R, 4), end_axis(3, 4, 1, R, 1), end_axis(1, 1, 16, Z)})},
      {"attention_query saturates its tile count", Layout::attention_query(300, 300),
       engine(EngineOrder::Left(), 65535, 1,
              {end_axis(2, 300, 1, R, 300), end_axis(3, 300, 1, R, 1), end_axis(1, 1, 16, Z)})},
      {"attention_output", Layout::attention_output(4, 3),
       row_major(12, 1, {end_axis(2, 3, 1, R, 4), end_axis(3, 4, 1, R, 1), end_axis(1, 1, 16, Z)})},
      {"attention_key_value keeps its role", Layout::attention_key_value(EngineOrder::TransposedRight(), 2, 5),
       engine(EngineOrder::TransposedRight(), 10, 1,
              {end_axis(3, 2, 1, R, 1), end_axis(2, 5, 64, Z, 2), end_axis(1, 1, 16, Z)})},
      {"attention_key_value saturates", Layout::attention_key_value(EngineOrder::Right(), 1000, 1000),
       engine(EngineOrder::Right(), 65535, 1,
              {end_axis(3, 1000, 1, R, 1), end_axis(2, 1000, 64, Z, 1000), end_axis(1, 1, 16, Z)})},
      {"engine_left", Layout::engine_left(32, 4),
       engine(EngineOrder::Left(), 4, 1, {end_axis(2, 4, 1, R), end_axis(1, 1, 32, Z)})},
      {"engine_right", Layout::engine_right(32, 4),
       engine(EngineOrder::Right(), 4, 1, {end_axis(2, 1, 32, Z), end_axis(1, 4, 64, Z)})},
      {"engine_output", Layout::engine_output(4),
       engine(EngineOrder::Output(), 4, 1, {end_axis(2, 4, 1, R), end_axis(1, 1, 64, Z)}, Interleaved)},
      {"engine_left_grid plain shape", Layout::engine_left_grid(32, 4, 4, 1, GridOrder::RowsFast),
       Layout::engine_left(32, 4)},
      {"engine_left_grid columns fast", Layout::engine_left_grid(32, 4, 2, 2, GridOrder::ColumnsFast),
       engine(EngineOrder::Left(), 4, 2, {end_axis(2, 2, 1, R, 2), end_axis(1, 1, 32, Z)})},
      {"engine_left_grid rows fast", Layout::engine_left_grid(32, 4, 2, 2, GridOrder::RowsFast),
       engine(EngineOrder::Left(), 4, 2, {end_axis(2, 2, 1, R, 1), end_axis(1, 1, 32, Z)})},
      {"engine_right_grid plain shape", Layout::engine_right_grid(32, 64, 4, 1, 4, GridOrder::ColumnsFast),
       Layout::engine_right(32, 4)},
      {"engine_right_grid two row partitions, columns fast",
       Layout::engine_right_grid(32, 64, 4, 2, 2, GridOrder::ColumnsFast),
       engine(EngineOrder::Right(), 4, 2, {end_axis(2, 1, 32, Z), end_axis(1, 2, 64, Z, 1)})},
      {"engine_right_grid two row partitions, rows fast",
       Layout::engine_right_grid(32, 64, 4, 2, 2, GridOrder::RowsFast),
       engine(EngineOrder::Right(), 4, 2, {end_axis(2, 1, 32, Z), end_axis(1, 2, 64, Z, 2)})},
      {"engine_right_grid other column block", Layout::engine_right_grid(32, 128, 4, 1, 4, GridOrder::ColumnsFast),
       engine(EngineOrder::Right(), 4, 1, {end_axis(2, 1, 32, Z), end_axis(1, 4, 128, Z, 1)})},
      {"engine_output_grid plain shape", Layout::engine_output_grid(64, 4, 4, 1, GridOrder::RowsFast),
       Layout::engine_output(4)},
      {"engine_output_grid other column block lists columns first",
       Layout::engine_output_grid(128, 4, 4, 1, GridOrder::ColumnsFast),
       engine(EngineOrder::Output(), 4, 1, {end_axis(1, 1, 128, Z, 1), end_axis(2, 4, 1, R, 1)}, Interleaved)},
      {"engine_output_grid columns fast", Layout::engine_output_grid(64, 6, 2, 3, GridOrder::ColumnsFast),
       engine(EngineOrder::Output(), 6, 1, {end_axis(1, 3, 64, Z, 1), end_axis(2, 2, 1, R, 3)}, Interleaved)},
      {"engine_output_grid rows fast", Layout::engine_output_grid(64, 6, 2, 3, GridOrder::RowsFast),
       engine(EngineOrder::Output(), 6, 1, {end_axis(1, 3, 64, Z, 2), end_axis(2, 2, 1, R, 1)}, Interleaved)},
      {"engine_left_parallel_grid", Layout::engine_left_parallel_grid(64, 24, 2, 3, 4),
       engine(EngineOrder::Left(), 24, 3, {end_axis(1, 4, 64, Z), end_axis(2, 2, 1, R)})},
      {"engine_transposed_left_parallel_grid", Layout::engine_transposed_left_parallel_grid(64, 24, 2, 3, 4),
       engine(EngineOrder::TransposedLeft(), 24, 3, {end_axis(2, 4, 64, Z), end_axis(1, 2, 1, R)})},
      {"engine_right_blocked_storage", Layout::engine_right_blocked_storage(16, 128, 3, 4, 2, Interleaved),
       engine(EngineOrder::RightBlocked(16), 24, 2, {end_axis(1, 3, 128, Z, 1), end_axis(2, 4, 16, Z)},
              Interleaved)},
      {"engine_right_blocked_storage tile count overflow",
       Layout::engine_right_blocked_storage(16, 64, 256, 256, 1, Standard),
       engine(EngineOrder::RightBlocked(16), 0, 1, {end_axis(1, 256, 64, Z, 1), end_axis(2, 256, 16, Z)})},
      {"engine_right_blocked_storage overflow through the copies",
       Layout::engine_right_blocked_storage(16, 64, 128, 128, 8, Standard),
       engine(EngineOrder::RightBlocked(16), 0, 8, {end_axis(1, 128, 64, Z, 1), end_axis(2, 128, 16, Z)})},
      {"engine_transposed_right_blocked_storage",
       Layout::engine_transposed_right_blocked_storage(32, 64, 2, 5, 3, Standard),
       engine(EngineOrder::TransposedRightBlocked(32), 30, 3, {end_axis(2, 2, 64, Z, 1), end_axis(1, 5, 32, Z)})},
      {"engine_output_replicated_grid plain shape", Layout::engine_output_replicated_grid(4, 4, 1),
       Layout::engine_output(4)},
      {"engine_output_replicated_grid", Layout::engine_output_replicated_grid(8, 4, 2),
       engine(EngineOrder::Output(), 8, 2, {end_axis(2, 4, 1, R), end_axis(1, 1, 64, Z)}, Interleaved)},
      {"engine_transposed_output_grid", Layout::engine_transposed_output_grid(128, 6, 2, 3),
       engine(EngineOrder::TransposedOutput(), 6, 1, {end_axis(2, 3, 128, Z, 1), end_axis(1, 2, 1, R, 3)},
              Interleaved)},
  };
  // Each catalogue entry is compared as a whole value, so a single wrong stride, block or memory
  // class fails its case.
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // attention_tiling is attention_query's tiling without the 16-wide last-axis block, with the
  // same strides 4 and 1.
  EXPECT_EQ(Layout::attention_tiling(4, 3),
            (TensorTiling{12, 1, {end_axis(2, 3, 1, R, 4), end_axis(3, 4, 1, R, 1)}}));
  // The stored count is capped at 65535 instead of 90000, which is what makes the tile-count
  // comparison reject it later.
  EXPECT_EQ(Layout::attention_tiling(300, 300).tile_count, 65535);
}

// The extents 4096 = 256 × 16 and 16384 = 256 × 64 divide evenly. The overflowed tile count of 0
// is therefore the only fault, and the empty-tile-group check reports it first.
TEST(LayoutCatalogue, OverflowedBlockedStorageIsAnEmptyTileGroup) {
  const auto result =
      Layout::engine_right_blocked_storage(16, 64, 256, 256, 1, MemoryClass::Pavo21Standard).padded_shape({4096, 16384});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LayoutError(LayoutError::EmptyTileGroup{}));
}

// Grid layouts agree with the grid numbering, so they pass the fast test and
// padded_shape never visits their tiles; only blocked storage with several
// copies (and more than one column and inner partition) needs the count.
TEST(LayoutCatalogue, GridLayoutsTakeTheFastPath) {
  // Both grid orders are run for the grid functions. The other layouts, which do not take a grid
  // order, are rebuilt and checked again on each pass.
  for (const GridOrder grid_order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
    for (const Layout& layout : {Layout::engine_left_grid(64, 12, 3, 4, grid_order),
                                 Layout::engine_right_grid(64, 128, 12, 3, 4, grid_order),
                                 Layout::engine_output_grid(128, 12, 3, 4, grid_order),
                                 Layout::engine_transposed_output_grid(64, 12, 3, 4),
                                 Layout::engine_left_parallel_grid(64, 24, 2, 3, 4),
                                 Layout::engine_output_replicated_grid(12, 6, 2),
                                 Layout::attention_key_value(EngineOrder::Right(), 3, 5),
                                 Layout::engine_right_blocked_storage(16, 64, 3, 4, 1, MemoryClass::Pavo21Standard)}) {
      // debug_text names the failing layout in full, since the loop has no case labels.
      SCOPED_TRACE(debug_text(layout));
      const auto strides = layout.tiling.axis_strides();
      ASSERT_TRUE(strides.has_value());
      EXPECT_TRUE(has_regular_tile_mapping(layout.tiling, *strides));
      // The shape needs padding on some tiled axes; success shows the fast path still lets the
      // remaining checks pass.
      EXPECT_TRUE(layout.padded_shape({5, 96, 200}).has_value());
    }
  }
}

// ---- map_slice ----------------------------------------------------------------------

using Range = std::pair<std::uint32_t, std::uint32_t>;

// SplitLastAxisIntoLeading(4) makes {2, 8, 64} into {8, 8, 16}: stream = batch × 4 + part, and
// each part holds 16 columns. Output stream 5 is batch 5 / 4 = 1 and part 5 % 4 = 1. Columns [4,
// 12) of that part become source columns 16 + 4 = 20 to 16 + 12 = 28, and rows pass through.
TEST(MapSlice, MapsOneStreamBackToItsBatchAndColumnBlock) {
  const std::vector<Range> output = {{5, 6}, {0, 8}, {4, 12}};
  const auto mapping = DeferredTransform::SplitLastAxisIntoLeading(4).map_slice({2, 8, 64}, {8, 8, 16}, output);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->source_ranges, (std::vector<Range>{{1, 2}, {0, 8}, {20, 28}}));
  // The expected list names source axes 1 and 2, the row and column axes, whose ranges are carried
  // from the slice.
  EXPECT_EQ(mapping->destination_source_axes, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(debug_text(*mapping),
            "DeferredSliceMapping { source_ranges: [(1, 2), (0, 8), (20, 28)], destination_source_axes: [1, 2] }");
}

struct AbsentCase {
  const char* name;
  std::uint32_t parts;
  // Shape before the split: batch, rows, columns.
  TensorShape source;
  // Shape after it: streams, rows, columns.
  TensorShape output_shape;
  // The output slice as [start, end) pairs, one per output axis.
  std::vector<Range> output;
};

// The slice must cover exactly one stream within the output, and the shapes must agree as batch ×
// parts streams with columns / parts each. The last three cases would pass if 32-bit arithmetic
// wrapped: max + 1 wraps to 0, 0x80000001 × 2 wraps to 2, and 0x80000000 × 2 wraps to 0. Each
// wrapped value matches its counterpart, so the mapping has to detect the overflow.
TEST(MapSlice, AbsentWhenTheSliceOrShapesDoNotFit) {
  constexpr std::uint32_t max = 0xFFFFFFFFu;
  const std::vector<AbsentCase> cases = {
      {"two streams", 4, {2, 8, 64}, {8, 8, 16}, {{4, 6}, {0, 8}, {0, 16}}},
      {"no stream", 4, {2, 8, 64}, {8, 8, 16}, {{5, 5}, {0, 8}, {0, 16}}},
      {"zero parts", 0, {2, 8, 64}, {8, 8, 16}, {{5, 6}, {0, 8}, {0, 16}}},
      {"source columns not output columns x parts", 4, {2, 8, 60}, {8, 8, 16}, {{5, 6}, {0, 8}, {0, 16}}},
      {"column end beyond the output columns", 4, {2, 8, 64}, {8, 8, 16}, {{5, 6}, {0, 8}, {0, 17}}},
      {"row end beyond the output rows", 4, {2, 8, 64}, {8, 8, 16}, {{5, 6}, {0, 9}, {0, 16}}},
      {"stream beyond the output streams", 4, {2, 8, 64}, {8, 8, 16}, {{8, 9}, {0, 8}, {0, 16}}},
      {"streams not batch x parts", 4, {2, 8, 64}, {6, 8, 16}, {{1, 2}, {0, 8}, {0, 16}}},
      {"rows differ", 4, {2, 8, 64}, {8, 7, 16}, {{1, 2}, {0, 7}, {0, 16}}},
      {"source of rank 2", 4, {8, 64}, {8, 8, 16}, {{1, 2}, {0, 8}, {0, 16}}},
      {"output of rank 4", 4, {2, 8, 64}, {8, 8, 16, 1}, {{1, 2}, {0, 8}, {0, 16}}},
      {"two ranges", 4, {2, 8, 64}, {8, 8, 16}, {{1, 2}, {0, 8}}},
      {"stream end overflows", 1, {max, 1, 1}, {max, 1, 1}, {{max, 0}, {0, 1}, {0, 1}}},
      {"streams overflow", 2, {0x80000001u, 1, 2}, {2, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}},
      {"columns overflow", 2, {1, 1, 0}, {2, 1, 0x80000000u}, {{0, 1}, {0, 1}, {0, 1}}},
  };
  for (const AbsentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapping = DeferredTransform::SplitLastAxisIntoLeading(c.parts).map_slice(c.source, c.output_shape,
                                                                                        c.output);
    // The message is built only on failure, when a mapping is present to print.
    EXPECT_FALSE(mapping.has_value()) << debug_text(*mapping);
  }
}

// With 2 parts, stream 0 is batch 0 and part 0, so the column offset is 0. The start > end pairs
// come back unchanged rather than rejected.
TEST(MapSlice, PassesReversedRangesThrough) {
  const std::vector<Range> output = {{0, 1}, {6, 2}, {9, 3}};
  const auto mapping = DeferredTransform::SplitLastAxisIntoLeading(2).map_slice({1, 8, 32}, {2, 8, 16}, output);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->source_ranges, (std::vector<Range>{{0, 1}, {6, 2}, {9, 3}}));
}

TEST(DeferredTransforms, CompareByParts) {
  // The transforms compare by their part count.
  EXPECT_LT(DeferredTransform::SplitLastAxisIntoLeading(2), DeferredTransform::SplitLastAxisIntoLeading(3));
  EXPECT_EQ(DeferredTransform::SplitLastAxisIntoLeading(2).parts(), 2u);
}

}  // namespace
