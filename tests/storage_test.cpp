// Unit tests of shard storage: the element-order index maps, shard sizes,
// view validation and the byte spans of views.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures/storage_fixtures.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/engine_matrix.hpp"
#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/debug_text.hpp"
#include "storage/storage_internal.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"
#include "storage/panel_spans.hpp"
#include "storage/view_runs.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::storage::fixtures;
using mid::Layout;

// Checks the shard-storage routines against independent references: the maps between coordinates
// and element positions for row-major and matrix-engine element orders, storage byte sizes, view
// validation, and the byte spans a view covers in storage order and in logical order. Small
// helpers build extents, boxes, layouts and views, and err and ok write expected results as text
// to compare with outcome, so values and errors compare alike. Most tests sweep a table or a
// brute-force grid: legal_matrix restates each role's block rules, reference_spans rebuilds spans
// element by element, and views_of enumerates views so fast paths can be compared with the walks
// they replace.
std::string err(const StorageError& error) { return "Err(" + pavo_support::debug_text(error) + ")"; }
// Counterpart of err for a success; together they let a case state its expected result as one
// string.
std::string ok(const Spans& spans) { return "Ok(" + pavo_support::debug_text(spans) + ")"; }

// Unpadded extent: the physical end equals the logical end, so the axis stores exactly the
// elements it holds.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{axis, start, end, end};
}

// Extent whose storage runs to physical_end while its elements stop at logical_end; padded(0, 0,
// 3, 4) keeps three rows but stores four.
ShardExtent padded(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end, std::uint32_t physical_end) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

// Extents from 0 to each width, axis k at position k.
std::vector<ShardExtent> box(const std::vector<std::uint32_t>& widths) {
  std::vector<ShardExtent> extents;
  for (std::size_t axis = 0; axis < widths.size(); ++axis) {
    extents.push_back(extent(static_cast<std::uint16_t>(axis), 0, widths[axis]));
  }
  return extents;
}

// Row-major layout with a replicated tiling of one, the plainest layout used here.
Layout row_major() { return Layout::row_major(mid::TensorTiling::replicated(1)); }

// Single-tile layout whose element order is the matrix-engine order of role.
Layout engine(EngineOrder role) { return one_tile(mid::ElementOrder::Engine(role)); }

// View under the shard's own id, so only the extents decide whether it is valid.
ShardView view_of(const LowShard& shard, std::vector<ShardExtent> extents) {
  return ShardView{shard.id, std::move(extents)};
}

// View covering exactly the shard's extents, padding included.
ShardView whole(const LowShard& shard) { return ShardView{shard.id, shard.extents}; }

// ---------------------------------------------------------------------------
// Index maps

// The block shape of each role, stated independently of the implementation.
bool legal_matrix(EngineOrder role, std::uint32_t u, std::uint32_t rows, std::uint32_t columns) {
  using Kind = EngineOrder::Kind;
  // Transposed roles are checked as their plain roles with rows and columns exchanged, so
  // TransposedLeft 32x4 meets the same rule as Left 4x32.
  switch (role.kind()) {
    case Kind::TransposedLeft:
    case Kind::TransposedRight:
    case Kind::TransposedOutput:
    case Kind::TransposedRightBlocked: std::swap(rows, columns); break;
    default: break;
  }
  // u is the precision's micro dimension and 16 a fixed column group; with F16 (u = 16), Left 4x32
  // passes while Left 4x24 fails on 24 % 16.
  switch (role.kind()) {
    case Kind::Left:
    case Kind::TransposedLeft: return columns % u == 0;
    case Kind::Right:
    case Kind::TransposedRight: return rows % u == 0 && columns % 16 == 0;
    case Kind::RightBlocked:
    case Kind::TransposedRightBlocked: {
      // The block must be nonzero, a multiple of u and a divisor of the rows; with F16,
      // RightBlocked(32) accepts 64 or 96 rows and refuses 48.
      const std::uint32_t b = *role.block();
      return b != 0 && b % u == 0 && rows % b == 0 && rows % u == 0 && columns % 16 == 0;
    }
    case Kind::Output:
    case Kind::TransposedOutput: return columns % 16 == 0;
  }
  // Reached only if kind() holds a value outside the listed enumerators.
  return false;
}

// Errors about a transposed role name its untransposed counterpart with the same block, so the
// expected EngineBlock text is built through this.
EngineOrder untransposed(EngineOrder role) {
  using Kind = EngineOrder::Kind;
  switch (role.kind()) {
    case Kind::TransposedLeft: return EngineOrder::Left();
    case Kind::TransposedRight: return EngineOrder::Right();
    case Kind::TransposedRightBlocked: return EngineOrder::RightBlocked(*role.block());
    case Kind::TransposedOutput: return EngineOrder::Output();
    default: return role;
  }
}

// Six unblocked roles plus both blocked roles at blocks 0, 16, 32 and 64, so a zero block and
// blocks that are not multiples of every precision's micro dimension are both covered.
std::vector<EngineOrder> every_role() {
  std::vector<EngineOrder> roles{EngineOrder::Left(),  EngineOrder::TransposedLeft(), EngineOrder::Right(),
                                 EngineOrder::TransposedRight(), EngineOrder::Output(),
                                 EngineOrder::TransposedOutput()};
  for (const std::uint16_t block : {std::uint16_t{0}, std::uint16_t{16}, std::uint16_t{32}, std::uint16_t{64}}) {
    roles.push_back(EngineOrder::RightBlocked(block));
    roles.push_back(EngineOrder::TransposedRightBlocked(block));
  }
  return roles;
}

// For each precision and role, every rows x columns pair from the list is tried. Illegal shapes
// must fail in both directions with EngineBlock naming the untransposed role; legal ones must send
// every (row, column) to a distinct index below rows*columns and back again, which together make
// the map a bijection.
TEST(EngineMatrix, EveryLegalMatrixMapsOneToOneAndIllegalOnesNameTheirRole) {
  const std::vector<std::uint32_t> dimensions{1, 8, 16, 24, 32, 64, 96};
  for (const Precision precision : {Precision::F8F143(-3), Precision::F16(), Precision::F32()}) {
    // u depends on the precision, with the values pinned down in
    // MicroDimensionIsThirtyTwoBytesOfElements.
    const std::uint32_t u = storage::engine_micro_dimension(precision);
    for (const EngineOrder role : every_role()) {
      const std::string label = pavo_support::debug_text(role) + " " + pavo_support::debug_text(precision);
      std::size_t legal_matrices = 0;
      for (const std::uint32_t rows : dimensions) {
        for (const std::uint32_t columns : dimensions) {
          const std::string where = label + " " + std::to_string(rows) + "x" + std::to_string(columns);
          if (!legal_matrix(role, u, rows, columns)) {
            // Row 0 and column 0 are in range, so any failure here comes from the block check
            // alone.
            const std::string expected = err(StorageError::EngineBlock{untransposed(role)});
            ASSERT_EQ(outcome(storage::engine_matrix_index(role, precision, rows, columns, 0, 0)), expected) << where;
            ASSERT_EQ(outcome(storage::engine_matrix_coordinates(role, precision, rows, columns, 0)), expected)
                << where;
            continue;
          }
          ++legal_matrices;
          // One flag per element; an index at or past rows*columns, or one produced twice, fails
          // the asserts below.
          std::vector<bool> seen(static_cast<std::size_t>(rows) * columns, false);
          for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < columns; ++c) {
              const auto index = storage::engine_matrix_index(role, precision, rows, columns, r, c);
              ASSERT_TRUE(index.has_value()) << where;
              ASSERT_LT(*index, seen.size()) << where << " at " << r << "," << c;
              ASSERT_FALSE(seen[*index]) << where << " index " << *index << " taken twice";
              seen[*index] = true;
              // Inverse check: the coordinates of the index just produced must be the original
              // pair.
              const auto back = storage::engine_matrix_coordinates(role, precision, rows, columns, *index);
              ASSERT_TRUE(back.has_value()) << where;
              ASSERT_EQ(*back, std::make_pair(r, c)) << where << " index " << *index;
            }
          }
        }
      }
      // Only a zero block, or a block below the micro dimension, has no legal matrix.
      const bool blockless = role.block() && (*role.block() == 0 || *role.block() % u != 0);
      EXPECT_EQ(legal_matrices == 0, blockless) << label;
    }
  }
}

