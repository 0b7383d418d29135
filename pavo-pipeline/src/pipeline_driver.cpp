// The pipeline driver: the stages in one straight sequence, each run through
// the observer into its outcome member, each later stage guarded by the
// outcomes it reads. Costs are the stages' own; the driver adds a lookup of
// each emitted tile among the lowered ones (linear in the lowered tiles).

#include "pavo_pipeline/pipeline_driver.hpp"

#include <algorithm>
#include <utility>

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/error.hpp"

namespace pavo_pipeline {

namespace pc = pavo_codegen;

namespace {

// Runs each stage through the observer, unless it lies past the last stage.
class StageRunner {
 public:
  // Keeps references only: `results` must be the very object whose members the stages fill, so the
  // observer reads each outcome as it is stored, and all three must outlive the runner.
  StageRunner(const PipelineOptions& options, StageObserver& observer, const PipelineResults& results)
      : options_(options), observer_(observer), results_(results) {}

  // Whether `stage` ran and succeeded.
  template <typename T, typename E, typename Run>
  bool run(Stage stage, StageOutcome<T, E>& outcome, Run&& run_stage) {
    // Stages compare by their enum order, so with `last` set to Placement, KernelBuildPlan and
    // every later stage return false here and leave their outcomes empty.
    if (stage > options_.last) return false;
    // The outcome is set only when `run_stage` returns. If it throws and the observer catches the
    // exception, the outcome stays empty and the check below yields false.
    observer_.stage(
        stage, [&] { outcome.emplace(run_stage()); }, results_);
    // True only when the outcome exists and holds a result, not an error.
    return outcome.has_value() && outcome->has_value();
  }

