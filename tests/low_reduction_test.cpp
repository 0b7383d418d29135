// Unit tests of parallel-reduction matrix products on tiles: the reduction
// tree and the delivery of its roots, replica column partitions and column
// block ownership, the partial products with their weight panels and run
// modes, both orientations, the plan's refusals, and the dispatch from the
// blocked matrix-product lowering. Every plan is built by hand on a lowering
// state whose shards the test lays out itself.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "fixtures/pipeline_fixtures.hpp"
#include "low/lower/blocked_gemm.hpp"
#include "low/lower/parallel_reduction_gemm.hpp"
#include "low/lower/reduction_tree.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;
using low::WorkReason;
using mid::GemmOrientation;

using Extents = std::vector<ShardExtent>;
using Lowered = std::expected<void, LowLoweringError>;

// An extent without padding.
ShardExtent ext(std::uint16_t axis, std::uint32_t start, std::uint32_t end) { return {axis, start, end, end}; }

// The whole [8, 64] output of the worked examples.
const Extents BOX{ext(0, 0, 8), ext(1, 0, 64)};

const LowLoweringError INVALID_PLAN = LowLoweringError::InvalidOperatorPlan{};

std::vector<ShardView> one(ShardView view) { return {std::move(view)}; }

// A lowering state laid out by hand: values whose canonical shards sit on
// the tiles a test names.
struct StateBuilder {
  low::LoweringState state;
  std::vector<mid::TensorType> types;  // by value

  explicit StateBuilder(std::uint16_t tile_count) { state.tile_count = tile_count; }

  // A value with one canonical shard per (tile, extents), in that order.
  MidValueId value(const mid::TensorType& type, const std::vector<std::pair<std::uint16_t, Extents>>& shards) {
    const MidValueId id = mv(static_cast<std::uint32_t>(state.canonical.size()));
    state.canonical.emplace_back();
    types.push_back(type);
    for (const auto& [tile, extents] : shards) {
      const auto shard = state.push_shard(LowShard{LowShardId{}, tile, type, extents, ShardDefinition::Value{id}});
      state.canonical[id.index()].push_back(*shard);
    }
    return id;
  }

  LowShardId shard(const mid::TensorType& type, std::uint16_t tile, Extents extents, ShardDefinition definition) {
    return *state.push_shard(LowShard{LowShardId{}, tile, type, std::move(extents), std::move(definition)});
  }
};

const mid::TileKernelSpec INITIALIZE = gemm_spec(mid::GemmKernelMode::Initialize, mid::GemmWeightLoad::Interleaved);
const mid::TileKernelSpec ACCUMULATE = gemm_spec(mid::GemmKernelMode::Accumulate, mid::GemmWeightLoad::Interleaved);

std::optional<std::uint8_t> sum_inputs(const KernelRun& run) {
  const auto* sum = run.kernel().get_if<low::TileKernel::Planned>()->spec.get_if<mid::TileKernelSpec::ReductionSum>();
  if (sum == nullptr) return std::nullopt;
  return sum->inputs;
}

mid::MidOperation gemm_operation(std::vector<MidValueId> inputs, MidValueId output) {
  return mid::MidOperation{
      .source = graph::OperationId::from_index(4),
      .inputs = std::move(inputs),
      .results = {output},
      .kind = mid::MidOperator(mid::MidOperator::Gemm{{}, mid::Precision::F16(), mid::AccumulationPrecision::F32}),
      .operator_plan = std::nullopt,
      .conversion_plan = std::nullopt,
      .estimated_cycles = 0,
      .memory = {},
  };
}

mid::OperatorRequirements requirements_of(const mid::TensorType& input0, const mid::TensorType& input1,
                                          const mid::TensorType& output) {
  return mid::OperatorRequirements{
      {mid::OperandRequirement(input0.format, 32), mid::OperandRequirement(input1.format, 32)},
      mid::OperandRequirement(output.format, 32),
      mid::OutputAliasing::Fresh(),
      {}};
}

// A hand-built product: the state, its operation and requirements.
struct Product {
  StateBuilder built;
  mid::MidOperation operation;
  mid::OperatorRequirements requirements;
  std::vector<TileWorkList> tiles;

  // The product reads `input0` and `input1` into `output`, each required in
  // its value's own format.
  void multiply(MidValueId input0, MidValueId input1, MidValueId output) {
    operation = gemm_operation({input0, input1}, output);
    requirements = requirements_of(built.types[input0.index()], built.types[input1.index()],
                                   built.types[output.index()]);
  }
};

// The plan's grid, fan-in and blocks.
struct Grid {
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  std::uint16_t inner = 2;
  std::uint16_t fan_in = 2;
  std::uint32_t inner_block = 64;
  std::uint32_t output_column_block = 64;
  GemmOrientation orientation = GemmOrientation::Normal;
};

Lowered lower(Product& product, const Grid& grid) {
  return low::lower_parallel_reduction_gemm(product.built.state, product.operation, INITIALIZE, ACCUMULATE,
                                            grid.inner_block, grid.output_column_block, grid.orientation, grid.rows,
                                            grid.columns, grid.inner, grid.fan_in, product.requirements, product.tiles);
}

// A product on `tile_count` tiles whose values, operation and requirements
// the test fills in.
Product start(std::uint16_t tile_count) {
  const mid::TensorType placeholder = f16({1, 1}, mid::Layout::row_sharded(1));
  return Product{StateBuilder(tile_count), gemm_operation({}, mv(0)),
                 requirements_of(placeholder, placeholder, placeholder), work_lists(tile_count)};
}

// ---- A worked example: five partials of one box, fan-in 2 ---------------------

// A Normal [8, 64 n] x [64 n, 64] product over n = `count` inner
// partitions, one per tile: left and right inner ranges 64i..64i+64 on tile
// i, the right operand in `right_memory`, and the whole output [8, 64] on
// each of `output_tiles` in the partial layout.
Product inner_partials(std::uint16_t count, const std::vector<std::uint16_t>& output_tiles,
                       mid::MemoryClass right_memory) {
  Product product = start(count);
  StateBuilder& built = product.built;
  const std::uint32_t inner = 64U * count;
  const mid::TensorType left_type = f16({8, inner}, mid::Layout::engine_left_parallel_grid(64, count, 1, 1, count));
  const mid::TensorType right_type =
      f16({inner, 64}, mid::Layout::engine_right_blocked_storage(64, 64, 1, count, 1, right_memory));
  const mid::TensorType output_type =
      f16({8, 64}, mid::Layout::engine_output_grid(64, 1, 1, 1, mid::GridOrder::ColumnsFast));
  std::vector<std::pair<std::uint16_t, Extents>> lefts;
  std::vector<std::pair<std::uint16_t, Extents>> rights;
  for (std::uint16_t tile = 0; tile < count; ++tile) {
    lefts.emplace_back(tile, Extents{ext(0, 0, 8), ext(1, 64U * tile, 64U * tile + 64)});
    rights.emplace_back(tile, Extents{ext(0, 64U * tile, 64U * tile + 64), ext(1, 0, 64)});
  }
  std::vector<std::pair<std::uint16_t, Extents>> outputs;
  for (const std::uint16_t tile : output_tiles) outputs.emplace_back(tile, BOX);
  const MidValueId left = built.value(left_type, lefts);
  const MidValueId right = built.value(right_type, rights);
  const MidValueId output = built.value(output_type, outputs);
  product.multiply(left, right, output);
  return product;
}

