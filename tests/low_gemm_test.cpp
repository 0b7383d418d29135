// Unit tests of the blocked matrix-product lowerings on hand-built plans:
// resident weights, replicas and receive buffers, right-block staging, the
// gathered deferred left operand, the interleaved capacity and staging
// decision, the streamed form, the staging-class regression and the plan
// checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "low/lower/blocked_gemm.hpp"
#include "low/lower/gemm_operands.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;
using mid::MemoryClass;
using mid::Precision;

// Operation id given to the product's only operation; every provenance check below expects it back
// as the source.
constexpr std::uint32_t GEMM_SOURCE = 7;
// Value ids 0, 1 and 2 match positions in Product::values, because graph_of numbers each value by
// its index.
constexpr MidValueId LEFT = MidValueId::from_index(0);
constexpr MidValueId RIGHT = MidValueId::from_index(1);
constexpr MidValueId OUTPUT = MidValueId::from_index(2);

// ---- Layouts ---------------------------------------------------------------------

mid::AxisTiling from_end(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block = 1) {
  // Axes count from the end, so for a matrix axis 1 is the columns and axis 2 the rows;
  // `partitions` pieces of `block` elements each, padded with zeros.
  return mid::AxisTiling(mid::TensorAxis::FromEnd(axis), partitions, block, mid::Padding::Zero);
}

// Row-major storage of the given tiling.
mid::Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<mid::AxisTiling> axes,
                      MemoryClass memory_class = MemoryClass::Pavo21Standard) {
  // The memory class is set after construction, so every layout built here is Pavo21Standard
  // unless a caller passes another class.
  mid::Layout layout = mid::Layout::row_major(mid::TensorTiling{tile_count, replicas, std::move(axes)});
  layout.memory_class = memory_class;
  return layout;
}

// Rows split over `tiles` tiles.
mid::Layout by_rows(std::uint16_t tiles) { return row_major(tiles, 1, {from_end(2, tiles)}); }

// The whole tensor on every one of `tiles` tiles.
mid::Layout everywhere(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Pavo21Standard) {
  // Replicas equal the tile count and no axis is split, so each tile holds a full copy.
  return row_major(tiles, tiles, {}, memory_class);
}

// ---- Hand-built products ---------------------------------------------------------

// A product of value 0 (left) and value 1 (right) into value 2, with any
// further values placed after them; the plan's requirements take each
// operand's own format.
struct Product {
  // Tile count used both to create the lowering state and to make one work list per tile.
  std::uint16_t tiles = 1;
  // Indices 0, 1 and 2 must be present; graph_of gives value i the id mv(i), so any extra value
  // (index 3 onward) has no producer and only adds canonical shards.
  std::vector<mid::TensorType> values;  // left, right, output, then extra values
  // Both block sizes go into the dispatch unchanged; the plan checks reject zero and sizes that
  // split an extent into partial blocks.
  std::uint32_t inner_block = 64;
  std::uint32_t output_column_block = 64;
  // Goes into both kernel specs; the tests show the weights' memory class can still override it.
  mid::GemmWeightLoad planned_weights = mid::GemmWeightLoad::Standard;
  // Only the right operand's requirement carries the staging choice and the access tail.
  mid::LocalOperandStaging local_staging = mid::LocalOperandStaging::Direct;
  std::uint32_t access_tail = 0;
  mid::GemmOrientation orientation = mid::GemmOrientation::Normal;
  mid::GemmDistribution distribution = mid::GemmDistribution::OutputStationary{};
};

// Each operand requirement takes the value's own format with 32 as its second argument; the output
// is Fresh with no memory relations. The resident test compares every kernel run's requirements to
// this result.
mid::OperatorRequirements requirements_of(const Product& product) {
  return mid::OperatorRequirements{
      .inputs = {mid::OperandRequirement(product.values[0].format, 32),
                 mid::OperandRequirement(product.values[1].format, 32)
                     .with_access_tail(product.access_tail)
                     .with_local_staging(product.local_staging)},
      .output = mid::OperandRequirement(product.values[2].format, 32),
      .output_aliasing = mid::OutputAliasing::Fresh(),
      .memory_relations = {}};
}

// The initialise and accumulate specs differ only in kernel mode, and both carry the planned
// weight load.
mid::OperatorDispatch::BlockedGemm dispatch_of(const Product& product) {
  return mid::OperatorDispatch::BlockedGemm{
      .initialize = gemm_spec(mid::GemmKernelMode::Initialize, product.planned_weights),
      .accumulate = gemm_spec(mid::GemmKernelMode::Accumulate, product.planned_weights),
      .inner_block = product.inner_block,
      .output_column_block = product.output_column_block,
      .orientation = product.orientation,
      .distribution = product.distribution};
}

mid::MidOperation operation_of(const Product& product) {
  // One F16 product with F32 accumulation, used both as the operation kind and inside its operator
  // plan.
  const mid::MidOperator op = mid::MidOperator::Gemm{graph::GemmOptions{}, Precision::F16(),
                                                     mid::AccumulationPrecision::F32};
  // No exchanges, deferred output or deferred inputs are planned, so any phase or gather seen
  // after lowering is added by the lowering itself.
  return mid::MidOperation{
      .source = graph::OperationId::from_index(GEMM_SOURCE),
      .inputs = {LEFT, RIGHT},
      .results = {OUTPUT},
      .kind = op,
      .operator_plan = mid::OperatorPlan{.operator_ = op,
                                         .dispatch = dispatch_of(product),
                                         .requirements = requirements_of(product),
                                         .exchange = {},
                                         .deferred_output = std::nullopt,
                                         .deferred_inputs = {}},
      .conversion_plan = std::nullopt,
      .estimated_cycles = 0,
      .memory = {}};
}

mid::MidGraph graph_of(const Product& product) {
  mid::MidGraph graph;
  // Each value uses its index for the mid id, the graph value id and the final field alike.
  for (std::uint32_t i = 0; i < product.values.size(); ++i) {
    graph.values.push_back(mid::MidValue{mv(i), product.values[i], graph::ValueId::from_index(i), mv(i)});
  }
  // A one-operation graph whose only output is value 2.
  graph.operations = {operation_of(product)};
  graph.outputs = {OUTPUT};
  return graph;
}

// The state and work lists after lowering the product's operation.
struct Lowered {
  // Kept after lowering so tests can look at shards, phases, copies and kernel runs.
  low::LoweringState state;
  std::vector<TileWorkList> tiles;
  // Not asserted here, so error cases can compare it directly.
  std::expected<void, LowLoweringError> result;
};

// Lowers the product through the operator dispatch, after `prepare` has
// adjusted the fresh state (deferrals, for instance).
Lowered lower(const Product& product, const std::function<void(low::LoweringState&)>& prepare = {}) {
  const mid::MidGraph graph = graph_of(product);
  // The state creates canonical shards for every value before `prepare` runs.
  auto state = low::LoweringState::create(graph, product.tiles);
  EXPECT_TRUE(state) << display_text(state.error());
  // Runs before lower_operator, so deferrals and filler shards already appear in the state the
  // lowering reads.
  if (prepare) prepare(*state);
  std::vector<TileWorkList> tiles = work_lists(product.tiles);
  // Only operation 0 exists; it is lowered straight through the operator dispatch, not the whole
  // pipeline.
  auto result = low::lower_operator(*state, graph.operations[0], tiles);
  return Lowered{std::move(*state), std::move(tiles), std::move(result)};
}