 private:
  const PipelineOptions& options_;
  StageObserver& observer_;
  const PipelineResults& results_;
};

// The default observer: no timing or tracing, and an exception from a stage reaches the caller of
// run_pipeline.
class RunEachStage final : public StageObserver {
 public:
  void stage(Stage /*stage*/, const std::function<void()>& run, const PipelineResults& /*results*/) override { run(); }
};

// The ascending tile numbers below `tile_count`: 3 gives {0, 1, 2}, and 0 gives an empty list.
std::vector<std::uint16_t> every_tile(std::uint16_t tile_count) {
  std::vector<std::uint16_t> tiles(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) tiles[tile] = tile;
  return tiles;
}

// The programs of the chosen tiles, the first failure stopping the rest.
std::expected<std::vector<pc::TileProgram>, pc::tile::TileLoweringError> lower_tile_programs(
    const pc::low::LowProgram& program, const pc::place::Placement& placement,
    const std::vector<pc::exchange::PhysicalExchangePhase>& phases, const pc::kernel::KernelBuildPlan& kernels,
    const PipelineOptions& options) {
  // One lowering serves every chosen tile; its error ends the stage before any tile is lowered.
  const auto lowering = pc::tile::TileProgramLowering::create(program, placement, phases, kernels,
                                                              options.exchange_code_base, program.tile_count);
  if (!lowering) return std::unexpected(lowering.error());
  const std::vector<std::uint16_t> tiles =
      options.lowered_tiles ? options.lowered_tiles(program.tile_count) : every_tile(program.tile_count);
  std::vector<pc::TileProgram> lowered;
  lowered.reserve(tiles.size());
  for (const std::uint16_t tile : tiles) {
    // A failing tile discards the programs already lowered for the earlier tiles.
    auto tile_program = lowering->lower_tile(tile);
    if (!tile_program) return std::unexpected(tile_program.error());
    lowered.push_back(std::move(*tile_program));
  }
  return lowered;
}

// The code of the chosen lowered tiles, the first failure stopping the rest.
std::expected<std::vector<pc::GeneratedProgram>, pc::CodegenError> emit_tiles(
    const std::vector<pc::TileProgram>& lowered, std::uint16_t tile_count, const pc::SymbolTable& symbols,
    const PipelineOptions& options) {
  std::vector<const pc::TileProgram*> chosen;
  if (options.emitted_tiles) {
    for (const std::uint16_t tile : options.emitted_tiles(tile_count)) {
      // Linear search. If two lowered programs share a tile, the first is used; a tile chosen
      // twice is emitted twice.
      const auto found = std::find_if(lowered.begin(), lowered.end(),
                                      [tile](const pc::TileProgram& program) { return program.tile == tile; });
      pavo_support::expect(found != lowered.end(), "pipeline driver: an emitted tile was not lowered");
      // The pointer aims into `lowered`, which is not changed while `chosen` is in use.
      chosen.push_back(&*found);
    }
  } else {
    for (const pc::TileProgram& program : lowered) chosen.push_back(&program);
  }
  std::vector<pc::GeneratedProgram> emitted;
  emitted.reserve(chosen.size());
  for (const pc::TileProgram* program : chosen) {
    // An empty HostProgram, so emission adds no host phases.
    auto generated = pc::emit(*program, symbols, pc::HostProgram{}, options.code);
    if (!generated) return std::unexpected(generated.error());
    emitted.push_back(std::move(*generated));
  }
  return emitted;
}

}  // namespace

PipelineResults run_pipeline(const pc::graph::ComputeGraph& graph, const pc::mid::PipelineConfig& config,
                             const PipelineOptions& options, StageObserver& observer) {
  PipelineResults r;  // every stage's outcome, filled in stage order
  // The runner reads `r` by reference, so observers see each outcome as soon as it is filled in.
  StageRunner stages(options, observer, r);

  // The cost model is constructed with no arguments, so planning never reads calibration data.
  if (!stages.run(Stage::Planning, r.planned,
                  [&] { return pc::mid::lower(graph, config, pc::cost::Pavo21CostModel{}); })) {
    return r;
  }
  // Dereferencing is safe only because run returned true, which means `planned` holds a value.
  if (!stages.run(Stage::TileLowering, r.program, [&] { return pc::low::lower_to_tiles(**r.planned, config); })) {
    return r;
  }
  // These references stay valid because `r` is not reassigned before it is returned.
  const pc::low::LowProgram& program = **r.program;
  if (!stages.run(Stage::Placement, r.placement, [&] { return pc::place::place(program); })) return r;
  const pc::place::Placement& placement = **r.placement;

  // Both results are stored before either is tested, so exchange lowering still runs when the
  // kernel build plan fails.
  const bool kernels_planned =
      stages.run(Stage::KernelBuildPlan, r.kernels, [&] { return pc::kernel::KernelBuildPlan::from_program(program); });
  const bool exchanges_lowered = stages.run(Stage::ExchangeLowering, r.phases, [&] {
    return pc::exchange::lower_exchanges(program, placement, pavo_exchange::Topology::k480(), options.exchange);
  });
  if (!kernels_planned || !exchanges_lowered) return r;

  if (!stages.run(Stage::TileProgramLowering, r.tile_programs,
                  [&] { return lower_tile_programs(program, placement, **r.phases, **r.kernels, options); })) {
    return r;
  }

  // Returning here when TileProgramLowering is the last stage means such runs need not supply
  // `symbols`.
  if (options.last < Stage::Emission) return r;
  pavo_support::expect(static_cast<bool>(options.symbols), "pipeline driver: emission needs a symbol table");
  // Called outside the observer, so its cost is left out of any stage timing, and an exception
  // from it goes straight to the caller.
  const pc::SymbolTable symbols = options.symbols(**r.kernels);
  (void)stages.run(Stage::Emission, r.emitted,
                   [&] { return emit_tiles(**r.tile_programs, program.tile_count, symbols, options); });
  return r;
}

PipelineResults run_pipeline(const pc::graph::ComputeGraph& graph, const pc::mid::PipelineConfig& config,
                             const PipelineOptions& options) {
  RunEachStage observer;
  return run_pipeline(graph, config, options, observer);
}

}  // namespace pavo_pipeline
