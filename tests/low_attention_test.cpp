// Unit tests of blocked attention on tiles: the deferral of fused outputs
// (head splits) into the attention, the attention buffers, deferred gathers
// and distributed key/value panels, and the blocked lowering itself, with its
// refusals. Every program is built by hand at the mid level; the end-to-end
// cases also place the lowered program and schedule its exchanges, which
// checks that every transfer moves equally many, aligned bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/low_fixtures.hpp"
#include "low/lower/blocked_attention.hpp"
#include "low/lower/deferred_fused_output.hpp"
#include "pavo_codegen/exchange/exchange.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::low::fixtures;

// Every refusal below that is not a result-count error is compared against this one value through
// std::unexpected, so the tests check the kind of refusal and not its wording, except for the
// single text check at the end of the refusal test.
const LowLoweringError INVALID_OPERATOR_PLAN = LowLoweringError::InvalidOperatorPlan{};
// The materialization given to each attention input and to each streamed rearrangement; plain
// operators built by operator_ default to Complete instead.
constexpr auto SLICES = mid::OperandMaterialization::DispatchSlices;
// The engine output order shared by deferral sources, scratch buffers and the end-to-end input,
// kept as one constant so comparisons of whole layouts use the same value.
const mid::ElementOrder ENGINE_OUTPUT = mid::ElementOrder::Engine(mid::EngineOrder::Output());

// ---- Hand-built mid programs --------------------------------------------------------

// `order` over `tiles` tiles, axis `axis` (counted from the end) cut into
// blocks of `block`, zero-padded.
mid::Layout tiled(mid::ElementOrder order, std::uint16_t axis, std::uint16_t tiles, std::uint32_t block,
                  mid::MemoryClass memory_class = mid::MemoryClass::Pavo21Standard) {
  // Builds one tiling entry over `tiles` tiles with a single cut axis. FromEnd(1) is the last axis
  // (columns) and FromEnd(2) the one before it (rows). For example, tiled(ENGINE_OUTPUT, 2, 2, 1)
  // on [1, 128, 64] deals the 128 rows out in blocks of one row over two tiles.
  return mid::Layout{
      order,
      mid::TensorTiling{tiles, 1, {mid::AxisTiling(mid::TensorAxis::FromEnd(axis), tiles, block, mid::Padding::Zero)}},
      memory_class};
}

// Rounds up to a multiple of 16 by integer division. For example, 24 gives (24 + 15) / 16 * 16 = 2
// * 16 = 32, 32 stays 32, 48 stays 48, and 0 stays 0.
std::uint32_t padded16(std::uint32_t extent) { return (extent + 15) / 16 * 16; }

// An F16 product kernel initialising its output, `inner` by `columns`.
mid::TileKernelSpec gemm_kernel(std::uint32_t inner, std::uint32_t columns) {
  // Fixing the mode to Initialize and the weight load to Standard lets tests compare a run's spec
  // with gemm_kernel(inner, columns) by value, as the attention dispatch builds its own two
  // kernels the same way.
  return gemm_spec(mid::GemmKernelMode::Initialize, mid::GemmWeightLoad::Standard, inner, columns);
}

// Extends the shared builder with helpers that produce planned mid operations, each with one
// result and its own input requirements.
struct Program : MidProgramBuilder {
  // An operator over inputs materialized as given, with an empty deferred
  // input slot per input for claim() to fill.
  mid::MidOperation operator_(
      std::uint32_t source, mid::MidOperator op, mid::OperatorDispatch dispatch, std::vector<MidValueId> inputs,
      MidValueId result, mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) const {
    // One requirement is made per input, all at the same materialization, so each input of an
    // attention with SLICES gets the slice requirement.
    std::vector<mid::OperandRequirement> input_requirements = requirements_for(inputs, materialization);
    // The operation is built with exactly one result; the refusal test appends a second result
    // afterwards to provoke ResultArity.
    mid::MidOperation operation = planned_operator(source, std::move(op), std::move(dispatch), std::move(inputs),
                                                   {result}, std::move(input_requirements));
    // One empty deferred-input slot per input. claim() assigns by position, so without this resize
    // the slot it writes would not exist.
    operation.operator_plan->deferred_inputs.resize(operation.inputs.size());
    return operation;
  }

  // A BlockedAttention with dimensions padded to 16 and the given query block.
  mid::MidOperation attention(std::uint32_t source, MidValueId query, MidValueId key, MidValueId value_,
                              MidValueId result, std::uint32_t query_block_rows = 64,
                              graph::AttentionOptions options = {}) const {
    // Takes shape[2], the per-head width of the query. For example, a width of 24 pads to 32, and
    // that becomes both the query-key kernel's inner size and the dispatch's padded query
    // dimension.
    const std::uint32_t padded_query = padded16(type(query).shape[2]);
    // The value width sets the probability-value kernel's columns. For example, 48 stays 48, which
    // is why the block values of the one-tile test are 48 wide.
    const std::uint32_t padded_value = padded16(type(value_).shape[2]);
    // The query-key product is padded_query by 64, scoring one 64-row key block. The
    // probability-value product is 64 by padded_value. Key blocks are fixed at 64 rows,
    // accumulation is F32, and the query block defaults to 64 rows.
    return operator_(
        source, mid::MidOperator::FlashAttention{options, mid::AccumulationPrecision::F32},
        mid::OperatorDispatch::BlockedAttention{gemm_kernel(padded_query, 64), gemm_kernel(64, padded_value),
                                                query_block_rows, 64, padded_query, padded_value},
        {query, key, value_}, result, SLICES);
  }

  // A head split offering its result as a deferred view of its input when
  // `offered_parts` is given.
  mid::MidOperation split(std::uint32_t source, MidValueId input, MidValueId result, std::uint32_t heads,
                          std::optional<std::uint32_t> offered_parts) const {
    // With no offered_parts the split keeps no deferred output, so defer_fused_output has nothing
    // to take for it.
    mid::MidOperation operation = operator_(source, mid::MidOperator::SplitHeads{graph::SplitHeadsOptions{heads}},
                                            mid::OperatorDispatch::SplitHeads{}, {input}, result);
    // Offers the split's result as a view of its input, split along the last axis into
    // offered_parts leading parts. The claimant must name a matching part count for the offer to
    // be taken, as the "another part count" case shows.
    if (offered_parts) {
      operation.operator_plan->deferred_output =
          mid::DeferredOutputPlan{0, mid::DeferredTransform::SplitLastAxisIntoLeading(*offered_parts), 0};
    }
    return operation;
  }
};

// Marks input `position` of `consumer` as read through `producer`'s deferred
// view of `source` split into `parts`.
void claim(mid::MidOperation& consumer, std::size_t position, MidValueId producer, MidValueId source,
           std::uint32_t parts) {
  // Overwrites the empty slot made by operator_ with a plan naming the producer, the source it
  // views and the part count. The deferral cases name the split here even when the consumer reads
  // the rearranged value.
  consumer.operator_plan->deferred_inputs[position] =
      mid::DeferredInputPlan{producer, source, mid::DeferredTransform::SplitLastAxisIntoLeading(parts)};
}

// Unpacks the BlockedAttention dispatch into the separate arguments lower_blocked_attention takes,
// so the unit tests reach the lowering without going through lower_to_tiles.
std::expected<void, LowLoweringError> lower_attention(low::LoweringState& state, const mid::MidOperation& operation,
                                                      std::vector<TileWorkList>& lists) {
  // Dereferences get_if without a check, so every operation passed in must keep a BlockedAttention
  // dispatch. The refusal cases change the operator kind or dispatch fields but never the dispatch
  // alternative.
  const auto& dispatch = *operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedAttention>();
  return low::lower_blocked_attention(state, operation, dispatch.query_key, dispatch.probability_value,
                                      dispatch.query_block_rows, dispatch.key_block_rows,
                                      dispatch.padded_query_dimension, dispatch.padded_value_dimension,
                                      operation.operator_plan->requirements, lists);
}

// Dereferences the Planned alternative unchecked: it is meant only for kernel runs lowered from a
// planned spec.
const mid::TileKernelSpec& spec_of(const KernelRun& run) {
  return run.kernel().get_if<low::TileKernel::Planned>()->spec;
}

// The kernel runs on `tile`, in work order.
std::vector<const KernelRun*> runs_on(const low::LowProgram& program, std::uint16_t tile) {
  // Exchange items in the tile's work list are skipped, so the result holds only kernels in their
  // order. The attention tests then read it in groups of four: query-key, softmax, product and
  // merge for each key block.
  std::vector<const KernelRun*> runs;
  for (const TileWork& work : program.tiles[tile].work) {
    if (const auto run = work.kernel()) runs.push_back(&program.kernel_runs[run->index()]);
  }
  return runs;
}