// Thirty-two bytes per micro group: 32 one-byte, 16 two-byte or 8 four-byte elements.
TEST(EngineMatrix, MicroDimensionIsThirtyTwoBytesOfElements) {
  EXPECT_EQ(storage::engine_micro_dimension(Precision::F8F143(5)), 32u);
  EXPECT_EQ(storage::engine_micro_dimension(Precision::F16()), 16u);
  EXPECT_EQ(storage::engine_micro_dimension(Precision::F32()), 8u);
}

// One golden case; index is called lazily inside the loop so each failure carries the case's name,
// and expected holds either an index or an error.
struct IndexCase {
  const char* name;
  std::function<std::expected<std::uint64_t, StorageError>()> index;
  std::expected<std::uint64_t, StorageError> expected;
};

// Index of (row, column) inside a single rows x columns matrix under role at precision.
std::expected<std::uint64_t, StorageError> matrix(EngineOrder role, Precision precision, std::uint32_t rows,
                                                  std::uint32_t columns, std::uint32_t row, std::uint32_t column) {
  return storage::engine_matrix_index(role, precision, rows, columns, row, column);
}

// Builds a shard whose box is exactly widths from origin 0, so widths serves both as the shard's
// shape and as the bound the coordinates are checked against.
std::expected<std::uint64_t, StorageError> shard_index(Layout layout, Precision precision,
                                                       std::vector<std::uint32_t> widths,
                                                       std::vector<std::uint32_t> coordinates) {
  const LowShard shard = make_shard(precision, std::move(layout), box(widths));
  return storage::physical_index(shard, widths, coordinates);
}

