// Unit tests of repeat lowering on hand-built mid programs: one run per tile
// with its carried, invariant and iterated bindings, the in-place rules for
// yields, the structural checks, iterated strides, checkpoints around a loop,
// the fresh copy a carried initial value gets when it must survive the loop,
// bindings that never leave their run's tile or join two carried positions'
// storage; and two planned graphs lowered and placed end to end.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;

const mid::OperandMaterialization COMPLETE = mid::OperandMaterialization::Complete;
const mid::OperandMaterialization SLICES = mid::OperandMaterialization::DispatchSlices;

// ---- Hand-built mid programs --------------------------------------------------------

// [2 x tiles, 8] split by rows: two rows of 8 F16 elements (32 bytes) per tile.
mid::TensorType rows(std::uint16_t tiles, mid::Precision precision = mid::Precision::F16()) {
  return tensor({2u * tiles, 8}, mid::Layout::row_sharded(tiles), precision);
}

struct Program;
// Builds a repeat body over its arguments: its operations and its yields.
using BodyBuilder = std::function<std::pair<std::vector<mid::MidOperation>, std::vector<MidValueId>>(
    Program&, std::vector<MidValueId>)>;

// A program of host inputs named "in<i>" and planned values, built value by value.
struct Program : MidProgramBuilder {
  // A parameter input named "p<i>" after its value i.
  MidValueId parameter(mid::TensorType type) {
    const MidValueId id = value(std::move(type));
    graph.inputs.push_back(
        mid::MidInput{pavo_support::format_text("p{}", id.index()), graph::GraphInputKind::Parameter, id});
    return id;
  }

  // Puts `member` into the storage group of `value`.
  void join(MidValueId member, MidValueId value) {
    graph.values[member.index()].storage_group = graph.values[value.index()].storage_group;
  }

  // The operator with a plan of the given dispatch; inputs required as given,
  // or each in its own format when none are.
  mid::MidOperation operator_(std::optional<std::uint32_t> source, mid::MidOperator op, mid::OperatorDispatch dispatch,
                              std::vector<MidValueId> inputs, MidValueId result, mid::OutputAliasing aliasing,
                              std::vector<mid::OperandRequirement> input_requirements = {}) const {
    if (input_requirements.empty()) input_requirements = requirements_for(inputs);
    return planned_operator(source, std::move(op), std::move(dispatch), std::move(inputs), {result},
                            std::move(input_requirements), std::move(aliasing));
  }

  // left + right, in the left operand's storage unless told otherwise.
  mid::MidOperation add(std::optional<std::uint32_t> source, MidValueId left, MidValueId right, MidValueId result,
                        mid::OutputAliasing aliasing = mid::OutputAliasing::MayAliasInputs({0}),
                        std::vector<mid::OperandRequirement> input_requirements = {}) const {
    return operator_(
        source, mid::MidOperator::Add{},
        mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Add{}, mid::PointwiseInputMapping::BroadcastToOutput},
        {left, right}, result, std::move(aliasing), std::move(input_requirements));
  }

  mid::MidOperation gelu(std::optional<std::uint32_t> source, MidValueId input, MidValueId result,
                         mid::OutputAliasing aliasing = mid::OutputAliasing::Fresh()) const {
    return operator_(
        source, mid::MidOperator::Gelu{},
        mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal}, {input},
        result, std::move(aliasing));
  }

  // A matrix product into storage of its own; reading an input in dispatch
  // slices when asked.
  mid::MidOperation product(std::uint32_t source, MidValueId left, MidValueId right, MidValueId result,
                            mid::OperandMaterialization left_materialization = COMPLETE) const {
    return operator_(source, mid::MidOperator::Gemm{{}, mid::Precision::F16(), mid::AccumulationPrecision::F32},
                     mid::OperatorDispatch::BlockedGemm{gemm_spec(mid::GemmKernelMode::Initialize,
                                                                  mid::GemmWeightLoad::Standard),
                                                        gemm_spec(mid::GemmKernelMode::Accumulate,
                                                                  mid::GemmWeightLoad::Standard),
                                                        64, 64, mid::GemmOrientation::Normal,
                                                        mid::GemmDistribution::OutputStationary{}},
                     {left, right}, result, mid::OutputAliasing::Fresh(),
                     {requirement(type(left), 8, 0, left_materialization), requirement(type(right))});
  }

  // Rearrangements here read their input at alignment 16 with a 2-byte
  // access tail (in place of the builder's plain rearrange).
  mid::MidOperation rearrange(std::uint32_t source, MidValueId input, MidValueId result,
                              mid::OperandMaterialization output_materialization = COMPLETE) const {
    return rearrangement(source, input, result, requirement(type(input), 16, 2),
                         requirement(type(result), 8, 0, output_materialization));
  }

  // A repeat of `count` trips over `carried` and `invariant` values and the
  // iterated `sequences`. Its body arguments take the types of the carried and
  // invariant values and of each sequence's first member; its results those
  // of the carried values.
  mid::MidOperation repeat(std::optional<std::uint32_t> source, std::uint32_t count, std::vector<MidValueId> carried,
                           std::vector<MidValueId> invariant, std::vector<std::vector<MidValueId>> sequences,
                           const BodyBuilder& body) {
    std::vector<MidValueId> arguments;
    for (const MidValueId outer : carried) arguments.push_back(value(type(outer)));
    for (const MidValueId outer : invariant) arguments.push_back(value(type(outer)));
    for (const std::vector<MidValueId>& members : sequences) arguments.push_back(value(type(members.front())));
    auto [operations, yields] = body(*this, arguments);
    std::vector<MidValueId> results;
    for (const MidValueId outer : carried) results.push_back(value(type(outer)));

    mid::MidRepeat loop{count, carried.size(), invariant.size(), std::move(sequences),
                        mid::MidRegion{std::move(arguments), std::move(operations), std::move(yields), 0, {}}};
    std::vector<MidValueId> inputs = std::move(carried);
    inputs.insert(inputs.end(), invariant.begin(), invariant.end());
    return mid::MidOperation{source ? std::optional(gop(*source)) : std::nullopt,
                             std::move(inputs),
                             std::move(results),
                             std::move(loop),
                             std::nullopt,
                             std::nullopt,
                             0,
                             {}};
  }
};

// Body: y = carried + member (in the carried value's storage), yielded; the
// member is read with alignment 64 and a 4-byte access tail.
std::pair<std::vector<mid::MidOperation>, std::vector<MidValueId>> accumulate_body(Program& program,
                                                                                   std::vector<MidValueId> arguments) {
  const MidValueId carried = arguments.front();
  const MidValueId member = arguments.back();
  const MidValueId sum = program.value(program.type(carried));
  return {{program.add(5, carried, member, sum, mid::OutputAliasing::MayAliasInputs({0}),
                       {requirement(program.type(carried)), requirement(program.type(member), 64, 4)})},
          {sum}};
}