// Looks the view's shard up by index; the view's extents do not matter, only whether the whole
// shard holds nothing.
bool unmaterialized(std::span<const LowShard> shards, const ShardView& view) {
  return shards[view.shard.index()].definition.is<ShardDefinition::Unmaterialized>();
}

// No kernel reads or writes, and no transfer or local copy touches, a shard
// that holds nothing.
void expect_no_unmaterialized_reads(const low::LowProgram& program) {
  // Checks every operand view of every kernel run, then its output.
  for (const KernelRun& run : program.kernel_runs) {
    for (const low::KernelOperand& operand : run.inputs()) {
      for (const ShardView& view : operand.views) EXPECT_FALSE(unmaterialized(program.shards, view)) << debug_text(run);
    }
    EXPECT_FALSE(unmaterialized(program.shards, run.output())) << debug_text(run);
  }
  // The source and each destination of every transfer in every phase are checked in turn.
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    for (const low::LogicalExchange& transfer : phase.transfers) {
      EXPECT_FALSE(unmaterialized(program.shards, transfer.source)) << debug_text(transfer);
      for (const ShardView& destination : transfer.destinations) {
        EXPECT_FALSE(unmaterialized(program.shards, destination)) << debug_text(transfer);
      }
    }
  }
  // Local copies carry bare shard ids rather than views, so their definitions are read directly.
  for (const low::LocalCopy& copy : program.local_copies) {
    EXPECT_FALSE(program.shards[copy.source.index()].definition.is<ShardDefinition::Unmaterialized>());
    EXPECT_FALSE(program.shards[copy.destination.index()].definition.is<ShardDefinition::Unmaterialized>());
  }
}

// Places the program and schedules its exchanges: every transfer must move
// equally many bytes on both sides, at 4-byte boundaries.
void expect_places_and_schedules(const low::LowProgram& program) {
  // Placement must succeed before exchanges can be lowered against it; a failure stops this helper
  // through the ASSERT, and its error is printed.
  const auto placement = place::place(program);
  ASSERT_TRUE(placement) << debug_text(placement.error());
  // Schedules on the k480 topology with default options. The comparison below requires one
  // scheduled entry per low phase.
  const auto phases = exchange::lower_exchanges(program, *placement, pavo_exchange::Topology::k480(),
                                                exchange::ExchangeLoweringOptions{});
  ASSERT_TRUE(phases) << debug_text(phases.error());
  EXPECT_EQ(phases->size(), program.exchange_phases.size());
}

// ---- Deferred fused outputs ---------------------------------------------------------

// A source [1, 64, 96] in two column shards of 64 on tiles 0 and 1, split into
// P heads by operation 0 and claimed by the attention, operation 1.
struct DeferralCase {
  // Printed with every expectation, so a failure names its case.
  std::string name;
  // Precision of the source x; the F32 case expects a decline.
  mid::Precision precision = mid::Precision::F16();
  // Element order of the source; only the engine output order is expected to be deferred.
  mid::ElementOrder order = ENGINE_OUTPUT;
  // Parts offered by the split, which also sets the head count and the per-head width 96 /
  // offered.
  std::uint32_t offered = 4;
  // Parts named by the claimant; a count other than the offered one is expected to decline.
  std::uint32_t claimed = 4;
  // Lists the split among the retained values, which is expected to decline.
  bool retained = false;
  bool gemm_claims = false;   // the claimant is a matrix product
  int through_rearrange = 0;  // 1: a streamed rearrangement just before the claimant; 2: one further up
  bool iterated = false;      // a repeat after the claimant also iterates the value the claimant reads
  // The outcome expected from defer_fused_output. Only the plain case and the one through the
  // rearrangement just before the attention expect true.
  bool deferred = false;
};

// Each case builds a fresh program and state over 8 tiles and runs defer_fused_output on the
// split. A decline must leave the state untouched. An acceptance must add one staging shard and
// one Rearrange per source shard, record the deferred value, and empty the split's own shards.
TEST(DeferFusedOutput, OffersAreTakenOnlyWhenBlockedAttentionReceivesTheStagedData) {
  // Each case changes only the named fields from the defaults. The defaults are an F16
  // engine-output source, offered and claimed as 4 parts, with the attention as the only claimant.
  const std::vector<DeferralCase> cases{
      {.name = "claimed by the attention", .deferred = true},
      {.name = "also retained", .retained = true},
      {.name = "claimed with another part count", .claimed = 2},
      {.name = "an F32 source", .precision = mid::Precision::F32()},
      {.name = "a row-major source", .order = mid::ElementOrder::RowMajor()},
      {.name = "an Engine(Left) source", .order = mid::ElementOrder::Engine(mid::EngineOrder::Left())},
      {.name = "96 columns into 5 parts", .offered = 5, .claimed = 5},
      {.name = "claimed by a matrix product", .gemm_claims = true},
      {.name = "through the rearrangement just before the attention", .through_rearrange = 1, .deferred = true},
      {.name = "through a rearrangement the attention does not follow", .through_rearrange = 2},
      {.name = "also an iterated member", .iterated = true},
      {.name = "through the rearrangement, also an iterated member", .through_rearrange = 1, .iterated = true},
  };
  for (const DeferralCase& c : cases) {
    Program program;
    // The source is [1, 64, 96], cut along the last axis in 64-column blocks over two tiles, in
    // the interleaved memory class, which yields the two source shards the acceptance checks walk.
    const MidValueId source = program.input(
        "x", tensor({1, 64, 96}, tiled(c.order, 1, 2, 64, mid::MemoryClass::Pavo21Interleaved), c.precision));
    // Integer division: 4 parts give 24 columns each, but 5 parts give 96 / 5 = 19, so five heads
    // span 95 of the 96 columns. That case is expected to decline.
    const std::uint32_t width = 96 / c.offered;
    const std::uint16_t heads = static_cast<std::uint16_t>(c.offered);
    const MidValueId split = program.value(tensor({c.offered, 64, width}, mid::Layout::attention_query(heads, 1)));
    const MidValueId key =
        program.input("k", tensor({c.offered, 64, width},
                                  mid::Layout::attention_key_value(mid::EngineOrder::TransposedRight(), heads, 1)));
    const MidValueId value = program.input(
        "v",
        tensor({c.offered, 64, width}, mid::Layout::attention_key_value(mid::EngineOrder::RightBlocked(64), heads, 1)));
    // `streamed` is the output of the optional rearrangement, and `spare` is the output of the
    // Gelu that case 2 inserts.
    const MidValueId streamed = program.value(tensor({c.offered, 64, width}, mid::Layout::attention_query(heads, 1)));
    const MidValueId spare = program.value(tensor({c.offered, 64, width}, mid::Layout::attention_query(heads, 1)));
    // The attention result is F32, matching the F32 accumulation of the attention built by
    // Program::attention.
    const MidValueId result =
        program.value(tensor({c.offered, 64, width}, mid::Layout::attention_output(heads, 1), mid::Precision::F32()));

    // Operation 0 is the split offering its result in c.offered parts. Its position at region[0]
    // is what defer_fused_output is asked about.
    std::vector<mid::MidOperation> region{program.split(0, source, split, c.offered, c.offered)};
    // The value the claimant reads: the split directly, or the rearranged copy when a
    // rearrangement is inserted.
    const MidValueId read = c.through_rearrange != 0 ? streamed : split;
    if (c.through_rearrange != 0) region.push_back(program.rearrange(0, split, streamed, SLICES));
    // Case 2 puts an unrelated Gelu on the key between the rearrangement and the attention, so the
    // attention no longer directly follows the rearrangement. It is expected to decline.
    if (c.through_rearrange == 2) {
      region.push_back(program.operator_(
          2, mid::MidOperator::Gelu{},
          mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal}, {key},
          spare));
    }
    // The claimant is operation 1, reading `read` as its query with default options and a 64-row
    // query block.
    mid::MidOperation consumer = program.attention(1, read, key, value, result);
    // Swapping in a BlockedGemm dispatch keeps the claim but makes the claimant a matrix product,
    // which is expected to decline.
    if (c.gemm_claims) {
      consumer.operator_plan->dispatch = mid::OperatorDispatch::BlockedGemm{gemm_kernel(64, 64),
                                                                            gemm_kernel(64, 64),
                                                                            64,
                                                                            64,
                                                                            mid::GemmOrientation::Normal,
                                                                            mid::GemmDistribution::OutputStationary{}};
    }
    // The claim always names the split and its source x with c.claimed parts, even when the
    // attention reads the rearranged copy.
    claim(consumer, 0, split, source, c.claimed);
    region.push_back(std::move(consumer));
    // A later iteration over the value the claimant reads makes it an iterated member, which
    // declines even through the rearrangement.
    if (c.iterated) region.push_back(program.iteration(3, {read}));
    const std::vector<MidValueId> retained = c.retained ? std::vector{split} : std::vector<MidValueId>{};

    // 8 tiles, more than the two the source occupies, so any staging on other tiles would show up
    // in the work lists.
    low::LoweringState state = state_of(program, 8);
    const std::size_t shards_before = state.shards.size();
    std::vector<TileWorkList> lists = work_lists(8);
    // Asks about region[0] only, with the whole region and the retained list as context. The
    // returned bool says whether the offer was taken, while an error would fail the ASSERT.
    const auto deferred = low::defer_fused_output(state, region[0], region, retained, lists);
    ASSERT_TRUE(deferred) << c.name << ": " << display_text(deferred.error());
    EXPECT_EQ(*deferred, c.deferred) << c.name;
    // Deferral stages data with local kernels only, so no exchange phase is appended in either
    // outcome.
    EXPECT_TRUE(state.phases.empty()) << c.name;
    // An accepted offer registers the split as a deferred value and marks each of its canonical
    // shards Unmaterialized; a decline leaves both unchanged.
    EXPECT_EQ(state.deferred_values.contains(split), c.deferred) << c.name;
    for (const LowShardId shard : state.canonical[split.index()]) {
      EXPECT_EQ(state.shards[shard.index()].definition.is<ShardDefinition::Unmaterialized>(), c.deferred) << c.name;
    }
    if (!c.deferred) {
      // Every decline here happens at the first source shard: nothing staged.
      EXPECT_EQ(state.shards.size(), shards_before) << c.name;
      EXPECT_TRUE(state.kernel_runs.empty()) << c.name;
      continue;
    }

    // One row-major staging shard and one Rearrange per source shard, on its tile.
    ASSERT_EQ(state.shards.size(), shards_before + 2) << c.name;
    ASSERT_EQ(state.kernel_runs.size(), 2u) << c.name;
    // Staging is plain row-major on one replica, regardless of the source's engine order.
    const mid::Layout staging_layout = mid::Layout::row_major(mid::TensorTiling::replicated(1));
    // The recorded transform is SplitLastAxisIntoLeading(4), which matches c.offered because both
    // accepting cases use the default of 4. Its shards are the two new ids in order.
    EXPECT_EQ(state.deferred_values.at(split),
              (low::DeferredValue{mid::DeferredTransform::SplitLastAxisIntoLeading(4),
                                  {sid(static_cast<std::uint32_t>(shards_before)),
                                   sid(static_cast<std::uint32_t>(shards_before + 1))}}))
        << c.name;
    for (std::uint32_t part = 0; part < 2; ++part) {
      const LowShard& original = state.shards[state.canonical[source.index()][part].index()];
      const LowShard& staged = state.shards[shards_before + part];
      // Part p of the source lies on tile p, and its staging stays on the same tile, so no
      // transfer is needed.
      EXPECT_EQ(staged.tile, part) << c.name;
      EXPECT_EQ(staged.extents, original.extents) << c.name;
      // The staged shard's type is the whole source shape in row-major, while its extents keep
      // only the source shard's own box.
      EXPECT_EQ(staged.tensor_type, tensor({1, 64, 96}, staging_layout)) << c.name;
      EXPECT_EQ(staged.definition, ShardDefinition(ShardDefinition::Staging{})) << c.name;

      const KernelRun& run = state.kernel_runs[part];
      // Each Rearrange is attributed to operation 0 and the split value, as an operator kernel.
      EXPECT_EQ(run.provenance(), (low::WorkProvenance{gop(0), split, low::WorkReason::OperatorKernel{}})) << c.name;
      EXPECT_EQ(spec_of(run),
                mid::TileKernelSpec(mid::TileKernelSpec::Rearrange{original.tensor_type.format.layout, staging_layout}))
          << c.name;
      // The run is a conversion from the original shard's format to the staging format, with the
      // same second argument on both sides.
      EXPECT_EQ(run.requirements(), low::KernelRequirements(low::KernelRequirements::Conversion{
                                        mid::OperandRequirement(original.tensor_type.format, 4),
                                        mid::OperandRequirement(staged.tensor_type.format, 4)}))
          << c.name;
      EXPECT_EQ(run.output(), low::full_view(state, staged.id)) << c.name;
      // Each tile's work list holds exactly its own Rearrange: part 0 gets run 0 and part 1 gets
      // run 1.
      EXPECT_EQ(lists[part].work, (std::vector{TileWork::Kernel(low::KernelRunId::from_index(part))})) << c.name;
    }
  }
}

