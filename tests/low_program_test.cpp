// Unit tests of the low-level program records, the tile-lowering error and
// shard geometry.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace {

using namespace pavo_codegen;
using low::ExchangePhaseId;
using low::KernelRunId;
using low::LocalCopyId;
using low::LowLoweringError;
using low::LowShardId;
using low::RepeatRunId;
using low::ShardExtent;
using low::TileWork;
using low::TileWorkRef;
using pavo_support::debug_text;
using pavo_support::display_text;

// Builds a row-major layout that tiles a single axis. The declared position count is partitions
// times replicas, narrowed to 16 bits, and replicas is passed as its own field. For example,
// one_axis(0, 2, 1, 2) declares four positions.
mid::Layout one_axis(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block, std::uint16_t replicas = 1,
                     mid::Padding padding = mid::Padding::Zero) {
  // The cast is needed because the product of two uint16_t values promotes to int, and
  // brace-initialising the 16-bit field from an int would be a narrowing error.
  return mid::Layout::row_major(mid::TensorTiling{
      static_cast<std::uint16_t>(partitions * replicas),
      replicas,
      {mid::AxisTiling(mid::TensorAxis::FromStart(axis), partitions, block, padding)}});
}

// ---- shard_extents --------------------------------------------------------------

TEST(ShardExtents, WorkedExamples) {
  // One worked layout per row: a tensor of shape [extent, 3] with the given layout, and the
  // expected axis-0 box at each tiling position.
  struct Case {
    const char* name;
    std::uint32_t extent;
    mid::Layout layout;
    std::vector<ShardExtent> axis0;  // the axis-0 extent of each tiling position
  };
  // ShardExtent reads as {axis, start, logical end, physical end}. Take extent 10 in blocks of 4:
  // that is three blocks, padded to 12. Partition 0 takes two blocks (0..8), and partition 1 takes
  // the last block, whose logical end is 10 and physical end is 12. With a single block of 4,
  // partition 1 gets nothing and its box collapses to 4..4.
  const std::vector<Case> cases{
      {"five blocks over two partitions: three then two", 10, one_axis(0, 2, 2),
       {{0, 0, 6, 6}, {0, 6, 10, 10}}},
      {"one block over two partitions: the second box is empty at one block", 4, one_axis(0, 2, 4),
       {{0, 0, 4, 4}, {0, 4, 4, 4}}},
      {"extent 10 in blocks of 4: padded to 12, logical ends 8 and 10", 10, one_axis(0, 2, 4),
       {{0, 0, 8, 8}, {0, 8, 10, 12}}},
      {"replicas take equal boxes", 6, one_axis(0, 2, 1, 2),
       {{0, 0, 3, 3}, {0, 0, 3, 3}, {0, 3, 6, 6}, {0, 3, 6, 6}}},
      {"an untiled axis is covered whole on every tile", 7,
       mid::Layout::row_major(mid::TensorTiling::replicated(2)), {{0, 0, 7, 7}, {0, 0, 7, 7}}},
  };
  // Each row is checked independently, and its name is streamed into every failure so the failing
  // case can be identified.
  for (const Case& c : cases) {
    // The second axis has extent 3 and is never tiled by these layouts, so every position must
    // cover it whole.
    const auto boxes = low::shard_extents(mid::TensorType({c.extent, 3}, mid::Precision::F16(), c.layout));
    // ASSERT rather than EXPECT, because dereferencing a failed result below would be invalid.
    ASSERT_TRUE(boxes.has_value()) << c.name << ": " << debug_text(boxes.error());
    ASSERT_EQ(boxes->size(), c.axis0.size()) << c.name;
    for (std::size_t s = 0; s < boxes->size(); ++s) {
      // Box index s is the tiling position; replicated positions must repeat the same box.
      EXPECT_EQ((*boxes)[s][0], c.axis0[s]) << c.name << " at position " << s;
      EXPECT_EQ((*boxes)[s][1], (ShardExtent{1, 0, 3, 3})) << c.name << " at position " << s;
    }
  }
}

// Padding on the tiled axis must leave the untiled axis alone. Position 1 is padded to 12 on axis
// 0 but still spans exactly 0..8 on axis 1.
TEST(ShardExtents, PaddedTensorTiledOnItsFirstAxis) {
  const mid::TensorType type({10, 8}, mid::Precision::F16(), one_axis(0, 2, 4));
  const auto boxes = low::shard_extents(type);
  ASSERT_TRUE(boxes.has_value());
  const std::vector<std::vector<ShardExtent>> expected{{{0, 0, 8, 8}, {1, 0, 8, 8}}, {{0, 8, 10, 12}, {1, 0, 8, 8}}};
  EXPECT_EQ(*boxes, expected);
}

// Four positions form a 2 by 2 grid with block size 1 on both axes. Axis 0 has extent 2, so its
// second partition starts at 1. Axis 1 has extent 4, so each partition holds two blocks and the
// second starts at 2. Position s maps to (s / 2, s % 2), so position 2 starts at (1, 0).
TEST(ShardExtents, StridesDecidePartsAndTheFirstTilingOfAnAxisWins) {
  // Axis 1 varies fastest (stride 1), axis 0 with stride 2.
  mid::TensorTiling tiling{4,
                           1,
                           {mid::AxisTiling(mid::TensorAxis::FromEnd(1), 2, 1, mid::Padding::Reject),
                            mid::AxisTiling(mid::TensorAxis::FromStart(0), 2, 1, mid::Padding::Reject)}};
  // Reject padding is accepted here because both extents divide evenly by their block counts.
  const auto boxes = low::shard_extents(mid::TensorType({2, 4}, mid::Precision::F32(), mid::Layout::row_major(tiling)));
  ASSERT_TRUE(boxes.has_value()) << debug_text(boxes.error());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_starts{{0, 0}, {0, 2}, {1, 0}, {1, 2}};
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ((*boxes)[s][0].start, expected_starts[s].first) << s;
    EXPECT_EQ((*boxes)[s][1].start, expected_starts[s].second) << s;
  }
}

