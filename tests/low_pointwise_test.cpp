// Unit tests of the tile lowerings that move and compute element by element:
// pointwise operators with their broadcast views, casts and rearrangements
// through the mapped-view mover, the deferral of streamed rearrangements,
// head splitting, and the region walk's conversion branch. Every program is
// built by hand at the mid level.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "low/lower/conversions.hpp"
#include "low/lower/pointwise.hpp"
#include "low/lower/split_heads_lowering.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;
using low::ExchangePhaseId;
using low::KernelOperand;
using low::LocalCopy;
using low::LocalCopyPattern;

// These wrap raw indices into the typed ids the lowering hands out. Kernel runs and local copies
// are numbered in the order they are appended, so an expected id in these tests is just a
// position. exchange builds the work item that makes a tile take part in the given exchange phase.
low::KernelRunId kid(std::uint32_t index) { return low::KernelRunId::from_index(index); }
low::LocalCopyId cid(std::uint32_t index) { return low::LocalCopyId::from_index(index); }
TileWork exchange(std::uint32_t phase) { return TileWork::Exchange(ExchangePhaseId::from_index(phase)); }

// Neither error variant carries a payload, so one shared constant compares equal to any such error
// a lowering returns.
const LowLoweringError INVALID_OPERATOR_PLAN = LowLoweringError::InvalidOperatorPlan{};
const LowLoweringError INVALID_CONVERSION_PLAN = LowLoweringError::InvalidConversionPlan{};

// ---- Hand-built mid programs --------------------------------------------------------

// Row-major, the last axis split into `parts` parts of `block` columns.
mid::Layout column_sharded(std::uint16_t parts, std::uint32_t block) {
  // For example, column_sharded(4, 4) over an [8, 16] tensor gives tile t columns 4t..4t+4 of all
  // 8 rows. FromEnd(1) picks the last axis whatever the tensor's rank.
  return mid::Layout::row_major(
      mid::TensorTiling{parts, 1, {mid::AxisTiling(mid::TensorAxis::FromEnd(1), parts, block, mid::Padding::Reject)}});
}

// Adds operation builders to the fixture's builder. Each returns the operation without adding it
// to the graph: tests either hand it straight to one lowering or place it in
// program.graph.operations themselves.
struct Program : MidProgramBuilder {
  // The operator with a plan of the given dispatch; requirements from the
  // values' own types, inputs with `materialization`.
  mid::MidOperation operator_(std::optional<std::uint32_t> source, mid::MidOperator op,
                              mid::OperatorDispatch dispatch, std::vector<MidValueId> inputs,
                              std::vector<MidValueId> results,
                              mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) const {
    // The requirements are computed before inputs is moved into planned_operator, so they still
    // see the full input list.
    std::vector<mid::OperandRequirement> input_requirements = requirements_for(inputs, materialization);
    return planned_operator(source, std::move(op), std::move(dispatch), std::move(inputs), std::move(results),
                            std::move(input_requirements));
  }

  mid::MidOperation gelu(std::optional<std::uint32_t> source, MidValueId input, MidValueId result,
                         mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) const {
    // With TileLocal mapping, each output shard reads the input shard held on its own tile. An
    // input sharded over fewer tiles than the output therefore fails with UnknownValue, as a
    // pointwise failure case shows.
    return operator_(source, mid::MidOperator::Gelu{},
                     mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{},
                                                      mid::PointwiseInputMapping::TileLocal},
                     {input}, {result}, materialization);
  }

  mid::MidOperation add(std::uint32_t source, MidValueId left, MidValueId right, MidValueId result) const {
    // BroadcastToOutput lets an operand have lower extents or lower rank than the result, aligned
    // from the right. The bias test relies on this with a [1, 16] left operand against [6, 16]
    // rows.
    return operator_(source, mid::MidOperator::Add{},
                     mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Add{},
                                                      mid::PointwiseInputMapping::BroadcastToOutput},
                     {left, right}, {result});
  }

  // Builds the operation directly rather than through operator_, because a cast carries a
  // conversion plan instead of an operator plan. Its Local dispatch makes lower_conversion run the
  // Cast kernel on every tile with no exchange. Both precisions are read from the two values'
  // types, so the kernel spec and the operation kind agree.
  mid::MidOperation cast(std::optional<std::uint32_t> source, MidValueId input, MidValueId result) const {
    const mid::Precision from = type(input).format.precision;
    const mid::Precision to = type(result).format.precision;
    // A source index becomes the mid operation id through gop; with no source, the operation has
    // no id.
    return mid::MidOperation{source ? std::optional(gop(*source)) : std::nullopt,
                             {input},
                             {result},
                             mid::MidOperationKind::CastPrecision{from, to},
                             std::nullopt,
                             mid::ConversionPlan{mid::TileKernelSpec::Cast{from, to}, requirement(type(input)),
                                                 requirement(type(result)), mid::ConversionDispatch::Local},
                             0,
                             {}};
  }
};

// Precondition: the operation carries an operator plan whose dispatch is Pointwise, as gelu and
// add build; the get_if result and the optional are dereferenced unchecked. The plan's own
// requirements are passed on, so every kernel run records them.
std::expected<void, LowLoweringError> lower_pointwise(low::LoweringState& state, const mid::MidOperation& operation,
                                                      std::vector<TileWorkList>& lists) {
  const auto& dispatch = *operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::Pointwise>();
  return low::lower_pointwise(state, operation, dispatch.kernel, dispatch.input_mapping,
                              operation.operator_plan->requirements, lists);
}

// Nothing of an operation reached the state's records or the work lists.
void expect_nothing_appended(const low::LoweringState& state, const std::vector<TileWorkList>& lists,
                             const std::string& name) {
  // Shard counts are not checked here; callers that need them unchanged check them themselves.
  EXPECT_TRUE(state.phases.empty() && state.kernel_runs.empty() && state.local_copies.empty()) << name;
  for (const TileWorkList& list : lists) EXPECT_TRUE(list.work.empty()) << name;
}

// ---- Pointwise --------------------------------------------------------------------

