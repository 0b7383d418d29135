// Unit tests of the pipeline configuration, the active tile count rules, the
// default operator catalogue, plan validation and candidate support.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;

using Counts = std::vector<std::uint16_t>;

// Builds the expected catalogue for a list of tile counts by appending the rows of each count in
// the order given. Repeated counts are appended again, so the result can hold duplicates. The
// catalogue tests compare whole vectors against it.
std::vector<OperatorCandidate> concatenated(std::initializer_list<std::uint16_t> counts) {
  std::vector<OperatorCandidate> rows;
  for (const std::uint16_t count : counts) {
    const auto count_rows = operator_candidates_for_tile_count(count);
    rows.insert(rows.end(), count_rows.begin(), count_rows.end());
  }
  return rows;
}

// Returns the blocked matrix-product part of a candidate's dispatch, or null when the dispatch
// holds another alternative. Callers test for null before reading fields such as
// output_column_block.
const OperatorDispatch::BlockedGemm* blocked(const OperatorCandidate& candidate) {
  return candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
}

// A row counts as staged when its second input asks for MatchRemote staging. The size check comes
// first so that single-input pointwise rows never index inputs[1].
bool is_staged(const OperatorCandidate& candidate) {
  return candidate.inputs.size() > 1 && candidate.inputs[1].local_staging == LocalOperandStaging::MatchRemote;
}

// ---- configuration ---------------------------------------------------------