// x accumulated over `members` members (of x's type unless given) by a repeat
// of `count` trips, source 1; the loop's result is the only output.
struct Accumulation {
  Program program;
  MidValueId x;
  std::vector<MidValueId> members;

  mid::MidOperation& loop() { return program.graph.operations.front(); }
};

Accumulation accumulation(std::uint16_t tiles, std::uint32_t count, std::size_t members,
                          std::optional<mid::TensorType> last_member = std::nullopt) {
  Accumulation made;
  made.x = made.program.input(rows(tiles));
  made.members = made.program.inputs(members, rows(tiles));
  if (last_member) made.members.back() = made.program.input(*last_member);
  made.program.graph.operations.push_back(made.program.repeat(1, count, {made.x}, {}, {made.members}, accumulate_body));
  made.program.graph.outputs = made.loop().results.to_vector();
  return made;
}

const low::RepeatRun& only_run(const low::LowProgram& program, std::uint16_t tile) {
  std::vector<const low::RepeatRun*> runs;
  for (const low::TileWorkRef item : program.work(program.tiles[tile])) {
    if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) runs.push_back(&repeat->run);
  }
  if (runs.size() != 1) throw std::runtime_error(pavo_support::format_text("tile {} has {} runs", tile, runs.size()));
  return *runs.front();
}

// The canonical shards of `value` in the lowered program.
std::vector<LowShardId> canonical(const low::LowProgram& program, MidValueId value) {
  for (const low::LowValue& entry : program.values) {
    if (entry.value == value) return entry.shards;
  }
  throw std::runtime_error("no shards for " + debug_text(value));
}

ShardDefinition definition(const low::LowProgram& program, LowShardId shard) {
  return program.shards[shard.index()].definition;
}

ShardDefinition alias(LowShardId target) { return ShardDefinition::Alias{target}; }
ShardDefinition writable(LowShardId target) { return ShardDefinition::WritableAlias{target}; }

bool has_kernel(const low::LowProgram& program, const TileWorkList& list) {
  for (const low::TileWorkRef item : program.work(list)) {
    if (item.is<low::TileWorkRef::Kernel>()) return true;
  }
  return false;
}

// The shards whose definition aliases (or writes over) one of `targets`.
std::vector<LowShardId> aliases_of(const low::LowProgram& program, const std::vector<LowShardId>& targets) {
  std::vector<LowShardId> found;
  for (const low::LowShard& shard : program.shards) {
    for (const LowShardId target : targets) {
      if (shard.definition == alias(target) || shard.definition == writable(target)) found.push_back(shard.id);
    }
  }
  return found;
}

// ---- The loop on every tile ----------------------------------------------------------

TEST(RepeatLowering, AccumulationIsOneRunPerTileWithAlignedStrideAndInPlaceState) {
  Accumulation made = accumulation(2, 3, 3);
  const auto lowered = low::lower_to_tiles(made.program.graph, mid::PipelineConfig(2));
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  EXPECT_EQ(lowered->repeat_runs.size(), 2u);
  EXPECT_TRUE(lowered->local_copies.empty());  // x is read by the loop alone

  const std::vector<LowShardId> x = canonical(*lowered, made.x);
  const MidValueId argument = made.loop().kind.get_if<mid::MidRepeat>()->body.arguments[0];
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    EXPECT_EQ(lowered->tiles[tile].work, (std::vector{TileWork::Repeat(low::RepeatRunId::from_index(tile))}));
    const low::RepeatRun& run = only_run(*lowered, tile);
    EXPECT_EQ(run.count, 3u);
    EXPECT_EQ(run.provenance, (low::WorkProvenance{gop(1), made.loop().results[0], low::WorkReason::Repeat{}}));
    EXPECT_EQ(run.body.tile, tile);
    EXPECT_TRUE(has_kernel(*lowered, run.body)) << tile;

    ASSERT_EQ(run.iterated.size(), 1u);
    const low::RepeatIterated& iterated = run.iterated[0];
    std::vector<LowShardId> members;
    for (const MidValueId member : made.members) members.push_back(canonical(*lowered, member)[tile]);
    EXPECT_EQ(iterated.inputs, members);
    // 32 bytes of data and a 4-byte tail, rounded up to the member's alignment of 64.
    EXPECT_EQ(iterated.alignment, 64u);
    EXPECT_EQ(iterated.stride_bytes, 64u);
    EXPECT_EQ(lowered->shards[iterated.argument.index()].tile, tile);

    ASSERT_EQ(run.carried.size(), 1u);
    const low::RepeatCarried& carried = run.carried[0];
    EXPECT_EQ(carried.initial, x[tile]);
    EXPECT_EQ(carried.argument, canonical(*lowered, argument)[tile]);
    EXPECT_EQ(definition(*lowered, carried.argument), alias(carried.initial));
    EXPECT_EQ(definition(*lowered, carried.yielded), writable(carried.argument));
    EXPECT_EQ(definition(*lowered, carried.result), alias(carried.initial));
    EXPECT_EQ(definition(*lowered, x[tile]), ShardDefinition(ShardDefinition::Value{made.x}));
    EXPECT_TRUE(run.invariants.empty());
  }
}

TEST(RepeatLowering, AYieldEqualToItsArgumentMakesNoWritableAlias) {
  Program program;
  const MidValueId x = program.input(rows(2));
  const MidValueId v = program.input(rows(2));
  program.graph.operations.push_back(
      program.repeat(1, 2, {x}, {v}, {}, [](Program&, std::vector<MidValueId> arguments) {
        return std::pair{std::vector<mid::MidOperation>{}, std::vector{arguments[0]}};
      }));
  const mid::MidOperation& loop = program.graph.operations.back();
  program.graph.outputs = loop.results.to_vector();
  const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(2));
  ASSERT_TRUE(lowered) << display_text(lowered.error());

  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatRun& run = only_run(*lowered, tile);
    ASSERT_EQ(run.carried.size(), 1u);
    const low::RepeatCarried& carried = run.carried[0];
    EXPECT_EQ(carried.yielded, carried.argument);
    EXPECT_EQ(definition(*lowered, carried.argument), alias(carried.initial));
    EXPECT_EQ(definition(*lowered, carried.result), alias(carried.initial));
    EXPECT_EQ(run.invariants, (std::vector{low::RepeatInvariant{
                                  canonical(*lowered, v)[tile],
                                  canonical(*lowered, loop.kind.get_if<mid::MidRepeat>()->body.arguments[1])[tile]}}));
    EXPECT_TRUE(run.body.work.empty());
  }
  for (const low::LowShard& shard : lowered->shards) {
    EXPECT_FALSE(shard.definition.is<ShardDefinition::WritableAlias>()) << debug_text(shard);
  }
}