// Layout errors must arrive wrapped in the Layout variant with their payload intact, and the
// display text must prefix the inner message.
TEST(ShardExtents, LayoutFailuresPropagateUnchanged) {
  const auto indivisible =
      low::shard_extents(mid::TensorType({10}, mid::Precision::F16(), one_axis(0, 2, 4, 1, mid::Padding::Reject)));
  ASSERT_FALSE(indivisible.has_value());
  // Extent 10 is not a multiple of block 4, and Reject forbids padding it up to 12.
  EXPECT_EQ(indivisible.error(), LowLoweringError(mid::LayoutError::IndivisibleAxis{0, 10, 4}));
  EXPECT_EQ(display_text(indivisible.error()),
            "invalid tensor layout: axis 0 extent 10 is not divisible by block size 4");

  // A one-dimensional tensor has no axis 1. Only the variant kind is checked here, not which inner
  // layout error was produced.
  const auto out_of_range = low::shard_extents(mid::TensorType({10}, mid::Precision::F16(), one_axis(1, 2, 1)));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_TRUE(out_of_range.error().is<LowLoweringError::Layout>()) << debug_text(out_of_range.error());
}

// ---- LowLoweringError -------------------------------------------------------------

TEST(LowLoweringError, DisplayAndStructuralTexts) {
  // Every row uses index 3 so the embedded value text reads MidValueId(3) in both renderings.
  const auto value = mid::MidValueId::from_index(3);
  // Each row holds an error, its user-facing display text and its structural debug text. The last
  // two rows rely on implicit conversion from the inner error types.
  const std::vector<std::tuple<LowLoweringError, std::string, std::string>> cases{
      {LowLoweringError::EmptyTileGroup{}, "low-level lowering requires a nonzero tile count", "EmptyTileGroup"},
      {LowLoweringError::TileCountMismatch{value, 4, 2},
       "value MidValueId(3) declares 4 tiles, but the schedule capacity is 2",
       "TileCountMismatch { value: MidValueId(3), declared: 4, scheduled: 2 }"},
      {LowLoweringError::UnknownValue{value}, "value MidValueId(3) does not exist", "UnknownValue(MidValueId(3))"},
      {LowLoweringError::ResultArity{}, "operation must have exactly one result", "ResultArity"},
      {LowLoweringError::MissingOperatorPlan{}, "operator operation is missing its selected whole-device plan",
       "MissingOperatorPlan"},
      {LowLoweringError::InvalidOperatorPlan{}, "operator plan is incompatible with its values or block dimensions",
       "InvalidOperatorPlan"},
      {LowLoweringError::MissingConversionPlan{}, "conversion operation is missing its selected plan",
       "MissingConversionPlan"},
      {LowLoweringError::InvalidConversionPlan{}, "conversion plan is incompatible with its input or output",
       "InvalidConversionPlan"},
      {LowLoweringError::InvalidRepeat{},
       "repeat structure is inconsistent with its inputs, arguments, yields, or results", "InvalidRepeat"},
      {LowLoweringError::RepeatRequiresInPlace{1}, "repeat carried value 1 cannot alias its body argument",
       "RepeatRequiresInPlace(1)"},
      {LowLoweringError::InvalidIteratedBlocks{2},
       "repeat iterated input 2 cannot be represented as equal contiguous blocks", "InvalidIteratedBlocks(2)"},
      {LowLoweringError::IdOverflow{}, "too many logical shards or exchange phases", "IdOverflow"},
      {mid::LayoutError(mid::LayoutError::EmptyTileGroup{}), "invalid tensor layout: layout has an empty tile group",
       "Layout(EmptyTileGroup)"},
      {storage::StorageError(storage::StorageError::Overflow{}), "invalid tensor storage view: tensor storage size overflowed",
       "Storage(Overflow)"},
  };
  // Ties the table to the variant: adding a variant without adding a row here fails the test.
  ASSERT_EQ(cases.size(), std::variant_size_v<LowLoweringError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [error, display, debug] = cases[i];
    // Row i must hold variant i, so reordering either the table or the variant declaration breaks
    // this check.
    EXPECT_EQ(error.value().index(), i) << "variants keep their declared order";
    EXPECT_EQ(display_text(error), display);
    EXPECT_EQ(debug_text(error), debug);
  }
}

// Both inner error types convert implicitly into the wrapper, and the original error stays
// reachable through the variant's error field.
TEST(LowLoweringError, InnerErrorsConvertIntoTheirVariants) {
  const LowLoweringError layout = mid::LayoutError(mid::LayoutError::DuplicateAxis{1});
  ASSERT_TRUE(layout.is<LowLoweringError::Layout>());
  EXPECT_EQ(layout.get_if<LowLoweringError::Layout>()->error, mid::LayoutError(mid::LayoutError::DuplicateAxis{1}));
  const LowLoweringError storage = storage::StorageError(storage::StorageError::InvalidView{});
  ASSERT_TRUE(storage.is<LowLoweringError::Storage>());
  EXPECT_EQ(storage.get_if<LowLoweringError::Storage>()->error,
            storage::StorageError(storage::StorageError::InvalidView{}));
}

// ---- work items and the program -----------------------------------------------------