TEST(PipelineConfigTest, NewHoldsTheDefaults) {
  // Two tile counts show that only tile_count and the catalogue depend on the count; every other
  // field holds the same default for both.
  for (const std::uint16_t tiles : {std::uint16_t{4}, std::uint16_t{16}}) {
    SCOPED_TRACE(tiles);
    const PipelineConfig config(tiles);
    EXPECT_EQ(config.target, HardwareTarget::Pavo21);
    EXPECT_EQ(config.tile_count, tiles);
    EXPECT_TRUE(config.inputs.empty());
    EXPECT_TRUE(config.automatic_inputs.empty());
    // The constructor fills the catalogue from default_operator_candidates for the same count. So
    // the catalogue tests below also cover a freshly built configuration.
    EXPECT_EQ(config.operator_candidates, default_operator_candidates(tiles));
    EXPECT_TRUE(config.shape_aware_active_tile_counts);
    EXPECT_EQ(config.planning_beam_width, 64u);
    // The two byte figures are checked exactly. Changing either default breaks this test even if
    // nothing else changes.
    EXPECT_EQ(config.standard_memory_reservation_bytes, 49'152u);
    EXPECT_EQ(config.tile_memory_budget_bytes, 588'064u);
    EXPECT_EQ(config.scheduling, SchedulingPolicy::OperatorPlans);
    EXPECT_FALSE(config.profiling.enabled);
    EXPECT_FALSE(config.diagnostic_checkpoints);
    EXPECT_FALSE(config.exchange_diagnostics);
    EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
  }
  // For 4 tiles the default counts are 4, 2 and 1. The per-count sizes asserted below are 49, 32
  // and 15, and 49 + 32 + 15 = 96.
  EXPECT_EQ(PipelineConfig(4).operator_candidates.size(), 96u);
}

TEST(PipelineConfigTest, ZeroTilesBuildsRowsOverNoTilesWithoutFailing) {
  // No column count divides 0, so no grid rows: the plain matrix products and
  // the pointwise rows remain, all over 0 tiles. Planning rejects the count.
  const PipelineConfig config(0);
  // The count is stored as given. The constructor does not reject zero.
  EXPECT_EQ(config.tile_count, 0u);
  // The 9 rows are the 3 plain product rows and the 6 pointwise rows, the same split the four-tile
  // test lists.
  ASSERT_EQ(config.operator_candidates.size(), 9u);
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    EXPECT_EQ(candidate.output.format.layout.tiling.tile_count, 0u);
  }
}

// with_input and with_automatic_input share one key space: setting a value in one map removes it
// from the other. So the call made last decides which map holds the value.
TEST(PipelineConfigTest, TheLaterOfInputAndAutomaticInputWins) {
  const ValueId input = ValueId::from_index(3);
  const ValueId other = ValueId::from_index(7);
  const TensorFormat rows{Precision::F16(), Layout::row_sharded(4)};
  const PipelineConfig base(4);

  // The automatic entry comes first, so the fixed format added after it evicts it and leaves the
  // automatic map empty.
  const PipelineConfig fixed = base.with_automatic_input(input, Precision::F32()).with_input(input, rows);
  EXPECT_EQ(fixed.inputs, (std::map<ValueId, TensorFormat>{{input, rows}}));
  EXPECT_TRUE(fixed.automatic_inputs.empty());

  // The reverse order: the fixed entry is dropped and only the precision remains.
  const PipelineConfig automatic = base.with_input(input, rows).with_automatic_input(input, Precision::F32());
  EXPECT_TRUE(automatic.inputs.empty());
  EXPECT_EQ(automatic.automatic_inputs, (std::map<ValueId, Precision>{{input, Precision::F32()}}));

  // A repeated call replaces the earlier entry; other inputs stay.
  const PipelineConfig replaced = base.with_input(other, rows)
                                      .with_automatic_input(input, Precision::F32())
                                      .with_automatic_input(input, Precision::F16());
  // The other value was added through with_input and only has its own key, so later automatic
  // calls for a different value leave it alone.
  EXPECT_EQ(replaced.inputs, (std::map<ValueId, TensorFormat>{{other, rows}}));
  EXPECT_EQ(replaced.automatic_inputs, (std::map<ValueId, Precision>{{input, Precision::F16()}}));

  // Builders on a named configuration leave it unchanged.
  EXPECT_EQ(base, PipelineConfig(4));
}

// Width 0 is raised to 1 and larger widths are kept as given, so planning always sees a beam of at
// least one.
TEST(PipelineConfigTest, BeamWidthIsAtLeastOne) {
  EXPECT_EQ(PipelineConfig(2).with_planning_beam_width(0).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig(2).with_planning_beam_width(1).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig(2).with_planning_beam_width(17).planning_beam_width, 17u);
}

// The base configuration carries an input, so the restore check below also proves that
// with_active_tile_counts keeps the inputs map.
TEST(PipelineConfigTest, ActiveTileCountsReplaceTheCatalogue) {
  const PipelineConfig base = PipelineConfig(4).with_input(ValueId::from_index(1), {Precision::F16(),
                                                                                    Layout::row_sharded(4)});
  struct Case {
    const char* name;
    Counts counts;
    std::vector<OperatorCandidate> expected;
  };
  // The base has 4 tiles, so 5 and 65535 exceed the count and 0 is skipped; in the second case
  // only 1 survives. Order and repeats of the surviving counts are kept.
  const std::vector<Case> cases{
      {"counts in the order given", {2, 4}, concatenated({2, 4})},
      {"zero and counts above the tile count are skipped", {0, 5, 1, 65535}, concatenated({1})},
      {"only zero leaves an empty catalogue", {0}, {}},
      {"only a count above the tile count leaves an empty catalogue", {5}, {}},
      {"no counts leave an empty catalogue", {}, {}},
      // Equal rows that are not neighbours stay: unlike the default catalogue,
      // a repeated count is listed twice.
      {"a repeated count keeps its rows twice", {2, 2}, concatenated({2, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Explicit counts also clear shape_aware_active_tile_counts, which the constructor sets to
    // true.
    const PipelineConfig config = base.with_active_tile_counts(c.counts);
    EXPECT_EQ(config.operator_candidates, c.expected);
    EXPECT_FALSE(config.shape_aware_active_tile_counts);
    // Every other field is unchanged.
    PipelineConfig restored = config;
    restored.operator_candidates = base.operator_candidates;
    restored.shape_aware_active_tile_counts = true;
    EXPECT_EQ(restored, base);
  }
  // Count 2 on 4 tiles has 32 rows, listed twice: 64.
  EXPECT_EQ(PipelineConfig(4).with_active_tile_counts({2, 2}).operator_candidates.size(), 64u);
}

// The builder takes any range of integers: a braced list, a vector of int, and a lazy view.
TEST(PipelineConfigTest, ActiveTileCountsAcceptAnySequence) {
  const auto expected = concatenated({4, 2});
  EXPECT_EQ(PipelineConfig(4).with_active_tile_counts({4, 2}).operator_candidates, expected);
  const std::vector<int> wide{4, 2};
  EXPECT_EQ(PipelineConfig(4).with_active_tile_counts(wide).operator_candidates, expected);
  // iota(1, 3) yields 1 and 2; reversed it yields 2 then 1, and the rows follow that order.
  EXPECT_EQ(PipelineConfig(4).with_active_tile_counts(std::views::iota(1, 3) | std::views::reverse).operator_candidates,
            concatenated({2, 1}));
}

// ---- active tile counts ----------------------------------------------------

TEST(ActiveTileCountsTest, CapacityThenPowersOfTwoBelowIt) {
  struct Case {
    std::uint16_t capacity;
    Counts expected;
  };
  // The capacity comes first, then each power of two strictly below it down to 1. A capacity that
  // is itself a power of two is not repeated (8, 1024), 6 adds 4, 2, 1, and capacity 0 yields the
  // single count 0.
  const std::vector<Case> cases{
      {1472, {1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {8, {8, 4, 2, 1}},
      {6, {6, 4, 2, 1}},
      {1, {1}},
      {0, {0}},
      {1024, {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {32768, {32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_active_tile_counts(c.capacity), c.expected) << "capacity " << c.capacity;
  }
  // 65535 is the widest uint16_t. It gives itself followed by the 16 powers 32768 down to 1, so 17
  // counts.
  const Counts widest = candidate_active_tile_counts(65535);
  ASSERT_EQ(widest.size(), 17u);
  EXPECT_EQ(widest[0], 65535u);
  EXPECT_EQ(widest[1], 32768u);
  EXPECT_EQ(widest.back(), 1u);
}

// Worked from the expected values: each extent e not above the capacity proposes the largest
// multiple of e not above it. For 12, extent 5 proposes 10 and 7 proposes 7. A proposal equal to
// the capacity, zero, one or repeated is dropped, and order follows the extents.
TEST(ActiveTileCountsTest, ShapeAwareCountsAreLargeMultiplesOfExtents) {
  struct Case {
    const char* name;
    std::uint16_t capacity;
    std::vector<TensorShape> shapes;
    Counts expected;
  };
  // For 1472: extent 3 proposes 1470, 64 proposes 1472 (the capacity, dropped), 100 proposes 1400
  // and 1000 proposes 1000, while 2000 exceeds the capacity. In every case shown the kept counts
  // are at least half the capacity.
  const std::vector<Case> cases{
      {"extents 5 and 7 of 12", 12, {TensorShape{5}, TensorShape{7}}, {10, 7}},
      {"divisors propose the capacity itself, which is dropped", 12, {TensorShape{4, 6}}, {}},
      {"graph extents on 1472 tiles", 1472, {TensorShape{3, 64}, TensorShape{100, 1000, 2000}}, {1470, 1400, 1000}},
      {"below half the capacity is dropped", 12, {TensorShape{5, 12}}, {10}},
      {"extents 1 and 0 propose nothing", 12, {TensorShape{1, 0}}, {}},
      {"repeats are removed", 12, {TensorShape{5, 10}, TensorShape{5}}, {10}},
      {"extents beyond 16 bits are skipped", 65535, {TensorShape{70000, 40000}}, {40000}},
      {"capacity 0", 0, {TensorShape{2, 3}}, {}},
      {"capacity 1", 1, {TensorShape{2, 3}}, {}},
      {"no shapes", 12, {}, {}},
  };
  for (const Case& c : cases) {
    // The case name is streamed after the comparison so a failure reports which case broke.
    EXPECT_EQ(shape_aware_active_tile_counts(c.capacity, c.shapes), c.expected) << c.name;
  }
  // Pointers and braced lists of shapes are sequences too.
  const TensorShape five{5};
  const TensorShape seven{7};
  const std::vector<const TensorShape*> pointers{&five, &seven};
  EXPECT_EQ(shape_aware_active_tile_counts(12, pointers), (Counts{10, 7}));
  EXPECT_EQ(shape_aware_active_tile_counts(12, {five, seven}), (Counts{10, 7}));
}

// ---- catalogue -------------------------------------------------------------

TEST(CatalogueTest, OneTileDropsThePlainRowsEqualToGridRows) {
  // For one tile only the single-column grid rows exist, so the catalogue is the 8 grid rows, the
  // one plain row that does not duplicate a grid row, and the pointwise rows.
  const auto rows = operator_candidates_for_tile_count(1);
  ASSERT_EQ(rows.size(), 15u);  // 8 grid rows, 1 plain row, 6 pointwise rows
  const OperatorCandidate plain_f16_128 = engine_gemm_operator_candidate(Precision::F16(), 64, 16, 128, 1);
  // Index 8 follows the 8 grid rows. The F16 128-column product is the only plain row left for one
  // tile.
  EXPECT_EQ(rows[8], plain_f16_128);
  // The plain 64-column rows equal the resident-standard grid rows.
  EXPECT_EQ(rows[0], engine_gemm_operator_candidate(Precision::F16(), 64, 16, 64, 1));
  EXPECT_EQ(rows[7], engine_gemm_operator_candidate(Precision::F32(), 64, 32, 64, 1));
  // Every row, pointwise rows included, is laid out over exactly the requested one tile.
  for (const OperatorCandidate& row : rows) {
    EXPECT_EQ(row.output.format.layout.tiling.tile_count, 1u);
  }
}

TEST(CatalogueTest, FourTilesInOrderOfColumnCounts) {
  // On 4 tiles the grid blocks come in order of column count 4, 2, 1. Their row counts r are 1, 2
  // and 4, and the blocks hold 8, 15 and 17 rows.
  const auto rows = operator_candidates_for_tile_count(4);
  ASSERT_EQ(rows.size(), 49u);  // grid 8 + 15 + 17, 3 plain, 6 pointwise
  // The parameter is named rows_ so it does not shadow the rows vector captured from the test
  // body.
  const auto grid = [](std::uint16_t rows_, std::uint16_t columns) {
    return EngineGridShape{.tile_count = 4, .row_partitions = rows_, .column_partitions = columns,
                           .order = GridOrder::ColumnsFast};
  };
  const auto standard = EngineWeightPlacement::resident(MemoryClass::Pavo21Standard);
  // Each column count starts with its F16 resident-standard row.
  EXPECT_EQ(rows[0], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, grid(1, 4), standard));
  // Block starts follow from the asserted sizes: the two-column block begins at 8 and the
  // one-column block at 8 + 15 = 23.
  EXPECT_EQ(rows[8], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, grid(2, 2), standard));
  EXPECT_EQ(rows[23], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, grid(4, 1), standard));
  // The last grid rows (r = 4, even and above 2) shard the weights over 2 in interleaved memory.
  const auto two_interleaved = EngineWeightPlacement::sharded(2, MemoryClass::Pavo21Interleaved);
  // The one-column block spans 23 to 39, so rows 38 and 39 are its last two. They are also the
  // only rows with weights sharded over 2 in interleaved memory on this count.
  EXPECT_EQ(rows[38], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, grid(4, 1), two_interleaved));
  EXPECT_EQ(rows[39], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 128, grid(4, 1), two_interleaved));
  // Rows 40 to 42 are the three plain products: F16 with 64 and with 128 columns, then F32 with
  // 64, all over the full 4 tiles.
  EXPECT_EQ(rows[40], engine_gemm_operator_candidate(Precision::F16(), 64, 16, 64, 4));
  EXPECT_EQ(rows[41], engine_gemm_operator_candidate(Precision::F16(), 64, 16, 128, 4));
  EXPECT_EQ(rows[42], engine_gemm_operator_candidate(Precision::F32(), 64, 32, 64, 4));

  // Block 32 once per column count, only with resident interleaved weights,
  // as the last of the three resident-interleaved rows.
  std::vector<std::size_t> narrow;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row is scanned and the indexes of blocked products with a 32-column output block are
    // collected; rows with other dispatches give null and are skipped.
    if (const auto* gemm = blocked(rows[i]); gemm != nullptr && gemm->output_column_block == 32) narrow.push_back(i);
  }
  // Index 6 is the seventh row of each block: 6, 8 + 6 = 14 and 23 + 6 = 29. So each column count
  // has exactly one such row.
  EXPECT_EQ(narrow, (std::vector<std::size_t>{6, 14, 29}));
  for (const std::size_t i : narrow) {
    const Layout& right = rows[i].inputs[1].format.layout;
    EXPECT_EQ(right.memory_class, MemoryClass::Pavo21Interleaved);
    // Copies times partitions of the first axis equal the 4 tiles, meaning the weights use no
    // second, inner partition axis.
    EXPECT_EQ(right.tiling.replicas * right.tiling.axes[0].partitions, 4);  // one inner partition
  }
}

TEST(CatalogueTest, SixTilesShardOverTwoOnlyForEvenRowsAboveTwo) {
  // Counts for 6 tiles are 6, 3, 2 and 1 columns, with 8, 15, 15 and 17 grid rows. Adding 3 plain
  // and 6 pointwise rows gives 64.
  const auto rows = operator_candidates_for_tile_count(6);
  ASSERT_EQ(rows.size(), 64u);  // grid 8 (c 6) + 15 (c 3) + 15 (c 2) + 17 (c 1), 3 plain, 6 pointwise
  // The one-column block starts at 8 + 15 + 15 = 38 and spans 38 to 54, so rows 53 and 54 are its
  // last two.
  const EngineGridShape one_column{.tile_count = 6, .row_partitions = 6, .column_partitions = 1,
                                   .order = GridOrder::ColumnsFast};
  const auto two_interleaved = EngineWeightPlacement::sharded(2, MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(rows[53], engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, one_column, two_interleaved));
  EXPECT_EQ(rows[54],
            engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 128, one_column, two_interleaved));
  // With two columns (r = 3, odd) no row shards over 2; with three (r = 2)
  // the rows sharded over r hold one copy. Weights over 2 inner partitions
  // in several copies occur only in the last two grid rows of one column.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Pointwise rows with a single input have no weights to inspect.
    if (rows[i].inputs.size() < 2) continue;
    const Layout& right = rows[i].inputs[1].format.layout;
    // A row counts as sharded over two when its weights use the 64-block right order and a second
    // tiling axis with exactly 2 partitions.
    const bool over_two = right.order == ElementOrder::Engine(EngineOrder::RightBlocked(64)) &&
                          right.tiling.axes.size() == 2 && right.tiling.axes[1].partitions == 2;
    // Rows 23 to 37 are the two-column block, where r = 3 is odd, so none may shard over two
    // there.
    if (i >= 23 && i < 38) {
      EXPECT_FALSE(over_two) << "row " << i;
    }
    // Across the whole catalogue, sharding over two combined with more than one copy is allowed at
    // exactly rows 53 and 54.
    EXPECT_EQ(over_two && right.tiling.replicas > 1, i == 53 || i == 54) << "row " << i;
  }
}

TEST(CatalogueTest, StagedRowsCopyTheRowBeforeThem) {
  const auto rows = operator_candidates_for_tile_count(4);
  std::size_t staged = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only staged rows are checked; the count below confirms how many there are.
    if (!is_staged(rows[i])) continue;
    ++staged;
    // A staged row is never first, so rows[i - 1] is valid before the comparison.
    ASSERT_GT(i, 0u);
    // Resetting staging to Direct on a copy must reproduce the previous row exactly. Each staged
    // row is therefore a variant inserted right after its direct twin.
    OperatorCandidate unstaged = rows[i];
    unstaged.inputs[1].local_staging = LocalOperandStaging::Direct;
    EXPECT_EQ(unstaged, rows[i - 1]) << "row " << i;
    EXPECT_EQ(rows[i].inputs[1].format.precision, Precision::F16());
    EXPECT_EQ(rows[i].inputs[1].format.layout.memory_class, MemoryClass::Pavo21Standard);
  }
  // Two staged rows per F16 standard-memory placement: 1 for r = 1, 2 for r = 2 and r = 4.
  EXPECT_EQ(staged, 2u * (1 + 2 + 2));
}