TEST(RepeatLowering, ATileWithoutArgumentShardsStillRunsTheLoopWithNoBindings) {
  // Every value lies on tiles 0 and 1 of four.
  Accumulation made = accumulation(2, 2, 2);
  const auto lowered = low::lower_to_tiles(made.program.graph, mid::PipelineConfig(4));
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  ASSERT_EQ(lowered->repeat_runs.size(), 4u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const low::RepeatRun& run = only_run(*lowered, tile);
    EXPECT_EQ(run.count, 2u);
    EXPECT_EQ(run.body.tile, tile);
    const bool bound = tile < 2;
    EXPECT_EQ(run.carried.size(), bound ? 1u : 0u) << tile;
    EXPECT_EQ(run.iterated.size(), bound ? 1u : 0u) << tile;
    EXPECT_EQ(run.body.work.empty(), !bound) << tile;
  }
}

// ---- Checks before anything is appended ---------------------------------------------

// Lowers the program's first operation, a repeat, straight from a fresh state;
// on failure the state must be as it was.
std::expected<void, LowLoweringError> lower_first_repeat(const Program& program, std::uint16_t tiles,
                                                         const std::string& name) {
  auto state = low::LoweringState::create(program.graph, tiles);
  EXPECT_TRUE(state) << name;
  const low::LoweringState before = *state;
  std::vector<TileWorkList> lists = work_lists(tiles);
  const mid::MidOperation& operation = program.graph.operations.front();
  const low::RegionSite site{program.graph.operations, 0, program.graph.outputs};
  auto lowered = low::lower_repeat(*state, operation, *operation.kind.get_if<mid::MidRepeat>(), site, lists);
  if (!lowered) {
    EXPECT_EQ(*state, before) << name;
    for (const TileWorkList& list : lists) EXPECT_TRUE(list.work.empty()) << name;
  }
  return lowered;
}

TEST(RepeatLowering, StructureMustMatchItsCountsAndBody) {
  const LowLoweringError invalid = LowLoweringError::InvalidRepeat{};
  struct Case {
    std::string name;
    std::function<void(mid::MidOperation&, mid::MidRepeat&)> change;
  };
  const std::vector<Case> cases{
      {"count - 1 members", [](mid::MidOperation&, mid::MidRepeat& loop) { loop.count = 4; }},
      {"count + 1 members", [](mid::MidOperation&, mid::MidRepeat& loop) { loop.count = 2; }},
      {"a missing result", [](mid::MidOperation& operation, mid::MidRepeat&) { operation.results.clear(); }},
      {"an extra input",
       [](mid::MidOperation& operation, mid::MidRepeat&) { operation.inputs.push_back(operation.inputs[0]); }},
      {"a missing yield", [](mid::MidOperation&, mid::MidRepeat& loop) { loop.body.yields.clear(); }},
      {"a missing body argument", [](mid::MidOperation&, mid::MidRepeat& loop) { loop.body.arguments.pop_back(); }},
      {"counts that overflow",
       [](mid::MidOperation&, mid::MidRepeat& loop) {
         loop.invariant_inputs = std::numeric_limits<std::size_t>::max();
       }},
  };
  for (const Case& c : cases) {
    Accumulation made = accumulation(2, 3, 3);
    c.change(made.loop(), *made.loop().kind.get_if<mid::MidRepeat>());
    EXPECT_EQ(lower_first_repeat(made.program, 2, c.name), std::unexpected(invalid)) << c.name;
  }
  Accumulation short_sequence = accumulation(2, 3, 2);
  const auto lowered = low::lower_to_tiles(short_sequence.program.graph, mid::PipelineConfig(2));
  ASSERT_FALSE(lowered);
  EXPECT_EQ(display_text(lowered.error()),
            "repeat structure is inconsistent with its inputs, arguments, yields, or results");
}

TEST(RepeatLowering, AFreshProductReadingTheArgumentCannotYieldInPlace) {
  Program program;
  const MidValueId x = program.input(rows(2));
  const MidValueId other = program.input(rows(2));
  const MidValueId w = program.input(tensor({8, 8}, mid::Layout::row_sharded(1)));
  program.graph.operations.push_back(
      program.repeat(1, 2, {other, x}, {w}, {}, [](Program& p, std::vector<MidValueId> arguments) {
        const MidValueId product = p.value(p.type(arguments[1]));
        return std::pair{std::vector{p.product(2, arguments[1], arguments[2], product)},
                         std::vector{arguments[0], product}};
      }));
  program.graph.outputs = program.graph.operations.back().results.to_vector();
  EXPECT_EQ(lower_first_repeat(program, 2, "product"),
            std::unexpected(LowLoweringError(LowLoweringError::RepeatRequiresInPlace{1})));
  const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(2));
  ASSERT_FALSE(lowered);
  EXPECT_EQ(display_text(lowered.error()), "repeat carried value 1 cannot alias its body argument");
}

// ---- Iterated blocks and strides ----------------------------------------------------

TEST(RepeatLowering, IteratedMembersMustBeEqualBlocks) {
  const mid::Layout padded = mid::Layout::row_major(
      mid::TensorTiling{2, 1, {mid::AxisTiling(mid::TensorAxis::FromEnd(2), 2, 4, mid::Padding::Zero)}});
  const struct {
    std::string name;
    mid::TensorType last_member;
  } cases[] = {
      {"a member padded to other blocks", tensor({4, 8}, padded)},
      {"a member of wider elements", rows(2, mid::Precision::F32())},
  };
  for (const auto& c : cases) {
    Accumulation made = accumulation(2, 3, 3, c.last_member);
    const auto lowered = low::lower_to_tiles(made.program.graph, mid::PipelineConfig(2));
    EXPECT_EQ(lowered, std::unexpected(LowLoweringError(LowLoweringError::InvalidIteratedBlocks{0}))) << c.name;
  }

  // The second sequence is the faulty one.
  Program program;
  const MidValueId x = program.input(rows(2));
  const std::vector<MidValueId> good = program.inputs(2, rows(2));
  std::vector<MidValueId> bad = program.inputs(1, rows(2));
  bad.push_back(program.input(rows(2, mid::Precision::F32())));
  program.graph.operations.push_back(program.repeat(1, 2, {x}, {}, {good, bad}, accumulate_body));
  program.graph.outputs = program.graph.operations.back().results.to_vector();
  EXPECT_EQ(low::lower_to_tiles(program.graph, mid::PipelineConfig(2)),
            std::unexpected(LowLoweringError(LowLoweringError::InvalidIteratedBlocks{1})));
}

