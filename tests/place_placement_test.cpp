// Unit tests of placement: standard-range validation, storage classes,
// requirements, event lifetimes, request sizing and ordering, per-tile
// allocation, the out-of-memory event, and a property test over random
// hand-built programs checked against lifetimes the generator numbers itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/placement_overlaps.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/place.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/seeded_rng.hpp"
#include "place/placement_steps.hpp"

namespace pavo_codegen::place {
// Readable failure output.
void PrintTo(const PlacementError& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
// These overloads sit in pavo_codegen::place so GoogleTest finds them by argument-dependent lookup
// when it prints the values of a failed expectation. Each one writes the value's debug_text, so a
// mismatch shows the same structural text that the vocabulary tests check. Without them GoogleTest
// falls back to dumping the object's raw bytes.
void PrintTo(const Lifetime& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
void PrintTo(const Requirement& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
void PrintTo(const AllocationRequest& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
void PrintTo(const Placement& value, std::ostream* out) { *out << pavo_support::debug_text(value); }
}  // namespace pavo_codegen::place

namespace {

using namespace pavo_codegen;
using low::LowShardId;
using low::ShardDefinition;
using low::TileWork;
using mid::MemoryClass;
using place::AddressRange;
using place::Lifetime;
using place::PlacementError;
using place::Requirement;
using pavo_support::debug_text;

// The tests use these bounds as the default standard range [kDataBase, kInterleavedBase).
// Interleaved shards must start at or above kInterleavedBase, and no shard may end past kLimit.
// The random property test checks every placed shard against exactly these three constants.
constexpr std::uint32_t kDataBase = place::PAVO21_DATA_BASE;
constexpr std::uint32_t kInterleavedBase = place::PAVO21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t kLimit = place::PAVO21_INTERLEAVED_REGION_LIMIT;
constexpr MemoryClass kStandard = MemoryClass::Pavo21Standard;
constexpr MemoryClass kInterleaved = MemoryClass::Pavo21Interleaved;

// A row-major layout replicated over one tile, with only its memory class overridden.
// ProgramBuilder uses it for every shard's tensor type, so the memory class is the only layout
// property that varies between shards.
mid::Layout layout_in(MemoryClass memory_class) {
  mid::Layout layout = mid::Layout::row_major(mid::TensorTiling::replicated(1));
  layout.memory_class = memory_class;
  return layout;
}

// An operand requirement with an alignment and an access tail.
mid::OperandRequirement operand(std::uint32_t alignment, std::uint32_t tail = 0) {
  // Alignment 0 adds no demand of its own. In the requirements test an operand with no paired
  // requirement comes out as {0, 0, false}, and the collected values are maxima, so a zero never
  // raises them.
  return mid::OperandRequirement(mid::TensorFormat{mid::Precision::F8F143(0), layout_in(kStandard)}, alignment)
      .with_access_tail(tail);
}

// Requirements pair with kernel inputs by position, so a kernel with more inputs than requirements
// leaves the extra inputs without one. The output is always marked Fresh, so these kernels never
// alias their output to an input.
low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output,
                                              std::vector<mid::MemoryRelation> relations = {}) {
  return low::KernelRequirements::Operator{
      mid::OperatorRequirements{std::move(inputs), std::move(output), mid::OutputAliasing::Fresh(),
                                std::move(relations)}};
}

// The default for `kernel`: a conversion whose two operands demand alignment 0 and no tail. Since
// collected requirements take the maximum, a kernel built with it leaves every shard's requirement
// unchanged.
low::KernelRequirements no_requirements() {
  return low::KernelRequirements::Conversion{operand(0), operand(0)};
}

// Builds low-level programs by hand: one-axis shards of one-byte elements (so
// a shard of n elements stores n bytes) and work appended to tile lists.
class ProgramBuilder {
 public:
  // Work lists are pushed in tile order, so program.tiles[t] is tile t's list; `on` and `exchange`
  // depend on that indexing.
  explicit ProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) program.tiles.push_back(low::TileWorkList{tile, {}});
  }

  // The new id is the current shard count, so an id's index equals its position in program.shards;
  // `view` and `copy` look shards up by that index. The single extent ends at `bytes`, and `copy`
  // reads that physical end as its copy length.
  LowShardId shard(std::uint16_t tile, std::uint32_t bytes, ShardDefinition definition = ShardDefinition::Staging{},
                   MemoryClass memory_class = kStandard) {
    const LowShardId id = LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
    program.shards.push_back(low::LowShard{
        id, tile, mid::TensorType({bytes}, mid::Precision::F8F143(0), layout_in(memory_class)),
        {low::ShardExtent{0, 0, bytes, bytes}}, std::move(definition)});
    return id;
  }
  // `N` staging shards of `bytes` bytes on `tile`, in identifier order.
  template <std::size_t N>
  std::array<LowShardId, N> shards(std::uint16_t tile, std::uint32_t bytes) {
    // The shards are created in order, so the returned identifiers ascend and structured bindings
    // name them in that order.
    std::array<LowShardId, N> ids;
    for (LowShardId& id : ids) id = shard(tile, bytes);
    return ids;
  }
  // Identical to `shard` except for the memory class, which makes the shard eligible only for the
  // interleaved region.
  LowShardId interleaved(std::uint16_t tile, std::uint32_t bytes) {
    return shard(tile, bytes, ShardDefinition::Staging{}, kInterleaved);
  }
  // A graph input of one shard (touched at event 0).
  LowShardId input(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class = kStandard) {
    // The MidValueId is the current input count, so each input gets its own value. Its shard is
    // defined by that value, which is why collect_lifetimes touches it at event 0.
    const auto value = mid::MidValueId::from_index(static_cast<std::uint32_t>(program.inputs.size()));
    const LowShardId id = shard(tile, bytes, ShardDefinition::Value{value}, memory_class);
    program.inputs.push_back(low::LowInput{"input", graph::GraphInputKind::Host, value, {id}});
    return id;
  }
  // Every output reuses value 0; placement only looks at the listed shards. The lifetime tests
  // show such a shard kept alive one event past the last item on its own tile.
  void output(std::vector<LowShardId> shards) {
    program.outputs.push_back(low::LowValue{mid::MidValueId::from_index(0), std::move(shards)});
  }

  // Views always cover every extent of the shard.
  low::ShardView view(LowShardId id) const { return low::ShardView{id, program.shards[id.index()].extents}; }

  // The kernel run is recorded in program.kernel_runs, but the returned work item is on no tile
  // list yet. The caller must pass it to `on` or put it in a repeat body; otherwise the run is
  // never numbered as an event.
  TileWork kernel(const std::vector<LowShardId>& inputs, LowShardId output,
                  low::KernelRequirements requirements = no_requirements()) {
    std::vector<low::KernelOperand> operands;
    for (const LowShardId input : inputs) operands.push_back(low::KernelOperand{{view(input)}});
    const auto id = low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size()));
    program.kernel_runs.emplace_back(provenance(), low::TileKernel::Planned{mid::TileKernelSpec::Add{}},
                                     std::move(operands), view(output), std::move(requirements));
    return TileWork::Kernel(id);
  }
  // The length comes from the source's physical end, and both offsets are 0. The destination's
  // size is not compared with that length here.
  TileWork copy(LowShardId source, LowShardId destination) {
    const auto id = low::LocalCopyId::from_index(static_cast<std::uint32_t>(program.local_copies.size()));
    const std::uint32_t bytes = program.shards[source.index()].extents.front().physical_end;
    program.local_copies.push_back(
        low::LocalCopy{source, 0, destination, 0, bytes, low::LocalCopyPattern::Contiguous{}});
    return TileWork::LocalCopy(id);
  }
  // A checkpoint takes an event number of its own (event 2 on tile 0 in the numbering test) while
  // touching no shard.
  static TileWork checkpoint() { return TileWork::Checkpoint(graph::OperationId::from_index(0), 0); }
  // A phase of transfers (source, destinations), named on the lists of
  // `tiles`, or on every tile's list as lowering names every phase.
  void exchange(const std::vector<std::pair<LowShardId, std::vector<LowShardId>>>& transfers,
                std::optional<std::vector<std::uint16_t>> tiles = std::nullopt) {
    // The phase id is the phase count, matching the way kernel and copy ids are assigned.
    const auto id = low::ExchangePhaseId::from_index(static_cast<std::uint32_t>(program.exchange_phases.size()));
    low::ExchangePhase phase{id, provenance(), {}};
    for (const auto& [source, destinations] : transfers) {
      low::LogicalExchange transfer{view(source), {}};
      for (const LowShardId destination : destinations) transfer.destinations.push_back(view(destination));
      phase.transfers.push_back(std::move(transfer));
    }
    program.exchange_phases.push_back(std::move(phase));
    // With no tile list, the phase lands on every tile's work list. Each tile that lists it spends
    // one event on it, so in the random generator every tile's counter advances on a transfer.
    for (low::TileWorkList& list : program.tiles) {
      if (!tiles || std::find(tiles->begin(), tiles->end(), list.tile) != tiles->end()) {
        list.work.push_back(TileWork::Exchange(id));
      }
    }
  }
  // Like `kernel`, this only stores the run. The returned item still has to go on a tile list or
  // into another run's body.
  TileWork repeat(low::RepeatRun run) {
    const auto id = low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size()));
    program.repeat_runs.push_back(std::move(run));
    return TileWork::Repeat(id);
  }
  // The body list's tile number decides which tile the run's iterated groups belong to (see the
  // nested-repeat test). Callers fill the empty binding lists by pushing into the run's carried,
  // invariants and iterated fields.
  static low::RepeatRun repeat_run(std::uint16_t tile, std::vector<TileWork> body) {
    return low::RepeatRun{provenance(), 2, {}, {}, {}, low::TileWorkList{tile, std::move(body)}};
  }

  // Indexes program.tiles by tile number, which relies on the constructor's ordering. A tile
  // number at or past tile_count indexes past the end.
  void on(std::uint16_t tile, TileWork item) { program.tiles[tile].work.push_back(item); }

  low::LowProgram program;

 private:
  // Every generated work item gets the same operator-kernel provenance; placement results in these
  // tests do not depend on it.
  static low::WorkProvenance provenance() {
    return low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}};
  }
};