TEST(TileWork, PacksEveryKindIntoEightBytes) {
  // A compile-time bound: any change that grows the packed item past eight bytes stops the build.
  static_assert(sizeof(TileWork) <= 8);
  // The largest 32-bit index shows that the full operation id survives packing alongside the tag
  // and the breakpoint.
  const auto operation = graph::OperationId::from_index(0xFFFFFFFFu);
  const std::vector<std::pair<TileWork, std::string>> cases{
      {TileWork::Exchange(ExchangePhaseId::from_index(7)), "Exchange(ExchangePhaseId(7))"},
      {TileWork::LocalCopy(LocalCopyId::from_index(1)), "LocalCopy(LocalCopyId(1))"},
      {TileWork::Kernel(KernelRunId::from_index(2)), "Kernel(KernelRunId(2))"},
      {TileWork::Repeat(RepeatRunId::from_index(3)), "Repeat(RepeatRunId(3))"},
      {TileWork::Checkpoint(operation, 1), "Checkpoint { operation: OperationId(4294967295), breakpoint: 1 }"},
  };
  // Each kind renders its tag and payload, so the debug texts also show that construction kept
  // every payload.
  for (const auto& [work, text] : cases) EXPECT_EQ(debug_text(work), text);

  const TileWork checkpoint = TileWork::Checkpoint(operation, 1);
  EXPECT_EQ(checkpoint.kind(), TileWork::Kind::Checkpoint);
  EXPECT_EQ(checkpoint.checkpoint(), (TileWork::CheckpointItem{operation, 1}));
  // Asking for a different kind yields an empty optional rather than reinterpreting the payload.
  EXPECT_FALSE(checkpoint.exchange().has_value());
  // The same payload under different tags, or a different breakpoint, is a different item.
  EXPECT_NE(TileWork::Kernel(KernelRunId::from_index(2)), TileWork::Repeat(RepeatRunId::from_index(2)));
  EXPECT_NE(TileWork::Checkpoint(operation, 0), checkpoint);
  EXPECT_EQ(TileWork::Kernel(KernelRunId::from_index(2)).kernel(), KernelRunId::from_index(2));
}

// Optional fields render as Some(...) or None, and the reason nests its own fields.
TEST(WorkProvenance, StructuralText) {
  const low::WorkProvenance provenance{graph::OperationId::from_index(4), std::nullopt,
                                       low::WorkReason::OperatorInput{1}};
  EXPECT_EQ(debug_text(provenance),
            "WorkProvenance { operation: Some(OperationId(4)), value: None, reason: OperatorInput { input: 1 } }");
  EXPECT_EQ(debug_text(low::WorkReason(low::WorkReason::LayoutRearrangement{})), "LayoutRearrangement");
  // Reasons with a payload compare that payload, not only their kind.
  EXPECT_NE(low::WorkReason(low::WorkReason::OperatorInput{0}), low::WorkReason(low::WorkReason::OperatorInput{1}));
}

// Provenance shared by the kernel and repeat records below, so comparisons against a fresh call
// succeed.
low::WorkProvenance kernel_provenance() {
  return {graph::OperationId::from_index(0), mid::MidValueId::from_index(1), low::WorkReason::OperatorKernel{}};
}

// A view of one shard whose single box covers elements 0..4 of axis 0.
low::ShardView view_of(std::uint32_t shard) { return {LowShardId::from_index(shard), {ShardExtent{0, 0, 4, 4}}}; }

// Uses the same operand requirement for input and output. Tests need only a stable value to
// compare.
low::KernelRequirements conversion_requirements() {
  const mid::OperandRequirement requirement(
      mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(1)}, 8);
  return low::KernelRequirements::Conversion{requirement, requirement};
}

// The full constructor bundles provenance, kernel and requirements into metadata that the
// accessors read back; inputs and output stay on the run itself.
TEST(KernelRun, ReadsItsMetadataAndComparesItByValue) {
  const low::KernelRun run(kernel_provenance(), low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}},
                           {low::KernelOperand{{view_of(0)}}}, view_of(1), conversion_requirements());
  EXPECT_EQ(run.provenance(), kernel_provenance());
  EXPECT_EQ(run.kernel(), low::TileKernel(low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}));
  EXPECT_EQ(run.requirements(), conversion_requirements());
  EXPECT_EQ(run.output(), view_of(1));
  EXPECT_EQ(debug_text(run.kernel()), "Planned(Gelu)");

  // A run sharing the metadata instance, and a run with an equal copy of it, are equal runs.
  const low::KernelRun shared(run.metadata(), run.inputs(), run.output());
  EXPECT_EQ(shared.metadata().get(), run.metadata().get());
  const low::KernelRun copied(std::make_shared<const low::KernelRunMetadata>(*run.metadata()), run.inputs(),
                              run.output());
  EXPECT_NE(copied.metadata().get(), run.metadata().get());
  // Run equality compares metadata by content: two distinct but equal metadata objects still give
  // equal runs.
  EXPECT_EQ(copied, run);
  // Changing only the output view makes the runs unequal, so the output takes part in equality.
  EXPECT_NE(low::KernelRun(run.metadata(), run.inputs(), view_of(2)), run);
  // A null metadata pointer is refused at construction by an invariant check rather than failing
  // later on access.
  EXPECT_THROW(low::KernelRun(nullptr, {}, view_of(0)), pavo_support::InvariantViolation);
}