TEST(RepeatLowering, ShardStrideCountsPaddingTailAndAlignment) {
  Program program;
  const mid::Layout padded = mid::Layout::row_major(
      mid::TensorTiling{2, 1, {mid::AxisTiling(mid::TensorAxis::FromEnd(2), 2, 4, mid::Padding::Zero)}});
  program.input(tensor({6, 8}, padded));  // shards of 4 padded rows: 64 bytes
  program.input(tensor({2, 3}, mid::Layout::row_sharded(1), mid::Precision::F32()));              // 24 bytes
  program.input(tensor({0x10000, 0x10000}, mid::Layout::row_sharded(1), mid::Precision::F32()));  // 16 GiB
  auto state = low::LoweringState::create(program.graph, 2);
  ASSERT_TRUE(state) << display_text(state.error());
  const LowShardId padded_second = state->canonical[0][1];
  const LowShardId small = state->canonical[1][0];
  const LowShardId huge = state->canonical[2][0];
  ASSERT_EQ(state->shards[padded_second.index()].extents[0], (ShardExtent{0, 4, 6, 8}));

  const LowLoweringError overflow = LowLoweringError::IdOverflow{};
  const struct {
    std::string name;
    LowShardId shard;
    std::uint32_t alignment;
    std::uint32_t tail;
    std::expected<std::uint32_t, LowLoweringError> stride;
  } cases[] = {
      {"padding counts", padded_second, 8, 0, 64u},
      {"the tail is added before rounding", padded_second, 8, 1, 72u},
      {"rounded to the alignment", small, 16, 0, 32u},
      {"alignment 0 counts as 1", small, 0, 3, 27u},
      {"a multiple stays", small, 8, 0, 24u},
      {"past 32 bits", huge, 8, 0, std::unexpected(overflow)},
      {"rounding past 32 bits", small, 0x80000000u, 0, 0x80000000u},
      {"a tail that overflows 32 bits after rounding", small, 0x80000000u, 0x80000000u, std::unexpected(overflow)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(low::shard_stride(*state, c.shard, c.alignment, c.tail), c.stride) << c.name;
  }
}

TEST(RepeatLowering, BodyStorageRequirementTakesTheLargestReadingRequirement) {
  Program program;
  const MidValueId a = program.input(rows(2));
  const MidValueId b = program.input(rows(2));
  const MidValueId c = program.input(rows(2));
  const MidValueId r = program.value(tensor({4, 8}, mid::Layout::row_sharded(1)));
  const MidValueId s = program.value(rows(2));
  const MidValueId t = program.value(rows(2));
  const std::vector<mid::MidOperation> body{
      program.add(1, a, b, s, mid::OutputAliasing::Fresh(),
                  {requirement(program.type(a), 32, 0), requirement(program.type(b), 16, 12)}),
      program.add(2, b, b, t, mid::OutputAliasing::Fresh(),
                  {requirement(program.type(b), 8, 4), requirement(program.type(b), 64, 0)}),
      program.rearrange(3, c, r),  // reads its input with alignment 16 and a 2-byte tail
  };
  EXPECT_EQ(low::body_storage_requirement(a, body), (std::pair<std::uint32_t, std::uint32_t>{32, 0}));
  EXPECT_EQ(low::body_storage_requirement(b, body), (std::pair<std::uint32_t, std::uint32_t>{64, 12}));
  EXPECT_EQ(low::body_storage_requirement(c, body), (std::pair<std::uint32_t, std::uint32_t>{16, 2}));
  EXPECT_EQ(low::body_storage_requirement(s, body), (std::pair<std::uint32_t, std::uint32_t>{8, 0}));
  // An operator without a requirement at the position falls back to nothing.
  std::vector<mid::MidOperation> short_requirements{program.add(1, a, b, s)};
  short_requirements[0].operator_plan->requirements.inputs.pop_back();
  EXPECT_EQ(low::body_storage_requirement(b, short_requirements), (std::pair<std::uint32_t, std::uint32_t>{8, 0}));
}

// ---- May the yield be written over the carried argument? -----------------------------

TEST(RepeatYieldCanAlias, WorkedBodies) {
  Program p;
  const MidValueId a = p.input(rows(2));  // the carried argument
  const MidValueId b = p.input(rows(2));
  const MidValueId w = p.input(rows(2));
  const MidValueId r = p.value(tensor({4, 8}, mid::Layout::row_sharded(4)));
  const MidValueId r2 = p.value(rows(2));
  const MidValueId t = p.value(rows(2));
  const MidValueId y = p.value(rows(2));
  const MidValueId z = p.value(rows(2));
  const auto first = mid::OutputAliasing::MayAliasInputs({0});

  const struct {
    std::string name;
    std::vector<mid::MidOperation> body;
    MidValueId yield;
    bool can_alias;
  } cases[] = {
      {"the argument itself", {}, a, true},
      {"an addition aliasing the argument", {p.add(1, a, b, y, first)}, y, true},
      {"an addition that must alias the argument",
       {p.add(1, a, b, y, mid::OutputAliasing::MustAliasInput(0))},
       y,
       true},
      {"in place through a chain",
       {p.add(1, a, b, t, first), p.gelu(2, t, y, mid::OutputAliasing::MustAliasInput(0))},
       y,
       true},
      {"in place, then a product reads the overwritten argument",
       {p.add(1, a, b, y, first), p.product(2, a, w, z)},
       y,
       false},
      {"in place, then a product of something else", {p.add(1, a, b, y, first), p.product(2, b, w, z)}, y, true},
      {"an addition aliasing the other operand", {p.add(1, b, a, y, first)}, y, false},
      {"a fresh product of the argument", {p.product(1, a, w, y)}, y, false},
      {"a fresh product, then the argument is read", {p.product(1, b, w, y), p.gelu(2, a, z)}, y, false},
      {"the argument's last read comes first", {p.gelu(1, a, z), p.product(2, z, w, y)}, y, true},
      {"a product of a stored rearrangement", {p.rearrange(1, a, r), p.product(2, r, w, y)}, y, true},
      {"a product of a streamed rearrangement reads the argument",
       {p.rearrange(1, a, r, SLICES), p.product(2, r, w, y, SLICES)},
       y,
       false},
      {"a chain of streamed rearrangements",
       {p.rearrange(1, a, r, SLICES), p.rearrange(2, r, r2, SLICES), p.product(3, r2, w, y, SLICES)},
       y,
       false},
      {"a streamed rearrangement read after the in-place addition",
       {p.rearrange(1, a, r, SLICES), p.add(2, a, b, y, first), p.product(3, r, w, z, SLICES)},
       y,
       false},
      {"a stored rearrangement read after the in-place addition",
       {p.rearrange(1, a, r), p.add(2, a, b, y, first), p.product(3, r, w, z)},
       y,
       true},
      {"a yield nothing produces", {p.add(1, a, b, z, first)}, b, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(low::repeat_yield_can_alias(c.yield, a, c.body), c.can_alias) << c.name;
  }
}

TEST(RepeatYieldCanAlias, ValueCanAliasFollowsInPlaceOutputsOnly) {
  Program p;
  const MidValueId a = p.input(rows(2));
  const MidValueId b = p.input(rows(2));
  const MidValueId t = p.value(rows(2));
  const MidValueId u = p.value(rows(2));
  const MidValueId widened = p.value(rows(2, mid::Precision::F32()));
  const auto both = mid::OutputAliasing::MayAliasInputs({0, 1});

  const mid::MidOperation out_of_range = p.add(1, b, b, t, mid::OutputAliasing::MayAliasInputs({7}));
  // A malformed body in which u is produced from itself must still answer.
  const mid::MidOperation cycle = p.add(2, u, b, u, both);
  const mid::MidOperation cast{gop(3),
                               {a},
                               {widened},
                               mid::MidOperationKind::CastPrecision{mid::Precision::F16(), mid::Precision::F32()},
                               std::nullopt,
                               std::nullopt,
                               0,
                               {}};
  const struct {
    std::string name;
    std::vector<mid::MidOperation> body;
    MidValueId value;
    bool can_alias;
  } cases[] = {
      {"itself", {}, a, true},
      {"through the second listed input", {p.add(1, b, a, t, both)}, t, true},
      {"through two steps",
       {p.add(1, b, a, t, both), p.gelu(2, t, u, mid::OutputAliasing::MustAliasInput(0))},
       u,
       true},
      {"a fresh output", {p.add(1, a, b, t, mid::OutputAliasing::Fresh())}, t, false},
      {"a listed input past the inputs", {out_of_range}, t, false},
      {"a cast", {cast}, widened, false},
      {"a value produced by nothing", {}, b, false},
      {"a cycle that never reaches the target", {cycle}, u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(low::value_can_alias(c.value, a, c.body), c.can_alias) << c.name;
}

// ---- Checkpoints --------------------------------------------------------------------

TEST(RepeatLowering, ARepeatTakesOneCheckpointAfterItsRunAndNoneInside) {
  Program program;
  const MidValueId x = program.input(rows(2));
  const std::vector<MidValueId> members = program.inputs(2, rows(2));
  const MidValueId g = program.value(rows(2));
  program.graph.operations.push_back(program.gelu(4, x, g));
  program.graph.operations.push_back(program.repeat(9, 2, {g}, {}, {members}, accumulate_body));
  const MidValueId looped = program.graph.operations.back().results[0];
  const MidValueId out = program.value(rows(2));
  program.graph.operations.push_back(program.gelu(7, looped, out));
  program.graph.outputs = {out};

  mid::PipelineConfig config(2);
  config.diagnostic_checkpoints = true;
  const auto lowered = low::lower_to_tiles(program.graph, config);
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const std::vector<TileWork>& work = lowered->tiles[tile].work;
    ASSERT_EQ(work.size(), 6u) << tile;
    EXPECT_EQ(work[0].kind(), TileWork::Kind::Kernel);
    EXPECT_EQ(work[1], TileWork::Checkpoint(gop(4), 0));
    EXPECT_EQ(work[2], TileWork::Repeat(low::RepeatRunId::from_index(tile)));
    EXPECT_EQ(work[3], TileWork::Checkpoint(gop(9), 1));
    EXPECT_EQ(work[4].kind(), TileWork::Kind::Kernel);
    EXPECT_EQ(work[5], TileWork::Checkpoint(gop(7), 0));
    const low::RepeatRun& run = only_run(*lowered, tile);
    for (const TileWork item : run.body.work) EXPECT_NE(item.kind(), TileWork::Kind::Checkpoint) << tile;
    EXPECT_TRUE(has_kernel(*lowered, run.body));
  }
}

// ---- Initial values that must survive the loop ---------------------------------------

// The run's initial shard is a fresh LocalCopy of `source` on its tile, filled
// by the one contiguous copy that stands just before the run; the loop's
// aliases point at the copy.
void expect_fresh_copy(const low::LowProgram& program, const low::RepeatCarried& carried, LowShardId source,
                       const std::string& name) {
  const low::LowShard& fresh = program.shards[carried.initial.index()];
  const low::LowShard& original = program.shards[source.index()];
  EXPECT_NE(carried.initial, source) << name;
  EXPECT_EQ(fresh.definition, ShardDefinition(ShardDefinition::LocalCopy{source})) << name;
  EXPECT_EQ(fresh.tile, original.tile) << name;
  EXPECT_EQ(fresh.tensor_type, original.tensor_type) << name;
  EXPECT_EQ(fresh.extents, original.extents) << name;
  EXPECT_EQ(program.shards[carried.argument.index()].definition, alias(carried.initial)) << name;
  EXPECT_EQ(program.shards[carried.result.index()].definition, alias(carried.initial)) << name;

  std::size_t copies = 0;
  const std::vector<TileWork>& work = program.tiles[original.tile].work;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto copy = work[i].local_copy();
    if (!copy) continue;
    const low::LocalCopy& record = program.local_copies[copy->index()];
    if (record.destination != carried.initial) continue;
    ++copies;
    EXPECT_EQ(record, (low::LocalCopy{source, 0, carried.initial, 0, 32, low::LocalCopyPattern::Contiguous{}})) << name;
    // Only copies stand between it and the run.
    std::size_t next = i + 1;
    while (next < work.size() && work[next].local_copy()) ++next;
    ASSERT_LT(next, work.size()) << name;
    EXPECT_TRUE(work[next].repeat()) << name;
  }
  EXPECT_EQ(copies, 1u) << name;
}

TEST(RepeatLowering, AnInitialValueReadAfterTheLoopIsCopiedFirst) {
  // out = x + repeat(x)
  Accumulation made = accumulation(2, 2, 2);
  Program& program = made.program;
  const MidValueId looped = made.loop().results[0];
  const MidValueId out = program.value(rows(2));
  program.graph.operations.push_back(program.add(2, made.x, looped, out, mid::OutputAliasing::Fresh()));
  program.graph.outputs = {out};

  const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(2));
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const std::vector<LowShardId> x = canonical(*lowered, made.x);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatRun& run = only_run(*lowered, tile);
    ASSERT_EQ(run.carried.size(), 1u);
    expect_fresh_copy(*lowered, run.carried[0], x[tile], pavo_support::format_text("tile {}", tile));
    EXPECT_EQ(lowered->tiles[tile].work.front(), TileWork::LocalCopy(low::LocalCopyId::from_index(tile)));
    EXPECT_EQ(definition(*lowered, x[tile]), ShardDefinition(ShardDefinition::Value{made.x}));
  }
  EXPECT_TRUE(aliases_of(*lowered, x).empty()) << debug_text(aliases_of(*lowered, x));

  // Placement keeps x apart from the loop's storage.
  const auto placed = place::place(*lowered);
  ASSERT_TRUE(placed) << debug_text(placed.error());
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatCarried& carried = only_run(*lowered, tile).carried[0];
    EXPECT_NE(placed->shard_addresses.at(x[tile]), placed->shard_addresses.at(carried.initial));
    EXPECT_EQ(placed->shard_addresses.at(carried.result), placed->shard_addresses.at(carried.initial));
  }
}