TEST(CatalogueTest, GridRowRequirements) {
  // An 8-tile grid of 4 row partitions by 2 columns, with weights sharded over 4 inner partitions
  // in interleaved memory.
  const EngineGridShape grid{.tile_count = 8, .row_partitions = 4, .column_partitions = 2,
                             .order = GridOrder::ColumnsFast};
  const auto sharded = EngineWeightPlacement::sharded(4, MemoryClass::Pavo21Interleaved);
  const OperatorCandidate row = engine_grid_gemm_operator_candidate(Precision::F32(), 64, 32, 64, grid, sharded);
  ASSERT_EQ(row.inputs.size(), 2u);
  EXPECT_EQ(row.inputs[0].format,
            (TensorFormat{Precision::F32(), Layout::engine_left_grid(64, 8, 4, 2, GridOrder::ColumnsFast)}));
  // The third argument of the builder shows up as this alignment and in the output requirement: 32
  // here for F32, where the F16 rows pass 16.
  EXPECT_EQ(row.inputs[0].alignment, 32u);
  EXPECT_EQ(row.inputs[0].access_tail_bytes, 32u);
  // The left operand is materialised as dispatch slices rather than as one whole tensor.
  EXPECT_EQ(row.inputs[0].materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(row.inputs[1],
            OperandRequirement({Precision::F32(), Layout::engine_right_blocked_storage(
                                                      64, 64, 2, 4, 1, MemoryClass::Pavo21Interleaved)},
                               32));
  EXPECT_EQ(row.output, OperandRequirement({Precision::F32(), Layout::engine_output_grid(
                                                                  64, 8, 4, 2, GridOrder::ColumnsFast)},
                                           32));
  // The single relation forbids the output from sharing elements with the left input.
  EXPECT_EQ(row.memory_relations,
            std::vector{MemoryRelation::DistinctElements({MemoryOperand::Output(), MemoryOperand::Input(0)})});
  const MidOperator op = MidOperator::Gemm{
      .options = graph::GemmOptions{}, .multiply = Precision::F32(), .accumulate = AccumulationPrecision::F32};
  EXPECT_EQ(row.operator_, op);
  // The dispatch must equal what blocked_gemm_dispatch builds from the same operator and inner
  // block 64, so builder and dispatch factory stay in step.
  EXPECT_EQ(row.dispatch, blocked_gemm_dispatch(op, 64));

  // Resident standard weights use the right-operand grid layout.
  const OperatorCandidate resident = engine_grid_gemm_operator_candidate(
      Precision::F16(), 64, 16, 128, grid, EngineWeightPlacement::resident(MemoryClass::Pavo21Standard));
  // With resident weights the right operand takes the grid layout instead of the blocked storage
  // layout used for sharded weights.
  EXPECT_EQ(resident.inputs[1].format.layout, Layout::engine_right_grid(64, 128, 8, 4, 2, GridOrder::ColumnsFast));
}

TEST(CatalogueTest, WeightsWithoutInnerPartitionBreakAnInvariant) {
  const EngineGridShape grid{.tile_count = 4, .row_partitions = 4, .column_partitions = 1,
                             .order = GridOrder::ColumnsFast};
  // A sharded placement over 0 partitions cannot split the weights.
  const auto no_partition = EngineWeightPlacement::sharded(0, MemoryClass::Pavo21Standard);
  // The builder throws InvariantViolation rather than returning a row. The void cast discards the
  // unused result inside EXPECT_THROW.
  EXPECT_THROW((void)engine_grid_gemm_operator_candidate(Precision::F16(), 64, 16, 64, grid, no_partition),
               pavo_support::InvariantViolation);
}

TEST(CatalogueTest, PointwiseRows) {
  const auto rows = operator_candidates_for_tile_count(2);
  // 2 tiles give 23 grid rows (counts 2 and 1), 3 plain rows and 6 pointwise rows, 32 in all. So
  // the pointwise rows sit at 26 to 31.
  ASSERT_EQ(rows.size(), 32u);
  const TensorFormat rows_f16{Precision::F16(), Layout::row_sharded(2)};
  const TensorFormat rows_f32{Precision::F32(), Layout::row_sharded(2)};

  // The first gelu row reads the product's output layout and writes the left-operand layout,
  // keeping the input tiling but writing a fresh buffer. That lets a product result feed the next
  // product directly.
  const OperatorCandidate& gelu_engine = rows[26];
  EXPECT_EQ(gelu_engine.operator_, MidOperator(MidOperator::Gelu{}));
  EXPECT_EQ(gelu_engine.inputs,
            std::vector{OperandRequirement({Precision::F16(), Layout::engine_output(2)}, 8)});
  EXPECT_EQ(gelu_engine.output, OperandRequirement({Precision::F16(), Layout::engine_left(64, 2)}, 8));
  EXPECT_EQ(gelu_engine.format_policy, OperatorFormatPolicy::PreserveInputTiling(0));
  EXPECT_EQ(gelu_engine.output_aliasing, OutputAliasing::Fresh());

  // Rows 27 and 28 are the F16 and F32 row-sharded gelu, which keep the input layout and may write
  // over input 0.
  EXPECT_EQ(rows[27], format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f16));
  EXPECT_EQ(rows[27].format_policy, OperatorFormatPolicy::PreserveInputLayout(0));
  EXPECT_EQ(rows[27].output_aliasing, OutputAliasing::MayAliasInputs({0}));
  EXPECT_EQ(rows[28], format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f32));

  // The F16 add may write into either input, and its dispatch broadcasts inputs to the output
  // shape.
  const OperatorCandidate& add = rows[29];
  EXPECT_EQ(add.operator_, MidOperator(MidOperator::Add{.options = graph::AddOptions{}}));
  EXPECT_EQ(add.inputs, std::vector(2, OperandRequirement(rows_f16, 8)));
  EXPECT_EQ(add.output_aliasing, OutputAliasing::MayAliasInputs({0, 1}));
  // get_if is dereferenced directly because the row is expected to carry a Pointwise dispatch. Any
  // other dispatch makes the test crash rather than fail.
  EXPECT_EQ(add.dispatch.get_if<OperatorDispatch::Pointwise>()->input_mapping,
            PointwiseInputMapping::BroadcastToOutput);
  // Row 30 is the F32 add.
  EXPECT_EQ(rows[30].output.format, rows_f32);

  const OperatorCandidate& attention = rows[31];
  // Attention takes three F16 head-sharded inputs, produces F32 over the same heads, and carries
  // no memory relation.
  EXPECT_EQ(attention.inputs, std::vector(3, OperandRequirement({Precision::F16(), Layout::head_sharded(2)}, 8)));
  EXPECT_EQ(attention.output, OperandRequirement({Precision::F32(), Layout::head_sharded(2)}, 8));
  const TileKernelSpec kernel = TileKernelSpec::FlashAttention{.options = graph::AttentionOptions{},
                                                               .accumulate = AccumulationPrecision::F32};
  EXPECT_EQ(attention.dispatch.get_if<OperatorDispatch::Pointwise>()->kernel, kernel);
  EXPECT_TRUE(attention.memory_relations.empty());
}

