#pragma once
// The pipeline driver: carries one graph through the compiler's stages in
// pipeline order and keeps every stage's result or error, so that the
// benchmark and the tests run the one sequence instead of writing it out.
//
// Stages, in the order they run: planning (over the uncalibrated
// Pavo21CostModel), tile lowering, placement, the kernel build plan, exchange
// lowering (onto the 1472-tile card topology, pavo_exchange::Topology::k480),
// tile-program lowering (the execution tile count being the program's tile
// count) and emission (no host phases). A stage runs when every result it
// reads exists: a failed planning, tile lowering or placement stops all later
// stages; a failed kernel build plan or exchange lowering stops tile-program
// lowering and emission only, so both run whatever the other gives.
//
// An observer runs each stage (it may time or trace it) and sees its result
// right after, before the next stage starts. The driver keeps no state.
//
// Not part of the installed libraries: only the benchmark and the tests link it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "pavo_codegen/codegen_error.hpp"
#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
#include "pavo_codegen/tile_program.hpp"

namespace pavo_pipeline {

// The stages in the order the driver runs them.
enum class Stage : std::uint8_t {
  Planning,
  TileLowering,
  Placement,
  KernelBuildPlan,
  ExchangeLowering,
  TileProgramLowering,
  Emission,
};

// Tile numbers chosen from a program's tile count.
using TileChoice = std::function<std::vector<std::uint16_t>(std::uint16_t tile_count)>;

// The symbol table emission resolves calls with, made from the kernel build
// plan (pavo_codegen/runtime_routines.hpp lists the routines it must hold).
using SymbolChoice = std::function<pavo_codegen::SymbolTable(const pavo_codegen::kernel::KernelBuildPlan&)>;

struct PipelineOptions {
  // No stage after this one runs.
  Stage last = Stage::Emission;
  pavo_codegen::exchange::ExchangeLoweringOptions exchange;
  // Where tile-program lowering lays out every tile's exchange rows.
  std::uint32_t exchange_code_base = 0x4D000;
  // The tiles whose programs tile-program lowering makes, in this order;
  // unset: every tile, in tile order.
  TileChoice lowered_tiles;
  // The lowered tiles emission emits, in this order; unset: every lowered
  // tile. A chosen tile that was not lowered breaks an invariant (throws).
  TileChoice emitted_tiles;
  // Required once emission runs; called once, outside emission's run.
  SymbolChoice symbols;
  // Where emitted code is loaded (code_address), and the other code options.
  pavo_codegen::CodegenOptions code = default_code_options();

  static pavo_codegen::CodegenOptions default_code_options() {
    pavo_codegen::CodegenOptions options;
    options.code_address = 0x40000;
    return options;
  }
};

// A stage's outcome: empty while the stage has not run (or did not finish),
// else its result or its error.
template <typename T, typename E>
using StageOutcome = std::optional<std::expected<T, E>>;

// Every stage's outcome, one member per stage in stage order.
struct PipelineResults {
  StageOutcome<pavo_codegen::mid::MidGraph, pavo_codegen::mid::LoweringError> planned;
  StageOutcome<pavo_codegen::low::LowProgram, pavo_codegen::low::LowLoweringError> program;
  StageOutcome<pavo_codegen::place::Placement, pavo_codegen::place::PlacementError> placement;
  StageOutcome<pavo_codegen::kernel::KernelBuildPlan, pavo_codegen::kernel::KernelAbiError> kernels;
  StageOutcome<std::vector<pavo_codegen::exchange::PhysicalExchangePhase>,
               pavo_codegen::exchange::ExchangeLoweringError>
      phases;
  // One program per lowered tile, in lowered_tiles order (each names its tile).
  StageOutcome<std::vector<pavo_codegen::TileProgram>, pavo_codegen::tile::TileLoweringError> tile_programs;
  // One generated program per emitted tile, in emitted_tiles order.
  StageOutcome<std::vector<pavo_codegen::GeneratedProgram>, pavo_codegen::CodegenError> emitted;
};

// Calls `visit` with the outcome member of `stage`.
template <typename Visit>
decltype(auto) visit_outcome(const PipelineResults& results, Stage stage, Visit&& visit) {
  switch (stage) {
    case Stage::Planning:
      return visit(results.planned);
    case Stage::TileLowering:
      return visit(results.program);
    case Stage::Placement:
      return visit(results.placement);
    case Stage::KernelBuildPlan:
      return visit(results.kernels);
    case Stage::ExchangeLowering:
      return visit(results.phases);
    case Stage::TileProgramLowering:
      return visit(results.tile_programs);
    case Stage::Emission:
      break;
  }
  return visit(results.emitted);
}

// Sees every stage the driver runs.
class StageObserver {
 public:
  virtual ~StageObserver() = default;

  // Runs `stage` by calling `run` once; `run` stores the stage's outcome in
  // `results`, where the observer may read it once `run` returns. An exception
  // from `run` that the observer catches leaves the outcome empty: the stages
  // that read it do not run, the others do.
  virtual void stage(Stage stage, const std::function<void()>& run, const PipelineResults& results) = 0;
};

// Carries `graph` through the stages for `config`, up to `options.last`.
[[nodiscard]] PipelineResults run_pipeline(const pavo_codegen::graph::ComputeGraph& graph,
                                           const pavo_codegen::mid::PipelineConfig& config,
                                           const PipelineOptions& options, StageObserver& observer);

// The same, with each stage simply run.
[[nodiscard]] PipelineResults run_pipeline(const pavo_codegen::graph::ComputeGraph& graph,
                                           const pavo_codegen::mid::PipelineConfig& config,
                                           const PipelineOptions& options = {});

}  // namespace pavo_pipeline