// F16 Left stores panels of 16 columns, each panel holding all rows: in Left 4x32, (1, 17) lies in
// panel 1 at 64, row 1 adds 16 and column 1 adds 1, giving 81. Output shuffles column pairs so
// pairs 0..3 land at elements 0, 4, 8, 12 and pairs 4..7 at 2, 6, 10, 14; (1, 8) is row 1 at 16
// plus pair 4 at 2, giving 18.
TEST(IndexMaps, GoldenIndicesAndErrors) {
  const Precision f16 = Precision::F16();
  const Precision f32 = Precision::F32();
  const StorageError overflow = StorageError::Overflow{};
  // Left {2, 4, 32} folds its batch into an 8x32 matrix, so (1, 1, 17) is row 5, column 17: panel
  // 1 at 128, plus 5*16, plus 1, giving 209. Right keeps each 16x32 matrix whole, so batch 1
  // starts at 512. Row-major (1, 2, 3) in (2, 3, 4) is 1*12 + 2*4 + 3 = 23. Output with
  // 268,435,455 rows has 4,294,967,280 elements, so its last index is 4,294,967,279; one more row
  // makes 2^32 elements and the Overflow case.
  const std::vector<IndexCase> cases{
      {"F16 Left 4x32 (1, 17)", [&] { return matrix(EngineOrder::Left(), f16, 4, 32, 1, 17); }, 81},
      {"F16 TransposedLeft 32x4 (17, 1)", [&] { return matrix(EngineOrder::TransposedLeft(), f16, 32, 4, 17, 1); },
       81},
      {"F16 Output 2x16 (0, 2)", [&] { return matrix(EngineOrder::Output(), f16, 2, 16, 0, 2); }, 4},
      {"F16 Output 2x16 (1, 8)", [&] { return matrix(EngineOrder::Output(), f16, 2, 16, 1, 8); }, 18},
      {"F32 Right 16x32 (9, 3)", [&] { return matrix(EngineOrder::Right(), f32, 16, 32, 9, 3); }, 169},
      {"F32 RightBlocked(16) 32x32 (20, 17)",
       [&] { return matrix(EngineOrder::RightBlocked(16), f32, 32, 32, 20, 17); }, 780},
      {"F16 Left shard folds batches into rows",
       [&] { return shard_index(engine(EngineOrder::Left()), f16, {2, 4, 32}, {1, 1, 17}); }, 209},
      {"F16 Right shard stores whole matrices",
       [&] { return shard_index(engine(EngineOrder::Right()), f16, {2, 16, 32}, {1, 9, 3}); }, 601},
      {"row-major (2, 3, 4) at (1, 2, 3)", [&] { return shard_index(row_major(), f16, {2, 3, 4}, {1, 2, 3}); }, 23},
      {"row-major coordinate equal to its width",
       [&] { return shard_index(row_major(), f16, {2, 3, 4}, {1, 3, 0}); },
       std::unexpected(StorageError::InvalidView{})},
      {"matrix row outside the matrix", [&] { return matrix(EngineOrder::Right(), f16, 16, 32, 16, 0); },
       std::unexpected(StorageError::InvalidView{})},
      {"batch coordinate outside its width",
       [&] { return shard_index(engine(EngineOrder::Right()), f16, {2, 16, 32}, {2, 0, 0}); },
       std::unexpected(StorageError::InvalidView{})},
      {"fewer coordinates than widths",
       [&] { return shard_index(row_major(), f16, {2, 3, 4}, {1, 2}); },
       std::unexpected(StorageError::InvalidView{})},
      {"engine order on a rank-1 shard", [&] { return shard_index(engine(EngineOrder::Left()), f16, {32}, {3}); },
       std::unexpected(StorageError::EngineRank{})},
      {"Right with 24 columns", [&] { return matrix(EngineOrder::Right(), f16, 16, 24, 0, 0); },
       std::unexpected(StorageError::EngineBlock{EngineOrder::Right()})},
      {"F16 Left with 24 columns", [&] { return matrix(EngineOrder::Left(), f16, 4, 24, 0, 0); },
       std::unexpected(StorageError::EngineBlock{EngineOrder::Left()})},
      {"TransposedLeft names Left", [&] { return matrix(EngineOrder::TransposedLeft(), f16, 24, 4, 0, 0); },
       std::unexpected(StorageError::EngineBlock{EngineOrder::Left()})},
      {"RightBlocked with block 0", [&] { return matrix(EngineOrder::RightBlocked(0), f16, 64, 32, 0, 0); },
       std::unexpected(StorageError::EngineBlock{EngineOrder::RightBlocked(0)})},
      {"TransposedRightBlocked with block 0 names RightBlocked(0)",
       [&] { return matrix(EngineOrder::TransposedRightBlocked(0), f16, 32, 64, 0, 0); },
       std::unexpected(StorageError::EngineBlock{EngineOrder::RightBlocked(0)})},
      {"Output with 2^28 rows", [&] { return matrix(EngineOrder::Output(), f16, 268'435'456, 16, 0, 0); },
       std::unexpected(overflow)},
      {"Output with 268,435,455 rows still fits",
       [&] { return matrix(EngineOrder::Output(), f16, 268'435'455, 16, 268'435'454, 15); }, 4'294'967'279},
      {"Output shard whose folded rows reach 2^28",
       [&] { return shard_index(engine(EngineOrder::Output()), f16, {2, 134'217'728, 16}, {0, 0, 0}); },
       std::unexpected(overflow)},
      {"Left shard whose folded rows pass 32 bits",
       [&] { return shard_index(engine(EngineOrder::Left()), f16, {65'536, 65'536, 16}, {0, 0, 0}); },
       std::unexpected(overflow)},
      {"row-major index past 64 bits",
       [&] {
         // Every width is U32_MAX, so the row-major product is near 2^96, far past 64 bits.
         return shard_index(row_major(), f16, {U32_MAX, U32_MAX, U32_MAX}, {U32_MAX - 1, U32_MAX - 1, U32_MAX - 1});
       },
       std::unexpected(overflow)},
  };
  // Both sides pass through outcome, so a value and an error compare as text and a mismatch prints
  // readably.
  for (const IndexCase& c : cases) EXPECT_EQ(outcome(c.index()), outcome(c.expected)) << c.name;
}

// physical_coordinates inverts physical_index over every element of shards
// with batch axes, in each way of storing batches.
TEST(IndexMaps, ShardCoordinatesInvertShardIndices) {
  // One shard shape: layout, precision and full widths, batch axes first.
  struct Form {
    Layout layout;
    Precision precision;
    std::vector<std::uint32_t> widths;
  };
  // Row-major, batches folded into rows (Left, Output), whole stored matrices (Right), a
  // transposed blocked role and TransposedOutput, each of rank 3 or more.
  const std::vector<Form> forms{
      {row_major(), Precision::F32(), {3, 5, 7}},
      {engine(EngineOrder::Left()), Precision::F16(), {2, 3, 5, 32}},
      {engine(EngineOrder::Output()), Precision::F32(), {3, 5, 32}},
      {engine(EngineOrder::Right()), Precision::F32(), {3, 16, 32}},
      {engine(EngineOrder::TransposedRightBlocked(32)), Precision::F8F143(0), {2, 48, 64}},
      {engine(EngineOrder::TransposedOutput()), Precision::F16(), {2, 32, 3}},
  };
  for (const Form& form : forms) {
    const LowShard shard = make_shard(form.precision, form.layout, box(form.widths));
    const std::string label = pavo_support::debug_text(form.layout.order);
    // Element count of the box, 960 for {2, 3, 5, 32}, so seen has a flag for every index the map
    // may return.
    std::uint64_t elements = 1;
    for (const std::uint32_t w : form.widths) elements *= w;
    std::vector<bool> seen(elements, false);
    std::vector<std::uint32_t> coordinates(form.widths.size(), 0);
    // Visits each element in row-major order, decoding its number into a coordinates vector reused
    // across iterations.
    for (std::uint64_t element = 0; element < elements; ++element) {
      storage::decode_row_major(form.widths, element, coordinates);
      const auto index = storage::physical_index(shard, form.widths, coordinates);
      ASSERT_TRUE(index.has_value()) << label;
      ASSERT_LT(*index, elements) << label;
      ASSERT_FALSE(seen[*index]) << label;
      seen[*index] = true;
      const auto back = storage::physical_coordinates(shard, form.widths, *index);
      ASSERT_TRUE(back.has_value()) << label;
      ASSERT_EQ(*back, coordinates) << label;
    }
    // Exactly elements is the first index past the box; it must be rejected rather than land on
    // some element.
    EXPECT_EQ(outcome(storage::physical_coordinates(shard, form.widths, elements)),
              err(StorageError::InvalidView{}))
        << label << ": an index past the box names no element";
  }
}

TEST(IndexMaps, PositionsOutsideAMatrixOrBoxHaveNoCoordinates) {
  const Precision f16 = Precision::F16();
  // Left 4x32 has positions 0 to 127, so 128 is the first one that names nothing.
  EXPECT_EQ(outcome(storage::engine_matrix_coordinates(EngineOrder::Left(), f16, 4, 32, 128)),
            err(StorageError::InvalidView{}));
  // An empty matrix has no positions at all (rather than dividing by zero).
  EXPECT_EQ(outcome(storage::engine_matrix_coordinates(EngineOrder::Right(), f16, 0, 32, 0)),
            err(StorageError::InvalidView{}));
  // A zero-width middle axis empties the box, so even index 0 names no element.
  const LowShard empty = make_shard(f16, engine(EngineOrder::Right()), box({2, 0, 32}));
  EXPECT_EQ(outcome(storage::physical_coordinates(empty, widths_of(empty), 0)), err(StorageError::InvalidView{}));

  // A zero width leaves nothing to decode into; the routine throws InvariantViolation instead of
  // writing coordinates.
  std::vector<std::uint32_t> output(2, 0);
  EXPECT_THROW(storage::decode_row_major(std::vector<std::uint32_t>{3, 0}, 1, output),
               pavo_support::InvariantViolation);
}

TEST(IndexMaps, RowMajorCodingPairsTheShorterList) {
  // Only the first two widths pair with the two coordinates: 1*3 + 2 = 5, the width 4 unused;
  // empty lists encode to 0.
  EXPECT_EQ(storage::encode_row_major(std::vector<std::uint32_t>{2, 3, 4}, std::vector<std::uint32_t>{1, 2}), 5u);
  EXPECT_EQ(storage::encode_row_major(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{}), 0u);
  std::vector<std::uint32_t> output(3, 9);
  // 47 decodes from the last axis: 47 = 11*4 + 3, 11 = 3*3 + 2, 3 = 1*2 + 1, and the final
  // quotient 1 has no axis left.
  storage::decode_row_major(std::vector<std::uint32_t>{2, 3, 4}, 23 + 24, output);
  EXPECT_EQ(output, (std::vector<std::uint32_t>{1, 2, 3})) << "the remainder past the first axis is dropped";
}

// The index of one line at a time, its batch position found once, against
// storage_index element by element: every element order, three precisions,
// ranks 1 to 4, every line of every axis plus one position past it, over
// widths that suit the roles, widths they refuse, and batches whose folded
// rows or matrix offsets pass 32 or 64 bits.
TEST(IndexMaps, LineIndicesMatchStorageIndices) {
  using mid::ElementOrder;
  using mid::EngineOrder;
  // Row-major plus every engine role, the blocked ones at block 64.
  const std::vector<ElementOrder> orders = {
      ElementOrder::RowMajor(),
      ElementOrder::Engine(EngineOrder::Left()),
      ElementOrder::Engine(EngineOrder::TransposedLeft()),
      ElementOrder::Engine(EngineOrder::Right()),
      ElementOrder::Engine(EngineOrder::TransposedRight()),
      ElementOrder::Engine(EngineOrder::RightBlocked(64)),
      ElementOrder::Engine(EngineOrder::TransposedRightBlocked(64)),
      ElementOrder::Engine(EngineOrder::Output()),
      ElementOrder::Engine(EngineOrder::TransposedOutput()),
  };
  // HUGE widths and products of large widths push folded rows and matrix offsets past 32 and 64
  // bits, so refusals on overflow are compared as well as indices.
  constexpr std::uint32_t HUGE = std::numeric_limits<std::uint32_t>::max();
  // Ranks 1 to 4; widths such as 5, 12 and 48 are ones some roles refuse, so refusals occur for
  // ordinary sizes too.
  const std::vector<std::vector<std::uint32_t>> shapes = {
      {5},           {64, 64},        {2, 64, 32},         {3, 2, 32, 48}, {7, 12},
      {HUGE, 64, 32}, {70000, 70000, 64, 32}, {2, HUGE / 64, 64, 32},
  };
  // Counts of positions answered with an index and with an error; the final checks make sure both
  // kinds occurred.
  std::size_t answered = 0;
  std::size_t refused = 0;
  for (const ElementOrder& order : orders) {
    for (const Precision precision : {Precision::F8F143(0), Precision::F16(), Precision::F32()}) {
      // Order and precision paired as both storage_index and LineIndex take them.
      const storage::detail::ElementLayout layout{order, precision};
      for (const std::vector<std::uint32_t>& widths : shapes) {
        const std::size_t rank = widths.size();
        for (std::size_t line_axis = 0; line_axis < rank; ++line_axis) {
          // A few line starts per axis off the line: 0, 1 and the last.
          std::vector<std::vector<std::uint32_t>> picks(rank);
          for (std::size_t axis = 0; axis < rank; ++axis) {
            // The line axis starts at 0; every other axis takes 0, 1 and its last coordinate, with
            // 1 clamped to the last so a width of 1 gives 0, 0, 0.
            picks[axis] = axis == line_axis ? std::vector<std::uint32_t>{0}
                                            : std::vector<std::uint32_t>{0, std::min(1U, widths[axis] - 1), widths[axis] - 1};
          }
          // at is an odometer over picks; each state gives one line start.
          std::vector<std::size_t> at(rank, 0);
          while (true) {
            std::vector<std::uint32_t> start(rank);
            for (std::size_t axis = 0; axis < rank; ++axis) start[axis] = picks[axis][at[axis]];
            std::vector<std::uint32_t> line_coordinates = start;
            // Built once per line from the start coordinates, then asked for each position along
            // line_axis.
            storage::detail::LineIndex line(layout, widths, line_coordinates, line_axis);
            // Long axes are sampled up to 100 positions, keeping HUGE widths tractable.
            const std::uint32_t length = std::min(widths[line_axis], 100U);
            for (std::uint32_t position = 0; position <= length; ++position) {
              std::vector<std::uint32_t> coordinates = start;
              // The final position becomes the width itself, one past the line, where both
              // routines must give the same answer.
              coordinates[line_axis] = position == length ? widths[line_axis] : position;
              const auto expected = storage::detail::storage_index(layout, widths, coordinates);
              ASSERT_EQ(line.at(coordinates[line_axis]), expected)
                  << pavo_support::debug_text(order) << " " << pavo_support::debug_text(precision) << " widths "
                  << pavo_support::debug_text(widths) << " at " << pavo_support::debug_text(coordinates);
              // Counts the reference's outcome: an index or an error.
              ++(expected ? answered : refused);
            }
            // Advances the odometer from the last axis, carrying into earlier ones; when the first
            // axis rolls over, axis reaches 0 and every start has been tried.
            std::size_t axis = rank;
            while (axis > 0 && ++at[axis - 1] == picks[axis - 1].size()) at[--axis] = 0;
            if (axis == 0) break;
          }
        }
      }
    }
  }
  // Guards against a sweep that passes while exercising nothing, or only one kind of outcome.
  EXPECT_GT(answered, 1000U);
  EXPECT_GT(refused, 1000U);
}

// ---------------------------------------------------------------------------
// Byte spans

struct SpanCase {
  std::string name;
  // Shard and view travel together; a view may carry another shard's id to provoke WrongShard.
  LowShard shard;
  ShardView view;
  std::string storage_order;                 // view_byte_spans
  std::optional<std::string> logical_order;  // logical_view_byte_spans, when worth stating
};

// Right-blocked layout with block rows per inner block and column_block columns per column tile,
// the remaining arguments fixed.
Layout blocked(std::uint16_t block, std::uint32_t column_block) {
  return Layout::engine_right_blocked_storage(block, column_block, 1, 1, 1, mid::MemoryClass::Pavo21Interleaved);
}

// Transposed counterpart of blocked: the inner block runs along the last axis and the columns
// along the middle one.
Layout transposed_blocked(std::uint16_t block, std::uint32_t column_block) {
  return Layout::engine_transposed_right_blocked_storage(block, column_block, 1, 1, 1,
                                                         mid::MemoryClass::Pavo21Interleaved);
}

// The spans of rows 64..96 (half an inner block) and columns 128..256 of an
// F16 RightBlocked(64) shard [2, 128, 256]: in each matrix, inner block 1
// starts at 32768; each 16-column group holds four 512-byte row-group panels,
// of which the view takes the first two.
Spans half_inner_block_spans() {
  // The matrix stride 65536 is 128*256*2 bytes and the group stride 2048 is 64 rows * 16 columns *
  // 2 bytes; the 16 spans, groups 8..15 in two matrices, leave gaps between them, so none merge.
  Spans spans;
  for (std::uint32_t matrix = 0; matrix < 2; ++matrix) {
    for (std::uint32_t group = 8; group < 16; ++group) spans.push_back({matrix * 65536 + 32768 + group * 2048, 1024});
  }
  return spans;
}

// Each shard is built once and shared by several cases; expected results are texts written with ok
// and err.
std::vector<SpanCase> span_cases() {
  const Precision f16 = Precision::F16();
  // A 4x8 F16 grid has 16-byte rows and 64 bytes in all; padded_grid keeps 3x6 elements in the
  // same 4x8 storage.
  const LowShard grid = make_shard(f16, row_major(), box({4, 8}));
  const LowShard padded_grid = make_shard(f16, row_major(), {padded(0, 0, 3, 4), padded(1, 0, 6, 8)});
  // offset_grid holds rows 4..7, so a view row 5 is storage row 1, at byte 16.
  const LowShard offset_grid = make_shard(f16, row_major(), {extent(0, 4, 8), extent(1, 0, 8)});
  // The second axis runs from 2 to 2, making the box empty.
  const LowShard empty = make_shard(f16, row_major(), {extent(0, 0, 4), extent(1, 2, 2)});
  // 128 rows make two inner blocks of 64; column block 8 is not a multiple of 16, so the panel
  // path declines it while the walk still gives the same spans.
  const LowShard panels = make_shard(f16, blocked(64, 128), box({2, 128, 256}));
  const LowShard panels_block8 = make_shard(f16, blocked(64, 8), box({2, 128, 256}));
  const LowShard transposed_panels = make_shard(f16, transposed_blocked(64, 128), box({2, 256, 128}));
  // One row of 16 F16 columns, 32 bytes, whose logical order is pair-shuffled.
  const LowShard output_row = make_shard(f16, engine(EngineOrder::Output()), box({1, 16}));
  // 16x24 fails Right's 16-column rule; 32 elements of rank 1 fail the engine's rank rule.
  const LowShard bad_right = make_shard(f16, engine(EngineOrder::Right()), box({16, 24}));
  const LowShard rank1_left = make_shard(f16, engine(EngineOrder::Left()), box({32}));
  // Block 0 on a shard with zero rows.
  const LowShard empty_zero_block = make_shard(f16, blocked(0, 16), box({0, 32}));
  // Rows 64..127 and columns 128..255 of each matrix: inner block 1 at 32768 plus groups 8..15 at
  // 8*2048 gives 49152, and 65536 more for matrix 1; eight whole groups are 16384 bytes.
  const Spans panel_result{{49152, 16384}, {114688, 16384}};
  // Columns 2..3 of each 16-byte row: 4 bytes at offset 4 in rows 0 to 3.
  const Spans column_pairs{{4, 4}, {20, 4}, {36, 4}, {52, 4}};
  const std::string invalid = err(StorageError::InvalidView{});

  // A whole-shard view is sized without consulting the element order, so its storage spans succeed
  // where the logical walk reports the order's error; an empty axis gives one zero-byte span in
  // storage order but no spans logically.
  return {
      {"whole shard, padding included", padded_grid, whole(padded_grid), ok({{0, 64}}), ok({{0, 64}})},
      {"view into the padding", padded_grid, view_of(padded_grid, {padded(0, 3, 4, 4), padded(1, 0, 6, 8)}),
       ok({{48, 16}}), ok({{48, 16}})},
      {"rows 1 to 3", grid, view_of(grid, {extent(0, 1, 3), extent(1, 0, 8)}), ok({{16, 32}}), ok({{16, 32}})},
      {"columns 2 to 4", grid, view_of(grid, {extent(0, 0, 4), extent(1, 2, 4)}), ok(column_pairs),
       ok(column_pairs)},
      {"shard not starting at 0", offset_grid, view_of(offset_grid, {extent(0, 5, 6), extent(1, 0, 8)}),
       ok({{16, 16}}), ok({{16, 16}})},
      {"another shard with fitting extents", grid, ShardView{low::LowShardId::from_index(1), grid.extents},
       err(StorageError::WrongShard{}), err(StorageError::WrongShard{})},
      {"another shard before invalid extents", grid,
       ShardView{low::LowShardId::from_index(1), {extent(0, 0, 9)}}, err(StorageError::WrongShard{}),
       err(StorageError::WrongShard{})},
      {"one extent fewer", grid, view_of(grid, {extent(0, 0, 4)}), invalid, invalid},
      {"axes in another order", grid, view_of(grid, {extent(1, 0, 4), extent(0, 0, 4)}), invalid, invalid},
      {"starts before the shard", offset_grid, view_of(offset_grid, {extent(0, 3, 6), extent(1, 0, 8)}), invalid,
       invalid},
      {"ends past the physical end", padded_grid, view_of(padded_grid, {padded(0, 0, 4, 5), extent(1, 0, 8)}),
       invalid, invalid},
      {"logical end before start", grid, view_of(grid, {padded(0, 2, 1, 3), extent(1, 0, 8)}), invalid, invalid},
      {"whole shard with an empty axis", empty, whole(empty), ok({{0, 0}}), ok({})},
      {"other view of an empty box", empty, view_of(empty, {extent(0, 1, 3), extent(1, 2, 2)}), ok({}), ok({})},
      {"right-blocked panels", panels, view_of(panels, {extent(0, 0, 2), extent(1, 64, 128), extent(2, 128, 256)}),
       ok(panel_result), std::nullopt},
      {"transposed right-blocked panels", transposed_panels,
       view_of(transposed_panels, {extent(0, 0, 2), extent(1, 128, 256), extent(2, 64, 128)}), ok(panel_result),
       std::nullopt},
      {"column block 8 walks the same panels", panels_block8,
       view_of(panels_block8, {extent(0, 0, 2), extent(1, 64, 128), extent(2, 128, 256)}), ok(panel_result),
       std::nullopt},
      {"half an inner block walks", panels, view_of(panels, {extent(0, 0, 2), extent(1, 64, 96), extent(2, 128, 256)}),
       ok(half_inner_block_spans()), std::nullopt},
      {"one outer matrix walks", panels, view_of(panels, {extent(0, 1, 2), extent(1, 64, 128), extent(2, 128, 256)}),
       ok({{114688, 16384}}), std::nullopt},
      {"panel-shaped view without columns", panels,
       view_of(panels, {extent(0, 0, 2), extent(1, 64, 128), extent(2, 128, 128)}), ok({}), ok({})},
      {"whole matrix-engine shard, logical order not ascending", output_row, whole(output_row), ok({{0, 32}}),
       ok({{0, 4}, {8, 4}, {16, 4}, {24, 4}, {4, 4}, {12, 4}, {20, 4}, {28, 4}})},
      {"whole shard never consults the element order", bad_right, whole(bad_right), ok({{0, 768}}),
       err(StorageError::EngineBlock{EngineOrder::Right()})},
      {"the shard's box with another logical end is not the whole shard", bad_right,
       view_of(bad_right, {extent(0, 0, 16), padded(1, 0, 20, 24)}),
       err(StorageError::EngineBlock{EngineOrder::Right()}), err(StorageError::EngineBlock{EngineOrder::Right()})},
      {"smaller view of a shard the order rejects", bad_right, view_of(bad_right, {extent(0, 0, 8), extent(1, 0, 24)}),
       err(StorageError::EngineBlock{EngineOrder::Right()}), err(StorageError::EngineBlock{EngineOrder::Right()})},
      {"whole rank-1 engine shard", rank1_left, whole(rank1_left), ok({{0, 64}}), err(StorageError::EngineRank{})},
      {"smaller view of a rank-1 engine shard", rank1_left, view_of(rank1_left, {extent(0, 0, 16)}),
       err(StorageError::EngineRank{}), err(StorageError::EngineRank{})},
      {"zero inner block on an empty shard", empty_zero_block,
       view_of(empty_zero_block, {extent(0, 0, 0), extent(1, 0, 16)}), ok({}), ok({})},
  };
}

// view_byte_spans told as its span count and first span, errors unchanged.
std::string summarised(const SpanResult& spans) {
  // Errors pass through unchanged, so summary and walk must fail alike.
  if (!spans) return outcome(std::expected<storage::ViewSpanSummary, StorageError>(std::unexpected(spans.error())));
  // An empty span list is summarised with a default ByteSpan as its first span.
  storage::ViewSpanSummary summary{spans->size(), spans->empty() ? ByteSpan{} : spans->front()};
  return outcome(std::expected<storage::ViewSpanSummary, StorageError>(summary));
}

// For each case the storage-order walk must match the stated text, the summary must agree with the
// walk, and the logical walk is checked only where the case states it.
TEST(ByteSpans, SpanCases) {
  for (const SpanCase& c : span_cases()) {
    EXPECT_EQ(outcome(storage::view_byte_spans(c.shard, c.view)), c.storage_order) << c.name;
    EXPECT_EQ(outcome(storage::view_span_summary(c.shard, c.view)),
              summarised(storage::view_byte_spans(c.shard, c.view)))
        << c.name;
    if (c.logical_order) {
      EXPECT_EQ(outcome(storage::logical_view_byte_spans(c.shard, c.view)), *c.logical_order) << c.name;
    }
  }
}

// The path answers with spans only when the view spans the whole batch axis, whole inner blocks
// and whole column blocks, and the column block is a multiple of 16; otherwise it returns
// Ok(None).
TEST(ByteSpans, PanelPathAppliesOnlyToAlignedBlockedViews) {
  const Precision f16 = Precision::F16();
  const LowShard panels = make_shard(f16, blocked(64, 128), box({2, 128, 256}));
  const std::vector<ShardExtent> aligned{extent(0, 0, 2), extent(1, 64, 128), extent(2, 128, 256)};
  // value() fails the test on an error; has_value() then asks whether the path answered.
  EXPECT_TRUE(storage::right_blocked_panel_spans(panels, view_of(panels, aligned)).value().has_value());

  const LowShard block8 = make_shard(f16, blocked(64, 8), box({2, 128, 256}));
  const LowShard row_major_grid = make_shard(f16, row_major(), box({2, 128, 256}));
  const std::vector<std::pair<const char*, std::pair<LowShard, std::vector<ShardExtent>>>> declined{
      {"column block not a multiple of 16", {block8, aligned}},
      {"half an inner block", {panels, {extent(0, 0, 2), extent(1, 64, 96), extent(2, 128, 256)}}},
      {"unaligned inner start", {panels, {extent(0, 0, 2), extent(1, 32, 96), extent(2, 128, 256)}}},
      {"part of a column block", {panels, {extent(0, 0, 2), extent(1, 64, 128), extent(2, 128, 192)}}},
      {"part of the outer axis", {panels, {extent(0, 1, 2), extent(1, 64, 128), extent(2, 128, 256)}}},
      {"row-major shard", {row_major_grid, aligned}},
  };
  for (const auto& [name, input] : declined) {
    const auto& [shard, extents] = input;
    // Declining is Ok(None), a success without spans, not an error.
    EXPECT_EQ(outcome(storage::right_blocked_panel_spans(shard, view_of(shard, extents))), "Ok(None)") << name;
  }
  // A foreign shard id is an error even with extents the path would otherwise answer.
  EXPECT_EQ(outcome(storage::right_blocked_panel_spans(panels, ShardView{low::LowShardId::from_index(3), aligned})),
            err(StorageError::WrongShard{}));
}

// The spans of a view found element by element: every element's storage
// index, sorted, touching runs merged.
Spans reference_spans(const LowShard& shard, const ShardView& view) {
  // Shard widths and the view's physical widths, so padding in the view is counted as elements.
  const std::vector<std::uint32_t> widths = widths_of(shard);
  const auto element_bytes = static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
  std::vector<std::uint32_t> view_widths;
  std::uint64_t count = 1;
  for (const ShardExtent& e : view.extents) {
    view_widths.push_back(e.physical_end - e.start);
    count *= e.physical_end - e.start;
  }
  std::vector<std::uint64_t> indices;
  std::vector<std::uint32_t> coordinates(widths.size());
  for (std::uint64_t element = 0; element < count; ++element) {
    storage::decode_row_major(view_widths, element, coordinates);
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
      // Shifts each coordinate from the view's start to be relative to the shard's start, as
      // physical_index takes it.
      coordinates[axis] += view.extents[axis].start - shard.extents[axis].start;
    }
    indices.push_back(storage::physical_index(shard, widths, coordinates).value());
  }
  // Sorting puts indices in storage order, so neighbouring elements sit next to each other for
  // merging.
  std::sort(indices.begin(), indices.end());
  Spans spans;
  for (const std::uint64_t index : indices) {
    // Offsets are cast to 32 bits; the shards passed here are a few tens of kilobytes.
    const auto offset = static_cast<std::uint32_t>(index * element_bytes);
    // Extends the last span when this element starts where it ends: F16 indices 4 and 5 become {8,
    // 4}.
    if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
      spans.back().bytes += element_bytes;
    } else {
      spans.push_back({offset, element_bytes});
    }
  }
  return spans;
}