// Two tiles; tile 0 runs a copy, a kernel, a repeat whose body exchanges, and a checkpoint.
low::LowProgram small_program() {
  // Each record below is stored at index 0 of its table, and the work items refer to it by that
  // index.
  low::LowProgram program;
  // Only the tile count is set explicitly; shards stay empty, which the debug text check relies
  // on.
  program.tile_count = 2;
  // Two rows of 8 bytes account for the 16 bytes. The source stride is 16 and the destination
  // stride is 8, so the destination rows are packed.
  program.local_copies.push_back(low::LocalCopy{LowShardId::from_index(0), 0, LowShardId::from_index(1), 8, 16,
                                                low::LocalCopyPattern::Strided{2, 8, 16, 8}});
  // A kernel with no inputs, writing the shard-0 view.
  program.kernel_runs.emplace_back(kernel_provenance(), low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}},
                                   std::vector<low::KernelOperand>{}, view_of(0), conversion_requirements());
  const auto phase = ExchangePhaseId::from_index(0);
  // The phase carries no operation or value, only the Repeat reason, and an empty transfer list.
  program.exchange_phases.push_back(low::ExchangePhase{
      phase, low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, {}});
  // The repeat body is a tile-0 work list holding the exchange, so the exchange lives only inside
  // the body.
  program.repeat_runs.push_back(low::RepeatRun{kernel_provenance(), 3, {}, {}, {},
                                               low::TileWorkList{0, {TileWork::Exchange(phase)}}});
  program.tiles.push_back(low::TileWorkList{
      0,
      {TileWork::LocalCopy(LocalCopyId::from_index(0)), TileWork::Kernel(KernelRunId::from_index(0)),
       TileWork::Repeat(RepeatRunId::from_index(0)), TileWork::Checkpoint(graph::OperationId::from_index(5), 1)}});
  // Tile 1 refers to the same repeat run as tile 0, so one run record is shared between tiles.
  program.tiles.push_back(low::TileWorkList{1, {TileWork::Repeat(RepeatRunId::from_index(0))}});
  return program;
}

// work() turns each id into a reference into the program's tables. It yields one item per entry of
// the list it is given and does not expand repeat bodies.
TEST(LowProgram, WorkResolvesItemsInOrderWithoutEnteringBodies) {
  const low::LowProgram program = small_program();
  std::vector<std::size_t> kinds;
  for (const TileWorkRef item : program.work(program.tiles[0])) {
    // Variant index of the resolved item. Exchange is index 0, so the expected sequence below
    // starts at 1.
    kinds.push_back(item.value().index());
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
      // Address equality proves the item refers into the table rather than holding a copy.
      EXPECT_EQ(&copy->copy, &program.local_copies[0]);
    }
    if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
      EXPECT_EQ(&kernel->run, &program.kernel_runs[0]);
    }
    if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
      EXPECT_EQ(&repeat->run, &program.repeat_runs[0]);
      // The body is walked by a call of its own.
      std::vector<ExchangePhaseId> phases;
      // A repeat body is itself a TileWorkList, so the same work() call walks it.
      for (const TileWorkRef body_item : program.work(repeat->run.body)) {
        phases.push_back(body_item.get_if<TileWorkRef::Exchange>()->phase);
      }
      EXPECT_EQ(phases, std::vector<ExchangePhaseId>{ExchangePhaseId::from_index(0)});
    }
    if (const auto* checkpoint = item.get_if<TileWorkRef::Checkpoint>()) {
      EXPECT_EQ(checkpoint->operation, graph::OperationId::from_index(5));
      EXPECT_EQ(checkpoint->breakpoint, 1);
    }
  }
  // LocalCopy, Kernel, Repeat, Checkpoint: the body's Exchange is not among the top-level items.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 2, 3, 4}));
  // The result is a range: tile 1 has one item, the shared repeat.
  EXPECT_EQ(std::ranges::distance(program.work(program.tiles[1])), 1);
  // An empty list yields an empty range without touching any table.
  EXPECT_TRUE(program.work(low::TileWorkList{0, {}}).empty());
}

// Each id is one past or beyond its table: each of the copy, kernel and repeat tables holds a
// single record.
TEST(LowProgram, WorkOnAnIdentifierPastItsListIsABrokenInvariant) {
  const low::LowProgram program = small_program();
  const std::vector<TileWork> dangling{TileWork::LocalCopy(LocalCopyId::from_index(1)),
                                       TileWork::Kernel(KernelRunId::from_index(1)),
                                       TileWork::Repeat(RepeatRunId::from_index(9))};
  for (const TileWork item : dangling) {
    const low::TileWorkList list{0, {item}};
    // Building the range does not throw; resolution happens when an item is dereferenced.
    const auto range = program.work(list);
    EXPECT_THROW((void)*range.begin(), pavo_support::InvariantViolation) << debug_text(item);
  }
  // An exchange item is copied, not looked up.
  const low::TileWorkList exchange{0, {TileWork::Exchange(ExchangePhaseId::from_index(9))}};
  // Exchange items carry their phase id through unchanged, so an unknown phase 9 does not throw
  // here.
  EXPECT_NO_THROW((void)*program.work(exchange).begin());
}

// Pins the structural texts of every record type, with field names in declaration order.
TEST(LowProgram, RecordTexts) {
  const low::LowProgram program = small_program();
  EXPECT_EQ(debug_text(program.local_copies[0]),
            "LocalCopy { source: LowShardId(0), source_offset: 0, destination: LowShardId(1), destination_offset: 8, "
            "bytes: 16, pattern: Strided { rows: 2, row_bytes: 8, source_stride: 16, destination_stride: 8 } }");
  EXPECT_EQ(debug_text(low::LocalCopyPattern(low::LocalCopyPattern::Contiguous{})), "Contiguous");
  EXPECT_EQ(debug_text(program.tiles[1]), "TileWorkList { tile: 1, work: [Repeat(RepeatRunId(0))] }");
  EXPECT_EQ(debug_text(low::LowValue{mid::MidValueId::from_index(2), {LowShardId::from_index(4)}}),
            "LowValue { value: MidValueId(2), shards: [LowShardId(4)] }");
  EXPECT_EQ(debug_text(low::LowInput{"w", graph::GraphInputKind::Parameter, mid::MidValueId::from_index(0), {}}),
            "LowInput { name: \"w\", kind: Parameter, value: MidValueId(0), shards: [] }");
  // Only the prefix is pinned, because the full program text is long. "shards: []" reflects that
  // small_program sets no shards.
  EXPECT_TRUE(debug_text(program).starts_with("LowProgram { tile_count: 2, shards: [], exchange_phases: [ExchangePhase "
                                              "{ id: ExchangePhaseId(0), provenance: WorkProvenance"));
  // Program equality is by value: two separate builds compare equal.
  EXPECT_EQ(program, small_program());
}

