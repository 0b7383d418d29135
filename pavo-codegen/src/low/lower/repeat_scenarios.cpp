// Self-check scenarios of repeat lowering: a counted loop over a sequence of
// parameters is planned (mid::lower over the uncalibrated hardware model) and
// lowered to tiles, and every tile must keep it one loop whose carried state
// is updated in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "low_scenario_fixtures.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

using pavo_support::check;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Two raised to a draw from 0 to 3 inclusive: 1, 2, 4 or 8 tiles.
std::uint16_t tile_count(SeededRng& rng) {
  return static_cast<std::uint16_t>(std::uint16_t{1} << rng.inclusive<std::uint16_t>(0, 3));
}

// What the loop body does with the carried argument and the current member.
enum class Step : std::uint8_t { Add, Gemm };

// A graph of the host input "carried" of `carried_shape` and `count` parameters
// of `member_shape` named from `member_name`, gathered into the sequence
// `sequence_name`, carried through a repeat of `count` trips whose body
// applies `step`; the repeat's first result is the output. Planned for
// `tiles` tiles with every input in the row-sharded fixture format, then
// lowered to tiles.
LowProgram lowered_loop(std::uint16_t tiles, std::uint32_t count, graph::TensorShape carried_shape,
                        graph::TensorShape member_shape, std::string_view member_name, std::string_view sequence_name,
                        Step step, std::size_t case_index) {
  graph::ComputeGraph graph;
  const graph::ValueId carried = expect_ok(graph.host_input("carried", carried_shape));
  std::vector<graph::ValueId> members;
  for (std::uint32_t index = 0; index < count; ++index) {
    members.push_back(expect_ok(graph.parameter(pavo_support::format_text(member_name, index), member_shape)));
  }
  const graph::ValueSequenceId sequence = expect_ok(graph.value_sequence(sequence_name, members));
  const std::vector<graph::ValueId> results = expect_ok(graph.repeat(
      count, {carried}, {}, {sequence},
      [step](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
        const graph::ValueId state = arguments.carried.front();
        const graph::ValueId member = arguments.iterated.front();
        auto next = step == Step::Add ? region.add(state, member) : region.gemm(state, member);
        if (!next) return std::unexpected(next.error());
        return std::vector<graph::ValueId>{*next};
      }));
  expect_ok(graph.set_outputs({results.front()}));

  mid::PipelineConfig config = mid::PipelineConfig(tiles).with_input(carried, format(tiles));
  for (const graph::ValueId member : members) config.inputs.insert_or_assign(member, format(tiles));
  static const cost::Pavo21CostModel uncalibrated{};
  const mid::MidGraph planned = expect_ok(mid::lower(graph, config, uncalibrated), "case {}", case_index);
  return expect_ok(lower_to_tiles(planned, config), "case {}", case_index);
}

}  // namespace

// A repeat adding each parameter to the carried value stays one loop per
// tile: its trip count, one member shard per trip at a positive stride that
// is a multiple of its alignment, the carried storage bound by aliases of the
// initial shard, and a kernel in its body.
PAVO_SCENARIO("low", randomized_repeats_remain_structured_per_tile) {
  SeededRng rng(pavo_support::seed_from_tag("repl"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t tiles = tile_count(rng);
    const auto count = rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t width = tiles * rng.inclusive<std::uint32_t>(1, 8);
    const LowProgram program =
        lowered_loop(tiles, count, {width, 16}, {width, 16}, "parameter.{}", "parameters", Step::Add, case_index);

    for (const TileWorkList& list : program.tiles) {
      const RepeatRun* run = nullptr;
      std::size_t runs = 0;
      for (const TileWorkRef item : program.work(list)) {
        if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
          run = &repeat->run;
          ++runs;
        }
      }
      check(runs == 1, "case {}", case_index);
      check(run->count == count);
      check(!run->iterated.empty() && run->iterated.front().inputs.size() == count);
      const RepeatIterated& iterated = run->iterated.front();
      check(iterated.stride_bytes > 0);
      check(iterated.alignment != 0 && iterated.stride_bytes % iterated.alignment == 0);
      check(!run->carried.empty());
      const RepeatCarried& carried = run->carried.front();
      const auto definition = [&](LowShardId shard) { return program.shards[shard.index()].definition; };
      check(definition(carried.argument) == ShardDefinition(ShardDefinition::Alias{carried.initial}));
      check(definition(carried.yielded) == ShardDefinition(ShardDefinition::WritableAlias{carried.argument}));
      check(definition(carried.result) == ShardDefinition(ShardDefinition::Alias{carried.initial}));
      bool kernel_in_body = false;
      for (const TileWorkRef item : program.work(run->body)) kernel_in_body |= item.is<TileWorkRef::Kernel>();
      check(kernel_in_body);
    }
  }
}

// A repeat multiplying the carried value by each weight stores the body's
// fresh product in place of the carried argument, which the product reads last.
PAVO_SCENARIO("low", randomized_repeats_alias_fresh_results_after_the_last_carried_use) {
  SeededRng rng(pavo_support::seed_from_tag("inpl"));
  for (std::size_t case_index = 0; case_index < 32; ++case_index) {
    const std::uint16_t tiles = tile_count(rng);
    const auto count = rng.inclusive<std::uint32_t>(1, 4);
    const std::uint32_t rows = tiles * rng.inclusive<std::uint32_t>(1, 4) * 8;
    const LowProgram program =
        lowered_loop(tiles, count, {rows, 64}, {64, 64}, "weight.{}", "weights", Step::Gemm, case_index);

    for (const TileWorkList& list : program.tiles) {
      const RepeatRun* run = nullptr;
      for (const TileWorkRef item : program.work(list)) {
        if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
          run = &repeat->run;
          break;
        }
      }
      check(run != nullptr && !run->carried.empty());
      const RepeatCarried& carried = run->carried.front();
      check(program.shards[carried.yielded.index()].definition ==
                ShardDefinition(ShardDefinition::WritableAlias{carried.argument}),
            "case {}", case_index);
    }
  }
}

}  // namespace pavo_codegen::low::tests