const low::KernelRun& run_of(const Lowered& lowered, TileWork item) {
  // A kernel work item stores an index into state.kernel_runs; at() throws instead of reading past
  // the end.
  return lowered.state.kernel_runs.at(item.kernel()->index());
}

// A tile's work in short: X exchange, C copy, I / A a GEMM run initialising or
// accumulating, followed by "i" when its weights load Interleaved.
std::string summary(const Lowered& lowered, const TileWorkList& list) {
  std::string out;
  // Items appear in work-list order, separated by single spaces, e.g. "X C I I X A A".
  for (const TileWork item : list.work) {
    if (!out.empty()) out += ' ';
    switch (item.kind()) {
      case TileWork::Kind::Exchange: out += 'X'; break;
      case TileWork::Kind::LocalCopy: out += 'C'; break;
      case TileWork::Kind::Kernel: {
        const auto& gemm = gemm_of(run_of(lowered, item));
        out += gemm.mode == mid::GemmKernelMode::Initialize ? 'I' : 'A';
        if (gemm.weights == mid::GemmWeightLoad::Interleaved) out += 'i';
        break;
      }
      // Any other kind shows as '?', which no expected string contains.
      default: out += '?';
    }
  }
  return out;
}

// Only kernel items are kept and their order is preserved, so index i is the i-th run on that
// tile.
std::vector<const low::KernelRun*> runs_on(const Lowered& lowered, std::uint16_t tile) {
  std::vector<const low::KernelRun*> runs;
  for (const TileWork item : lowered.tiles.at(tile).work) {
    if (item.kind() == TileWork::Kind::Kernel) runs.push_back(&run_of(lowered, item));
  }
  return runs;
}

// The extents' (start, physical end) on the last axis.
std::pair<std::uint32_t, std::uint32_t> last_range(const ShardView& view) {
  // Uses the physical end, so a padded extent reports its padded bound.
  return {view.extents.back().start, view.extents.back().physical_end};
}

// ---- Resident weights ------------------------------------------------------------

// 2 tiles, 8 rows each; right [192, 128] replicated on both tiles in
// RightBlocked(64) order; 3 inner blocks and 2 column blocks of 64.
Product resident_product(MemoryClass weights_memory, mid::GemmWeightLoad planned) {
  // Inner extent 192 and block 64 give 3 inner blocks; 128 columns in blocks of 64 give 2 column
  // blocks, so each tile has 6 runs.
  return Product{.tiles = 2,
                 .values = {f16({16, 192}, mid::Layout::engine_left(64, 2)),
                            f16({192, 128}, mid::Layout::engine_right_blocked_storage(64, 64, 1, 1, 2, weights_memory)),
                            f16({16, 128}, mid::Layout::engine_output(2))},
                 .planned_weights = planned};
}

TEST(BlockedGemm, ResidentBlockedWeightsRunInPlaceWithOneInitializePerOutputBlock) {
  // One row per weight memory class and planned load, with the work summary expected on both
  // tiles.
  struct Case {
    std::string name;
    MemoryClass weights_memory;
    mid::GemmWeightLoad planned;
    std::string work;  // on each tile
  };
  const std::vector<Case> cases{
      {"interleaved weights load Interleaved", MemoryClass::Pavo21Interleaved, mid::GemmWeightLoad::Standard,
       "Ii Ii Ai Ai Ai Ai"},
      {"standard weights load Standard", MemoryClass::Pavo21Standard, mid::GemmWeightLoad::Standard,
       "I I A A A A"},
      {"standard weights planned Interleaved still load Standard", MemoryClass::Pavo21Standard,
       mid::GemmWeightLoad::Interleaved, "I I A A A A"},
  };
  for (const Case& c : cases) {
    const Lowered lowered = lower(resident_product(c.weights_memory, c.planned));
    ASSERT_TRUE(lowered.result) << c.name << ": " << display_text(lowered.result.error());
    // With a full right copy on every tile, neither exchanges nor local copies are needed.
    EXPECT_TRUE(lowered.state.phases.empty()) << c.name;
    EXPECT_TRUE(lowered.state.local_copies.empty()) << c.name;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      EXPECT_EQ(summary(lowered, lowered.tiles[tile]), c.work) << c.name << ", tile " << tile;
      // canonical[value][tile] is that value's own shard on the tile; each run must read and write
      // these shards directly.
      const LowShardId left = lowered.state.canonical[LEFT.index()][tile];
      const LowShardId right = lowered.state.canonical[RIGHT.index()][tile];
      const LowShardId output = lowered.state.canonical[OUTPUT.index()][tile];
      const auto runs = runs_on(lowered, tile);
      for (std::size_t i = 0; i < runs.size(); ++i) {
        // Runs are ordered inner block first: i = 0, 1 cover inner 0 with columns 0 and 64, i = 2,
        // 3 inner 64, i = 4, 5 inner 128, so run 3 reads inner 64..128, columns 64..128.
        const std::uint32_t inner = static_cast<std::uint32_t>(i / 2) * 64;
        const std::uint32_t column = static_cast<std::uint32_t>(i % 2) * 64;
        const low::KernelRun& run = *runs[i];
        ASSERT_EQ(run.inputs().size(), 2u);
        ASSERT_EQ(run.inputs()[0].views.size(), 1u);
        ASSERT_EQ(run.inputs()[1].views.size(), 1u);
        const ShardView& left_view = run.inputs()[0].views[0];
        const ShardView& right_view = run.inputs()[1].views[0];
        EXPECT_EQ(left_view.shard, left);
        EXPECT_EQ(last_range(left_view), std::pair(inner, inner + 64));
        EXPECT_EQ(right_view.shard, right);
        // Extent fields are (axis, start, end, physical end); the right view's row axis covers
        // exactly the inner block.
        EXPECT_EQ(right_view.extents[0], (ShardExtent{0, inner, inner + 64, inner + 64}));
        EXPECT_EQ(last_range(right_view), std::pair(column, column + 64));
        EXPECT_EQ(run.output().shard, output);
        EXPECT_EQ(last_range(run.output()), std::pair(column, column + 64));
        // Each run is tagged as an operator kernel of the output value.
        EXPECT_EQ(run.provenance(),
                  (low::WorkProvenance{graph::OperationId::from_index(GEMM_SOURCE), OUTPUT,
                                       low::WorkReason::OperatorKernel{}}));
        // The run keeps the operator's requirements unchanged.
        EXPECT_EQ(run.requirements(),
                  low::KernelRequirements(low::KernelRequirements::Operator{
                      requirements_of(resident_product(c.weights_memory, c.planned))}));
      }
    }
  }
}