// A missing address records a non-fatal failure and returns 0, so the test keeps running and
// reports its other mismatches. A 0 cannot match the expected data addresses.
std::uint32_t address_of(const place::Placement& placement, LowShardId shard) {
  const auto found = placement.shard_addresses.find(shard);
  if (found == placement.shard_addresses.end()) {
    ADD_FAILURE() << "no address for shard " << shard.index();
    return 0;
  }
  return found->second;
}

// Shorthand for the out-of-memory error, which carries the tile, the memory class and the
// requested byte count.
PlacementError out_of_memory(std::uint16_t tile, MemoryClass memory_class, std::uint32_t bytes) {
  return PlacementError::OutOfMemory{tile, memory_class, bytes};
}

// ---- vocabulary ---------------------------------------------------------------------

TEST(PlaceVocabulary, ErrorTextsAreStructural) {
  // Each variant's text names its alternative and any payload. Payload-free variants print just
  // their name, and OutOfMemory prints its three fields in brace form.
  const std::vector<std::pair<PlacementError, std::string>> cases{
      {PlacementError(storage::StorageError::Overflow{}), "Storage(Overflow)"},
      {PlacementError::InvalidAlias{7}, "InvalidAlias(7)"},
      {PlacementError::IncompatibleAlias{}, "IncompatibleAlias"},
      {PlacementError::IteratedOverlap{}, "IteratedOverlap"},
      {PlacementError::IteratedStride{}, "IteratedStride"},
      {out_of_memory(0, kStandard, 0), "OutOfMemory { tile: 0, class: Pavo21Standard, bytes: 0 }"},
      {out_of_memory(3, kInterleaved, 4096), "OutOfMemory { tile: 3, class: Pavo21Interleaved, bytes: 4096 }"},
      {PlacementError::Overflow{}, "Overflow"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

// The expected parent vectors show two things. unite(a, b) hangs b's root under a's root without
// compressing anything, and find compresses the whole path it walks.
TEST(PlaceVocabulary, DisjointSetsCompressPathsAndKeepTheFirstRoot) {
  place::DisjointSets sets(5);
  sets.unite(1, 0);  // 0 -> 1
  sets.unite(2, 1);  // 1 -> 2
  sets.unite(3, 2);  // 2 -> 3: a chain 0 -> 1 -> 2 -> 3
  EXPECT_EQ(sets.parents(), (std::vector<std::size_t>{1, 2, 3, 3, 4}));
  // Walking 0 -> 1 -> 2 -> 3 reaches root 3, and the next line shows that every node on the path
  // now points straight at 3.
  EXPECT_EQ(sets.find(0), 3U);
  EXPECT_EQ(sets.parents(), (std::vector<std::size_t>{3, 3, 3, 3, 4}));
  // The root of 0 is 3, so 3 now points to 4. Element 4 was its own root and becomes the root of
  // the whole set.
  sets.unite(4, 0);  // the first argument's root stays the root
  EXPECT_EQ(sets.find(3), 4U);
  // Both arguments already share root 4, so the union changes nothing and 4 stays the root.
  sets.unite(0, 4);  // already joined: nothing changes
  EXPECT_EQ(sets.find(4), 4U);
}

// A Lifetime is {first, last, seen}. Including an unseen lifetime is a no-op, and the first touch
// sets both ends. Trace: touch(5) gives {5,5}, touch(2) widens it to {2,5}, and including {3,9}
// widens it to {2,9}.
TEST(PlaceVocabulary, LifetimesTouchAndInclude) {
  Lifetime lifetime;
  lifetime.include(Lifetime{});  // unseen: nothing
  EXPECT_EQ(lifetime, (Lifetime{0, 0, false}));
  lifetime.touch(5);
  EXPECT_EQ(lifetime, (Lifetime{5, 5, true}));
  lifetime.touch(2);
  lifetime.include(Lifetime{3, 9, true});
  EXPECT_EQ(lifetime, (Lifetime{2, 9, true}));
}

// ---- standard ranges ----------------------------------------------------------------

TEST(PlaceStandardRanges, InvalidRangesAreOutOfMemoryOnTileZero) {
  // Accepted ranges are non-empty, sorted by start, disjoint (touching is allowed) and inside
  // [kDataBase, kInterleavedBase), and there must be at least one. Unlike the arena, which accepts
  // disjoint ranges in any order, this entry point refuses unsorted ranges. Every refusal comes
  // back as the same OutOfMemory error on tile 0 with standard class and 0 bytes.
  struct Case {
    const char* name;
    std::vector<AddressRange> ranges;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"the default range", {{kDataBase, kInterleavedBase}}, true},
      {"touching ranges", {{kDataBase, 0x60000}, {0x60000, 0x80000}}, true},
      {"a gap between ranges", {{kDataBase, 0x60000}, {0x70000, 0x80000}}, true},
      {"unsorted ranges", {{0x60000, 0x70000}, {kDataBase, 0x60000}}, false},
      {"overlapping ranges", {{kDataBase, 0x60001}, {0x60000, 0x70000}}, false},
      {"a start below the data base", {{0x58000, 0x60000}}, false},
      {"an empty range", {{0x70000, 0x70000}}, false},
      {"an end past the standard range", {{0x70000, 0x80001}}, false},
      {"no range at all", {}, false},
  };
  // The only data lives on tile 1, yet a refused range list still reports tile 0. The check
  // therefore happens before any tile is allocated.
  ProgramBuilder builder(2);
  builder.input(1, 64);
  for (const Case& c : cases) {
    // The same program is placed once per case; each call takes the program as input and the
    // ranges as its only varying argument.
    const auto placed = place::place_with_standard_ranges(builder.program, c.ranges);
    if (c.accepted) {
      EXPECT_TRUE(placed.has_value()) << c.name;
    } else {
      ASSERT_FALSE(placed.has_value()) << c.name;
      EXPECT_EQ(placed.error(), out_of_memory(0, kStandard, 0)) << c.name;
    }
  }
}

// place() must give exactly the result of the default single standard range. A graph input, the
// earliest standard allocation on tile 0, lands at the range start.
TEST(PlaceStandardRanges, PlaceUsesTheWholeStandardDataRange) {
  ProgramBuilder builder(2);
  const LowShardId a = builder.input(0, 300);
  const LowShardId b = builder.shard(0, 300);
  const LowShardId c = builder.interleaved(1, 5000);
  builder.on(0, builder.kernel({a}, b));
  builder.on(1, builder.kernel({c}, builder.shard(1, 10)));
  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  EXPECT_EQ(*placed, *place::place_with_standard_ranges(builder.program, {{kDataBase, kInterleavedBase}}));
  EXPECT_EQ(address_of(*placed, a), kDataBase);
}

// ---- storage classes ----------------------------------------------------------------

TEST(PlaceClasses, AliasesAndRepeatBindings) {
  // Valid cases must put every shard at kDataBase and give every shard an address. The error cases
  // pin which identifier an error names: the alias target, or for a carried binding the initial
  // value before the argument.
  struct Case {
    const char* name;
    std::function<void(ProgramBuilder&)> build;
    std::optional<PlacementError> error;
  };
  const std::vector<Case> cases{
      {"an alias chain shares one address",
       [](ProgramBuilder& b) {
         // Alias chains are transitive: x aliases a and the last shard aliases x, so all three
         // form one class.
         const LowShardId a = b.shard(0, 64);
         const LowShardId x = b.shard(0, 64, ShardDefinition::Alias{a});
         // A writable alias may be larger than its target. The class request is sized by its
         // largest member (see the request-size test), so 96 bytes are reserved at one address.
         b.shard(0, 96, ShardDefinition::WritableAlias{x});
       },
       std::nullopt},
      {"an alias of a shard on another tile",
       [](ProgramBuilder& b) {
         // The target is on tile 1 and the alias on tile 0. Classes must stay within one tile, so
         // this is IncompatibleAlias, not InvalidAlias.
         const LowShardId a = b.shard(1, 64);
         b.shard(0, 64, ShardDefinition::Alias{a});
       },
       PlacementError::IncompatibleAlias{}},
      {"an alias of a shard in the other memory class",
       [](ProgramBuilder& b) {
         // The target and the alias share tile 0 but not the memory class, which is refused the
         // same way.
         const LowShardId a = b.shard(0, 64);
         b.shard(0, 64, ShardDefinition::Alias{a}, kInterleaved);
       },
       PlacementError::IncompatibleAlias{}},
      {"an alias of a missing shard names the target",
       [](ProgramBuilder& b) { b.shard(0, 64, ShardDefinition::Alias{LowShardId::from_index(40)}); },
       PlacementError::InvalidAlias{40}},
      {"a carried binding with both ends missing names the initial value",
       [](ProgramBuilder& b) {
         low::RepeatRun run = ProgramBuilder::repeat_run(0, {});
         // Carried bindings are {initial, argument, yielded, result}, the order the random
         // generator pushes them in. With every index missing, the error names 9, so the initial
         // value is checked first.
         run.carried.push_back({LowShardId::from_index(9), LowShardId::from_index(8), LowShardId::from_index(8),
                                LowShardId::from_index(8)});
         b.on(0, b.repeat(std::move(run)));
       },
       PlacementError::InvalidAlias{9}},
      {"a carried binding with a missing argument names the argument",
       [](ProgramBuilder& b) {
         const LowShardId initial = b.shard(0, 64);
         low::RepeatRun run = ProgramBuilder::repeat_run(0, {});
         // Only the argument (8) is missing here; the other three name a real shard.
         run.carried.push_back({initial, LowShardId::from_index(8), initial, initial});
         b.on(0, b.repeat(std::move(run)));
       },
       PlacementError::InvalidAlias{8}},
      {"an invariant bound across tiles",
       [](ProgramBuilder& b) {
         // Invariants are {outer value, body argument}. Binding shards of tiles 0 and 1 would join
         // one class across tiles.
         const LowShardId input = b.shard(0, 64);
         const LowShardId argument = b.shard(1, 64);
         low::RepeatRun run = ProgramBuilder::repeat_run(0, {});
         run.invariants.push_back({input, argument});
         b.on(0, b.repeat(std::move(run)));
       },
       PlacementError::IncompatibleAlias{}},
      {"an iterated input without members",
       [](ProgramBuilder& b) {
         low::RepeatRun run = ProgramBuilder::repeat_run(0, {});
         // Iterated inputs are {members, argument, stride, alignment}. With no members there is no
         // group to size against the stride, and the result is IteratedStride.
         run.iterated.push_back({{}, b.shard(0, 64), 64, 4});
         b.on(0, b.repeat(std::move(run)));
       },
       PlacementError::IteratedStride{}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh two-tile program, so shards from earlier cases cannot collide with
    // this case's identifiers.
    ProgramBuilder builder(2);
    c.build(builder);
    const auto placed = place::place(builder.program);
    if (c.error) {
      ASSERT_FALSE(placed.has_value()) << c.name;
      EXPECT_EQ(placed.error(), *c.error) << c.name;
      // An expected error ends the case, because the address checks below only make sense for a
      // successful placement.
      continue;
    }
    ASSERT_TRUE(placed.has_value()) << c.name << ": " << debug_text(placed.error());
    // Collecting addresses into a set proves that all shards share one address without depending
    // on the map's order.
    std::set<std::uint32_t> addresses;
    for (const auto& [shard, address] : placed->shard_addresses) addresses.insert(address);
    EXPECT_EQ(addresses, std::set<std::uint32_t>{kDataBase}) << c.name;
    EXPECT_EQ(placed->shard_addresses.size(), builder.program.shards.size()) << c.name;
  }
}

// Two rules. A carried binding's class is rooted at the outer initial value even when the argument
// has a lower index. An iterated group takes the tile of the body list it appears in, not of the
// list the enclosing run was placed on.
TEST(PlaceClasses, RepeatBindingsRootAtTheOuterValueAndGroupsTakeTheirListsTile) {
  ProgramBuilder builder(2);
  // Created first, so plain lowest-index rooting would pick this shard; the expectation below
  // shows that it does not.
  const LowShardId argument = builder.shard(0, 64);  // lower index than the initial value
  const LowShardId initial = builder.shard(0, 64);
  const LowShardId member = builder.shard(1, 64);
  const LowShardId inner_argument = builder.shard(1, 64);

  low::RepeatRun inner = ProgramBuilder::repeat_run(1, {});
  inner.iterated.push_back({{member}, inner_argument, 64, 16});
  // The outer run's body list names tile 1: groups found in it take that tile.
  low::RepeatRun outer = ProgramBuilder::repeat_run(1, {builder.repeat(std::move(inner))});
  // The argument also serves as yielded value and result, so all three bindings point to one shard
  // joined to `initial`.
  outer.carried.push_back({initial, argument, argument, argument});
  builder.on(0, builder.repeat(std::move(outer)));

  // The sets cover every shard, and the iterated vector starts empty. collect_repeat_constraints
  // fills both, including constraints from the inner run nested in the outer body.
  place::DisjointSets sets(builder.program.shards.size());
  std::vector<place::IteratedGroup> iterated;
  ASSERT_TRUE(place::collect_repeat_constraints(builder.program, sets, iterated).has_value());
  EXPECT_EQ(sets.find(argument.index()), initial.index());
  // The iterated argument joins the group's first member, which becomes the root.
  EXPECT_EQ(sets.find(inner_argument.index()), member.index());
  ASSERT_EQ(iterated.size(), 1U);
  // Tile 1 comes from the outer body list, even though the outer run sits on tile 0's list.
  EXPECT_EQ(iterated.front(), (place::IteratedGroup{1, {member}, 64, 16}));
}

// ---- requirements -------------------------------------------------------------------

TEST(PlaceRequirements, CopiesKernelsAndDistinctElements) {
  // Requirements are {alignment, tail, distinct}, one per shard. Repeated uses take the maximum
  // alignment and tail and OR the distinct flag. Copies demand alignment 8 on both ends. Kernels
  // inside repeat bodies count as well.
  ProgramBuilder builder(1);
  const auto [a, b, c, d, e, f] = builder.shards<6>(0, 64);
  // The copy is the first use of a and b, so both start at alignment 8.
  builder.on(0, builder.copy(a, b));
  // Two requirements for three operands: the third operand gets none. Input 7
  // does not exist and marks nothing.
  builder.on(0, builder.kernel({c, d, e}, f,
                               operator_requirements({operand(16, 4), operand(2, 32)}, operand(64),
                                                     {mid::MemoryRelation::DistinctElements(
                                                         {mid::MemoryOperand::Output(), mid::MemoryOperand::Input(1),
                                                          mid::MemoryOperand::Input(7)})})));
  // Inside a repeat body, a conversion kernel raising c's alignment again.
  builder.on(0, builder.repeat(ProgramBuilder::repeat_run(
                    0, {builder.kernel({c}, a, low::KernelRequirements::Conversion{operand(32, 1), operand(4)})})));

  // Requirements are indexed by shard, so the expected vector lists a to f in creation order.
  const std::vector<Requirement> requirements = place::collect_requirements(builder.program);
  const std::vector<Requirement> expected{
      {8, 0, false},    // a: copy source, then a conversion output of 4
      {8, 0, false},    // b: copy destination
      {32, 4, false},   // c: 16 with a tail of 4, then 32 with a tail of 1
      {2, 32, true},    // d: input 1, in the relation
      {0, 0, false},    // e: no paired requirement
      {64, 0, true},    // f: output, in the relation
  };
  EXPECT_EQ(requirements, expected);
}

// ---- lifetimes ----------------------------------------------------------------------

TEST(PlaceLifetimes, EventNumbering) {
  // Per tile, event 0 belongs to graph inputs and work items are numbered from 1. A repeat takes
  // one event on entry, one per body item and one on exit. A transfer takes one event on each tile
  // whose list names it. Output shards stay alive one event past their tile's last item.
  ProgramBuilder builder(4);
  // Tile 0: kernel, checkpoint, kernel; the output shard stays alive after them.
  const LowShardId x = builder.input(0, 64);
  const LowShardId y = builder.shard(0, 64);
  const LowShardId z = builder.shard(0, 64);
  builder.on(0, builder.kernel({x}, y));
  builder.on(0, ProgramBuilder::checkpoint());
  builder.on(0, builder.kernel({y}, z));
  builder.output({z});

  // Tile 1: three items, a repeat of three body items, one more item.
  const auto [p, initial, argument, invariant, member0, member1, iterated_argument, body_temporary, after] =
      builder.shards<9>(1, 64);
  // Three kernels that read and write p take events 1 to 3 on tile 1, so the repeat opens at event
  // 4.
  for (int i = 0; i < 3; ++i) builder.on(1, builder.kernel({p}, p));
  low::RepeatRun run = ProgramBuilder::repeat_run(
      1, {builder.kernel({argument}, body_temporary), ProgramBuilder::checkpoint(),
          builder.kernel({body_temporary, iterated_argument}, argument)});
  run.carried.push_back({initial, argument, argument, initial});
  run.invariants.push_back({invariant, invariant});
  run.iterated.push_back({{member0, member1}, iterated_argument, 64, 4});
  builder.on(1, builder.repeat(std::move(run)));
  builder.on(1, builder.kernel({initial}, after));

  // Tiles 2 and 3: a transfer counts in each end's own numbering.
  const LowShardId source = builder.shard(2, 64);
  const LowShardId destination = builder.shard(3, 64);
  builder.on(2, builder.kernel({source}, source));
  builder.on(2, builder.kernel({source}, source));
  // Tiles 0 and 1 are not named, so their numbering is unchanged. Tile 2 had two kernels and
  // spends event 3 on the phase, while tile 3 spends its first event.
  builder.exchange({{source, {destination}}}, std::vector<std::uint16_t>{2, 3});  // tile 2's event 3, tile 3's 1

  // An untouched materialised shard lives at 0; an untouched unmaterialized one not at all.
  const LowShardId untouched = builder.shard(3, 64);
  // An unmaterialized shard is never seen and gets no address. An untouched materialised shard is
  // touched at event 0 and still gets one.
  const LowShardId unmaterialized = builder.shard(3, 64, ShardDefinition::Unmaterialized{});

  // Lifetimes come back indexed by shard identifier.
  const std::vector<Lifetime> lifetimes = place::collect_lifetimes(builder.program);
  const std::vector<std::pair<LowShardId, Lifetime>> expected{
      {x, {0, 1, true}},
      {y, {1, 3, true}},
      {z, {3, 4, true}},  // written at 3, kept alive one event past tile 0's last item
      {p, {1, 3, true}},
      {initial, {4, 9, true}},  // bound at 4 and 8, read at 9
      {argument, {4, 8, true}},
      {invariant, {4, 8, true}},
      {member0, {4, 8, true}},
      {member1, {4, 8, true}},
      {iterated_argument, {4, 8, true}},
      {body_temporary, {5, 7, true}},
      {after, {9, 9, true}},
      {source, {1, 3, true}},
      {destination, {1, 1, true}},
      {untouched, {0, 0, true}},
      {unmaterialized, {0, 0, false}},
  };
  for (const auto& [shard, lifetime] : expected) {
    EXPECT_EQ(lifetimes[shard.index()], lifetime) << "shard " << shard.index();
  }

  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  // Of all shards, only the unmaterialized one is left without an address, hence the count minus
  // one.
  EXPECT_TRUE(placed->shard_addresses.contains(untouched));
  EXPECT_FALSE(placed->shard_addresses.contains(unmaterialized));
  EXPECT_EQ(placed->shard_addresses.size(), builder.program.shards.size() - 1);
}

// Lifetimes are inclusive at both ends. x (events 0 to 1) and y (first touched at 1) overlap at
// event 1, so y must sit beyond x's 256 bytes. x's last event is 1, so w, first written at 2,
// reuses x's address.
TEST(PlaceLifetimes, ReadsAtOneEventStayApartAndTheNextEventReuses) {
  ProgramBuilder builder(1);
  const LowShardId x = builder.input(0, 256);
  const LowShardId y = builder.shard(0, 256);
  const LowShardId w = builder.shard(0, 256);
  builder.on(0, builder.kernel({x}, y));  // event 1: x read, y written
  builder.on(0, builder.kernel({y}, w));  // event 2: x is dead
  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(address_of(*placed, x), kDataBase);
  EXPECT_EQ(address_of(*placed, y), kDataBase + 256);
  EXPECT_EQ(address_of(*placed, w), kDataBase);
}

// A parameter value whose storage group rotated: its tiling position t lies on
// another tile than t. Its shards must live until the end of their own tile's
// work, however long the tile at their position's number works.
TEST(PlaceLifetimes, RotatedOutputsStayAliveUntilTheirOwnTilesEnd) {
  ProgramBuilder builder(2);
  // Listed first in the output, so its position is 0 while it lives on tile 1.
  const LowShardId position0 = builder.shard(1, 512);  // position 0 on tile 1
  const LowShardId position1 = builder.shard(0, 512);  // position 1 on tile 0
  const LowShardId scratch = builder.shard(0, 512);
  builder.on(0, builder.kernel({}, position1));        // event 1
  builder.on(0, ProgramBuilder::checkpoint());         // event 2
  builder.on(0, builder.kernel({}, scratch));          // events 3 to 5: scratch is live after
  builder.on(0, builder.kernel({scratch}, scratch));   // position 1 was written
  builder.on(0, builder.kernel({scratch}, scratch));
  builder.on(1, builder.kernel({}, position0));        // tile 1 has a single item
  builder.output({position0, position1});

  const std::vector<Lifetime> lifetimes = place::collect_lifetimes(builder.program);
  // Written at event 1 and kept one event past tile 0's last item (event 5). Its lifetime
  // therefore covers scratch's events 3 to 5.
  EXPECT_EQ(lifetimes[position1.index()], (Lifetime{1, 6, true}));  // tile 0 ends at event 5
  // Tile 1 has one item, so its output ends at event 2 however long tile 0 works.
  EXPECT_EQ(lifetimes[position0.index()], (Lifetime{1, 2, true}));  // tile 1 ends at event 1

  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value());
  const std::uint32_t output = address_of(*placed, position1);
  const std::uint32_t temporary = address_of(*placed, scratch);
  // The two 512-byte blocks must be disjoint: one ends at or before the other starts.
  EXPECT_TRUE(output + 512 <= temporary || temporary + 512 <= output)
      << "scratch at " << temporary << " overwrites the output at " << output;
}

// ---- requests and allocation --------------------------------------------------------

TEST(PlaceAllocation, RequestSizesAndAlignments) {
  // Request sizing rules. A class is as large as its largest member plus the tail. A
  // distinct-elements requirement rounds the size up to whole memory elements and aligns to them.
  // A standard element is 0x4000 bytes and an interleaved one 0x8000. Overflowing or empty inputs
  // give Overflow.
  ProgramBuilder builder(1);
  const LowShardId small = builder.shard(0, 100);
  const LowShardId large = builder.shard(0, 200, ShardDefinition::Alias{small});
  const LowShardId standard = builder.shard(0, 5000);
  const LowShardId interleaved = builder.interleaved(0, 40000);
  const std::vector<std::size_t> pair{small.index(), large.index()};
  const std::vector<std::size_t> one_standard{standard.index()};
  const std::vector<std::size_t> one_interleaved{interleaved.index()};

  // Members of 100 and 200 bytes: the largest, 200, plus the 8-byte tail gives 208. Alignment 0
  // stays 0 in allocation_alignment; the floor of 4 is applied later, in the class request.
  EXPECT_EQ(place::allocation_bytes(builder.program, pair, Requirement{0, 8, false}), 208U);
  EXPECT_EQ(place::allocation_alignment(builder.program, pair, Requirement{0, 8, false}), 0U);
  // 5000 bytes round up to one 0x4000 element (16384), and the alignment becomes the element size.
  EXPECT_EQ(place::allocation_bytes(builder.program, one_standard, Requirement{8, 0, true}), 16384U);
  EXPECT_EQ(place::allocation_alignment(builder.program, one_standard, Requirement{8, 0, true}), 0x4000U);
  // 40000 bytes exceed one 0x8000 element (32768), so they round up to two, 65536.
  EXPECT_EQ(place::allocation_bytes(builder.program, one_interleaved, Requirement{0, 0, true}), 65536U);
  // The requested 0x10000 is larger than the interleaved element, and it is what the request
  // keeps.
  EXPECT_EQ(place::allocation_alignment(builder.program, one_interleaved, Requirement{0x10000, 0, true}), 0x10000U);
  EXPECT_EQ(place::memory_element_size(builder.program, one_interleaved), 0x8000U);
  EXPECT_EQ(place::memory_element_size(builder.program, one_standard), 0x4000U);
  // 5000 bytes plus a 0xFFFFFFFF tail cannot fit in 32 bits.
  EXPECT_EQ(place::allocation_bytes(builder.program, one_standard, Requirement{0, 0xFFFFFFFF, false}),
            std::unexpected(PlacementError::Overflow{}));
  // With no members there is no size to take, and that is reported as Overflow too.
  EXPECT_EQ(place::allocation_bytes(builder.program, {}, Requirement{}), std::unexpected(PlacementError::Overflow{}));

  // Through the whole stage: the aliased pair with a kernel tail of 8 asks
  // 208 bytes at the floor alignment of 4.
  builder.on(0, builder.kernel({small}, standard, operator_requirements({operand(0, 8)}, operand(0))));
  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value());
  const auto tables = place::prepare_tables(builder.program);
  ASSERT_TRUE(tables.has_value());
  // Requests for tile 0's standard class, with no roots marked as groups. They come back ordered
  // by lifetime; the class {0,1} precedes the standard shard's {1,1}.
  const auto requests = place::class_requests(builder.program, *tables, 0, kStandard, {});
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 2U);
  // The aliasing shard roots the class.
  EXPECT_EQ(requests->at(0), (place::AllocationRequest{{0, 1, true}, 208, 4, {{large.index(), 0}}}));
  EXPECT_EQ(requests->at(1), (place::AllocationRequest{{1, 1, true}, 5000, 4, {{standard.index(), 0}}}));
}