// Every aligned view of right-blocked shards, both orientations: the panel
// path finds exactly the spans of the elements.
TEST(ByteSpans, PanelPathMatchesTheElementsOfEveryAlignedView) {
  // Every pairing of one 32-row inner block with a run of whole 32-column tiles, in both
  // orientations and two precisions; 64 rows give two inner blocks and 96 columns three tiles.
  for (const Precision precision : {Precision::F16(), Precision::F32()}) {
    for (const bool transposed : {false, true}) {
      const std::uint32_t batches = 2;
      const std::uint32_t rows = 64;
      const std::uint32_t columns = 96;
      const std::uint32_t column_block = 32;
      const std::uint16_t block = 32;
      const Layout layout = transposed ? transposed_blocked(block, column_block) : blocked(block, column_block);
      // Transposing moves the inner block to the last axis and the columns to the middle one.
      const std::size_t inner_axis = transposed ? 2 : 1;
      const std::size_t column_axis = transposed ? 1 : 2;
      std::vector<std::uint32_t> widths{batches, 0, 0};
      widths[inner_axis] = rows;
      widths[column_axis] = columns;
      const LowShard shard = make_shard(precision, layout, box(widths));
      for (std::uint32_t inner = 0; inner < rows; inner += block) {
        for (std::uint32_t first = 0; first < columns; first += column_block) {
          // end steps by whole column blocks, giving 3 + 2 + 1 = 6 column ranges per inner block.
          for (std::uint32_t end = first + column_block; end <= columns; end += column_block) {
            std::vector<ShardExtent> extents = shard.extents;
            extents[inner_axis] = extent(static_cast<std::uint16_t>(inner_axis), inner, inner + block);
            extents[column_axis] = extent(static_cast<std::uint16_t>(column_axis), first, end);
            const ShardView view = view_of(shard, extents);
            const auto panels = storage::right_blocked_panel_spans(shard, view);
            // Every aligned view must be answered by the panel path, not declined.
            ASSERT_TRUE(panels.has_value() && panels->has_value()) << inner << " " << first << " " << end;
            EXPECT_EQ(pavo_support::debug_text(**panels), pavo_support::debug_text(reference_spans(shard, view)))
                << (transposed ? "transposed " : "") << inner << " " << first << ".." << end;
          }
        }
      }
    }
  }
}

