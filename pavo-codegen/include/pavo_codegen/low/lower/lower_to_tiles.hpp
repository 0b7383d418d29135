#pragma once
// Tile lowering: the planned mid-level program becomes the low-level program
// of shards and per-tile work that placement, exchange scheduling and
// tile-program assembly read.

#include <expected>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

// Lowers `graph` onto the configuration's tile count: gives every value its
// canonical shards (LoweringState::create), lowers the top-level operations
// in order (lower_region, with a checkpoint after each operator and repeat
// when the configuration asks for diagnostic checkpoints), and gathers the
// program: one work list per tile, the inputs and outputs with their
// values' canonical shards, and every value that has shards. Of the
// configuration it reads only the tile count, `diagnostic_checkpoints` and
// `profiling.enabled`.
//
// Fails with EmptyTileGroup for a tile count of 0, UnknownValue for an input
// or output whose value has no shards, and otherwise with the first failure of
// the state's creation or of an operation's lowering, unchanged.
//
// Diagnostics (target "pavo_codegen::low"): the INFO span
// "pavo_codegen.low.lower_to_tiles" (tile_count, operations: the top-level
// count, profiling) encloses the whole call; INFO events per operation (see
// region_walk.hpp) and "built logical tile schedule" (shards,
// exchange_phases) at the end; DEBUG "scheduled exchange phase" per phase.
[[nodiscard]] std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph,
                                                                         const mid::PipelineConfig& config);

}  // namespace pavo_codegen::low
