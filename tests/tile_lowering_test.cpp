// Unit tests of tile program lowering, the exchange row layout and local copy
// calls, on hand-built programs, placements and physical exchange phases.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/exchange/exchange.hpp"
#include "pavo_codegen/kernel/kernel.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/place.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/tile/tile.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/debug_text.hpp"

namespace {

using namespace pavo_codegen;
using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using low::LowShardId;
using pavo_support::debug_text;
using tile::TileLoweringError;
using Words = std::vector<std::uint32_t>;

// ---- fixtures -----------------------------------------------------------------

constexpr std::uint32_t RET = 0x43A00000;    // the row-return word
constexpr std::uint32_t OTHER = 0x19000000;  // a word without address fields

// A send word whose address field (bits 3 to 20) holds `field`.
constexpr std::uint32_t send(std::uint32_t field) { return 0x78000000U | (field << 3); }
// A timed-receive word whose address field (bits 0 to 17) holds `field`.
constexpr std::uint32_t receive(std::uint32_t field) { return 0x60000000U | field; }

// One tile's entries in a physical phase.
struct TileRow {
  // The tile's exchange code words for the phase. Entries default to active, with incoming base 0
  // and no repeat patches.
  Words words;
  bool active = true;
  std::uint32_t incoming_base = 0;
  std::vector<ExchangeRowPatch> patches = {};
};

// An idle tile in a phase: a single return word and the inactive flag.
TileRow inactive() { return TileRow{{RET}, false}; }

// Builds a phase from per-tile vectors filled in tile order, so tile i's entry sits at index i of
// each one. Event cycles are zero and activities empty. Tests make a tile's entry go missing by
// popping one of these vectors.
PhysicalExchangePhase physical(std::uint32_t id, const std::vector<TileRow>& tiles) {
  PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId::from_index(id);
  for (const TileRow& row : tiles) {
    phase.active.push_back(row.active);
    phase.programs.push_back(row.words);
    phase.incoming_bases.push_back(row.incoming_base);
    phase.tile_event_cycles.push_back(0);
    phase.activities.emplace_back();
    phase.repeat_patches.push_back(row.patches);
  }
  return phase;
}

// An exchange row placed at `address`. Addresses in the expectations below are byte addresses, and
// each word takes 4 bytes.
PlacedExchangeRow row(std::uint32_t address, Words words) { return PlacedExchangeRow{address, std::move(words)}; }

// Builds an expected exchange step with an empty profile, for comparison with the lowering's
// output.
ExchangeStep exchange_step(bool active, std::uint32_t incoming_base, PlacedExchangeRow program,
                           std::optional<ExchangeSetupPatch> setup = std::nullopt,
                           std::vector<ExchangePatch> patches = {}) {
  return ExchangeStep{active, incoming_base, std::move(program), std::move(setup), std::move(patches), StepProfile{}};
}

// Builds an expected call step with a single input; the output address comes first, before the
// input.
ComputeStep compute(std::string symbol, TileAddress output, TileAddress input, Words arguments) {
  return ComputeStep{std::move(symbol), output, {input}, std::move(arguments), StepProfile{}};
}

TileAddress absolute(std::uint32_t address) { return TileAddress::Absolute{address}; }
TileAddress pointer(std::uint16_t index, std::uint32_t offset) { return TileAddress::RepeatPointer{index, offset}; }
LowShardId shard(std::uint32_t index) { return LowShardId::from_index(index); }

// Turns a result into "<ok>" or the error's structural text, so an error can be checked against
// one string.
template <typename T, typename E>
std::string error_text(const std::expected<T, E>& result) {
  return result ? std::string("<ok>") : debug_text(result.error());
}

// An [8, 64] F16 row-major type, the type of every shard that add_shard creates.
mid::TensorType f16_matrix() {
  return mid::TensorType({8, 64}, mid::Precision::F16(), mid::Layout::row_major(mid::TensorTiling::replicated(1)));
}

// Every shard is an [8, 64] F16 row-major matrix: 1024 bytes.
constexpr std::uint32_t SHARD_BYTES = 8 * 64 * 2;

// A low-level program built item by item; work lists are filled by the test.
class ProgramBuilder {
 public:
  // Starts each tile with an empty work list whose tile number matches its position.
  explicit ProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) program.tiles.push_back(low::TileWorkList{tile, {}});
  }

  // The new shard's id is its position in the shard list. Its extents cover both full dimensions
  // (8 rows, 64 columns), and it is defined as the mid value with the same index.
  LowShardId add_shard(std::uint16_t tile) {
    const auto id = shard(static_cast<std::uint32_t>(program.shards.size()));
    program.shards.push_back(low::LowShard{id,
                                           tile,
                                           f16_matrix(),
                                           {low::ShardExtent{0, 0, 8, 8}, low::ShardExtent{1, 0, 64, 64}},
                                           low::ShardDefinition::Value{mid::MidValueId::from_index(id.index())}});
    return id;
  }

  // A GELU over the whole input shard into the whole output shard.
  low::TileWork gelu(LowShardId input, LowShardId output) {
    const auto whole = [](LowShardId id) {
      return low::ShardView{id, {low::ShardExtent{0, 0, 8, 8}, low::ShardExtent{1, 0, 64, 64}}};
    };
    const mid::OperandRequirement f16(
        mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_major(mid::TensorTiling::replicated(1))}, 8);
    const auto id = low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size()));
    program.kernel_runs.emplace_back(
        low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}},
        low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}, std::vector<low::KernelOperand>{{{whole(input)}}},
        whole(output),
        low::KernelRequirements::Operator{mid::OperatorRequirements{{f16}, f16, mid::OutputAliasing::Fresh(), {}}});
    return low::TileWork::Kernel(id);
  }

  // Records the copy and returns a work item that refers to it by its position.
  low::TileWork copy(low::LocalCopy local_copy) {
    const auto id = low::LocalCopyId::from_index(static_cast<std::uint32_t>(program.local_copies.size()));
    program.local_copies.push_back(std::move(local_copy));
    return low::TileWork::LocalCopy(id);
  }

  // Records a repeat of `count` iterations over `body`, with the given iterated inputs, and
  // returns the work item that refers to it.
  low::TileWork repeat(std::uint32_t count, std::vector<low::RepeatIterated> iterated, low::TileWorkList body) {
    const auto id = low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size()));
    program.repeat_runs.push_back(low::RepeatRun{low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                                                 count, {}, {}, std::move(iterated), std::move(body)});
    return low::TileWork::Repeat(id);
  }

  // Only refers to a phase by id. The phase itself comes from the physical phases handed to the
  // lowering, so an id with no such phase can be built on purpose.
  static low::TileWork exchange(std::uint32_t phase) {
    return low::TileWork::Exchange(low::ExchangePhaseId::from_index(phase));
  }
  static low::TileWork checkpoint(std::uint32_t operation, std::uint8_t breakpoint) {
    return low::TileWork::Checkpoint(graph::OperationId::from_index(operation), breakpoint);
  }

  // Left public so tests can edit work lists, copies and shards directly.
  low::LowProgram program;
};

// A contiguous copy of `bytes` from source shard plus offset to destination shard plus offset.
low::LocalCopy contiguous(std::uint32_t source, std::uint32_t source_offset, std::uint32_t destination,
                          std::uint32_t destination_offset, std::uint32_t bytes) {
  return low::LocalCopy{shard(source), source_offset, shard(destination), destination_offset, bytes,
                        low::LocalCopyPattern::Contiguous{}};
}

// A plan that fails to build is recorded as a test failure, and a default plan is returned so the
// calling test can go on and report its own checks.
kernel::KernelBuildPlan plan_of(const low::LowProgram& program) {
  auto plan = kernel::KernelBuildPlan::from_program(program);
  EXPECT_TRUE(plan.has_value()) << debug_text(plan.error());
  return plan ? *std::move(plan) : kernel::KernelBuildPlan{};
}