TEST(CatalogueTest, DefaultCatalogueConcatenatesTheCountsOnce) {
  // Rows of different counts never coincide; the counts of 4 are 4, 2, 1.
  EXPECT_EQ(default_operator_candidates(4), concatenated({4, 2, 1}));
  EXPECT_EQ(default_operator_candidates(4).size(), 96u);
  // The counts of 6 are 6 and then the powers of two below it: 4, 2, 1.
  EXPECT_EQ(default_operator_candidates(6), concatenated({6, 4, 2, 1}));
  // For one tile the only count is 1, so the default catalogue is exactly the rows of that count.
  EXPECT_EQ(default_operator_candidates(1), operator_candidates_for_tile_count(1));
}

TEST(CatalogueTest, RemovingDuplicatesKeepsFirstOccurrences) {
  const auto one = operator_candidates_for_tile_count(1);
  const auto two = operator_candidates_for_tile_count(2);
  // The list repeats two[3] and one[0] out of order.
  std::vector<OperatorCandidate> rows{two[3], one[0], two[3], one[1], one[0], two[0]};
  remove_duplicate_candidates(rows);
  // Each row keeps its first position and later copies are removed, so neighbours need not be
  // equal for a duplicate to go.
  EXPECT_EQ(rows, (std::vector<OperatorCandidate>{two[3], one[0], one[1], two[0]}));
}

// ---- plan validation -------------------------------------------------------

