#pragma once
// Lowering of a head split (operators dispatched SplitHeads): pure data
// movement. Every output shard is paired, piece by piece, with the input
// boxes its source box meets, and the pairs go to the mapped-view mover in
// logical order (conversions.hpp).

#include <expected>
#include <span>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::low {

// Lowers the head split `operation` whose plan's operator is `operator_`.
// For each result shard in canonical order, its source box
// (split_head_source_extents) is intersected with the input's shards (the
// one on the output's tile preferred among replicas), and each piece is
// mapped to its rows and head columns in the output shard. The mappings are
// moved by lower_mapped_views in logical order with the provenance (source,
// result, OperatorInputs).
//
// InvalidOperatorPlan for another operator, not exactly one input, an input
// not of rank 3, zero heads, columns that do not split into equal non-empty
// heads (checked before any output shard), or an output shard that is not
// rank 3 or spans other than one stream; ResultArity without exactly one
// result; UnknownValue for a value without shards; IdOverflow past the
// identifier range; the mover's failures unchanged. Nothing reaches the work
// lists on failure.
[[nodiscard]] std::expected<void, LowLoweringError> lower_split_heads(LoweringState& state,
                                                                      const mid::MidOperation& operation,
                                                                      const mid::MidOperator& operator_,
                                                                      std::span<TileWorkList> tiles);

}  // namespace pavo_codegen::low
