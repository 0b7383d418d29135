#pragma once
// The default operator catalogue: the operator candidates planning may choose
// from for one active tile count (the number of tiles an operator's formats
// are spread over), and for a configuration's whole tile count. Also the
// candidate builders the catalogue is made of, which scenarios and plan
// enumeration use directly.
//
// Every function here is pure and never fails for any tile count; a count of
// 0 builds rows over 0 tiles, which planning rejects before using them.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// A rows-by-columns grid of tiles for a matrix product. The catalogue always
// numbers cells ColumnsFast.
struct EngineGridShape {
  std::uint16_t tile_count;         // the tiles of the grid (the active tile count)
  std::uint16_t row_partitions;     // parts of the output's row axis
  std::uint16_t column_partitions;  // parts of the output's column axis
  GridOrder order;

  PAVO_RECORD(EngineGridShape, tile_count, row_partitions, column_partitions, order)
};

// The rows of every count of candidate_active_tile_counts(tile_count), in that
// order, each distinct candidate once (the first occurrence kept).
[[nodiscard]] std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// The rows of one active tile count T, distinct and in this order: the grid
// matrix products of every column count dividing T, from T down to 1; the
// plain matrix products (F16 with 64 and 128 output columns, F32 with 64);
// GELU from the output order into the left order; GELU on rows in F16 and
// F32; addition on rows in F16 and F32; flash attention on heads.
[[nodiscard]] std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// A blocked matrix product on the plain engine layouts over `tile_count`
// tiles: left (streamed slice by slice, `left_tail` readable bytes past a
// shard), right and output in `precision`, alignment 32, the output never
// sharing storage with the left operand.
[[nodiscard]] OperatorCandidate engine_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                                               std::uint32_t left_tail,
                                                               std::uint32_t output_columns,
                                                               std::uint16_t tile_count);

// The same on a grid, with the weights stored as `weights` says: one resident
// standard-memory copy uses the right-operand grid layout, every other
// placement the blocked right-operand storage. Weights without an inner
// partition break an invariant.
[[nodiscard]] OperatorCandidate engine_grid_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                                                    std::uint32_t left_tail,
                                                                    std::uint32_t output_columns,
                                                                    const EngineGridShape& grid,
                                                                    EngineWeightPlacement weights);

// The operator with one requirement of alignment 8 per input format, in
// order, and an output requirement of alignment 8: the operator's default
// dispatch, Concrete formats, a Fresh output, no memory relations.
[[nodiscard]] OperatorCandidate pointwise_operator_candidate(const MidOperator& op,
                                                             std::span<const TensorFormat> input_formats,
                                                             const TensorFormat& output_format);
[[nodiscard]] OperatorCandidate pointwise_operator_candidate(const MidOperator& op,
                                                             std::initializer_list<TensorFormat> input_formats,
                                                             const TensorFormat& output_format);

// A one-input pointwise candidate whose input and output are `format`; it
// keeps input 0's actual layout and may write into input 0's storage.
[[nodiscard]] OperatorCandidate format_preserving_unary_candidate(const MidOperator& op,
                                                                  const TensorFormat& format);

// Removes every candidate equal to an earlier one, keeping the order of the
// rest. Candidates have neither an order nor a hash; equal candidates always
// share their output's tile count, so each is compared only with the kept
// candidates of that count.
void remove_duplicate_candidates(std::vector<OperatorCandidate>& candidates);

}  // namespace pavo_codegen::mid