TEST(BlockedGemm, LowersThroughTheCallTableAndAZeroInnerExtentAppendsNothing) {
  Product product = resident_product(MemoryClass::Pavo21Interleaved, mid::GemmWeightLoad::Standard);
  // The full pipeline reaches the same lowering: 2 tiles times 3 inner blocks times 2 column
  // blocks gives 12 runs.
  const auto program = low::lower_to_tiles(graph_of(product), mid::PipelineConfig(2));
  ASSERT_TRUE(program) << display_text(program.error());
  EXPECT_EQ(program->kernel_runs.size(), 12u);

  // An inner extent of 0 gives no inner blocks, so no runs; this is accepted, not rejected.
  product.values[0] = f16({16, 0}, mid::Layout::engine_left(64, 2));
  product.values[1] = f16({0, 128}, mid::Layout::engine_right_blocked_storage(64, 64, 1, 1, 2,
                                                                                  MemoryClass::Pavo21Interleaved));
  const Lowered empty = lower(product);
  ASSERT_TRUE(empty.result) << display_text(empty.result.error());
  EXPECT_TRUE(empty.state.kernel_runs.empty());
  // Each work list keeps its tile number and stays empty.
  EXPECT_EQ(empty.tiles, (std::vector{TileWorkList{0, {}}, TileWorkList{1, {}}}));
}

// ---- Replicas and receive buffers ------------------------------------------------

TEST(BlockedGemm, RemoteRightBlocksTravelFromTheFirstReplicaIntoOneReceiveBufferPerTile) {
  // Right [128, 64] replicated on tiles 0 and 1 only; outputs on tiles 0..3.
  const Product product{.tiles = 4,
                        .values = {f16({32, 128}, by_rows(4)), f16({128, 64}, everywhere(2)),
                                   f16({32, 64}, by_rows(4))}};
  // Left [32, 128] by rows gives 8 rows per tile; 64 columns make a single column block, and 128
  // inner rows make two inner blocks of 64.
  const Lowered lowered = lower(product);
  ASSERT_TRUE(lowered.result) << display_text(lowered.result.error());
  // One canonical right shard on each of tiles 0 and 1.
  const std::vector<LowShardId>& right = lowered.state.canonical[RIGHT.index()];

  // One receive buffer for each of tiles 2 and 3, made in the first inner block.
  const std::size_t canonical_count = lowered.state.shards.size() - 2;
  const LowShardId buffer2 = sid(static_cast<std::uint32_t>(canonical_count));
  const LowShardId buffer3 = sid(static_cast<std::uint32_t>(canonical_count + 1));
  for (const auto& [buffer, tile] : {std::pair{buffer2, 2}, std::pair{buffer3, 3}}) {
    const low::LowShard& shard = lowered.state.shards[buffer.index()];
    EXPECT_EQ(shard.tile, tile);
    EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
    EXPECT_EQ(shard.tensor_type, product.values[1]);
    // A buffer holds one 64 x 64 inner block, not the whole [128, 64] right value, and the second
    // inner block reuses it.
    EXPECT_EQ(shard.extents, (std::vector{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, 64, 64}}));
  }

  // One exchange phase per inner block.
  ASSERT_EQ(lowered.state.phases.size(), 2u);
  for (std::uint32_t inner = 0; inner < 2; ++inner) {
    const low::ExchangePhase& phase = lowered.state.phases[inner];
    EXPECT_EQ(phase.provenance, (low::WorkProvenance{graph::OperationId::from_index(GEMM_SOURCE), RIGHT,
                                                     low::WorkReason::OperatorInput{1}}));
    ASSERT_EQ(phase.transfers.size(), 1u);
    // Although tile 1 also has a replica, the source is always the copy on tile 0.
    EXPECT_EQ(phase.transfers[0].source.shard, right[0]);
    // For inner = 1 the sent rows are 64..128.
    EXPECT_EQ(phase.transfers[0].source.extents[0], (ShardExtent{0, inner * 64, inner * 64 + 64, inner * 64 + 64}));
    // One transfer reaches both receiving tiles at once.
    EXPECT_EQ(phase.transfers[0].destinations,
              (std::vector{low::full_view(lowered.state, buffer2), low::full_view(lowered.state, buffer3)}));
  }
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    // Every tile gets each phase's exchange item before that block's run, including tiles 0 and 1,
    // which read in place.
    EXPECT_EQ(summary(lowered, lowered.tiles[tile]), "X I X A") << tile;
    // Tiles 0 and 1 read their own replica; tiles 2 and 3 read their receive buffer.
    const LowShardId read = tile < 2 ? right[tile] : (tile == 2 ? buffer2 : buffer3);
    for (const low::KernelRun* run : runs_on(lowered, tile)) EXPECT_EQ(run->inputs()[1].views[0].shard, read);
  }
  EXPECT_TRUE(lowered.state.local_copies.empty());
}

// ---- Staging of right blocks on their tile ----------------------------------------

