// Self-checks of placement: storage reuse between sequential element-wise
// values carried through planning, tile lowering and placement, and the
// allocator behind it.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::place::tests {

using pavo_support::check;
using pavo_support::expect_ok;

namespace {

// The first shard, in identifier order, on `tile` whose definition is the
// planned value `value`.
low::LowShardId value_shard(const low::LowProgram& program, std::uint16_t tile, mid::MidValueId value) {
  const auto found = std::ranges::find_if(program.shards, [&](const low::LowShard& shard) {
    const auto* defined = shard.definition.get_if<low::ShardDefinition::Value>();
    return shard.tile == tile && defined != nullptr && defined->value == value;
  });
  check(found != program.shards.end(), "no shard of the planned value on the tile");
  return found->id;
}

std::uint32_t address_of(const Placement& placement, low::LowShardId shard) {
  const auto found = placement.shard_addresses.find(shard);
  check(found != placement.shard_addresses.end(), "shard without an address");
  return found->second;
}

}  // namespace

// An addition followed by a GELU: the sum gets storage of its own while both
// inputs are live, and the GELU's result reuses the storage of the input at
// the lower address once both inputs are dead.
PAVO_SCENARIO("place", randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("live"));
  for (std::uint32_t random_case = 0; random_case < 48; ++random_case) {
    const auto tiles = static_cast<std::uint16_t>(std::uint32_t{1} << rng.inclusive<std::uint32_t>(0, 3));
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId left = expect_ok(graph.host_input("left", graph::TensorShape{rows, 64}), "left");
    const graph::ValueId right = expect_ok(graph.host_input("right", graph::TensorShape{rows, 64}), "right");
    const graph::ValueId sum = expect_ok(graph.add(left, right), "add");
    const graph::ValueId output = expect_ok(graph.gelu(sum), "gelu");
    expect_ok(graph.set_outputs({output}), "outputs");
    const mid::TensorFormat row_format{mid::Precision::F16(), mid::Layout::row_sharded(tiles)};
    const mid::PipelineConfig config =
        mid::PipelineConfig(tiles).with_input(left, row_format).with_input(right, row_format);

    const cost::Pavo21CostModel costs{};
    const mid::MidGraph planned = expect_ok(mid::lower(graph, config, costs), "planning");
    const low::LowProgram program = expect_ok(low::lower_to_tiles(planned, config), "tile lowering");
    const Placement placement = expect_ok(place(program), "placement");

    const mid::MidValueId left_value = planned.inputs.at(0).value;
    const mid::MidValueId right_value = planned.inputs.at(1).value;
    const mid::MidValueId sum_value = planned.operations.at(0).results.at(0);
    const mid::MidValueId output_value = planned.operations.at(1).results.at(0);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t left_address = address_of(placement, value_shard(program, tile, left_value));
      const std::uint32_t right_address = address_of(placement, value_shard(program, tile, right_value));
      const std::uint32_t sum_address = address_of(placement, value_shard(program, tile, sum_value));
      const std::uint32_t output_address = address_of(placement, value_shard(program, tile, output_value));
      check(sum_address != left_address, "assertion failed: sum_address != left_address");
      check(sum_address != right_address, "assertion failed: sum_address != right_address");
      check(output_address == std::min(left_address, right_address),
            "assertion failed: output_address == left_address.min(right_address)");
    }
  }
}

// A compact-low arena serving phases of short-lived allocations on top of one
// long-lived block never climbs above the span that one phase needs when its
// allocations are packed one after another above the block.
PAVO_SCENARIO("place", randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("compact!"));
  for (std::uint32_t random_case = 0; random_case < 128; ++random_case) {
    const std::uint32_t limit = 0x100000;
    const std::uint32_t persistent = rng.inclusive<std::uint32_t>(1, 4096);
    Arena arena({AddressRange{0, limit}}, true);
    check(arena.allocate(persistent, 4, 0, 0xFFFFFFFF).has_value(),
          "assertion failed: arena.allocate(persistent, 4, 0, 0xFFFFFFFF)");
    std::uint32_t bound = persistent;

    const std::uint32_t phase_count = rng.inclusive<std::uint32_t>(2, 16);
    for (std::uint32_t phase = 1; phase <= phase_count; ++phase) {
      std::uint32_t cursor = persistent;
      const std::uint32_t allocation_count = rng.inclusive<std::uint32_t>(1, 8);
      for (std::uint32_t index = 0; index < allocation_count; ++index) {
        const std::uint32_t alignment = std::uint32_t{1} << rng.inclusive<std::uint32_t>(2, 10);
        const std::uint32_t bytes = rng.inclusive<std::uint32_t>(1, 16 * 1024);
        const std::optional<std::uint32_t> aligned = align_up(cursor, alignment);
        check(aligned.has_value(), "assertion failed: align_up(cursor, alignment)");
        cursor = *aligned + bytes;
        check(arena.allocate(bytes, alignment, phase, phase).has_value(),
              "assertion failed: arena.allocate(bytes, alignment, phase, phase)");
      }
      bound = std::max(bound, cursor);
    }
    check(arena.maximum_cursor() <= bound, "assertion failed: arena.maximum_cursor() <= bound");
  }
}

}  // namespace pavo_codegen::place::tests