const TensorFormat F16_ROWS_2{Precision::F16(), Layout::row_sharded(2)};

// Builds an F16 product with F16 accumulation; tests pass options to flip transposition.
MidOperator f16_gemm(graph::GemmOptions options = {}) {
  return MidOperator::Gemm{.options = options, .multiply = Precision::F16(), .accumulate = AccumulationPrecision::F16};
}

// The plan a candidate yields before costing, as supports builds it.
OperatorPlan plan_of(const OperatorCandidate& candidate) {
  // Copies operator, dispatch and requirements from the candidate and leaves exchange and deferred
  // output empty. It sizes deferred_inputs with one empty slot per input, so the plan keeps the
  // input count the candidate declares.
  return OperatorPlan{.operator_ = candidate.operator_,
                      .dispatch = candidate.dispatch,
                      .requirements = candidate.requirements(),
                      .exchange = {},
                      .deferred_output = std::nullopt,
                      .deferred_inputs = std::vector<std::optional<DeferredInputPlan>>(candidate.inputs.size())};
}

// A plan with its operand types; each case changes one thing.
struct PlanCase {
  std::string name;
  OperatorPlan plan;
  // The operand types the plan is checked against. They are kept apart from plan.requirements so a
  // case can make the two disagree.
  std::vector<TensorType> inputs;
  TensorType output;
};

// left [8, k] x right [k, n] on the plain engine layouts over `tiles` tiles.
PlanCase plain_gemm_case(std::uint32_t k = 128, std::uint32_t n = 256, std::uint16_t tiles = 4,
                         std::uint32_t output_columns = 64) {
  // Operand formats come straight from the candidate, so the unchanged case passes. By default k =
  // 128, n = 256, 4 tiles and 64 output columns, and the left operand has 8 rows.
  const OperatorCandidate candidate = engine_gemm_operator_candidate(Precision::F16(), 64, 16, output_columns, tiles);
  return PlanCase{"plain", plan_of(candidate),
                  {TensorType({8, k}, candidate.inputs[0].format), TensorType({k, n}, candidate.inputs[1].format)},
                  TensorType({8, n}, candidate.output.format)};
}

// Returns a mutable reference so a case can edit the dispatch in place. The case's plan must hold
// a BlockedGemm dispatch.
OperatorDispatch::BlockedGemm& blocked_of(PlanCase& c) { return *c.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>(); }

// Same pattern for kernel specs; the spec must hold a Gemm kernel.
TileKernelSpec::Gemm& kernel_of(TileKernelSpec& spec) { return *spec.get_if<TileKernelSpec::Gemm>(); }

// A Swapped product: input 0 [n, k] holds the transposed blocked weights,
// input 1 [k, m] the transposed left operand, the output is [n, m].
PlanCase swapped_gemm_case() {
  // Starts from the plain case so dispatch and requirements are kept, then switches orientation
  // and replaces every operand type with the transposed layouts.
  PlanCase c = plain_gemm_case();
  c.name = "swapped";
  blocked_of(c).orientation = GemmOrientation::Swapped;
  c.inputs = {TensorType({64, 128}, Precision::F16(),
                         Layout::engine_transposed_right_blocked_storage(64, 64, 1, 1, 2, MemoryClass::Pavo21Standard)),
              TensorType({128, 4}, Precision::F16(), Layout::engine_transposed_left_parallel_grid(64, 2, 2, 1, 1))};
  c.output = TensorType({64, 4}, Precision::F16(), Layout::engine_transposed_output_grid(64, 2, 2, 1));
  return c;
}

// A grid product on 2 x 2 tiles with the weights sharded over 2 inner partitions.
PlanCase grid_gemm_case(std::uint32_t k) {
  // With weights sharded over 2 inner partitions, k = 128 gives two 64-row blocks, one per inner
  // partition. k = 64 gives one block for two partitions and leaves a shard empty, which the
  // validation test expects to fail.
  const EngineGridShape grid{.tile_count = 4, .row_partitions = 2, .column_partitions = 2,
                             .order = GridOrder::ColumnsFast};
  const OperatorCandidate candidate = engine_grid_gemm_operator_candidate(
      Precision::F16(), 64, 16, 64, grid, EngineWeightPlacement::sharded(2, MemoryClass::Pavo21Standard));
  return PlanCase{"grid", plan_of(candidate),
                  {TensorType({4, k}, candidate.inputs[0].format), TensorType({k, 128}, candidate.inputs[1].format)},
                  TensorType({4, 128}, candidate.output.format)};
}

// Wraps a candidate with explicit operand types. The name is replaced by the add helper in the
// validation test.
PlanCase pointwise_case(const OperatorCandidate& candidate, std::vector<TensorType> inputs, TensorType output) {
  return PlanCase{"pointwise", plan_of(candidate), std::move(inputs), std::move(output)};
}

PlanCase attention_case() {
  const MidOperator op =
      MidOperator::FlashAttention{.options = graph::AttentionOptions{}, .accumulate = AccumulationPrecision::F32};
  // One Gemm kernel spec serves both query-key and probability-value products: F16 multiply, F32
  // accumulation, 64-element inner block and 64 output columns.
  const TileKernelSpec gemm_kernel = TileKernelSpec::Gemm{.multiply = Precision::F16(),
                                                          .accumulate = AccumulationPrecision::F32,
                                                          .mode = GemmKernelMode::Initialize,
                                                          .weights = GemmWeightLoad::Standard,
                                                          .inner_block = 64,
                                                          .output_columns = 64};
  // Query blocks of 16 rows and key blocks of 64 rows. The validation test shows that changing the
  // key block to 32 is rejected.
  const OperatorDispatch dispatch = OperatorDispatch::BlockedAttention{.query_key = gemm_kernel,
                                                                       .probability_value = gemm_kernel,
                                                                       .query_block_rows = 16,
                                                                       .key_block_rows = 64,
                                                                       .padded_query_dimension = 64,
                                                                       .padded_value_dimension = 64};
  const TensorType query({2, 32, 64}, Precision::F16(), Layout::attention_query(2, 1));
  const TensorType key({2, 64, 64}, Precision::F16(),
                       Layout::attention_key_value(EngineOrder::TransposedRight(), 2, 1));
  const TensorType value({2, 64, 64}, Precision::F16(),
                         Layout::attention_key_value(EngineOrder::RightBlocked(64), 2, 1));
  const TensorType output({2, 32, 64}, Precision::F32(), Layout::attention_output(2, 1));
  // The candidate's requirements come from the same formats as the operand types, so the unchanged
  // case passes.
  OperatorCandidate candidate(op,
                              std::vector<OperandRequirement>{OperandRequirement(query.format, 8),
                                                              OperandRequirement(key.format, 8),
                                                              OperandRequirement(value.format, 8)},
                              OperandRequirement(output.format, 8));
  // The dispatch is set after construction, replacing whatever the constructor chose, so the plan
  // carries the blocked attention dispatch.
  candidate.dispatch = dispatch;
  return PlanCase{"attention", plan_of(candidate), {query, key, value}, output};
}