TEST(BlockedGemm, RightBlocksOnTheirTileAreReadInPlaceOrPackedSpanBySpan) {
  // One tile; left [2, 4], right [4, C] row-major; inner blocks of 2 rows.
  struct Case {
    std::string name;
    // With 8 columns a 2 x 4 block spans two separate rows; with 4 columns its rows touch and form
    // one span.
    std::uint32_t right_columns;  // 8: a column block of 4 is 2 spans; 4: one span
    Precision precision;
    mid::LocalOperandStaging staging;
    // Holds the staging class expected, or nothing when the block is read in place.
    std::optional<MemoryClass> staged;  // none: read in place
  };
  const std::vector<Case> cases{
      {"two spans in F16 go to the interleaved region", 8, Precision::F16(), mid::LocalOperandStaging::Direct,
       MemoryClass::Pavo21Interleaved},
      {"two spans in F32 stay in standard memory", 8, Precision::F32(), mid::LocalOperandStaging::Direct,
       MemoryClass::Pavo21Standard},
      {"one span with Direct is read in place", 4, Precision::F16(), mid::LocalOperandStaging::Direct,
       std::nullopt},
      {"one span with MatchRemote is read in place without interleaved staging", 4, Precision::F16(),
       mid::LocalOperandStaging::MatchRemote, std::nullopt},
  };
  for (const Case& c : cases) {
    // Every value is an untiled row-major tensor on the single tile, with the case's precision.
    const auto type = [&](std::vector<std::uint32_t> shape) {
      return mid::TensorType(graph::TensorShape(std::move(shape)), c.precision, row_major(1, 1, {}));
    };
    const Product product{.tiles = 1,
                          .values = {type({2, 4}), type({4, c.right_columns}), type({2, c.right_columns})},
                          .inner_block = 2,
                          .output_column_block = 4,
                          .local_staging = c.staging};
    const Lowered lowered = lower(product);
    ASSERT_TRUE(lowered.result) << c.name << ": " << display_text(lowered.result.error());
    EXPECT_TRUE(lowered.state.phases.empty()) << c.name;
    // Column block of 4, so 8 columns give 2 blocks and 4 columns give 1.
    const std::uint32_t column_blocks = c.right_columns / 4;
    // The "i" suffix appears only when staging lands in interleaved memory; F32 staging in
    // standard memory has none.
    const std::string weights = c.staged == MemoryClass::Pavo21Interleaved ? "i" : "";
    std::string expected;
    // Inner block 0 initialises and block 1 accumulates; within each, all copies come before the
    // runs, e.g. "C C C C Ii Ii C C C C Ai Ai" for two F16 spans.
    for (const char mode : {'I', 'A'}) {
      // Two copies, one per block row, for each staged column block.
      for (std::uint32_t block = 0; block < column_blocks; ++block) expected += c.staged ? "C C " : "";
      for (std::uint32_t block = 0; block < column_blocks; ++block) expected += std::string(1, mode) + weights + " ";
    }
    // Drops the trailing space left by the last run.
    expected.pop_back();
    EXPECT_EQ(summary(lowered, lowered.tiles[0]), expected) << c.name;
    if (!c.staged) {
      // Read in place: only the three canonical shards exist.
      EXPECT_EQ(lowered.state.shards.size(), 3u) << c.name;
      continue;
    }

    // Per (inner block, column block) one staging shard: the first of a
    // column block a LocalCopy, later ones Aliases of it; rows of 4 elements
    // packed from offset 0.
    const std::uint32_t element = static_cast<std::uint32_t>(c.precision.bytes());
    const std::uint32_t row = 4 * element;
    // 2 inner blocks times 2 column blocks give 4 staging shards, ids 3..6.
    ASSERT_EQ(lowered.state.shards.size(), 3u + 4u) << c.name;
    std::size_t copy = 0;
    for (std::uint32_t inner = 0; inner < 2; ++inner) {
      for (std::uint32_t block = 0; block < 2; ++block) {
        // Staging shards are ordered inner block first, so inner 1, block 0 is sid(5).
        const LowShardId staging = sid(3 + inner * 2 + block);
        const low::LowShard& shard = lowered.state.shards[staging.index()];
        EXPECT_EQ(shard.tensor_type.format.layout.memory_class, *c.staged) << c.name;
        // Inner block 1 aliases block 0's shard for the same column block, so both inner blocks
        // reuse one storage.
        EXPECT_EQ(shard.definition, inner == 0 ? ShardDefinition(ShardDefinition::LocalCopy{sid(1)})
                                               : ShardDefinition(ShardDefinition::Alias{sid(3 + block)}))
            << c.name;
        EXPECT_EQ(shard.extents, (std::vector{ShardExtent{0, inner * 2, inner * 2 + 2, inner * 2 + 2},
                                              ShardExtent{1, block * 4, block * 4 + 4, block * 4 + 4}}))
            << c.name;
        // Copies are numbered in creation order over all staging shards, two per shard.
        for (std::uint32_t r = 0; r < 2; ++r, ++copy) {
          // Source row inner*2 + r of the 8-wide right value, starting at column block*4; e.g.
          // F16, inner 1, r 1, block 1 gives ((2 + 1) * 8 + 4) * 2 = 56.
          const std::uint32_t source = ((inner * 2 + r) * 8 + block * 4) * element;
          EXPECT_EQ(lowered.state.local_copies.at(copy),
                    (low::LocalCopy{sid(1), source, staging, r * row, row, low::LocalCopyPattern::Contiguous{}}))
              << c.name;
        }
      }
    }
  }
}

// One tile; left [2, R, 2] and right [2, 2, 64] row-major, so the right block
// of one inner row over both batch matrices is two spans of 128 bytes; value
// 3 fills the interleaved region of the tile with `filler_rows` x 64 F16
// elements.
Product batched_product(std::uint32_t filler_rows) {
  // Inner block 1 over an inner extent of 2 gives two inner blocks, each a row of 64 F16 elements
  // (128 bytes) from each of the two batch matrices.
  return Product{.tiles = 1,
                 .values = {f16({2, 4, 2}, row_major(1, 1, {})), f16({2, 2, 64}, row_major(1, 1, {})),
                            f16({2, 4, 64}, row_major(1, 1, {})),
                            f16({filler_rows, 64}, everywhere(1, MemoryClass::Pavo21Interleaved))},
                 .inner_block = 1,
                 .output_column_block = 64,
                 .local_staging = mid::LocalOperandStaging::MatchRemote};
}

TEST(BlockedGemm, LaterStagingShardsKeepTheFirstStagingShardsMemoryClass) {
  // 425,600 filler bytes: the first staging (256 bytes) fits, a second would not.
  const Product product = batched_product(3325);
  const Lowered lowered = lower(product);
  ASSERT_TRUE(lowered.result) << display_text(lowered.result.error());
  // Four canonical shards plus one staging shard per inner block, ids 4 and 5.
  ASSERT_EQ(lowered.state.shards.size(), 6u);
  const low::LowShard& first = lowered.state.shards[4];
  const low::LowShard& second = lowered.state.shards[5];
  EXPECT_EQ(first.definition, ShardDefinition(ShardDefinition::LocalCopy{sid(1)}));
  EXPECT_EQ(second.definition, ShardDefinition(ShardDefinition::Alias{sid(4)}));
  EXPECT_EQ(first.tensor_type.format.layout.memory_class, MemoryClass::Pavo21Interleaved);
  // The alias keeps the first shard's whole type, interleaved class included, even though it would
  // not fit on its own.
  EXPECT_EQ(second.tensor_type, first.tensor_type);
  // Each inner block copies two spans, one per batch matrix, before its run.
  EXPECT_EQ(summary(lowered, lowered.tiles[0]), "C C Ii C C Ai");
  EXPECT_EQ(lowered.state.local_copies,
            (std::vector<low::LocalCopy>{{sid(1), 0, sid(4), 0, 128, low::LocalCopyPattern::Contiguous{}},
                                         {sid(1), 256, sid(4), 128, 128, low::LocalCopyPattern::Contiguous{}},
                                         {sid(1), 128, sid(5), 0, 128, low::LocalCopyPattern::Contiguous{}},
                                         {sid(1), 384, sid(5), 128, 128, low::LocalCopyPattern::Contiguous{}}}));
  // The second inner block alone would no longer choose interleaved staging.
  const auto again = low::use_uniform_interleaved_gemm_staging(
      lowered.state, lowered.state.canonical[OUTPUT.index()], lowered.state.canonical[RIGHT.index()], {0, 64},
      {0, 1}, 0);
  EXPECT_EQ(again, false);

  // Placement accepts the alias: both shards share one interleaved storage.
  const auto program = low::lower_to_tiles(graph_of(product), mid::PipelineConfig(1));
  ASSERT_TRUE(program) << display_text(program.error());
  const auto placement = place::place(*program);
  ASSERT_TRUE(placement) << debug_text(placement.error());
  // Placement gives the alias the same address as the shard it aliases.
  EXPECT_EQ(placement->shard_addresses.at(sid(4)), placement->shard_addresses.at(sid(5)));

  // With room for both, the second staging also sits in the interleaved region.
  const Lowered roomy = lower(batched_product(8));
  ASSERT_TRUE(roomy.result);
  EXPECT_EQ(summary(roomy, roomy.tiles[0]), "C C Ii C C Ai");
}

// ---- Deferred left operand --------------------------------------------------------

