// The default operator catalogue.
//
// For one active tile count T the rows come in a fixed order, which is the
// last tie-break of every plan choice: the grid matrix products of every
// column count c dividing T (from T down to 1), each over its weight
// placements and output column blocks; the plain matrix products; then the
// pointwise rows. A row equal to an earlier one is dropped (over one tile the
// plain rows coincide with grid rows). Building the rows of T costs
// O(d(T) x 17) candidates, d(T) being the number of divisors of T; duplicate
// removal compares a row only with the kept rows of its output tile count.

#include "pavo_codegen/mid/operator/catalog.hpp"

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/mid/operator/active_tile_counts.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

namespace {

// Every catalogue operand is stored in 64-element inner blocks.
constexpr std::uint16_t CATALOGUE_INNER_BLOCK = 64;
// Bytes a matrix kernel may read past a left-operand shard.
constexpr std::uint32_t F16_LEFT_TAIL = 16;
constexpr std::uint32_t F32_LEFT_TAIL = 32;
// Alignment of matrix-product operands and of pointwise operands.
constexpr std::uint32_t ENGINE_ALIGNMENT = 32;
constexpr std::uint32_t POINTWISE_ALIGNMENT = 8;
// Output column blocks below this are offered only with interleaved resident weights.
constexpr std::uint32_t NARROW_BLOCK_LIMIT = 64;

// Every catalogue matrix product uses default GemmOptions and the accumulation precision that
// gemm_accumulation_precision picks for the multiply precision.
MidOperator gemm_operator(Precision precision) {
  return MidOperator::Gemm{
      .options = graph::GemmOptions{}, .multiply = precision, .accumulate = gemm_accumulation_precision(precision)};
}

// Operand 0 is the left operand, so the output may not be placed over any of its elements.
std::vector<MemoryRelation> output_distinct_from_left() {
  return {MemoryRelation::DistinctElements({MemoryOperand::Output(), MemoryOperand::Input(0)})};
}

// The left operand asks for engine alignment, reads up to left_tail past its shard, and uses
// DispatchSlices materialization.
OperandRequirement streamed_left(TensorFormat format, std::uint32_t left_tail) {
  return OperandRequirement(std::move(format), ENGINE_ALIGNMENT)
      .with_access_tail(left_tail)
      .with_materialization(OperandMaterialization::DispatchSlices);
}

// One weight placement of a grid: multiply precision, left tail and storage.
struct GridWeights {
  Precision precision;
  std::uint32_t left_tail;
  EngineWeightPlacement placement;
};

// The weight placements of a grid with `rows` row partitions, in catalogue order.
std::vector<GridWeights> grid_weight_placements(std::uint16_t rows) {
  const auto standard = MemoryClass::Pavo21Standard;
  const auto interleaved = MemoryClass::Pavo21Interleaved;
  // Every grid gets the three resident placements first, in this order: F16 standard, F16
  // interleaved, F32 standard.
  std::vector<GridWeights> placements{
      {Precision::F16(), F16_LEFT_TAIL, EngineWeightPlacement::resident(standard)},
      {Precision::F16(), F16_LEFT_TAIL, EngineWeightPlacement::resident(interleaved)},
      {Precision::F32(), F32_LEFT_TAIL, EngineWeightPlacement::resident(standard)},
  };
  // Sharding over the row partitions needs at least two rows, and it repeats the resident trio in
  // the same order.
  if (rows > 1) {
    placements.push_back({Precision::F16(), F16_LEFT_TAIL, EngineWeightPlacement::sharded(rows, standard)});
    placements.push_back({Precision::F16(), F16_LEFT_TAIL, EngineWeightPlacement::sharded(rows, interleaved)});
    placements.push_back({Precision::F32(), F32_LEFT_TAIL, EngineWeightPlacement::sharded(rows, standard)});
  }
  // Even row counts above 2 also get F16 interleaved weights sharded two ways. Example: 4 rows
  // give 7 placements, 2 rows give 6, and 1 row gives 3.
  if (rows > 2 && rows % 2 == 0) {
    placements.push_back({Precision::F16(), F16_LEFT_TAIL, EngineWeightPlacement::sharded(2, interleaved)});
  }
  return placements;
}

// The grid rows of `columns` column partitions over `tile_count` tiles.
void append_grid_rows(std::vector<OperatorCandidate>& rows, std::uint16_t tile_count, std::uint16_t columns) {
  // Callers pass only divisors of tile_count, so rows times columns equals tile_count. Example: 8
  // tiles with 2 columns give 4 row partitions.
  const EngineGridShape grid{.tile_count = tile_count,
                             .row_partitions = static_cast<std::uint16_t>(tile_count / columns),
                             .column_partitions = columns,
                             .order = GridOrder::ColumnsFast};
  for (const GridWeights& weights : grid_weight_placements(grid.row_partitions)) {
    // A resident placement reports one inner partition; a sharded one reports its shard count.
    const bool resident = weights.placement.inner_partitions() == 1;
    const bool interleaved = weights.placement.memory_class() == MemoryClass::Pavo21Interleaved;
    for (const std::uint32_t block : engine_output_column_blocks(weights.precision)) {
      // Blocks below NARROW_BLOCK_LIMIT are kept only for resident interleaved weights, and every
      // other placement skips them.
      if (block < NARROW_BLOCK_LIMIT && !(resident && interleaved)) continue;
      rows.push_back(engine_grid_gemm_operator_candidate(weights.precision, CATALOGUE_INNER_BLOCK,
                                                         weights.left_tail, block, grid, weights.placement));
      // Half-precision standard-memory weights also come staged like remote ones.
      if (weights.precision == Precision::F16() && !interleaved) {
        // The copy differs from the row just pushed only in the right operand's staging. It is
        // made for F16 resident standard and F16 sharded standard placements.
        OperatorCandidate staged = rows.back();
        // Input 1 is the right operand, which holds the weights.
        staged.inputs[1] = std::move(staged.inputs[1]).with_local_staging(LocalOperandStaging::MatchRemote);
        rows.push_back(std::move(staged));
      }
    }
  }
}

}  // namespace