// Endpoints of view ranges on an axis of `width`: every one on a short axis,
// else those around the boundaries of micro groups, column groups and blocks.
std::vector<std::uint32_t> view_endpoints(std::uint32_t width) {
  std::vector<std::uint32_t> points;
  for (std::uint32_t point = 0; point <= width; ++point) {
    const std::uint32_t within = point % 16;
    // Keeps points at 0, 1 and 15 modulo 16 and multiples of 8; for width 32 that is 0, 1, 8, 15,
    // 16, 17, 24, 31, 32.
    if (width <= 18 || within <= 1 || within == 15 || point % 8 == 0) points.push_back(point);
  }
  return points;
}

// Every view of `shard` whose ranges run between the endpoints above, the
// physical end sometimes past the logical end.
std::vector<ShardView> views_of(const LowShard& shard) {
  // Starts from one view with no extents and extends each partial view by every range on the next
  // axis, so the count is the product of the per-axis range counts.
  std::vector<ShardView> views{ShardView{shard.id, {}}};
  for (const ShardExtent& s : shard.extents) {
    const std::vector<std::uint32_t> points = view_endpoints(s.physical_end - s.start);
    std::vector<ShardView> grown;
    for (const ShardView& partial : views) {
      for (const std::uint32_t begin : points) {
        for (const std::uint32_t end : points) {
          if (end < begin) continue;
          ShardView view = partial;
          // Ranges whose begin and end sum to a multiple of 3 get a logical end one short of the
          // physical end, such as begin 1 and end 2 giving logical end 1, so padded views are
          // mixed in.
          const std::uint32_t logical = end > begin && (begin + end) % 3 == 0 ? end - 1 : end;
          view.extents.push_back(padded(s.axis, s.start + begin, s.start + logical, s.start + end));
          grown.push_back(std::move(view));
        }
      }
    }
    views = std::move(grown);
  }
  return views;
}