// Value 0 (left, [16, 128] by rows over 2 tiles) is a deferred rearrangement of
// value 3 (columns 0..64 on tile 0, 64..128 on tile 1); right [128, 64] split
// in two column blocks of 32, one per tile; two inner blocks of 64.
Product deferred_product(std::uint32_t source_rows) {
  // Each tile has 8 left rows; left inner block 0 comes from value 3's tile-0 columns and block 1
  // from its tile-1 columns.
  return Product{.tiles = 2,
                 .values = {f16({16, 128}, by_rows(2)), f16({128, 64}, row_major(2, 1, {from_end(1, 2, 32)})),
                            f16({16, 64}, by_rows(2)), f16({source_rows, 128}, row_major(2, 1, {from_end(1, 2, 64)}))},
                 .output_column_block = 32};
}

void defer_left(low::LoweringState& state) {
  // Maps left to value 3 and marks left's shards unmaterialized, so the lowering must build left
  // from value 3 rather than read it.
  state.deferred_conversions[LEFT] = mv(3);
  for (const LowShardId id : state.canonical[LEFT.index()]) {
    state.shards[id.index()].definition = ShardDefinition::Unmaterialized{};
  }
}

TEST(BlockedGemm, ADeferredLeftOperandIsGatheredOncePerTileAndInnerBlock) {
  // 16 source rows cover the 8 left rows on each tile.
  const Lowered lowered = lower(deferred_product(16), defer_left);
  ASSERT_TRUE(lowered.result) << display_text(lowered.result.error());
  const low::LoweringState& state = lowered.state;
  const std::vector<LowShardId>& source = state.canonical[3];
  const std::vector<LowShardId>& right = state.canonical[RIGHT.index()];

  // Gather buffers: one per tile and inner block.
  std::vector<LowShardId> gathers;
  for (const low::LowShard& shard : state.shards) {
    // Right receive buffers have right's type, so matching left's type keeps only the gather
    // buffers.
    const bool left_typed = shard.tensor_type == deferred_product(16).values[0];
    if (shard.definition.is<ShardDefinition::ExchangeStaging>() && left_typed) {
      gathers.push_back(shard.id);
    }
  }
  // 2 tiles times 2 inner blocks; found in creation order, inner block first.
  ASSERT_EQ(gathers.size(), 4u);
  for (std::size_t i = 0; i < gathers.size(); ++i) {
    const std::uint32_t inner = static_cast<std::uint32_t>(i / 2) * 64;
    const std::uint16_t tile = static_cast<std::uint16_t>(i % 2);
    const low::LowShard& gather = state.shards[gathers[i].index()];
    EXPECT_EQ(gather.tile, tile);
    // A gather covers its tile's 8 rows and one 64-column inner block.
    EXPECT_EQ(gather.extents, (std::vector{ShardExtent{0, tile * 8u, tile * 8u + 8, tile * 8u + 8},
                                           ShardExtent{1, inner, inner + 64, inner + 64}}));
    // Both column blocks on the tile read the same gathered view.
    std::size_t readers = 0;
    for (const low::KernelRun* run : runs_on(lowered, tile)) {
      if (run->inputs()[0].views[0].shard == gathers[i]) ++readers;
      // A run reads this gather exactly when its left view starts at this inner block.
      EXPECT_EQ(run->inputs()[0].views[0].shard == gathers[i], last_range(run->inputs()[0].views[0]).first == inner);
    }
    // 64 output columns in blocks of 32 give two runs per inner block on each tile.
    EXPECT_EQ(readers, 2u);
  }

  // Each phase carries one remote left piece (and the remote right block of
  // each tile), with provenance OperatorInputs and no value.
  ASSERT_EQ(state.phases.size(), 2u);
  for (std::uint32_t inner = 0; inner < 2; ++inner) {
    const low::ExchangePhase& phase = state.phases[inner];
    // A phase carrying several inputs names no single value.
    EXPECT_EQ(phase.provenance, (low::WorkProvenance{graph::OperationId::from_index(GEMM_SOURCE), std::nullopt,
                                                     low::WorkReason::OperatorInputs{}}));
    // The tile without this inner block's source piece receives it.
    const std::uint16_t receiver = inner == 0 ? 1 : 0;
    const ShardView piece{source[inner], {ShardExtent{0, receiver * 8u, receiver * 8u + 8, receiver * 8u + 8},
                                          ShardExtent{1, inner * 64, inner * 64 + 64, inner * 64 + 64}}};
    const ShardView into{gathers[inner * 2 + receiver], piece.extents};
    std::size_t left_pieces = 0;
    for (const low::LogicalExchange& transfer : phase.transfers) {
      // Right transfers are skipped; only left pieces are counted.
      if (transfer.source.shard == right[0] || transfer.source.shard == right[1]) continue;
      ++left_pieces;
      EXPECT_EQ(transfer.source, piece);
      EXPECT_EQ(transfer.destinations, std::vector{into});
    }
    EXPECT_EQ(left_pieces, 1u);
  }
  // The piece on the tile itself (8 rows of the full 64-column source shard)
  // is one copy of 1,024 bytes into the whole gather buffer.
  EXPECT_EQ(summary(lowered, lowered.tiles[0]), "X C I I X A A");
  EXPECT_EQ(summary(lowered, lowered.tiles[1]), "X I I X C A A");
  ASSERT_EQ(state.local_copies.size(), 2u);
  // 8 rows x 64 columns x 2 bytes = 1,024; tile 1's rows 8..16 start 1,024 bytes into source[1],
  // which fills gathers[3] (inner 1, tile 1).
  EXPECT_EQ(state.local_copies[0],
            (low::LocalCopy{source[0], 0, gathers[0], 0, 1024, low::LocalCopyPattern::Contiguous{}}));
  EXPECT_EQ(state.local_copies[1],
            (low::LocalCopy{source[1], 1024, gathers[3], 0, 1024, low::LocalCopyPattern::Contiguous{}}));
}

TEST(BlockedGemm, ADeferredLeftBoxWithoutSourcePiecesIsAnInvalidConversionPlan) {
  // The source holds rows 0..4 only: tile 1's rows 8..16 meet no source shard.
  const Lowered lowered = lower(deferred_product(4), defer_left);
  EXPECT_EQ(lowered.result, std::unexpected(LowLoweringError(LowLoweringError::InvalidConversionPlan{})));
}

// ---- Interleaved capacity and the staging decision --------------------------------

low::LowShard interleaved_shard(std::uint16_t tile, std::uint32_t elements, ShardDefinition definition,
                                MemoryClass memory_class = MemoryClass::Pavo21Interleaved) {
  // One-axis F16 shard of `elements` elements, so it takes 2 * elements bytes.
  mid::TensorType type({elements}, Precision::F16(), row_major(1, 1, {}, memory_class));
  return low::LowShard{LowShardId{}, tile, std::move(type), {ShardExtent{0, 0, elements, elements}},
                       std::move(definition)};
}