// Lowers `tile` of a program with the given inputs; construction errors are
// returned as they are.
std::expected<TileProgram, TileLoweringError> lower_one(const low::LowProgram& program,
                                                        const place::Placement& placement,
                                                        const std::vector<PhysicalExchangePhase>& phases,
                                                        std::uint16_t tile, std::uint16_t execution_tiles,
                                                        std::uint32_t base = 0x4D000) {
  // Builds a fresh plan from the program on each call. A construction error is returned as it is;
  // otherwise the one requested tile is lowered.
  const kernel::KernelBuildPlan plan = plan_of(program);
  const auto lowering = tile::TileProgramLowering::create(program, placement, phases, plan, base, execution_tiles);
  if (!lowering) return std::unexpected(lowering.error());
  return lowering->lower_tile(tile);
}

// ---- records and errors ---------------------------------------------------------

TEST(TileLoweringError, ShowsItsStructuralForm) {
  const kernel::KernelMaterializationError unplaced = kernel::KernelMaterializationError::UnplacedShard{3};
  const TileLoweringError converted = unplaced;
  EXPECT_EQ(converted, TileLoweringError(TileLoweringError::Kernel{unplaced}));

  const std::vector<std::pair<TileLoweringError, std::string>> cases{
      {converted, "Kernel(UnplacedShard(3))"},
      {TileLoweringError::UnknownExchange{}, "UnknownExchange"},
      {TileLoweringError::MissingExchangeRow{2}, "MissingExchangeRow(2)"},
      {TileLoweringError::NestedRepeat{}, "NestedRepeat"},
      {TileLoweringError::Overflow{}, "Overflow"},
      {TileLoweringError::InvalidRepeat{}, "InvalidRepeat"},
      {TileLoweringError::MissingExecutionTiles{65535, 4}, "MissingExecutionTiles { scheduled: 65535, execution: 4 }"},
      {TileLoweringError::ExchangeCodeMemory{315392, 524292, 524288},
       "ExchangeCodeMemory { start: 315392, end: 524292, limit: 524288 }"},
      {TileLoweringError::InvalidLocalCopy{1, shard(2), 8, shard(3), 16, 7},
       "InvalidLocalCopy { tile: 1, source_shard: LowShardId(2), source_offset: 8, destination_shard: LowShardId(3), "
       "destination_offset: 16, bytes: 7 }"},
      {TileLoweringError::ShardOutsideMemory{shard(3), 0xFFFF0000},
       "ShardOutsideMemory { shard: LowShardId(3), address: 4294901760 }"},
  };
  // The structural form of every error alternative: unit variants print bare, tuple variants in
  // parentheses, and struct variants with named fields.
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

// The tile's align_up reports failure as an Overflow error, both when rounding up passes 2^32
// (0xFFFFFFFD rounded to 4) and when the alignment is not a power of two.
TEST(TileAlignUp, RoundsToPowersOfTwoAndRefusesOverflow) {
  EXPECT_EQ(tile::align_up(5, 4), 8U);
  EXPECT_EQ(tile::align_up(8, 4), 8U);
  EXPECT_EQ(tile::align_up(0xFFFFFFFC, 4), 0xFFFFFFFCU);
  const auto overflow = std::unexpected(TileLoweringError(TileLoweringError::Overflow{}));
  EXPECT_EQ(tile::align_up(0xFFFFFFFD, 4), overflow);
  EXPECT_EQ(tile::align_up(5, 3), overflow);
}

// ---- exchange row layout ---------------------------------------------------------

std::expected<tile::ExchangeRowLayout, TileLoweringError> layout(const std::vector<PhysicalExchangePhase>& phases,
                                                                 std::uint16_t tile, std::uint16_t scheduled,
                                                                 std::uint32_t base) {
  // Lays out the exchange rows of one tile. `scheduled` is the number of tiles that have entries
  // in the phases; a higher tile number is a filler tile.
  return tile::layout_exchange_rows(phases, tile, scheduled, base);
}

// The rows start at the base rounded up to 4. With no phases, the end is that rounded base.
// Rounding or adding a row past 2^32 is an Overflow. Example: base 0x4D001 rounds to 0x4D004, and
// one 4-byte idle row ends at 0x4D008.
TEST(ExchangeRowLayout, StartsAtTheBaseRoundedUpToFour) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::size_t phases;
    std::optional<std::uint32_t> end;  // none: Overflow
  };
  const std::vector<Case> cases{
      {"no phases from 0", 0, 0, 0},
      {"no phases, a base one past a multiple of 4 starts three bytes later", 0x4D001, 0, 0x4D004},
      {"no phases from the highest aligned base", 0xFFFFFFFC, 0, 0xFFFFFFFC},
      {"no phases from 0xFFFFFFFD", 0xFFFFFFFD, 0, std::nullopt},
      {"no phases from 0xFFFFFFFF", 0xFFFFFFFF, 0, std::nullopt},
      {"one row from an unaligned base", 0x4D001, 1, 0x4D008},
      {"one row past 32 bits", 0xFFFFFFFC, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Every phase holds one idle tile, so each row is the single 4-byte return word.
    const std::vector<PhysicalExchangePhase> phases(c.phases, physical(0, {inactive()}));
    const auto laid_out = layout(phases, 0, 1, c.base);
    if (!c.end) {
      EXPECT_EQ(error_text(laid_out), "Overflow") << c.name;
      continue;
    }
    ASSERT_TRUE(laid_out.has_value()) << c.name << ": " << debug_text(laid_out.error());
    EXPECT_EQ(laid_out->end, *c.end) << c.name;
    if (c.phases > 0) {
      // Rows are keyed by phase id in order, so the first entry is phase 0, whose row starts at
      // the rounded base.
      EXPECT_EQ(laid_out->rows.begin()->second.program.address, 0x4D004U) << c.name;
    }
  }
}

TEST(ExchangeRowLayout, SharesRowsThatDifferOnlyInTheirAddressFields) {
  // Tile 0: two rows equal but for the addresses of the send word (word 0)
  // and the timed-receive word (word 2), then an inactive phase.
  const std::vector<PhysicalExchangePhase> phases{
      physical(0, {{{send(0x100), OTHER, receive(0x200), RET}, true, 0x60000}}),
      physical(1, {{{send(0x300), OTHER, receive(0x400), RET}, true, 0}}),
      physical(2, {inactive()}),
  };
  // Phases 0 and 1 share one row, with their address fields zeroed, at 0x4D000 (16 bytes). An
  // offsets row holding the byte positions 0 and 8 of those fields follows at 0x4D010. Then come
  // each phase's own values, two words each, at 0x4D018 and 0x4D020, and phase 2's idle row at
  // 0x4D028, ending at 0x4D02C.
  const auto laid_out = layout(phases, 0, 1, 0x4D000);
  ASSERT_TRUE(laid_out.has_value()) << debug_text(laid_out.error());

  const PlacedExchangeRow shared = row(0x4D000, {send(0), OTHER, receive(0), RET});
  const PlacedExchangeRow offsets = row(0x4D010, {0, 8});
  const tile::PlacedExchanges expected{
      {low::ExchangePhaseId::from_index(0),
       {true, 0x60000, shared, ExchangeSetupPatch{offsets, row(0x4D018, {send(0x100), receive(0x200)})}, {}}},
      {low::ExchangePhaseId::from_index(1),
       {true, 0, shared, ExchangeSetupPatch{offsets, row(0x4D020, {send(0x300), receive(0x400)})}, {}}},
      {low::ExchangePhaseId::from_index(2), {false, 0, row(0x4D028, {RET}), std::nullopt, {}}},
  };
  EXPECT_EQ(laid_out->rows, expected);
  EXPECT_EQ(laid_out->end, 0x4D02CU);

  // Equal rows with addresses still share the normalised row, each phase
  // restoring the same words.
  const std::vector<PhysicalExchangePhase> equal{physical(0, {{{send(0x10), RET}}}), physical(1, {{{send(0x10), RET}}})};
  const auto same = layout(equal, 0, 1, 0);
  ASSERT_TRUE(same.has_value());
  const auto& first = same->rows.at(low::ExchangePhaseId::from_index(0));
  const auto& second = same->rows.at(low::ExchangePhaseId::from_index(1));
  EXPECT_EQ(first.program, row(0, {send(0), RET}));
  EXPECT_EQ(second.program, first.program);
  EXPECT_EQ(first.setup_patch, (ExchangeSetupPatch{row(8, {0}), row(12, {send(0x10)})}));
  EXPECT_EQ(second.setup_patch, (ExchangeSetupPatch{row(8, {0}), row(16, {send(0x10)})}));
  EXPECT_EQ(same->end, 20U);
}