TEST(Pointwise, GeluRunsOncePerOutputShardThatStoresAnything) {
  // Three rows over five tiles: tiles 3 and 4 hold empty shards.
  Program program;
  // row_sharded(5) over 3 rows gives tiles 0..2 one row each. Shards follow value order, so input
  // shard t is sid(t) and output shard t is sid(5 + t).
  const MidValueId input = program.input("x", tensor({3, 8}, mid::Layout::row_sharded(5)));
  const MidValueId output = program.value(tensor({3, 8}, mid::Layout::row_sharded(5)));
  const mid::MidOperation gelu = program.gelu(2, input, output);

  for (const bool padding_on_tile_3 : {false, true}) {
    low::LoweringState state = state_of(program, 5);
    // The extent fields are axis, start, logical end and physical end. Start 3 equals the logical
    // end, yet physical end 4 leaves one stored padding row. Output shard 8 (tile 3) and its input
    // shard 3 are patched alike.
    if (padding_on_tile_3) {
      // A shard holding only padding on the row axis still stores elements.
      state.shards[8].extents[0] = ShardExtent{0, 3, 3, 4};
      state.shards[3].extents[0] = ShardExtent{0, 3, 3, 4};
    }
    std::vector<TileWorkList> lists = work_lists(5);
    ASSERT_TRUE(lower_pointwise(state, gelu, lists));

    // Runs go to tiles 0..2, plus tile 3 when patched. Tile 4 never runs, because its shard's
    // start equals its physical end.
    const std::uint32_t runs = padding_on_tile_3 ? 4 : 3;
    ASSERT_EQ(state.kernel_runs.size(), runs);
    EXPECT_TRUE(state.phases.empty());
    // The ten shards are the five input and five output shards: tile-local runs read their input
    // in place.
    EXPECT_EQ(state.shards.size(), 10u) << "no staging";
    for (std::uint32_t tile = 0; tile < 5; ++tile) {
      // Runs are appended in tile order, so tile t's only work is kernel run t, and tiles without
      // a run get an empty list.
      EXPECT_EQ(lists[tile].work, tile < runs ? std::vector{TileWork::Kernel(kid(tile))} : std::vector<TileWork>{})
          << tile;
    }
    for (std::uint32_t tile = 0; tile < runs; ++tile) {
      const low::KernelRun& run = state.kernel_runs[tile];
      EXPECT_EQ(run.inputs(), std::vector{KernelOperand{{low::full_view(state, sid(tile))}}});
      EXPECT_EQ(run.output(), low::full_view(state, sid(5 + tile)));
      // A start below the physical end is what marks a shard as storing something, which is what
      // earns it a run.
      for (const ShardExtent& extent : run.output().extents) EXPECT_LT(extent.start, extent.physical_end);
      EXPECT_EQ(run.provenance(), (low::WorkProvenance{gop(2), output, low::WorkReason::OperatorKernel{}}));
      EXPECT_EQ(run.kernel(), low::TileKernel(low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}));
      EXPECT_EQ(run.requirements(),
                low::KernelRequirements(low::KernelRequirements::Operator{gelu.operator_plan->requirements}));
    }
  }
}

TEST(Pointwise, BiasRowComesFromTheFirstCoveringShardThroughOnePhase) {
  // A [1, 16] bias plus a [6, 16] tensor over three tiles. Row-sharded, the
  // bias row lives on tile 0 alone; replicated, tiles 1 and 2 hold copies of
  // their own, yet the first covering shard (tile 0's) is read all the same.
  const ShardView bias_row{sid(0), {ShardExtent{0, 0, 1, 1}, ShardExtent{1, 0, 16, 16}}};
  // Both bias layouts must lower to the same shards, phase and runs; name reports which layout
  // failed.
  for (const mid::Layout& bias_layout :
       {mid::Layout::row_sharded(3), mid::Layout::row_major(mid::TensorTiling::replicated(3))}) {
    const std::string name = debug_text(bias_layout);
    Program program;
    const MidValueId bias = program.input("bias", tensor({1, 16}, bias_layout));
    const MidValueId rows = program.input("rows", tensor({6, 16}, mid::Layout::row_sharded(3)));
    const MidValueId sum = program.value(tensor({6, 16}, mid::Layout::row_sharded(3)));
    low::LoweringState state = state_of(program, 3);
    std::vector<TileWorkList> lists = work_lists(3);
    // add(6, ...) puts the bias first, so it is input 0 of every run and the rows are input 1.
    ASSERT_TRUE(lower_pointwise(state, program.add(6, bias, rows, sum), lists)) << name;

    // One staging shard per remote bias row: tiles 1 and 2, ids 9 and 10.
    ASSERT_EQ(state.shards.size(), 11u) << name;
    // 11 = 3 bias + 3 row + 3 sum shards + 2 staging shards. Staging ids 9 and 10 land on tiles 1
    // and 2, so a staging shard's tile is its id minus 8.
    for (const std::uint32_t staging : {9u, 10u}) {
      const low::LowShard& shard = state.shards[staging];
      EXPECT_EQ(shard.tile, staging - 8) << name;
      EXPECT_EQ(shard.tensor_type, program.type(bias)) << name;
      EXPECT_EQ(shard.extents, bias_row.extents) << name;
      EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::ExchangeStaging{})) << name;
    }
    // One transfer of the remote view, with both destinations.
    ASSERT_EQ(state.phases.size(), 1u) << name;
    // A phase made for operator inputs names no value, unlike a rearrangement's phase, which names
    // its result.
    EXPECT_EQ(state.phases[0].provenance,
              (low::WorkProvenance{gop(6), std::nullopt, low::WorkReason::OperatorInputs{}}))
        << name;
    // The single transfer reads only the bias-row view of shard 0 and fans it out to both staging
    // shards, rather than making one transfer per destination.
    EXPECT_EQ(state.phases[0].transfers,
              (std::vector{low::LogicalExchange{bias_row, {low::full_view(state, sid(9)),
                                                            low::full_view(state, sid(10))}}}))
        << name;

    ASSERT_EQ(state.kernel_runs.size(), 3u) << name;
    for (std::uint32_t tile = 0; tile < 3; ++tile) {
      // Every tile waits on phase 0 before its kernel, even tile 0, which reads shard 0 in place.
      EXPECT_EQ(lists[tile].work, (std::vector{exchange(0), TileWork::Kernel(kid(tile))})) << name;
      const low::KernelRun& run = state.kernel_runs[tile];
      // Tile 0 reads the bias where it lies; tiles 1 and 2 read their own staging shard.
      const ShardView bias_view = tile == 0 ? bias_row : low::full_view(state, sid(8 + tile));
      // Six rows over three tiles: tile t holds rows 2t..2t+2 in shard 3 + t, with no padding.
      const ShardView row_view{sid(3 + tile), {ShardExtent{0, 2 * tile, 2 * tile + 2, 2 * tile + 2},
                                               ShardExtent{1, 0, 16, 16}}};
      EXPECT_EQ(run.inputs(), (std::vector{KernelOperand{{bias_view}}, KernelOperand{{row_view}}})) << name;
      EXPECT_EQ(run.output(), low::full_view(state, sid(6 + tile))) << name;
    }
  }
}

TEST(Pointwise, BroadcastViewsAlignFromTheRight) {
  // Shards 0: [1, 16] whole; 1: [16] columns 4..12 of a vector; 2: a [1, 16]
  // shard starting past row 0; 3: the [4, 16] output rows 2..4 with 4 rows
  // of padding; 4: [1, 1, 16].
  const auto shard = [](std::vector<std::uint32_t> shape, std::vector<ShardExtent> extents) {
    // Every shard is built on tile 0 with a Staging definition; the shards differ only in shape
    // and extents.
    return low::LowShard{sid(0), 0, tensor(std::move(shape), mid::Layout::row_sharded(1)), std::move(extents),
                         ShardDefinition::Staging{}};
  };
  low::LoweringState state;
  for (low::LowShard made : {shard({1, 16}, {{0, 0, 1, 1}, {1, 0, 16, 16}}), shard({16}, {{0, 4, 12, 12}}),
                             shard({1, 16}, {{0, 1, 1, 1}, {1, 0, 16, 16}}),
                             shard({4, 16}, {{0, 2, 4, 8}, {1, 0, 16, 16}}),
                             shard({1, 1, 16}, {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 16, 16}})}) {
    // push_shard numbers shards in push order, which the sid(0)..sid(4) below rely on.
    ASSERT_TRUE(state.push_shard(std::move(made)));
  }
  // A box of the output covering rows 2..4 (physical end 8) and columns 6..10.
  const std::vector<ShardExtent> middle_columns{{0, 2, 4, 8}, {1, 6, 10, 10}};
  // The source's row axis has extent 1 and broadcasts, so it keeps its own 0..1 whatever output
  // rows are asked; the column axis is read whole, 0..16.
  EXPECT_EQ(low::broadcast_view(state, sid(0), sid(3)),
            (ShardView{sid(0), {ShardExtent{0, 0, 1, 1}, ShardExtent{1, 0, 16, 16}}}));
  // Only the broadcast axis keeps its own range; the column axis narrows to the box's 6..10, with
  // physical end equal to logical end.
  EXPECT_EQ(low::broadcast_view_for_extents(state, sid(0), sid(3), middle_columns),
            (ShardView{sid(0), {ShardExtent{0, 0, 1, 1}, ShardExtent{1, 6, 10, 10}}}));
  // Aligned from the right, the vector's only axis faces output axis 1. Columns 6..10 lie inside
  // the held 4..12, so this box works even though the full output (next check) does not.
  EXPECT_EQ(low::broadcast_view_for_extents(state, sid(1), sid(3), middle_columns),
            (ShardView{sid(1), {ShardExtent{0, 6, 10, 10}}}));
  EXPECT_EQ(low::broadcast_view(state, sid(1), sid(3)), std::nullopt) << "columns 0..16 are not all held";
  // Shard 2 holds row 1 of its [1, 16] tensor, so its broadcast axis starts at 1, not 0.
  EXPECT_EQ(low::broadcast_view(state, sid(2), sid(3)), std::nullopt) << "the broadcast row starts past 0";
  EXPECT_EQ(low::broadcast_view(state, sid(4), sid(3)), std::nullopt) << "a source of higher rank";
  EXPECT_EQ(low::broadcast_view_for_extents(state, sid(0), sid(3), std::vector<ShardExtent>{{0, 0, 16, 16}}),
            std::nullopt)
      << "a box of another rank than the output";
}