// The one-run path against the walk it stands in for: over every view of a
// table of shards (padding, offset starts, batch axes, replicated and tiled
// layouts, shapes the element order rejects, sizes past 32 bits), the path
// either declines or gives the walk's only span, and the summary always
// equals the walk's spans counted, errors included.
TEST(ViewSpanSummary, OneRunPathAgreesWithTheWalkOverEveryViewOfATableOfShards) {
  const Precision f8 = Precision::F8F143(1);
  const Precision f16 = Precision::F16();
  const Precision f32 = Precision::F32();
  const struct {
    const char* name;
    Precision precision;
    Layout layout;
    std::vector<ShardExtent> extents;
    std::size_t least_answers;  // views the path must answer itself (as many as it does)
  } cases[] = {
      {"row-major with padding and an offset start",
       f16,
       row_major(),
       {padded(0, 2, 4, 5), padded(1, 1, 5, 7), extent(2, 0, 4)},
       228},
      {"row-major, tiled over tiles", f32, Layout::row_sharded(4), {extent(0, 8, 12), padded(1, 0, 5, 6)}, 90},
      {"left, batches folded into rows",
       f16,
       engine(EngineOrder::Left()),
       {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 48)},
       204},
      {"left with offset starts", f32, engine(EngineOrder::Left()), {extent(0, 4, 9), padded(1, 8, 20, 24)}, 381},
      {"transposed left",
       f16,
       engine(EngineOrder::TransposedLeft()),
       {extent(0, 0, 2), extent(1, 0, 32), extent(2, 0, 3)},
       135},
      {"output", f16, engine(EngineOrder::Output()), {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 32)}, 87},
      {"transposed output", f32, engine(EngineOrder::TransposedOutput()), {extent(0, 0, 32), extent(1, 0, 3)}, 43},
      {"right", f32, engine(EngineOrder::Right()), {extent(0, 0, 2), extent(1, 0, 16), extent(2, 0, 32)}, 615},
      {"transposed right", f8, engine(EngineOrder::TransposedRight()), {extent(0, 0, 32), extent(1, 0, 64)}, 307},
      {"right-blocked with column tiling",
       f16,
       blocked(32, 16),
       {extent(0, 0, 2), extent(1, 0, 64), extent(2, 0, 32)},
       399},
      {"transposed right-blocked", f32, transposed_blocked(16, 32), {extent(0, 0, 32), extent(1, 0, 32)}, 87},
      {"right with columns the order rejects",
       f16,
       engine(EngineOrder::Right()),
       {extent(0, 0, 16), extent(1, 0, 24)},
       0},
      {"right-blocked, block not a multiple of the micro dimension",
       f16,
       blocked(24, 16),
       {extent(0, 0, 48), extent(1, 0, 32)},
       0},
      {"rank-1 engine shard", f16, engine(EngineOrder::Left()), {extent(0, 0, 32)}, 0},
      {"row-major past 32 bits", f32, row_major(), {extent(0, 0, 1U << 16), extent(1, 0, 1U << 14)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LowShard shard = make_shard(c.precision, c.layout, c.extents);
    std::size_t answers = 0;
    // A shard whose size overflows gets just two views, its first row and its last two rows, since
    // sweeping it is out of reach.
    const bool small = storage::shard_storage_bytes(shard).has_value();
    const std::vector<ShardView> views =
        small ? views_of(shard)
              : std::vector<ShardView>{view_of(shard, {extent(0, 0, 1), extent(1, 0, 1U << 14)}),
                                       view_of(shard, {extent(0, (1U << 16) - 2, 1U << 16), extent(1, 0, 1U << 14)})};
    for (const ShardView& view : views) {
      const SpanResult walked = storage::view_byte_spans(shard, view);
      // one_run_span itself must not fail; when it gives a span, the walk must give exactly that
      // one span.
      const auto run = storage::one_run_span(shard, view);
      ASSERT_TRUE(run.has_value()) << pavo_support::debug_text(view);
      if (*run) {
        ++answers;
        EXPECT_EQ(outcome(walked), ok({**run})) << pavo_support::debug_text(view);
      }
      EXPECT_EQ(outcome(storage::view_span_summary(shard, view)), summarised(walked)) << pavo_support::debug_text(view);
    }
    // A floor on answered views keeps the fast path from passing by declining everything; cases
    // the order or size rejects expect 0.
    EXPECT_GE(answers, c.least_answers);
  }
}