TEST(PlaceAllocation, StorageSizeFailuresAreCarried) {
  ProgramBuilder builder(1);
  // The program needs no work items: sizing the shard alone fails.
  const LowShardId huge = builder.shard(0, 0x40000000);
  // With a four-byte element such as F32, 0x40000000 elements need 2^32 bytes. The storage size
  // reports Overflow, and place returns that error wrapped in PlacementError.
  builder.program.shards[huge.index()].tensor_type.format.precision = mid::Precision::F32();
  EXPECT_EQ(place::place(builder.program).error(), PlacementError(storage::StorageError::Overflow{}));
}

// When lifetimes are equal, group requests come before class requests, and class requests follow
// their root's index. The order in which invariants were bound plays no part.
TEST(PlaceAllocation, EqualLifetimesTakeGroupsFirstThenLowerRoots) {
  ProgramBuilder builder(1);
  const LowShardId first_class = builder.shard(0, 64);
  const LowShardId second_class = builder.shard(0, 48);
  const LowShardId member = builder.shard(0, 32);
  const LowShardId argument = builder.shard(0, 32);
  // Everything is bound by one repeat: every class and the group live over (1, 2).
  low::RepeatRun run = ProgramBuilder::repeat_run(0, {});
  // Bound second_class first, yet first_class (the lower index) is requested first.
  run.invariants.push_back({second_class, second_class});
  run.invariants.push_back({first_class, first_class});
  run.iterated.push_back({{member}, argument, 32, 0});
  builder.on(0, builder.repeat(std::move(run)));

  const auto tables = place::prepare_tables(builder.program);
  ASSERT_TRUE(tables.has_value());
  // The grouped set holds the roots of iterated members; class_requests turns those roots into
  // group requests instead of class requests.
  const auto requests = place::class_requests(builder.program, *tables, 0, kStandard, {member.index()});
  ASSERT_TRUE(requests.has_value());
  const std::vector<place::AllocationRequest> expected{
      {{1, 2, true}, 32, 0, {{member.index(), 0}}},  // a group keeps alignment 0: no floor
      {{1, 2, true}, 64, 4, {{first_class.index(), 0}}},
      {{1, 2, true}, 48, 4, {{second_class.index(), 0}}},
  };
  EXPECT_EQ(*requests, expected);

  const auto placed = place::place(builder.program);
  ASSERT_TRUE(placed.has_value());
  // Requests are taken in order: the 32-byte group at the base, first_class right after at +32 (a
  // multiple of 4), and second_class after its 64 bytes at +96. The argument shares the member's
  // class and address.
  EXPECT_EQ(address_of(*placed, member), kDataBase);
  EXPECT_EQ(address_of(*placed, argument), kDataBase);
  EXPECT_EQ(address_of(*placed, first_class), kDataBase + 32);
  EXPECT_EQ(address_of(*placed, second_class), kDataBase + 96);
}