// [8, 320] x [320, 64] over five inner partitions, the right operand
// interleaved, the output on `output_tile`.
Product five_partials(std::uint16_t output_tile) {
  return inner_partials(5, {output_tile}, mid::MemoryClass::Pavo21Interleaved);
}

// A short name per work item: "gemm", "sum2" (a ReductionSum of 2), "phase1", "copy".
std::vector<std::string> work_names(const low::LoweringState& state, const TileWorkList& list) {
  std::vector<std::string> names;
  for (const TileWork& item : list.work) {
    if (const auto phase = item.exchange()) {
      names.push_back("phase" + std::to_string(phase->index()));
    } else if (const auto run = item.kernel()) {
      const auto inputs = sum_inputs(state.kernel_runs[run->index()]);
      names.push_back(inputs ? "sum" + std::to_string(*inputs) : "gemm");
    } else if (item.local_copy()) {
      names.emplace_back("copy");
    } else {
      names.emplace_back("other");
    }
  }
  return names;
}

TEST(ParallelReductionGemm, FivePartialsWithFanInTwoReduceInThreeRoundsIntoTheOutputInPlace) {
  Product product = five_partials(0);
  const Lowered lowered = lower(product, Grid{.inner = 5});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;

  // Every panel is on its tile: no staging shard, no bulk phase; the three
  // phases are the rounds, the root is written in place so nothing follows.
  ASSERT_EQ(state.phases.size(), 3U);
  for (const low::ExchangePhase& phase : state.phases) {
    EXPECT_EQ(phase.provenance,
              (low::WorkProvenance{graph::OperationId::from_index(4), mv(2), WorkReason::OperatorInputs{}}));
  }
  // Partials: the output shard (id 10) on tile 0, Staging shards 11..14 on tiles 1..4.
  ASSERT_EQ(state.shards.size(), 15U + 4U);  // and one incoming shard per sender
  for (std::uint32_t id = 11; id < 15; ++id) {
    EXPECT_TRUE(state.shards[id].definition.is<ShardDefinition::Staging>());
    EXPECT_EQ(state.shards[id].tile, id - 10);
  }
  // Who sends to whom, by partial shard and receiving tile.
  const std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> sends{
      {{11, 0}, {13, 2}}, {{12, 0}}, {{14, 0}}};
  for (std::size_t round = 0; round < sends.size(); ++round) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> seen;
    for (const low::LogicalExchange& transfer : state.phases[round].transfers) {
      ASSERT_EQ(transfer.destinations.size(), 1U);
      const LowShard& incoming = state.shards[transfer.destinations[0].shard.index()];
      EXPECT_TRUE(incoming.definition.is<ShardDefinition::ExchangeStaging>());
      EXPECT_EQ(incoming.extents, (Extents{ext(0, 0, 8), ext(1, 0, 64)}));
      seen.emplace_back(transfer.source.shard.index(), incoming.tile);
    }
    EXPECT_EQ(seen, sends[round]) << "round " << round;
  }

  ASSERT_EQ(state.kernel_runs.size(), 9U);
  for (std::size_t run = 5; run < 9; ++run) EXPECT_EQ(sum_inputs(state.kernel_runs[run]), 2U) << run;
  const std::vector<std::vector<std::string>> expected{
      {"gemm", "phase0", "sum2", "phase1", "sum2", "phase2", "sum2"},
      {"gemm", "phase0", "phase1", "phase2"},
      {"gemm", "phase0", "sum2", "phase1", "phase2"},
      {"gemm", "phase0", "phase1", "phase2"},
      {"gemm", "phase0", "phase1", "phase2"},
  };
  for (std::uint16_t tile = 0; tile < 5; ++tile) {
    EXPECT_EQ(work_names(state, product.tiles[tile]), expected[tile]) << "tile " << tile;
  }

  // The product on tile 0 reads its left shard and local panel in place and
  // writes the output shard; the last sum adds partial 4's copy into it.
  const KernelRun& first = state.kernel_runs[0];
  EXPECT_EQ(first.inputs()[0].views, one(ShardView{LowShardId::from_index(0), {ext(0, 0, 8), ext(1, 0, 64)}}));
  EXPECT_EQ(first.inputs()[1].views, one(ShardView{LowShardId::from_index(5), {ext(0, 0, 64), ext(1, 0, 64)}}));
  EXPECT_EQ(first.output(), (ShardView{LowShardId::from_index(10), {ext(0, 0, 8), ext(1, 0, 64)}}));
  EXPECT_EQ(gemm_of(first).mode, mid::GemmKernelMode::Initialize);
  EXPECT_EQ(gemm_of(first).weights, mid::GemmWeightLoad::Interleaved);
  const KernelRun& last = state.kernel_runs[8];
  EXPECT_EQ(last.output(), first.output());
  EXPECT_EQ(last.inputs()[0].views, std::vector{first.output()});
  EXPECT_EQ(last.inputs()[1].views, state.phases[2].transfers[0].destinations);
  EXPECT_EQ(last.requirements(), low::KernelRequirements(low::KernelRequirements::Operator{product.requirements}));
}

TEST(ParallelReductionGemm, TheBlockedLoweringDispatchesParallelReductionPlansHere) {
  Product direct = five_partials(0);
  ASSERT_TRUE(lower(direct, Grid{.inner = 5}));
  Product dispatched = five_partials(0);
  const mid::OperatorDispatch::BlockedGemm dispatch{
      INITIALIZE, ACCUMULATE, 64, 64, GemmOrientation::Normal, mid::GemmDistribution::ParallelReduction{1, 1, 5, 2}};
  const Lowered lowered = low::lower_blocked_gemm(dispatched.built.state, dispatched.operation, dispatch,
                                                  dispatched.requirements, dispatched.tiles);
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  EXPECT_EQ(dispatched.built.state.shards, direct.built.state.shards);
  EXPECT_EQ(dispatched.built.state.phases, direct.built.state.phases);
  EXPECT_EQ(dispatched.built.state.kernel_runs, direct.built.state.kernel_runs);
  EXPECT_EQ(dispatched.tiles, direct.tiles);
}

// ---- The reduction tree ---------------------------------------------------------------

mid::TensorType partial_type_of_box() {
  return f16({8, 64}, mid::Layout::engine_output_grid(64, 1, 1, 1, mid::GridOrder::ColumnsFast));
}

// One row of `count` partials, partial i on tile i: a Staging shard, or for
// `in_output` a view of an output shard on that tile. The output's other
// shards are `outputs`.
struct ReductionFixture {
  StateBuilder built{8};
  MidValueId output;
  std::vector<LowShardId> output_shards;
  low::PartialRows rows;
  std::map<ShardView, std::size_t> partial_index;  // a partial's view to its position in the row
  mid::OperatorRequirements requirements =
      requirements_of(partial_type_of_box(), partial_type_of_box(), partial_type_of_box());
  std::vector<TileWorkList> tiles = work_lists(8);

  ReductionFixture(std::size_t count, std::optional<std::size_t> in_output,
                   std::vector<std::pair<std::uint16_t, Extents>> outputs) {
    if (in_output) outputs.insert(outputs.begin(), {static_cast<std::uint16_t>(*in_output), BOX});
    output = built.value(partial_type_of_box(), outputs);
    output_shards = built.state.canonical[output.index()];
    std::vector<low::TilePartial>& row = rows[low::partial_key(BOX)];
    for (std::size_t i = 0; i < count; ++i) {
      const auto tile = static_cast<std::uint16_t>(i);
      const ShardView view =
          in_output == i
              ? ShardView{output_shards.front(), BOX}
              : low::full_view(built.state, built.shard(partial_type_of_box(), tile, BOX, ShardDefinition::Staging{}));
      partial_index.emplace(view, i);
      row.emplace_back(tile, view);
    }
  }

