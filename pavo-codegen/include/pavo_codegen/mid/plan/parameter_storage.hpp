#pragma once
// Independent parameter storage: a variant of a matrix-product candidate whose
// weight operand (a graph parameter) is stored once, spread over a grid of
// tiles of its own that balances the stored panels per tile, independently of
// the grid that computes. The stored weight is exchanged to the computing
// tiles; the dispatch and the other operands keep their grid.
//
// Pure and never failing: the result holds at most one candidate.

#include <cstddef>
#include <span>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"

namespace pavo_codegen::mid {

// The storage variant for the operand at `input_index`, whose requirement
// must be right-blocked with a nonzero block b under a BlockedGemm dispatch
// with an output column block of at least 64, and whose type must have rank
// at least 2; otherwise nothing. Of the storage grids of ip inner partitions
// (up to the configuration's tile_count) by cp column partitions (up to
// tile_count / ip) it picks the fewest panels per tile, then the most tiles
// used, then the fewest column partitions, then the fewest inner partitions,
// and stores the weight as engine_right_blocked_storage(b, column block, cp,
// ip, one copy, the requirement's memory class).
[[nodiscard]] std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& candidate,
                                                                           std::span<const TensorType> inputs,
                                                                           std::size_t input_index,
                                                                           const PipelineConfig& config);

}  // namespace pavo_codegen::mid