// Shows that a decline partway through is not rolled back. The first source shard's staging and
// its kernel stay in the state, but no deferred value is recorded and the split keeps its Value
// shards.
TEST(DeferFusedOutput, ADeclineAtALaterSourceShardKeepsTheEarlierStaging) {
  // 24 columns in blocks of 8 over two tiles: 16 columns, then 8, which
  // cannot be staged.
  Program program;
  // 24 columns in blocks of 8 over two tiles: 3 blocks, 16 columns on tile 0 and 8 on tile 1.
  const MidValueId source = program.input("x", tensor({1, 64, 24}, tiled(ENGINE_OUTPUT, 1, 2, 8)));
  // Two heads of 12 columns. The second source shard's 8 columns cannot be staged.
  const MidValueId split = program.value(tensor({2, 64, 12}, mid::Layout::attention_query(2, 1)));
  const MidValueId key = program.input(
      "k", tensor({2, 64, 12}, mid::Layout::attention_key_value(mid::EngineOrder::TransposedRight(), 2, 1)));
  const MidValueId result = program.value(tensor({2, 64, 12}, mid::Layout::attention_output(2, 1)));
  // The key input serves as both key and value, since only the query's claim matters here.
  mid::MidOperation consumer = program.attention(1, split, key, key, result);
  claim(consumer, 0, split, source, 2);
  const std::vector<mid::MidOperation> region{program.split(0, source, split, 2, 2), consumer};

  low::LoweringState state = state_of(program, 2);
  const std::size_t shards_before = state.shards.size();
  std::vector<TileWorkList> lists = work_lists(2);
  // A decline is reported as false, not as an error.
  EXPECT_EQ(low::defer_fused_output(state, region[0], region, {}, lists), false);
  // Exactly one staging shard and one kernel were added, both from tile 0; tile 1's work list
  // stays empty.
  EXPECT_EQ(state.shards.size(), shards_before + 1);
  EXPECT_EQ(state.kernel_runs.size(), 1u);
  EXPECT_EQ(lists[0].work.size(), 1u);
  EXPECT_TRUE(lists[1].work.empty());
  EXPECT_TRUE(state.deferred_values.empty());
  // The split's shards keep their Value definitions because no deferred value was recorded.
  for (const LowShardId shard : state.canonical[split.index()]) {
    EXPECT_EQ(state.shards[shard.index()].definition, ShardDefinition(ShardDefinition::Value{split}));
  }
}

// ---- Panels, buffers and gathers ----------------------------------------------------

// A deferred value K = [heads, rows, columns] whose source [1, rows, heads x
// columns] is staged by hand: one row-major staging shard per box in
// `staged` (start and end of rows, start and end of columns), on its tile.
struct StagedSource {
  // The builder holding the source and the deferred value. Its shapes feed state_of and the staged
  // shard types.
  Program program;
  MidValueId source;
  MidValueId deferred;
  // Number of heads; the deferred value is the source's last axis split into this many leading
  // parts.
  std::uint32_t heads;

  // For example, StagedSource(2, 64, 16) makes a source [1, 64, 32] and K = [2, 64, 16], so head 1
  // is source columns 16..32.
  StagedSource(std::uint32_t heads_, std::uint32_t rows, std::uint32_t columns) : heads(heads_) {
    source = program.input(
        "s", tensor({1, rows, heads * columns}, mid::Layout::row_major(mid::TensorTiling::replicated(1))));
    deferred = program.value(tensor({heads, rows, columns}, mid::Layout::row_major(mid::TensorTiling::replicated(1))));
  }

  // One staged shard's tile and its half-open row and column ranges in source coordinates.
  struct Box {
    std::uint16_t tile;
    std::uint32_t row_start, row_end, column_start, column_end;
  };