  Lowered reduce(std::uint16_t fan_in) {
    const low::ReductionTarget target{output, output_shards, graph::OperationId::from_index(4), requirements};
    return low::reduce_partials(built.state, rows, target, fan_in, tiles);
  }
};

TEST(ReductionTree, RoundsWorkedExamples) {
  using Sends = std::vector<std::pair<std::size_t, std::size_t>>;  // (sender, receiver) partial positions
  struct Case {
    std::string name;
    std::size_t partials;
    std::uint16_t fan_in;
    std::optional<std::size_t> in_output;
    std::vector<Sends> rounds;
    std::vector<std::pair<std::size_t, std::uint8_t>> runs;  // (receiver, inputs) in order
  };
  const std::vector<Case> cases{
      {"5 partials, fan-in 2: {0,1},{2,3},{4} / {0,2},{4} / {0,4}",
       5,
       2,
       std::nullopt,
       {{{1, 0}, {3, 2}}, {{2, 0}}, {{4, 0}}},
       {{0, 2}, {2, 2}, {0, 2}, {0, 2}}},
      {"6 partials, fan-in 4: {0,1,2,3},{4,5} / {0,4}",
       6,
       4,
       std::nullopt,
       {{{1, 0}, {2, 0}, {3, 0}, {5, 4}}, {{4, 0}}},
       {{0, 4}, {4, 2}, {0, 2}}},
      {"a partial in an output shard goes first and is never sent",
       4,
       2,
       2,
       {{{1, 2}, {3, 0}}, {{0, 2}}},
       {{2, 2}, {0, 2}, {2, 2}}},
      {"one partial makes no round", 1, 2, std::nullopt, {}, {}},
      {"a fan-in at least the row is one round", 3, 8, std::nullopt, {{{1, 0}, {2, 0}}}, {{0, 3}}},
  };
  for (const Case& c : cases) {
    // Roots outside the output are delivered to tile 7.
    ReductionFixture fixture(
        c.partials, c.in_output,
        c.in_output ? std::vector<std::pair<std::uint16_t, Extents>>{} : std::vector{std::pair{std::uint16_t{7}, BOX}});
    const Lowered reduced = fixture.reduce(c.fan_in);
    ASSERT_TRUE(reduced) << c.name << ": " << display_text(reduced.error());
    const low::LoweringState& state = fixture.built.state;

    const std::size_t delivery_phases = c.in_output ? 0 : 1;
    ASSERT_EQ(state.phases.size(), c.rounds.size() + delivery_phases) << c.name;
    for (std::size_t round = 0; round < c.rounds.size(); ++round) {
      Sends sends;
      for (const low::LogicalExchange& transfer : state.phases[round].transfers) {
        for (const ShardView& destination : transfer.destinations) {
          sends.emplace_back(fixture.partial_index.at(transfer.source), state.shards[destination.shard.index()].tile);
        }
      }
      std::ranges::sort(sends);
      Sends expected = c.rounds[round];
      std::ranges::sort(expected);
      EXPECT_EQ(sends, expected) << c.name << ", round " << round;
    }
    std::vector<std::pair<std::size_t, std::uint8_t>> runs;
    for (const KernelRun& run : state.kernel_runs) {
      runs.emplace_back(fixture.partial_index.at(run.output()), sum_inputs(run).value_or(0));
      // The receiver's own partial is the first operand, the staged ones follow.
      EXPECT_EQ(run.inputs()[0].views, std::vector{run.output()}) << c.name;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    if (c.in_output) {
      for (const low::ExchangePhase& phase : state.phases) {
        for (const low::LogicalExchange& transfer : phase.transfers) {
          EXPECT_NE(transfer.source.shard, fixture.output_shards.front()) << c.name;
        }
      }
    }
  }
}

TEST(ReductionTree, ARootIsDeliveredPerOverlappingOutputShard) {
  // The root on tile 0; output rows 0..4 on tile 0 and rows 4..8 on tile 1.
  ReductionFixture fixture(1, std::nullopt, {{0, {ext(0, 0, 4), ext(1, 0, 64)}}, {1, {ext(0, 4, 8), ext(1, 0, 64)}}});
  const Lowered reduced = fixture.reduce(2);
  ASSERT_TRUE(reduced) << display_text(reduced.error());
  const low::LoweringState& state = fixture.built.state;
  const LowShardId root = fixture.rows.begin()->second.front().second.shard;

  ASSERT_EQ(state.phases.size(), 1U);
  const low::ExchangePhase& result = state.phases[0];
  EXPECT_EQ(result.provenance.reason, WorkReason(WorkReason::OperatorInputs{}));
  const Extents lower_half{ext(0, 4, 8), ext(1, 0, 64)};
  ASSERT_EQ(result.transfers.size(), 1U);
  EXPECT_EQ(result.transfers[0].source, (ShardView{root, lower_half}));
  EXPECT_EQ(result.transfers[0].destinations, one(ShardView{fixture.output_shards[1], lower_half}));

  // The upper half is copied on tile 0: 4 x 64 F16 elements.
  std::uint32_t copied = 0;
  for (const low::LocalCopy& copy : state.local_copies) {
    EXPECT_EQ(copy.source, root);
    EXPECT_EQ(copy.destination, fixture.output_shards[0]);
    copied += copy.bytes;
  }
  EXPECT_EQ(copied, 4U * 64U * 2U);
  const std::vector<std::string> names = work_names(state, fixture.tiles[0]);
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[0], "phase0");
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_EQ(names[i], "copy");
  EXPECT_EQ(low::box_volume(lower_half) * 2, low::box_volume(BOX));
}

TEST(ReductionTree, OutputCoverageMustBeExactForEveryRoot) {
  using Outputs = std::vector<std::pair<std::uint16_t, Extents>>;
  struct Case {
    std::string name;
    std::size_t partials;
    std::optional<std::size_t> in_output;
    Outputs outputs;  // besides the one holding an in-place partial
  };
  const std::vector<Case> cases{
      {"a sent root into two replicas", 2, std::nullopt, {{6, BOX}, {7, BOX}}},
      {"a sent root into a gap", 1, std::nullopt, {{7, {ext(0, 0, 4), ext(1, 0, 64)}}}},
      {"a sent root into overlapping shards",
       1,
       std::nullopt,
       {{6, {ext(0, 0, 6), ext(1, 0, 64)}}, {7, {ext(0, 4, 8), ext(1, 0, 64)}}}},
      // An in-place root moves nowhere, so the replica on tile 7 would keep old data.
      {"an in-place root with a replica elsewhere", 2, 0, {{7, BOX}}},
  };
  for (const Case& c : cases) {
    ReductionFixture fixture(c.partials, c.in_output, c.outputs);
    const std::size_t rounds = c.partials > 1 ? 1 : 0;
    EXPECT_EQ(fixture.reduce(2), std::unexpected(INVALID_PLAN)) << c.name;
    // The rounds stay appended; nothing of the delivery is.
    EXPECT_EQ(fixture.built.state.phases.size(), rounds) << c.name;
    EXPECT_TRUE(fixture.built.state.local_copies.empty()) << c.name;
  }
}