TEST(Pointwise, FailuresAppendNoWork) {
  Program program;
  const MidValueId rows = program.input("rows", tensor({6, 16}, mid::Layout::row_sharded(3)));
  const MidValueId deep_bias = program.input("bias", tensor({1, 1, 16}, mid::Layout::row_major(
                                                                            mid::TensorTiling::replicated(3))));
  const MidValueId narrow = program.input("narrow", tensor({6, 16}, mid::Layout::row_sharded(2)));
  const MidValueId sum = program.value(tensor({6, 16}, mid::Layout::row_sharded(3)));
  const MidValueId other = program.value(tensor({6, 16}, mid::Layout::row_sharded(3)));
  // Starts from a valid GELU and appends a second result, so only the result count is wrong.
  mid::MidOperation two_results = program.gelu(1, rows, sum);
  two_results.results.push_back(other);
  mid::MidOperation unknown_result = program.gelu(1, rows, sum);
  // mv(9) names no value this program declared, so the result has no shards to write.
  unknown_result.results = {mv(9)};

  const struct {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  } cases[] = {
      {"two results", two_results, LowLoweringError::ResultArity{}},
      {"a result without shards", unknown_result, LowLoweringError::UnknownValue{mv(9)}},
      {"a broadcast input of higher rank", program.add(1, deep_bias, rows, sum), INVALID_OPERATOR_PLAN},
      {"a tile-local input missing on an output's tile", program.gelu(1, narrow, sum),
       LowLoweringError::UnknownValue{narrow}},
  };
  // Each case starts from a fresh state. The narrow case misses its shard only on the last tile,
  // tile 2, yet nothing is appended: pointwise lowering checks every output tile before appending
  // anything.
  for (const auto& c : cases) {
    low::LoweringState state = state_of(program, 3);
    std::vector<TileWorkList> lists = work_lists(3);
    EXPECT_EQ(lower_pointwise(state, c.operation, lists), std::unexpected(c.error)) << c.name;
    expect_nothing_appended(state, lists, c.name);
  }
}

// ---- Conversions ------------------------------------------------------------------

TEST(Conversions, CastsRunTheirKernelOnEveryTile) {
  Program program;
  // wide (F32) takes shards 0..3, half (default precision) shards 4..7, and narrow shards 8 and 9
  // on tiles 0 and 1.
  const MidValueId wide = program.input("x", tensor({8, 16}, mid::Layout::row_sharded(4), mid::Precision::F32()));
  const MidValueId half = program.value(tensor({8, 16}, mid::Layout::row_sharded(4)));
  const MidValueId narrow = program.input("y", tensor({8, 16}, mid::Layout::row_sharded(2), mid::Precision::F32()));
  const mid::MidOperation cast = program.cast(3, wide, half);

  low::LoweringState state = state_of(program, 4);
  std::vector<TileWorkList> lists = work_lists(4);
  // lower_conversion takes the kind separately; here it is the cast's own CastPrecision.
  ASSERT_TRUE(low::lower_conversion(state, cast, cast.kind, lists));
  EXPECT_TRUE(state.phases.empty() && state.local_copies.empty());
  ASSERT_EQ(state.kernel_runs.size(), 4u);
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(lists[tile].work, std::vector{TileWork::Kernel(kid(tile))});
    const low::KernelRun& run = state.kernel_runs[tile];
    EXPECT_EQ(run.inputs(), std::vector{KernelOperand{{low::full_view(state, sid(tile))}}});
    EXPECT_EQ(run.output(), low::full_view(state, sid(4 + tile)));
    // The provenance names the result value, with a PrecisionCast reason.
    EXPECT_EQ(run.provenance(), (low::WorkProvenance{gop(3), half, low::WorkReason::PrecisionCast{}}));
    EXPECT_EQ(run.kernel(), low::TileKernel(low::TileKernel::Planned{cast.conversion_plan->kernel}));
    // A conversion run records the plan's input and output requirements, not operator
    // requirements.
    EXPECT_EQ(run.requirements(), low::KernelRequirements(low::KernelRequirements::Conversion{
                                      cast.conversion_plan->input, cast.conversion_plan->output}));
  }

  // Each failure copies the valid cast and breaks exactly one thing.
  mid::MidOperation without_plan = cast;
  without_plan.conversion_plan = std::nullopt;
  mid::MidOperation two_inputs = cast;
  two_inputs.inputs.push_back(wide);
  mid::MidOperation two_results = cast;
  two_results.results.push_back(half);
  const struct {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  } failures[] = {
      {"no plan", without_plan, LowLoweringError::MissingConversionPlan{}},
      {"two inputs", two_inputs, INVALID_CONVERSION_PLAN},
      {"two results", two_results, LowLoweringError::ResultArity{}},
      {"an input missing on an output's tile", program.cast(3, narrow, half), LowLoweringError::UnknownValue{narrow}},
  };
  // Each failure gets a fresh state and fresh lists, so leftovers from one case cannot hide
  // another.
  for (const auto& c : failures) {
    low::LoweringState fresh = state_of(program, 4);
    std::vector<TileWorkList> fresh_lists = work_lists(4);
    EXPECT_EQ(low::lower_conversion(fresh, c.operation, c.operation.kind, fresh_lists), std::unexpected(c.error))
        << c.name;
    // The tile missing the input is tile 2, after two runs were appended.
    if (c.name.starts_with("an input")) continue;
    expect_nothing_appended(fresh, fresh_lists, c.name);
  }
}