PlanCase split_heads_case() {
  const MidOperator op = MidOperator::SplitHeads{.options = graph::SplitHeadsOptions{.heads = 2}};
  // Input [4, 2, 32] and output [2, 4, 16], both row-major on one replicated tile, with heads = 2.
  const TensorType input({4, 2, 32}, Precision::F16(), Layout::row_major(TensorTiling::replicated(1)));
  const TensorType output({2, 4, 16}, Precision::F16(), Layout::row_major(TensorTiling::replicated(1)));
  return PlanCase{"split heads",
                  plan_of(OperatorCandidate(op, std::vector{OperandRequirement(input.format, 8)},
                                            OperandRequirement(output.format, 8))),
                  {input},
                  output};
}

using Validation = std::expected<void, OperatorPlanError>;

std::string describe(const Validation& result) {
  // Both sides of a comparison go through this function, so EXPECT_EQ compares text and a failure
  // prints the readable error, or "success".
  return result ? std::string("success") : pavo_support::debug_text(result.error());
}

TEST(PlanValidationTest, FirstFailingCheckDecides) {
  std::vector<std::pair<PlanCase, Validation>> cases;
  // Takes the case by value, so a case can be added, changed and added again; the earlier copy
  // keeps its state.
  const auto add = [&cases](PlanCase c, std::string name, Validation expected) {
    c.name = std::move(name);
    cases.emplace_back(std::move(c), expected);
  };
  // Wraps an error code as a failed validation result to keep the table short.
  const auto error = [](OperatorPlanError e) -> Validation { return std::unexpected(e); };
  using enum OperatorPlanError;

  // Matrix products.
  add(plain_gemm_case(), "plain product passes", {});
  // The left layout pads the inner axis only to 32. k = 128 is still a whole number of 64-blocks,
  // while 96 is one and a half blocks and fails as InvalidBlocking.
  for (const std::uint32_t k : {96u, 128u}) {
    // The left layout pads the inner axis to 32 only.
    PlanCase c = plain_gemm_case(k);
    c.inputs[0].format.layout = Layout::engine_left(32, 4);
    add(c, "padded inner extent " + std::to_string(k) + " with inner block 64",
        k == 96 ? error(InvalidBlocking) : Validation{});
  }
  {
    PlanCase c = plain_gemm_case();
    c.inputs.push_back(c.inputs[0]);
    blocked_of(c).inner_block = 0;  // never looked at: arity comes first
    add(c, "two requirements against three inputs", error(OperandArity));
  }
  {
    PlanCase c = plain_gemm_case();
    c.plan.requirements.inputs.pop_back();
    c.inputs.pop_back();
    add(c, "one-input product", error(OperandArity));
  }
  {
    PlanCase c = plain_gemm_case();
    // Two output rows cannot fill four tiles. The zeroed inner block would fail later, so the
    // expected error shows the empty-shard check runs before the blocking checks.
    c.output = TensorType({2, 256}, c.output.format);  // 2 rows over 4 tiles
    blocked_of(c).inner_block = 0;
    add(c, "empty output shard before the pair checks", error(EmptyOutputShard));
  }
  {
    PlanCase c = plain_gemm_case();
    // Blocked weights stored with other partition arguments still pass. The order check only asks
    // for the right-blocked order.
    c.inputs[1].format.layout = Layout::engine_right_blocked_storage(64, 64, 4, 1, 1, MemoryClass::Pavo21Standard);
    add(c, "right-blocked weights of any block pass the order test", {});
  }
  {
    PlanCase c = plain_gemm_case();
    c.plan.operator_ = f16_gemm({.transpose_left = true, .transpose_right = false});
    add(c, "transposed left operand", error(UnsupportedGemmLayout));
  }
  {
    PlanCase c = plain_gemm_case();
    c.inputs[0].format.layout = Layout::engine_right(64, 4);
    add(c, "left operand in the right order", error(UnsupportedGemmLayout));
  }
  {
    // The product runs on 16 tiles, and the left operand is replaced with one spread over 8.
    PlanCase c = plain_gemm_case(128, 1024, 16);
    c.inputs[0] = TensorType({16, 128}, Precision::F16(), Layout::engine_left(64, 8));
    c.output = TensorType({16, 1024}, Precision::F16(), Layout::engine_output(16));
    add(c, "output-stationary left on 8 tiles, output on 16", error(IncompatibleTileGroups));
    // Eight row partitions times two inner partitions cover the 16 tiles. Because add copied the
    // case, the earlier failing entry is unaffected by this change.
    blocked_of(c).distribution = GemmDistribution::ParallelReduction{
        .row_partitions = 8, .column_partitions = 1, .inner_partitions = 2, .reduction_fan_in = 2};
    add(c, "parallel reduction skips the tile group test", {});
  }
  {
    PlanCase c = plain_gemm_case();
    // The accumulate kernel must run in accumulate mode; switching it to Initialize is a dispatch
    // mismatch.
    kernel_of(blocked_of(c).accumulate).mode = GemmKernelMode::Initialize;
    add(c, "accumulate kernel that initialises", error(DispatchMismatch));
  }
  {
    PlanCase c = plain_gemm_case();
    kernel_of(blocked_of(c).initialize).multiply = Precision::F32();
    add(c, "kernel multiplying in another precision", error(DispatchMismatch));
  }
  {
    PlanCase c = plain_gemm_case();
    // Kernel output columns must match the candidate's 64.
    kernel_of(blocked_of(c).accumulate).output_columns = 128;
    add(c, "kernel with other output columns", error(DispatchMismatch));
  }
  {
    PlanCase c = plain_gemm_case();
    blocked_of(c).initialize = TileKernelSpec::Gelu{};
    add(c, "initialise kernel that is not a product", error(DispatchMismatch));
  }
  {
    PlanCase c = plain_gemm_case();
    // All three inner-block fields are zeroed together so no kernel mismatch is reported first.
    // The failure then comes from the blocking check.
    blocked_of(c).inner_block = 0;
    kernel_of(blocked_of(c).initialize).inner_block = 0;
    kernel_of(blocked_of(c).accumulate).inner_block = 0;
    add(c, "inner block 0 everywhere", error(InvalidBlocking));
  }
  // 512 columns are 4 blocks of 128, and 512 over 4 tiles gives 128 weight columns per shard,
  // enough for one block.
  add(plain_gemm_case(128, 512, 4, 128), "128-column blocks over 512 columns", {});
  // 320 is two and a half 128-column blocks.
  add(plain_gemm_case(128, 320, 4, 128), "output columns not whole 128-column blocks", error(InvalidBlocking));
  // 384 is three whole blocks, but 384 over 4 tiles gives 96 columns per shard, below the 128
  // block.
  add(plain_gemm_case(128, 384, 4, 128), "weight columns per shard below the column block", error(InvalidBlocking));
  {
    PlanCase c = plain_gemm_case();
    c.plan.dispatch = default_dispatch(MidOperator::Gelu{});
    add(c, "product with a pointwise dispatch", error(DispatchMismatch));
  }
  add(swapped_gemm_case(), "swapped product passes", {});
  {
    PlanCase c = swapped_gemm_case();
    // Swapped operand layouts under Normal orientation no longer fit the left and right layout
    // checks.
    blocked_of(c).orientation = GemmOrientation::Normal;
    add(c, "swapped operands under Normal", error(UnsupportedGemmLayout));
  }
  add(grid_gemm_case(128), "grid product passes", {});
  add(grid_gemm_case(64), "grid weights with an empty inner shard", error(InvalidBlocking));

  // Pointwise operators.
  const OperatorCandidate gelu = format_preserving_unary_candidate(MidOperator::Gelu{}, F16_ROWS_2);
  const OperatorCandidate add_rows =
      pointwise_operator_candidate(MidOperator::Add{.options = graph::AddOptions{}}, {F16_ROWS_2, F16_ROWS_2},
                                   F16_ROWS_2);
  const TensorType rows_4x8({4, 8}, F16_ROWS_2);
  add(pointwise_case(gelu, {rows_4x8}, rows_4x8), "gelu passes", {});
  // One row over 2 tiles leaves a tile empty. Unlike the product case above, pointwise validation
  // accepts it.
  add(pointwise_case(gelu, {rows_4x8}, TensorType({1, 8}, F16_ROWS_2)), "pointwise output may leave a tile empty",
      {});
  {
    PlanCase c = pointwise_case(gelu, {rows_4x8}, rows_4x8);
    c.plan.dispatch = default_dispatch(MidOperator::Add{.options = graph::AddOptions{}});
    add(c, "gelu with the add kernel", error(DispatchMismatch));
  }
  // The second add input is sharded over 4 tiles while the rest use 2.
  add(pointwise_case(add_rows, {rows_4x8, TensorType({4, 8}, Precision::F16(), Layout::row_sharded(4))}, rows_4x8),
      "add input on another tile group", error(IncompatibleTileGroups));

  // Attention.
  const TensorFormat heads_f16{Precision::F16(), Layout::head_sharded(2)};
  const OperatorCandidate flash = pointwise_operator_candidate(
      MidOperator::FlashAttention{.options = graph::AttentionOptions{}, .accumulate = AccumulationPrecision::F32},
      {heads_f16, heads_f16, heads_f16}, TensorFormat{Precision::F32(), Layout::head_sharded(2)});
  const TensorType heads({2, 8, 16}, heads_f16);
  const TensorType heads_out({2, 8, 16}, Precision::F32(), Layout::head_sharded(2));
  add(pointwise_case(flash, {heads, heads, heads}, heads_out), "flash attention passes", {});
  {
    PlanCase c = pointwise_case(flash, {heads, heads, heads}, heads_out);
    // The dispatch kernel must match the operator's accumulation; F16 against the operator's F32
    // fails.
    c.plan.dispatch.get_if<OperatorDispatch::Pointwise>()->kernel =
        TileKernelSpec::FlashAttention{.options = graph::AttentionOptions{}, .accumulate = AccumulationPrecision::F16};
    add(c, "flash kernel accumulating otherwise", error(DispatchMismatch));
  }
  // The key is sharded over 1 head group instead of 2.
  add(pointwise_case(flash, {heads, TensorType({2, 8, 16}, Precision::F16(), Layout::head_sharded(1)), heads},
                     heads_out),
      "flash key on another tile group", error(IncompatibleTileGroups));
  add(attention_case(), "blocked attention passes", {});
  {
    PlanCase c = attention_case();
    c.plan.dispatch.get_if<OperatorDispatch::BlockedAttention>()->key_block_rows = 32;
    add(c, "key blocks of 32 rows", error(InvalidBlocking));
  }
  {
    PlanCase c = attention_case();
    // The blocked attention output must stay row-major. An engine left order is reported as
    // InvalidBlocking, not as a layout error.
    c.output.format.layout.order = ElementOrder::Engine(EngineOrder::Left());
    add(c, "attention output not row-major", error(InvalidBlocking));
  }
  {
    PlanCase c = attention_case();
    // Causal masking is rejected for the blocked attention dispatch.
    c.plan.operator_ = MidOperator::FlashAttention{.options = graph::AttentionOptions{.causal = true, .scale = {}},
                                                   .accumulate = AccumulationPrecision::F32};
    add(c, "causal blocked attention", error(InvalidBlocking));
  }
  {
    PlanCase c = attention_case();
    // Requirement and operand are removed together, so the arity check sees two of each against an
    // operator that needs three.
    c.plan.requirements.inputs.pop_back();
    c.inputs.pop_back();
    add(c, "blocked attention without values", error(OperandArity));
  }

  // Head splits.
  add(split_heads_case(), "head split passes", {});
  {
    PlanCase c = split_heads_case();
    // Only the shape changes to rank 2; the format is kept.
    c.inputs[0] = TensorType({8, 32}, c.inputs[0].format);
    add(c, "head split of a rank-2 input", error(InvalidBlocking));
  }
  {
    PlanCase c = split_heads_case();
    c.output.format.precision = Precision::F32();
    add(c, "head split changing precision", error(InvalidBlocking));
  }
  {
    PlanCase c = split_heads_case();
    // Requirement and operand are both duplicated, so the arity rejection comes from the operator
    // needing one input, not from a count mismatch.
    c.plan.requirements.inputs.push_back(c.plan.requirements.inputs[0]);
    c.inputs.push_back(c.inputs[0]);
    add(c, "head split of two inputs", error(OperandArity));
  }
  {
    PlanCase c = split_heads_case();
    c.plan.dispatch = default_dispatch(MidOperator::Gelu{});
    add(c, "head split with a pointwise dispatch", error(DispatchMismatch));
  }

  for (const auto& [c, expected] : cases) {
    // Each plan is validated against its own operand types and output; the name identifies a
    // failing case.
    EXPECT_EQ(describe(c.plan.validate(c.inputs, c.output)), describe(expected)) << c.name;
  }
}