  // Builds a fresh lowering state and registers the deferred value by hand, so panel and gather
  // tests skip defer_fused_output. An empty `staged` gives a deferred value with no shards.
  low::LoweringState state(std::uint16_t tiles, const std::vector<Box>& staged) const {
    low::LoweringState lowering = state_of(program, tiles);
    low::DeferredValue value{mid::DeferredTransform::SplitLastAxisIntoLeading(heads), {}};
    // The staged type is the whole source shape in F16 row-major, as defer_fused_output's staging
    // is, while extents pick out each box.
    const mid::TensorType source_type(program.type(this->source).shape, mid::Precision::F16(),
                                      mid::Layout::row_major(mid::TensorTiling::replicated(1)));
    for (const Box& box : staged) {
      // Axis 0 covers its single index. The last field of each extent equals its end here, whereas
      // attention buffers carry their padded size there.
      const auto id = lowering.push_shard(
          LowShard{LowShardId{},
                   box.tile,
                   source_type,
                   {ShardExtent{0, 0, 1, 1}, ShardExtent{1, box.row_start, box.row_end, box.row_end},
                    ShardExtent{2, box.column_start, box.column_end, box.column_end}},
                   ShardDefinition::Staging{}});
      // Dereferenced unchecked, so each box must be accepted by push_shard.
      value.shards.push_back(*id);
    }
    // Shards are recorded in box order; the replicated-source case relies on two boxes covering
    // the same area.
    lowering.deferred_values.emplace(deferred, std::move(value));
    return lowering;
  }
};

// A 64-row staging buffer of `order` on `tile`, like a task's.
LowShardId push_staging(low::LoweringState& state, std::uint16_t tile, std::uint32_t columns, std::uint32_t physical,
                        mid::EngineOrder order) {
  // Rows are fixed at 64 logical and 64 physical, while columns are `columns` logical and
  // `physical` padded, in the given engine order.
  return *low::push_attention_buffer(state, tile, 64, 64, columns, physical, mid::ElementOrder::Engine(order));
}

// Arguments run tile, rows, physical rows, columns, physical columns, order. The shape holds the
// logical 5 by 10, and the extents carry the padding: rows padded to 64, columns to 16.
TEST(AttentionPanels, BuffersHaveTheirShapesOrdersAndClasses) {
  StagedSource staged(1, 64, 16);
  low::LoweringState state = staged.state(2, {});
  const auto buffer = low::push_attention_buffer(state, 1, 5, 64, 10, 16,
                                                 mid::ElementOrder::Engine(mid::EngineOrder::TransposedRight()));
  ASSERT_TRUE(buffer);
  const LowShard& made = state.shards[buffer->index()];
  EXPECT_EQ(made.tile, 1);
  EXPECT_EQ(made.tensor_type,
            tensor({5, 10}, mid::Layout{mid::ElementOrder::Engine(mid::EngineOrder::TransposedRight()),
                                        mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard}));
  EXPECT_EQ(made.extents, (std::vector{ShardExtent{0, 0, 5, 64}, ShardExtent{1, 0, 10, 16}}));
  EXPECT_EQ(made.definition, ShardDefinition(ShardDefinition::Staging{}));

  // Scratch takes tile, rows, columns, precision, order and memory class, with no padding: its
  // extents end and pad at 3 and 80.
  const auto scratch = low::push_attention_scratch(state, 0, 3, 80, mid::Precision::F32(), ENGINE_OUTPUT,
                                                   mid::MemoryClass::Pavo21Interleaved);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(
      state.shards[scratch->index()].tensor_type,
      tensor({3, 80}, mid::Layout{ENGINE_OUTPUT, mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Interleaved},
             mid::Precision::F32()));
  EXPECT_EQ(state.shards[scratch->index()].extents, (std::vector{ShardExtent{0, 0, 3, 3}, ShardExtent{1, 0, 80, 80}}));
}

// Panels are 16 columns wide. They are counted over the physical width but created only where
// logical columns remain. Owners cycle over the consumer tiles from owner_offset; the expected
// owners fit consumer (offset + panel) mod count.
TEST(AttentionPanels, PanelColumnsSkipsAndOwners) {
  struct Case {
    std::string name;
    std::uint32_t logical;
    std::uint32_t physical;
    std::vector<std::uint16_t> consumer_tiles;
    std::uint32_t owner_offset;
    // Logical columns in each created panel; only a final panel can be shorter than 16.
    std::vector<std::uint32_t> panel_columns;  // per created panel
    std::vector<std::uint16_t> owners;         // per created panel
  };
  // 40 of 48 makes three panels of 16, 16 and 8. With 40 of 64, the fourth physical panel (48..64)
  // has no logical columns and is not created. With offset 5 over three consumers, owners start at
  // 5 mod 3 = 2. 0xFFFFFFFF mod 3 is 0, and so is the saturated next offset; a sum running on to
  // 0x100000000 would give 1.
  const std::vector<Case> cases{
      {"40 of 48 columns", 40, 48, {0, 1}, 0, {16, 16, 8}, {0, 1, 0}},
      {"40 of 64 columns: panel 3 lies in the padding", 40, 64, {0, 1}, 1, {16, 16, 8}, {1, 0, 1}},
      {"three consumers from offset 5", 64, 64, {0, 1, 2}, 5, {16, 16, 16, 16}, {2, 0, 1, 2}},
      {"an offset that saturates", 32, 32, {0, 1, 2}, 0xFFFFFFFF, {16, 16}, {0, 0}},
  };
  for (const Case& c : cases) {
    StagedSource staged(1, 64, c.logical);
    // The whole source lies in one staged box on tile 0, so the gather kind depends only on the
    // owner.
    low::LoweringState state = staged.state(3, {{0, 0, 64, 0, c.logical}});
    std::vector<LowShardId> destinations;
    for (const std::uint16_t tile : c.consumer_tiles) {
      // One 64-row staging buffer per consumer tile, all receiving every panel.
      destinations.push_back(push_staging(state, tile, c.logical, c.physical, mid::EngineOrder::TransposedRight()));
    }
    const std::size_t shards_before = state.shards.size();
    low::TransferMap gathers;
    std::vector<TileWorkList> lists = work_lists(3);
    // Head 0 goes to all destinations, over rows 0..64, with the given widths and order. Transfers
    // go into `gathers` and local work into `lists`.
    const auto panels = low::prepare_distributed_attention_panels(
        state, staged.deferred, {{0, destinations}}, 0, 64, c.logical, c.physical, mid::EngineOrder::TransposedRight(),
        c.owner_offset, gathers, lists);
    ASSERT_TRUE(panels) << c.name << ": " << display_text(panels.error());
    ASSERT_EQ(panels->size(), c.panel_columns.size()) << c.name;
    // Each panel adds two shards: a row-major gather target and an engine-ordered packed copy.
    EXPECT_EQ(state.shards.size(), shards_before + 2 * c.panel_columns.size()) << c.name;
    for (std::size_t i = 0; i < panels->size(); ++i) {
      const low::PreparedDistributedPanel& panel = (*panels)[i];
      const std::uint32_t columns = c.panel_columns[i];
      EXPECT_EQ(panel.panel, i) << c.name;
      EXPECT_EQ(panel.tile, c.owners[i]) << c.name;
      EXPECT_EQ(panel.destinations, destinations) << c.name;
      const LowShard& row_major = state.shards[panel.row_major.index()];
      const LowShard& packed = state.shards[panel.packed.index()];
      EXPECT_EQ(row_major.extents, (std::vector{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, columns, columns}}))
          << c.name;
      EXPECT_TRUE(row_major.tensor_type.format.layout.order.is_row_major()) << c.name;
      // Every packed panel is one 64 x 16 micro-panel.
      EXPECT_EQ(packed.extents, (std::vector{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, columns, 16}})) << c.name;
      EXPECT_EQ(packed.tensor_type.format.layout.order, mid::ElementOrder::Engine(mid::EngineOrder::TransposedRight()))
          << c.name;
      EXPECT_EQ(row_major.tile, panel.tile) << c.name;
      EXPECT_EQ(packed.tile, panel.tile) << c.name;
    }
    // The source lies on tile 0: panels owned there gather by local copies,
    // the others by one transfer each.
    const auto remote =
        static_cast<std::size_t>(std::ranges::count_if(c.owners, [](std::uint16_t t) { return t != 0; }));
    EXPECT_EQ(gathers.size(), remote) << c.name;
    // Local copies are absent exactly when every panel is owned away from the source tile.
    EXPECT_EQ(state.local_copies.empty(), remote == c.owners.size()) << c.name;
  }
}