TEST(Conversions, EqualOrderRetileExchangesIntoTheResultsOwnShards) {
  // [8, 16] rows over 4 tiles into columns (blocks of 4) over 4 tiles.
  Program program;
  // Row shards 0..3 hold rows 2t..2t+2; column shards 4..7 hold columns 4t..4t+4 of all 8 rows.
  const MidValueId rows = program.input("x", tensor({8, 16}, mid::Layout::row_sharded(4)));
  const MidValueId columns = program.value(tensor({8, 16}, column_sharded(4, 4)));
  const mid::MidOperation retile = program.rearrange(5, rows, columns);
  low::LoweringState state = state_of(program, 4);
  std::vector<TileWorkList> lists = work_lists(4);
  ASSERT_TRUE(low::lower_conversion(state, retile, retile.kind, lists));

  // Eight shards, because every destination is one of the result's own shards.
  EXPECT_EQ(state.shards.size(), 8u) << "no staging";
  ASSERT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.phases[0].provenance, (low::WorkProvenance{gop(5), columns, low::WorkReason::LayoutRearrangement{}}));
  // 12 = 4 column shards × 3 remote row shards each; the fourth piece of every column shard is on
  // its own tile.
  ASSERT_EQ(state.phases[0].transfers.size(), 12u);
  for (const low::LogicalExchange& transfer : state.phases[0].transfers) {
    ASSERT_EQ(transfer.destinations.size(), 1u);
    const low::LowShard& destination = state.shards[transfer.destinations[0].shard.index()];
    EXPECT_EQ(destination.definition, ShardDefinition(ShardDefinition::Value{columns}));
    EXPECT_NE(destination.tile, state.shards[transfer.source.shard.index()].tile);
    // Source and destination share the same extents: each transfer is the box where one row shard
    // meets one column shard.
    EXPECT_EQ(transfer.destinations[0].extents, transfer.source.extents);
  }
  // The local piece: two rows of 4 columns, 32 bytes apart in the row shard,
  // 8 apart in the column shard.
  ASSERT_EQ(state.local_copies.size(), 4u);
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(lists[tile].work, (std::vector{exchange(0), TileWork::LocalCopy(cid(tile))}));
    // The numbers assume 2-byte elements, since 16 columns fill 32 bytes. Tile t's piece is rows
    // 2t..2t+2, columns 4t..4t+4. The source offset is column 4t × 2 = 8t bytes. The destination
    // offset is row 2t × 8-byte rows = 16t. The total is 2 rows × 8 bytes = 16.
    EXPECT_EQ(state.local_copies[tile],
              (LocalCopy{sid(tile), 8 * tile, sid(4 + tile), 16 * tile, 16, LocalCopyPattern::Strided{2, 8, 32, 8}}));
  }
}

TEST(Conversions, IntersectionsReadTheLastLocalReplicaElseTheFirst) {
  // A [4, 16] input held whole on tiles 0, 1, 2 (shards 0, 1, 2), into rows
  // over 4 tiles (shards 3..6). Moving shard 2 onto tile 1 leaves tile 1 two
  // local replicas and tile 2 none.
  Program program;
  const MidValueId whole = program.input("x", tensor({4, 16}, mid::Layout::row_major(mid::TensorTiling::replicated(3))));
  const MidValueId rows = program.value(tensor({4, 16}, mid::Layout::row_sharded(4)));
  const mid::MidOperation retile = program.rearrange(5, whole, rows);
  low::LoweringState state = state_of(program, 4);
  // Moves replica 2 before lowering, so the lowering sees tile 1 holding shards 1 and 2, and tile
  // 2 holding none.
  state.shards[2].tile = 1;
  std::vector<TileWorkList> lists = work_lists(4);
  ASSERT_TRUE(low::lower_conversion(state, retile, retile.kind, lists));

  // row(i) is the whole of row i across all 16 columns, with no padding.
  const auto row = [](std::uint32_t index) {
    return std::vector<ShardExtent>{ShardExtent{0, index, index + 1, index + 1}, ShardExtent{1, 0, 16, 16}};
  };
  ASSERT_EQ(state.phases.size(), 1u);
  // Tiles 2 and 3 have no local replica, so rows 2 and 3 come from the first replica, shard 0,
  // into output shards 5 and 6.
  EXPECT_EQ(state.phases[0].transfers,
            (std::vector{low::LogicalExchange{ShardView{sid(0), row(2)}, {ShardView{sid(5), row(2)}}},
                         low::LogicalExchange{ShardView{sid(0), row(3)}, {ShardView{sid(6), row(3)}}}}));
  ASSERT_EQ(state.local_copies.size(), 2u);
  // Tile 0 copies row 0 from its own replica: offset 0, 32 bytes (16 two-byte elements). The copy
  // is contiguous because it spans whole rows.
  EXPECT_EQ(state.local_copies[0], (LocalCopy{sid(0), 0, sid(3), 0, 32, LocalCopyPattern::Contiguous{}}));
  // Tile 1 holds shards 1 and 2 and reads the last one, shard 2. Its output row 1 starts at byte
  // 32 of the replica.
  EXPECT_EQ(state.local_copies[1], (LocalCopy{sid(2), 32, sid(4), 0, 32, LocalCopyPattern::Contiguous{}}));
  // Tile 0's copy was appended first, so tile 1's is copy 1.
  EXPECT_EQ(lists[1].work, (std::vector{exchange(0), TileWork::LocalCopy(cid(1))}));
  // Tile 3's row arrives straight in its output shard, so only the phase is on its list.
  EXPECT_EQ(lists[3].work, std::vector{exchange(0)});
}