TEST(CandidateSupportTest, RequirementsAliasingAndRelationsDecide) {
  const MidOperator add_op = MidOperator::Add{.options = graph::AddOptions{}};
  // Both inputs and the output use the F16 row-sharded format over 2 tiles.
  const OperatorCandidate add = pointwise_operator_candidate(add_op, {F16_ROWS_2, F16_ROWS_2}, F16_ROWS_2);
  const TensorShape out{4, 8};
  // Only input 1 has the output's shape; input 0 broadcasts.
  const std::vector<TensorType> broadcast{TensorType({1, 8}, F16_ROWS_2), TensorType({4, 8}, F16_ROWS_2)};
  // Shortens building a DistinctElements relation over the given operands.
  const auto relation = [](std::vector<MemoryOperand> operands) {
    return MemoryRelation::DistinctElements(std::move(operands));
  };
  using MO = MemoryOperand;

  struct Case {
    const char* name;
    OperatorCandidate candidate;
    std::vector<TensorType> inputs;
    bool expected;
  };
  // In these cases aliasing must name an input that exists and whose shape equals the output's.
  // With input 0 broadcasting, only input 1 fits.
  std::vector<Case> cases{
      {"fresh output", add, broadcast, true},
      {"three inputs for two requirements", add, {broadcast[1], broadcast[1], broadcast[1]}, false},
      {"input formats are not compared",
       add,
       {TensorType({1, 8}, Precision::F32(), Layout::row_major(TensorTiling::replicated(1))),
        TensorType({4, 8}, Precision::F8F143(2), Layout::engine_left(64, 3))},
       true},
      {"input shape the layout rejects", add, {TensorType({8}, F16_ROWS_2), broadcast[1]}, false},
      {"may alias an empty list", add.with_output_aliasing(OutputAliasing::MayAliasInputs({})), broadcast, false},
      {"may alias 0 or 1, only 1 fits", add.with_output_aliasing(OutputAliasing::MayAliasInputs({0, 1})), broadcast,
       true},
      {"may alias 0 alone, which does not fit", add.with_output_aliasing(OutputAliasing::MayAliasInputs({0})),
       broadcast, false},
      {"must alias 1", add.with_output_aliasing(OutputAliasing::MustAliasInput(1)), broadcast, true},
      {"must alias 2 of two inputs", add.with_output_aliasing(OutputAliasing::MustAliasInput(2)), broadcast, false},
      {"relation of one operand", add.with_memory_relation(relation({MO::Output()})), broadcast, false},
      {"relation naming input 2 of two", add.with_memory_relation(relation({MO::Output(), MO::Input(2)})), broadcast,
       false},
      {"relation naming the output twice", add.with_memory_relation(relation({MO::Output(), MO::Output()})),
       broadcast, false},
      {"relation of output and input 0", add.with_memory_relation(relation({MO::Output(), MO::Input(0)})), broadcast,
       true},
      {"trial plan that fails validation", add.with_dispatch(default_dispatch(MidOperator::Gelu{})), broadcast,
       false},
  };
  {
    OperatorCandidate misaligned = add;
    // 12 is not a power of two, so the output requirement is rejected.
    misaligned.output.alignment = 12;
    cases.push_back({"output alignment not a power of two", misaligned, broadcast, false});
  }
  for (const Case& c : cases) {
    // supports takes the operand types and only the output shape; it builds the output format from
    // the candidate.
    EXPECT_EQ(c.candidate.supports(c.inputs, out), c.expected) << c.name;
  }

  // Catalogue products: the weights' columns per shard must cover a column block.
  const OperatorCandidate wide = engine_gemm_operator_candidate(Precision::F16(), 64, 16, 128, 4);
  const std::vector<TensorType> operands{TensorType({8, 128}, F16_ROWS_2), TensorType({128, 512}, F16_ROWS_2)};
  EXPECT_TRUE(wide.supports(operands, TensorShape{8, 512}));
  const std::vector<TensorType> narrow{TensorType({8, 128}, F16_ROWS_2), TensorType({128, 256}, F16_ROWS_2)};
  EXPECT_FALSE(wide.supports(narrow, TensorShape{8, 256}));
}