low::LoweringState state_of(std::vector<low::LowShard> shards) {
  low::LoweringState state;
  // Four tiles, so tiles 2 and 3 exist with no shards at all.
  state.tile_count = 4;
  // The tests refer to these shards by push order: sid(0), sid(1) and so on.
  for (low::LowShard& shard : shards) EXPECT_TRUE(state.push_shard(std::move(shard)));
  return state;
}

TEST(InterleavedCapacity, CountsOwnedInterleavedStorageOnTheTileWithATailEach) {
  // Counted on tile 0: 1,000 + 2,000 + 3,000 + 4,000 bytes, each with the tail.
  const low::LoweringState state = state_of({
      interleaved_shard(0, 500, ShardDefinition::Value{mv(0)}),
      interleaved_shard(0, 1000, ShardDefinition::LocalCopy{sid(0)}),
      interleaved_shard(0, 1500, ShardDefinition::Staging{}),
      interleaved_shard(0, 2000, ShardDefinition::Unmaterialized{}),
      interleaved_shard(0, 9000, ShardDefinition::ExchangeStaging{}),
      interleaved_shard(0, 9000, ShardDefinition::Alias{sid(0)}),
      interleaved_shard(0, 9000, ShardDefinition::WritableAlias{sid(0)}),
      interleaved_shard(0, 9000, ShardDefinition::Value{mv(0)}, MemoryClass::Pavo21Standard),
      interleaved_shard(1, 9000, ShardDefinition::Value{mv(0)}),
  });
  const std::uint32_t tail = 16;
  const std::uint32_t used = 10'000 + 4 * tail;
  // Capacity per tile is 425,984 bytes; the request pays its own tail too, so `room` fits exactly
  // and one more byte fails.
  const std::uint32_t room = 425'984 - used - tail;
  EXPECT_EQ(low::interleaved_capacity_available(state, 0, room, tail), true);
  EXPECT_EQ(low::interleaved_capacity_available(state, 0, room + 1, tail), false);
  // Tile 2 is empty: the whole region, and nothing beyond it.
  EXPECT_EQ(low::interleaved_capacity_available(state, 2, 425'984, 0), true);
  EXPECT_EQ(low::interleaved_capacity_available(state, 2, 425'985, 0), false);
  // Tile 1's one shard is 9,000 elements, 18,000 bytes, with no tail requested.
  EXPECT_EQ(low::interleaved_capacity_available(state, 1, 425'984 - 18'000, 0), true);
  EXPECT_EQ(low::interleaved_capacity_available(state, 1, 425'984 - 18'000 + 1, 0), false);
  // Only the final sum overflows: a plain no.
  EXPECT_EQ(low::interleaved_capacity_available(state, 2, 0xFFFF'FFFFu, 1), false);
  EXPECT_EQ(low::interleaved_capacity_available(state, 0, 0xFFFF'FFFFu, 0), false);

  // Two shards of 2 GiB each: the counted sum overflows.
  const low::LoweringState huge = state_of({interleaved_shard(0, 0x4000'0000u, ShardDefinition::Staging{}),
                                            interleaved_shard(0, 0x4000'0000u, ShardDefinition::Staging{})});
  EXPECT_EQ(low::interleaved_capacity_available(huge, 0, 0, 0),
            std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{})));
  // Only tile 0 counts these shards; tile 1 sums nothing.
  EXPECT_EQ(low::interleaved_capacity_available(huge, 1, 0, 0), true);
}

TEST(InterleavedStaging, TheDecisionIsAllOrNoneAndEachBlockIsTestedAlone) {
  // Outputs: shards 0..3 on tiles 0, 0, 1, 1. Right candidates for a 2 x 4
  // block: shard 4 ([4, 8] F16 on tile 0, two spans), shard 5 (the same on
  // tile 1), shard 6 ([4, 4] F16 on tile 1, one span), shard 7 ([4, 8] F32 on
  // tile 1), shard 8 ([8] on tile 1, one axis).
  const auto matrix = [](std::uint16_t tile, std::uint32_t columns, Precision precision) {
    mid::TensorType type({4, columns}, precision, row_major(1, 1, {}));
    return low::LowShard{LowShardId{}, tile, std::move(type),
                         {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, columns, columns}}, ShardDefinition::Value{mv(1)}};
  };
  low::LoweringState state = state_of({
      matrix(0, 8, Precision::F16()), matrix(0, 8, Precision::F16()), matrix(1, 8, Precision::F16()),
      matrix(1, 8, Precision::F16()), matrix(0, 8, Precision::F16()), matrix(1, 8, Precision::F16()),
      matrix(1, 4, Precision::F16()), matrix(1, 8, Precision::F32()),
      interleaved_shard(1, 8, ShardDefinition::Value{mv(1)}),
  });
  // Two output shards each on tiles 0 and 1; every output's tile needs a suitable right shard for
  // the answer to be yes.
  const std::vector<LowShardId> outputs{sid(0), sid(1), sid(2), sid(3)};
  // The block is 2 rows x 4 columns, which is 16 bytes in F16.
  const low::ElementRange columns{0, 4};
  const low::ElementRange inner{0, 2};
  struct Case {
    std::string name;
    std::vector<LowShardId> right;
    bool answer;
  };
  const std::vector<Case> cases{
      {"every tile holds a two-span F16 block", {sid(4), sid(5)}, true},
      {"a tile whose block is one contiguous span", {sid(4), sid(6)}, false},
      {"a tile whose block only another tile holds", {sid(4)}, false},
      {"a tile whose block is F32", {sid(4), sid(7)}, false},
      {"a shard of one axis covers no block", {sid(8)}, false},
      {"no right shards", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(low::use_uniform_interleaved_gemm_staging(state, outputs, c.right, columns, inner, 0), c.answer)
        << c.name;
  }

  // Tile 1 has room for one 16-byte block but not two: each of its two
  // output shards is tested alone, so the answer stays yes.
  ASSERT_TRUE(state.push_shard(interleaved_shard(1, 212'976, ShardDefinition::Staging{})));
  EXPECT_EQ(low::use_uniform_interleaved_gemm_staging(state, outputs, std::vector{sid(4), sid(5)}, columns, inner, 0),
            true);
  // Same inputs with the final argument 1 instead of 0 answer no.
  EXPECT_EQ(low::use_uniform_interleaved_gemm_staging(state, outputs, std::vector{sid(4), sid(5)}, columns, inner, 1),
            false);
}

TEST(BlockLookups, PaddingCountsAsCoveredAndTheShardOnTheTileComesFirst) {
  // Shards (rows x columns): 0 [0,64) x [0,60 of 64) on tile 2; 1 the same on
  // tile 3; 2 [64,128) x [0,64) on tile 3; 3 one axis.
  const auto shard = [](std::uint16_t tile, ShardExtent rows, ShardExtent columns) {
    // The tensor is [128, 60]; each shard pads its 60 columns to a physical 64.
    mid::TensorType type({128, 60}, Precision::F16(), row_major(1, 1, {}));
    return low::LowShard{LowShardId{}, tile, std::move(type), {rows, columns}, ShardDefinition::Value{mv(0)}};
  };
  // Extents are (axis, start, end, physical end), so {1, 0, 60, 64} is columns 0..60 padded to 64.
  low::LoweringState state = state_of({shard(2, {0, 0, 64, 64}, {1, 0, 60, 64}),
                                       shard(3, {0, 0, 64, 64}, {1, 0, 60, 64}),
                                       shard(3, {0, 64, 128, 128}, {1, 0, 60, 64}),
                                       interleaved_shard(3, 64, ShardDefinition::Value{mv(0)})});
  const std::vector<LowShardId> all{sid(0), sid(1), sid(2), sid(3)};
  // Copies any range from a block lookup into a vector so it can be compared.
  const auto collect = [](auto&& range) { return std::vector<LowShardId>(range.begin(), range.end()); };
  // The first range is columns and the second is inner rows; padding up to 64 counts as covered,
  // and the one-axis shard 3 never matches.
  EXPECT_EQ(collect(low::right_shards_for_block(state, all, {0, 64}, {0, 64})), (std::vector{sid(0), sid(1)}));
  EXPECT_EQ(collect(low::right_shards_for_block(state, all, {32, 64}, {64, 128})), std::vector{sid(2)});
  // Column 64 is past every physical end.
  EXPECT_TRUE(collect(low::right_shards_for_block(state, all, {0, 65}, {0, 64})).empty());
  // Rows 32..96 fall in two shards, and no single shard covers them.
  EXPECT_TRUE(collect(low::right_shards_for_block(state, all, {0, 64}, {32, 96})).empty());
  // Asked from tile 3: its own shard sid(1) wins even though sid(0) comes first in the list.
  EXPECT_EQ(low::right_shard_for_block(state, all, 3, {0, 64}, {0, 64}), sid(1));
  // Tile 5 holds none, so the first covering shard in the list is returned.
  EXPECT_EQ(low::right_shard_for_block(state, all, 5, {0, 64}, {0, 64}), sid(0));
  EXPECT_EQ(low::right_shard_for_block(state, all, 3, {0, 64}, {0, 200}), std::nullopt);
  // Axis positions as given: column axis 0 is the rows here.
  EXPECT_EQ(collect(low::matrix_shards_for_block(state, all, 0, 1, {64, 128}, {0, 64})), std::vector{sid(2)});
  // Both ranges on axis 0: the one-axis shard 3 now covers 0..64 and is included.
  EXPECT_EQ(collect(low::matrix_shards_for_block(state, all, 0, 0, {0, 64}, {0, 64})),
            (std::vector{sid(0), sid(1), sid(3)}));
  // No shard has an axis 2.
  EXPECT_TRUE(collect(low::matrix_shards_for_block(state, all, 2, 0, {0, 1}, {0, 1})).empty());
}

// ---- Streamed ---------------------------------------------------------------------

// Right [128, 64] split along its inner axis over tiles 0 and 1 (inner 0..64
// and 64..128); outputs by rows over 3 tiles; two inner blocks of 64.
Product streamed_product(Precision precision, mid::LocalOperandStaging staging) {
  // Every value takes the case's precision, so F32 cases make F32 blocks.
  const auto type = [&](std::vector<std::uint32_t> shape, mid::Layout layout) {
    return mid::TensorType(graph::TensorShape(std::move(shape)), precision, std::move(layout));
  };
  return Product{.tiles = 3,
                 .values = {type({24, 128}, by_rows(3)),
                            type({128, 64}, mid::Layout::engine_right_blocked_storage(64, 64, 1, 2, 1,
                                                                                      MemoryClass::Pavo21Standard)),
                            type({24, 64}, by_rows(3))},
                 .local_staging = staging,
                 .access_tail = 16};
}

TEST(StreamedGemm, RightBlocksOfEveryInnerBlockRefillOneBufferPerTile) {
  struct Case {
    std::string name;
    Precision precision;
    mid::LocalOperandStaging staging;
    // Filler bytes placed on tile 2 only.
    std::uint32_t filler_bytes;  // interleaved bytes already on tile 2
    bool interleaved;
  };
  const std::vector<Case> cases{
      {"F16 with room everywhere: interleaved buffers", Precision::F16(), mid::LocalOperandStaging::Direct, 0, true},
      {"F32: never interleaved", Precision::F32(), mid::LocalOperandStaging::Direct, 0, false},
      {"one full tile turns it off everywhere", Precision::F16(), mid::LocalOperandStaging::Direct, 420'000, false},
      {"MatchRemote stages local blocks into interleaved buffers", Precision::F16(),
       mid::LocalOperandStaging::MatchRemote, 0, true},
      {"MatchRemote without interleaved staging reads in place", Precision::F16(),
       mid::LocalOperandStaging::MatchRemote, 420'000, false},
  };
  for (const Case& c : cases) {
    const Product product = streamed_product(c.precision, c.staging);
    // The filler is pushed before lowering so the capacity check counts it.
    const Lowered lowered = lower(product, [&](low::LoweringState& state) {
      if (c.filler_bytes != 0) {
        // Halved because each F16 element takes 2 bytes.
        ASSERT_TRUE(state.push_shard(interleaved_shard(2, c.filler_bytes / 2, ShardDefinition::Value{mv(0)})));
      }
    });
    ASSERT_TRUE(lowered.result) << c.name << ": " << display_text(lowered.result.error());
    const low::LoweringState& state = lowered.state;
    const std::vector<LowShardId>& right = state.canonical[RIGHT.index()];
    ASSERT_EQ(right.size(), 2u);
    const MemoryClass buffer_class = c.interleaved ? MemoryClass::Pavo21Interleaved : MemoryClass::Pavo21Standard;
    // Local blocks are staged only when MatchRemote is asked for and interleaved staging is
    // chosen.
    const bool staged_locally = c.staging == mid::LocalOperandStaging::MatchRemote && c.interleaved;

    // Inner block b is held by the tile of right shard b; the others receive it.
    std::set<LowShardId> receive_buffers;
    ASSERT_EQ(state.phases.size(), 2u) << c.name;
    for (std::uint32_t inner = 0; inner < 2; ++inner) {
      const low::ExchangePhase& phase = state.phases[inner];
      EXPECT_EQ(phase.provenance, (low::WorkProvenance{graph::OperationId::from_index(GEMM_SOURCE), RIGHT,
                                                       low::WorkReason::OperatorInput{1}}))
          << c.name;
      ASSERT_EQ(phase.transfers.size(), 1u) << c.name;
      // Inner block b comes from right[b], on tile b.
      EXPECT_EQ(phase.transfers[0].source.shard, right[inner]) << c.name;
      // Both tiles without that block receive it.
      ASSERT_EQ(phase.transfers[0].destinations.size(), 2u) << c.name;
      for (const ShardView& destination : phase.transfers[0].destinations) {
        receive_buffers.insert(destination.shard);
        const low::LowShard& buffer = state.shards[destination.shard.index()];
        EXPECT_EQ(buffer.definition, ShardDefinition(ShardDefinition::ExchangeStaging{})) << c.name;
        EXPECT_EQ(buffer.tensor_type.format.layout.memory_class, buffer_class) << c.name;
        // A tile never receives a block it already holds.
        EXPECT_NE(buffer.tile, state.shards[right[inner].index()].tile) << c.name;
      }
    }
    // Tiles 0 and 1 receive once each, tile 2 twice into the same buffer.
    EXPECT_EQ(receive_buffers.size(), 3u) << c.name;

    const std::string remote = c.interleaved ? "i" : "";
    const std::string local = c.interleaved && staged_locally ? "i" : "";
    const std::string copy = staged_locally ? "C " : "";
    // With interleaved MatchRemote staging, tile 0 works as "X C Ii X Ai": a copy of its own block
    // 0, then the received block 1.
    EXPECT_EQ(summary(lowered, lowered.tiles[0]), "X " + copy + "I" + local + " X A" + remote) << c.name;
    EXPECT_EQ(summary(lowered, lowered.tiles[1]), "X I" + remote + " X " + copy + "A" + local) << c.name;
    EXPECT_EQ(summary(lowered, lowered.tiles[2]), "X I" + remote + " X A" + remote) << c.name;
    for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1}}) {
      // Each tile's run with the same index as the tile is the run over its own inner block: tile
      // 0's first, tile 1's second.
      const ShardView& read = runs_on(lowered, tile)[tile]->inputs()[1].views[0];
      if (!staged_locally) {
        // Without local staging the run reads the canonical right shard directly.
        EXPECT_EQ(read.shard, right[tile]) << c.name;
        continue;
      }
      const low::LowShard& buffer = state.shards[read.shard.index()];
      EXPECT_EQ(buffer.definition, ShardDefinition(ShardDefinition::Staging{})) << c.name;
      EXPECT_EQ(buffer.tensor_type.format.layout.memory_class, MemoryClass::Pavo21Interleaved) << c.name;
    }
  }
}

TEST(StreamedGemm, AColumnBlockWithoutOutputShardsAddsNothing) {
  // Outputs hold columns 0..64 of 128 on tile 0 and 64..128 on tile 1, one
  // output column block of 128 covers neither: the streamed form adds nothing,
  // the output-stationary form rejects the plan.
  Product product{.tiles = 2,
                  .values = {f16({8, 128}, everywhere(2)),
                             f16({128, 128}, row_major(2, 1, {from_end(2, 2, 64)})),
                             f16({8, 128}, row_major(2, 1, {from_end(1, 2, 64)}))},
                  .output_column_block = 128};
  // Right split along its inner axis: the streamed form runs and finds no output shard holding the
  // whole column block.
  const Lowered streamed = lower(product);
  ASSERT_TRUE(streamed.result) << display_text(streamed.result.error());
  EXPECT_TRUE(streamed.state.kernel_runs.empty());
  EXPECT_TRUE(streamed.state.phases.empty());

  // With right replicated on both tiles the lowering takes the output-stationary form, which
  // rejects the same block.
  product.values[1] = f16({128, 128}, everywhere(2));
  EXPECT_EQ(lower(product).result, std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{})));
}

// ---- Plan checks ------------------------------------------------------------------

TEST(BlockedGemm, PlansThatDoNotFitTheirValuesAreRejected) {
  // A valid plan: 8 left rows per tile, right replicated, one 64-wide column block and two inner
  // blocks of 64.
  const Product base{.tiles = 2,
                     .values = {f16({16, 128}, by_rows(2)), f16({128, 64}, everywhere(2)), f16({16, 64}, by_rows(2))}};
  // Copies the base product and applies one change, so each case differs in one place only.
  const auto with = [&](const std::function<void(Product&)>& change) {
    Product product = base;
    change(product);
    return product;
  };
  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  struct Case {
    std::string name;
    Product product;
    std::function<void(mid::MidOperation&)> edit;
    LowLoweringError error;
    // Set to false where the error is found only after some work has already been appended.
    bool appends_nothing = true;
  };
  // Passed to the distribution unchanged; it only routes the first case to the parallel-reduction
  // lowering.
  const mid::GemmDistribution::ParallelReduction reduction{2, 1, 2, 2};
  const std::vector<Case> cases{
      // Handed on before the orientation check: the parallel-reduction lowering takes Swapped and refuses the results.
      {"a parallel reduction, before any other check",
       with([&](Product& p) {
         p.distribution = reduction;
         p.orientation = mid::GemmOrientation::Swapped;
       }),
       [](mid::MidOperation& op) { op.results.push_back(mv(2)); }, LowLoweringError::ResultArity{}},
      {"a swapped orientation", with([](Product& p) { p.orientation = mid::GemmOrientation::Swapped; }), {}, invalid},
      {"three inputs", base, [](mid::MidOperation& op) { op.inputs.push_back(mv(0)); }, invalid},
      {"two results", base, [](mid::MidOperation& op) { op.results.push_back(mv(2)); },
       LowLoweringError::ResultArity{}},
      {"requirements for one input only", base,
       [](mid::MidOperation& op) { op.operator_plan->requirements.inputs.pop_back(); }, invalid},
      {"a zero inner block", with([](Product& p) { p.inner_block = 0; }), {}, invalid},
      {"a zero column block", with([](Product& p) { p.output_column_block = 0; }), {}, invalid},
      {"an inner extent of partial blocks", with([](Product& p) { p.inner_block = 48; }), {}, invalid},
      {"a column extent of partial blocks", with([](Product& p) { p.output_column_block = 48; }), {}, invalid},
      {"no output columns",
       with([](Product& p) {
         p.values[1] = f16({128, 0}, everywhere(2));
         p.values[2] = f16({16, 0}, by_rows(2));
       }),
       {}, invalid},
      {"a left operand of one axis", with([](Product& p) { p.values[0] = f16({128}, everywhere(2)); }), {}, invalid},
      {"a right operand of one axis", with([](Product& p) { p.values[1] = f16({128}, everywhere(2)); }), {}, invalid},
      {"an inner block the weights do not cover",
       with([](Product& p) { p.values[1] = f16({64, 64}, everywhere(2)); }), {}, invalid, false},
      {"a left operand missing on an output tile",
       with([](Product& p) { p.values[0] = f16({16, 128}, everywhere(1)); }), {}, LowLoweringError::UnknownValue{LEFT}},
      {"an output without shards", base, [](mid::MidOperation& op) { op.results[0] = mv(9); },
       LowLoweringError::UnknownValue{mv(9)}},
  };
  for (const Case& c : cases) {
    const mid::MidGraph graph = graph_of(c.product);
    // The state comes from the unedited graph; edits change only the operation copy, so mv(9) has
    // no shards.
    auto state = low::LoweringState::create(graph, c.product.tiles);
    ASSERT_TRUE(state) << c.name;
    mid::MidOperation operation = graph.operations[0];
    if (c.edit) c.edit(operation);
    // Every case has two tiles.
    std::vector<TileWorkList> tiles{TileWorkList{0, {}}, TileWorkList{1, {}}};
    EXPECT_EQ(low::lower_operator(*state, operation, tiles), std::unexpected(c.error)) << c.name;
    if (c.appends_nothing) {
      EXPECT_TRUE(state->phases.empty() && state->kernel_runs.empty()) << c.name;
    }
  }
}

}  // namespace