// Two rows are shared only when they are equal with address fields zeroed and both hold non-zero
// address fields at the same word positions. Otherwise each row is placed whole, with no setup
// patch. Each row here is 12 bytes, at 0x4D000 and 0x4D00C.
TEST(ExchangeRowLayout, KeepsRowsApartUnlessTheyDifferFromTheirNormalFormAtTheSamePositions) {
  struct Case {
    const char* name;
    Words first;
    Words second;
  };
  const std::vector<Case> cases{
      {"other words differ", {send(0x10), OTHER, RET}, {send(0x10), OTHER + 1, RET}},
      // Sharing would let the second phase run the row with the first
      // phase's address in word 0, or miss a restoring word.
      {"addresses at other positions", {send(0x10), send(0), RET}, {send(0), send(0x30), RET}},
      {"addresses against none", {send(0x10), receive(0x20), RET}, {send(0), receive(0), RET}},
      {"one address position more", {send(0x10), receive(0x20), RET}, {send(0x30), receive(0), RET}},
  };
  for (const Case& c : cases) {
    const std::vector<PhysicalExchangePhase> phases{physical(0, {{c.first}}), physical(1, {{c.second}})};
    const auto laid_out = layout(phases, 0, 1, 0x4D000);
    ASSERT_TRUE(laid_out.has_value()) << c.name;
    const tile::PlacedExchanges expected{
        {low::ExchangePhaseId::from_index(0), {true, 0, row(0x4D000, c.first), std::nullopt, {}}},
        {low::ExchangePhaseId::from_index(1), {true, 0, row(0x4D00C, c.second), std::nullopt, {}}},
    };
    EXPECT_EQ(laid_out->rows, expected) << c.name;
    EXPECT_EQ(laid_out->end, 0x4D018U) << c.name;
  }
}

TEST(ExchangeRowLayout, RowsWithRepeatPatchesAreNeverShared) {
  // Phase 0 patches its send word; phase 1 has the same row without patches;
  // phases 2 and 3 both patch the same row.
  const ExchangeRowPatch patch{0, {send(0x10), send(0x20)}};
  const std::vector<PhysicalExchangePhase> phases{
      physical(0, {{{send(0x10), RET}, true, 0, {patch}}}),
      physical(1, {{{send(0x10), RET}}}),
      physical(2, {{{send(0x10), RET}, true, 0, {patch}}}),
      physical(3, {{{send(0x10), RET}, true, 0, {patch}}}),
  };
  // A patched row is placed with its patch values right after it and is never shared, even with an
  // identical unpatched row or with another row that has the same patch. Phase 0 takes 0 to 16,
  // phase 1 takes 16 to 24, phase 2 takes 24 to 40 and phase 3 takes 40 to 56.
  const auto laid_out = layout(phases, 0, 1, 0);
  ASSERT_TRUE(laid_out.has_value());
  // Expected entry for a row at `address`. When patched, it carries a patch on word 0 whose two
  // values sit 8 bytes further on.
  const auto placed = [](std::uint32_t address, bool patched) {
    std::vector<ExchangePatch> patches;
    if (patched) patches.push_back(ExchangePatch{0, row(address + 8, {send(0x10), send(0x20)})});
    return tile::PlacedExchange{true, 0, row(address, {send(0x10), RET}), std::nullopt, std::move(patches)};
  };
  const tile::PlacedExchanges expected{
      {low::ExchangePhaseId::from_index(0), placed(0, true)},
      {low::ExchangePhaseId::from_index(1), placed(16, false)},
      {low::ExchangePhaseId::from_index(2), placed(24, true)},
      {low::ExchangePhaseId::from_index(3), placed(40, true)},
  };
  EXPECT_EQ(laid_out->rows, expected);
  EXPECT_EQ(laid_out->end, 56U);
}

TEST(ExchangeRowLayout, InactiveAndFillerTilesCallOneFourByteRow) {
  // Tile 1 takes no part in any phase; tile 2 is a filler tile, for which
  // the phases hold no entries at all.
  const std::vector<PhysicalExchangePhase> phases{
      physical(0, {{{send(0x10), RET}}, inactive()}),
      physical(1, {{{receive(0x10), RET}}, inactive()}),
      physical(2, {inactive(), inactive()}),
  };
  for (const std::uint16_t tile : {std::uint16_t{1}, std::uint16_t{2}}) {
    // Both tiles get one 4-byte return row at the rounded base 0x4D004, shared by all three
    // phases, so each layout ends at 0x4D008.
    const auto laid_out = layout(phases, tile, 2, 0x4D001);
    ASSERT_TRUE(laid_out.has_value()) << tile;
    EXPECT_EQ(laid_out->end, 0x4D008U) << tile;
    ASSERT_EQ(laid_out->rows.size(), 3U) << tile;
    for (const auto& [phase, placed] : laid_out->rows) {
      EXPECT_EQ(placed, (tile::PlacedExchange{false, 0, row(0x4D004, {RET}), std::nullopt, {}})) << tile;
    }
  }
}

TEST(ExchangeRowLayout, AMissingEntryOfAScheduledTileNamesTheTile) {
  const auto without = [](void (*drop)(PhysicalExchangePhase&)) {
    std::vector<PhysicalExchangePhase> phases{physical(0, {inactive(), {{send(1), RET}}}),
                                              physical(1, {inactive(), {{receive(1), RET}}})};
    // Each case removes tile 1's entry from just one of the phase's per-tile vectors. Tile 1 is
    // scheduled, so the layout fails and names it, while tile 0's entries are intact and it still
    // lays out.
    drop(phases[1]);
    return phases;
  };
  const std::vector<std::pair<const char*, std::vector<PhysicalExchangePhase>>> cases{
      {"program", without([](PhysicalExchangePhase& p) { p.programs.pop_back(); })},
      {"activity flag", without([](PhysicalExchangePhase& p) { p.active.pop_back(); })},
      {"incoming base", without([](PhysicalExchangePhase& p) { p.incoming_bases.pop_back(); })},
      {"repeat patches", without([](PhysicalExchangePhase& p) { p.repeat_patches.pop_back(); })},
  };
  for (const auto& [name, phases] : cases) {
    EXPECT_EQ(error_text(layout(phases, 1, 2, 0)), "MissingExchangeRow(1)") << name;
    EXPECT_TRUE(layout(phases, 0, 2, 0).has_value()) << name;
  }
}

TEST(ExchangeRowLayout, ALaterPhaseWithTheSameIdReplacesTheEntryButKeepsItsRows) {
  // The rows are keyed by phase id, so the second phase with id 4 replaces the first's entry. The
  // first phase's row has already taken bytes 0 to 8, however, so the replacement lands at 8 and
  // the layout ends at 16.
  const std::vector<PhysicalExchangePhase> phases{physical(4, {{{send(1), RET}}}), physical(4, {{{OTHER, RET}}})};
  const auto laid_out = layout(phases, 0, 1, 0);
  ASSERT_TRUE(laid_out.has_value());
  EXPECT_EQ(laid_out->rows, (tile::PlacedExchanges{{low::ExchangePhaseId::from_index(4),
                                                    {true, 0, row(8, {OTHER, RET}), std::nullopt, {}}}}));
  EXPECT_EQ(laid_out->end, 16U);
}