TEST(RepeatLowering, AnInitialValueUsedTwiceByTheLoopOrKeptIsCopied) {
  // Body for (carried..., invariant..., member): each carried argument plus
  // the last non-member argument, in place.
  const auto sum_each = [](std::size_t carried) {
    return [carried](Program& p, std::vector<MidValueId> arguments) {
      std::vector<mid::MidOperation> operations;
      std::vector<MidValueId> yields;
      for (std::size_t i = 0; i < carried; ++i) {
        const MidValueId sum = p.value(p.type(arguments[i]));
        operations.push_back(p.add(5, arguments[i], arguments[arguments.size() - 2], sum));
        yields.push_back(sum);
      }
      return std::pair{std::move(operations), std::move(yields)};
    };
  };
  struct Case {
    std::string name;
    bool twice;      // x carried twice
    bool invariant;  // x also invariant
    bool output;     // x also a program output
    bool iterated;   // x also the iterated member
  };
  const std::vector<Case> cases{
      {"carried twice", true, false, false, false},
      {"carried and invariant", false, true, false, false},
      {"carried and an output", false, false, true, false},
      {"carried and iterated", false, false, false, true},
  };
  for (const Case& c : cases) {
    Program program;
    const MidValueId x = program.input(rows(2));
    const MidValueId other = program.input(rows(2));
    const std::vector<MidValueId> members = c.iterated ? std::vector{x} : program.inputs(1, rows(2));
    std::vector<MidValueId> carried{x};
    if (c.twice) carried.push_back(x);
    const std::vector<MidValueId> invariant{c.invariant ? x : other};
    program.graph.operations.push_back(program.repeat(1, 1, carried, invariant, {members}, sum_each(carried.size())));
    program.graph.outputs = program.graph.operations.back().results.to_vector();
    if (c.output) program.graph.outputs.push_back(x);

    const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(2));
    ASSERT_TRUE(lowered) << c.name << ": " << display_text(lowered.error());
    const std::vector<LowShardId> x_shards = canonical(*lowered, x);
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      const low::RepeatRun& run = only_run(*lowered, tile);
      ASSERT_EQ(run.carried.size(), carried.size()) << c.name;
      for (const low::RepeatCarried& binding : run.carried)
        expect_fresh_copy(*lowered, binding, x_shards[tile], c.name);
      if (c.twice) {
        EXPECT_NE(run.carried[0].initial, run.carried[1].initial) << c.name;
      }
      ASSERT_EQ(run.invariants.size(), 1u) << c.name;
      if (c.invariant) {
        EXPECT_EQ(run.invariants[0].input, x_shards[tile]) << c.name;
      }
      if (c.iterated) {
        ASSERT_EQ(run.iterated.size(), 1u) << c.name;
        EXPECT_EQ(run.iterated[0].inputs, std::vector{x_shards[tile]}) << c.name;
      }
    }
    EXPECT_EQ(lowered->local_copies.size(), 2 * carried.size()) << c.name;
    EXPECT_TRUE(aliases_of(*lowered, x_shards).empty()) << c.name;
  }
}