// A repeat over four members at stride 256: member 0 is a graph input (event
// 0) and member 3 is read after the repeat (event 4).
struct IteratedFixture {
  // Event numbering: the kernel reading `earlier` takes event 1 and the repeat takes events 2 to
  // 4. The kernel after it reads members[3] at event 5, so the group lives from event 0 (member 0
  // is an input) to 5.
  ProgramBuilder builder{1};
  std::vector<LowShardId> members;
  LowShardId argument;

  // largest_member sets member 1's size: 256 fits the stride exactly and 257 exceeds it.
  explicit IteratedFixture(std::uint32_t largest_member) {
    // A graph input created before the members has the lowest root among the requests that open at
    // event 0, which places it first.
    const LowShardId earlier = builder.input(0, 100);  // takes the lowest address first
    members.push_back(builder.input(0, 200));
    members.push_back(builder.shard(0, largest_member));
    members.push_back(builder.shard(0, 100));
    members.push_back(builder.shard(0, 256));
    argument = builder.shard(0, 256);
    const LowShardId result = builder.shard(0, 64);
    builder.on(0, builder.kernel({earlier}, result));
    low::RepeatRun run = ProgramBuilder::repeat_run(0, {builder.kernel({argument}, result)});
    run.iterated.push_back({members, argument, 256, 64});
    builder.on(0, builder.repeat(std::move(run)));  // events 2 to 4
    builder.on(0, builder.kernel({members[3]}, result));  // event 5
  }
};