TEST(Conversions, LogicalOrderStagesEveryDestinationAndFinishesIt) {
  // [8, 48] rows over 2 tiles into an engine layout over 4 tiles: output 0
  // reads its rows on its own tile, outputs 1..3 receive theirs.
  struct Case {
    std::string name;
    mid::Precision precision;
    mid::Layout destination;
    bool kernel;  // finished by a Rearrange kernel, else by logical copies
  };
  // Of these cases, only F16 into Engine Left is finished by a kernel; the other two use copies
  // out of staging.
  const std::vector<Case> cases{
      {"F16 into Engine Left", mid::Precision::F16(), mid::Layout::engine_left(64, 4), true},
      {"F32 into Engine Left", mid::Precision::F32(), mid::Layout::engine_left(64, 4), false},
      {"F16 into Engine Output", mid::Precision::F16(), mid::Layout::engine_output(4), false},
  };
  for (const Case& c : cases) {
    Program program;
    // Input shards 0 and 1 hold rows 0..4 and 4..8 on tiles 0 and 1; the engine value's shards are
    // 2..5, one per tile.
    const MidValueId rows = program.input("x", tensor({8, 48}, mid::Layout::row_sharded(2), c.precision));
    const MidValueId engine = program.value(tensor({8, 48}, c.destination, c.precision));
    const mid::MidOperation rearrange = program.rearrange(5, rows, engine);
    low::LoweringState state = state_of(program, 4);
    std::vector<TileWorkList> lists = work_lists(4);
    ASSERT_TRUE(low::lower_conversion(state, rearrange, rearrange.kind, lists)) << c.name;

    // Staging shards 6..9 for outputs 2..5, dense and row-major.
    const mid::TensorFormat dense{c.precision, mid::Layout::row_major(mid::TensorTiling::replicated(1))};
    // 10 = 2 input + 4 output + 4 staging shards. Tile 0 gets a staging shard too, even though its
    // rows are local.
    ASSERT_EQ(state.shards.size(), 10u) << c.name;
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      const low::LowShard& staging = state.shards[6 + tile];
      EXPECT_EQ(staging.tile, tile) << c.name;
      EXPECT_EQ(staging.tensor_type, mid::TensorType(graph::TensorShape{8, 48}, dense)) << c.name;
      // Staging shard t holds rows 2t..2t+2 of all 48 columns. Tile 0's rows sit in input shard 0
      // on tile 0. Tile 1's come from tile 0. Tiles 2 and 3 read input shard 1 on tile 1.
      EXPECT_EQ(staging.extents, (std::vector<ShardExtent>{{0, 2 * tile, 2 * tile + 2, 2 * tile + 2}, {1, 0, 48, 48}}))
          << c.name;
      EXPECT_EQ(staging.definition, ShardDefinition(ShardDefinition::Staging{})) << c.name;
    }
    ASSERT_EQ(state.phases.size(), 1u) << c.name;
    for (const low::LogicalExchange& transfer : state.phases[0].transfers) {
      ASSERT_EQ(transfer.destinations.size(), 1u);
      EXPECT_EQ(state.shards[transfer.destinations[0].shard.index()].definition,
                ShardDefinition(ShardDefinition::Staging{}))
          << c.name;
    }
    // Three transfers, one each for tiles 1, 2 and 3; none lands in an engine shard.
    EXPECT_EQ(state.phases[0].transfers.size(), 3u) << c.name;

    // Tile 0 copies its local piece in before the phase; every tile finishes after it.
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      const std::vector<TileWork>& work = lists[tile].work;
      const auto phase = std::ranges::find(work, exchange(0));
      ASSERT_NE(phase, work.end()) << c.name;
      // The phase's index equals the number of work items ahead of it.
      const auto before = static_cast<std::size_t>(phase - work.begin());
      EXPECT_EQ(before, tile == 0 ? 1u : 0u) << c.name;
      for (std::size_t i = 0; i < work.size(); ++i) {
        if (i == before) continue;
        const bool copy = work[i].kind() == TileWork::Kind::LocalCopy;
        // An item is a copy when it sits before the phase (the local piece going into staging) or
        // when no kernel finishes the case. With a kernel, the only item after the phase is that
        // kernel run.
        EXPECT_EQ(copy, i < before || !c.kernel) << c.name << " tile " << tile << " item " << i;
        if (!copy) continue;
        const LocalCopy& made = state.local_copies[work[i].local_copy()->index()];
        // A copy before the phase fills staging shard 6 + t. A copy after it reads that staging
        // shard and writes output shard 2 + t.
        EXPECT_EQ(made.destination, i < before ? sid(6 + tile) : sid(2 + tile)) << c.name;
        if (i > before) {
          EXPECT_EQ(made.source, sid(6 + tile)) << c.name;
        }
      }
    }
    if (!c.kernel) {
      EXPECT_TRUE(state.kernel_runs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(state.kernel_runs.size(), 4u) << c.name;
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      // The Rearrange kernel is the last work item on every tile.
      EXPECT_EQ(lists[tile].work.back(), TileWork::Kernel(kid(tile))) << c.name;
      const low::KernelRun& run = state.kernel_runs[tile];
      EXPECT_EQ(run.kernel(), low::TileKernel(low::TileKernel::Planned{
                                  mid::TileKernelSpec::Rearrange{dense.layout, c.destination}}));
      // The kernel reads the dense staging shard and writes the engine output shard on the same
      // tile.
      EXPECT_EQ(run.inputs(), std::vector{KernelOperand{{low::full_view(state, sid(6 + tile))}}});
      EXPECT_EQ(run.output(), low::full_view(state, sid(2 + tile)));
      EXPECT_EQ(run.provenance(), (low::WorkProvenance{gop(5), engine, low::WorkReason::LayoutRearrangement{}}));
      EXPECT_EQ(run.requirements(),
                low::KernelRequirements(low::KernelRequirements::Conversion{
                    mid::OperandRequirement(dense, 2), mid::OperandRequirement(program.type(engine).format, 2)}));
    }
  }
}

TEST(Conversions, OutputShardsMustBeCoveredByTheirInput) {
  // Rows 4..8 of the output have no input rows to come from: nothing is
  // written rather than leaving them unwritten. An output shard without data
  // (tile 3 of three rows) needs nothing.
  struct Case {
    std::string name;
    std::uint32_t input_rows;
    std::uint32_t output_rows;
    bool lowered;
  };
  const std::vector<Case> cases{
      {"a smaller input", 4, 8, false},
      {"an empty output shard", 3, 3, true},
  };
  for (const Case& c : cases) {
    Program program;
    // The input is split by columns into four tiles of 4 columns, each holding every input row.
    const MidValueId input = program.input("x", tensor({c.input_rows, 16}, column_sharded(4, 4)));
    // Eight rows over four tiles puts rows 4..8 on tiles 2 and 3, which a 4-row input cannot fill.
    // Three rows leave tile 3's shard empty.
    const MidValueId output = program.value(tensor({c.output_rows, 16}, mid::Layout::row_sharded(4)));
    const mid::MidOperation retile = program.rearrange(5, input, output);
    low::LoweringState state = state_of(program, 4);
    std::vector<TileWorkList> lists = work_lists(4);
    const auto lowered = low::lower_conversion(state, retile, retile.kind, lists);
    if (!c.lowered) {
      EXPECT_EQ(lowered, std::unexpected(INVALID_CONVERSION_PLAN)) << c.name;
      // Eight shards are the four input and four output shards: the failed lowering leaves no
      // staging shard behind.
      EXPECT_EQ(state.shards.size(), 8u) << c.name;
      expect_nothing_appended(state, lists, c.name);
      continue;
    }
    ASSERT_TRUE(lowered) << c.name << ": " << display_text(lowered.error());
    // Counts the LocalCopy items on tile 3, projecting each item through kind.
    EXPECT_EQ(std::ranges::count(lists[3].work, TileWork::Kind::LocalCopy, &TileWork::kind), 0) << c.name;
  }
}

// ---- Deferral ---------------------------------------------------------------------