TEST(CompactExchangeTable, MeasuresTheLargestTileFromZero) {
  // Tile 0 needs 16 bytes, tile 1 needs 12, filler tiles 4.
  const std::vector<PhysicalExchangePhase> phases{physical(0, {{{send(1), OTHER, RET}}, {{receive(1), RET}}}),
                                                  physical(1, {inactive(), inactive()})};
  // With a base of 0, tile 0 has a 12-byte row and a 4-byte idle row, 16 bytes in all; tile 1 has
  // 8 + 4 = 12. The second argument counts the tiles measured, so 0 tiles need 0 bytes, and 1 tile
  // already needs the 16 of tile 0.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 0, 2), 0U);
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 2, 2), 16U);
  // Filler tiles beyond the two scheduled ones add only their 4-byte row, which never exceeds 16.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 5, 2), 16U);
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 1, 2), 16U);
  EXPECT_EQ(tile::compact_exchange_table_bytes({}, 5, 2), 0U);
  // Every tile but the scheduled ones is a filler tile.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 7, 0), 4U);
  // A missing entry is still an error when only the table size is asked for.
  std::vector<PhysicalExchangePhase> broken = phases;
  broken[1].programs.pop_back();
  EXPECT_EQ(tile::compact_exchange_table_bytes(broken, 3, 2),
            std::unexpected(TileLoweringError(TileLoweringError::MissingExchangeRow{1})));
}

// ---- local copy calls ---------------------------------------------------------------