// With a single consumer, every panel is owned by it whatever the offset, here 7. The source and
// the destination both lie on tile 1, so neither step needs a transfer.
TEST(AttentionPanels, ASingleConsumerIsServedByLocalCopies) {
  // One task of the head, on the tile that holds the source: gathers and
  // broadcasts stay on the tile.
  StagedSource staged(1, 64, 32);
  low::LoweringState state = staged.state(2, {{1, 0, 64, 0, 32}});
  const LowShardId destination = push_staging(state, 1, 32, 32, mid::EngineOrder::RightBlocked(64));
  low::TransferMap gathers;
  std::vector<TileWorkList> lists = work_lists(2);
  const auto panels =
      low::prepare_distributed_attention_panels(state, staged.deferred, {{0, {destination}}}, 0, 64, 32, 32,
                                                mid::EngineOrder::RightBlocked(64), 7, gathers, lists);
  ASSERT_TRUE(panels) << display_text(panels.error());
  // 32 columns make two 16-column panels.
  ASSERT_EQ(panels->size(), 2u);
  EXPECT_TRUE(gathers.empty());
  const std::size_t gather_copies = state.local_copies.size();
  EXPECT_GT(gather_copies, 0u);

  low::TransferMap broadcasts;
  // Broadcasts send each packed panel to destinations on other tiles; with none, only local copies
  // are added.
  ASSERT_TRUE(low::append_prepared_panel_broadcasts(state, *panels, broadcasts, lists));
  EXPECT_TRUE(broadcasts.empty());
  ASSERT_GT(state.local_copies.size(), gather_copies);
  // Every copy added by the broadcast step writes the single destination.
  for (std::size_t copy = gather_copies; copy < state.local_copies.size(); ++copy) {
    EXPECT_EQ(state.local_copies[copy].destination, destination);
  }
  // Each packed panel (64 x 16 F16) fills exactly its slice.
  std::uint64_t bytes = 0;
  for (std::size_t copy = gather_copies; copy < state.local_copies.size(); ++copy)
    bytes += state.local_copies[copy].bytes;
  // Two panels of 64 by 16 F16 elements at 2 bytes: 2 * 64 * 16 * 2 = 4096 bytes, so the copies
  // cover the destination exactly once.
  EXPECT_EQ(bytes, 2u * 64u * 16u * 2u);
  // All work lands on tile 1, one item per local copy, counting gather and broadcast copies
  // together.
  EXPECT_TRUE(lists[0].work.empty());
  EXPECT_EQ(lists[1].work.size(), state.local_copies.size());
}

// Three destinations on tiles 0, 1 and 2; with offset 1, panels 0 and 1 are owned by tiles 1 and
// 2.
TEST(AttentionPanels, BroadcastsAreOneMulticastPerPackedPanel) {
  StagedSource staged(1, 64, 32);
  low::LoweringState state = staged.state(3, {{0, 0, 64, 0, 32}});
  const std::vector<LowShardId> destinations{push_staging(state, 0, 32, 32, mid::EngineOrder::TransposedRight()),
                                             push_staging(state, 1, 32, 32, mid::EngineOrder::TransposedRight()),
                                             push_staging(state, 2, 32, 32, mid::EngineOrder::TransposedRight())};
  low::TransferMap gathers;
  std::vector<TileWorkList> lists = work_lists(3);
  const auto panels =
      low::prepare_distributed_attention_panels(state, staged.deferred, {{0, destinations}}, 0, 64, 32, 32,
                                                mid::EngineOrder::TransposedRight(), 1, gathers, lists);
  ASSERT_TRUE(panels);
  ASSERT_EQ(panels->size(), 2u);  // owned by tiles 1 and 2
  low::TransferMap broadcasts;
  const std::size_t copies_before = state.local_copies.size();
  ASSERT_TRUE(low::append_prepared_panel_broadcasts(state, *panels, broadcasts, lists));
  ASSERT_EQ(broadcasts.size(), 2u);
  for (const low::PreparedDistributedPanel& panel : *panels) {
    // Broadcasts are keyed by the full view of the packed panel; `at` fails the test if a panel
    // has no entry.
    const auto& sent = broadcasts.at(low::full_view(state, panel.packed));
    std::vector<ShardView> expected;
    // Panel i fills destination columns 16i to 16i + 16, on all 64 rows.
    const std::uint32_t start = 16 * panel.panel;
    for (const LowShardId destination : destinations) {
      // The owner's own destination is left out of the multicast, since it is filled by a local
      // copy.
      if (state.shards[destination.index()].tile == panel.tile) continue;
      expected.push_back(
          ShardView{destination, {ShardExtent{0, 0, 64, 64}, ShardExtent{1, start, start + 16, start + 16}}});
    }
    EXPECT_EQ(sent, expected) << panel.panel;
  }
  // The owners' own slices are copied in place.
  EXPECT_GT(state.local_copies.size(), copies_before);
}