// Builds a plain, non-grid matrix product row. The left, right and output operands use the engine
// layouts for tile_count tiles, the left one is streamed with its tail, and dispatch is blocked
// over output_columns.
OperatorCandidate engine_gemm_operator_candidate(Precision precision, std::uint16_t inner, std::uint32_t left_tail,
                                                 std::uint32_t output_columns, std::uint16_t tile_count) {
  const MidOperator op = gemm_operator(precision);
  OperatorCandidate candidate(
      op,
      std::vector<OperandRequirement>{
          streamed_left(TensorFormat{precision, Layout::engine_left(inner, tile_count)}, left_tail),
          OperandRequirement(TensorFormat{precision, Layout::engine_right(inner, tile_count)}, ENGINE_ALIGNMENT)},
      OperandRequirement(TensorFormat{precision, Layout::engine_output(tile_count)}, ENGINE_ALIGNMENT));
  candidate.memory_relations = output_distinct_from_left();
  // Replaces the dispatch that the constructor derived from the operator with one blocked by the
  // output column width.
  candidate.dispatch = blocked_gemm_dispatch(op, output_columns);
  return candidate;
}

OperatorCandidate engine_grid_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                                      std::uint32_t left_tail, std::uint32_t output_columns,
                                                      const EngineGridShape& grid, EngineWeightPlacement weights) {
  // The blocked-storage layout below divides row_partitions by inner_partitions(), so a zero count
  // is refused before that division.
  pavo_support::expect(weights.inner_partitions() != 0, "engine weight placement has no inner partition");
  const MidOperator op = gemm_operator(precision);
  const Layout left = Layout::engine_left_grid(inner, grid.tile_count, grid.row_partitions,
                                               grid.column_partitions, grid.order);
  // Only resident standard-memory weights use the grid right layout. Interleaved or sharded
  // weights use blocked storage; for example, 4 row partitions with weights sharded 2 ways pass 4
  // / 2 = 2 as its last size argument.
  const bool resident_standard =
      weights.inner_partitions() == 1 && weights.memory_class() == MemoryClass::Pavo21Standard;
  const Layout right =
      resident_standard
          ? Layout::engine_right_grid(inner, output_columns, grid.tile_count, grid.row_partitions,
                                      grid.column_partitions, grid.order)
          : Layout::engine_right_blocked_storage(
                inner, output_columns, grid.column_partitions, weights.inner_partitions(),
                static_cast<std::uint16_t>(grid.row_partitions / weights.inner_partitions()),
                weights.memory_class());
  const Layout output = Layout::engine_output_grid(output_columns, grid.tile_count, grid.row_partitions,
                                                   grid.column_partitions, grid.order);
  OperatorCandidate candidate(
      op,
      std::vector<OperandRequirement>{streamed_left(TensorFormat{precision, left}, left_tail),
                                      OperandRequirement(TensorFormat{precision, right}, ENGINE_ALIGNMENT)},
      OperandRequirement(TensorFormat{precision, output}, ENGINE_ALIGNMENT));
  candidate.memory_relations = output_distinct_from_left();
  candidate.dispatch = blocked_gemm_dispatch(op, output_columns);
  return candidate;
}

OperatorCandidate pointwise_operator_candidate(const MidOperator& op, std::span<const TensorFormat> input_formats,
                                               const TensorFormat& output_format) {
  std::vector<OperandRequirement> inputs;
  inputs.reserve(input_formats.size());
  // Pointwise operands ask only for their format and POINTWISE_ALIGNMENT.
  for (const TensorFormat& format : input_formats) inputs.emplace_back(format, POINTWISE_ALIGNMENT);
  return OperatorCandidate(op, std::move(inputs), OperandRequirement(output_format, POINTWISE_ALIGNMENT));
}

OperatorCandidate pointwise_operator_candidate(const MidOperator& op,
                                               std::initializer_list<TensorFormat> input_formats,
                                               const TensorFormat& output_format) {
  // Forwards to the span overload, and the initializer list stays alive for the whole call.
  return pointwise_operator_candidate(op, std::span<const TensorFormat>(input_formats.begin(), input_formats.size()),
                                      output_format);
}