TEST(ShardExtentTest, RegularAndMaximumExtents) {
  // Builds a row-major tensor on the given tiles and axes. The expected extents follow the padded
  // shape passed separately, not this tensor's own [1, 1] shape.
  const auto rows_tiled = [](std::vector<AxisTiling> axes, std::uint16_t tiles) {
    return TensorType({1, 1}, Precision::F16(), Layout::row_major(TensorTiling{tiles, 1, std::move(axes)}));
  };
  const auto on_axis_0 = [](std::uint16_t partitions, std::uint32_t block) {
    return AxisTiling(TensorAxis::FromStart(0), partitions, block, Padding::Zero);
  };
  using Result = std::expected<std::uint32_t, OperatorPlanError>;
  // Shared result for every case expected to be rejected as InvalidBlocking.
  const Result invalid = std::unexpected(OperatorPlanError::InvalidBlocking);
  struct Case {
    const char* name;
    TensorType tensor;
    TensorShape padded;
    std::size_t axis;
    Result regular;
    Result maximum;
  };
  // The regular extent is the padded axis divided by the partitions. The maximum is the largest
  // shard once whole blocks are dealt out. For 240 over 4 partitions of 16, regular is 60 and the
  // 15 blocks give at most 4 per partition, 64.
  const std::vector<Case> cases{
      {"256 over 4 partitions of 16", rows_tiled({on_axis_0(4, 16)}, 4), {256, 8}, 0, 64u, 64u},
      {"240 spreads 15 blocks unevenly", rows_tiled({on_axis_0(4, 16)}, 4), {240, 8}, 0, 60u, 64u},
      {"block larger than the even share", rows_tiled({on_axis_0(4, 32)}, 4), {64, 8}, 0, 32u, 32u},
      {"untiled axis", rows_tiled({on_axis_0(4, 16)}, 4), {256, 24}, 1, 24u, 24u},
      {"FromEnd resolves against the padded rank",
       rows_tiled({AxisTiling(TensorAxis::FromEnd(1), 2, 8, Padding::Zero)}, 2), {256, 24}, 1, 12u, 16u},
      // Every applying tiling divides the regular extent; the maximum follows the first.
      {"two tilings on one axis", rows_tiled({on_axis_0(2, 8), on_axis_0(4, 16)}, 8), {256, 8}, 0, 32u, 128u},
      {"partition product beyond 32 bits",
       rows_tiled({on_axis_0(65535, 1), on_axis_0(65535, 1), on_axis_0(2, 1)}, 1), {256, 8}, 0, invalid, 1u},
      {"zero partitions", rows_tiled({on_axis_0(0, 16)}, 4), {256, 8}, 0, invalid, invalid},
      {"zero block size", rows_tiled({on_axis_0(4, 0)}, 4), {256, 8}, 0, invalid, invalid},
      {"axis outside the shape", rows_tiled({on_axis_0(4, 16)}, 4), {256, 8}, 2, invalid, invalid},
  };
  for (const Case& c : cases) {
    // Both functions run on every case so their agreement and their differences are checked side
    // by side.
    EXPECT_EQ(padded_axis_shard_extent(c.tensor, c.padded, c.axis), c.regular) << c.name;
    EXPECT_EQ(maximum_padded_axis_shard_extent(c.tensor, c.padded, c.axis), c.maximum) << c.name;
  }
}

TEST(ShardExtentTest, EmptyShards) {
  // Four partitions of 16-row blocks on axis 0 over 4 tiles.
  const Layout four_blocks_of_16 =
      Layout::row_major(TensorTiling{4, 1, {AxisTiling(TensorAxis::FromStart(0), 4, 16, Padding::Zero)}});
  // 2 blocks for 4 partitions.
  EXPECT_TRUE(layout_has_empty_shards(four_blocks_of_16, TensorShape{32, 3}));
  // layout_shards_are_nonempty gives the opposite answer on the same tensor.
  EXPECT_FALSE(layout_shards_are_nonempty(TensorType({32, 3}, Precision::F16(), four_blocks_of_16)));
  // 64 rows make exactly 4 blocks, one per partition.
  EXPECT_FALSE(layout_has_empty_shards(four_blocks_of_16, TensorShape{64, 3}));
  EXPECT_TRUE(layout_shards_are_nonempty(TensorType({64, 3}, Precision::F16(), four_blocks_of_16)));
  // Padding to whole blocks counts: 49 pads to 64, 4 blocks.
  EXPECT_FALSE(layout_has_empty_shards(four_blocks_of_16, TensorShape{49, 3}));
  // A layout that does not apply leaves every question of emptiness open: empty.
  EXPECT_TRUE(layout_has_empty_shards(four_blocks_of_16, TensorShape{}));
  // The tensor form agrees on the rank-0 shape and reports shards as not nonempty.
  EXPECT_FALSE(layout_shards_are_nonempty(TensorType(TensorShape{}, Precision::F16(), four_blocks_of_16)));
}

}  // namespace