// gather_deferred_panel must fetch exactly the requested head box. It succeeds only when the
// staged shards cover that box once, through a local copy on the destination tile or one transfer
// per remote piece, and otherwise refuses with nothing appended.
TEST(AttentionPanels, GathersCoverTheirBoxExactly) {
  // K = [2, 64, 16] of a source [1, 64, 32]: head 1 is source columns 16..32.
  StagedSource staged(2, 64, 16);
  struct Case {
    std::string name;
    std::vector<StagedSource::Box> boxes;
    std::size_t transfers;
    bool local_copies;
    std::optional<LowLoweringError> error;
  };
  // The destination lies on tile 2. A box on tile 2 needs only copies. Rows split over tiles 0 and
  // 1 need two transfers. Overlapping boxes, or a box that ends at row 32, are refused.
  const std::vector<Case> cases{
      {"inside one staged shard on the destination tile", {{2, 0, 64, 0, 32}}, 0, true, std::nullopt},
      {"rows spread over two other tiles", {{0, 0, 32, 0, 32}, {1, 32, 64, 0, 32}}, 2, false, std::nullopt},
      {"a replicated staged source", {{0, 0, 64, 0, 32}, {1, 0, 64, 0, 32}}, 0, false, INVALID_OPERATOR_PLAN},
      {"a staged source that misses rows", {{0, 0, 32, 0, 32}}, 0, false, INVALID_OPERATOR_PLAN},
  };
  for (const Case& c : cases) {
    low::LoweringState state = staged.state(3, c.boxes);
    // A 64 by 16 row-major buffer on tile 2, unpadded, that receives the head's panel.
    const LowShardId destination = *low::push_attention_buffer(state, 2, 64, 64, 16, 16, mid::ElementOrder::RowMajor());
    low::TransferMap transfers;
    std::vector<low::TileLocalCopy> copies;
    // Reads head 1, rows 0..64 and head columns 0..16 into the destination, collecting transfers
    // and same-tile copies separately.
    const auto gathered =
        low::gather_deferred_panel(state, staged.deferred, 1, 0, 64, 0, 16, destination, transfers, copies);
    if (c.error) {
      EXPECT_EQ(gathered, std::unexpected(*c.error)) << c.name;
      // A refusal leaves both collections empty, so nothing partial reaches the caller.
      EXPECT_TRUE(transfers.empty() && copies.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(gathered) << c.name << ": " << display_text(gathered.error());
    EXPECT_EQ(transfers.size(), c.transfers) << c.name;
    EXPECT_EQ(!copies.empty(), c.local_copies) << c.name;
    std::vector<std::vector<ShardExtent>> received;
    // Each transfer has one destination view, and its extents place the piece in the destination's
    // rows.
    for (const auto& [source, destinations] : transfers) {
      // Head 1 reads source columns 16..32 into destination columns 0..16.
      EXPECT_EQ(source.extents[2], (ShardExtent{2, 16, 32, 32})) << c.name;
      ASSERT_EQ(destinations.size(), 1u) << c.name;
      received.push_back(destinations[0].extents);
    }
    // The two pieces land on destination rows 0..32 and 32..64, each 16 columns wide.
    if (c.transfers == 2) {
      EXPECT_EQ(received,
                (std::vector<std::vector<ShardExtent>>{{ShardExtent{0, 0, 32, 32}, ShardExtent{1, 0, 16, 16}},
                                                       {ShardExtent{0, 32, 64, 64}, ShardExtent{1, 0, 16, 16}}}))
          << c.name;
    }
  }

  // A value that reads through no deferred output cannot be gathered.
  low::LoweringState state = staged.state(3, {{0, 0, 64, 0, 32}});
  const LowShardId destination = *low::push_attention_buffer(state, 2, 64, 64, 16, 16, mid::ElementOrder::RowMajor());
  low::TransferMap transfers;
  std::vector<low::TileLocalCopy> copies;
  // staged.source has no deferred-value entry, so gathering from it is refused.
  EXPECT_EQ(low::gather_deferred_panel(state, staged.source, 0, 0, 64, 0, 16, destination, transfers, copies),
            std::unexpected(INVALID_OPERATOR_PLAN));
  // Nor can a box outside the value.
  EXPECT_EQ(low::gather_deferred_panel(state, staged.deferred, 2, 0, 64, 0, 16, destination, transfers, copies),
            std::unexpected(INVALID_OPERATOR_PLAN));
}

// ---- Blocked attention --------------------------------------------------------------

// 2 heads x 128 query rows (four 64-row output shards on tiles 0..3) against
// `key_rows` keys in blocks of 64 over `key_partitions` x 2 tiles.
struct AttentionFixture {
  // Key and value have `key_rows` rows over `key_partitions` partitions in their engine orders,
  // and the result is F32.
  Program program;
  MidValueId query, key, value, result;

  AttentionFixture(std::uint32_t key_rows, std::uint16_t key_partitions, std::uint32_t width = 64) {
    query = program.input("q", tensor({2, 128, width}, mid::Layout::attention_query(2, 2)));
    key = program.input("k", tensor({2, key_rows, width}, mid::Layout::attention_key_value(
                                                              mid::EngineOrder::TransposedRight(), 2, key_partitions)));
    value = program.input(
        "v", tensor({2, key_rows, width},
                    mid::Layout::attention_key_value(mid::EngineOrder::RightBlocked(64), 2, key_partitions)));
    result = program.value(tensor({2, 128, width}, mid::Layout::attention_output(2, 2), mid::Precision::F32()));
  }

  // Every fixture operation uses operation index 9 and a 64-row query block, so provenance checks
  // compare against gop(9).
  mid::MidOperation operation(graph::AttentionOptions options = {}) const {
    return program.attention(9, query, key, value, result, 64, options);
  }

  // Replaces the graph's operations with the single attention and names its result as the output,
  // then runs the whole pipeline over `tiles` tiles.
  std::expected<low::LowProgram, LowLoweringError> lower(std::uint16_t tiles, graph::AttentionOptions options = {}) {
    program.graph.operations = {operation(options)};
    program.graph.outputs = {result};
    return low::lower_to_tiles(program.graph, mid::PipelineConfig(tiles));
  }
};

// 2 heads by 128 rows in 64-row blocks make four tasks on tiles 0..3. 256 keys make four 64-row
// key blocks, so there are 4 tasks * 4 blocks * 4 kernels = 64 runs.
TEST(BlockedAttention, TwoHeadsFourTasksFourKeyBlocks) {
  AttentionFixture fixture(256, 4);
  const auto lowered = fixture.lower(8);
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  EXPECT_EQ(lowered->kernel_runs.size(), 64u);
  // At most one phase per key block, each attributed to the attention's inputs through the key
  // value.
  EXPECT_LE(lowered->exchange_phases.size(), 4u);
  for (const low::ExchangePhase& phase : lowered->exchange_phases) {
    EXPECT_EQ(phase.provenance, (low::WorkProvenance{gop(9), fixture.key, low::WorkReason::OperatorInputs{}}));
  }

  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const std::vector<const KernelRun*> runs = runs_on(*lowered, tile);
    // Tiles 4..7 hold key blocks but run no kernels.
    if (tile >= 4) {
      EXPECT_TRUE(runs.empty()) << tile;
      continue;
    }
    ASSERT_EQ(runs.size(), 16u) << tile;
    // Every merge of the task writes its output shard, which lies on the task's tile.
    const LowShardId output = lowered->outputs[0].shards[tile];
    for (std::uint32_t block = 0; block < 4; ++block) {
      const KernelRun& query_key = *runs[4 * block];
      const KernelRun& softmax = *runs[4 * block + 1];
      const KernelRun& product = *runs[4 * block + 2];
      const KernelRun& merge = *runs[4 * block + 3];
      EXPECT_EQ(spec_of(query_key), gemm_kernel(64, 64));
      EXPECT_EQ(spec_of(softmax), mid::TileKernelSpec(mid::TileKernelSpec::AttentionSoftmax{64, 64}));
      EXPECT_EQ(spec_of(product), gemm_kernel(64, 64));
      // The merge's last two flags mark the first and last key block: true/false for block 0,
      // false/true for block 3.
      EXPECT_EQ(spec_of(merge),
                mid::TileKernelSpec(mid::TileKernelSpec::AttentionMerge{64, 64, 64, block == 0, block == 3}))
          << tile << " block " << block;
      EXPECT_EQ(merge.output().shard, output);
      EXPECT_EQ(query_key.provenance(),
                (low::WorkProvenance{gop(9), fixture.result, low::WorkReason::OperatorKernel{}}));
      // The query is read in place: its own shard on the task's tile.
      EXPECT_EQ(query_key.inputs()[0].views[0].shard, lowered->inputs[0].shards[tile]);
      // The scores are the first 64 columns of the scratch, which the
      // softmax reads and the product's block values overwrite.
      EXPECT_EQ(query_key.output(), softmax.inputs()[0].views[0]);
      EXPECT_EQ(product.output(), merge.inputs()[0].views[0]);
      EXPECT_EQ(softmax.output(), merge.inputs()[1].views[0]);
      // A key block on the task's own tile is read in place.
      const LowShardId key_operand = query_key.inputs()[1].views[0].shard;
      const bool local = lowered->shards[key_operand.index()].definition.is<ShardDefinition::Value>();
      // Only the key block whose index is tile / 2 is read from its canonical Value shard. Every
      // other block arrives as a copy on the task's tile, and the next check confirms each
      // operand's tile.
      EXPECT_EQ(local, block == static_cast<std::uint32_t>(tile / 2)) << tile << " block " << block;
      EXPECT_EQ(lowered->shards[key_operand.index()].tile, tile);
    }
  }
  expect_places_and_schedules(*lowered);
}

// The softmax's second argument is the count of valid keys in its block. 65 keys make two blocks,
// with 65 - 64 = 1 valid in the last. 40 keys make one block with 40 valid, which is then both
// first and last.
TEST(BlockedAttention, AShortLastKeyBlockTellsTheSoftmaxItsValidRows) {
  for (const std::uint32_t key_rows : {65u, 40u}) {
    AttentionFixture fixture(key_rows, key_rows > 64 ? 2 : 1);
    const auto lowered = fixture.lower(4);
    ASSERT_TRUE(lowered) << display_text(lowered.error());
    // Blocks are ceil(key_rows / 64) for these two sizes, with key partitions matching the block
    // count.
    const std::uint32_t blocks = key_rows > 64 ? 2 : 1;
    const std::vector<const KernelRun*> runs = runs_on(*lowered, 0);
    ASSERT_EQ(runs.size(), 4u * blocks);
    const std::uint32_t last = blocks - 1;
    EXPECT_EQ(spec_of(*runs[4 * last + 1]),
              mid::TileKernelSpec(mid::TileKernelSpec::AttentionSoftmax{64, key_rows - 64 * last}));
    EXPECT_EQ(spec_of(*runs[4 * last + 3]),
              mid::TileKernelSpec(mid::TileKernelSpec::AttentionMerge{64, 64, 64, last == 0, true}));
    if (blocks == 2) {
      // With two blocks, the full first block reports 64 valid rows and its merge is first but not
      // last.
      EXPECT_EQ(spec_of(*runs[1]), mid::TileKernelSpec(mid::TileKernelSpec::AttentionSoftmax{64, 64}));
      EXPECT_EQ(spec_of(*runs[3]), mid::TileKernelSpec(mid::TileKernelSpec::AttentionMerge{64, 64, 64, true, false}));
    }
    expect_places_and_schedules(*lowered);
  }
}

// With one head, one key block and one tile, key and value are read in place. No phase or copy is
// made, but the task's four buffers are still appended.
TEST(BlockedAttention, KeysAndValuesOnTheTasksTileNeedNoPhase) {
  // One head, one block, one tile: every operand is in place.
  Program program;
  const MidValueId query = program.input("q", tensor({1, 64, 32}, mid::Layout::attention_query(1, 1)));
  const MidValueId key = program.input(
      "k", tensor({1, 64, 32}, mid::Layout::attention_key_value(mid::EngineOrder::TransposedRight(), 1, 1)));
  const MidValueId value = program.input(
      "v", tensor({1, 64, 48}, mid::Layout::attention_key_value(mid::EngineOrder::RightBlocked(64), 1, 1)));
  const MidValueId result =
      program.value(tensor({1, 64, 48}, mid::Layout::attention_output(1, 1), mid::Precision::F32()));
  const mid::MidOperation operation = program.attention(3, query, key, value, result);

  low::LoweringState state = state_of(program, 1);
  // Shards added by lowering start at this index, in the order scratch, weights, key staging,
  // value staging.
  const std::size_t canonical = state.shards.size();
  std::vector<TileWorkList> lists = work_lists(1);
  ASSERT_TRUE(lower_attention(state, operation, lists));
  EXPECT_TRUE(state.phases.empty());
  EXPECT_TRUE(state.local_copies.empty());
  ASSERT_EQ(state.kernel_runs.size(), 4u);
  // The query-key product reads the key's canonical shard and the product reads the value's, not
  // their staging buffers.
  EXPECT_EQ(state.kernel_runs[0].inputs()[1].views[0], low::full_view(state, state.canonical[key.index()][0]));
  EXPECT_EQ(state.kernel_runs[2].inputs()[1].views[0], low::full_view(state, state.canonical[value.index()][0]));

  // The task's buffers, in order: scratch, weights, key and value staging.
  ASSERT_EQ(state.shards.size(), canonical + 4);
  const LowShard& scratch = state.shards[canonical];
  const LowShard& weights = state.shards[canonical + 1];
  const LowShard& key_staging = state.shards[canonical + 2];
  const LowShard& value_staging = state.shards[canonical + 3];
  // Scratch is 64 by 64 in engine output order, interleaved: it holds one block's scores, which
  // the product's block values later overwrite.
  EXPECT_EQ(scratch.tensor_type, tensor({64, 64}, mid::Layout{ENGINE_OUTPUT, mid::TensorTiling::replicated(1),
                                                              mid::MemoryClass::Pavo21Interleaved}));
  EXPECT_EQ(weights.tensor_type,
            tensor({64, 80}, mid::Layout{mid::ElementOrder::Engine(mid::EngineOrder::Left()),
                                         mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard}));
  // The staging buffers have the key's 32 and the value's 48 columns, unpadded, in the key and
  // value engine orders.
  EXPECT_EQ(key_staging.extents, (std::vector{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, 32, 32}}));
  EXPECT_EQ(value_staging.extents, (std::vector{ShardExtent{0, 0, 64, 64}, ShardExtent{1, 0, 48, 48}}));
  EXPECT_EQ(key_staging.tensor_type.format.layout.order,
            mid::ElementOrder::Engine(mid::EngineOrder::TransposedRight()));
  EXPECT_EQ(value_staging.tensor_type.format.layout.order,
            mid::ElementOrder::Engine(mid::EngineOrder::RightBlocked(64)));
  EXPECT_EQ(key_staging.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
  EXPECT_EQ(value_staging.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
  // Views: scores and probabilities 64 wide, block values as wide as the padded value.
  EXPECT_EQ(state.kernel_runs[0].output().extents[1], (ShardExtent{1, 0, 64, 64}));
  EXPECT_EQ(state.kernel_runs[2].inputs()[0].views[0].extents[1], (ShardExtent{1, 0, 64, 64}));
  EXPECT_EQ(state.kernel_runs[2].output().extents[1], (ShardExtent{1, 0, 48, 48}));
  // The softmax writes the whole weights buffer, which the merge then reads.
  EXPECT_EQ(state.kernel_runs[1].output(), low::full_view(state, weights.id));
}

// The shared key and value shard is moved to tile 3, away from all three tasks. The lowering must
// then send one multicast per source, not one transfer per task.
TEST(BlockedAttention, TasksOfOneHeadShareOneTransferPerSource) {
  // One head, three query shards on tiles 0, 1, 2; the one key and value
  // shard is moved to tile 3.
  Program program;
  const MidValueId query = program.input("q", tensor({1, 192, 16}, mid::Layout::attention_query(1, 3)));
  const MidValueId key = program.input(
      "k", tensor({1, 64, 16}, mid::Layout::attention_key_value(mid::EngineOrder::TransposedRight(), 1, 1)));
  const MidValueId value = program.input(
      "v", tensor({1, 64, 16}, mid::Layout::attention_key_value(mid::EngineOrder::RightBlocked(64), 1, 1)));
  const MidValueId result =
      program.value(tensor({1, 192, 16}, mid::Layout::attention_output(1, 3), mid::Precision::F32()));
  const mid::MidOperation operation = program.attention(3, query, key, value, result);

  low::LoweringState state = state_of(program, 4);
  const LowShardId key_shard = state.canonical[key.index()][0];
  const LowShardId value_shard = state.canonical[value.index()][0];
  // Editing the canonical shards' tiles directly is enough to make them remote to every task.
  state.shards[key_shard.index()].tile = 3;
  state.shards[value_shard.index()].tile = 3;
  const std::size_t canonical = state.shards.size();
  std::vector<TileWorkList> lists = work_lists(4);
  ASSERT_TRUE(lower_attention(state, operation, lists));

  // A single phase holds both transfers: the key first, then the value.
  ASSERT_EQ(state.phases.size(), 1u);
  const low::ExchangePhase& phase = state.phases[0];
  ASSERT_EQ(phase.transfers.size(), 2u);
  // Each task has four buffers: scratch, weights, key staging, value staging.
  const auto staging = [&](std::size_t task, std::size_t buffer) {
    return low::full_view(state, sid(static_cast<std::uint32_t>(canonical + 4 * task + buffer)));
  };
  EXPECT_EQ(phase.transfers[0].source, low::full_view(state, key_shard));
  EXPECT_EQ(phase.transfers[0].destinations, (std::vector{staging(0, 2), staging(1, 2), staging(2, 2)}));
  EXPECT_EQ(phase.transfers[1].source, low::full_view(state, value_shard));
  EXPECT_EQ(phase.transfers[1].destinations, (std::vector{staging(0, 3), staging(1, 3), staging(2, 3)}));
  // Every tile starts with the phase. Tiles 0..2 follow it with their four kernels (5 items), and
  // tile 3 only takes part in the phase.
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(lists[tile].work.front(), TileWork::Exchange(low::ExchangePhaseId::from_index(0)));
    EXPECT_EQ(lists[tile].work.size(), tile < 3 ? 5u : 1u);
  }
}

// Each unsupported plan must be refused before anything is appended: no shard, phase, kernel, copy
// or work item.
TEST(BlockedAttention, RefusesWhatItCannotComputeBeforeAppendingAnything) {
  AttentionFixture fixture(128, 2);
  graph::AttentionOptions causal;
  causal.causal = true;
  graph::AttentionOptions scaled;
  scaled.scale = graph::AttentionScale::value(0.5f);
  graph::AttentionOptions scaled_by_default_bits;
  // An explicit 0.125 is refused like 0.5, so any explicit scale is refused, even one equal to the
  // default's value.
  scaled_by_default_bits.scale = graph::AttentionScale::value(0.125f);  // 1 / sqrt(64), but explicit

  // Each malformed operation starts from a well-formed one and changes a single field.
  mid::MidOperation two_results = fixture.operation();
  two_results.results.push_back(fixture.result);
  mid::MidOperation two_inputs = fixture.operation();
  two_inputs.inputs.pop_back();
  mid::MidOperation not_attention = fixture.operation();
  not_attention.kind = mid::MidOperator(mid::MidOperator::Gelu{});
  mid::MidOperation short_blocks = fixture.operation();
  // Key blocks of 32 rows differ from the 64 the kernels are built for.
  short_blocks.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()->key_block_rows = 32;
  mid::MidOperation no_query_block = fixture.operation();
  no_query_block.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()->query_block_rows = 0;
  mid::MidOperation small_query_block = fixture.operation();
  // A 63-row query block is shorter than the fixture's 64-row output shards.
  small_query_block.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()->query_block_rows = 63;

  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
    bool appends_nothing;
  };
  const std::vector<Case> cases{
      {"causal", fixture.operation(causal), INVALID_OPERATOR_PLAN, true},
      {"an explicit scale of 0.5", fixture.operation(scaled), INVALID_OPERATOR_PLAN, true},
      {"an explicit scale equal to the default's value", fixture.operation(scaled_by_default_bits),
       INVALID_OPERATOR_PLAN, true},
      {"not a flash attention", not_attention, INVALID_OPERATOR_PLAN, true},
      {"two results", two_results, LowLoweringError::ResultArity{}, true},
      {"two inputs", two_inputs, INVALID_OPERATOR_PLAN, true},
      {"key blocks of 32 rows", short_blocks, INVALID_OPERATOR_PLAN, true},
      {"no query rows per block", no_query_block, INVALID_OPERATOR_PLAN, true},
      {"output shards taller than the query block", small_query_block, INVALID_OPERATOR_PLAN, true},
  };
  for (const Case& c : cases) {
    low::LoweringState state = state_of(fixture.program, 4);
    const std::size_t shards = state.shards.size();
    std::vector<TileWorkList> lists = work_lists(4);
    // The error is compared exactly, so a ResultArity refusal cannot pass as an invalid plan or
    // the reverse.
    EXPECT_EQ(lower_attention(state, c.operation, lists), std::unexpected(c.error)) << c.name;
    EXPECT_TRUE(state.phases.empty() && state.kernel_runs.empty() && state.local_copies.empty()) << c.name;
    for (const TileWorkList& list : lists) EXPECT_TRUE(list.work.empty()) << c.name;
    // Every case sets appends_nothing, so the shard count must stay unchanged in all of them.
    if (c.appends_nothing) {
      EXPECT_EQ(state.shards.size(), shards) << c.name;
    }
  }

  // Through the entry, with the error's text.
  const auto refused = fixture.lower(4, scaled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()), "operator plan is incompatible with its values or block dimensions");
  EXPECT_FALSE(fixture.lower(4, causal));
}