// ---- LoweringState ----------------------------------------------------------------

using mid::MidValueId;

// Shorthand used throughout the state tests.
MidValueId mv(std::uint32_t index) { return MidValueId::from_index(index); }

// A [rows, 8] F16 tensor split by rows over `tiles` tiles (blocks of one row).
mid::TensorType rows_type(std::uint32_t rows, std::uint16_t tiles) {
  // row_sharded(tiles) is expected to give one shard per tile. For example, 10 rows over 4 tiles
  // split as 3, 3, 2, 2 rows.
  return mid::TensorType({rows, 8}, mid::Precision::F16(), mid::Layout::row_sharded(tiles));
}

// A hand-built planned program: values are appended with an origin and a
// storage group of their choosing, inputs name values, operations read them.
struct ProgramBuilder {
  // Values are appended directly, so a value's id equals its index in graph.values.
  mid::MidGraph graph;

  // The id is taken from the current count before the push, keeping ids dense. The storage group
  // defaults to the value's own id, which makes it a group of one.
  MidValueId value(mid::TensorType type, std::uint32_t origin, std::optional<MidValueId> group = std::nullopt) {
    const MidValueId id = mv(static_cast<std::uint32_t>(graph.values.size()));
    graph.values.push_back(
        mid::MidValue{id, std::move(type), graph::ValueId::from_index(origin), group.value_or(id)});
    return id;
  }
  // Registers the value as a graph input, named from its origin, with the input's kind.
  MidValueId input(graph::GraphInputKind kind, mid::TensorType type, std::uint32_t origin) {
    const MidValueId id = value(std::move(type), origin);
    graph.inputs.push_back(mid::MidInput{"input." + std::to_string(origin), kind, id});
    return id;
  }
};

// A single fixed requirement reused for every operand and result of test operators.
mid::OperandRequirement any_requirement() {
  return mid::OperandRequirement(mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(4)}, 8);
}

// Wraps a GELU operator around any dispatch. The per-input vectors are sized from the input count
// so they match the operation's inputs.
mid::MidOperation operator_reading(std::vector<MidValueId> inputs, MidValueId result, mid::OperatorDispatch dispatch) {
  const std::size_t arity = inputs.size();
  mid::OperatorPlan plan{
      .operator_ = mid::MidOperator(mid::MidOperator::Gelu{}),
      .dispatch = std::move(dispatch),
      .requirements = {std::vector<mid::OperandRequirement>(arity, any_requirement()), any_requirement(),
                       mid::OutputAliasing::Fresh(), {}},
      .exchange = {},
      .deferred_output = std::nullopt,
      .deferred_inputs = std::vector<std::optional<mid::DeferredInputPlan>>(arity),
  };
  // Every test operation reports source operation 0 and zero estimated cycles, so only the inputs
  // and the dispatch differ between cases.
  return mid::MidOperation{.source = graph::OperationId::from_index(0),
                           .inputs = std::move(inputs),
                           .results = {result},
                           .kind = mid::MidOperator(mid::MidOperator::Gelu{}),
                           .operator_plan = std::move(plan),
                           .conversion_plan = std::nullopt,
                           .estimated_cycles = 0,
                           .memory = {}};
}

mid::OperatorDispatch gemm_dispatch(mid::GemmDistribution distribution) {
  return mid::OperatorDispatch::BlockedGemm{mid::TileKernelSpec::Gelu{}, mid::TileKernelSpec::Gelu{}, 64, 64,
                                           mid::GemmOrientation::Normal, std::move(distribution)};
}

mid::OperatorDispatch pointwise(mid::PointwiseInputMapping mapping) {
  return mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{}, mapping};
}

mid::OperatorDispatch attention_dispatch() {
  return mid::OperatorDispatch::BlockedAttention{mid::TileKernelSpec::Gelu{}, mid::TileKernelSpec::Gelu{}, 64, 64,
                                                64, 64};
}

// Maps a value's canonical shards, in tiling-position order, to the tiles they were placed on.
std::vector<std::uint16_t> tiles_of(const low::LoweringState& state, MidValueId value) {
  std::vector<std::uint16_t> tiles;
  for (const LowShardId id : state.canonical[value.index()]) tiles.push_back(state.shards[id.index()].tile);
  return tiles;
}