TEST(PlaceIterated, MembersLieAtTheStrideFromOneBlock) {
  // Members lie 256 bytes apart starting at the group base, the base is aligned to the group's 64,
  // and the argument shares member 0's address.
  IteratedFixture fixture(256);
  const auto placed = place::place(fixture.builder.program);
  ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
  const std::uint32_t base = address_of(*placed, fixture.members[0]);
  EXPECT_EQ(base % 64, 0U);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(address_of(*placed, fixture.members[i]), base + 256 * i);
  EXPECT_EQ(address_of(*placed, fixture.argument), base);

  const auto tables = place::prepare_tables(fixture.builder.program);
  ASSERT_TRUE(tables.has_value());
  std::set<std::size_t> grouped;
  // root_of_member maps each shard to its class root; the group is identified by those roots.
  for (const LowShardId member : fixture.members) grouped.insert(tables->root_of_member[member.index()]);
  const auto requests = place::class_requests(fixture.builder.program, *tables, 0, kStandard, grouped);
  ASSERT_TRUE(requests.has_value());
  // The earlier input (0, 1), the group (0, 5), then the result (1, 5).
  ASSERT_EQ(requests->size(), 3U);
  const place::AllocationRequest& group = requests->at(1);
  // The group reserves four members times the 256-byte stride, 1024 bytes, and lists one
  // assignment per member.
  EXPECT_EQ(group.bytes, 1024U);
  EXPECT_EQ(group.alignment, 64U);
  EXPECT_EQ(group.lifetime, (Lifetime{0, 5, true}));
  EXPECT_EQ(group.assignments.size(), 4U);
}