// Walks in storage order agree with the elements for arbitrary views of
// every engine order, and the logical walk visits the same bytes.
TEST(ByteSpans, WalksAgreeWithTheElementsOfArbitraryViews) {
  // Both blocked roles at block 32, a multiple of the F16 micro dimension 16.
  const std::vector<EngineOrder> roles{EngineOrder::Left(),          EngineOrder::TransposedLeft(),
                                       EngineOrder::Right(),         EngineOrder::TransposedRight(),
                                       EngineOrder::RightBlocked(32), EngineOrder::TransposedRightBlocked(32),
                                       EngineOrder::Output(),        EngineOrder::TransposedOutput()};
  for (const EngineOrder role : roles) {
    const LowShard shard = make_shard(Precision::F16(), engine(role), box({2, 64, 64}));
    // Batch 1, rows 5..36 and columns 3..49, starting off every group and block boundary.
    const ShardView view = view_of(shard, {extent(0, 1, 2), extent(1, 5, 37), extent(2, 3, 50)});
    const Spans expected = reference_spans(shard, view);
    const auto storage_order = storage::view_byte_spans(shard, view);
    ASSERT_TRUE(storage_order.has_value()) << pavo_support::debug_text(role);
    EXPECT_EQ(pavo_support::debug_text(*storage_order), pavo_support::debug_text(expected))
        << pavo_support::debug_text(role);

    const auto logical = storage::logical_view_byte_spans(shard, view);
    ASSERT_TRUE(logical.has_value());
    std::uint64_t logical_bytes = 0;
    for (const ByteSpan& span : *logical) logical_bytes += span.bytes;
    // Logical spans may come in another order but must total the view's 1*32*47 F16 elements, 3008
    // bytes.
    EXPECT_EQ(logical_bytes, 1u * 32 * 47 * 2) << pavo_support::debug_text(role);
  }
}