TEST(LocalCopyCall, ChoosesTheRoutineByPatternAndSize) {
  // The routine depends on the byte count. An odd count or zero gets no routine. A count that is
  // even but not a multiple of 4 gets the u16 copy with a halfword count (6 bytes → 3), and other
  // multiples of 4 get the u32 copy with a word count. Once there are at least six 8-byte units,
  // the u64 copy takes the number of groups of six and the rest: 88 bytes are 11 units, so {1, 5},
  // and 16384 bytes are 2048 units, so {341, 2}. Below six units, as with 40 bytes, the u32 copy
  // is used (10 words).
  const auto strided = [](std::uint32_t rows, std::uint32_t row_bytes, std::uint32_t bytes, std::uint32_t source_stride,
                          std::uint32_t destination_stride) {
    return low::LocalCopy{shard(0), 0, shard(1), 0, bytes,
                          low::LocalCopyPattern::Strided{rows, row_bytes, source_stride, destination_stride}};
  };
  // A contiguous copy of `count` bytes from shard 0 to shard 1, both at offset 0.
  const auto bytes = [](std::uint32_t count) { return contiguous(0, 0, 1, 0, count); };
  struct Case {
    const char* name;
    low::LocalCopy copy;
    std::optional<tile::LocalCopyCall> call;
  };
  // The expected call: routine symbol and argument words.
  const auto call = [](std::string_view symbol, Words arguments) {
    return std::optional<tile::LocalCopyCall>(tile::LocalCopyCall{symbol, std::move(arguments)});
  };
  // Symbols of the copy routines that the cases expect.
  const auto u16 = "pavo_stack_static_copy_u16";
  const auto u32 = "pavo_stack_static_copy_u32";
  const auto u64 = "pavo_stack_copy_u64";
  // A strided copy needs more than one row, rows that are non-empty multiples of 8 bytes, and rows
  // times row bytes equal to the byte count within 32 bits. The accepted case passes 2 units per
  // row, 4 rows and both strides.
  const std::vector<Case> cases{
      {"2 bytes", bytes(2), call(u16, {1})},
      {"4 bytes", bytes(4), call(u32, {1})},
      {"6 bytes", bytes(6), call(u16, {3})},
      {"40 bytes", bytes(40), call(u32, {10})},
      {"44 bytes", bytes(44), call(u32, {11})},
      {"48 bytes", bytes(48), call(u64, {1, 0})},
      {"52 bytes", bytes(52), call(u32, {13})},
      {"88 bytes", bytes(88), call(u64, {1, 5})},
      {"96 bytes", bytes(96), call(u64, {2, 0})},
      {"16384 bytes", bytes(16384), call(u64, {341, 2})},
      {"0 bytes", bytes(0), std::nullopt},
      {"1 byte", bytes(1), std::nullopt},
      {"7 bytes", bytes(7), std::nullopt},
      {"strided, 1 row of 64 bytes", strided(1, 64, 64, 64, 64), std::nullopt},
      {"strided, rows not a multiple of 8", strided(4, 12, 48, 32, 48), std::nullopt},
      {"strided, 4 rows of 16 bytes", strided(4, 16, 64, 32, 48), call("pavo_stack_copy_strided_u64", {2, 4, 32, 48})},
      {"strided, rows short of the byte count", strided(4, 16, 60, 32, 48), std::nullopt},
      {"strided, empty rows", strided(4, 0, 0, 32, 48), std::nullopt},
      {"strided, rows past 32 bits", strided(0x20000, 0x10000, 0, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tile::local_copy_call(c.copy), c.call) << c.name;
}

// Each address is the shard's placed address plus the copy's offset. Destination 0xFFFFFF00 + 0xF0
// + 16 bytes ends exactly at 2^32, which is still accepted.
TEST(PlacedLocalCopy, AddsOffsetsToPlacedAddressesAndBlamesTheSourceTile) {
  ProgramBuilder builder(2);
  builder.add_shard(1);
  builder.add_shard(1);
  // Both shards sit on tile 1. Shard 1 sits near the top of the 32-bit space, so small offsets
  // push its copies past it.
  const place::Placement placement{{{shard(0), 0x60000}, {shard(1), 0xFFFFFF00}}, {}};
  EXPECT_EQ(tile::placed_local_copy(builder.program, placement, contiguous(0, 8, 1, 0xF0, 16)),
            (std::pair<std::uint32_t, std::uint32_t>{0x60008, 0xFFFFFFF0}));
  // The reported tile is 1, the tile of the source shard, whichever part of the copy fails.
  const auto failure = [](low::LocalCopy copy) {
    return std::unexpected(TileLoweringError(TileLoweringError::InvalidLocalCopy{
        1, copy.source, copy.source_offset, copy.destination, copy.destination_offset, copy.bytes}));
  };
  // Refused: a destination offset that reaches 2^32, a source offset that does the same from shard
  // 1, and a destination shard the program does not have.
  for (const low::LocalCopy& copy : {contiguous(0, 8, 1, 0x100, 16), contiguous(1, 0x100, 0, 0, 16),
                                     contiguous(0, 0, 2, 0, 16)}) {
    EXPECT_EQ(tile::placed_local_copy(builder.program, placement, copy), failure(copy)) << debug_text(copy);
  }
  const place::Placement source_only{{{shard(0), 0x60000}}, {}};
  const low::LocalCopy unplaced = contiguous(0, 0, 1, 0, 16);
  // A destination shard with no placed address is refused the same way.
  EXPECT_EQ(tile::placed_local_copy(builder.program, source_only, unplaced), failure(unplaced));
}

// ---- tile program lowering ------------------------------------------------------------

// Two scheduled tiles, each with shards s (input) and s + 1 (output):
//   tile 0: Exchange 0, GELU 0 -> 1, copy of 256 bytes from 1 into 0 + 512,
//           Exchange 1, Checkpoint(7, 1)
//   tile 1: Exchange 0, GELU 2 -> 3, Exchange 1
// Tile 0 sends in phase 0 and idles in phase 1; tile 1 receives in phase 0
// and sends in phase 1 with a repeat patch. Tile 1's table is the largest:
// 8 + 8 + 8 (patch values) = 24 bytes.
struct SmallProgram {
  static constexpr std::uint32_t TABLE_BYTES = 24;

  // Shards 0 and 1 belong to tile 0, and shards 2 and 3 to tile 1, so each tile's input shard is
  // even and its output shard odd.
  SmallProgram() : builder_(2) {
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      builder_.add_shard(tile);
      builder_.add_shard(tile);
    }
    builder_.program.tiles[0].work = {ProgramBuilder::exchange(0), builder_.gelu(shard(0), shard(1)),
                                      builder_.copy(contiguous(1, 0, 0, 512, 256)), ProgramBuilder::exchange(1),
                                      ProgramBuilder::checkpoint(7, 1)};
    builder_.program.tiles[1].work = {ProgramBuilder::exchange(0), builder_.gelu(shard(2), shard(3)),
                                      ProgramBuilder::exchange(1)};
    // Tile 0 sends in phase 0 and idles in phase 1. Tile 1 receives into 0x60000 in phase 0 and,
    // in phase 1, sends with a patch of two send values on word 0.
    phases_ = {physical(0, {{{send(0x10), RET}}, {{receive(0x20), RET}, true, 0x60000}}),
               physical(1, {inactive(), {{send(0x30), RET}, true, 0, {ExchangeRowPatch{0, {send(0x30), send(0x40)}}}}})};
    place_data_at(0x60000);
  }

  // Every tile's shards s and s + 1 at `base` and `base` + 1024.
  void place_data_at(std::uint32_t base) {
    placement_.shard_addresses.clear();
    for (std::uint32_t index = 0; index < 4; ++index) {
      placement_.shard_addresses[shard(index)] = base + (index % 2) * SHARD_BYTES;
    }
  }

  // Keeps the plan in a member so it lives as long as the fixture and the lowering made from it.
  std::expected<tile::TileProgramLowering, TileLoweringError> create(std::uint32_t base, std::uint16_t execution) {
    plan_ = plan_of(builder_.program);
    return tile::TileProgramLowering::create(builder_.program, placement_, phases_, plan_, base, execution);
  }

  // Goes through lower_one, which builds its own plan, so the two tiles' programs can be lowered
  // one at a time.
  std::expected<TileProgram, TileLoweringError> lower(std::uint16_t tile, std::uint16_t execution = 2) {
    return lower_one(builder_.program, placement_, phases_, tile, execution);
  }

  ProgramBuilder builder_;
  place::Placement placement_;
  std::vector<PhysicalExchangePhase> phases_;
  kernel::KernelBuildPlan plan_;
};

class SmallProgramLowering : public ::testing::Test, public SmallProgram {};

TEST_F(SmallProgramLowering, LowersEveryKindOfWorkOnAScheduledTile) {
  // Three execution tiles for two scheduled ones, so tile 2 is a filler tile. The code ends after
  // the largest tile's 24 bytes.
  const auto lowering = create(0x4D000, 3);
  ASSERT_TRUE(lowering.has_value()) << debug_text(lowering.error());
  EXPECT_EQ(lowering->exchange_code_end(), 0x4D000 + TABLE_BYTES);

  const auto tile0 = lowering->lower_tile(0);
  ASSERT_TRUE(tile0.has_value()) << debug_text(tile0.error());
  // GELU reads shard 0 at 0x60000 and writes shard 1 at 0x60400, and its argument is the 8 × 64 =
  // 512 elements. The copy reads shard 1 and writes shard 0 + 512 = 0x60200; the output address
  // comes first in the step.
  const std::vector<TileStep> expected0{
      exchange_step(true, 0, row(0x4D000, {send(0x10), RET})),
      compute("pavo_stack_gelu_exact_f16", absolute(0x60400), absolute(0x60000), {512}),
      // 256 bytes are 32 words: five groups of six and two more.
      compute("pavo_stack_copy_u64", absolute(0x60200), absolute(0x60400), {5, 2}),
      exchange_step(false, 0, row(0x4D008, {RET})),
      CheckpointStep{7, 1, StepProfile{}},
  };
  EXPECT_EQ(*tile0, (TileProgram{0, expected0}));

  // Outside a repeat the phase's repeat patch stays off the step, though its
  // values row is placed after the row.
  const auto tile1 = lowering->lower_tile(1);
  ASSERT_TRUE(tile1.has_value()) << debug_text(tile1.error());
  // Tile 1's rows are its own: the receive row at 0x4D000, keeping its incoming base, and the send
  // row at 0x4D008.
  const std::vector<TileStep> expected1{
      exchange_step(true, 0x60000, row(0x4D000, {receive(0x20), RET})),
      compute("pavo_stack_gelu_exact_f16", absolute(0x60400), absolute(0x60000), {512}),
      exchange_step(true, 0, row(0x4D008, {send(0x30), RET})),
  };
  EXPECT_EQ(*tile1, (TileProgram{1, expected1}));

  // A filler tile mirrors tile 0's exchanges and checkpoint.
  const TileStep idle = exchange_step(false, 0, row(0x4D000, {RET}));
  EXPECT_EQ(lowering->lower_tile(2), (TileProgram{2, {idle, idle, CheckpointStep{7, 1, StepProfile{}}}}));
  // Each call lays the rows out afresh.
  EXPECT_EQ(lowering->lower_tile(0), tile0);
}

TEST_F(SmallProgramLowering, CountsExecutionTiles) {
  // Construction needs at least as many execution tiles as there are scheduled tiles.
  EXPECT_EQ(error_text(create(0x4D000, 1)), "MissingExecutionTiles { scheduled: 2, execution: 1 }");
  const auto lowering = create(0x4D000, 2);
  ASSERT_TRUE(lowering.has_value());
  // Lowering a tile past the execution count reports the count it would need, the tile number plus
  // one.
  EXPECT_EQ(error_text(lowering->lower_tile(2)), "MissingExecutionTiles { scheduled: 3, execution: 2 }");
  // For the highest tile number the count is reported as 65535, the largest 16-bit value, and not
  // as tile + 1.
  EXPECT_EQ(error_text(lowering->lower_tile(65535)), "MissingExecutionTiles { scheduled: 65535, execution: 2 }");
  // The failure leaves the lowering usable.
  EXPECT_TRUE(lowering->lower_tile(1).has_value());
}

TEST_F(SmallProgramLowering, ExchangeCodeEndsAtOrBelowTheInterleavedRegion) {
  // No placed shard below 0x80000, so only the region's start bounds the code.
  place_data_at(0x80000);
  // The rows then end exactly at the region start, 0x80000, which is allowed.
  const std::uint32_t last_base = 0x80000 - TABLE_BYTES;
  const auto fits = create(last_base, 2);
  ASSERT_TRUE(fits.has_value()) << debug_text(fits.error());
  EXPECT_EQ(fits->exchange_code_end(), 0x80000U);
  // One byte higher, the rows start 4 bytes higher.
  EXPECT_EQ(create(last_base + 1, 2),
            std::unexpected(TileLoweringError(TileLoweringError::ExchangeCodeMemory{last_base + 1, 0x80004, 0x80000})));

  // Without phases the code takes no bytes and ends at the base itself.
  phases_.clear();
  builder_.program.tiles[0].work = {builder_.gelu(shard(0), shard(1))};
  builder_.program.tiles[1].work = {};
  const auto empty = create(0x80000, 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->exchange_code_end(), 0x80000U);
  // Even with zero bytes of code, a base past the region start is refused.
  EXPECT_EQ(error_text(create(0x80001, 2)), "ExchangeCodeMemory { start: 524289, end: 524289, limit: 524288 }");
  // With no rows there is nothing to align, so the end is the unrounded base 0x4D001. Tile 0 then
  // lowers to its single GELU step.
  EXPECT_EQ(create(0x4D001, 2)->exchange_code_end(), 0x4D001U);
  EXPECT_EQ(create(0x4D001, 2)->lower_tile(0)->steps.size(), 1U);
}

TEST_F(SmallProgramLowering, AnUnalignedBaseEndsWhereTheRowsEnd) {
  // The rows start at the base rounded up to 0x4D004 and end 24 bytes later.
  const auto lowering = create(0x4D001, 3);
  ASSERT_TRUE(lowering.has_value());
  EXPECT_EQ(lowering->exchange_code_end(), 0x4D004 + TABLE_BYTES);
  const auto tile0 = lowering->lower_tile(0);
  ASSERT_TRUE(tile0.has_value());
  EXPECT_EQ(tile0->steps.front().get_if<ExchangeStep>()->program.address, 0x4D004U);
}

TEST_F(SmallProgramLowering, ExchangeCodeMustNotMeetPlacedData) {
  // The rows from 0x4D000 occupy [0x4D000, 0x4D018).
  struct Case {
    const char* name;
    std::map<LowShardId, std::uint32_t> moved;
    std::optional<std::uint32_t> limit;
  };
  // A shard that overlaps the code range [0x4D000, 0x4D018) is refused, with the limit set to the
  // lowest overlapping start. Ranges that only touch are accepted. Shards of both tiles count: in
  // the last case shard 2 runs from 8 bytes above 0x4D000 − 1024 up to 0x4D008, so its start,
  // lower than shard 1's, becomes the limit.
  const std::vector<Case> cases{
      {"a shard inside the rows", {{shard(1), 0x4D010}}, 0x4D010},
      {"a shard ending where the rows start", {{shard(0), 0x4D000 - SHARD_BYTES}}, std::nullopt},
      {"a shard starting where the rows end", {{shard(3), 0x4D018}}, std::nullopt},
      {"the lowest of two overlapping shards, one starting below the base",
       {{shard(1), 0x4D010}, {shard(2), 0x4D000 - SHARD_BYTES + 8}},
       0x4D000 - SHARD_BYTES + 8},
  };
  for (const Case& c : cases) {
    place_data_at(0x60000);
    for (const auto& [id, address] : c.moved) placement_.shard_addresses[id] = address;
    const auto lowering = create(0x4D000, 2);
    if (!c.limit) {
      EXPECT_TRUE(lowering.has_value()) << c.name << ": " << debug_text(lowering.error());
      continue;
    }
    EXPECT_EQ(lowering, std::unexpected(TileLoweringError(
                            TileLoweringError::ExchangeCodeMemory{0x4D000, 0x4D000 + TABLE_BYTES, *c.limit})))
        << c.name;
  }
  // The limit of the interleaved region is checked first.
  placement_.shard_addresses[shard(1)] = 0x7FFF0;
  // Shard 1 overlaps the code, but the code also runs past 0x80000 (0x7FFF0 + 24 = 0x80008). The
  // error names the region start, so that check comes before the check against shards.
  EXPECT_EQ(error_text(create(0x7FFF0, 2)), "ExchangeCodeMemory { start: 524272, end: 524296, limit: 524288 }");
}

TEST_F(SmallProgramLowering, PlacedShardsMustLieInsideTileMemory) {
  // Tile memory ends at 0xE8000; every shard holds 1024 bytes but shard 4,
  // an [0, 64] shard of tile 1 that holds none.
  constexpr std::uint32_t END = place::PAVO21_INTERLEAVED_REGION_LIMIT;
  const LowShardId empty = builder_.add_shard(1);
  // A shard with zero rows holds no bytes.
  builder_.program.shards[empty.index()].extents[0] = low::ShardExtent{0, 0, 0, 0};
  struct Case {
    const char* name;
    std::map<LowShardId, std::uint32_t> moved;
    std::optional<TileLoweringError::ShardOutsideMemory> refused;
    // Rows of shard 2, rebuilt for each case. Each row of 64 F16 values is 128 bytes, so 8 rows
    // make the usual 1024.
    std::uint32_t rows_of_shard_2 = 8;  // each row 128 bytes
  };
  // 2^25 - 1 rows: 0xFFFFFF80 bytes, whose end from 0x60000 wraps in 32 bits
  // to 0x5FF80, inside tile memory.
  constexpr std::uint32_t WRAPPING_ROWS = (1U << 25) - 1;
  // A shard must end at or before END, and a non-empty one must start below it. The check works in
  // more than 32 bits, so an end that wraps is refused. Among several shards outside memory, the
  // lowest id is reported. An empty shard may start at END itself, but not beyond.
  const std::vector<Case> cases{
      {"the placement as placed", {}, std::nullopt},
      {"a shard ending exactly at the end of memory", {{shard(3), END - SHARD_BYTES}}, std::nullopt},
      {"a shard ending one byte past it", {{shard(3), END - SHARD_BYTES + 1}}, {{shard(3), END - SHARD_BYTES + 1}}},
      {"a shard starting at the end of memory", {{shard(2), END}}, {{shard(2), END}}},
      {"a shard far past it", {{shard(3), 0xFFFF0000}}, {{shard(3), 0xFFFF0000}}},
      {"a shard whose end would wrap past 2^32", {{shard(0), 0xFFFFFF00}}, {{shard(0), 0xFFFFFF00}}},
      {"the first of two shards outside, by id", {{shard(3), END}, {shard(1), 0xFFFF0000}}, {{shard(1), 0xFFFF0000}}},
      {"a shard starting inside memory whose 32-bit end would wrap", {}, {{shard(2), 0x60000}}, WRAPPING_ROWS},
      {"an empty shard at the end of memory", {{empty, END}}, std::nullopt},
      {"an empty shard one word past it", {{empty, END + 4}}, {{empty, END + 4}}},
  };
  // Shard 2 as built, restored before each case so that only the case's row count differs.
  const low::LowShard as_built = builder_.program.shards[2];
  for (const Case& c : cases) {
    place_data_at(0x60000);
    // The empty shard is placed inside memory unless the case moves it.
    placement_.shard_addresses[empty] = 0x60000;
    for (const auto& [id, address] : c.moved) placement_.shard_addresses[id] = address;
    low::LowShard& grown = builder_.program.shards[2];
    grown = as_built;
    grown.tensor_type = mid::TensorType({c.rows_of_shard_2, 64}, mid::Precision::F16(), f16_matrix().format.layout);
    grown.extents[0] = low::ShardExtent{0, 0, c.rows_of_shard_2, c.rows_of_shard_2};
    const auto lowering = create(0x4D000, 2);
    if (!c.refused) {
      EXPECT_TRUE(lowering.has_value()) << c.name << ": " << debug_text(lowering.error());
      continue;
    }
    EXPECT_EQ(lowering, std::unexpected(TileLoweringError(*c.refused))) << c.name;
  }
}

// Each case changes a fresh fixture in one way and lowers tile 0. The error text shows which check
// fails first: an exchange id with no physical phase, an unplaced kernel input, a copy size with
// no routine, or a missing row. A missing row of scheduled tile 1 is found while the lowering is
// built, before tile 0 is reached.
TEST_F(SmallProgramLowering, ReportsTheFirstFailingWorkItem) {
  struct Case {
    const char* name;
    void (*change)(SmallProgram&);
    std::string error;
  };
  const std::vector<Case> cases{
      {"a phase missing from the physical phases",
       [](SmallProgram& f) { f.phases_.pop_back(); },
       "UnknownExchange"},
      {"a phase the program never made",
       [](SmallProgram& f) { f.builder_.program.tiles[0].work.push_back(ProgramBuilder::exchange(9)); },
       "UnknownExchange"},
      {"a kernel input without an address",
       [](SmallProgram& f) { f.placement_.shard_addresses.erase(shard(0)); },
       "Kernel(UnplacedShard(0))"},
      {"a copy no routine fits",
       [](SmallProgram& f) { f.builder_.program.local_copies[0].bytes = 7; },
       "InvalidLocalCopy { tile: 0, source_shard: LowShardId(1), source_offset: 0, destination_shard: LowShardId(0), "
       "destination_offset: 512, bytes: 7 }"},
      {"a missing row of a scheduled tile fails at construction",
       [](SmallProgram& f) { f.phases_[0].incoming_bases.pop_back(); },
       "MissingExchangeRow(1)"},
  };
  for (const Case& c : cases) {
    SmallProgram fixture;
    c.change(fixture);
    EXPECT_EQ(error_text(fixture.lower(0)), c.error) << c.name;
  }

  // A copy's address failure names the source shard's tile, a missing
  // routine the work list's tile: here a copy on tile 0's list reads tile 1's
  // shard 2.
  SmallProgram fixture;
  // Both shards are placed, so the copy fails only for its size of 7 bytes, and the error names
  // tile 0, whose work list holds the copy.
  fixture.builder_.program.local_copies[0] = contiguous(2, 0, 0, 0, 7);
  EXPECT_EQ(error_text(fixture.lower(0)),
            "InvalidLocalCopy { tile: 0, source_shard: LowShardId(2), source_offset: 0, destination_shard: "
            "LowShardId(0), destination_offset: 0, bytes: 7 }");
  // Once the source shard has no address, the address failure is reported ahead of the size
  // failure and names tile 1, the source shard's tile.
  fixture.placement_.shard_addresses.erase(shard(2));
  EXPECT_EQ(error_text(fixture.lower(0)),
            "InvalidLocalCopy { tile: 1, source_shard: LowShardId(2), source_offset: 0, destination_shard: "
            "LowShardId(0), destination_offset: 0, bytes: 7 }");
}

TEST(TileProgramLowering, SharedRowsRestoreEachPhasesAddressesAndFillerTilesIdle) {
  // Two tiles, three phases; tile 0's rows of phases 0 and 2 hold non-zero
  // addresses at words 0 and 2 and differ only there.
  ProgramBuilder builder(2);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    builder.program.tiles[tile].work = {ProgramBuilder::exchange(0), ProgramBuilder::exchange(1),
                                        ProgramBuilder::exchange(2)};
  }
  // Rows are placed phase by phase: phase 0 brings the shared row, its offsets and its own values;
  // phase 1 brings its idle row at 0x4D020; phase 2 then only adds its values row at 0x4D024.
  const std::vector<PhysicalExchangePhase> phases{
      physical(0, {{{send(0x100), OTHER, receive(0x200), RET}}, {{receive(0x100), RET}}}),
      physical(1, {inactive(), inactive()}),
      physical(2, {{{send(0x300), OTHER, receive(0x400), RET}}, {{receive(0x300), RET}}}),
  };
  // No shards exist, so an empty placement suffices.
  const place::Placement placement;
  const kernel::KernelBuildPlan plan = plan_of(builder.program);
  // Four execution tiles, so tiles 2 and 3 are fillers.
  const auto lowering = tile::TileProgramLowering::create(builder.program, placement, phases, plan, 0x4D000, 4);
  ASSERT_TRUE(lowering.has_value()) << debug_text(lowering.error());

  const auto tile0 = lowering->lower_tile(0);
  ASSERT_TRUE(tile0.has_value());
  const PlacedExchangeRow shared = row(0x4D000, {send(0), OTHER, receive(0), RET});
  const PlacedExchangeRow offsets = row(0x4D010, {0, 8});
  EXPECT_EQ(tile0->steps,
            (std::vector<TileStep>{
                exchange_step(true, 0, shared, ExchangeSetupPatch{offsets, row(0x4D018, {send(0x100), receive(0x200)})}),
                exchange_step(false, 0, row(0x4D020, {RET})),
                exchange_step(true, 0, shared, ExchangeSetupPatch{offsets, row(0x4D024, {send(0x300), receive(0x400)})}),
            }));

  for (const std::uint16_t filler : {std::uint16_t{2}, std::uint16_t{3}}) {
    const auto program = lowering->lower_tile(filler);
    ASSERT_TRUE(program.has_value());
    // A filler tile mirrors each of the three exchanges with the single idle row at the base.
    const TileStep idle = exchange_step(false, 0, row(0x4D000, {RET}));
    EXPECT_EQ(*program, (TileProgram{filler, {idle, idle, idle}}));
  }
}

