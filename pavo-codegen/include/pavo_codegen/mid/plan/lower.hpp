#pragma once
// Operator planning's front door: mid::lower plans a compute graph for a
// pipeline configuration, priced by any cost model, and returns the planned
// program (MidGraph) or the first planning error (LoweringError).
//
// Steps, in order; the first error ends the run and nothing the caller passed
// changes:
//   1. open the span "pavo_codegen.mid.lower" (fields tile_count, operations);
//   2. a tile count of 0 fails with EmptyTileGroup;
//   3. with shape-aware tile counts on and the default catalogue of the tile
//      count (element by element), a copy of the configuration gains the
//      candidates of every shape-aware count of the graph's stored shapes
//      (ascending ValueId), every later duplicate dropped; a caller-supplied
//      catalogue is never widened;
//   4. every graph input gets a planned value: its configured format, else
//      row-sharded over the tile count in its automatic precision (an
//      automatic input), else MissingInputType; parameters are marked;
//   5. the top-level operations are planned by lower_operations with the
//      model wrapped in MemoizedCostModel of capacity tile_count;
//   6. outputs are resolved (UnknownValue), cycles summed (saturating) and the
//      peaks of the whole program estimated;
//   7. the event "selected operator plans", and with DEBUG enabled one
//      "selected mid operation" per top-level operation.
//
// The model is a template parameter and is called without dynamic dispatch;
// only the search's pricing calls are instantiated per model.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/plan/beam_search.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/diagnostics.hpp"

namespace pavo_codegen::mid {

namespace detail {

// Everything mid::lower sets up before the search.
struct LoweringSetup {
  std::optional<PipelineConfig> widened;  // the configuration with the widened catalogue, when widened
  LoweringState state;
  std::map<graph::ValueId, MidValueId> values;  // graph value to planned value
  std::vector<MidInput> inputs;                 // in the graph's input order
};

// The span's fields: tile_count and operations.
[[nodiscard]] pavo_support::diag::Fields lowering_span_fields(const graph::ComputeGraph& graph,
                                                              const PipelineConfig& config);

// Steps 2 to 4.
[[nodiscard]] std::expected<LoweringSetup, LoweringError> prepare_lowering(const graph::ComputeGraph& graph,
                                                                           const PipelineConfig& config);

// The configuration with the default catalogue widened by the graph's
// shape-aware tile counts, or nothing when the catalogue is not widened.
[[nodiscard]] std::optional<PipelineConfig> widened_configuration(const graph::ComputeGraph& graph,
                                                                  const PipelineConfig& config);

// Steps 6 and 7, after the top-level operations are planned.
[[nodiscard]] std::expected<MidGraph, LoweringError> finish_lowering(const graph::ComputeGraph& graph,
                                                                     LoweringSetup setup,
                                                                     std::vector<MidOperation> operations);

}  // namespace detail

// Plans `graph` for `config`, priced by `costs`.
template <cost::CostModel Model>
[[nodiscard]] std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph,
                                                           const PipelineConfig& config, const Model& costs) {
  namespace diag = pavo_support::diag;
  const diag::Span span(diag::Level::Info, "pavo_codegen::mid", "pavo_codegen.mid.lower",
                        [&] { return detail::lowering_span_fields(graph, config); });

  auto setup = detail::prepare_lowering(graph, config);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const PipelineConfig& planning = setup->widened ? *setup->widened : config;
  const cost::MemoizedCostModel<Model> memoized(costs, planning.tile_count);

  auto operations = lower_operations(std::span<const graph::Operation>(graph.operations()), graph.outputs(),
                                     setup->values, graph.value_shapes(), graph, planning, memoized, setup->state,
                                     RegionPlanningConstraints{});
  if (!operations) return std::unexpected(std::move(operations.error()));
  return detail::finish_lowering(graph, std::move(*setup), std::move(*operations));
}

}  // namespace pavo_codegen::mid