TEST(ReductionTree, RefusesFanInBelowTwoAndGroupsOfMoreThan255Operands) {
  ReductionFixture small(3, std::nullopt, {{7, BOX}});
  EXPECT_EQ(small.reduce(1), std::unexpected(INVALID_PLAN));
  EXPECT_EQ(small.reduce(0), std::unexpected(INVALID_PLAN));
  EXPECT_TRUE(small.built.state.phases.empty());

  StateBuilder built(1);
  const mid::TensorType type = partial_type_of_box();
  const MidValueId output = built.value(type, {{0, BOX}});
  low::PartialRows rows;
  for (int i = 0; i < 256; ++i) {
    rows[low::partial_key(BOX)].emplace_back(
        0, low::full_view(built.state, built.shard(type, 0, BOX, ShardDefinition::Staging{})));
  }
  const std::vector<LowShardId> outputs = built.state.canonical[output.index()];
  const mid::OperatorRequirements requirements = requirements_of(type, type, type);
  std::vector<TileWorkList> tiles = work_lists(1);
  EXPECT_EQ(low::reduce_partials(built.state, rows, {output, outputs, std::nullopt, requirements}, 256, tiles),
            std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{})));
  auto fits = rows;
  fits.begin()->second.pop_back();
  const auto reduced =
      low::reduce_partials(built.state, fits, {output, outputs, std::nullopt, requirements}, 256, tiles);
  ASSERT_TRUE(reduced) << display_text(reduced.error());
  EXPECT_EQ(sum_inputs(built.state.kernel_runs.back()), 255U);
}

// ---- Replicas, ownership, panels and partial types --------------------------------------

TEST(ParallelReductionGemm, ReplicasSortedByTileAreColumnPartitions) {
  StateBuilder built(10);
  const mid::TensorType type = f16({8, 128}, mid::Layout::row_sharded(1));
  const Extents first{ext(0, 0, 8), ext(1, 0, 64)};
  const Extents second{ext(0, 0, 8), ext(1, 64, 128)};
  const MidValueId left = built.value(
      type, {{9, first}, {2, first}, {5, first}, {7, first}, {1, second}, {0, second}, {3, second}, {4, second}});
  const auto& shards = built.state.canonical[left.index()];
  const auto columns = low::replica_column_partitions(built.state, shards, 4);
  ASSERT_TRUE(columns);
  const std::vector<std::uint16_t> expected{3, 0, 1, 2, 1, 0, 2, 3};
  for (std::size_t i = 0; i < shards.size(); ++i) EXPECT_EQ(columns->at(shards[i]), expected[i]) << i;

  EXPECT_EQ(low::replica_column_partitions(built.state, shards, 3), std::unexpected(INVALID_PLAN));
  EXPECT_EQ(low::replica_column_partitions(built.state, std::span(shards).first(7), 4), std::unexpected(INVALID_PLAN));
}