TEST(RepeatLowering, ALoopInsideABodyNeverOverwritesTheEnclosingArguments) {
  // An outer loop carries c and reads v unchanged; its body runs an inner
  // loop carrying v's argument, then adds the inner result to c's argument.
  // The inner loop must work on a copy of the outer invariant.
  Program program;
  const MidValueId c = program.input(rows(2));
  const MidValueId v = program.input(rows(2));
  MidValueId invariant_argument;
  program.graph.operations.push_back(program.repeat(1, 2, {c}, {v}, {}, [&](Program& p, std::vector<MidValueId> outer) {
    invariant_argument = outer[1];
    const mid::MidOperation inner = p.repeat(2, 3, {outer[1]}, {}, {}, [](Program& q, std::vector<MidValueId> args) {
      const MidValueId next = q.value(q.type(args[0]));
      return std::pair{std::vector{q.gelu(3, args[0], next, mid::OutputAliasing::MustAliasInput(0))},
                       std::vector{next}};
    });
    const MidValueId sum = p.value(p.type(outer[0]));
    std::vector<mid::MidOperation> operations{inner, p.add(4, outer[0], inner.results[0], sum)};
    return std::pair{std::move(operations), std::vector{sum}};
  }));
  program.graph.outputs = program.graph.operations.back().results.to_vector();

  auto state = low::LoweringState::create(program.graph, 2);
  ASSERT_TRUE(state);
  const auto lists = low::lower_region(*state, program.graph.operations, program.graph.outputs, false);
  ASSERT_TRUE(lists) << display_text(lists.error());
  EXPECT_TRUE(state->enclosing_arguments.empty());
  ASSERT_EQ(state->repeat_runs.size(), 4u);  // the inner runs first, then the outer ones
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatRun& outer = state->repeat_runs[2 + tile];
    ASSERT_EQ(outer.body.work.size(), 3u);
    EXPECT_TRUE(outer.body.work[0].local_copy());
    EXPECT_EQ(outer.body.work[1], TileWork::Repeat(low::RepeatRunId::from_index(tile)));
    const low::RepeatCarried& inner = state->repeat_runs[tile].carried.at(0);
    const LowShardId argument_shard = state->canonical[invariant_argument.index()][tile];
    EXPECT_EQ(state->shards[inner.initial.index()].definition,
              ShardDefinition(ShardDefinition::LocalCopy{argument_shard}));
    EXPECT_EQ(state->shards[argument_shard.index()].definition,
              ShardDefinition(ShardDefinition::Value{invariant_argument}));
  }
}

// ---- No two carried positions share storage ------------------------------------------

// Body over (a0, a1, ...): one addition of the first two arguments, in the
// storage of either, whose sum is yielded as `yields` picks from (sum, a0, a1).
BodyBuilder yielding(std::vector<int> picks) {
  return [picks](Program& p, std::vector<MidValueId> arguments) {
    const MidValueId sum = p.value(p.type(arguments[0]));
    std::vector<MidValueId> yields;
    for (const int pick : picks) yields.push_back(pick < 0 ? sum : arguments[static_cast<std::size_t>(pick)]);
    return std::pair{
        std::vector{p.add(2, arguments[0], arguments[1], sum, mid::OutputAliasing::MayAliasInputs({0, 1}))},
        std::move(yields)};
  };
}

