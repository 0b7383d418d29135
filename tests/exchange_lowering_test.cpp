/*
 * Lowers hand-built and compiled low-level programs to per-tile physical exchange programs and
 * checks the rows, timings, refusals and diagnostic events that come out. PlacedProgram is the
 * central helper. It puts shards on tiles, gives them addresses in a Placement, adds phases over
 * views of those shards and repeat runs that bind arguments, and then lowers the whole against the
 * one shared topology from k480(). The expected rows are built directly through pavo_exchange, the
 * library that lowering also uses, and the results are compared word for word. The append_transfer
 * and PhaseDiagnostics helpers are also tested on their own. Seeded random programs check
 * invariants that hold for every phase. Small graphs are compiled end to end so the delivery model
 * can confirm that each physical phase writes exactly the bytes its logical transfers describe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixtures/exchange_delivery.hpp"
#include "exchange/tile_builder_table.hpp"
#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/exchange/exchange.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_exchange/pavo_exchange.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::exchange {
// Readable failure output.
void PrintTo(const ExchangeLoweringError& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
// gtest finds PrintTo by argument-dependent lookup, so these overloads must sit in the namespace
// of the printed types. Without them, a failed EXPECT_EQ on an error, activity or patch would
// print raw bytes instead of debug_text.
void PrintTo(const ExchangeActivity& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
void PrintTo(const ExchangeRowPatch& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
}  // namespace pavo_codegen::exchange

namespace {

namespace diag = pavo_support::diag;
using namespace pavo_codegen;
using exchange::ChunkDestination;
using exchange::ExchangeActivity;
using exchange::ExchangeActivityKind;
using exchange::ExchangeLoweringError;
using exchange::ExchangeLoweringOptions;
using exchange::ExchangeRowPatch;
using exchange::PhaseDiagnostics;
using exchange::PhysicalExchangePhase;
using exchange::ScheduledTransfer;
using exchange::TileBuilders;
using low::LowShardId;
using low::ShardDefinition;
using low::ShardExtent;
using low::ShardView;
using mid::ElementOrder;
using mid::EngineOrder;
using Words = std::vector<std::uint32_t>;
using Phases = std::vector<PhysicalExchangePhase>;

// Every lowered per-tile program ends with this word. An idle tile's program is this word alone,
// as the empty-phase test and expect_executable_rows check.
constexpr std::uint32_t ROW_RETURN = 0x43A00000;
// Bits 3 to 20 of a send word hold the source's word address, which is the byte address divided by
// 4. The iterated-send test reads that field and rebuilds words by clearing it and or-ing in
// another address.
constexpr std::uint32_t SEND_ADDRESS_MASK = 0x3FFFFU << 3;

// The function-local static builds the topology once and shares it. Lowering, plans, builders and
// the delivery model all take it by reference, so it must outlive every call that uses it.
const pavo_exchange::Topology& k480() {
  static const pavo_exchange::Topology topology = pavo_exchange::Topology::k480();
  return topology;
}

// Every hand-built phase and repeat run gets this same provenance: no operation, no value and an
// operator-input reason. No test here checks its fields.
low::WorkProvenance provenance() {
  return low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}};
}

// A hand-built placed program: shards on tiles with their addresses, and
// exchange phases over views of them.
struct PlacedProgram {
  // Tests may edit the program directly after building it; the tile-topology failure case raises
  // tile_count this way.
  low::LowProgram program;
  // Only shard_addresses and the per-tile auxiliary ranges are filled. A shard with no entry in
  // shard_addresses counts as unplaced.
  place::Placement placement;

  // One empty work list and one auxiliary range per tile are added up front, so every tile-indexed
  // table has tile_count entries before any shard exists.
  explicit PlacedProgram(std::uint16_t tile_count) {
    program.tile_count = tile_count;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) program.tiles.push_back(low::TileWorkList{tile, {}});
    placement.tile_auxiliary_ranges.resize(tile_count);
  }

  // A shard of `shape` holding the whole tensor; placed at `address` unless none.
  LowShardId shard(std::uint16_t tile, std::vector<std::uint32_t> shape, std::optional<std::uint32_t> address,
                   ShardDefinition definition = ShardDefinition::Staging{},
                   ElementOrder order = ElementOrder::RowMajor(), mid::Precision precision = mid::Precision::F32()) {
    // Ids follow insertion order, so program.shards[id.index()] is this shard; whole() relies on
    // that.
    const LowShardId id = LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      // Each axis is taken whole: start 0, with both ends at the axis length. For example, shape
      // {2, 16} gives extents on axis 0 ending at 2 and on axis 1 ending at 16.
      extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
    }
    // A single replicated part, so the one shard holds the whole tensor in the chosen element
    // order and precision.
    mid::Layout layout{order, mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard};
    program.shards.push_back(low::LowShard{id, tile, mid::TensorType(shape, precision, std::move(layout)),
                                           std::move(extents), std::move(definition)});
    // Leaving the address empty is how the failure cases make a shard unplaced.
    if (address) placement.shard_addresses.emplace(id, *address);
    return id;
  }

  // Copies the shard's own extents, so the view covers every element.
  [[nodiscard]] ShardView whole(LowShardId id) const { return ShardView{id, program.shards[id.index()].extents}; }

  // The elements [start, end) of a one-axis shard.
  [[nodiscard]] static ShardView range(LowShardId id, std::uint32_t start, std::uint32_t end) {
    // Only axis 0 is described, and `end` serves as both logical and physical end. With F32
    // elements, range(id, 1, 5) starts 4 bytes into the shard.
    return ShardView{id, {ShardExtent{0, start, end, end}}};
  }

  void phase(std::vector<low::LogicalExchange> transfers) {
    // A phase's id is its position in exchange_phases. Lowering returns phases in that order, as
    // the random test checks.
    const auto id = low::ExchangePhaseId::from_index(static_cast<std::uint32_t>(program.exchange_phases.size()));
    program.exchange_phases.push_back(low::ExchangePhase{id, provenance(), std::move(transfers)});
  }

  // A repeat run binding `argument` to one input per iteration.
  void iterate(LowShardId argument, std::vector<LowShardId> inputs) {
    // The trip count equals the number of inputs, so each iteration binds exactly one input to
    // `argument`.
    const auto count = static_cast<std::uint32_t>(inputs.size());
    // Only the iterated binding matters to lowering here. The other lists are empty and the
    // trailing work list is an empty one on tile 0.
    program.repeat_runs.push_back(low::RepeatRun{provenance(),
                                                 count,
                                                 {},
                                                 {},
                                                 {low::RepeatIterated{std::move(inputs), argument, 16, 4}},
                                                 low::TileWorkList{0, {}}});
  }

  // Const, so one PlacedProgram can be lowered many times, for example once with diagnostics on
  // and once with them off.
  [[nodiscard]] auto lower(ExchangeLoweringOptions options = {}) const {
    return exchange::lower_exchanges(program, placement, k480(), options);
  }
};

// Takes the builder by value because finish() consumes it. value() throws if finishing failed, and
// that fails the calling test.
Words finished(pavo_exchange::PlanProgramBuilder builder) { return std::move(builder).finish().value(); }

// The receive address fields (word addresses) of a program's timed receives.
std::multiset<std::uint32_t> receive_word_addresses(const Words& program) {
  std::multiset<std::uint32_t> addresses;
  for (const std::uint32_t word : program) {
    // Only delay-pic words count as timed receives, and their low 18 bits hold the word address,
    // so byte address 0x61000 shows up as 0x18400. The multiset keeps duplicates, so two receives
    // at one address count twice.
    if (pavo_exchange::is_delay_pic_word(word)) addresses.insert(word & 0x3FFFF);
  }
  return addresses;
}

// Returns "<missing>" for an absent field, so a missing field fails the comparison with a readable
// value instead of dereferencing null.
std::string field_value(const diag::Event& event, const std::string& name) {
  const std::string* value = event.find(name);
  return value ? *value : "<missing>";
}

// ---------------------------------------------------------------------------
// Whole phases

TEST(ExchangeLowering, APhaseWithoutTransfersLeavesEveryTileInactive) {
  // Three tiles and one phase with no transfers: every tile should get the bare return word, base
  // 0, zero event cycles and no activities.
  PlacedProgram placed(3);
  placed.phase({});
  // The collector is installed for this scope, so any event that lowering emits lands in
  // collector.events. An empty phase is expected to emit none.
  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);

  const auto phases = placed.lower();
  ASSERT_TRUE(phases.has_value());
  ASSERT_EQ(phases->size(), 1U);
  const PhysicalExchangePhase& phase = phases->front();
  EXPECT_EQ(phase.id, low::ExchangePhaseId::from_index(0));
  EXPECT_EQ(phase.active, std::vector<bool>(3, false));
  EXPECT_EQ(phase.programs, std::vector<Words>(3, Words{ROW_RETURN}));
  EXPECT_EQ(phase.incoming_bases, Words(3, 0));
  EXPECT_EQ(phase.tile_event_cycles, Words(3, 0));
  EXPECT_EQ(phase.event_cycles, 0U);
  EXPECT_EQ(phase.activities, std::vector<std::vector<ExchangeActivity>>(3));
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(3));
  EXPECT_TRUE(collector.events.empty());

  // A program with no phases lowers to an empty list, not to an error.
  PlacedProgram none(2);
  EXPECT_EQ(none.lower().value(), Phases{});
}

TEST(ExchangeLowering, ALoneChunkIsPointToPointAtItsTilesIncomingBase) {
  PlacedProgram placed(3);
  const LowShardId source = placed.shard(0, {4}, 0x60000);
  const LowShardId destination = placed.shard(1, {4}, 0x61000);
  placed.phase({{placed.whole(source), {placed.whole(destination)}}});
  const PhysicalExchangePhase phase = placed.lower().value().front();

  // The rows the exchange library builds for this chunk, merged at cycle 0.
  const pavo_exchange::Plan plan = k480().point_to_point(0, 1, 4).value();
  // The sender row is patched with the source address after planning. The receiver is finalized
  // against the physical form of sending tile 0, as a point-to-point receive needs.
  pavo_exchange::ExchangeRow sender = plan.sender;
  ASSERT_TRUE(pavo_exchange::patch_sender_address(sender, 0x60000).has_value());
  const pavo_exchange::ExchangeRow receiver =
      pavo_exchange::finalize_point_receiver(plan.receiver, k480().physical(0).value()).value();
  pavo_exchange::PlanProgramBuilder sending;
  pavo_exchange::PlanProgramBuilder receiving;
  // Both rows are placed at cycle 0. With a single chunk nothing has to wait, so the lowered
  // programs must equal these builders' words exactly.
  ASSERT_TRUE(sending.append_scheduled_row_at(sender, 0).has_value());
  ASSERT_TRUE(receiving.append_scheduled_row_at(receiver, 0).has_value());
  const std::uint32_t sender_end = sending.event_cycles();
  const std::uint32_t receiver_end = receiving.event_cycles();

  // Tile 2 takes no part and keeps only the return word.
  EXPECT_EQ(phase.programs, (std::vector<Words>{finished(sending), finished(receiving), {ROW_RETURN}}));
  // Tile 1 receives exactly one chunk, so its incoming base is the destination address and its
  // receive word carries address 0. Tiles that only send keep base 0.
  EXPECT_EQ(phase.incoming_bases, (Words{0, 0x61000, 0}));
  EXPECT_EQ(phase.active, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(phase.tile_event_cycles, (Words{sender_end, receiver_end, 0}));
  // The phase lasts until its latest tile finishes.
  EXPECT_EQ(phase.event_cycles, std::max(sender_end, receiver_end));
  EXPECT_EQ(phase.activities[0], (std::vector<ExchangeActivity>{{ExchangeActivityKind::Send, 0, sender_end}}));
  EXPECT_EQ(phase.activities[1],
            (std::vector<ExchangeActivity>{{ExchangeActivityKind::Receive, 0, receiver_end}}));
  // A point-to-point receive carries no address of its own.
  EXPECT_EQ(receive_word_addresses(phase.programs[1]), (std::multiset<std::uint32_t>{0}));
}

TEST(ExchangeLowering, ATileReceivingTwoChunksHasBaseZeroAndMulticastsWithAddresses) {
  PlacedProgram placed(3);
  const LowShardId first = placed.shard(0, {4}, 0x60000);
  // Both sources use 0x60000 on different tiles, and lowering accepts that.
  const LowShardId second = placed.shard(2, {8}, 0x60000);
  const LowShardId into_first = placed.shard(1, {4}, 0x61000);
  const LowShardId into_second = placed.shard(1, {8}, 0x62000);
  placed.phase({{placed.whole(first), {placed.whole(into_first)}},
                {placed.whole(second), {placed.whole(into_second)}}});
  const PhysicalExchangePhase phase = placed.lower().value().front();

  // With two chunks arriving, tile 1 has no single base, so its base is 0. Each receive word then
  // carries its full word address: 0x61000 / 4 = 0x18400 and 0x62000 / 4 = 0x18800.
  EXPECT_EQ(phase.incoming_bases, (Words{0, 0, 0}));
  EXPECT_EQ(receive_word_addresses(phase.programs[1]), (std::multiset<std::uint32_t>{0x61000 / 4, 0x62000 / 4}));
  ASSERT_EQ(phase.activities[1].size(), 2U);
  // The two receives share tile 1, so the second starts after the first ends.
  EXPECT_LT(phase.activities[1][0].end_cycle, phase.activities[1][1].start_cycle);
}

TEST(ExchangeLowering, ReceiveCountsAreTakenAfterCoalescing) {
  // Two transfers whose chunks continue each other on both tiles merge into
  // one chunk: tile 1 then receives exactly one chunk, point-to-point.
  PlacedProgram placed(2);
  const LowShardId source = placed.shard(0, {8}, 0x60000);
  const LowShardId destination = placed.shard(1, {8}, 0x70000);
  // Elements [0,4) and [4,8) are 16 bytes each. The source pieces 0x60000–0x6000F and
  // 0x60010–0x6001F are contiguous, and so are the destination pieces, so the two transfers merge
  // into one 8-word chunk.
  placed.phase({{PlacedProgram::range(source, 0, 4), {PlacedProgram::range(destination, 0, 4)}},
                {PlacedProgram::range(source, 4, 8), {PlacedProgram::range(destination, 4, 8)}}});
  const PhysicalExchangePhase phase = placed.lower().value().front();
  // If receives were counted before merging, tile 1 would see two of them and get base 0 instead.
  EXPECT_EQ(phase.incoming_bases, (Words{0, 0x70000}));
  EXPECT_EQ(phase.activities[1].size(), 1U);
  EXPECT_EQ(receive_word_addresses(phase.programs[1]), (std::multiset<std::uint32_t>{0}));
}

TEST(ExchangeLowering, ATransferPastTheWordLimitBecomesTwoChunksIssuedBackToBack) {
  PlacedProgram placed(2);
  const std::uint32_t elements = pavo_exchange::MAX_TRANSFER_WORDS + 2;  // 4148 x 4 + 8 bytes of F32
  const LowShardId source = placed.shard(0, {elements}, 0x60000);
  const LowShardId destination = placed.shard(1, {elements}, 0x70000);
  placed.phase({{placed.whole(source), {placed.whole(destination)}}});
  const PhysicalExchangePhase phase = placed.lower().value().front();

  const auto& sends = phase.activities[0];
  const auto& receives = phase.activities[1];
  ASSERT_EQ(sends.size(), 2U);
  ASSERT_EQ(receives.size(), 2U);
  EXPECT_EQ(sends[0].start_cycle, 0U);
  EXPECT_EQ(receives[0].start_cycle, 0U);
  // Each chunk ends at the later of its send end and its receive end.
  const std::uint32_t first_end = std::max(sends[0].end_cycle, receives[0].end_cycle);
  // The second chunk starts on both tiles one cycle after the first chunk has fully ended.
  EXPECT_EQ(receives[1].start_cycle, first_end + 1);
  EXPECT_EQ(sends[1].start_cycle, first_end + 1);
  // A 4148-word receive row advances 57 + phase + words after its mux word,
  // a 2-word one far less: the first chunk is the full one.
  EXPECT_GT(receives[0].end_cycle - receives[0].start_cycle, 4148U);
  EXPECT_LT(receives[1].end_cycle - receives[1].start_cycle, 4148U);
  // Tile 1 receives two chunks: no incoming base, both multicasts at their addresses.
  EXPECT_EQ(phase.incoming_bases[1], 0U);
  // The second receive lands at 0x70000 + 4 × 4148 = 0x740D0, which is word address 0x1D034.
  EXPECT_EQ(receive_word_addresses(phase.programs[1]),
            (std::multiset<std::uint32_t>{0x70000 / 4, (0x70000 + 4 * pavo_exchange::MAX_TRANSFER_WORDS) / 4}));
  // The chunks run back to back, so the phase ends with the second one.
  EXPECT_EQ(phase.event_cycles, std::max(sends[1].end_cycle, receives[1].end_cycle));
}

// The number of chunks a single transfer between two tiles is cut into.
std::size_t chunks_of_transfer(ElementOrder source_order, ElementOrder destination_order,
                               std::vector<std::uint32_t> shape) {
  // Only the element orders change between calls. Each chunk is one send activity on tile 0, so
  // counting those activities counts chunks.
  PlacedProgram placed(2);
  const LowShardId source = placed.shard(0, shape, 0x60000, ShardDefinition::Staging{}, source_order);
  const LowShardId destination = placed.shard(1, shape, 0x70000, ShardDefinition::Staging{}, destination_order);
  placed.phase({{placed.whole(source), {placed.whole(destination)}}});
  return placed.lower().value().front().activities[0].size();
}

TEST(ExchangeLowering, DifferentElementOrdersMoveInLogicalOrderEqualOnesInStorageOrder) {
  const ElementOrder row_major = ElementOrder::RowMajor();
  const ElementOrder left = ElementOrder::Engine(EngineOrder::Left());
  // 2 x 16 F32 in Left order: two panels of 8 columns. Row-major rows of 8
  // elements land at offsets 0, 64, 32, 96: four chunks that never merge.
  EXPECT_EQ(chunks_of_transfer(row_major, left, {2, 16}), 4U);
  // Equal orders let the bytes move as they lie in storage, so the whole shard is one contiguous
  // chunk.
  EXPECT_EQ(chunks_of_transfer(left, left, {2, 16}), 1U);
  EXPECT_EQ(chunks_of_transfer(row_major, row_major, {2, 16}), 1U);
  // The block of a blocked order is part of the order.
  const ElementOrder blocked_8 = ElementOrder::Engine(EngineOrder::RightBlocked(8));
  const ElementOrder blocked_16 = ElementOrder::Engine(EngineOrder::RightBlocked(16));
  // The same block size on both sides gives the same storage order, so one chunk.
  EXPECT_EQ(chunks_of_transfer(blocked_8, blocked_8, {32, 16}), 1U);
  // Blocks of 8 against blocks of 16 place elements at different offsets, so the transfer is cut
  // into several chunks.
  EXPECT_GT(chunks_of_transfer(blocked_8, blocked_16, {32, 16}), 1U);
}

TEST(ExchangeLowering, ASendFromAnIteratedArgumentIsPatchedPerIteration) {
  PlacedProgram placed(2);
  // The argument and member_0 share address 0x60000, so the word lowered from the argument already
  // equals iteration 0's patch value. The members sit 0x20 bytes apart.
  const LowShardId argument = placed.shard(0, {8}, 0x60000);
  const LowShardId member_0 = placed.shard(0, {8}, 0x60000);
  const LowShardId member_1 = placed.shard(0, {8}, 0x60020);
  const LowShardId member_2 = placed.shard(0, {8}, 0x60040);
  const LowShardId destination = placed.shard(1, {4}, 0x70000);
  placed.iterate(argument, {member_0, member_1, member_2});
  // A larger plain send from tile 0 goes first, so the iterated one is the
  // second send word of the tile's program.
  const LowShardId plain = placed.shard(0, {16}, 0x61000);
  const LowShardId plain_destination = placed.shard(1, {16}, 0x71000);
  // Elements 1 to 5 of the argument: source offset 4 bytes.
  placed.phase({{PlacedProgram::range(argument, 1, 5), {placed.whole(destination)}},
                {placed.whole(plain), {placed.whole(plain_destination)}}});
  const PhysicalExchangePhase phase = placed.lower().value().front();

  const Words& program = phase.programs[0];
  const std::vector<std::size_t> sends = pavo_exchange::sender_instruction_offsets(program);
  ASSERT_EQ(sends.size(), 2U);
  // The first send word addresses the plain source: 0x61000 / 4 in bits 3 to 20.
  EXPECT_EQ((program[sends[0]] & SEND_ADDRESS_MASK) >> 3, 0x61000U / 4);
  const std::uint32_t word = program[sends[1]];
  // Rebuilds the iterated send word with another source address and leaves every bit outside the
  // address field as it was lowered.
  const auto sending_from = [&](std::uint32_t address) { return (word & ~SEND_ADDRESS_MASK) | ((address / 4) << 3); };
  EXPECT_EQ(word, sending_from(0x60004));
  // One patch on tile 0, at the iterated send's word index. It lists that word once per iteration,
  // at each member's address plus the view's 4-byte offset: 0x60004, 0x60024 and 0x60044.
  EXPECT_EQ(phase.repeat_patches[0],
            (std::vector<ExchangeRowPatch>{{static_cast<std::uint32_t>(sends[1]),
                                            {sending_from(0x60004), sending_from(0x60024), sending_from(0x60044)}}}));
  // Tile 1 has no iterated send, so it gets no patch.
  EXPECT_TRUE(phase.repeat_patches[1].empty());

  // Repeat runs agreeing on the binding are accepted; disagreeing ones are not.
  PlacedProgram agreeing = placed;
  agreeing.iterate(argument, {member_0, member_1, member_2});
  EXPECT_TRUE(agreeing.lower().has_value());
}

// ---------------------------------------------------------------------------
// Failures, in the order the stage meets them

struct FailureCase {
  const char* name;
  // Fills a fresh three-tile PlacedProgram with the case's shards, phases and runs.
  std::function<void(PlacedProgram&)> build;
  std::optional<ExchangeLoweringError> expected;  // none: lowering succeeds
};

TEST(ExchangeLowering, FailuresAndTheirOrder) {
  // Several cases contain two possible errors and expect a particular one. That makes the order of
  // checks inside lowering part of what is tested.
  const std::vector<FailureCase> cases = {
      {"an Alias destination is refused even when its bytes match",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         const LowShardId target = p.shard(1, {4}, 0x70000);
         const LowShardId alias = p.shard(1, {4}, 0x70000, ShardDefinition::Alias{target});
         p.phase({{p.whole(source), {p.whole(alias)}}});
       },
       ExchangeLoweringError::InvalidDestination{}},
      {"destinations are checked in order: an unplaced one before a later Alias",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         const LowShardId target = p.shard(1, {4}, 0x70000);
         // This destination has no address, and it comes before the alias in the destination list.
         const LowShardId placed = p.shard(1, {4}, std::nullopt);
         const LowShardId alias = p.shard(1, {4}, std::nullopt, ShardDefinition::Alias{target});
         p.phase({{p.whole(source), {p.whole(placed), p.whole(alias)}}});
       },
       ExchangeLoweringError::UnplacedShard{}},
      {"an Alias destination ahead of an unplaced one is met first",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         const LowShardId target = p.shard(1, {4}, 0x70000);
         const LowShardId placed = p.shard(2, {4}, std::nullopt);
         const LowShardId alias = p.shard(1, {4}, std::nullopt, ShardDefinition::Alias{target});
         // Here the alias is listed first, so InvalidDestination is reported instead of the
         // unplaced destination on tile 2.
         p.phase({{p.whole(source), {p.whole(alias), p.whole(placed)}}});
       },
       ExchangeLoweringError::InvalidDestination{}},
      {"a WritableAlias destination is accepted",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         const LowShardId target = p.shard(1, {4}, 0x70000);
         // WritableAlias passes the destination check that a plain Alias with the same target
         // fails.
         const LowShardId alias = p.shard(1, {4}, 0x70000, ShardDefinition::WritableAlias{target});
         p.phase({{p.whole(source), {p.whole(alias)}}});
       },
       std::nullopt},
      {"an unplaced source",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, std::nullopt);
         // The destination is an Alias, yet UnplacedShard is reported, so the source's placement
         // is checked before the destination's kind.
         const LowShardId target = p.shard(1, {4}, 0x70000, ShardDefinition::Alias{source});
         p.phase({{p.whole(source), {p.whole(target)}}});
       },
       ExchangeLoweringError::UnplacedShard{}},
      {"a transfer without destinations",
       [](PlacedProgram& p) { p.phase({{p.whole(p.shard(0, {4}, 0x60000)), {}}}); },
       ExchangeLoweringError::SizeMismatch{}},
      {"a 16-byte destination for a 12-byte source",
       [](PlacedProgram& p) {
         p.phase({{p.whole(p.shard(0, {3}, 0x60000)), {p.whole(p.shard(1, {4}, 0x70000))}}});
       },
       ExchangeLoweringError::SizeMismatch{}},
      {"a source span at byte offset 2",
       [](PlacedProgram& p) {
         // Elements [1,3) of an F16 shard are 4 bytes, a whole word's worth, but they start in the
         // middle of a word.
         const LowShardId source =
             p.shard(0, {8}, 0x60000, ShardDefinition::Staging{}, ElementOrder::RowMajor(), mid::Precision::F16());
         const LowShardId destination =
             p.shard(1, {2}, 0x70000, ShardDefinition::Staging{}, ElementOrder::RowMajor(), mid::Precision::F16());
         p.phase({{PlacedProgram::range(source, 1, 3), {p.whole(destination)}}});
       },
       ExchangeLoweringError::UnalignedPayload{}},
      {"a span that is not a whole number of words",
       [](PlacedProgram& p) {
         // Three F16 elements are 6 bytes, a word and a half. The start is aligned, so only the
         // length breaks the word rule.
         const LowShardId source =
             p.shard(0, {3}, 0x60000, ShardDefinition::Staging{}, ElementOrder::RowMajor(), mid::Precision::F16());
         const LowShardId destination =
             p.shard(1, {3}, 0x70000, ShardDefinition::Staging{}, ElementOrder::RowMajor(), mid::Precision::F16());
         p.phase({{p.whole(source), {p.whole(destination)}}});
       },
       ExchangeLoweringError::UnalignedPayload{}},
      {"a view outside its shard",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         // The view reaches element 8 of a 4-element shard. The storage layer's InvalidView comes
         // back wrapped in ExchangeLoweringError.
         p.phase({{PlacedProgram::range(source, 0, 8), {p.whole(p.shard(1, {8}, 0x70000))}}});
       },
       ExchangeLoweringError(storage::StorageError::InvalidView{})},
      {"a destination address past 32 bits",
       [](PlacedProgram& p) {
         const LowShardId source = p.shard(0, {4}, 0x60000);
         // The view starts 16 bytes in, and 0xFFFFFFF0 + 16 = 0x100000000 is one past the 32-bit
         // range.
         const LowShardId destination = p.shard(1, {8}, 0xFFFFFFF0);
         p.phase({{p.whole(source), {PlacedProgram::range(destination, 4, 8)}}});
       },
       ExchangeLoweringError::Overflow{}},
      {"a source address the send word cannot hold",
       [](PlacedProgram& p) {
         // 0x100000 is word address 0x40000, one beyond the 18-bit field that SEND_ADDRESS_MASK
         // covers. The library's Address error carries the byte address.
         p.phase({{p.whole(p.shard(0, {4}, 0x100000)), {p.whole(p.shard(1, {4}, 0x70000))}}});
       },
       ExchangeLoweringError(pavo_exchange::ExchangeError::Address{0x100000})},
      {"a tile outside the topology",
       [](PlacedProgram& p) {
         // Raising tile_count lets the program hold a shard on tile K480_TILE_COUNT. The topology
         // then refuses that tile by its number.
         p.program.tile_count = pavo_exchange::K480_TILE_COUNT + 1;
         p.phase({{p.whole(p.shard(0, {4}, 0x60000)),
                   {p.whole(p.shard(pavo_exchange::K480_TILE_COUNT, {4}, 0x70000))}}});
       },
       ExchangeLoweringError(pavo_exchange::ExchangeError::Tile{pavo_exchange::K480_TILE_COUNT})},
      {"repeat runs binding one argument to different inputs, before any phase",
       [](PlacedProgram& p) {
         const LowShardId argument = p.shard(0, {4}, 0x60000);
         const LowShardId member = p.shard(0, {4}, 0x60000);
         const LowShardId other = p.shard(0, {4}, 0x60010);
         p.iterate(argument, {member, other});
         // The two runs disagree on the argument's inputs, and the phase's source is unplaced.
         // IncompatibleRepeatRows is still the error reported, so run bindings are checked before
         // any phase is lowered.
         p.iterate(argument, {member});
         p.phase({{p.whole(p.shard(0, {4}, std::nullopt)), {p.whole(p.shard(1, {4}, 0x70000))}}});
       },
       ExchangeLoweringError::IncompatibleRepeatRows{}},
      {"a patch whose first value differs from the program's word",
       [](PlacedProgram& p) {
         const LowShardId argument = p.shard(0, {4}, 0x60000);
         // The argument is at 0x60000 but iteration 0's input is at 0x60010, so the send word
         // lowered from the argument differs from the patch's first value.
         p.iterate(argument, {p.shard(0, {4}, 0x60010), p.shard(0, {4}, 0x60020)});
         p.phase({{p.whole(argument), {p.whole(p.shard(1, {4}, 0x70000))}}});
       },
       ExchangeLoweringError::IncompatibleRepeatRows{}},
      {"an unplaced iterated input",
       [](PlacedProgram& p) {
         const LowShardId argument = p.shard(0, {4}, 0x60000);
         // An iterated input with no address is refused in the same way as an unplaced source.
         p.iterate(argument, {p.shard(0, {4}, 0x60000), p.shard(0, {4}, std::nullopt)});
         p.phase({{p.whole(argument), {p.whole(p.shard(1, {4}, 0x70000))}}});
       },
       ExchangeLoweringError::UnplacedShard{}},
      {"an iterated input address past 32 bits",
       [](PlacedProgram& p) {
         const LowShardId argument = p.shard(0, {4}, 0x60000);
         // The view starts 8 bytes in, and 0xFFFFFFFC + 8 passes 32 bits. That happens only for
         // the second iteration's patch value.
         p.iterate(argument, {p.shard(0, {4}, 0x60000), p.shard(0, {4}, 0xFFFFFFFC)});
         p.phase({{PlacedProgram::range(argument, 2, 4), {p.whole(p.shard(1, {2}, 0x70000))}}});
       },
       ExchangeLoweringError::Overflow{}},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Three tiles are enough for every case; the topology case raises tile_count itself.
    PlacedProgram placed(3);
    row.build(placed);
    const auto result = placed.lower();
    if (row.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *row.expected);
    } else {
      // If lowering fails here, the error is printed instead of a bare false.
      EXPECT_TRUE(result.has_value()) << pavo_support::debug_text(result.error());
    }
  }
}

// debug_text shows each error by its variant path. Library and storage errors nest inside
// Exchange(...) and Storage(...), while lowering's own kinds print bare.
TEST(ExchangeLowering, ErrorsShowTheirStructuralForm) {
  EXPECT_EQ(pavo_support::debug_text(ExchangeLoweringError(pavo_exchange::ExchangeError::Count{0})),
            "Exchange(Count(0))");
  EXPECT_EQ(pavo_support::debug_text(ExchangeLoweringError(storage::StorageError::InvalidView{})),
            "Storage(InvalidView)");
  EXPECT_EQ(pavo_support::debug_text(ExchangeLoweringError(ExchangeLoweringError::IncompatibleRepeatRows{})),
            "IncompatibleRepeatRows");
}

// ---------------------------------------------------------------------------
// Events

TEST(ExchangeLowering, RepeatedDestinationsReportAPreparedLargePhase) {
  PlacedProgram placed(3);
  const LowShardId first = placed.shard(0, {4}, 0x60000);
  const LowShardId second = placed.shard(2, {4}, 0x60000);
  const LowShardId into = placed.shard(1, {4}, 0x70000);
  // An empty phase 0 goes first, so the reported phase field is 1.
  placed.phase({});
  // Both transfers write the same view of `into`, which gives maximum_identical_destinations 2.
  // The prepared event appears for this phase even though it has only two transfers.
  placed.phase({{placed.whole(first), {placed.whole(into)}}, {placed.whole(second), {placed.whole(into)}}});
  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);
  ASSERT_TRUE(placed.lower().has_value());

  const auto prepared = collector.with_message("prepared large physical exchange phase");
  ASSERT_EQ(prepared.size(), 1U);
  EXPECT_EQ(prepared[0].level, diag::Level::Info);
  EXPECT_EQ(prepared[0].target, "pavo_codegen::exchange");
  EXPECT_EQ(prepared[0].fields, (diag::Fields{{"phase", "1"}, {"transfers", "2"},
                                              {"maximum_identical_destinations", "2"}}));
  // This phase gets a prepared event but no finished one.
  EXPECT_TRUE(collector.with_message("finished large physical exchange phase").empty());
}

TEST(ExchangeLowering, AFinishedLargePhaseNamesTheLastTileWithTheLongestProgram) {
  // 1001 one-word chunks from separate shards, so none merge: two tiles swap
  // data both ways, so their programs are long.
  PlacedProgram placed(4);
  std::vector<low::LogicalExchange> transfers;
  for (std::uint32_t index = 0; index < 1001; ++index) {
    // Even indices send from tile 1 to tile 2, odd indices from tile 2 to tile 1. Tiles 0 and 3
    // stay idle.
    const std::uint16_t from = index % 2 == 0 ? 1 : 2;
    const std::uint16_t to = index % 2 == 0 ? 2 : 1;
    const LowShardId source = placed.shard(from, {1}, 0x60000 + 4 * index);
    const LowShardId destination = placed.shard(to, {1}, 0x70000 + 4 * index);
    transfers.push_back({placed.whole(source), {placed.whole(destination)}});
  }
  placed.phase(std::move(transfers));
  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);
  const PhysicalExchangePhase phase = placed.lower().value().front();

  std::size_t longest = 0;
  std::size_t tile = 0;
  for (std::size_t index = 0; index < phase.programs.size(); ++index) {
    // Using >= lets a later tile win a tie on length, matching the event's choice of the last tile
    // among the longest programs.
    if (phase.programs[index].size() >= longest) {
      longest = phase.programs[index].size();
      tile = index;
    }
  }
  // No two transfers share a destination here, so the prepared event for this phase comes with
  // 1001 transfers alone.
  EXPECT_EQ(collector.with_message("prepared large physical exchange phase").at(0).fields,
            (diag::Fields{{"phase", "0"}, {"transfers", "1001"}, {"maximum_identical_destinations", "1"}}));
  const auto finished_events = collector.with_message("finished large physical exchange phase");
  ASSERT_EQ(finished_events.size(), 1U);
  EXPECT_EQ(finished_events[0].fields,
            (diag::Fields{{"phase", "0"},
                          {"tile", std::to_string(tile)},
                          {"row_words", std::to_string(longest)},
                          {"horizon", std::to_string(phase.event_cycles)}}));
}

// ---------------------------------------------------------------------------
// Transfer assembly

TEST(TransferAssembly, TimingCoversEveryRowAndTheHorizonNeverDecreases) {
  // Tile 0 multicasts a 100-byte chunk at 0x60000 to three tiles, starting at cycle 10.
  const std::vector<ChunkDestination> destinations = {{1, 0x70000}, {2, 0x71000}, {3, 0x72000}};
  // Every base is 0, and each receive row is checked below to carry its destination's full word
  // address.
  const Words bases(4, 0);
  const std::vector<std::size_t> counts(4, 1);
  TileBuilders builders;
  std::uint32_t horizon = 0;
  // Places the chunk's sending and receiving rows into per-tile builders at its start cycle. It
  // returns each row's end and raises `horizon` to the chunk's end.
  const auto timing =
      exchange::append_transfer(k480(), bases, counts, ScheduledTransfer{0, destinations, 0x60000, 100, 10}, horizon,
                                builders);
  ASSERT_TRUE(timing.has_value());

  // This reference plan from the library is used only for its per-row event cycle counts.
  const pavo_exchange::MulticastPlan plan =
      k480().multicast(0, std::vector<std::uint16_t>{1, 2, 3}, 100, 0).value();
  // Every end is the start cycle, 10, plus that row's own event cycles.
  EXPECT_EQ(timing->sender_end, 10 + pavo_exchange::plan_event_cycles(plan.sender).value());
  ASSERT_EQ(timing->receiver_ends.size(), 3U);
  std::uint32_t end = timing->sender_end;
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(timing->receiver_ends[index], 10 + pavo_exchange::plan_event_cycles(plan.receivers[index]).value());
    end = std::max(end, timing->receiver_ends[index]);
    // Each receiving row carries its destination's address, on its own tile.
    const std::uint16_t tile = destinations[index].tile;
    EXPECT_EQ(receive_word_addresses(builders.at(tile).words()),
              (std::multiset<std::uint32_t>{destinations[index].address / 4}));
    EXPECT_EQ(builders.at(tile).event_cycles(), timing->receiver_ends[index]);
  }
  EXPECT_EQ(timing->end, end);
  EXPECT_EQ(horizon, end);
  // Builders now exist for tile 0 and the three receivers, four in all.
  EXPECT_EQ(builders.size(), 4U);

  // A later chunk that ends earlier than the horizon leaves it alone.
  std::uint32_t high = 1'000'000;
  TileBuilders fresh;
  ASSERT_TRUE(exchange::append_transfer(k480(), bases, counts, ScheduledTransfer{0, destinations, 0, 1, 0}, high,
                                        fresh)
                  .has_value());
  EXPECT_EQ(high, 1'000'000U);
}

// Lowering keeps its builders in a table by tile number, and one plan, list
// of tiles and timing reused from chunk to chunk; appending there must give
// the rows, timings, active tiles and refusals of the builders by map. Tile 2
// receives point to point, between multicasts of three and of one receiver.
TEST(TransferAssembly, TableOfBuildersMatchesTheMap) {
  // The destinations list tiles 1, 4 and 3 in that order, so they are not sorted by tile.
  const std::vector<ChunkDestination> three = {{1, 0x70000}, {4, 0x71000}, {3, 0x72000}};
  const std::vector<ChunkDestination> one = {{2, 0x70400}};
  const std::vector<ChunkDestination> back = {{0, 0x73000}};
  // Only tile 2 has a base, equal to the address of its one receive, 0x70400, so it receives point
  // to point.
  const Words bases{0, 0, 0x70400, 0, 0};
  const std::vector<std::size_t> counts{2, 2, 1, 2, 2};
  // The same six chunks go through both collections in order. They include a 0-byte chunk at cycle
  // 900, which the Refusals test shows append_transfer refusing, so the refusal branch is compared
  // as well.
  const std::vector<ScheduledTransfer> transfers{
      {0, three, 0x60000, 100, 10}, {3, one, 0x61000, 8, 0},   {2, back, 0x62000, 40, 500},
      {0, one, 0x60000, 0, 900},    {3, back, 0x61000, 8, 600}, {4, three, 0x60000, 1, 2000}};
  TileBuilders map;
  exchange::TileBuilderTable table(5);
  // The table variant's timing is read back from scratch.timing instead of from its return value.
  exchange::TransferScratch scratch;
  std::uint32_t map_horizon = 0;
  std::uint32_t table_horizon = 0;
  for (const ScheduledTransfer& transfer : transfers) {
    SCOPED_TRACE(pavo_support::debug_text(transfer));
    const auto by_map = exchange::append_transfer(k480(), bases, counts, transfer, map_horizon, map);
    const auto by_table = exchange::append_transfer(k480(), bases, counts, transfer, table_horizon, table, scratch);
    ASSERT_EQ(by_table.has_value(), by_map.has_value());
    if (by_map) {
      EXPECT_EQ(scratch.timing, *by_map);
    } else {
      EXPECT_EQ(by_table.error(), by_map.error());
    }
    EXPECT_EQ(table_horizon, map_horizon);
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
      // A tile is active in the table exactly when the map has a builder for it. Builders are
      // compared only for active tiles.
      ASSERT_EQ(table.active(tile), map.contains(tile)) << "tile " << tile;
      if (table.active(tile)) {
        EXPECT_EQ(table[tile], map.at(tile)) << "tile " << tile;
      }
    }
  }
}

TEST(TransferAssembly, Refusals) {
  const std::vector<ChunkDestination> one = {{1, 0x70000}};
  const Words bases(2, 0);
  const std::vector<std::size_t> counts(2, 2);
  std::uint32_t horizon = 0;

  TileBuilders builders;
  // A 0-byte chunk is refused as UnalignedPayload, and the refusal adds no builder.
  EXPECT_EQ(exchange::append_transfer(k480(), bases, counts, ScheduledTransfer{0, one, 0x60000, 0, 0}, horizon,
                                      builders)
                .error(),
            ExchangeLoweringError::UnalignedPayload{});
  EXPECT_TRUE(builders.empty());

  // A second chunk at the same cycle on the same tiles overlaps the first.
  ASSERT_TRUE(exchange::append_transfer(k480(), bases, counts, ScheduledTransfer{0, one, 0x60000, 8, 0}, horizon,
                                        builders)
                  .has_value());
  const auto overlapping =
      exchange::append_transfer(k480(), bases, counts, ScheduledTransfer{0, one, 0x60020, 8, 0}, horizon, builders);
  ASSERT_FALSE(overlapping.has_value());
  EXPECT_TRUE(overlapping.error().is<ExchangeLoweringError::Exchange>());

  // A receiving row ending past 32 bits is the library's row-offset error.
  const std::uint32_t sender_cycles =
      pavo_exchange::plan_event_cycles(k480().multicast(0, std::vector<std::uint16_t>{1}, 8, 0).value().sender)
          .value();
  TileBuilders late;
  const auto past =
      exchange::append_transfer(k480(), bases, counts,
                                ScheduledTransfer{0, one, 0x60000, 8, std::numeric_limits<std::uint32_t>::max() -
                                                                          sender_cycles},
                                horizon, late);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), ExchangeLoweringError(pavo_exchange::ExchangeError::schedule("exchange row offset overflow")));
}

// ---------------------------------------------------------------------------
// Scheduler diagnostics

struct DiagnosticsCase {
  const char* name;
  std::uint16_t tile_count;
  // Calls record(source tile, destination tiles, words, start, end, blocking tile) once per chunk
  // before the event is emitted.
  std::function<void(PhaseDiagnostics&)> record;
  std::uint32_t horizon;
  Words availability;
  // Only the named fields are checked; the rest of the event is ignored for that case.
  std::vector<std::pair<std::string, std::string>> expected;  // the fields checked, by name
};

TEST(PhaseDiagnostics, Emit) {
  const std::vector<DiagnosticsCase> cases = {
      {"a phase without chunks",
       2,
       [](PhaseDiagnostics&) {},
       0,
       {0, 0},
       {{"scheduled_chunks", "0"},
        {"role_word_lower_bound_cycles", "0"},
        {"critical_chain_length", "0"},
        {"critical_chain_tail", "[]"},
        {"busiest_tiles", "[]"},
        {"mean_final_padding_cycles", "0"},
        {"maximum_final_padding_cycles", "0"}}},
      {"equal largest ends: the chain starts from the later chunk",
       4,
       [](PhaseDiagnostics& d) {
         // Both chunks end at 50. The chain starts from chunk 1, and its blocking tile 2 had no
         // earlier chunk, so the chain has length 1. Tail tuples read (chunk, source, destination
         // count, words, start, end, blocking tile).
         d.record(0, std::vector<std::uint16_t>{1}, 5, 0, 50, 0);
         d.record(2, std::vector<std::uint16_t>{3}, 6, 0, 50, 2);
       },
       50,
       {50, 50, 50, 50},
       {{"critical_chain_length", "1"}, {"critical_chain_tail", "[(1, 2, 1, 6, 0, 50, 2)]"}}},
      {"a chain of 20 chunks reports its last 12",
       2,
       [](PhaseDiagnostics& d) {
         for (std::uint32_t index = 0; index < 20; ++index) {
           // Twenty back-to-back chunks all blocked on tile 0 form one chain of 20. Only chunks 8
           // to 19 appear in the tail.
           d.record(0, std::vector<std::uint16_t>{1}, 1, 10 * index, 10 * index + 9, 0);
         }
       },
       199,
       {199, 199},
       {{"critical_chain_length", "20"},
        {"critical_chain_tail",
         "[(8, 0, 1, 1, 80, 89, 0), (9, 0, 1, 1, 90, 99, 0), (10, 0, 1, 1, 100, 109, 0), "
         "(11, 0, 1, 1, 110, 119, 0), (12, 0, 1, 1, 120, 129, 0), (13, 0, 1, 1, 130, 139, 0), "
         "(14, 0, 1, 1, 140, 149, 0), (15, 0, 1, 1, 150, 159, 0), (16, 0, 1, 1, 160, 169, 0), "
         "(17, 0, 1, 1, 170, 179, 0), (18, 0, 1, 1, 180, 189, 0), (19, 0, 1, 1, 190, 199, 0)]"}}},
      {"nine equally busy tiles: the eight lowest, ascending",
       10,
       [](PhaseDiagnostics& d) {
         for (std::uint16_t tile = 0; tile < 9; ++tile) {
           // Each tile sends 10 words and receives 10, so the word bound is 20 and the excess is
           // 150 − 20 = 130. Busiest tuples read (tile, sends, receives, sent words, received
           // words, availability, builder end, padding). With no builders, every builder end is 0
           // and every padding is 150.
           d.record(tile, std::vector<std::uint16_t>{static_cast<std::uint16_t>((tile + 1) % 9)}, 10, 0, 100, tile);
         }
       },
       150,
       Words(10, 100),
       {{"busiest_tiles",
         "[(0, 1, 1, 10, 10, 100, 0, 150), (1, 1, 1, 10, 10, 100, 0, 150), (2, 1, 1, 10, 10, 100, 0, 150), "
         "(3, 1, 1, 10, 10, 100, 0, 150), (4, 1, 1, 10, 10, 100, 0, 150), (5, 1, 1, 10, 10, 100, 0, 150), "
         "(6, 1, 1, 10, 10, 100, 0, 150), (7, 1, 1, 10, 10, 100, 0, 150)]"},
        {"role_word_lower_bound_cycles", "20"},
        {"scheduler_excess_cycles", "130"},
        {"maximum_scheduled_wait_cycles", "100"}}},
      {"busiest tiles by words, then availability, then tile",
       4,
       [](PhaseDiagnostics& d) {
         d.record(0, std::vector<std::uint16_t>{1}, 10, 0, 60, 0);
         d.record(2, std::vector<std::uint16_t>{3}, 10, 0, 70, 2);
         // Tiles 2 and 3 each move 15 words and tie on availability 90, so tile number decides.
         // Tiles 1 and 0 each move 10 words, and the higher availability, 70, comes first.
         d.record(3, std::vector<std::uint16_t>{2}, 5, 71, 90, 3);
       },
       90,
       {60, 70, 90, 90},
       {{"busiest_tiles",
         "[(2, 1, 1, 10, 5, 90, 0, 90), (3, 1, 1, 5, 10, 90, 0, 90), (1, 0, 1, 0, 10, 70, 0, 90), "
         "(0, 1, 0, 10, 0, 60, 0, 90)]"}}},
      {"a multicast of 10 words to 3 tiles",
       4,
       [](PhaseDiagnostics& d) { d.record(0, std::vector<std::uint16_t>{1, 2, 3}, 10, 0, 80, 0); },
       80,
       {80, 80, 80, 80},
       {{"source_words", "10"},
        {"destination_words", "30"},
        {"multicast_chunks", "1"},
        {"maximum_fanout", "3"}}},
      {"the predecessor is read before the chunk updates its blocking tile",
       3,
       [](PhaseDiagnostics& d) {
         // Chunk 1 finds chunk 0 as the last chunk on tile 0 before it records itself there. Chunk
         // 2 then finds chunk 1 on tile 2, giving the chain 0, 1, 2.
         d.record(0, std::vector<std::uint16_t>{1}, 4, 0, 20, 0);
         d.record(0, std::vector<std::uint16_t>{2}, 4, 21, 40, 0);
         d.record(2, std::vector<std::uint16_t>{1}, 4, 41, 60, 2);
       },
       60,
       {40, 60, 60},
       {{"critical_chain_length", "3"},
        {"critical_chain_tail", "[(0, 0, 1, 4, 0, 20, 0), (1, 0, 1, 4, 21, 40, 0), (2, 2, 1, 4, 41, 60, 2)]"}}},
      {"a blocking tile that took part in nothing ends the chain",
       4,
       [](PhaseDiagnostics& d) {
         d.record(0, std::vector<std::uint16_t>{1}, 4, 0, 20, 0);
         // Chunk 1 is blocked by tile 3, which had no earlier chunk, so the chain stops at length
         // 1. Chunk 0 is unrelated.
         d.record(2, std::vector<std::uint16_t>{3}, 4, 0, 30, 3);
       },
       30,
       {20, 20, 30, 30},
       {{"critical_chain_length", "1"}, {"critical_chain_tail", "[(1, 2, 1, 4, 0, 30, 3)]"}}},
  };
  for (const DiagnosticsCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh PhaseDiagnostics per case, sized to its tile count. record runs before the collector
    // is installed, so only emit can raise the event.
    PhaseDiagnostics diagnostics(row.tile_count);
    row.record(diagnostics);
    diag::RecordingCollector collector;
    const diag::ScopedCollector scope(collector);
    // Phase 7 with an empty builder map, so every builder end is 0.
    diagnostics.emit(7, low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, row.horizon,
                     row.availability, TileBuilders{});
    ASSERT_EQ(collector.events.size(), 1U);
    for (const auto& [name, value] : row.expected) EXPECT_EQ(field_value(collector.events[0], name), value) << name;
  }
}

TEST(PhaseDiagnostics, TheEventCarriesItsSeventeenFieldsInOrder) {
  PhaseDiagnostics diagnostics(3);
  diagnostics.record(0, std::vector<std::uint16_t>{1, 2}, 10, 0, 200, 0);
  // conflict_slots is a public counter, set directly here and reported as given.
  diagnostics.conflict_slots = 1;
  // record credits the source with one send of 10 words and each destination with one receive of
  // 10 words.
  EXPECT_EQ(diagnostics.tiles[0], (exchange::TilePressure{1, 0, 10, 0, 0}));
  EXPECT_EQ(diagnostics.tiles[2], (exchange::TilePressure{0, 1, 0, 10, 0}));

  // Tile 0 ends at 150, tile 1 at 200; tile 2 has no builder.
  TileBuilders builders;
  const pavo_exchange::ExchangeRow row{pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION, pavo_exchange::delay(149),
                                       ROW_RETURN};
  ASSERT_TRUE(builders[0].append_scheduled_row_at(row, 0).has_value());
  // The same row placed at cycle 0 and at cycle 50 gives builder ends of 150 and 200.
  ASSERT_TRUE(builders[1].append_scheduled_row_at(row, 50).has_value());

  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);
  diagnostics.emit(4, low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, 200,
                   Words{200, 200, 200}, builders);
  ASSERT_EQ(collector.events.size(), 1U);
  const diag::Event& event = collector.events[0];
  EXPECT_EQ(event.level, diag::Level::Info);
  EXPECT_EQ(event.target, "pavo_codegen::exchange");
  EXPECT_EQ(event.message, "exchange scheduler diagnostics");
  // The word bound of 10 is the most words any tile sends plus receives, and the excess is 200 −
  // 10 = 190. Paddings of 50 and 0 on the two tiles with builders give mean 25 and maximum 50.
  // Tile 2, which has no builder, shows padding 200 among the busiest tiles but is left out of the
  // mean and the maximum.
  const diag::Fields expected = {
      {"phase", "4"},
      {"provenance", "WorkProvenance { operation: None, value: None, reason: Repeat }"},
      {"scheduled_chunks", "1"},
      {"multicast_chunks", "1"},
      {"maximum_fanout", "2"},
      {"conflict_slots", "1"},
      {"source_words", "10"},
      {"destination_words", "20"},
      {"role_word_lower_bound_cycles", "10"},
      {"scheduled_horizon_cycles", "200"},
      {"scheduler_excess_cycles", "190"},
      {"maximum_scheduled_wait_cycles", "190"},
      {"mean_final_padding_cycles", "25"},
      {"maximum_final_padding_cycles", "50"},
      {"critical_chain_length", "1"},
      {"critical_chain_tail", "[(0, 0, 2, 10, 0, 200, 0)]"},
      {"busiest_tiles", "[(0, 1, 0, 10, 0, 200, 150, 50), (1, 0, 1, 0, 10, 200, 200, 0), (2, 0, 1, 0, 10, 200, 0, 200)]"},
  };
  EXPECT_EQ(event.fields, expected);
}

TEST(ExchangeLowering, TheBlockingTileIsTheLatestEndpointAndTheLowestOnTies) {
  // Chunk 0 (8 words, 2 -> 1) goes first; both its tiles are idle, so tile 1
  // blocks it. Chunk 1 (4 words, 1 -> 2) finds both its tiles free at the
  // same cycle: tile 1 again, not its source tile first in endpoint order.
  PlacedProgram placed(3);
  const LowShardId large = placed.shard(2, {8}, 0x60000);
  const LowShardId into_large = placed.shard(1, {8}, 0x70000);
  const LowShardId small = placed.shard(1, {4}, 0x61000);
  const LowShardId into_small = placed.shard(2, {4}, 0x71000);
  // The 4-word chunk is listed first, yet the expected tail numbers the 8-word chunk as chunk 0.
  placed.phase({{placed.whole(small), {placed.whole(into_small)}}, {placed.whole(large), {placed.whole(into_large)}}});
  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);
  // Setting the option to true turns on the scheduler diagnostics event.
  const PhysicalExchangePhase phase = placed.lower(ExchangeLoweringOptions{true}).value().front();

  // Tiles 1 and 2 take part in both chunks, so activity k on each of them is chunk k.
  const auto end_of = [&](std::size_t chunk) {
    return std::max(phase.activities[1][chunk].end_cycle, phase.activities[2][chunk].end_cycle);
  };
  const std::uint32_t first_end = end_of(0);
  // Chunk 1 starts one cycle after chunk 0 ends, and both tuples name tile 1 as the blocking tile.
  const std::string tail = "[(0, 2, 1, 8, 0, " + std::to_string(first_end) + ", 1), (1, 1, 1, 4, " +
                           std::to_string(first_end + 1) + ", " + std::to_string(end_of(1)) + ", 1)]";
  const auto events = collector.with_message("exchange scheduler diagnostics");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(field_value(events[0], "critical_chain_tail"), tail);
  EXPECT_EQ(field_value(events[0], "conflict_slots"), "2");
}

// ---------------------------------------------------------------------------
// Random placed programs

// 2 to 8 tiles, 1 to 3 phases of up to 5 transfers; each transfer sends a
// whole [rows, 16] F32 shard in row-major or Left order to 1 to 3 other
// tiles, each destination in either order. Addresses come from a few slots,
// so transfers overlap in memory and the scheduler must order them.
PlacedProgram random_program(pavo_support::SeededRng& rng) {
  const std::uint16_t tile_count = rng.inclusive<std::uint16_t>(2, 8);
  PlacedProgram placed(tile_count);
  // Each shard draws its order separately, so transfers mix equal and differing orders.
  const auto order = [&rng] {
    return rng.boolean() ? ElementOrder::RowMajor() : ElementOrder::Engine(EngineOrder::Left());
  };
  // Eight slots 0x8000 bytes apart, from 0x60000 to 0x98000. A shard of at most 300 × 16 F32 is
  // 19200 bytes and fits in one slot, but shards on the same tile may share a slot.
  const auto address = [&rng] { return 0x60000 + 0x8000 * rng.inclusive<std::uint32_t>(0, 7); };
  const std::uint64_t phase_count = rng.inclusive<std::uint64_t>(1, 3);
  for (std::uint64_t phase = 0; phase < phase_count; ++phase) {
    std::vector<low::LogicalExchange> transfers;
    // Zero transfers is allowed, which gives empty phases.
    const std::uint64_t transfer_count = rng.inclusive<std::uint64_t>(0, 5);
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const std::uint32_t rows = rng.inclusive<std::uint32_t>(1, 300);
      const std::uint16_t source_tile = rng.range<std::uint16_t>(0, tile_count);
      const LowShardId source =
          placed.shard(source_tile, {rows, 16}, address(), ShardDefinition::Staging{}, order());
      low::LogicalExchange transfer{placed.whole(source), {}};
      const std::uint64_t wanted =
          rng.inclusive<std::uint64_t>(1, std::min<std::uint64_t>(3, tile_count - 1U));
      std::set<std::uint16_t> used{source_tile};
      while (transfer.destinations.size() < wanted) {
        const std::uint16_t tile = rng.range<std::uint16_t>(0, tile_count);
        // Draws again until it finds an unused tile, so destinations are distinct and never the
        // source tile.
        if (!used.insert(tile).second) continue;
        const LowShardId destination =
            placed.shard(tile, {rows, 16}, address(), ShardDefinition::ExchangeStaging{}, order());
        transfer.destinations.push_back(placed.whole(destination));
      }
      transfers.push_back(std::move(transfer));
    }
    placed.phase(std::move(transfers));
  }
  return placed;
}

// Checks the properties every lowered phase must have, whatever program produced it.
void expect_executable_rows(const PhysicalExchangePhase& phase, std::uint16_t tile_count) {
  // Every per-tile table has one entry per tile, whether the tile is active or not.
  ASSERT_EQ(phase.programs.size(), tile_count);
  ASSERT_EQ(phase.active.size(), tile_count);
  ASSERT_EQ(phase.incoming_bases.size(), tile_count);
  ASSERT_EQ(phase.tile_event_cycles.size(), tile_count);
  ASSERT_EQ(phase.activities.size(), tile_count);
  ASSERT_EQ(phase.repeat_patches.size(), tile_count);
  std::uint32_t latest = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    SCOPED_TRACE(tile);
    const Words& program = phase.programs[tile];
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program.back(), ROW_RETURN);
    // A lowered program must contain no SYNC_SUPERVISOR_INSTRUCTION word.
    EXPECT_EQ(std::count(program.begin(), program.end(), pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION), 0);
    // A tile is active exactly when its program holds more than the return word, and exactly when
    // it has some activity.
    EXPECT_EQ(phase.active[tile], program.size() > 1);
    EXPECT_EQ(phase.active[tile], !phase.activities[tile].empty());
    // Event cycles recomputed from the words must agree with the stored count for the tile.
    EXPECT_EQ(pavo_exchange::plan_event_cycles(program).value(), phase.tile_event_cycles[tile]);
    // A program is returned in the room reserved for it, of which at most a
    // quarter may go unused.
    EXPECT_LE(program.capacity() - program.size(), program.size() / 4);
    EXPECT_LE(phase.tile_event_cycles[tile], phase.event_cycles);
    latest = std::max(latest, phase.tile_event_cycles[tile]);
    const std::vector<ExchangeActivity>& activities = phase.activities[tile];
    // Each activity spans at least one cycle and ends within the phase. Consecutive activities on
    // a tile are strictly apart, so a tile never works on two chunks at once.
    for (std::size_t index = 0; index < activities.size(); ++index) {
      EXPECT_LT(activities[index].start_cycle, activities[index].end_cycle);
      EXPECT_LE(activities[index].end_cycle, phase.event_cycles);
      if (index > 0) {
        EXPECT_LT(activities[index - 1].end_cycle, activities[index].start_cycle);
      }
    }
    if (!activities.empty()) {
      // The tile's last activity ends exactly when its program's events end.
      EXPECT_EQ(activities.back().end_cycle, phase.tile_event_cycles[tile]);
    }
  }
  // The phase's event_cycles must equal the latest tile's end, not just bound it from above.
  EXPECT_EQ(latest, phase.event_cycles);
}

TEST(ExchangeLowering, RandomPlacedProgramsGiveOneExecutableRowPerTileAndPhase) {
  // A fixed tag seeds the generator, so every run draws the same 40 programs.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("xlow"));
  for (int random_case = 0; random_case < 40; ++random_case) {
    SCOPED_TRACE(random_case);
    const PlacedProgram placed = random_program(rng);
    const auto phases = placed.lower();
    ASSERT_TRUE(phases.has_value()) << pavo_support::debug_text(phases.error());
    // One physical phase per logical phase, in the same order.
    ASSERT_EQ(phases->size(), placed.program.exchange_phases.size());
    for (std::size_t index = 0; index < phases->size(); ++index) {
      EXPECT_EQ((*phases)[index].id, low::ExchangePhaseId::from_index(static_cast<std::uint32_t>(index)));
      expect_executable_rows((*phases)[index], placed.program.tile_count);
      // Transfers overlapping in memory still deliver as if made one after
      // another (checked on the first cases only, which keeps the file fast).
      if (random_case < 10) {
        EXPECT_EQ(
            exchange::delivery::phase_delivery_faults(placed.program, placed.placement, k480(), (*phases)[index]),
            std::vector<std::string>{});
      }
    }
  }
}

TEST(ExchangeLowering, DiagnosticsEmitOneEventPerPhaseAndChangeNothing) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("xdia"));
  for (int random_case = 0; random_case < 8; ++random_case) {
    SCOPED_TRACE(random_case);
    const PlacedProgram placed = random_program(rng);
    diag::RecordingCollector collector;
    const diag::ScopedCollector scope(collector);
    const auto without = placed.lower();
    // Without the option, no scheduler event is emitted even though a collector is installed.
    EXPECT_TRUE(collector.with_message("exchange scheduler diagnostics").empty());
    const auto with = placed.lower(ExchangeLoweringOptions{true});
    ASSERT_TRUE(with.has_value());
    // Turning diagnostics on must leave every lowered phase unchanged.
    EXPECT_EQ(with, without);
    const auto events = collector.with_message("exchange scheduler diagnostics");
    // One event per phase, with the phase field matching its index and the horizon matching the
    // phase's event cycles.
    ASSERT_EQ(events.size(), placed.program.exchange_phases.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
      EXPECT_EQ(field_value(events[index], "phase"), std::to_string(index));
      EXPECT_EQ(field_value(events[index], "scheduled_horizon_cycles"), std::to_string((*with)[index].event_cycles));
    }
  }
}

// ---------------------------------------------------------------------------
// What compiled phases deliver: small graphs carried through planning, tile
// lowering, placement and exchange lowering, every phase run on the fabric
// model and compared with its transfers.

// A graph and the configuration it is planned for.
struct Road {
  std::string name;
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

// A road's low-level program, placement and physical phases.
struct CompiledRoad {
  low::LowProgram program;
  place::Placement placement;
  Phases phases;
};

// Runs planning and tile lowering, then placement, then exchange lowering. A failed step records a
// test failure and leaves its field default, so callers see empty phases instead of crashing.
CompiledRoad compile(const Road& road) {
  CompiledRoad compiled;
  compiled.program = low::tests::plan_and_lower(road.graph, road.config).program;
  auto placement = place::place(compiled.program);
  EXPECT_TRUE(placement.has_value()) << pavo_support::debug_text(placement.error());
  if (placement) compiled.placement = std::move(*placement);
  auto phases = exchange::lower_exchanges(compiled.program, compiled.placement, k480(), {});
  EXPECT_TRUE(phases.has_value()) << pavo_support::debug_text(phases.error());
  if (phases) compiled.phases = std::move(*phases);
  return compiled;
}

Road product_road(std::uint16_t tiles, std::uint32_t rows, std::uint32_t columns) {
  low::tests::ProductGraph built = low::tests::product_graph({rows, 64}, {64, columns});
  // Input formats come from with_engine_inputs applied to the built product.
  mid::PipelineConfig config = low::tests::with_engine_inputs(mid::PipelineConfig(tiles), built);
  return {pavo_support::format_text("product {}x64x{} on {} tiles", rows, columns, tiles), std::move(built.graph),
          std::move(config)};
}

// F16 [rows, columns] in row-major order over `tiles` tiles: rows in
// `row_parts` parts of 1 row, columns in `column_parts` parts of 2.
mid::TensorFormat grid(std::uint16_t tiles, std::uint16_t row_parts, std::uint16_t column_parts) {
  return {mid::Precision::F16(),
          mid::Layout{
              mid::ElementOrder::RowMajor(),
              mid::TensorTiling{tiles,
                                1,
                                {mid::AxisTiling(mid::TensorAxis::FromEnd(2), row_parts, 1, mid::Padding::Reject),
                                 mid::AxisTiling(mid::TensorAxis::FromEnd(1), column_parts, 2, mid::Padding::Reject)}},
              mid::MemoryClass::Pavo21Standard}};
}

// The GELU of an input given split by rows over `tiles` tiles, computed on
// the input split by columns: each tile sends every other tile, per row, a
// piece of columns / (2 x tiles) words.
Road conversion_road(std::uint16_t tiles, std::uint32_t rows, std::uint32_t columns) {
  graph::ComputeGraph graph;
  const graph::ValueId input = graph.host_input("x", {rows, columns}).value();
  const graph::ValueId result = graph.gelu(input).value();
  EXPECT_TRUE(graph.set_outputs({result}).has_value());
  // The only GELU candidate takes column-split operands while the input arrives row-split.
  // Planning therefore needs a layout rearrangement phase, which the later tests look up by its
  // provenance.
  const mid::TensorFormat target = grid(tiles, 1, tiles);
  mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(input, grid(tiles, tiles, 1));
  config.operator_candidates = {mid::OperatorCandidate(mid::MidOperator::Gelu{}, {mid::OperandRequirement(target, 8)},
                                                       mid::OperandRequirement(target, 8))};
  return {pavo_support::format_text("GELU over a [{}, {}] conversion on {} tiles", rows, columns, tiles),
          std::move(graph), std::move(config)};
}

// A one-row bias added to every row, then the GELU of the sum.
Road pointwise_road(std::uint16_t tiles) {
  graph::ComputeGraph graph;
  const graph::ValueId bias = graph.host_input("bias", {1, 64}).value();
  // The tensor has four rows per tile under row sharding, while the bias is a single row.
  const graph::ValueId tensor = graph.host_input("tensor", {4u * tiles, 64}).value();
  const graph::ValueId sum = graph.add(bias, tensor).value();
  const graph::ValueId result = graph.gelu(sum).value();
  EXPECT_TRUE(graph.set_outputs({result}).has_value());
  const mid::TensorFormat rows{mid::Precision::F16(), mid::Layout::row_sharded(tiles)};
  return {"bias, addition and GELU", std::move(graph),
          mid::PipelineConfig(tiles).with_input(bias, rows).with_input(tensor, rows)};
}

Road attention_road(std::uint16_t tiles) {
  graph::ComputeGraph graph;
  const graph::ValueId query = graph.host_input("query", {2, 16u * tiles, 32}).value();
  const graph::ValueId key = graph.host_input("key", {2, 64, 32}).value();
  const graph::ValueId value = graph.host_input("value", {2, 64, 32}).value();
  const graph::ValueId result = graph.flash_attention(query, key, value).value();
  EXPECT_TRUE(graph.set_outputs({result}).has_value());
  const mid::TensorFormat rows{mid::Precision::F16(), mid::Layout::row_sharded(tiles)};
  return {"attention", std::move(graph),
          mid::PipelineConfig(tiles).with_input(query, rows).with_input(key, rows).with_input(value, rows)};
}

// A carried value multiplied by one weight per trip: the body's product
// exchanges the trip's weight.
Road repeat_road(std::uint16_t tiles, std::uint32_t trips) {
  graph::ComputeGraph graph;
  const graph::ValueId carried = graph.host_input("carried", {8u * tiles, 64}).value();
  std::vector<graph::ValueId> weights;
  // One 64 × 64 parameter per trip, named weight.0, weight.1 and so on. The sequence hands one of
  // them to each iteration as its iterated argument.
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    weights.push_back(graph.parameter(pavo_support::format_text("weight.{}", trip), {64, 64}).value());
  }
  const graph::ValueSequenceId sequence = graph.value_sequence("weights", weights).value();
  const std::vector<graph::ValueId> results =
      graph
          .repeat(trips, {carried}, {}, {sequence},
                  [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
                    // Each trip multiplies the carried value by that trip's weight. An error from
                    // gemm is returned as the region's failure.
                    auto next = region.gemm(arguments.carried.front(), arguments.iterated.front());
                    if (!next) return std::unexpected(next.error());
                    return std::vector<graph::ValueId>{*next};
                  })
          .value();
  EXPECT_TRUE(graph.set_outputs({results.front()}).has_value());
  const mid::TensorFormat rows{mid::Precision::F16(), mid::Layout::row_sharded(tiles)};
  mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(carried, rows);
  // insert_or_assign gives every weight the row-sharded format, replacing any earlier entry.
  for (const graph::ValueId weight : weights) config.inputs.insert_or_assign(weight, rows);
  return {"repeat of products", std::move(graph), std::move(config)};
}

TEST(ExchangeDelivery, EveryCompiledPhaseDeliversExactly) {
  std::vector<Road> roads;
  roads.push_back(product_road(2, 4, 64));
  roads.push_back(product_road(4, 32, 128));
  roads.push_back(product_road(8, 64, 192));
  roads.push_back(product_road(1472, 64, 2));  // all tiles run, 64 hold rows: small enough to stay fast
  roads.push_back(pointwise_road(4));
  roads.push_back(conversion_road(4, 8, 8));      // 1-word pieces
  roads.push_back(conversion_road(4, 4, 416));    // 52-word pieces
  roads.push_back(conversion_road(4, 4, 424));    // 53-word pieces
  roads.push_back(conversion_road(8, 8, 832));    // 52-word pieces on 8 tiles
  roads.push_back(conversion_road(2, 2, 16800));  // 4200-word pieces, cut at the word limit
  roads.push_back(attention_road(4));
  roads.push_back(repeat_road(4, 3));
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const CompiledRoad compiled = compile(road);
    EXPECT_FALSE(compiled.phases.empty());
    // Every phase of every road must deliver with no faults.
    for (const PhysicalExchangePhase& phase : compiled.phases) {
      SCOPED_TRACE(pavo_support::debug_text(phase.id));
      EXPECT_EQ(exchange::delivery::phase_delivery_faults(compiled.program, compiled.placement, k480(), phase),
                std::vector<std::string>{});
    }
  }
}

// The delivery model itself: a transfer whose destination view holds more
// or fewer bytes than its source view is reported, however the phase ran.
// The first transfer of three rows of eight given by rows over four tiles,
// converted to columns, sends row 0, columns 2 and 3 (4 bytes) from tile 0
// to tile 1.
TEST(ExchangeDelivery, ADestinationOfAnotherSizeThanItsSourceIsAFault) {
  struct Case {
    const char* name;
    std::size_t axis;
    std::uint32_t end;  // the destination view's new end on `axis`
    const char* fault;
  };
  const std::vector<Case> cases{
      {"rows 0 and 1", 0, 2, "transfer 0: a destination of 8 bytes on tile 1 for a source of 4 bytes"},
      {"column 2 alone", 1, 3, "transfer 0: a destination of 2 bytes on tile 1 for a source of 4 bytes"},
  };
  for (const Case& c : cases) {
    // Compiled again for each case, because each case edits the program.
    CompiledRoad compiled = compile(conversion_road(4, 3, 8));
    // The conversion phase is the one whose logical phase has LayoutRearrangement provenance.
    const auto conversion =
        std::find_if(compiled.phases.begin(), compiled.phases.end(), [&](const PhysicalExchangePhase& phase) {
          return compiled.program.exchange_phases[phase.id.index()]
              .provenance.reason.is<low::WorkReason::LayoutRearrangement>();
        });
    ASSERT_NE(conversion, compiled.phases.end());
    low::LogicalExchange& first = compiled.program.exchange_phases[conversion->id.index()].transfers.front();
    ASSERT_EQ(first.destinations.size(), 1U);
    // Setting the row end to 2 covers rows 0 and 1, giving 8 bytes. Setting the column end to 3
    // keeps a single F16 column, giving 2 bytes.
    low::ShardExtent& extent = first.destinations.front().extents.at(c.axis);
    extent.logical_end = c.end;
    extent.physical_end = c.end;
    // Only the logical program is edited and the physical phase stays as lowered, so the model
    // compares the edited views with what actually ran.
    const std::vector<std::string> faults =
        exchange::delivery::phase_delivery_faults(compiled.program, compiled.placement, k480(), *conversion);
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end())
        << c.name << ": " << pavo_support::debug_text(faults);
  }
}

// The former finishing rule: every one-cycle neutral mux teardown but the
// last folded into the word after it.
Words refolded(Words program) {
  // The last neutral teardown is kept. Each earlier one-cycle teardown is removed and its cycle
  // added to the next word's advance, so the total event cycles stay the same.
  const auto last = std::find_if(program.rbegin(), program.rend(), pavo_exchange::is_neutral_mux_teardown);
  if (last == program.rend()) return program;
  // Walks from just before the last teardown down to index 0. Erasing at p shifts only words
  // already visited, and p + 1 always exists.
  for (auto p = static_cast<std::size_t>(program.rend() - last) - 1; p-- > 0;) {
    if (!pavo_exchange::is_neutral_mux_teardown(program[p]) || pavo_exchange::instruction_advance(program[p]) != 1) {
      continue;
    }
    EXPECT_TRUE(
        pavo_exchange::set_instruction_advance(program[p + 1], pavo_exchange::instruction_advance(program[p + 1]) + 1)
            .has_value());
    program.erase(program.begin() + static_cast<std::ptrdiff_t>(p));
  }
  return program;
}

// Three rows of eight given over four tiles by rows (one tile holds none),
// converted to columns for a GELU: nine one-word transfers. With teardowns
// folded away, tile 3's mux still selects tile 1 when tile 1 sends its word
// for tile 0, and tile 3 stores that word over one it received.
TEST(ExchangeDelivery, AFoldedTeardownLetsATileTakeAWordMeantForAnother) {
  const CompiledRoad compiled = compile(conversion_road(4, 3, 8));
  const auto conversion =
      std::find_if(compiled.phases.begin(), compiled.phases.end(), [&](const PhysicalExchangePhase& phase) {
        return compiled.program.exchange_phases[phase.id.index()]
            .provenance.reason.is<low::WorkReason::LayoutRearrangement>();
      });
  ASSERT_NE(conversion, compiled.phases.end());
  EXPECT_EQ(compiled.program.exchange_phases[conversion->id.index()].transfers.size(), 9U);
  EXPECT_EQ(exchange::delivery::phase_delivery_faults(compiled.program, compiled.placement, k480(), *conversion),
            std::vector<std::string>{});

  // The unchanged phase delivers without faults, so any fault in this copy comes from the folding.
  PhysicalExchangePhase folded = *conversion;
  for (Words& program : folded.programs) program = refolded(std::move(program));
  // At least one program must change, or the fault check below would show nothing.
  ASSERT_NE(folded.programs, conversion->programs);
  const std::vector<std::string> faults =
      exchange::delivery::phase_delivery_faults(compiled.program, compiled.placement, k480(), folded);
  ASSERT_FALSE(faults.empty());
  // A destination word of tile 3 holds what tile 1 sent elsewhere.
  EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [](const std::string& fault) {
    return fault.starts_with("tile 3 word ") && fault.find("no transfer writes it") == std::string::npos &&
           fault.find("the word of tile 1 ") != std::string::npos;
  })) << pavo_support::debug_text(faults);
}

}  // namespace