TEST(ParallelReductionGemm, ColumnBlocksAreOwnedInConsecutiveRuns) {
  struct Case {
    std::uint32_t blocks;
    std::uint16_t partitions;
    std::vector<std::uint32_t> owners;
  };
  const std::vector<Case> cases{
      {7, 3, {0, 0, 0, 1, 1, 2, 2}}, {6, 3, {0, 0, 1, 1, 2, 2}},
      {4, 4, {0, 1, 2, 3}},          {2, 3, {0, 1}},  // fewer blocks than partitions: the last partition owns none
      {5, 1, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> owners;
    for (std::uint32_t block = 0; block < c.blocks; ++block) {
      owners.push_back(low::owning_column_partition(block, c.blocks, c.partitions));
    }
    EXPECT_EQ(owners, c.owners) << c.blocks << " over " << c.partitions;
  }
}

TEST(ParallelReductionGemm, RolesPanelsAndPartialTypes) {
  EXPECT_EQ(low::reduction_axes(GemmOrientation::Normal, 3, 2, 3), (low::ReductionAxes{1, 2, 0, 1, 1, 2}));
  EXPECT_EQ(low::reduction_axes(GemmOrientation::Swapped, 3, 2, 3), (low::ReductionAxes{2, 1, 1, 0, 2, 1}));

  const mid::TensorType left = f16({8, 64}, mid::Layout::row_sharded(1));
  const mid::TensorType right = f16({64, 32}, mid::Layout::row_sharded(1));
  const mid::OperatorRequirements requirements = requirements_of(left, right, left);
  EXPECT_EQ(low::kernel_requirements(requirements, GemmOrientation::Normal), requirements);
  const mid::OperatorRequirements swapped = low::kernel_requirements(requirements, GemmOrientation::Swapped);
  EXPECT_EQ(swapped.inputs[0], requirements.inputs[1]);
  EXPECT_EQ(swapped.inputs[1], requirements.inputs[0]);
  EXPECT_EQ(swapped.output, requirements.output);

  const auto panel = [](mid::Layout layout) {
    return low::source_panel_block(
        mid::OperandRequirement(mid::TensorFormat{mid::Precision::F16(), std::move(layout)}, 32));
  };
  EXPECT_EQ(panel(mid::Layout::engine_right_blocked_storage(32, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard)), 32U);
  EXPECT_EQ(
      panel(mid::Layout::engine_transposed_right_blocked_storage(16, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard)),
      16U);
  EXPECT_EQ(panel(mid::Layout::row_sharded(2)), 64U);
  EXPECT_EQ(panel(mid::Layout::engine_right_blocked_storage(0, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard)),
            std::unexpected(INVALID_PLAN));

  const mid::TensorType output = f16({8, 200}, mid::Layout::row_sharded(1));
  const mid::TensorType normal = low::partial_type(output, 64, GemmOrientation::Normal, 2, 3);
  EXPECT_EQ(normal.shape, output.shape);
  EXPECT_EQ(normal.format.precision, output.format.precision);
  EXPECT_EQ(normal.format.layout, mid::Layout::engine_output_grid(64, 6, 2, 3, mid::GridOrder::ColumnsFast));
  EXPECT_EQ(low::partial_type(output, 64, GemmOrientation::Swapped, 2, 3).format.layout,
            mid::Layout::engine_transposed_output_grid(64, 6, 2, 3));
  EXPECT_EQ(low::partial_type(output, 64, GemmOrientation::Normal, 300, 300).format.layout,
            mid::Layout::engine_output_grid(64, 65535, 300, 300, mid::GridOrder::ColumnsFast));
}

// ---- Partial products --------------------------------------------------------------------

// Two inner partitions and two column blocks of 64 over 100 logical columns,
// one column partition: left [8, 128] with inner 0..64 on tile 0 and 64..128
// on tile 1; right [128, 100] in two inner halves on tiles 0 and 1, each
// holding both column blocks; no output shard on a computing tile, so every
// partial has a shard of its own and every root is sent to tile 2.
TEST(ParallelReductionGemm, TheLastColumnBlockEndsLogicallyAtTheOutputsColumns) {
  Product product = start(3);
  StateBuilder& built = product.built;
  const mid::TensorType left_type = f16({8, 128}, mid::Layout::engine_left_parallel_grid(64, 2, 1, 1, 2));
  const mid::TensorType right_type =
      f16({128, 100}, mid::Layout::engine_right_blocked_storage(64, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard));
  const mid::TensorType output_type = f16({8, 100}, mid::Layout::row_sharded(1));
  const MidValueId left =
      built.value(left_type, {{0, {ext(0, 0, 8), ext(1, 0, 64)}}, {1, {ext(0, 0, 8), ext(1, 64, 128)}}});
  const MidValueId right =
      built.value(right_type, {{0, {ext(0, 0, 64), {1, 0, 100, 128}}}, {1, {ext(0, 64, 128), {1, 0, 100, 128}}}});
  const MidValueId output = built.value(output_type, {{2, {ext(0, 0, 8), {1, 0, 100, 128}}}});
  product.multiply(left, right, output);

  const Lowered lowered = lower(product, Grid{});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;
  // Partials: column block 0 on tiles 0, 1, then column block 1 on tiles 0, 1.
  const std::vector<std::pair<std::uint16_t, Extents>> partials{
      {0, {ext(0, 0, 8), ext(1, 0, 64)}},
      {1, {ext(0, 0, 8), ext(1, 0, 64)}},
      {0, {ext(0, 0, 8), {1, 64, 100, 128}}},
      {1, {ext(0, 0, 8), {1, 64, 100, 128}}},
  };
  for (std::size_t i = 0; i < partials.size(); ++i) {
    const LowShard& partial = state.shards[5 + i];
    EXPECT_EQ(std::pair(partial.tile, partial.extents), partials[i]) << i;
    EXPECT_TRUE(partial.definition.is<ShardDefinition::Staging>());
    EXPECT_EQ(partial.tensor_type, low::partial_type(output_type, 64, GemmOrientation::Normal, 1, 1));
  }
  // Runs: per column block, tile 0 then tile 1; then one sum per column block on tile 0.
  ASSERT_EQ(state.kernel_runs.size(), 6U);
  EXPECT_EQ(state.kernel_runs[2].inputs()[1].views,
            one(ShardView{LowShardId::from_index(2), {ext(0, 0, 64), {1, 64, 100, 128}}}));
  // One round, then the two roots go to tile 2 in one result phase.
  ASSERT_EQ(state.phases.size(), 2U);
  ASSERT_EQ(state.phases[1].transfers.size(), 2U);
  EXPECT_EQ(state.phases[1].transfers[1].destinations,
            one(ShardView{LowShardId::from_index(4), {ext(0, 0, 8), {1, 64, 100, 128}}}));
}

// Swapped: input 0 holds the weights [columns, inner], input 1 the left
// operand [inner, rows], the output is [columns, rows]. Inner partitions on
// tiles 0 and 1; all weights on tile 0, so tile 1 stages its panel.
TEST(ParallelReductionGemm, SwappedReadsTheLeftFromInputOneAndTheRowsFromTheLastAxis) {
  Product product = start(2);
  StateBuilder& built = product.built;
  const mid::TensorType weights_type = f16({64, 128}, mid::Layout::engine_transposed_right_blocked_storage(
                                                          64, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard));
  const mid::TensorType left_type = f16({128, 8}, mid::Layout::engine_transposed_left_parallel_grid(64, 2, 1, 1, 2));
  const mid::TensorType output_type = f16({64, 8}, mid::Layout::engine_transposed_output_grid(64, 1, 1, 1));
  const MidValueId weights = built.value(weights_type, {{0, {ext(0, 0, 64), ext(1, 0, 128)}}});
  const MidValueId left =
      built.value(left_type, {{0, {ext(0, 0, 64), ext(1, 0, 8)}}, {1, {ext(0, 64, 128), ext(1, 0, 8)}}});
  const MidValueId output = built.value(output_type, {{0, {ext(0, 0, 64), ext(1, 0, 8)}}});
  product.multiply(weights, left, output);

  const Lowered lowered = lower(product, Grid{.orientation = GemmOrientation::Swapped});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;

  // The bulk phase moves input 0's second inner panel into tile 1's staging shard.
  ASSERT_EQ(state.phases.size(), 2U);
  const low::ExchangePhase& bulk = state.phases[0];
  EXPECT_EQ(bulk.provenance,
            (low::WorkProvenance{graph::OperationId::from_index(4), weights, WorkReason::OperatorInput{0}}));
  const Extents panel{ext(0, 0, 64), ext(1, 64, 128)};
  ASSERT_EQ(bulk.transfers.size(), 1U);
  EXPECT_EQ(bulk.transfers[0].source, (ShardView{LowShardId::from_index(0), panel}));
  const LowShardId staging = bulk.transfers[0].destinations.at(0).shard;
  EXPECT_EQ(state.shards[staging.index()].tile, 1);
  EXPECT_EQ(state.shards[staging.index()].extents, panel);
  EXPECT_EQ(state.shards[staging.index()].tensor_type.format.layout.memory_class, mid::MemoryClass::Pavo21Interleaved);

  // Tile 0 writes the output in place: columns on axis 0, rows on the last axis.
  ASSERT_EQ(state.kernel_runs.size(), 3U);
  const KernelRun& in_place = state.kernel_runs[0];
  EXPECT_EQ(in_place.output(), (ShardView{LowShardId::from_index(3), {ext(0, 0, 64), ext(1, 0, 8)}}));
  EXPECT_EQ(in_place.inputs()[0].views, one(ShardView{LowShardId::from_index(1), {ext(0, 0, 64), ext(1, 0, 8)}}));
  EXPECT_EQ(gemm_of(in_place).weights, mid::GemmWeightLoad::Standard);
  const KernelRun& staged = state.kernel_runs[1];
  EXPECT_EQ(staged.inputs()[1].views, one(ShardView{staging, panel}));
  EXPECT_EQ(gemm_of(staged).weights, mid::GemmWeightLoad::Interleaved);
  EXPECT_EQ(staged.requirements(), low::KernelRequirements(low::KernelRequirements::Operator{
                                       low::kernel_requirements(product.requirements, GemmOrientation::Swapped)}));
  EXPECT_EQ(state.shards[staged.output().shard.index()].tensor_type.format.layout,
            mid::Layout::engine_transposed_output_grid(64, 1, 1, 1));
  EXPECT_EQ(sum_inputs(state.kernel_runs[2]), 2U);
}

// Swapped with a batched input 0: weights [batch, 64, 128] against a rank-2
// left operand [128, 8], output [batch, 64, 8]. The left operand holds no
// batch axis, so a batch of one is spanned whole by every partial; weights
// that differ per batch element cannot be multiplied by runs that fold
// batches into rows and are refused.
Product swapped_with_batched_weights(std::uint32_t batch) {
  Product product = start(2);
  StateBuilder& built = product.built;
  const mid::TensorType weights_type = f16({batch, 64, 128}, mid::Layout::engine_transposed_right_blocked_storage(
                                                                 64, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard));
  const mid::TensorType left_type = f16({128, 8}, mid::Layout::engine_transposed_left_parallel_grid(64, 2, 1, 1, 2));
  const mid::TensorType output_type = f16({batch, 64, 8}, mid::Layout::engine_transposed_output_grid(64, 1, 1, 1));
  const MidValueId weights = built.value(weights_type, {{0, {ext(0, 0, batch), ext(1, 0, 64), ext(2, 0, 128)}}});
  const MidValueId left =
      built.value(left_type, {{0, {ext(0, 0, 64), ext(1, 0, 8)}}, {1, {ext(0, 64, 128), ext(1, 0, 8)}}});
  const MidValueId output = built.value(output_type, {{0, {ext(0, 0, batch), ext(1, 0, 64), ext(2, 0, 8)}}});
  product.multiply(weights, left, output);
  return product;
}

TEST(ParallelReductionGemm, SwappedPartialsSpanABatchAxisTheLeftOperandLacks) {
  Product product = swapped_with_batched_weights(1);
  const Lowered lowered = lower(product, Grid{.orientation = GemmOrientation::Swapped});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;

  // Both inner partitions make a partial of the whole output box: tile 0 in
  // the output shard itself, tile 1 in a partial shard of its own; the sum
  // adds the two into the output.
  const Extents whole{ext(0, 0, 1), ext(1, 0, 64), ext(2, 0, 8)};
  const LowShardId output_shard = state.canonical[2].front();
  ASSERT_EQ(state.kernel_runs.size(), 3U);
  EXPECT_EQ(state.kernel_runs[0].output(), (ShardView{output_shard, whole}));
  const ShardView& staged = state.kernel_runs[1].output();
  EXPECT_EQ(state.shards[staged.shard.index()].tile, 1);
  EXPECT_EQ(state.shards[staged.shard.index()].extents, whole);
  EXPECT_EQ(staged.extents, whole);
  const KernelRun& sum = state.kernel_runs[2];
  EXPECT_EQ(sum_inputs(sum), 2U);
  EXPECT_EQ(sum.output(), (ShardView{output_shard, whole}));
  // Each run reads its own inner half of the left operand and of the weights.
  EXPECT_EQ(state.kernel_runs[1].inputs()[0].views.at(0).extents, (Extents{ext(0, 64, 128), ext(1, 0, 8)}));
  EXPECT_EQ(state.kernel_runs[1].inputs()[1].views.at(0).extents,
            (Extents{ext(0, 0, 1), ext(1, 0, 64), ext(2, 64, 128)}));

  Product batched = swapped_with_batched_weights(2);
  const Lowered refused = lower(batched, Grid{.orientation = GemmOrientation::Swapped});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), INVALID_PLAN);
  EXPECT_TRUE(batched.built.state.kernel_runs.empty());
}

