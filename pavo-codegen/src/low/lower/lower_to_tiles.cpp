// The entry of tile lowering: create the state, walk the top-level region,
// gather the program. The gathering copies each input's, output's and
// value's canonical list once and moves the state's records into the program.

#include "pavo_codegen/low/lower/lower_to_tiles.hpp"

#include <utility>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/lower/region_walk.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_support/diagnostics.hpp"

namespace pavo_codegen::low {

namespace {

namespace diag = pavo_support::diag;

// The value's canonical shards as an owned list, or UnknownValue.
std::expected<std::vector<LowShardId>, LowLoweringError> owned_shards(const LoweringState& state,
                                                                      mid::MidValueId value) {
  // value_shards yields the canonical list as a range; building a vector from it gives the input
  // or output record a list of its own, and an unknown id passes its error through unchanged.
  const auto shards = value_shards(state, value);
  if (!shards) return std::unexpected(shards.error());
  return std::vector<LowShardId>(shards->begin(), shards->end());
}

}  // namespace

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph,
                                                           const mid::PipelineConfig& config) {
  const diag::Span span(diag::Level::Info, detail::DIAGNOSTICS_TARGET, "pavo_codegen.low.lower_to_tiles", [&] {
    return diag::Fields{diag::field("tile_count", config.tile_count),
                        diag::field("operations", graph.operations.size()),
                        diag::field("profiling", config.profiling.enabled)};
  });
  // Checked before the state exists: with zero tiles, create would reject every value with
  // TileCountMismatch, since a declared count is either zero or above zero, and would accept a
  // graph without values; this check gives EmptyTileGroup in both cases.
  if (config.tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});

  // create assigns every value its canonical shards, which lower_region and the gathering below
  // read, so it must run first.
  auto state = LoweringState::create(graph, config.tile_count);
  if (!state) return std::unexpected(state.error());
  // The graph's outputs are handed to the walk as the region's retained values; the walk yields
  // the tiles' work lists.
  auto tiles = lower_region(*state, graph.operations, graph.outputs, config.diagnostic_checkpoints);
  if (!tiles) return std::unexpected(tiles.error());

  std::vector<LowInput> inputs;
  inputs.reserve(graph.inputs.size());
  // Inputs and outputs keep graph order; a single unknown value fails the whole lowering with
  // UnknownValue, so no partial program is returned.
  for (const mid::MidInput& input : graph.inputs) {
    auto shards = owned_shards(*state, input.value);
    if (!shards) return std::unexpected(shards.error());
    inputs.push_back(LowInput{input.name, input.kind, input.value, std::move(*shards)});
  }
  std::vector<LowValue> outputs;
  outputs.reserve(graph.outputs.size());
  for (const mid::MidValueId output : graph.outputs) {
    auto shards = owned_shards(*state, output);
    if (!shards) return std::unexpected(shards.error());
    outputs.push_back(LowValue{output, std::move(*shards)});
  }
  std::vector<LowValue> values;
  // The position doubles as the value's index, because create sized canonical to the value table;
  // values whose list is empty are left out, and each list is copied because canonical is not
  // moved.
  for (std::size_t position = 0; position < state->canonical.size(); ++position) {
    const std::vector<LowShardId>& shards = state->canonical[position];
    if (shards.empty()) continue;
    values.push_back(LowValue{mid::MidValueId::from_index(static_cast<std::uint32_t>(position)), shards});
  }

  diag::event(diag::Level::Info, detail::DIAGNOSTICS_TARGET, "built logical tile schedule", [&] {
    return diag::Fields{diag::field("shards", state->shards.size()),
                        diag::field("exchange_phases", state->phases.size())};
  });
  // Built last, because the state's shard, phase, kernel-run, copy and repeat records are moved
  // out here and the state is not read afterwards.
  return LowProgram{
      .tile_count = config.tile_count,
      .shards = std::move(state->shards),
      .exchange_phases = std::move(state->phases),
      .inputs = std::move(inputs),
      .tiles = std::move(*tiles),
      .kernel_runs = std::move(state->kernel_runs),
      .local_copies = std::move(state->local_copies),
      .repeat_runs = std::move(state->repeat_runs),
      .values = std::move(values),
      .outputs = std::move(outputs),
  };
}

}  // namespace pavo_codegen::low
