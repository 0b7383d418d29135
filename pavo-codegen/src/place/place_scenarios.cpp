// Self-checks of placement: the addresses of a planned matrix product (memory
// classes, resolvable kernel calls, distinct memory elements where a kernel
// needs them), storage reuse between sequential element-wise values carried
// through planning, tile lowering and placement, and the allocator behind it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "low/lower/low_scenario_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/allocation.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::place::tests {

using pavo_support::check;
using pavo_support::check_eq;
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

// Memory elements [first, end) of one class that an operand's shard covers.
struct ElementRange {
  mid::MemoryClass memory_class;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};

std::uint32_t saturating_element_end(std::uint32_t address, std::uint32_t bytes, std::uint32_t element) {
  const std::uint64_t end = std::uint64_t{address} + bytes;
  const std::uint64_t elements = (end + element - 1) / element;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(elements, 0xFFFFFFFF));
}

// The shards an operand of a memory relation names in one kernel run.
std::vector<low::LowShardId> operand_shards(const low::KernelRun& run, mid::MemoryOperand operand) {
  if (const std::optional<std::uint16_t> input = operand.input()) {
    std::vector<low::LowShardId> shards;
    for (const low::ShardView& view : run.inputs().at(*input).views) shards.push_back(view.shard);
    return shards;
  }
  return {run.output().shard};
}

void check_distinct_elements(const low::LowProgram& program, const Placement& placement,
                             const low::KernelRun& run, const mid::MemoryRelation& relation) {
  std::vector<ElementRange> ranges;
  for (const mid::MemoryOperand operand : relation.operands()) {
    for (const low::LowShardId shard : operand_shards(run, operand)) {
      const std::array<std::size_t, 1> members{shard.index()};
      const std::uint32_t element = memory_element_size(program, members);
      const std::uint32_t address = address_of(placement, shard);
      check(address % element == 0, "assertion failed: address % element_size == 0");
      const low::LowShard& stored = program.shards.at(shard.index());
      const std::uint32_t bytes = expect_ok(storage::shard_storage_bytes(stored), "shard storage bytes");
      ranges.push_back(ElementRange{stored.tensor_type.format.layout.memory_class, address / element,
                                    saturating_element_end(address, bytes, element)});
    }
  }
  for (std::size_t later = 0; later < ranges.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const ElementRange& range = ranges[later];
      const ElementRange& before = ranges[earlier];
      check(range.memory_class != before.memory_class || range.end <= before.first || before.end <= range.first,
            "assertion failed: operands of a DistinctElements relation share a memory element");
    }
  }
}

}  // namespace

// A product of a host input [rows, 64] in the matrix engine's left layout and
// a parameter [64, columns] in its right layout: every shard is placed in the
// region of its memory class, every kernel run resolves to a call over the
// placed addresses, and operands that a kernel needs in distinct memory
// elements never share one.
PAVO_SCENARIO("place", randomized_gemm_placement_respects_classes_and_kernel_views) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("plac"));
  for (std::uint32_t random_case = 0; random_case < 48; ++random_case) {
    const auto tiles = static_cast<std::uint16_t>(std::uint32_t{1} << rng.inclusive<std::uint32_t>(0, 3));
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = rng.inclusive<std::uint32_t>(1, 2) * 64;

    const low::tests::ProductGraph built = low::tests::product_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config = low::tests::with_engine_inputs(mid::PipelineConfig(tiles), built);
    const low::LowProgram program = low::tests::plan_and_lower(built.graph, config).program;
    const Placement placement = expect_ok(place(program), "placement");
    const kernel::KernelBuildPlan kernels =
        expect_ok(kernel::KernelBuildPlan::from_program(program), "kernel build plan");

    // A planned rearrangement streamed into the product leaves its result's
    // shards Unmaterialized: they hold no data, no work touches them and they
    // take no storage. Every other shard has an address.
    const auto stored = [](const low::LowShard& shard) {
      return !shard.definition.is<low::ShardDefinition::Unmaterialized>();
    };
    check_eq(placement.shard_addresses.size(),
             static_cast<std::size_t>(std::ranges::count_if(program.shards, stored)));
    for (const low::LowShard& shard : program.shards) {
      if (!stored(shard)) {
        check(!placement.shard_addresses.contains(shard.id), "assertion failed: unmaterialized shard has no address");
        continue;
      }
      const std::uint32_t address = address_of(placement, shard.id);
      if (shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Pavo21Interleaved) {
        check(address >= PAVO21_INTERLEAVED_MEMORY_BASE && address < PAVO21_INTERLEAVED_REGION_LIMIT,
              "assertion failed: interleaved address inside the interleaved region");
      } else {
        check(address >= PAVO21_DATA_BASE, "assertion failed: address >= PAVO21_DATA_BASE");
      }
    }

    const std::map<low::LowShardId, TileAddress> no_overrides;
    for (const low::TileWorkList& list : program.tiles) {
      for (const low::TileWorkRef item : program.work(list)) {
        const auto* kernel_item = item.get_if<low::TileWorkRef::Kernel>();
        if (kernel_item == nullptr) continue;
        const low::KernelRun& run = kernel_item->run;
        expect_ok(kernel::materialize_kernel_run(run, program.shards, placement.shard_addresses, kernels,
                                                 no_overrides),
                  "kernel run materialisation");
        const auto* operator_requirements = run.requirements().get_if<low::KernelRequirements::Operator>();
        if (operator_requirements == nullptr) continue;
        for (const mid::MemoryRelation& relation : operator_requirements->requirements.memory_relations) {
          check_distinct_elements(program, placement, run, relation);
        }
      }
    }
  }
}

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

    const auto [planned, program] = low::tests::plan_and_lower(graph, config);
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