// Small products of a batched input and a one-column weight on 2 tiles,
// planned with automatic inputs: every stage up to the kernel build plan
// takes them. The F32 product is planned as a swapped parallel reduction,
// whose left operand is the rank-2 weight; the F16 one, whose batch of two
// would sit on a swapped plan's weights, gets no such plan.
TEST(ParallelReductionGemm, PlannedBatchedProductsPassEveryStage) {
  struct Case {
    std::vector<std::uint32_t> input;
    mid::Precision precision;
    bool swapped_reduction;
  };
  const std::vector<Case> cases{{{1, 16, 64}, mid::Precision::F32(), true},
                                {{2, 384, 64}, mid::Precision::F16(), false}};
  for (const Case& c : cases) {
    graph::ComputeGraph graph;
    const graph::ValueId x = *graph.host_input("x", graph::TensorShape(c.input));
    const graph::ValueId w = *graph.parameter("w", graph::TensorShape{64, 1});
    ASSERT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
    const mid::PipelineConfig config =
        mid::PipelineConfig(2).with_automatic_input(x, c.precision).with_automatic_input(w, c.precision);
    const auto compiled = pipeline_fixtures::compile(graph, config);
    ASSERT_TRUE(compiled) << compiled.error();
    EXPECT_TRUE(pipeline_fixtures::has_kernel_plan_or_unavailable(*compiled))
        << debug_text(compiled->kernels.error());

    bool swapped_reduction = false;
    for (const mid::MidOperation& operation : compiled->planned.operations) {
      if (!operation.operator_plan) continue;
      const auto* gemm = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
      swapped_reduction = swapped_reduction || (gemm != nullptr && gemm->orientation == GemmOrientation::Swapped &&
                                                gemm->distribution.is<mid::GemmDistribution::ParallelReduction>());
    }
    EXPECT_EQ(swapped_reduction, c.swapped_reduction) << debug_text(c.input);
  }
}

// Run modes. Left inner 0..128 on tile 0 (and 128..256 on tile 1, the second
// inner partition); the weights RightBlocked(32) in pieces of 32 rows that
// alternate between tile 0 and tile 5 below 128, and one piece 128..256 on
// tile 1; inner block 64, so two panels per inner block.
TEST(ParallelReductionGemm, PanelsOfABlockedRightOperandRunOnePerPanelWhenOneIsLocal) {
  Product product = start(6);
  StateBuilder& built = product.built;
  const mid::TensorType left_type = f16({8, 256}, mid::Layout::row_sharded(1));
  const mid::TensorType right_type =
      f16({256, 64}, mid::Layout::engine_right_blocked_storage(32, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard));
  const mid::TensorType output_type =
      f16({8, 64}, mid::Layout::engine_output_grid(64, 1, 1, 1, mid::GridOrder::ColumnsFast));
  const MidValueId left =
      built.value(left_type, {{0, {ext(0, 0, 8), ext(1, 0, 128)}}, {1, {ext(0, 0, 8), ext(1, 128, 256)}}});
  const MidValueId right = built.value(right_type, {{0, {ext(0, 0, 32), ext(1, 0, 64)}},
                                                    {5, {ext(0, 32, 64), ext(1, 0, 64)}},
                                                    {0, {ext(0, 64, 96), ext(1, 0, 64)}},
                                                    {5, {ext(0, 96, 128), ext(1, 0, 64)}},
                                                    {1, {ext(0, 128, 256), ext(1, 0, 64)}}});
  const MidValueId output = built.value(output_type, {{0, {ext(0, 0, 8), ext(1, 0, 64)}}});
  product.multiply(left, right, output);

  const Lowered lowered = lower(product, Grid{});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;

  // Tile 0 stages the remote panels in one shard mirroring the first right
  // shard over the left's inner range; tile 1 reads its shard in place.
  const LowShardId staging = LowShardId::from_index(8);
  const LowShard& staged = state.shards[staging.index()];
  EXPECT_EQ(staged.tile, 0);
  EXPECT_TRUE(staged.definition.is<ShardDefinition::ExchangeStaging>());
  EXPECT_EQ(staged.extents, (Extents{ext(0, 0, 128), ext(1, 0, 64)}));
  EXPECT_EQ(state.shards.size(), 11U);  // the staging shard and tile 1's partial (the reduction adds one)

  struct Run {
    std::uint16_t tile;
    mid::GemmKernelMode mode;
    std::uint32_t inner_block;
    std::uint32_t left_start;
    ShardView weights;
    mid::GemmWeightLoad load;
  };
  const auto right_shard = [&](std::uint32_t position) { return state.canonical[right.index()][position]; };
  const auto panel = [](std::uint32_t start) { return Extents{ext(0, start, start + 32), ext(1, 0, 64)}; };
  const auto initialize = mid::GemmKernelMode::Initialize;
  const auto accumulate = mid::GemmKernelMode::Accumulate;
  const auto standard = mid::GemmWeightLoad::Standard;
  const std::vector<Run> expected{
      {0, initialize, 32, 0, {right_shard(0), panel(0)}, standard},
      {0, accumulate, 32, 32, {staging, panel(32)}, mid::GemmWeightLoad::Interleaved},
      {0, accumulate, 32, 64, {right_shard(2), panel(64)}, standard},
      {0, accumulate, 32, 96, {staging, panel(96)}, mid::GemmWeightLoad::Interleaved},
      {1, initialize, 32, 128, {right_shard(4), panel(128)}, standard},
      {1, accumulate, 32, 160, {right_shard(4), panel(160)}, standard},
      {1, accumulate, 32, 192, {right_shard(4), panel(192)}, standard},
      {1, accumulate, 32, 224, {right_shard(4), panel(224)}, standard},
  };
  ASSERT_EQ(state.kernel_runs.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const KernelRun& run = state.kernel_runs[i];
    const Run& want = expected[i];
    EXPECT_EQ(state.shards[run.output().shard.index()].tile, want.tile) << i;
    EXPECT_EQ(gemm_of(run).mode, want.mode) << i;
    EXPECT_EQ(gemm_of(run).inner_block, want.inner_block) << i;
    EXPECT_EQ(run.inputs()[0].views.at(0).extents.at(1), ext(1, want.left_start, want.left_start + 32)) << i;
    EXPECT_EQ(run.inputs()[1].views, std::vector{want.weights}) << i;
    EXPECT_EQ(gemm_of(run).weights, want.load) << i;
  }
  // The bulk phase sends the two remote panels from tile 5.
  ASSERT_FALSE(state.phases.empty());
  const low::ExchangePhase& bulk = state.phases[0];
  EXPECT_EQ(bulk.provenance.reason, WorkReason(WorkReason::OperatorInput{1}));
  ASSERT_EQ(bulk.transfers.size(), 2U);
  EXPECT_EQ(bulk.transfers[0].source, (ShardView{right_shard(1), panel(32)}));
  EXPECT_EQ(bulk.transfers[0].destinations, one(ShardView{staging, panel(32)}));
}