TEST(PlaceIterated, StrideAndOverlapErrors) {
  // A 257-byte member does not fit in its 256-byte stride slot.
  EXPECT_EQ(place::place(IteratedFixture(257).builder.program).error(), PlacementError::IteratedStride{});

  // An access tail pushes a member past the stride.
  IteratedFixture tailed(256);
  // The kernel reads members[3] (256 bytes) with a 1-byte tail, so it needs 257 bytes, one more
  // than the stride.
  tailed.builder.on(0, tailed.builder.kernel({tailed.members[3]}, tailed.members[0],
                                             operator_requirements({operand(4, 1)}, operand(4))));
  EXPECT_EQ(place::place(tailed.builder.program).error(), PlacementError::IteratedStride{});

  // Two groups of one tile sharing a member.
  IteratedFixture shared(256);
  low::RepeatRun again = ProgramBuilder::repeat_run(0, {});
  // A second group on tile 0 lists members[2] again. Two groups of one tile may not claim the same
  // shard.
  again.iterated.push_back({{shared.builder.shard(0, 16), shared.members[2]}, shared.builder.shard(0, 16), 256, 4});
  shared.builder.on(0, shared.builder.repeat(std::move(again)));
  EXPECT_EQ(place::place(shared.builder.program).error(), PlacementError::IteratedOverlap{});

  // One group listing two shards of one class.
  IteratedFixture aliased(256);
  // Redefining member 2 as an alias of member 1 puts two entries of one group in the same class;
  // they cannot be both one address and a stride apart.
  aliased.builder.program.shards[aliased.members[2].index()].definition = ShardDefinition::Alias{aliased.members[1]};
  EXPECT_EQ(place::place(aliased.builder.program).error(), PlacementError::IteratedOverlap{});

  // Groups of different tiles are never compared, even over one shard.
  ProgramBuilder two_tiles(2);
  const LowShardId member = two_tiles.shard(0, 64);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    low::RepeatRun run = ProgramBuilder::repeat_run(tile, {});
    run.iterated.push_back({{member}, two_tiles.shard(0, 64), 64, 4});
    two_tiles.on(tile, two_tiles.repeat(std::move(run)));
  }
  EXPECT_TRUE(place::place(two_tiles.program).has_value());
}

// tile_auxiliary_ranges lists, per tile, what is left after placement. One range runs from the end
// of standard data to kInterleavedBase. The other is the interleaved region beyond its used part,
// rounded up to 32 KiB, up to kLimit. A full region gives no second range.
TEST(PlaceAllocation, InterleavedUseBoundsTheStandardTail) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> interleaved_bytes;
    std::optional<std::uint32_t> standard_bytes;
    std::vector<AddressRange> auxiliary;
  };
  const std::vector<Case> cases{
      {"an empty tile keeps the whole interleaved region", std::nullopt, std::nullopt,
       {{kDataBase, kInterleavedBase}, {kInterleavedBase, kLimit}}},
      {"interleaved use rounds up to 32 KiB", 0x1000, 0x100,
       {{kDataBase + 0x100, kInterleavedBase}, {0x88000, kLimit}}},
      {"a full interleaved region leaves an empty tail", 0x68000, std::nullopt, {{kDataBase, kInterleavedBase}}},
      {"standard data too large for the standard range takes the tail", std::nullopt, 0x30000,
       {{kDataBase, kInterleavedBase}, {0xB0000, kLimit}}},
  };
  for (const Case& c : cases) {
    ProgramBuilder builder(2);
    if (c.interleaved_bytes) builder.input(1, *c.interleaved_bytes, kInterleaved);
    if (c.standard_bytes) builder.input(1, *c.standard_bytes);
    // Tile 0 only ever holds 16 standard bytes, so its expectation is the same in every case.
    builder.input(0, 16);
    const auto placed = place::place(builder.program);
    ASSERT_TRUE(placed.has_value()) << c.name << ": " << debug_text(placed.error());
    ASSERT_EQ(placed->tile_auxiliary_ranges.size(), 2U);
    EXPECT_EQ(debug_text(placed->tile_auxiliary_ranges[1]), debug_text(c.auxiliary)) << c.name;
    EXPECT_EQ(debug_text(placed->tile_auxiliary_ranges[0]),
              debug_text(std::vector<AddressRange>{{kDataBase + 16, kInterleavedBase}, {kInterleavedBase, kLimit}}))
        << c.name;
  }
}

TEST(PlaceAllocation, ARequestThatDoesNotFitEmitsOneEvent) {
  namespace diag = pavo_support::diag;
  // The scoped collector routes diagnostic events to this recording collector until the end of the
  // test, so the events below can be counted.
  diag::RecordingCollector collector;
  const diag::ScopedCollector scope(collector);

  // Placements that fit emit nothing.
  ProgramBuilder fits(1);
  // 0x20000 bytes fit the standard range and emit no event, so any event later comes from a failed
  // request.
  fits.input(0, 0x20000);
  ASSERT_TRUE(place::place(fits.program).has_value());
  EXPECT_TRUE(collector.events.empty());

  struct Case {
    const char* name;
    std::uint32_t bytes;
    MemoryClass memory_class;
    std::string free;
  };
  const std::vector<Case> cases{
      // The two standard ranges touch but stay separate until a release.
      {"standard data across the range boundary", 0x70000, kStandard, "[(362208, 524288), (524288, 950272)]"},
      {"more interleaved data than the region holds", 0x68001, kInterleaved, "[(524288, 950272)]"},
  };
  for (const Case& c : cases) {
    // Events from an earlier case are cleared, so the count below belongs to this case alone.
    collector.events.clear();
    ProgramBuilder builder(2);
    builder.input(0, 64);
    const LowShardId big = builder.input(1, c.bytes, c.memory_class);
    const LowShardId after = builder.shard(1, 64);
    // Work placed after the big input on tile 1. The failure is reported for the big input, so
    // nothing after it is allocated.
    builder.on(1, builder.kernel({}, after));
    const auto placed = place::place(builder.program);
    ASSERT_FALSE(placed.has_value()) << c.name;
    EXPECT_EQ(placed.error(), out_of_memory(1, c.memory_class, c.bytes)) << c.name;

    // Exactly one event per failed request: the fields describe the request that did not fit and
    // the allocator state at that moment.
    ASSERT_EQ(collector.events.size(), 1U) << c.name;
    const diag::Event& event = collector.events.front();
    EXPECT_EQ(event.level, diag::Level::Error);
    EXPECT_EQ(event.target, "pavo_codegen::place");
    EXPECT_EQ(event.message, "tile allocation does not fit");
    const std::vector<diag::Field> expected{
        {"tile", "1"},
        {"class", debug_text(c.memory_class)},
        {"bytes", std::to_string(c.bytes)},
        {"alignment", "4"},
        {"first", "0"},
        {"last", "0"},
        {"free", c.free},
        {"active", "[]"},
        {"tensor_type", debug_text(builder.program.shards[big.index()].tensor_type)},
    };
    EXPECT_EQ(event.fields, expected) << c.name;
  }
}

