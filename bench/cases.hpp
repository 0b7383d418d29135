#pragma once
// The benchmark's graphs: transformer-sized graphs that the compiler meets in
// use (blocks of attention and MLP, chains of products, MLP layers unrolled
// and as one repeat, single large products, a repeat carrying two values),
// each under a short stable name. Names never change meaning, so figures and
// digests of one name compare across commits.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"

namespace pavo_bench {

// A graph and the tile count it is compiled for.
struct BenchGraph {
  pavo_codegen::graph::ComputeGraph graph;
  std::uint16_t tiles = 0;
  // Adjusts the runner's configuration (every input F16, other options at
  // their defaults) for a case that needs other options; empty for most.
  std::function<void(const pavo_codegen::graph::ComputeGraph&, pavo_codegen::mid::PipelineConfig&)> configure = {};
};

struct BenchCase {
  std::string name;     // short and stable, e.g. "block-s256-t1472"
  std::string summary;  // one line: what the graph is
  // Builds the graph; a graph builder's error is thrown as std::runtime_error
  // with the error's structural text.
  std::function<BenchGraph()> build;
};

// Every case, in a fixed order (smaller graphs of a family first).
[[nodiscard]] std::vector<BenchCase> bench_cases();

}  // namespace pavo_bench