// With every panel of an inner block elsewhere, the block is one run reading
// the staging shard over the whole block.
TEST(ParallelReductionGemm, ABlockWithoutLocalPanelsIsOneRunOverTheStagedBlock) {
  Product product = start(6);
  StateBuilder& built = product.built;
  const mid::TensorType left_type = f16({8, 128}, mid::Layout::row_sharded(1));
  const mid::TensorType right_type =
      f16({128, 64}, mid::Layout::engine_right_blocked_storage(32, 64, 1, 2, 1, mid::MemoryClass::Pavo21Standard));
  // An output shard on tile 0 in the interleaved region, but row-major: not a place for a partial.
  mid::Layout row_major_interleaved = mid::Layout::row_sharded(1);
  row_major_interleaved.memory_class = mid::MemoryClass::Pavo21Interleaved;
  const mid::TensorType output_type = f16({8, 64}, row_major_interleaved);
  const MidValueId left =
      built.value(left_type, {{0, {ext(0, 0, 8), ext(1, 0, 64)}}, {1, {ext(0, 0, 8), ext(1, 64, 128)}}});
  const MidValueId right = built.value(right_type, {{5, {ext(0, 0, 128), ext(1, 0, 64)}}});
  const MidValueId output = built.value(output_type, {{0, {ext(0, 0, 8), ext(1, 0, 64)}}});
  product.multiply(left, right, output);

  const Lowered lowered = lower(product, Grid{});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;
  // Shards 0..3 are the values; tile 0's partial (4), its staging shard (5), tile 1's partial (6) and staging (7).
  const KernelRun& run = state.kernel_runs[0];
  EXPECT_EQ(run.output().shard, LowShardId::from_index(4));
  EXPECT_TRUE(state.shards[4].definition.is<ShardDefinition::Staging>());
  EXPECT_EQ(gemm_of(run).mode, mid::GemmKernelMode::Initialize);
  EXPECT_EQ(gemm_of(run).inner_block, 64U);
  EXPECT_EQ(gemm_of(run).weights, mid::GemmWeightLoad::Interleaved);
  EXPECT_EQ(run.inputs()[1].views, one(ShardView{LowShardId::from_index(5), {ext(0, 0, 64), ext(1, 0, 64)}}));
  ASSERT_EQ(state.kernel_runs.size(), 3U);
  // Four panels travel, two to each tile.
  std::size_t destinations = 0;
  for (const low::LogicalExchange& transfer : state.phases.at(0).transfers)
    destinations += transfer.destinations.size();
  EXPECT_EQ(destinations, 4U);
}

// A left operand that is a deferred rearrangement's result is gathered once
// per left shard, on the first column range, even by shards that take part in
// no column range; a Complete left requirement then refuses the gathered view.
TEST(ParallelReductionGemm, AGatheredLeftOperandIsMadeOnceForEveryLeftShard) {
  const auto build = [](mid::OperandMaterialization materialization) {
    Product product = start(4);
    StateBuilder& built = product.built;
    const mid::TensorType left_type = f16({8, 128}, mid::Layout::row_sharded(1));
    const mid::TensorType right_type = f16({128, 64}, mid::Layout::row_sharded(1));
    // An output shard on tile 0 in the partial's element order, but in standard memory: not a place for a partial.
    mid::Layout standard_output = mid::Layout::engine_output_grid(64, 1, 1, 1, mid::GridOrder::ColumnsFast);
    standard_output.memory_class = mid::MemoryClass::Pavo21Standard;
    const mid::TensorType output_type = f16({8, 64}, standard_output);
    // The rearrangement's input: the whole left operand on tile 3.
    const MidValueId source = built.value(left_type, {{3, {ext(0, 0, 8), ext(1, 0, 128)}}});
    // Two column partitions (tiles 0, 1 and 2, 3) of two inner halves; one column block.
    const Extents low_half{ext(0, 0, 8), ext(1, 0, 64)};
    const Extents high_half{ext(0, 0, 8), ext(1, 64, 128)};
    const MidValueId left = built.value(left_type, {{0, low_half}, {1, low_half}, {2, high_half}, {3, high_half}});
    for (const LowShardId id : built.state.canonical[left.index()]) {
      built.state.shards[id.index()].definition = ShardDefinition::Unmaterialized{};
    }
    built.state.deferred_conversions.emplace(left, source);
    const MidValueId right =
        built.value(right_type, {{0, {ext(0, 0, 64), ext(1, 0, 64)}}, {2, {ext(0, 64, 128), ext(1, 0, 64)}}});
    const MidValueId output = built.value(output_type, {{0, {ext(0, 0, 8), ext(1, 0, 64)}}});
    product.multiply(left, right, output);
    product.requirements.inputs[0].materialization = materialization;
    return product;
  };

  Product refused = build(mid::OperandMaterialization::Complete);
  EXPECT_EQ(lower(refused, Grid{.columns = 2}), std::unexpected(INVALID_PLAN));

  Product product = build(mid::OperandMaterialization::DispatchSlices);
  const Lowered lowered = lower(product, Grid{.columns = 2});
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const low::LoweringState& state = product.built.state;
  // Shards 0..7 are the values; a gather buffer for each of the four left shards.
  std::vector<std::uint16_t> gather_tiles;
  for (const LowShard& shard : state.shards) {
    if (shard.definition.is<ShardDefinition::ExchangeStaging>() &&
        shard.tensor_type.shape == graph::TensorShape{8, 128}) {
      gather_tiles.push_back(shard.tile);
    }
  }
  EXPECT_EQ(gather_tiles, (std::vector<std::uint16_t>{0, 1, 2, 3}));
  // Only column partition 0 (tiles 0 and 2) computes.
  ASSERT_EQ(state.kernel_runs.size(), 3U);
  EXPECT_EQ(state.shards[state.kernel_runs[0].output().shard.index()].tile, 0);
  EXPECT_EQ(state.shards[state.kernel_runs[1].output().shard.index()].tile, 2);
  EXPECT_TRUE(state.shards[state.kernel_runs[0].output().shard.index()].definition.is<ShardDefinition::Staging>());
  // Products read the gathered buffer on their tile.
  const LowShard& gathered = state.shards[state.kernel_runs[0].inputs()[0].views.at(0).shard.index()];
  EXPECT_TRUE(gathered.definition.is<ShardDefinition::ExchangeStaging>());
  EXPECT_EQ(gathered.tile, 0);
  // The bulk phase carries the gathered pieces: the low half to tiles 0 and 1,
  // the high half to tile 2 (tile 3 copies its own).
  const low::ExchangePhase& bulk = state.phases.at(0);
  EXPECT_EQ(bulk.provenance.reason, WorkReason(WorkReason::OperatorInput{1}));
  ASSERT_EQ(bulk.transfers.size(), 2U);
  EXPECT_EQ(bulk.transfers[0].destinations.size(), 2U);
  EXPECT_EQ(bulk.transfers[1].destinations.size(), 1U);
  EXPECT_FALSE(state.local_copies.empty());
}