// ---- random programs ----------------------------------------------------------------

// A random program together with what its generator knows: the class of
// every shard (the shard it was joined to first), the lifetimes it numbered
// while appending work, and what every shard's uses demand.
struct RandomProgram {
  // Besides the program, the generator keeps its own record of every shard: its class, its
  // lifetime and its demands. The property test checks place() against this record.
  ProgramBuilder builder;
  // Indexed by shard: a shard created with a join records the join target's own entry, so every
  // shard of a class records the class's earliest shard.
  std::vector<std::size_t> joined_to;        // per shard: its class's first shard
  std::vector<Lifetime> lifetimes;           // per shard, numbered by the generator
  std::vector<std::uint32_t> alignment;      // per shard: the largest alignment demanded
  std::vector<std::uint32_t> tail;           // per shard: the largest access tail demanded
  // Each group's members in order with their stride, for checking that member i lies at stride × i
  // from member 0.
  std::vector<std::pair<std::vector<LowShardId>, std::uint32_t>> groups;  // members and stride

  explicit RandomProgram(std::uint16_t tiles) : builder(tiles) {}

  // Records a shard in every parallel vector, so the vectors stay indexed by shard identifier. Its
  // lifetime starts unseen, and its alignment and tail start at 0.
  LowShardId add(std::uint16_t tile, std::uint32_t bytes, ShardDefinition definition, MemoryClass memory_class,
                 std::optional<LowShardId> join = std::nullopt) {
    const LowShardId id = builder.shard(tile, bytes, std::move(definition), memory_class);
    joined_to.push_back(join ? joined_to[join->index()] : id.index());
    lifetimes.emplace_back();
    alignment.push_back(0);
    tail.push_back(0);
    return id;
  }
  // Keeps the largest alignment and tail demanded, matching the maximum rule of
  // collect_requirements.
  void demand(LowShardId shard, std::uint32_t bytes_alignment, std::uint32_t bytes_tail = 0) {
    alignment[shard.index()] = std::max(alignment[shard.index()], bytes_alignment);
    tail[shard.index()] = std::max(tail[shard.index()], bytes_tail);
  }
};

RandomProgram random_program(pavo_support::SeededRng& rng) {
  // Between one and four tiles; each tile's event counter starts at 1, because event 0 belongs to
  // graph inputs.
  const auto tiles = rng.inclusive<std::uint16_t>(1, 4);
  RandomProgram random(tiles);
  ProgramBuilder& builder = random.builder;
  std::vector<std::uint32_t> counter(tiles, 1);
  std::vector<std::vector<LowShardId>> pool(tiles);  // shards that work may use, per tile

  const auto memory_class_of = [&](LowShardId shard) {
    return builder.program.shards[shard.index()].tensor_type.format.layout.memory_class;
  };
  // Pool indices are drawn with `range`, used here as a half-open index into the pool. Each tile
  // gets at least one input, and pools only grow, so a pool is never empty when picked from.
  const auto pick = [&](std::uint16_t tile) { return pool[tile][rng.range<std::size_t>(0, pool[tile].size())]; };
  const auto small = [&] { return rng.inclusive<std::uint32_t>(1, 2048); };
  // Alignments are powers of two from 1 to 64.
  const auto pick_alignment = [&] { return std::uint32_t{1} << rng.inclusive<std::uint32_t>(0, 6); };

  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    for (std::uint32_t i = rng.inclusive<std::uint32_t>(1, 2); i > 0; --i) {
      // `input` bypasses `add`, so the parallel vectors are filled by hand: an input's lifetime is
      // {0, 0, true} and it demands nothing.
      const LowShardId id = builder.input(tile, small());
      random.joined_to.push_back(id.index());
      random.lifetimes.push_back(Lifetime{0, 0, true});
      random.alignment.push_back(0);
      random.tail.push_back(0);
      pool[tile].push_back(id);
    }
    // An interleaved staging shard that, unless later work uses it, stays unseen until the final
    // loop touches it at event 0.
    if (rng.boolean()) pool[tile].push_back(random.add(tile, rng.inclusive<std::uint32_t>(1, 40000),
                                                       ShardDefinition::Staging{}, kInterleaved));
  }

  // On the third and later repeat draws, the step is spent without adding work, so a program has
  // at most two repeats.
  std::uint32_t repeats = 0;
  for (std::uint32_t step = rng.inclusive<std::uint32_t>(4, 24); step > 0; --step) {
    const auto tile = rng.range<std::uint16_t>(0, tiles);
    // Six kinds of step, 0 to 5: the default branch handles 5.
    switch (rng.range<std::uint32_t>(0, 6)) {
      case 0: {  // a kernel reading one or two shards into a new one
        std::vector<LowShardId> inputs{pick(tile)};
        if (rng.boolean()) inputs.push_back(pick(tile));
        // About one output in six goes to the interleaved class.
        const MemoryClass output_class = rng.range<std::uint32_t>(0, 6) == 0 ? kInterleaved : kStandard;
        const LowShardId output = random.add(tile, small(), ShardDefinition::Staging{}, output_class);
        std::vector<mid::OperandRequirement> requirements;
        for (const LowShardId input : inputs) {
          // Each input gets a random power-of-two alignment and a tail of up to 16 bytes, recorded
          // as a demand on that input.
          requirements.push_back(operand(pick_alignment(), rng.inclusive<std::uint32_t>(0, 16)));
          random.demand(input, requirements.back().alignment, requirements.back().access_tail_bytes);
        }
        const mid::OperandRequirement output_requirement = operand(pick_alignment());
        random.demand(output, output_requirement.alignment);
        std::vector<mid::MemoryRelation> relations;
        // In one kernel in four, a distinct-elements relation names the output and input 0; input
        // 5 never exists. Those two shards are then aligned to their class's element size, 0x8000
        // interleaved or 0x4000 standard.
        if (rng.range<std::uint32_t>(0, 4) == 0) {
          relations.push_back(mid::MemoryRelation::DistinctElements(
              {mid::MemoryOperand::Output(), mid::MemoryOperand::Input(0), mid::MemoryOperand::Input(5)}));
          for (const LowShardId shard : {output, inputs.front()}) {
            random.demand(shard, memory_class_of(shard) == kInterleaved ? 0x8000 : 0x4000);
          }
        }
        builder.on(tile, builder.kernel(inputs, output,
                                        operator_requirements(requirements, output_requirement, relations)));
        // Inputs and output share one event, after which the tile's counter moves on.
        for (const LowShardId input : inputs) random.lifetimes[input.index()].touch(counter[tile]);
        random.lifetimes[output.index()].touch(counter[tile]++);
        pool[tile].push_back(output);
        break;
      }
      case 1: {  // a local copy into a new shard
        const LowShardId source = pick(tile);
        // The destination gets its source's memory class and is not joined to its class; copies
        // demand alignment 8 on both ends.
        const LowShardId destination =
            random.add(tile, small(), ShardDefinition::LocalCopy{source}, memory_class_of(source));
        builder.on(tile, builder.copy(source, destination));
        for (const LowShardId shard : {source, destination}) {
          random.demand(shard, 8);
          random.lifetimes[shard.index()].touch(counter[tile]);
        }
        ++counter[tile];
        pool[tile].push_back(destination);
        break;
      }
      case 2: {  // a transfer into a new shard, maybe on another tile
        const LowShardId source = pick(tile);
        const auto to = rng.range<std::uint16_t>(0, tiles);
        // The exchange is named on every tile's list, so each counter advances. The source is
        // touched at its tile's current event and the destination at its own tile's event before
        // the increment.
        const LowShardId destination = random.add(to, small(), ShardDefinition::ExchangeStaging{}, kStandard);
        builder.exchange({{source, {destination}}});
        random.lifetimes[source.index()].touch(counter[tile]);
        random.lifetimes[destination.index()].touch(counter[to]);
        for (std::uint32_t& next : counter) ++next;
        pool[to].push_back(destination);
        break;
      }
      case 3: {  // an alias, used only by later work
        const LowShardId target = pick(tile);
        const ShardDefinition definition =
            rng.boolean() ? ShardDefinition(ShardDefinition::Alias{target}) : ShardDefinition::WritableAlias{target};
        // Joined to its target's class, on the same tile and in the same memory class; either
        // difference is refused as IncompatibleAlias. It is not touched here; only later work that
        // picks it extends its lifetime.
        pool[tile].push_back(random.add(tile, small(), definition, memory_class_of(target), target));
        break;
      }
      case 4:
        builder.on(tile, ProgramBuilder::checkpoint());
        ++counter[tile];
        break;
      default: {  // a repeat with a carried value, an invariant and an iterated input
        // The limit on repeats is checked before any shard is created, so a skipped step leaves
        // the program unchanged.
        if (repeats++ == 2) break;
        const LowShardId initial = pick(tile);
        const MemoryClass carried_class = memory_class_of(initial);
        // Argument, yielded value and result all join the initial value's class, because carried
        // bindings root at the outer value. They must share its memory class.
        const LowShardId argument = random.add(tile, small(), ShardDefinition::Staging{}, carried_class, initial);
        const LowShardId yielded = random.add(tile, small(), ShardDefinition::Staging{}, carried_class, initial);
        const LowShardId result = random.add(tile, small(), ShardDefinition::Staging{}, carried_class, initial);
        const LowShardId invariant = pick(tile);
        // The stride is a multiple of 32 from 32 to 2048, and every member and the member argument
        // is at most the stride. Neither enters the pool, so no later kernel adds a tail that
        // could push them past the stride.
        const std::uint32_t stride = rng.inclusive<std::uint32_t>(1, 64) * 32;
        std::vector<LowShardId> members;
        for (std::uint32_t i = rng.inclusive<std::uint32_t>(1, 4); i > 0; --i) {
          members.push_back(random.add(tile, rng.inclusive<std::uint32_t>(1, stride), ShardDefinition::Staging{},
                                       kStandard));
        }
        // Joined to the first member, like the iterated argument in the nested-repeat test.
        const LowShardId member_argument = random.add(tile, rng.inclusive<std::uint32_t>(1, stride),
                                                      ShardDefinition::Staging{}, kStandard, members.front());
        const LowShardId temporary = random.add(tile, small(), ShardDefinition::Staging{}, kStandard);
        std::vector<TileWork> body{builder.kernel({argument, member_argument}, temporary),
                                   builder.kernel({temporary, invariant}, yielded)};
        // Two body items: the run opens at `open`, the body kernels take open+1 and open+2, and it
        // closes at open+3.
        low::RepeatRun run = ProgramBuilder::repeat_run(tile, body);
        run.carried.push_back({initial, argument, yielded, result});
        run.invariants.push_back({invariant, invariant});
        // The group alignment is 32, which is also demanded on each member and on the member
        // argument below.
        run.iterated.push_back({members, member_argument, stride, 32});
        builder.on(tile, builder.repeat(std::move(run)));

        const std::uint32_t open = counter[tile];
        const std::uint32_t close = open + 3;
        std::vector<LowShardId> bound{initial, argument, yielded, result, invariant, member_argument};
        bound.insert(bound.end(), members.begin(), members.end());
        // Every bound shard is touched on entry and exit; the lines after add the reads and writes
        // of the two body kernels.
        for (const LowShardId shard : bound) {
          random.lifetimes[shard.index()].touch(open);
          random.lifetimes[shard.index()].touch(close);
        }
        for (const LowShardId shard : {argument, member_argument}) random.lifetimes[shard.index()].touch(open + 1);
        random.lifetimes[temporary.index()].touch(open + 1);
        random.lifetimes[temporary.index()].touch(open + 2);
        random.lifetimes[invariant.index()].touch(open + 2);
        random.lifetimes[yielded.index()].touch(open + 2);
        random.demand(member_argument, 32);
        for (const LowShardId member : members) random.demand(member, 32);
        // The next item on this tile gets the event after the close.
        counter[tile] = close + 1;
        random.groups.emplace_back(members, stride);
        // Only the result joins the pool, so later work cannot use the body's shards or the
        // members.
        pool[tile].push_back(result);
        break;
      }
    }
  }

  if (rng.boolean()) {  // one output with a shard on every tile
    std::vector<LowShardId> shards;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      shards.push_back(pick(tile));
      // Each output shard is touched at its tile's next event, one past that tile's last item,
      // matching how collect_lifetimes extends outputs.
      random.lifetimes[shards.back().index()].touch(counter[tile]);
    }
    builder.output(shards);
  }
  // Shards no work touched live at event 0, like the untouched materialised shard in the numbering
  // test. No shard here is unmaterialized, so every shard gets an address.
  for (Lifetime& lifetime : random.lifetimes) {
    if (!lifetime.seen) lifetime.touch(0);
  }
  return random;
}