TEST(DeferConversion, OnlyConsumersThatGatherSlicesTakeAStreamedRearrangement) {
  // Value 0, a host input, is rearranged into value 1 and read by the next
  // operation; value 2 is a second operand, value 3 the result, value 4 the
  // fused output a deferred head split left behind, read through value 5.
  Program program;
  // Declaration order gives values 0..5: host, streamed, other, result, fused, split.
  const MidValueId host = program.input("x", tensor({8, 64}, mid::Layout::row_sharded(4)));
  const MidValueId streamed = program.value(tensor({8, 64}, mid::Layout::engine_left(64, 4)));
  const MidValueId other = program.input("w", tensor({8, 64}, mid::Layout::row_sharded(4)));
  const MidValueId result = program.value(tensor({8, 64}, mid::Layout::row_sharded(4)));
  const MidValueId fused = program.value(tensor({8, 64}, mid::Layout::row_sharded(4)));
  const MidValueId split = program.value(tensor({8, 64}, mid::Layout::row_sharded(4)));
  // Operands are asked for in dispatch slices rather than complete, which is what a deferral needs
  // on both sides.
  const auto slices = mid::OperandMaterialization::DispatchSlices;

  // Builds operation 8 as a GEMM reading left and right in slices into result. The orientation and
  // distribution decide which input position can take a streamed rearrangement, as the cases show.
  const auto gemm = [&](MidValueId left, MidValueId right, mid::GemmOrientation orientation,
                        mid::GemmDistribution distribution) {
    const mid::TileKernelSpec kernel = mid::TileKernelSpec::Gemm{
        mid::Precision::F16(), mid::AccumulationPrecision::F32, mid::GemmKernelMode::Initialize,
        mid::GemmWeightLoad::Standard, 64, 64};
    return program.operator_(
        8,
        mid::MidOperator::Gemm{{}, mid::Precision::F16(), mid::AccumulationPrecision::F32},
        mid::OperatorDispatch::BlockedGemm{kernel, kernel, 64, 64, orientation, distribution}, {left, right},
        {result}, slices);
  };
  // Attention reads the query plus other twice, all in slices, into result.
  const auto attention = [&](MidValueId query) {
    const mid::TileKernelSpec kernel = mid::TileKernelSpec::Gelu{};
    return program.operator_(8, mid::MidOperator::FlashAttention{{}, mid::AccumulationPrecision::F32},
                             mid::OperatorDispatch::BlockedAttention{kernel, kernel, 8, 64, 64, 64},
                             {query, other, other}, {result}, slices);
  };
  const mid::GemmDistribution stationary = mid::GemmDistribution::OutputStationary{};
  const mid::GemmDistribution reduction = mid::GemmDistribution::ParallelReduction{2, 1, 2, 2};
  const mid::GemmOrientation normal = mid::GemmOrientation::Normal;
  const mid::GemmOrientation swapped = mid::GemmOrientation::Swapped;

  // The reference case: host rearranged into streamed, with the result wanted in slices.
  // from_split reads value 5 instead, and complete_output wants its result complete.
  const mid::MidOperation rearrange = program.rearrange(7, host, streamed, slices);
  mid::MidOperation from_split = program.rearrange(7, split, streamed, slices);
  mid::MidOperation complete_output = program.rearrange(7, host, streamed);
  mid::MidOperation without_plan = rearrange;
  without_plan.conversion_plan = std::nullopt;
  mid::MidOperation local_plan = rearrange;
  local_plan.conversion_plan->dispatch = mid::ConversionDispatch::Local;
  mid::MidOperation complete_input = gemm(streamed, other, normal, stationary);
  // Only the consumer's first input is switched to Complete; its plan otherwise stays valid.
  complete_input.operator_plan->requirements.inputs[0].materialization = mid::OperandMaterialization::Complete;
  mid::MidOperation no_consumer_plan = gemm(streamed, other, normal, stationary);
  no_consumer_plan.operator_plan = std::nullopt;
  const mid::MidOperation cast = program.cast(7, host, streamed);

  struct Case {
    std::string name;
    mid::MidOperation operation;
    std::vector<mid::MidOperation> after;  // the next operation first
    std::vector<MidValueId> retained;
    std::expected<bool, LowLoweringError> deferred;
  };
  // Each case changes one condition from the first, which defers. That case has a GEMM as the next
  // operation, reading the result once and nowhere else, in slices, at the input its dispatch
  // takes streamed; the rearrangement has a non-Local plan and a sliced output, and the result is
  // not retained.
  const std::vector<Case> cases{
      {"a GEMM's left operand", rearrange, {gemm(streamed, other, normal, stationary)}, {}, true},
      {"a GEMM's right operand", rearrange, {gemm(other, streamed, normal, stationary)}, {}, false},
      {"a swapped reduction's left operand (input 1)", rearrange, {gemm(other, streamed, swapped, reduction)}, {},
       true},
      {"a swapped reduction's input 0", rearrange, {gemm(streamed, other, swapped, reduction)}, {}, false},
      {"a swapped stationary GEMM's input 0", rearrange, {gemm(streamed, other, swapped, stationary)}, {}, true},
      {"a pointwise operator", rearrange, {program.gelu(8, streamed, result, slices)}, {}, false},
      {"attention over an ordinary value", rearrange, {attention(streamed)}, {}, false},
      {"attention over a deferred head split", from_split, {attention(streamed)}, {}, true},
      {"read twice by the next operation", rearrange, {gemm(streamed, streamed, normal, stationary)}, {}, false},
      {"read again later", rearrange,
       {gemm(streamed, other, normal, stationary), program.gelu(9, streamed, split)}, {}, false},
      {"retained", rearrange, {gemm(streamed, other, normal, stationary)}, {streamed}, false},
      {"also iterated by a later repeat", rearrange,
       {gemm(streamed, other, normal, stationary), program.iteration(9, {streamed})}, {}, false},
      {"last in its region, even without a plan", without_plan, {}, {}, false},
      {"without a plan", without_plan, {gemm(streamed, other, normal, stationary)}, {},
       std::unexpected(LowLoweringError(LowLoweringError::MissingConversionPlan{}))},
      {"a local plan", local_plan, {gemm(streamed, other, normal, stationary)}, {}, false},
      {"an output wanted complete", complete_output, {gemm(streamed, other, normal, stationary)}, {}, false},
      {"an input the consumer wants complete", rearrange, {complete_input}, {}, false},
      {"a consumer without a plan", rearrange, {no_consumer_plan}, {}, false},
      {"a cast", cast, {gemm(streamed, other, normal, stationary)}, {}, false},
  };
  for (const Case& c : cases) {
    low::LoweringState state = state_of(program, 4);
    // Value 5 reads through value 4, the deferred fused output.
    state.deferred_values.emplace(fused, low::DeferredValue{mid::DeferredTransform::SplitLastAxisIntoLeading(2), {}});
    // Together with the line above, this records value 5 as a deferred conversion of value 4.
    // Value 4 is deferred behind a split of its last axis into a leading axis of 2, which makes
    // from_split's input a deferred head split.
    state.deferred_conversions.emplace(split, fused);
    std::vector<mid::MidOperation> region{c.operation};
    region.insert(region.end(), c.after.begin(), c.after.end());
    // The next operation is null for a one-operation region. The "last in its region" case then
    // returns false before its missing plan is noticed, while the same operation with a consumer
    // returns MissingConversionPlan.
    const mid::MidOperation* next = region.size() > 1 ? &region[1] : nullptr;

    // The whole region is passed, so later reads and iterations, not only the next operation, can
    // veto the deferral.
    EXPECT_EQ(low::defer_conversion(state, region[0], next, region, c.retained), c.deferred) << c.name;
    // An error counts as not deferred: no map entry is recorded and no shard becomes
    // unmaterialized.
    const bool deferred = c.deferred.value_or(false);
    const auto source = state.deferred_conversions.find(streamed);
    EXPECT_EQ(source != state.deferred_conversions.end(), deferred) << c.name;
    if (deferred) {
      // A deferred result points at the rearrangement's own input, host or split. For from_split
      // the chain is not followed on to fused.
      EXPECT_EQ(source->second, region[0].inputs[0]) << c.name;
    }
    // The result's canonical shards are Unmaterialized exactly when the conversion was deferred.
    for (const LowShardId shard : state.canonical[streamed.index()]) {
      EXPECT_EQ(state.shards[shard.index()].definition.is<ShardDefinition::Unmaterialized>(), deferred) << c.name;
    }
  }
}

// ---- Split heads ------------------------------------------------------------------