// ---- Refusals -------------------------------------------------------------------------------

TEST(ParallelReductionGemm, RefusesPlansItCannotCarryOut) {
  struct Case {
    std::string name;
    std::function<void(Product&, Grid&)> change;
    LowLoweringError error = INVALID_PLAN;
  };
  using Layout = mid::Layout;
  const auto set_right_layout = [](Product& product, Layout layout) {
    const MidValueId right = product.operation.inputs[1];
    for (const LowShardId id : product.built.state.canonical[right.index()]) {
      product.built.state.shards[id.index()].tensor_type.format.layout = layout;
    }
    product.requirements.inputs[1].format.layout = std::move(layout);
  };
  const std::vector<Case> cases{
      {"fan-in 1", [](Product&, Grid& grid) { grid.fan_in = 1; }},
      {"inner partitions 1", [](Product&, Grid& grid) { grid.inner = 1; }},
      {"row partitions 0", [](Product&, Grid& grid) { grid.rows = 0; }},
      {"column partitions 0", [](Product&, Grid& grid) { grid.columns = 0; }},
      {"inner block 0", [](Product&, Grid& grid) { grid.inner_block = 0; }},
      {"output column block 0", [](Product&, Grid& grid) { grid.output_column_block = 0; }},
      {"one input", [](Product& product, Grid&) { product.operation.inputs.pop_back(); }},
      {"two results", [](Product& product, Grid&) { product.operation.results.push_back(mv(0)); },
       LowLoweringError::ResultArity{}},
      {"one requirement", [](Product& product, Grid&) { product.requirements.inputs.pop_back(); }},
      {"a value without shards", [](Product& product, Grid&) { product.operation.inputs[1] = mv(9); },
       LowLoweringError::UnknownValue{mv(9)}},
      {"a right operand of one axis",
       [](Product& product, Grid&) {
         for (const LowShardId id : product.built.state.canonical[1]) {
           product.built.state.shards[id.index()].extents.pop_back();
         }
       }},
      {"a left rank below the output's batch axes",
       [](Product& product, Grid&) {
         // A five-axis output with a two-axis left operand.
         LowShard& output = product.built.state.shards[10];
         output.tensor_type.shape = graph::TensorShape{1, 1, 1, 8, 64};
         output.extents.insert(output.extents.begin(), {ext(0, 0, 1), ext(1, 0, 1), ext(2, 0, 1)});
       }},
      {"a blocked right order with block 0",
       [&](Product& product, Grid&) {
         set_right_layout(product,
                          Layout::engine_right_blocked_storage(0, 64, 1, 5, 1, mid::MemoryClass::Pavo21Standard));
       }},
      {"a replica group of the wrong size", [](Product&, Grid& grid) { grid.columns = 2; }},
      {"inner ranges that are not whole inner blocks", [](Product&, Grid& grid) { grid.inner_block = 48; }},
      {"a column range no right shard covers", [](Product&, Grid& grid) { grid.output_column_block = 128; }},
      {"a panel no right shard covers",
       [&](Product& product, Grid&) {
         set_right_layout(product,
                          Layout::engine_right_blocked_storage(128, 64, 1, 5, 1, mid::MemoryClass::Pavo21Standard));
       }},
      {"a remote panel without a staging shard",
       [](Product& product, Grid& grid) {
         // Tile 0's left shard spans inner 0..128 and right shard 0 covers it
         // all, but the first right shard covering 64..128 is the one on tile 1.
         grid.inner_block = 128;
         auto& shards = product.built.state.shards;
         shards[0].extents[1] = ext(1, 0, 128);
         shards[5].extents[0] = ext(0, 0, 128);
         std::swap(product.built.state.canonical[1][0], product.built.state.canonical[1][1]);
         for (std::uint16_t i = 1; i < 5; ++i) {
           shards[i].extents[1] = ext(1, 128U * i, 128U * i + 128);
           shards[5 + i].extents[0] = ext(0, 128U * i, 128U * i + 128);
         }
         shards[6].extents[0] = ext(0, 64, 256);
       }},
      {"a partial layout whose tile count overflows",
       [](Product& product, Grid& grid) {
         // 65535 x 2 tiles; every left box gets a second replica.
         grid.rows = 65535;
         grid.columns = 2;
         for (std::uint32_t i = 0; i < 5; ++i) {
           LowShard replica = product.built.state.shards[i];
           product.built.state.canonical[0].push_back(*product.built.state.push_shard(std::move(replica)));
         }
       },
       LowLoweringError::Layout{mid::LayoutError::TileCountOverflow{}}},
  };
  for (const Case& c : cases) {
    Product product = five_partials(0);
    Grid grid{.inner = 5};
    c.change(product, grid);
    const Lowered lowered = lower(product, grid);
    ASSERT_FALSE(lowered) << c.name;
    if (c.error.is<LowLoweringError::Layout>()) {
      EXPECT_TRUE(lowered.error().is<LowLoweringError::Layout>()) << c.name << ": " << debug_text(lowered.error());
    } else {
      EXPECT_EQ(lowered.error(), c.error) << c.name << ": " << debug_text(lowered.error());
    }
    // Every refusal here comes before the products are appended.
    EXPECT_TRUE(product.built.state.kernel_runs.empty()) << c.name;
    EXPECT_TRUE(product.built.state.phases.empty()) << c.name;
  }
}

// Planned outputs have one replica. A second replica of the output on
// another tile would receive its tile's partial in place and never the sum.
TEST(ParallelReductionGemm, RefusesAReplicatedOutputEvenWhenEveryRootIsWrittenInPlace) {
  Product product = inner_partials(2, {0, 1}, mid::MemoryClass::Pavo21Standard);
  const MidValueId output = product.operation.results.front();

  const Lowered lowered = lower(product, Grid{});
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), INVALID_PLAN);
  EXPECT_EQ(display_text(lowered.error()), "operator plan is incompatible with its values or block dimensions");
  // Both partials were written into the output in place, and the one round ran.
  const low::LoweringState& state = product.built.state;
  EXPECT_EQ(state.kernel_runs[0].output().shard, state.canonical[output.index()][0]);
  EXPECT_EQ(state.kernel_runs[1].output().shard, state.canonical[output.index()][1]);
  EXPECT_EQ(state.phases.size(), 1U);
}

}  // namespace