// One tile with a repeat of three iterations over an iterated input whose
// members (shards 0 to 2) lie 0x400 apart from 0x60000; shard 3 is the body's
// argument, shard 4 a GELU output, shard 5 a copy target. The body:
//   Exchange 0 (a send patched per iteration), GELU 3 -> 4,
//   copy of 128 bytes from 3 + 64 into 5, copy of 2 bytes from 4 into 3.
struct RepeatProgram {
  // All six shards are on tile 0. Shard 3, the body's argument, is placed at the first member's
  // address, 0x60000. The body's GELU reads shard 3 and writes shard 4; its copies read shard 3 +
  // 64 into shard 5 and shard 4 into shard 3.
  RepeatProgram() : builder_(1) {
    for (int index = 0; index < 6; ++index) builder_.add_shard(0);
    low::TileWorkList body{0,
                           {ProgramBuilder::exchange(0), builder_.gelu(shard(3), shard(4)),
                            builder_.copy(contiguous(3, 64, 5, 0, 128)), builder_.copy(contiguous(4, 0, 3, 0, 2))}};
    builder_.program.tiles[0].work = {builder_.repeat(3, {iterated()}, std::move(body))};
    placement_.shard_addresses = {{shard(0), 0x60000}, {shard(1), 0x60400}, {shard(2), 0x60800},
                                  {shard(3), 0x60000}, {shard(4), 0x61000}, {shard(5), 0x61400}};
    // The send row's patch holds one value per iteration, three in all.
    phases_ = {physical(0, {{{send(0x10), RET}, true, 0, {patch(3)}}})};
  }