// The logical walk reads a line of the view's last axis at a time; over every
// view of a table of shards (padding, offset starts, batch axes, every engine
// order, shapes the order rejects, offsets past 32 bits) it gives the spans
// and errors of visiting the view one element at a time.
TEST(ByteSpans, LogicalWalkAgreesWithTheWalkOfEachElement) {
  const Precision f8 = Precision::F8F143(1);
  const Precision f16 = Precision::F16();
  const Precision f32 = Precision::F32();
  const struct {
    const char* name;
    Precision precision;
    Layout layout;
    std::vector<ShardExtent> extents;
    std::vector<std::vector<ShardExtent>> views;  // none: every view of views_of
  } cases[] = {
      {"row-major with padding and an offset start", f16, row_major(),
       {padded(0, 2, 4, 5), padded(1, 1, 5, 7), extent(2, 0, 4)}, {}},
      {"row-major F8, odd widths", f8, row_major(), {extent(0, 0, 3), extent(1, 0, 5)}, {}},
      {"left, batches folded into rows", f16, engine(EngineOrder::Left()),
       {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 48)}, {}},
      {"left with offset starts", f32, engine(EngineOrder::Left()), {extent(0, 4, 9), padded(1, 8, 20, 24)}, {}},
      {"transposed left", f16, engine(EngineOrder::TransposedLeft()),
       {extent(0, 0, 2), extent(1, 0, 32), extent(2, 0, 3)}, {}},
      {"output, columns pair-shuffled", f16, engine(EngineOrder::Output()),
       {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 32)}, {}},
      {"transposed output", f32, engine(EngineOrder::TransposedOutput()), {extent(0, 0, 32), extent(1, 0, 3)}, {}},
      {"right", f32, engine(EngineOrder::Right()), {extent(0, 0, 2), extent(1, 0, 16), extent(2, 0, 32)}, {}},
      {"transposed right", f8, engine(EngineOrder::TransposedRight()), {extent(0, 0, 32), extent(1, 0, 64)}, {}},
      {"right-blocked", f16, blocked(32, 16), {extent(0, 0, 2), extent(1, 0, 64), extent(2, 0, 32)}, {}},
      {"transposed right-blocked", f32, transposed_blocked(16, 32), {extent(0, 0, 32), extent(1, 0, 32)}, {}},
      {"right with columns the order rejects", f16, engine(EngineOrder::Right()),
       {extent(0, 0, 16), extent(1, 0, 24)}, {}},
      {"rank-1 engine shard", f16, engine(EngineOrder::Left()), {extent(0, 0, 32)}, {}},
      {"a scalar", f32, row_major(), {}, {}},
      {"row-major past 32 bits",
       f32,
       row_major(),
       {extent(0, 0, 65'537), extent(1, 0, 16'384)},
       {{extent(0, 0, 1), extent(1, 0, 16'384)},
        {extent(0, 65'535, 65'537), extent(1, 0, 16'384)},
        {extent(0, 65'536, 65'537), extent(1, 16'000, 16'384)}}},
      {"row-major ending exactly at 4 GiB",
       Precision::F8F143(0),
       row_major(),
       {extent(0, 0, 65'536), extent(1, 0, 65'536)},
       {{extent(0, 65'535, 65'536), extent(1, 0, 65'536)}, {extent(0, 65'534, 65'536), extent(1, 65'535, 65'536)}}},
      {"output past 32 bits", f16, engine(EngineOrder::Output()), {extent(0, 0, 268'435'456), extent(1, 0, 16)},
       {{extent(0, 0, 1), extent(1, 0, 16)}, {extent(0, 268'435'455, 268'435'456), extent(1, 3, 9)}}},
      {"left whose third panel starts at 4 GiB", f32, engine(EngineOrder::Left()),
       {extent(0, 0, 67'108'864), extent(1, 0, 32)},
       {{extent(0, 0, 2), extent(1, 0, 32)}, {extent(0, 1, 2), extent(1, 4, 20)}}},
      {"more elements than 32-bit offsets", f16, row_major(), {extent(0, 0, 3), extent(1, 0, 2'147'483'648u)},
       {{extent(0, 0, 2), extent(1, 0, 2'147'483'648u)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LowShard shard = make_shard(c.precision, c.layout, c.extents);
    // Cases on huge shards list a few views; the rest leave views empty and get every view from
    // views_of.
    std::vector<ShardView> views;
    for (const std::vector<ShardExtent>& extents : c.views) views.push_back(view_of(shard, extents));
    if (views.empty()) views = views_of(shard);
    for (const ShardView& view : views) {
      // logical_view_byte_spans_by_element is the reference that visits one element at a time;
      // texts compare spans and errors together.
      EXPECT_EQ(outcome(storage::logical_view_byte_spans(shard, view)),
                outcome(storage::detail::logical_view_byte_spans_by_element(shard, view)))
          << pavo_support::debug_text(view);
    }
  }
}

// ---------------------------------------------------------------------------
// Sizes and overflow

TEST(ByteSpans, StorageSizes) {
  const Precision f32 = Precision::F32();
  // A rank-0 shard holds one element.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(make_shard(f32, row_major(), {}))), "Ok(4)") << "a scalar";
  // The size follows the physical width: 10 - 2 = 8 elements of 4 bytes, though only one is
  // logical.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(make_shard(f32, row_major(), {padded(0, 2, 3, 10)}))), "Ok(32)");
  // A zero width gives 0 bytes, not an error.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(make_shard(Precision::F8F143(1), row_major(), box({3, 0})))),
            "Ok(0)");
}

TEST(ByteSpans, OverflowCases) {
  const Precision f16 = Precision::F16();
  const std::string overflow = err(StorageError::Overflow{});

  // Output order with 2^28 rows: the panel of 16 columns spans more than 2^32 elements.
  const LowShard tall_output = make_shard(f16, engine(EngineOrder::Output()), box({268'435'456, 16}));
  const ShardView first_row = view_of(tall_output, {extent(0, 0, 1), extent(1, 0, 16)});
  // 2^28 rows by 16 columns is 2^32 elements, so the size fails, and so do both walks of the first
  // row.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(tall_output)), overflow);
  EXPECT_EQ(outcome(storage::view_byte_spans(tall_output, first_row)), overflow);
  EXPECT_EQ(outcome(storage::logical_view_byte_spans(tall_output, first_row)), overflow);

  // Exactly 4 GiB does not fit a 32-bit size, while its first row is addressable.
  const LowShard four_gib = make_shard(Precision::F8F143(0), row_major(), box({65'536, 65'536}));
  // 65,536*65,536 one-byte elements are exactly 2^32 bytes, one past the largest 32-bit size.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(four_gib)), overflow);
  EXPECT_EQ(outcome(storage::view_byte_spans(four_gib, whole(four_gib))), overflow);
  // The first row is 65,536 bytes from offset 0, which fits.
  EXPECT_EQ(outcome(storage::view_byte_spans(four_gib, view_of(four_gib, {extent(0, 0, 1), extent(1, 0, 65'536)}))),
            ok({{0, 65'536}}));

  // Past 4 GiB: the last row's byte offsets do not fit.
  const LowShard beyond = make_shard(Precision::F32(), row_major(), box({65'537, 16'384}));
  // Row 65,536 starts at 65,536*16,384*4 = 2^32 bytes, so its first offset does not fit.
  const ShardView last_row = view_of(beyond, {extent(0, 65'536, 65'537), extent(1, 0, 16'384)});
  EXPECT_EQ(outcome(storage::view_byte_spans(beyond, last_row)), overflow);
  EXPECT_EQ(outcome(storage::logical_view_byte_spans(beyond, last_row)), overflow);

  // Left order with 2^26 rows: the third panel of 8 columns starts at 4 GiB, so a row of it is not addressable
  // while the first panel's row is.
  const LowShard tall_left = make_shard(Precision::F32(), engine(EngineOrder::Left()), box({67'108'864, 32}));
  // With F32, panels are 8 columns wide and each is 2^26*8*4 = 2^31 bytes, so columns 16..23 form
  // the third panel at 2^32.
  EXPECT_EQ(outcome(storage::view_byte_spans(tall_left, view_of(tall_left, {extent(0, 0, 1), extent(1, 16, 24)}))),
            overflow);
  // Row 1 of the first panel is element 8, byte 32, and its eight F32 elements take 32 bytes.
  EXPECT_EQ(outcome(storage::view_byte_spans(tall_left, view_of(tall_left, {extent(0, 1, 2), extent(1, 0, 8)}))),
            ok({{32, 32}}));

  // A view of more elements than 32-bit byte offsets can address fails without visiting them all.
  const LowShard wide = make_shard(f16, row_major(), box({3, 2'147'483'648u}));
  const ShardView two_rows = view_of(wide, {extent(0, 0, 2), extent(1, 0, 2'147'483'648u)});
  // Two rows of 2^31 F16 elements are 2^33 bytes.
  EXPECT_EQ(outcome(storage::view_byte_spans(wide, two_rows)), overflow);
  EXPECT_EQ(outcome(storage::logical_view_byte_spans(wide, two_rows)), overflow);

  // The panel path's matrix size passes 32 bits.
  const LowShard huge_panels = make_shard(f16, blocked(64, 128), box({64, 67'108'864}));
  // 64 rows by 2^26 F16 columns make a 2^33-byte matrix, though the view is only 64x128.
  EXPECT_EQ(outcome(storage::view_byte_spans(huge_panels,
                                             view_of(huge_panels, {extent(0, 0, 64), extent(1, 0, 128)}))),
            overflow);

  // A shard extent that starts past its physical end has no size.
  EXPECT_EQ(outcome(storage::shard_storage_bytes(make_shard(f16, row_major(), {padded(0, 5, 5, 3)}))), overflow);
}

TEST(StorageErrorText, DisplayAndStructuralTexts) {
  // Each error with its display text and its debug text; the EngineBlock texts include the role.
  const std::vector<std::tuple<StorageError, const char*, const char*>> cases{
      {StorageError::WrongShard{}, "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::InvalidView{}, "view extents are not a valid subset of the shard", "InvalidView"},
      {StorageError::EngineRank{}, "matrix-engine storage requires a tensor of rank at least two", "EngineRank"},
      {StorageError::EngineBlock{EngineOrder::RightBlocked(64)},
       "matrix-engine RightBlocked(64) storage dimensions are incompatible with its block shape",
       "EngineBlock { role: RightBlocked(64) }"},
      {StorageError::EngineBlock{EngineOrder::Output()},
       "matrix-engine Output storage dimensions are incompatible with its block shape", "EngineBlock { role: Output }"},
      {StorageError::Overflow{}, "tensor storage size overflowed", "Overflow"},
  };
  for (const auto& [error, display, debug] : cases) {
    EXPECT_EQ(pavo_support::display_text(error), display);
    EXPECT_EQ(pavo_support::debug_text(error), debug);
  }
  // ByteSpan's debug text names offset then bytes, the form the span texts written with ok take.
  EXPECT_EQ(pavo_support::debug_text(ByteSpan{16, 32}), "ByteSpan { offset: 16, bytes: 32 }");
}

}  // namespace