// A deferred key whose value is not deferred is detected only once the first task's four buffers
// exist. Those four shards stay, but no phase or kernel is appended.
TEST(BlockedAttention, AKeyDeferredWithoutItsValueIsRefusedAfterTheFirstTasksBuffers) {
  AttentionFixture fixture(64, 1);
  const mid::MidOperation operation = fixture.operation();
  low::LoweringState state = state_of(fixture.program, 4);
  // The deferred entry has no staged shards, since the refusal comes before any gather.
  state.deferred_values.emplace(fixture.key,
                                low::DeferredValue{mid::DeferredTransform::SplitLastAxisIntoLeading(2), {}});
  const std::size_t shards = state.shards.size();
  std::vector<TileWorkList> lists = work_lists(4);
  EXPECT_EQ(lower_attention(state, operation, lists), std::unexpected(INVALID_OPERATOR_PLAN));
  EXPECT_EQ(state.shards.size(), shards + 4);
  EXPECT_TRUE(state.phases.empty() && state.kernel_runs.empty());
}

// ---- End to end ---------------------------------------------------------------------

// x [1, 128, 64] in Engine(Output), rows over tiles 0 and 1, is split three
// times into 2 heads of 32 columns: query, key and value of one attention
// with 2 query and 2 key partitions (4 tasks, 2 key blocks).
struct DeferredSplits {
  // The program builder holding x, the three split results, and the attention result.
  Program program;
  MidValueId input, query, key, value, result;