  // One iterated input: members shards 0 to 2, argument shard 3, a 0x400-byte stride and a last
  // field of 4.
  static low::RepeatIterated iterated() { return low::RepeatIterated{{shard(0), shard(1), shard(2)}, shard(3), 0x400, 4}; }
  // The first three values differ. resize keeps the first two for 2, or appends send(0x10) for 4,
  // so a count that does not match the iterations can be tried.
  static ExchangeRowPatch patch(std::size_t values) {
    Words words{send(0x10), send(0x90), send(0x110)};
    words.resize(values, send(0x10));
    return ExchangeRowPatch{0, words};
  }

  // The fixture's only repeat run, for cases to edit in place.
  low::RepeatRun& repeat() { return builder_.program.repeat_runs[0]; }

  // Defaults to the scheduled tile 0 with one execution tile. Calling (1, 2) lowers a filler tile
  // instead.
  std::expected<TileProgram, TileLoweringError> lower(std::uint16_t tile = 0, std::uint16_t execution = 1) {
    return lower_one(builder_.program, placement_, phases_, tile, execution);
  }

  ProgramBuilder builder_;
  place::Placement placement_;
  std::vector<PhysicalExchangePhase> phases_;
};

class RepeatLowering : public ::testing::Test, public RepeatProgram {};

TEST_F(RepeatLowering, AddressesIteratedArgumentsThroughTheRepeatPointer) {
  const auto program = lower();
  ASSERT_TRUE(program.has_value()) << debug_text(program.error());
  // Every reference to shard 3 in the body goes through repeat pointer 0 plus an offset. Shards
  // outside the iteration keep absolute addresses. The exchange step carries its patch, with the
  // three values at 0x4D008, after the 8-byte row.
  const std::vector<TileStep> body{
      exchange_step(true, 0, row(0x4D000, {send(0x10), RET}), std::nullopt,
                    {ExchangePatch{0, row(0x4D008, {send(0x10), send(0x90), send(0x110)})}}),
      compute("pavo_stack_gelu_exact_f16", absolute(0x61000), pointer(0, 0), {512}),
      // The copy reads the current member, 64 bytes in, not the first one.
      compute("pavo_stack_copy_u64", absolute(0x61400), pointer(0, 64), {2, 4}),
      compute("pavo_stack_static_copy_u16", pointer(0, 0), absolute(0x61000), {1}),
  };
  // The pointer holds the first member's address and the stride, so iteration i reads 0x60000 + i
  // × 0x400.
  EXPECT_EQ(*program,
            (TileProgram{0, {RepeatStep{3, {RepeatPointer{0x60000, 0x400}}, body, StepProfile{}}}}));

  // A filler tile mirrors the repeat without pointers.
  const auto filler = lower(1, 2);
  ASSERT_TRUE(filler.has_value());
  EXPECT_EQ(*filler, (TileProgram{1,
                                  {RepeatStep{3, {}, {exchange_step(false, 0, row(0x4D000, {RET}))}, StepProfile{}}}}));
}

