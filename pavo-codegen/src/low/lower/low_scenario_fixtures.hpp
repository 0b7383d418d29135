#pragma once
// Fixtures shared by the low module's self-check scenarios (and its unit
// tests): a row-sharded half-precision format, whether a work list takes part
// in an exchange phase, drawn powers of two and tile counts, and the road of a
// matrix product from graph building through planning to a low-level
// program, which the exchange, place, tile and kernel scenarios take too.
// Every stage call here fails the scenario on an error, with the stage named.

#include <cstdint>

#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::low::tests {

// F16 in mid::Layout::row_sharded(tile_count): row-major, the second-to-last
// axis split over the tiles, standard memory.
[[nodiscard]] mid::TensorFormat format(std::uint16_t tile_count);

// True when an item of `list`, walked in order through LowProgram::work, is an
// Exchange of `phase`, or a Repeat whose body contains the phase by the same
// rule; stops at the first match. Every other item is skipped.
[[nodiscard]] bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase);

// Two raised to a draw from `low` to `high` inclusive (one draw).
[[nodiscard]] std::uint32_t power_of_two(pavo_support::SeededRng& rng, std::uint32_t low, std::uint32_t high);

// `value` as a tile count; a value past 16 bits fails the scenario.
[[nodiscard]] std::uint16_t to_u16(std::uint32_t value);

// A graph of a host input "left" and a parameter "right" of the given shapes
// whose matrix product is its only output.
struct ProductGraph {
  graph::ComputeGraph graph;
  graph::ValueId left;
  graph::ValueId right;
};

[[nodiscard]] ProductGraph product_graph(graph::TensorShape left_shape, graph::TensorShape right_shape);

// `config` with the product's left operand given in F16 in the matrix
// engine's left layout and its right operand in the engine's right layout,
// both over the configuration's tiles with 64-row inner blocks.
[[nodiscard]] mid::PipelineConfig with_engine_inputs(mid::PipelineConfig config, const ProductGraph& product);

// A graph planned by mid::lower over the uncalibrated hardware cost model,
// and the low-level program lower_to_tiles makes of the plan.
struct PlannedProgram {
  mid::MidGraph planned;
  LowProgram program;
};

[[nodiscard]] PlannedProgram plan_and_lower(const graph::ComputeGraph& graph, const mid::PipelineConfig& config);

}  // namespace pavo_codegen::low::tests