TEST(RepeatLowering, TwoCarriedPositionsNeverBindOneValue) {
  constexpr int SUM = -1;
  const LowLoweringError invalid = LowLoweringError::InvalidRepeat{};
  const LowLoweringError second_in_place = LowLoweringError::RepeatRequiresInPlace{1};
  struct Case {
    std::string name;
    std::vector<int> yields;
    std::function<void(mid::MidOperation&, mid::MidRepeat&)> change;
    LowLoweringError error;
  };
  const auto keep = [](mid::MidOperation&, mid::MidRepeat&) {};
  const std::vector<Case> cases{
      {"one value yielded at both positions", {SUM, SUM}, keep, second_in_place},
      {"the second yields the first argument", {SUM, 0}, keep, second_in_place},
      {"one body argument at both positions",
       {SUM, 1},
       [](mid::MidOperation&, mid::MidRepeat& loop) { loop.body.arguments[1] = loop.body.arguments[0]; },
       invalid},
      {"one result at both positions",
       {SUM, 1},
       [](mid::MidOperation& operation, mid::MidRepeat&) { operation.results[1] = operation.results[0]; },
       invalid},
      {"a result that is an input",
       {SUM, 1},
       [](mid::MidOperation& operation, mid::MidRepeat&) { operation.results[1] = operation.inputs[0]; },
       invalid},
      {"an argument that is an input",
       {SUM, 1},
       [](mid::MidOperation& operation, mid::MidRepeat& loop) { loop.body.arguments[1] = operation.inputs[1]; },
       invalid},
  };
  for (const Case& c : cases) {
    Program program;
    const MidValueId x = program.input(rows(2));
    const MidValueId w = program.input(rows(2));
    program.graph.operations.push_back(program.repeat(1, 2, {x, w}, {}, {}, yielding(c.yields)));
    mid::MidOperation& loop = program.graph.operations.back();
    c.change(loop, *loop.kind.get_if<mid::MidRepeat>());
    program.graph.outputs = loop.results.to_vector();
    EXPECT_EQ(lower_first_repeat(program, 2, c.name), std::unexpected(c.error)) << c.name;
  }
}

TEST(RepeatLowering, OuterValuesThatAlreadyShareStorageAreCopiedApart) {
  // w's shards hold x's storage (as a finished loop's results hold its
  // initial value's); a loop carrying both must not join them further.
  Program program;
  const MidValueId x = program.input(rows(2));
  const MidValueId w = program.input(rows(2));
  program.graph.operations.push_back(program.repeat(1, 2, {x, w}, {}, {}, yielding({-1, 1})));
  program.graph.outputs = program.graph.operations.back().results.to_vector();
  const mid::MidOperation& operation = program.graph.operations.front();

  low::LoweringState state = state_of(program, 2);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    state.shards[state.canonical[w.index()][tile].index()].definition = alias(state.canonical[x.index()][tile]);
  }
  std::vector<TileWorkList> lists = work_lists(2);
  const low::RegionSite site{program.graph.operations, 0, program.graph.outputs};
  ASSERT_TRUE(low::lower_repeat(state, operation, *operation.kind.get_if<mid::MidRepeat>(), site, lists));
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatRun& run = state.repeat_runs.at(tile);
    ASSERT_EQ(run.carried.size(), 2u);
    EXPECT_EQ(run.carried[0].initial, state.canonical[x.index()][tile]);
    const LowShardId copy = run.carried[1].initial;
    EXPECT_EQ(state.shards[copy.index()].definition,
              ShardDefinition(ShardDefinition::LocalCopy{state.canonical[w.index()][tile]}));
    EXPECT_EQ(state.shards[copy.index()].tile, tile);
    EXPECT_EQ(state.shards[run.carried[1].argument.index()].definition, alias(copy));
  }
}

// ---- Bindings stay on their run's tile ----------------------------------------------

// Three rows over two tiles: two on the first, one on the second.
mid::TensorType uneven() { return tensor({3, 8}, mid::Layout::row_sharded(2)); }