TEST(SplitHeads, SourceExtentsWorkedExamples) {
  using Box = std::vector<ShardExtent>;
  // Builds a rank-3 box: a one-wide stream on axis 0, then rows and columns, with each physical
  // end equal to its logical end.
  const auto box = [](std::uint32_t stream, std::uint32_t rows_start, std::uint32_t rows_end,
                      std::uint32_t columns_start, std::uint32_t columns_end) {
    return Box{{0, stream, stream + 1, stream + 1},
               {1, rows_start, rows_end, rows_end},
               {2, columns_start, columns_end, columns_end}};
  };
  struct Case {
    std::string name;
    Box output;
    std::uint32_t heads;
    std::uint32_t width;
    // On success, the source box and the column shift that head placement applied.
    std::expected<std::pair<Box, std::uint32_t>, LowLoweringError> source;
  };
  // Stream 5 of 4 heads is batch 5 / 4 = 1 and head 5 % 4 = 1, so the shift is 1 × 16 = 16:
  // columns 2..7 become 18..23 and the stream axis becomes batch 1. In the padding case, stream 2
  // of 2 heads is batch 1, head 0, and physical ends 4 trim to logical 3.
  const std::vector<Case> cases{
      {"stream 5 of 4 heads: batch 1, head 1", box(5, 3, 9, 2, 7), 4, 16, std::pair{box(1, 3, 9, 18, 23), 16u}},
      {"one head: no shift, stream is batch", box(6, 0, 4, 0, 8), 1, 8, std::pair{box(6, 0, 4, 0, 8), 0u}},
      {"padding on rows and columns is dropped",
       Box{{0, 2, 3, 3}, {1, 0, 3, 4}, {2, 0, 3, 4}}, 2, 4, std::pair{box(1, 0, 3, 0, 3), 0u}},
      {"rank 2", Box{{0, 0, 1, 1}, {1, 0, 4, 4}}, 2, 8, std::unexpected(INVALID_OPERATOR_PLAN)},
      {"two streams", Box{{0, 0, 2, 2}, {1, 0, 4, 4}, {2, 0, 8, 8}}, 2, 8, std::unexpected(INVALID_OPERATOR_PLAN)},
      {"no stream", Box{{0, 1, 1, 2}, {1, 0, 4, 4}, {2, 0, 8, 8}}, 2, 8, std::unexpected(INVALID_OPERATOR_PLAN)},
      {"zero heads", box(0, 0, 4, 0, 8), 0, 8, std::unexpected(INVALID_OPERATOR_PLAN)},
      {"columns past the head width", box(0, 0, 4, 0, 9), 2, 8, std::unexpected(INVALID_OPERATOR_PLAN)},
      {"a column base past 32 bits", box(0xFFFF, 0, 1, 0, 1), 0x10000, 0x20000,
       std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{}))},
      {"a shifted column past 32 bits", box(1, 0, 1, 0, 0x80000000u), 2, 0x80000000u,
       std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{}))},
  };
  // Overflow cases: stream 0xFFFF of 0x10000 heads is head 0xFFFF, and 0xFFFF × 0x20000 =
  // 0x1FFFE0000. Stream 1 of 2 heads shifts by 0x80000000, and the column end 0x80000000 plus that
  // shift is 0x100000000. Among the rest, "no stream" has start 1 equal to end 1, and "two
  // streams" spans 0..2.
  for (const Case& c : cases) {
    EXPECT_EQ(low::split_head_source_extents(c.output, c.heads, c.width), c.source) << c.name;
  }
}

TEST(SplitHeads, PiecesMoveByLocalCopyOrTheSinglePhase) {
  // [1, 6, W x 2] rows over 2 tiles (3 each), split into 2 heads: stream s
  // on tile s. Each output shard spans both input row shards: one local
  // piece, one remote. Four-column heads keep every span 4-byte aligned (no
  // staging); with three columns 3 rows take 18 bytes, and every destination
  // is staged.
  for (const std::uint32_t width : {4u, 3u}) {
    const std::string name = "width " + std::to_string(width);
    Program program;
    // Input shards 0 and 1 hold rows 0..3 and 3..6 of all 2W columns. Head shards 2 and 3 hold
    // streams 0 and 1 on tiles 0 and 1.
    const MidValueId input = program.input("x", tensor({1, 6, 2 * width}, mid::Layout::row_sharded(2)));
    const MidValueId heads = program.value(tensor({2, 6, width}, mid::Layout::head_sharded(2)));
    // The operator is passed to lower_split_heads separately from the operation; SplitHeads{{2}}
    // asks for two heads.
    const mid::MidOperator op = mid::MidOperator::SplitHeads{{2}};
    const mid::MidOperation split =
        program.operator_(4, op, mid::OperatorDispatch::SplitHeads{}, {input}, {heads});
    low::LoweringState state = state_of(program, 2);
    std::vector<TileWorkList> lists = work_lists(2);
    ASSERT_TRUE(low::lower_split_heads(state, split, op, lists)) << name;

    const auto extent = [](std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
      return ShardExtent{axis, start, end, end};
    };
    const bool staged = width == 3;
    // When staged, transfers land in staging shards 4 and 5 instead of the outputs 2 and 3.
    const LowShardId target0 = staged ? sid(4) : sid(2);
    const LowShardId target1 = staged ? sid(5) : sid(3);
    ASSERT_EQ(state.shards.size(), staged ? 6u : 4u) << name;
    ASSERT_EQ(state.phases.size(), 1u) << name;
    // In the transfers below, a remote source keeps the input's stream 0..1 and reads head columns
    // W..2W for head 1 or 0..W for head 0. Its destination has stream equal to the head and
    // columns 0..W.
    EXPECT_EQ(state.phases[0].provenance, (low::WorkProvenance{gop(4), heads, low::WorkReason::OperatorInputs{}}))
        << name;
    // Output 0 (head 0) takes rows 3..6 from tile 1; output 1 (head 1) rows 0..3 from tile 0.
    EXPECT_EQ(state.phases[0].transfers,
              (std::vector{
                  low::LogicalExchange{ShardView{sid(0), {extent(0, 0, 1), extent(1, 0, 3), extent(2, width, 2 * width)}},
                                       {ShardView{target1, {extent(0, 1, 2), extent(1, 0, 3), extent(2, 0, width)}}}},
                  low::LogicalExchange{ShardView{sid(1), {extent(0, 0, 1), extent(1, 3, 6), extent(2, 0, width)}},
                                       {ShardView{target0, {extent(0, 0, 1), extent(1, 3, 6), extent(2, 0, width)}}}}}))
        << name;

    // With W = 4 and 2-byte elements, a head row is 8 bytes. Tile 1's source offset is 4 columns ×
    // 2 = 8 bytes, and its destination offset is row 3 × 8 = 24 bytes. Each copy moves 3 × 8 = 24
    // bytes. With W = 3 a row is 6 bytes, and 18 bytes is not a multiple of 4.
    if (!staged) {
      // The local pieces: three rows of 8 bytes, 16 apart in the input.
      EXPECT_EQ(state.local_copies,
                (std::vector{LocalCopy{sid(0), 0, sid(2), 0, 24, LocalCopyPattern::Strided{3, 8, 16, 8}},
                             LocalCopy{sid(1), 8, sid(3), 24, 24, LocalCopyPattern::Strided{3, 8, 16, 8}}}))
          << name;
      for (std::uint32_t tile = 0; tile < 2; ++tile) {
        EXPECT_EQ(lists[tile].work, (std::vector{exchange(0), TileWork::LocalCopy(cid(tile))})) << name;
      }
      continue;
    }
    // Staged: local pieces into the staging shards first, then row-major
    // copies out of them into the outputs after the phase.
    for (std::uint32_t tile = 0; tile < 2; ++tile) {
      const std::vector<TileWork>& work = lists[tile].work;
      const auto phase = std::ranges::find(work, exchange(0));
      ASSERT_NE(phase, work.end()) << name;
      // The local piece goes into staging before the phase, so the phase is never the first item.
      ASSERT_NE(phase, work.begin()) << name;
      for (auto item = work.begin(); item != work.end(); ++item) {
        if (item == phase) continue;
        ASSERT_EQ(item->kind(), TileWork::Kind::LocalCopy) << name;
        const LocalCopy& copy = state.local_copies[item->local_copy()->index()];
        // Copies ahead of the phase fill staging shard 4 + t; copies after it read that shard.
        EXPECT_EQ(item < phase ? copy.destination : copy.source, sid(4 + tile)) << name;
        if (item > phase) {
          EXPECT_EQ(copy.destination, sid(2 + tile)) << name;
        }
      }
    }
    EXPECT_TRUE(state.kernel_runs.empty()) << name;
  }
}