OperatorCandidate format_preserving_unary_candidate(const MidOperator& op, const TensorFormat& format) {
  // The output takes the input's format, the policy preserves input 0's layout, and the output may
  // reuse input 0's memory.
  return pointwise_operator_candidate(op, {format}, format)
      .with_preserved_input_layout(0)
      .with_output_aliasing(OutputAliasing::MayAliasInputs({0}));
}

// Removes duplicates in place and keeps order: the first of several equal candidates stays, and
// later ones are dropped.
void remove_duplicate_candidates(std::vector<OperatorCandidate>& candidates) {
  // Positions of the kept candidates, by their output's tile count.
  std::map<std::uint16_t, std::vector<std::size_t>> kept_by_tiles;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < candidates.size(); ++at) {
    // Buckets by output tile count so a row is compared only with kept rows that can equal it.
    // This relies on equal candidates having equal outputs.
    std::vector<std::size_t>& same_tiles = kept_by_tiles[candidates[at].output.format.layout.tiling.tile_count];
    bool duplicate = false;
    for (const std::size_t earlier : same_tiles) {
      if (candidates[earlier] == candidates[at]) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // Moves the survivor into the next kept slot. The moved-from entry at `at` is not read again
    // and is erased at the end.
    if (kept != at) candidates[kept] = std::move(candidates[at]);
    same_tiles.push_back(kept);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> rows;
  // For tile_count 0 the loop body never runs. Otherwise columns counts down to 1, and for 6 tiles
  // the grid rows come from columns 6, 3, 2 and 1 in that order.
  for (std::uint16_t columns = tile_count; columns >= 1; --columns) {
    if (tile_count % columns == 0) append_grid_rows(rows, tile_count, columns);
  }

  // The plain layouts have no room for narrow column blocks.
  for (const auto& [precision, left_tail] : {std::pair{Precision::F16(), F16_LEFT_TAIL},
                                             std::pair{Precision::F32(), F32_LEFT_TAIL}}) {
    for (const std::uint32_t block : engine_output_column_blocks(precision)) {
      if (block < NARROW_BLOCK_LIMIT) continue;
      rows.push_back(engine_gemm_operator_candidate(precision, CATALOGUE_INNER_BLOCK, left_tail, block, tile_count));
    }
  }

  // The pointwise formats all span the same tile_count tiles as the matrix rows above.
  const TensorFormat engine_output_f16{Precision::F16(), Layout::engine_output(tile_count)};
  const TensorFormat engine_left_f16{Precision::F16(), Layout::engine_left(CATALOGUE_INNER_BLOCK, tile_count)};
  const TensorFormat rows_f16{Precision::F16(), Layout::row_sharded(tile_count)};
  const TensorFormat rows_f32{Precision::F32(), Layout::row_sharded(tile_count)};
  const TensorFormat heads_f16{Precision::F16(), Layout::head_sharded(tile_count)};
  const TensorFormat heads_f32{Precision::F32(), Layout::head_sharded(tile_count)};

  // This Gelu reads the F16 engine output layout, writes the F16 engine left layout, and keeps
  // input 0's tiling.
  rows.push_back(OperatorCandidate(MidOperator::Gelu{},
                                   std::vector<OperandRequirement>{
                                       OperandRequirement(engine_output_f16, POINTWISE_ALIGNMENT)},
                                   OperandRequirement(engine_left_f16, POINTWISE_ALIGNMENT))
                     .with_preserved_input_tiling(0));
  // Row-sharded Gelu comes in both precisions, keeps its format and may write over its input.
  rows.push_back(format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f16));
  rows.push_back(format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f32));

  const MidOperator add = MidOperator::Add{.options = graph::AddOptions{}};
  // The output of add may be placed over either input.
  rows.push_back(pointwise_operator_candidate(add, {rows_f16, rows_f16}, rows_f16)
                     .with_output_aliasing(OutputAliasing::MayAliasInputs({0, 1})));
  rows.push_back(pointwise_operator_candidate(add, {rows_f32, rows_f32}, rows_f32)
                     .with_output_aliasing(OutputAliasing::MayAliasInputs({0, 1})));

  const MidOperator attention =
      MidOperator::FlashAttention{.options = graph::AttentionOptions{}, .accumulate = AccumulationPrecision::F32};
  // Attention reads three F16 head-sharded inputs and writes F32, matching its F32 accumulation.
  rows.push_back(pointwise_operator_candidate(attention, {heads_f16, heads_f16, heads_f16}, heads_f32));

  remove_duplicate_candidates(rows);
  return rows;
}

std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> rows;
  // Counts come widest first, so rows for larger active tile counts come before those for smaller
  // ones in the catalogue.
  for (const std::uint16_t count : candidate_active_tile_counts(tile_count)) {
    std::vector<OperatorCandidate> count_rows = operator_candidates_for_tile_count(count);
    rows.insert(rows.end(), std::make_move_iterator(count_rows.begin()), std::make_move_iterator(count_rows.end()));
  }
  remove_duplicate_candidates(rows);
  return rows;
}

}  // namespace pavo_codegen::mid