// Two non-parameter values with two shards each, then a replicated value with one shard. Shard ids
// are handed out consecutively in value order: 0 and 1, 2 and 3, then 4.
TEST(LoweringState, CanonicalShardsInValueThenTilingOrder) {
  ProgramBuilder program;
  const MidValueId host = program.input(graph::GraphInputKind::Host, rows_type(10, 2), 0);
  const MidValueId gelu = program.value(rows_type(10, 2), 1);
  const MidValueId single = program.value(
      mid::TensorType({3}, mid::Precision::F32(), mid::Layout::row_major(mid::TensorTiling::replicated(1))), 2);
  const auto state = low::LoweringState::create(program.graph, 2);
  ASSERT_TRUE(state.has_value()) << debug_text(state.error());

  EXPECT_EQ(state->tile_count, 2);
  EXPECT_EQ(state->canonical, (std::vector<std::vector<LowShardId>>{
                                  {LowShardId::from_index(0), LowShardId::from_index(1)},
                                  {LowShardId::from_index(2), LowShardId::from_index(3)},
                                  {LowShardId::from_index(4)}}));
  // Every shard's id equals its index in the shards table.
  for (std::size_t k = 0; k < state->shards.size(); ++k) EXPECT_EQ(state->shards[k].id.index(), k);
  // For each value, every canonical shard must carry the value's full type and the box
  // shard_extents gives for its position.
  for (const MidValueId value : {host, gelu, single}) {
    const mid::TensorType& type = program.graph.values[value.index()].tensor_type;
    const auto boxes = low::shard_extents(type);
    ASSERT_TRUE(boxes.has_value());
    const auto& ids = state->canonical[value.index()];
    for (std::size_t s = 0; s < ids.size(); ++s) {
      const low::LowShard& shard = state->shards[ids[s].index()];
      // None of these values is a parameter, so none is rotated.
      EXPECT_EQ(shard.tile, s) << "ordinary values put position s on tile s";
      EXPECT_EQ(shard.tensor_type, type);
      EXPECT_EQ(shard.extents, (*boxes)[s]);
      EXPECT_EQ(shard.definition, low::ShardDefinition(low::ShardDefinition::Value{value}));
    }
  }
  // A freshly created state holds only shards; later work tables and caches start empty.
  EXPECT_TRUE(state->phases.empty() && state->kernel_runs.empty() && state->kernel_metadata.empty() &&
              state->deferred_values.empty() && state->intersection_cache.empty());
}

// Each builder isolates one failure of create and checks the exact error returned.
TEST(LoweringState, CreationFailures) {
  ProgramBuilder too_wide;
  too_wide.value(rows_type(8, 1), 0);
  // Value 0 declares 1 tile, which is below the capacity of 2 and is accepted. Value 1 declares 4
  // and is reported before value 2 is examined.
  too_wide.value(rows_type(8, 4), 1);
  too_wide.value(rows_type(8, 0), 2);
  const auto mismatch = low::LoweringState::create(too_wide.graph, 2);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), LowLoweringError(LowLoweringError::TileCountMismatch{mv(1), 4, 2}));
  EXPECT_EQ(display_text(mismatch.error()), "value MidValueId(1) declares 4 tiles, but the schedule capacity is 2");

  ProgramBuilder empty_tiling;
  // A zero tile count also counts as a mismatch and is reported as declaring 0 tiles.
  empty_tiling.value(rows_type(8, 0), 0);
  EXPECT_EQ(low::LoweringState::create(empty_tiling.graph, 2).error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{mv(0), 0, 2}));

  ProgramBuilder indivisible;
  indivisible.value(mid::TensorType({10}, mid::Precision::F16(), one_axis(0, 2, 4, 1, mid::Padding::Reject)), 0);
  // A layout failure inside create is passed through in the Layout variant.
  EXPECT_EQ(low::LoweringState::create(indivisible.graph, 2).error(),
            LowLoweringError(mid::LayoutError(mid::LayoutError::IndivisibleAxis{0, 10, 4})));

  ProgramBuilder dangling;
  dangling.value(rows_type(8, 1), 0);
  // The input names value 5, but only value 0 exists.
  dangling.graph.inputs.push_back(mid::MidInput{"w", graph::GraphInputKind::Parameter, mv(5)});
  EXPECT_EQ(low::LoweringState::create(dangling.graph, 2).error(),
            LowLoweringError(LowLoweringError::UnknownValue{mv(5)}));

  // A parameter whose shard size leaves 32 bits.
  ProgramBuilder huge;
  // 65536 times 65536 elements is 2^32, and at 4 bytes per F32 element the shard needs 2^34 bytes.
  huge.input(graph::GraphInputKind::Parameter,
             mid::TensorType({65536, 65536}, mid::Precision::F32(), mid::Layout::row_sharded(1)), 0);
  EXPECT_EQ(low::LoweringState::create(huge.graph, 2).error(),
            LowLoweringError(storage::StorageError(storage::StorageError::Overflow{})));
}