  DeferredSplits() {
    // x is [1, 128, 64] with rows cut along the second-to-last axis in blocks of one row over two
    // tiles, interleaved.
    input =
        program.input("x", tensor({1, 128, 64}, tiled(ENGINE_OUTPUT, 2, 2, 1, mid::MemoryClass::Pavo21Interleaved)));
    query = program.value(tensor({2, 128, 32}, mid::Layout::attention_query(2, 2)));
    key = program.value(
        tensor({2, 128, 32}, mid::Layout::attention_key_value(mid::EngineOrder::TransposedRight(), 2, 2)));
    value =
        program.value(tensor({2, 128, 32}, mid::Layout::attention_key_value(mid::EngineOrder::RightBlocked(64), 2, 2)));
    result = program.value(tensor({2, 128, 32}, mid::Layout::attention_output(2, 2), mid::Precision::F32()));
    // Operation 4 claims all three of its inputs as views of x split into 2 parts, so every
    // operand must be gathered from x's staging.
    mid::MidOperation attention = program.attention(4, query, key, value, result);
    claim(attention, 0, query, input, 2);
    claim(attention, 1, key, input, 2);
    claim(attention, 2, value, input, 2);
    // The splits come first as operations 1..3, so each is deferred before the attention,
    // operation 4, is lowered.
    program.graph.operations = {program.split(1, input, query, 2, 2), program.split(2, input, key, 2, 2),
                                program.split(3, input, value, 2, 2), attention};
    program.graph.outputs = {result};
  }
};

// The whole pipeline must stage x once per split and leave every split's shards Unmaterialized. It
// must then gather each operand into the tasks' buffers, read nothing empty, and still place and
// schedule.
TEST(BlockedAttention, DeferredSplitsAreGatheredFromTheirStagedSource) {
  DeferredSplits fixture;
  const auto lowered = low::lower_to_tiles(fixture.program.graph, mid::PipelineConfig(4));
  ASSERT_TRUE(lowered) << display_text(lowered.error());

  // Every split staged its two source shards and left its own shards empty.
  for (const MidValueId split : {fixture.query, fixture.key, fixture.value}) {
    for (const low::LowValue& value : lowered->values) {
      if (value.value != split) continue;
      for (const LowShardId shard : value.shards) {
        EXPECT_TRUE(lowered->shards[shard.index()].definition.is<ShardDefinition::Unmaterialized>());
      }
    }
  }
  // Phases: the query gather, the key/value panel gathers, one per key block.
  ASSERT_EQ(lowered->exchange_phases.size(), 4u);
  for (const low::ExchangePhase& phase : lowered->exchange_phases) {
    EXPECT_EQ(phase.provenance, (low::WorkProvenance{gop(4), fixture.key, low::WorkReason::OperatorInputs{}}));
  }
  // Kernels: 3 x 2 staging Rearranges, 4 query Rearranges, 2 blocks x 2 heads
  // x (2 key + 2 value) panel Rearranges, 2 blocks x 4 tasks x 4 in the chain.
  EXPECT_EQ(lowered->kernel_runs.size(), 6u + 4u + 16u + 32u);
  std::size_t chain = 0;
  for (const KernelRun& run : lowered->kernel_runs) {
    // Every run that is not a Rearrange belongs to an attention chain.
    if (!spec_of(run).is<mid::TileKernelSpec::Rearrange>()) ++chain;
  }
  EXPECT_EQ(chain, 32u);

  // Each task's chain reads its own staged buffers, never the splits' shards.
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    std::vector<const KernelRun*> runs = runs_on(*lowered, tile);
    // Removing the Rearranges leaves 2 blocks * 4 kernels = 8 chain runs per task tile.
    std::erase_if(runs, [](const KernelRun* run) { return spec_of(*run).is<mid::TileKernelSpec::Rearrange>(); });
    ASSERT_EQ(runs.size(), 8u) << tile;
    // Each block starts its chain at index 0 or 4: runs[first] is the query-key product, and
    // runs[first + 2] is the probability-value product.
    for (const std::size_t first : {0u, 4u}) {
      const LowShard& query_operand = lowered->shards[runs[first]->inputs()[0].views[0].shard.index()];
      const LowShard& key_operand = lowered->shards[runs[first]->inputs()[1].views[0].shard.index()];
      const LowShard& value_operand = lowered->shards[runs[first + 2]->inputs()[1].views[0].shard.index()];
      // The query operand is in the engine left order, the order of the rearranged query.
      EXPECT_EQ(query_operand.tensor_type.format.layout.order, mid::ElementOrder::Engine(mid::EngineOrder::Left()));
      EXPECT_EQ(key_operand.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
      EXPECT_EQ(value_operand.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
      EXPECT_EQ(key_operand.tile, tile);
      EXPECT_EQ(value_operand.tile, tile);
    }
  }
  // Deferral empties the split shards, so these checks confirm no kernel, transfer or copy reads
  // them.
  expect_no_unmaterialized_reads(*lowered);
  expect_places_and_schedules(*lowered);
}

// When no deferred output is involved, a rearrangement feeding the attention's query must produce
// stored Value shards, and the lowered program must still place and schedule.
TEST(BlockedAttention, AStreamedRearrangementOfAHostQueryIsMaterialised) {
  // The query reaches the attention through a streamed rearrangement of an
  // ordinary host input; nothing reads through a deferred output, so the
  // rearrangement must be stored for the attention to read in place.
  AttentionFixture fixture(128, 2);
  // A row-major, replicated host input with the query's shape.
  const MidValueId host =
      fixture.program.input("h", tensor({2, 128, 64}, mid::Layout::row_major(mid::TensorTiling::replicated(1))));
  fixture.program.graph.operations = {
      fixture.program.rearrange(9, host, fixture.query, SLICES),
      fixture.operation(),
  };
  // The query is no longer a graph input.
  fixture.program.graph.inputs.erase(fixture.program.graph.inputs.begin());
  fixture.program.graph.outputs = {fixture.result};
  const auto lowered = low::lower_to_tiles(fixture.program.graph, mid::PipelineConfig(4));
  ASSERT_TRUE(lowered) << display_text(lowered.error());
  // Every query shard must hold the query's data, not be left Unmaterialized.
  for (const LowShardId shard : lowered->values[fixture.query.index()].shards) {
    EXPECT_EQ(lowered->shards[shard.index()].definition, ShardDefinition(ShardDefinition::Value{fixture.query}));
  }
  expect_no_unmaterialized_reads(*lowered);
  expect_places_and_schedules(*lowered);
}

}  // namespace