TEST_F(RepeatLowering, ChecksTheIteratedInputsAndPatches) {
  struct Case {
    const char* name;
    void (*change)(RepeatProgram&);
    std::string error;
  };
  // Members must all be placed and lie at the first member's address plus multiples of the stride.
  // The stride must be a multiple of 4. A patch must hold exactly one value per iteration, and a
  // repeat body may not hold another repeat. Each failure is InvalidRepeat, except for the nested
  // repeat.
  const std::vector<Case> cases{
      {"an input without members", [](RepeatProgram& f) { f.repeat().iterated[0].inputs.clear(); }, "InvalidRepeat"},
      {"an unplaced first member", [](RepeatProgram& f) { f.placement_.shard_addresses.erase(shard(0)); },
       "InvalidRepeat"},
      {"an unplaced later member", [](RepeatProgram& f) { f.placement_.shard_addresses.erase(shard(2)); },
       "InvalidRepeat"},
      {"a member off the stride", [](RepeatProgram& f) { f.placement_.shard_addresses[shard(1)] = 0x60404; },
       "InvalidRepeat"},
      {"members at a stride that is not a multiple of 4",
       [](RepeatProgram& f) {
         f.repeat().iterated[0].stride_bytes = 6;
         f.placement_.shard_addresses[shard(1)] = 0x60006;
         f.placement_.shard_addresses[shard(2)] = 0x6000C;
       },
       "InvalidRepeat"},
      // Members whose stride would carry the last one past 32 bits lie
      // outside tile memory, which construction refuses first.
      {"a member address past 32 bits",
       [](RepeatProgram& f) {
         // 0xFFFFF800 + 2 × 0x400 would reach 2^32 for the third member. Shard 0 is refused first
         // as lying outside tile memory.
         f.placement_.shard_addresses[shard(0)] = 0xFFFFF800;
         f.placement_.shard_addresses[shard(1)] = 0xFFFFFC00;
       },
       "ShardOutsideMemory { shard: LowShardId(0), address: 4294965248 }"},
      {"a patch with fewer values than iterations", [](RepeatProgram& f) { f.phases_[0].repeat_patches[0] = {patch(2)}; },
       "InvalidRepeat"},
      {"a patch with more values than iterations", [](RepeatProgram& f) { f.phases_[0].repeat_patches[0] = {patch(4)}; },
       "InvalidRepeat"},
      {"a repeat in the body",
       [](RepeatProgram& f) {
         const low::TileWork inner = f.builder_.repeat(1, {}, low::TileWorkList{0, {ProgramBuilder::exchange(0)}});
         f.repeat().body.work.push_back(inner);
       },
       "NestedRepeat"},
  };
  for (const Case& c : cases) {
    RepeatProgram fixture;
    c.change(fixture);
    EXPECT_EQ(error_text(fixture.lower()), c.error) << c.name;
  }

  // A single member needs only its address and a stride that is a multiple of 4.
  RepeatProgram single;
  // With one member there is no spacing to check, so even a 0x10000 stride is accepted.
  single.repeat().iterated[0].inputs.resize(1);
  single.repeat().iterated[0].stride_bytes = 0x10000;
  EXPECT_TRUE(single.lower().has_value());
}

TEST_F(RepeatLowering, PointerIndexesFitSixteenBits) {
  // 65537 inputs with one member each: the last one's index is 65536.
  repeat().iterated.assign(65537, low::RepeatIterated{{shard(0)}, shard(3), 0x400, 4});
  EXPECT_EQ(error_text(lower()), "Overflow");
  // 65536 inputs use indexes 0 to 65535, and every one gets a pointer.
  repeat().iterated.resize(65536);
  const auto program = lower();
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->steps.front().get_if<RepeatStep>()->iterated_pointers.size(), 65536U);
}

TEST_F(RepeatLowering, FillerTilesMirrorNestedRepeats) {
  // The inner repeat and a checkpoint make the scheduled tile's body invalid, but a filler tile
  // still mirrors both, with idle exchanges inside the inner repeat of 2.
  const low::TileWork inner = builder_.repeat(2, {}, low::TileWorkList{0, {ProgramBuilder::exchange(0)}});
  repeat().body.work.push_back(inner);
  repeat().body.work.push_back(ProgramBuilder::checkpoint(3, 0));
  EXPECT_EQ(error_text(lower()), "NestedRepeat");

  const auto filler = lower(1, 2);
  ASSERT_TRUE(filler.has_value()) << debug_text(filler.error());
  const TileStep idle = exchange_step(false, 0, row(0x4D000, {RET}));
  const RepeatStep nested{2, {}, {idle}, StepProfile{}};
  EXPECT_EQ(*filler, (TileProgram{1,
                                  {RepeatStep{3, {}, {idle, nested, CheckpointStep{3, 0, StepProfile{}}},
                                              StepProfile{}}}}));
}

// ---- lowered programs through emission --------------------------------------------------

// Every runtime routine, copy routine and the GELU kernel, above the data.
SymbolTable emission_symbols() {
  SymbolTable symbols;
  std::uint32_t address = 0x4C000;
  for (const std::string_view name : RUNTIME_ROUTINES) {
    symbols[std::string(name)] = address;
    address += 0x100;
  }
  symbols["pavo_stack_gelu_exact_f16"] = address;
  return symbols;
}

// A lowering error carries the prefix "lowering: " so it cannot be mistaken for an emission error.
// A program that emits gives "<ok>".
std::string emission_text(const std::expected<TileProgram, TileLoweringError>& program) {
  if (!program) return "lowering: " + debug_text(program.error());
  CodegenOptions options;
  options.code_address = 0x4C000;
  const auto generated = emit(*program, emission_symbols(), HostProgram{}, options);
  return generated ? std::string("<ok>") : debug_text(generated.error());
}

TEST(LoweredTilePrograms, PassValidationAndEmit) {
  SmallProgram small;
  // Every tile of both fixtures, filler tiles included, must get through emission.
  for (std::uint16_t tile = 0; tile < 3; ++tile) EXPECT_EQ(emission_text(small.lower(tile, 3)), "<ok>") << tile;
  RepeatProgram repeat;
  for (std::uint16_t tile = 0; tile < 2; ++tile) EXPECT_EQ(emission_text(repeat.lower(tile, 2)), "<ok>") << tile;

  // The shared row, its offsets row and each phase's values row are handed
  // out with the code.
  ProgramBuilder builder(1);
  builder.program.tiles[0].work = {ProgramBuilder::exchange(0), ProgramBuilder::exchange(1)};
  const std::vector<PhysicalExchangePhase> phases{physical(0, {{{send(0x100), receive(0x200), RET}}}),
                                                  physical(1, {{{send(0x300), receive(0x400), RET}}})};
  // No shards, so an empty placement is enough.
  const auto program = lower_one(builder.program, place::Placement{}, phases, 0, 1);
  ASSERT_TRUE(program.has_value());
  CodegenOptions options;
  options.code_address = 0x4C000;
  const auto generated = emit(*program, emission_symbols(), HostProgram{}, options);
  ASSERT_TRUE(generated.has_value()) << debug_text(generated.error());
  // The shared row takes 12 bytes at 0x4D000. Its offsets row at 0x4D00C holds byte positions 0
  // and 4 of the send and receive words. The two phases' values rows, 8 bytes each, follow at
  // 0x4D014 and 0x4D01C.
  EXPECT_EQ(generated->exchange_rows,
            (std::vector<PlacedExchangeRow>{row(0x4D000, {send(0), receive(0), RET}), row(0x4D00C, {0, 4}),
                                            row(0x4D014, {send(0x100), receive(0x200)}),
                                            row(0x4D01C, {send(0x300), receive(0x400)})}));
}

}  // namespace
