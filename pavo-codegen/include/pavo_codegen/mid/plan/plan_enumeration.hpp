#pragma once
// Plan enumeration: every way the planner may run one graph operation, in a
// fixed generation order that later stages use as their last tie-break.
//
// The list holds, in order: the head-split plans that produce attention-ready
// layouts (at most three), the blocked-attention plan (at most one), and for
// every catalogue candidate that matches the operation, in catalogue order,
// the candidate adapted to the inputs, its parallel-reduction variants
// (Normal, then Swapped) and its independent parameter-storage variants, each
// plan at the place of its first occurrence. Plans whose operator alone
// cannot fit one tile's memory are removed last; after them the plans whose
// GELU or reduction-sum runs would have an element count their kernels
// refuse, unless every plan left has one and the catalogue is the caller's
// own (catalogue_written_by_caller): the caller then chose what the kernel
// build plan refuses, and planning keeps it.
//
// A non-causal attention whose heads times key partitions exceed the tile
// count ends enumeration at once with no plan at all (planning then reports
// that no candidate fits). Nothing here fails or reports.

#include <span>
#include <vector>

#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/plan/plan.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"

namespace pavo_codegen::mid {

// The plans of `operation` (read for its kind and options) with `inputs` the
// current type of every operand in operand order, `parameter_inputs` one
// flag per operand (true for a graph parameter or a value derived from one;
// a missing flag counts as false), `output` the inferred result shape and
// `config` for the tile count, the catalogue and the memory limits.
[[nodiscard]] std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                                      const std::vector<bool>& parameter_inputs, const graph::TensorShape& output,
                                      const PipelineConfig& config);

// Whether planning draws its candidates from a catalogue the caller wrote:
// one set directly in place of the default catalogue while shape-aware tile
// counts are on. The default catalogue, its shape-aware widening (the
// default followed by more rows) and with_active_tile_counts (which turns
// shape-aware counts off) are the system's. Planning keeps a plan that a
// later stage must refuse only when every plan of the operation is refused
// and the candidates are the caller's. Cost: one default catalogue built.
[[nodiscard]] bool catalogue_written_by_caller(const PipelineConfig& config);

// The cheap memory test of one plan, before any branch is built: the
// operator's estimated peak, with every operand and the result in the
// formats the plan requires, must keep at most 425,984 interleaved bytes,
// and its total plus the configuration's standard-memory reservation
// (saturating) must stay within the smaller of the tile memory budget and
// 588,064 bytes. Other live tensors are not considered.
[[nodiscard]] bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs,
                                             const graph::TensorShape& output, const PipelineConfig& config);

}  // namespace pavo_codegen::mid