TEST(PlacePlacement, RandomProgramsKeepLiveClassesApart) {
  // A fixed seed makes all 300 cases the same on every run, so a failing case number can be
  // reproduced.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("placetst"));
  for (std::uint32_t random_case = 0; random_case < 300; ++random_case) {
    SCOPED_TRACE("case " + std::to_string(random_case));
    const RandomProgram random = random_program(rng);
    const low::LowProgram& program = random.builder.program;
    // The lifetimes place() computes must match the ones the generator numbered while appending
    // work.
    ASSERT_EQ(place::collect_lifetimes(program), random.lifetimes);

    const auto placed = place::place(program);
    ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
    // Each case also checks that place() equals the default single standard range.
    ASSERT_EQ(*placed, *place::place_with_standard_ranges(program, {{kDataBase, kInterleavedBase}}));
    ASSERT_EQ(placed->shard_addresses.size(), program.shards.size());

    const std::size_t count = program.shards.size();
    std::map<std::size_t, Lifetime> class_lifetimes;
    // A class lives over the union of its shards' lifetimes; its storage is reserved for that
    // whole span.
    for (std::size_t i = 0; i < count; ++i) class_lifetimes[random.joined_to[i]].include(random.lifetimes[i]);
    std::vector<std::uint32_t> address(count);
    std::vector<std::uint32_t> end(count);
    for (std::size_t i = 0; i < count; ++i) {
      const low::LowShard& shard = program.shards[i];
      address[i] = placed->shard_addresses.at(shard.id);
      // The end includes the largest access tail demanded, because the tail is reserved too.
      end[i] = address[i] + *storage::shard_storage_bytes(shard) + random.tail[i];
      EXPECT_EQ(address[i], address[random.joined_to[i]]) << "shard " << i << " left its class";
      // Taking the maximum with 1 avoids a modulo by zero for shards with no alignment demand.
      EXPECT_EQ(address[i] % std::max(random.alignment[i], std::uint32_t{1}), 0U) << "shard " << i;
      const bool interleaved = shard.tensor_type.format.layout.memory_class == kInterleaved;
      // Standard shards may reach into the interleaved tail, so their upper check is kLimit, not
      // kInterleavedBase.
      EXPECT_GE(address[i], interleaved ? kInterleavedBase : kDataBase) << "shard " << i;
      EXPECT_LE(end[i], kLimit) << "shard " << i;
    }
    for (const auto& [members, stride] : random.groups) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Member i must lie exactly stride × i past member 0, as in the fixed iterated test.
        EXPECT_EQ(address[members[i].index()], address[members.front().index()] + stride * i);
      }
    }
    // The two classes of one tile never share a byte; one class's live storage neither.
    std::vector<place::overlaps::PlacedStorage> placed_storage;
    for (std::size_t i = 0; i < count; ++i) {
      const low::LowShard& shard = program.shards[i];
      // Each record carries the class's joint lifetime, not the shard's own, so shards of one
      // class are compared over the whole time their storage is reserved.
      placed_storage.push_back({i, shard.tile, shard.tensor_type.format.layout.memory_class, random.joined_to[i],
                                class_lifetimes[random.joined_to[i]], address[i], end[i]});
    }
    // live_overlaps describes each pair of records that break the rule above; an empty list means
    // none does.
    EXPECT_EQ(place::overlaps::live_overlaps(std::move(placed_storage)), std::vector<std::string>{});
  }
}

}  // namespace