TEST(SplitHeads, FailuresAppendNoWork) {
  Program program;
  const MidValueId input = program.input("x", tensor({1, 8, 8}, mid::Layout::row_sharded(2)));
  const MidValueId flat = program.input("y", tensor({8, 8}, mid::Layout::row_sharded(2)));
  const MidValueId heads = program.value(tensor({2, 8, 4}, mid::Layout::head_sharded(2)));
  // As in the previous test, row_sharded(2) on a rank-3 value splits axis 1. Each of these shards
  // therefore spans both streams 0..2, which the "spanning two streams" case relies on.
  const MidValueId rows = program.value(tensor({2, 8, 4}, mid::Layout::row_sharded(2)));
  const auto split = [&](std::uint32_t count, MidValueId from, MidValueId to) {
    return program.operator_(4, mid::MidOperator::SplitHeads{{count}}, mid::OperatorDispatch::SplitHeads{}, {from},
                             {to});
  };
  mid::MidOperation two_inputs = split(2, input, heads);
  two_inputs.inputs.push_back(input);
  mid::MidOperation two_results = split(2, input, heads);
  two_results.results.push_back(heads);
  const struct {
    std::string name;
    mid::MidOperation operation;
    mid::MidOperator op;
    LowLoweringError error;
  } cases[] = {
      {"another operator", split(2, input, heads), mid::MidOperator::Gelu{}, INVALID_OPERATOR_PLAN},
      {"two inputs", two_inputs, mid::MidOperator::SplitHeads{{2}}, INVALID_OPERATOR_PLAN},
      {"two results", two_results, mid::MidOperator::SplitHeads{{2}}, LowLoweringError::ResultArity{}},
      {"an input of rank 2", split(2, flat, heads), mid::MidOperator::SplitHeads{{2}}, INVALID_OPERATOR_PLAN},
      {"zero heads", split(0, input, heads), mid::MidOperator::SplitHeads{{0}}, INVALID_OPERATOR_PLAN},
      {"heads that do not divide the columns", split(3, input, heads), mid::MidOperator::SplitHeads{{3}},
       INVALID_OPERATOR_PLAN},
      {"more heads than columns", split(16, input, heads), mid::MidOperator::SplitHeads{{16}},
       INVALID_OPERATOR_PLAN},
      {"output shards spanning two streams", split(2, input, rows), mid::MidOperator::SplitHeads{{2}},
       INVALID_OPERATOR_PLAN},
  };
  for (const auto& c : cases) {
    low::LoweringState state = state_of(program, 2);
    // The shard count is captured first, so each case can show that a failure adds no staging
    // shard.
    const std::size_t shards = state.shards.size();
    std::vector<TileWorkList> lists = work_lists(2);
    EXPECT_EQ(low::lower_split_heads(state, c.operation, c.op, lists), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(state.shards.size(), shards) << c.name;
    expect_nothing_appended(state, lists, c.name);
  }
}

// ---- The region walk ----------------------------------------------------------------

TEST(RegionWalk, CheckpointsFollowOperatorsButNotCasts) {
  // GELU (source 4), a cast (source 5), GELU (source 7), over 3 tiles.
  Program program;
  const MidValueId x = program.input("x", tensor({6, 8}, mid::Layout::row_sharded(3), mid::Precision::F32()));
  const MidValueId y = program.value(tensor({6, 8}, mid::Layout::row_sharded(3), mid::Precision::F32()));
  const MidValueId z = program.value(tensor({6, 8}, mid::Layout::row_sharded(3)));
  const MidValueId out = program.value(tensor({6, 8}, mid::Layout::row_sharded(3)));
  // The operations are placed in graph order, and out is the graph's only output.
  program.graph.operations = {program.gelu(4, x, y), program.cast(5, y, z), program.gelu(7, z, out)};
  program.graph.outputs = {out};

  for (const bool checkpoints : {true, false}) {
    mid::PipelineConfig config(3);
    config.diagnostic_checkpoints = checkpoints;
    const auto lowered = low::lower_to_tiles(program.graph, config);
    ASSERT_TRUE(lowered) << display_text(lowered.error());
    // 9 = 3 operations × 3 tiles. Run ids go by operation, then by tile, so operation k's run on
    // tile t is 3k + t.
    ASSERT_EQ(lowered->kernel_runs.size(), 9u);
    for (std::uint32_t tile = 0; tile < 3; ++tile) {
      std::vector<TileWork> expected{TileWork::Kernel(kid(tile)), TileWork::Kernel(kid(3 + tile)),
                                     TileWork::Kernel(kid(6 + tile))};
      if (checkpoints) {
        // A checkpoint follows each GELU's kernel, carrying that operation's id and an index of 0,
        // then 1; the cast in between gets none.
        expected.insert(expected.begin() + 1, TileWork::Checkpoint(gop(4), 0));
        expected.push_back(TileWork::Checkpoint(gop(7), 1));
      }
      EXPECT_EQ(lowered->tiles[tile].work, expected) << checkpoints << " tile " << tile;
    }
  }
}

TEST(RegionWalk, AStreamedRearrangementIsLoweredForAPointwiseReader) {
  // The GELU takes its input in dispatch slices but never gathers: the
  // rearrangement must be stored for it.
  Program program;
  const auto slices = mid::OperandMaterialization::DispatchSlices;
  const MidValueId x = program.input("x", tensor({4, 16}, mid::Layout::row_sharded(2)));
  const MidValueId y = program.value(tensor({4, 16}, mid::Layout::row_sharded(4)));
  const MidValueId out = program.value(tensor({4, 16}, mid::Layout::row_sharded(4)));
  // Both operations share source 3. The rearrangement wants its result in slices and the GELU
  // reads it in slices, yet a pointwise reader is not one that takes a streamed rearrangement, as
  // the deferral table shows.
  program.graph.operations = {program.rearrange(3, x, y, slices), program.gelu(3, y, out, slices)};
  program.graph.outputs = {out};

  const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(4));
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  // x takes shards 0 and 1, so y's four shards are 2..5. Each is defined as the value y, not left
  // unmaterialized.
  for (const std::uint32_t shard : {2u, 3u, 4u, 5u}) {
    EXPECT_EQ(lowered->shards[shard].definition, ShardDefinition(ShardDefinition::Value{y}));
  }
  // The only phase comes from the rearrangement; the tile-local GELU adds none.
  ASSERT_EQ(lowered->exchange_phases.size(), 1u);
  EXPECT_EQ(lowered->exchange_phases[0].provenance.reason, low::WorkReason(low::WorkReason::LayoutRearrangement{}));
  // Four runs: the GELU once on each tile.
  EXPECT_EQ(lowered->kernel_runs.size(), 4u);
  // Tile 0 copies its rows locally after the phase; tile 2 receives its rows.
  EXPECT_EQ(lowered->tiles[0].work, (std::vector{exchange(0), TileWork::LocalCopy(cid(0)), TileWork::Kernel(kid(0))}));
  // Tile 2's row 2 sits in x's shard 1 on tile 1, so it arrives by the phase with no local copy.
  EXPECT_EQ(lowered->tiles[2].work, (std::vector{exchange(0), TileWork::Kernel(kid(2))}));
}

}  // namespace