TEST(LoweringState, ParameterGroupsRotateToBalanceTheirStorage) {
  // A single-shard [rows, 8] F16 tensor occupies rows times 16 bytes on one tile. For example,
  // whole(4) takes 64 bytes.
  const auto whole = [](std::uint32_t rows) {
    return mid::TensorType({rows, 8}, mid::Precision::F16(), mid::Layout::row_major(mid::TensorTiling::replicated(1)));
  };
  struct Case {
    const char* name;
    ProgramBuilder program;
    // Expected tiles of each value's canonical shards, indexed by value id.
    std::vector<std::vector<std::uint16_t>> tiles;  // per value
  };
  std::vector<Case> cases;
  {
    // After the first 64-byte parameter, loads are 64, 0, 0, 0. Start 0 would peak at 128, while
    // start 1 peaks at 64. The host value does not rotate.
    Case c{"one-shard parameters of two groups: tile 0, then the emptiest tile 1", {}, {{0}, {1}, {0, 1, 2, 3}}};
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 0);
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 1);
    c.program.input(graph::GraphInputKind::Host, rows_type(8, 4), 2);
    cases.push_back(std::move(c));
  }
  {
    // Each shard holds two rows, or 32 bytes. Any start leaves the same peak, so ties are broken
    // toward the lowest start.
    Case c{"two groups of four equal shards: every start ties, both start at 0", {}, {{0, 1, 2, 3}, {0, 1, 2, 3}}};
    c.program.input(graph::GraphInputKind::Parameter, rows_type(8, 4), 0);
    c.program.input(graph::GraphInputKind::Parameter, rows_type(8, 4), 1);
    cases.push_back(std::move(c));
  }
  {
    // Parameters fill tiles 0 and 1; the host value still puts position i on tile i.
    Case c{"non-parameters keep position i on tile i", {}, {{0}, {1}, {0, 1}}};
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 0);
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 1);
    c.program.input(graph::GraphInputKind::Host, rows_type(8, 2), 2);
    cases.push_back(std::move(c));
  }
  {
    // The cast of the second parameter joins its group, which started at tile 1,
    // although tile 2 is emptier; its bytes then count on tile 1: loads 64,
    // 192, 0, 0, so the last parameter's 256 bytes go to tile 2 (peak 256).
    Case c{"a cast of a parameter follows its group", {}, {{0}, {1}, {1}, {2}}};
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 0);
    const MidValueId second = c.program.input(graph::GraphInputKind::Parameter, whole(4), 1);
    c.program.value(mid::TensorType({4, 8}, mid::Precision::F32(),
                                    mid::Layout::row_major(mid::TensorTiling::replicated(1))),
                    1, second);
    c.program.input(graph::GraphInputKind::Parameter, whole(16), 3);
    cases.push_back(std::move(c));
  }
  {
    // A value that stems from a parameter joins the rotation even in a group
    // of its own, and a group holding such a value rotates as a whole.
    Case c{"a value derived from a parameter rotates", {}, {{0}, {1}, {1}}};
    c.program.input(graph::GraphInputKind::Parameter, whole(4), 0);
    // This value shares graph origin 0 with the first parameter and forms its own group. It is
    // placed by the same rotation as a parameter.
    const MidValueId derived = c.program.value(whole(4), 0);
    // Joins the derived value's group, so it lands on the same start, tile 1.
    c.program.value(whole(4), 7, derived);
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    // Every case runs on 4 tiles.
    const auto state = low::LoweringState::create(c.program.graph, 4);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << debug_text(state.error());
    for (std::size_t v = 0; v < c.tiles.size(); ++v) {
      EXPECT_EQ(tiles_of(*state, mv(static_cast<std::uint32_t>(v))), c.tiles[v]) << c.name << ", value " << v;
    }
  }
}

// Two parameter groups of row shards 3, 3, 2, 2 on 4 tiles. The second group
// rotates to start 2 (peak 5 rows per tile instead of 6) unless an operation
// reads it as the shard on its output's own tile, which pins it at start 0.
TEST(LoweringState, GroupsReadAsTheOutputTilesShardDoNotRotate) {
  // Each case supplies an operation reading the second parameter, and the rotation start expected
  // for that group.
  struct Case {
    const char* name;
    std::function<mid::MidOperation(MidValueId second, MidValueId host, MidValueId out)> reader;
    std::uint16_t start;
  };
  // Produces a reader that passes the second parameter as either the left or the right GEMM
  // operand, alongside the host value.
  const auto gemm = [](mid::GemmDistribution distribution, bool as_left) {
    return [distribution, as_left](MidValueId second, MidValueId host, MidValueId out) {
      return operator_reading(as_left ? std::vector{second, host} : std::vector{host, second}, out,
                              gemm_dispatch(distribution));
    };
  };
  const mid::GemmDistribution parallel = mid::GemmDistribution::ParallelReduction{2, 2, 1, 2};
  const std::vector<Case> cases{
      {"read only as GEMM weights", gemm(mid::GemmDistribution::OutputStationary{}, false), 2},
      {"the left operand of an output-stationary GEMM", gemm(mid::GemmDistribution::OutputStationary{}, true), 0},
      {"the left operand of a parallel-reduction GEMM", gemm(parallel, true), 2},
      {"a tile-local GELU input",
       [](MidValueId second, MidValueId, MidValueId out) {
         return operator_reading({second}, out, pointwise(mid::PointwiseInputMapping::TileLocal));
       },
       0},
      {"the second input of a tile-local pointwise operator",
       [](MidValueId second, MidValueId host, MidValueId out) {
         return operator_reading({host, second}, out, pointwise(mid::PointwiseInputMapping::TileLocal));
       },
       0},
      {"a broadcast addition input",
       [](MidValueId second, MidValueId host, MidValueId out) {
         return operator_reading({host, second}, out, pointwise(mid::PointwiseInputMapping::BroadcastToOutput));
       },
       2},
      {"the attention query",
       [](MidValueId second, MidValueId host, MidValueId out) {
         return operator_reading({second, host, host}, out, attention_dispatch());
       },
       0},
      {"the attention key",
       [](MidValueId second, MidValueId host, MidValueId out) {
         return operator_reading({host, second, host}, out, attention_dispatch());
       },
       2},
      {"a tile-local GELU inside a repeat body",
       [](MidValueId second, MidValueId host, MidValueId out) {
         // The pinning read sits inside a repeat body, so the body's operations count as reads
         // too.
         mid::MidRepeat repeat{.count = 1, .carried_inputs = 1, .invariant_inputs = 0, .iterated_inputs = {},
                               .body = {}};
         repeat.body.arguments = {host};
         repeat.body.operations.push_back(
             operator_reading({second}, out, pointwise(mid::PointwiseInputMapping::TileLocal)));
         repeat.body.yields = {out};
         // The repeat operation has no source and no plans; only its body reads the second
         // parameter.
         return mid::MidOperation{.source = std::nullopt, .inputs = {host}, .results = {out}, .kind = repeat,
                                  .operator_plan = std::nullopt, .conversion_plan = std::nullopt,
                                  .estimated_cycles = 0, .memory = {}};
       },
       0},
  };
  for (const Case& c : cases) {
    ProgramBuilder program;
    // The first group always starts at tile 0, leaving loads of 3, 3, 2, 2 rows.
    const MidValueId first = program.input(graph::GraphInputKind::Parameter, rows_type(10, 4), 0);
    const MidValueId second = program.input(graph::GraphInputKind::Parameter, rows_type(10, 4), 1);
    const MidValueId host = program.input(graph::GraphInputKind::Host, rows_type(10, 4), 2);
    const MidValueId out = program.value(rows_type(10, 4), 3);
    program.graph.operations.push_back(c.reader(second, host, out));
    const auto state = low::LoweringState::create(program.graph, 4);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << debug_text(state.error());
    EXPECT_EQ(tiles_of(*state, first), (std::vector<std::uint16_t>{0, 1, 2, 3})) << c.name;
    std::vector<std::uint16_t> expected;
    // Start 2 gives tiles 2, 3, 0, 1, which adds 2, 2, 3, 3 rows for an even load of 5 per tile.
    for (std::uint16_t i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint16_t>((i + c.start) % 4));
    EXPECT_EQ(tiles_of(*state, second), expected) << c.name;
    // The host input is not a parameter and keeps the identity placement in every case.
    EXPECT_EQ(tiles_of(*state, host), (std::vector<std::uint16_t>{0, 1, 2, 3})) << c.name;
  }
}