TEST(RepeatLowering, BindingsNameShardsOfTheirOwnTileOnly) {
  // A one-row parameter loads tile 0, so a parameter group of uneven values
  // starts at tile 1: its two-row shard lies on tile 1, its one-row shard on
  // tile 0. The value `rotated` names is such a parameter; the body argument,
  // yield and result marked below share its group and rotate with it, the
  // others stay at tile i. A body that reads the yield as the shard on its own
  // tile pins the whole group there.
  enum class Rotated : std::uint8_t { Carried, Invariant, Members };
  struct Case {
    std::string name;
    Rotated rotated;
    bool argument, yield, result;  // joined to the rotated value's group
    std::optional<LowLoweringError> error;
    bool yield_read_locally = false;
  };
  const std::vector<Case> cases{
      {"a carried value whose whole state rotates together", Rotated::Carried, true, true, true, std::nullopt},
      {"a carried initial on another tile", Rotated::Carried, false, false, false,
       LowLoweringError::RepeatRequiresInPlace{1}},
      {"a yield on another tile", Rotated::Carried, true, false, true, LowLoweringError::RepeatRequiresInPlace{1}},
      {"a result on another tile", Rotated::Carried, true, true, false, LowLoweringError::RepeatRequiresInPlace{1}},
      {"an invariant input on another tile", Rotated::Invariant, false, false, false,
       LowLoweringError::InvalidRepeat{}},
      {"an invariant rotating with its argument", Rotated::Invariant, true, false, false, std::nullopt},
      {"members on another tile", Rotated::Members, false, false, false, LowLoweringError::InvalidIteratedBlocks{0}},
      {"members rotating with their argument", Rotated::Members, true, false, false, std::nullopt},
      {"a state whose yield is read tile-locally stays put", Rotated::Carried, true, true, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Program program;
    program.parameter(tensor({1, 8}, mid::Layout::row_sharded(1)));
    const auto make = [&](bool rotated) { return rotated ? program.parameter(uneven()) : program.input(uneven()); };
    const MidValueId first = program.input(uneven());
    const MidValueId second = make(c.rotated == Rotated::Carried);
    const MidValueId invariant = make(c.rotated == Rotated::Invariant);
    std::vector<MidValueId> members{make(c.rotated == Rotated::Members), make(c.rotated == Rotated::Members)};
    if (c.rotated == Rotated::Members) program.join(members[1], members[0]);
    // Body: each carried argument plus the invariant, in place; maybe the
    // second sum read tile-locally.
    const bool read_locally = c.yield_read_locally;
    program.graph.operations.push_back(program.repeat(
        1, 2, {first, second}, {invariant}, {members}, [read_locally](Program& p, std::vector<MidValueId> a) {
          const MidValueId y0 = p.value(p.type(a[0]));
          const MidValueId y1 = p.value(p.type(a[1]));
          std::vector operations{p.add(2, a[0], a[2], y0), p.add(3, a[1], a[2], y1)};
          if (read_locally) operations.push_back(p.gelu(4, y1, p.value(p.type(y1))));
          return std::pair{std::move(operations), std::vector{y0, y1}};
        }));
    mid::MidOperation& operation = program.graph.operations.back();
    const mid::MidRepeat& loop = *operation.kind.get_if<mid::MidRepeat>();
    const std::size_t position = c.rotated == Rotated::Carried ? 1 : c.rotated == Rotated::Invariant ? 2 : 3;
    const MidValueId outer = position == 3 ? members[0] : operation.inputs[position];
    if (c.argument) program.join(loop.body.arguments[position], outer);
    if (c.yield) program.join(loop.body.yields[1], outer);
    if (c.result) program.join(operation.results[1], outer);
    program.graph.outputs = operation.results.to_vector();

    const auto lowered = low::lower_to_tiles(program.graph, mid::PipelineConfig(2));
    if (c.error) {
      EXPECT_EQ(lowered, std::unexpected(*c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(lowered) << c.name << ": " << display_text(lowered.error());
    EXPECT_EQ(lowered->shards[canonical(*lowered, outer)[0].index()].tile, c.yield_read_locally ? 0u : 1u) << c.name;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      const low::RepeatRun& run = only_run(*lowered, tile);
      std::vector<LowShardId> bound;
      for (const low::RepeatCarried& carried : run.carried) {
        bound.insert(bound.end(), {carried.initial, carried.argument, carried.yielded, carried.result});
      }
      for (const low::RepeatInvariant& invariant_binding : run.invariants) {
        bound.insert(bound.end(), {invariant_binding.input, invariant_binding.argument});
      }
      for (const low::RepeatIterated& iterated : run.iterated) {
        bound.insert(bound.end(), iterated.inputs.begin(), iterated.inputs.end());
        bound.push_back(iterated.argument);
      }
      EXPECT_EQ(bound.size(), 13u) << c.name;
      for (const LowShardId shard : bound) EXPECT_EQ(lowered->shards[shard.index()].tile, tile) << c.name;
    }
    EXPECT_TRUE(place::place(*lowered)) << c.name;
  }
}

// ---- Planned graphs, end to end -----------------------------------------------------

mid::MidGraph planned(const graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  static const cost::Pavo21CostModel uncalibrated{};
  auto lowered = mid::lower(graph, config, uncalibrated);
  if (!lowered) throw std::runtime_error("planning failed: " + debug_text(lowered.error()));
  return std::move(*lowered);
}

// x and w, [8, 64] in rows over two tiles, carried through two trips of
// t = a + b, y = t + t; the body yields y and then y or t.
struct TwoYields {
  graph::ComputeGraph graph;
  graph::ValueId x, w;
  mid::PipelineConfig config = mid::PipelineConfig(2);

  explicit TwoYields(bool second_yields_sum) {
    x = *graph.host_input("x", {8, 64});
    w = *graph.host_input("w", {8, 64});
    const auto results =
        graph.repeat(2, {x, w}, {}, {}, [&](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
          const graph::ValueId t = *body.add(arguments.carried[0], arguments.carried[1]);
          const graph::ValueId y = *body.add(t, t);
          return graph::RepeatYields(std::vector{y, second_yields_sum ? y : t});
        });
    EXPECT_TRUE(graph.set_outputs(*results));
    const mid::TensorFormat format{mid::Precision::F16(), mid::Layout::row_sharded(2)};
    config = std::move(config).with_input(x, format).with_input(w, format);
  }
};

TEST(RepeatGraphs, OneValueYieldedTwiceIsRefusedAndTwoYieldsArePlacedApart) {
  const TwoYields twice(true);
  EXPECT_EQ(low::lower_to_tiles(planned(twice.graph, twice.config), twice.config),
            std::unexpected(LowLoweringError(LowLoweringError::RepeatRequiresInPlace{1})));

  const TwoYields apart(false);
  const mid::MidGraph plan = planned(apart.graph, apart.config);
  const auto lowered = low::lower_to_tiles(plan, apart.config);
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  const auto placed = place::place(*lowered);
  ASSERT_TRUE(placed) << debug_text(placed.error());
  const auto address = [&](LowShardId shard) { return placed->shard_addresses.at(shard); };
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const low::RepeatRun& run = only_run(*lowered, tile);
    ASSERT_EQ(run.carried.size(), 2u);
    for (const low::RepeatCarried& carried : run.carried) {
      for (const LowShardId shard : {carried.argument, carried.yielded, carried.result}) {
        EXPECT_EQ(address(shard), address(carried.initial)) << tile;
      }
    }
    EXPECT_NE(address(run.carried[0].initial), address(run.carried[1].initial)) << tile;
    EXPECT_EQ(run.carried[0].initial, canonical(*lowered, plan.inputs[0].value)[tile]);
    EXPECT_EQ(run.carried[1].initial, canonical(*lowered, plan.inputs[1].value)[tile]);
  }
}

TEST(RepeatGraphs, ACarriedParameterRotatesWithItsYieldAndEveryBindingStaysOnItsTile) {
  // r loads tile 0, so p's group starts elsewhere; the loop's yield must
  // rotate with it.
  graph::ComputeGraph graph;
  const graph::ValueId r = *graph.parameter("r", {1, 64});
  const graph::ValueId p = *graph.parameter("p", {8, 64});
  const graph::ValueId h = *graph.host_input("h", {8, 64});
  const auto looped = graph.repeat(2, {p}, {}, {}, [](graph::RegionBuilder& body, const graph::RepeatArguments& a) {
    return graph::RepeatYields(std::vector{*body.add(a.carried[0], a.carried[0])});
  });
  ASSERT_TRUE(looped);
  const graph::ValueId sum = *graph.add(looped->front(), h);
  ASSERT_TRUE(graph.set_outputs({sum, r}));
  const mid::PipelineConfig config =
      mid::PipelineConfig(3)
          .with_input(r, mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(1)})
          .with_input(p, mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(3)})
          .with_input(h, mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(3)});

  const mid::MidGraph plan = planned(graph, config);
  const auto lowered = low::lower_to_tiles(plan, config);
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    const low::RepeatRun& run = only_run(*lowered, tile);
    ASSERT_EQ(run.carried.size(), 1u) << tile;
    const low::RepeatCarried& carried = run.carried[0];
    for (const LowShardId shard : {carried.initial, carried.argument, carried.yielded, carried.result}) {
      EXPECT_EQ(lowered->shards[shard.index()].tile, tile) << tile;
    }
  }
  // p rotated: its first rows do not lie on tile 0.
  const mid::MidValueId p_value = plan.inputs[1].value;
  EXPECT_NE(lowered->shards[canonical(*lowered, p_value)[0].index()].tile, 0u);
  EXPECT_TRUE(place::place(*lowered)) << "placement";
}

}  // namespace
