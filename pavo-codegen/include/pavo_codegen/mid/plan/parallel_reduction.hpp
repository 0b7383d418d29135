#pragma once
// Parallel-reduction variants of a matrix-product candidate: the rows, the
// columns and the inner (reduction) axis of the product are split over a
// three-axis grid of tiles; every tile multiplies its blocks into a partial
// result and the partials of one output block are summed by a reduction tree
// whose fan-in belongs to the variant.
//
// Only an output-stationary blocked product multiplying in F16 with an
// output column block of 64, two operands of rank at least 2, an output split
// along its last axis over all of its tiles and a right operand read directly
// from standard memory has such variants; every other candidate yields none.
// The functions are pure and never fail: they return new candidates (copies
// of the given one with the layouts and the dispatch replaced) in a fixed
// order that becomes part of the plan order.

#include <span>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"

namespace pavo_codegen::mid {

// The variants of orientation Normal, then those of Swapped.
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_candidates(const OperatorCandidate& candidate,
                                                                           std::span<const TensorType> inputs,
                                                                           const PipelineConfig& config);

// The variants of one orientation (Swapped exchanges the result's rows and
// columns and the operands' roles): for every grid of the cost frontier, in
// frontier order, the variant with standard-memory weights and then the one
// with interleaved-memory weights. The grids are bounded by the tile count of
// the candidate's output; `inputs` gives the operand shapes. The
// configuration is not read.
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs, const PipelineConfig& config,
    GemmOrientation orientation);

}  // namespace pavo_codegen::mid