// The start search against the plain reading: for each start, add the shards
// to a copy of the loads and take the largest load; smallest peak, lowest start.
TEST(LoweringState, StartSearchMatchesTheDirectComputation) {
  // A fixed seed makes every trial reproducible from its trial number.
  pavo_support::SeededRng rng(0x5EED);
  for (int trial = 0; trial < 300; ++trial) {
    // Tile counts from 1 to 7. Each value's shard count is drawn no larger than this, so create
    // never reports a tile count mismatch.
    const auto tiles = rng.inclusive<std::uint16_t>(1, 7);
    ProgramBuilder program;
    const auto values = rng.inclusive<std::uint32_t>(1, 8);
    for (std::uint32_t v = 0; v < values; ++v) {
      const auto shards = rng.inclusive<std::uint16_t>(1, tiles);
      const mid::TensorType type = rows_type(rng.inclusive<std::uint32_t>(1, 40), shards);
      // Mostly fresh parameters; sometimes a value joining an earlier (parameter) group.
      if (v > 0 && rng.inclusive<std::uint32_t>(0, 3) == 0) {
        // Roughly one in four later values joins the storage group of a randomly chosen earlier
        // value. Its origin, 1000 + v, never matches an input's origin.
        program.value(type, 1000 + v, program.graph.values[rng.range<std::uint32_t>(0, v)].storage_group);
      } else {
        program.input(graph::GraphInputKind::Parameter, type, v);
      }
    }
    const auto state = low::LoweringState::create(program.graph, tiles);
    ASSERT_TRUE(state.has_value()) << debug_text(state.error());

    // Per-tile byte loads, accumulated in value order exactly as each value is placed.
    std::vector<std::uint64_t> loads(tiles, 0);
    std::map<MidValueId, std::uint16_t> starts;
    for (const mid::MidValue& value : program.graph.values) {
      const auto boxes = low::shard_extents(value.tensor_type);
      ASSERT_TRUE(boxes.has_value());
      std::vector<std::uint64_t> sizes;
      // A shard's size is its physical row count times 8 columns times 2 bytes per F16 element, so
      // padded rows count too.
      for (const auto& box : *boxes) sizes.push_back(std::uint64_t{box[0].physical_end - box[0].start} * 8 * 2);
      // Only a group's first value chooses the start; later members reuse it even if their shard
      // counts differ.
      if (!starts.contains(value.storage_group)) {
        std::uint16_t best = 0;
        std::uint64_t best_peak = UINT64_MAX;
        for (std::uint16_t c = 0; c < tiles; ++c) {
          std::vector<std::uint64_t> trial_loads = loads;
          for (std::size_t i = 0; i < sizes.size(); ++i) trial_loads[(i + c) % tiles] += sizes[i];
          const std::uint64_t peak = *std::max_element(trial_loads.begin(), trial_loads.end());
          // The strict comparison keeps the earliest start among equal peaks, which gives the
          // lowest-start tie-break.
          if (peak < best_peak) {
            best_peak = peak;
            best = c;
          }
        }
        starts[value.storage_group] = best;
      }
      std::vector<std::uint16_t> expected;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Places shard i on tile (i + start) mod tiles and adds its bytes before the next value is
        // considered.
        const auto tile = static_cast<std::uint16_t>((i + starts[value.storage_group]) % tiles);
        expected.push_back(tile);
        loads[tile] += sizes[i];
      }
      // ASSERT stops at the first mismatch, since later loads would diverge anyway.
      ASSERT_EQ(tiles_of(*state, value.id), expected) << "trial " << trial << ", " << debug_text(value.id);
    }
  }
}

TEST(LoweringState, PushShardAssignsTheNextPosition) {
  // A default-constructed state with only the tile count set, and no shards.
  low::LoweringState state;
  state.tile_count = 1;
  // The record carries id 77, which push_shard is expected to ignore in favour of the next free
  // index.
  const low::LowShard shard{LowShardId::from_index(77), 0,
                            mid::TensorType({4}, mid::Precision::F16(),
                                            mid::Layout::row_major(mid::TensorTiling::replicated(1))),
                            {ShardExtent{0, 0, 4, 4}}, low::ShardDefinition::Staging{}};
  EXPECT_EQ(state.push_shard(shard), LowShardId::from_index(0));
  // Pushing the same record twice gives two distinct ids, 0 and 1.
  EXPECT_EQ(state.push_shard(shard), LowShardId::from_index(1));
  ASSERT_EQ(state.shards.size(), 2u);
  // The stored record carries the assigned id rather than 77, and keeps its extents.
  EXPECT_EQ(state.shards[1].id, LowShardId::from_index(1));
  EXPECT_EQ(state.shards[1].extents, shard.extents);
}

}  // namespace
