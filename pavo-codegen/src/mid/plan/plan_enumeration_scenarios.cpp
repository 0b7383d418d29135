// Self-check scenarios of the variants that plan enumeration adds to a grid
// matrix-product candidate: parallel-reduction grids over uneven shapes, and
// one balanced stored copy of a parameter weight.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/catalog.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/plan/parallel_reduction.hpp"
#include "pavo_codegen/mid/plan/parameter_storage.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::SeededRng;

namespace {

// A product of drawn values; the drawn ranges keep it far from overflow.
template <typename T>
T checked_product(T a, T b) {
  const auto product = pavo_support::checked_mul<T>(a, b);
  check(product.has_value(), "drawn product overflows");
  return *product;
}

std::uint32_t ceil_half(std::uint32_t value) { return (value + 1) / 2; }

}  // namespace

// A grid candidate whose output is split over all of its tiles by columns,
// with an inner extent, columns and rows that are as a rule not whole
// multiples of the drawn partitions: the variants exist, stay within four
// times the beam width, each supports the inputs, uses at least half the
// tiles and covers the product along every axis.
PAVO_SCENARIO("mid", randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids) {
  constexpr std::uint32_t output_columns = 64;
  SeededRng rng(pavo_support::seed_from_tag("partials"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto inner_partitions = rng.inclusive<std::uint16_t>(2, 4);
    const auto column_partitions = rng.inclusive<std::uint16_t>(1, 4);
    const auto row_partitions = rng.inclusive<std::uint16_t>(1, 8);
    const std::uint16_t tiles =
        checked_product<std::uint16_t>(checked_product<std::uint16_t>(row_partitions, column_partitions),
                                       inner_partitions);
    const std::uint32_t k = checked_product<std::uint32_t>(inner_partitions, 64) + rng.range<std::uint32_t>(0, 64);
    const std::uint32_t n = checked_product<std::uint32_t>(column_partitions, 64) + rng.range<std::uint32_t>(0, 64);
    const std::uint32_t m = row_partitions + rng.inclusive<std::uint32_t>(0, 16);

    const OperatorCandidate base = engine_grid_gemm_operator_candidate(
        Precision::F16(), 64, 16, output_columns,
        EngineGridShape{
            .tile_count = tiles, .row_partitions = 1, .column_partitions = tiles, .order = GridOrder::ColumnsFast},
        EngineWeightPlacement::resident(MemoryClass::Pavo21Standard));
    const std::vector<TensorType> inputs{TensorType({m, k}, Precision::F16(), Layout::row_sharded(tiles)),
                                         TensorType({k, n}, Precision::F16(), Layout::row_sharded(tiles))};
    const PipelineConfig config = PipelineConfig(tiles).with_planning_beam_width(16);
    const graph::TensorShape output{m, n};

    const std::vector<OperatorCandidate> candidates = parallel_reduction_candidates(base, inputs, config);

    check(!candidates.empty(), "shape={}x{}x{} tiles={} output_columns={}", m, k, n, tiles, output_columns);
    check(candidates.size() <= 4 * config.planning_beam_width);
    for (const OperatorCandidate& candidate : candidates) {
      check(candidate.supports(inputs, output), "unsupported candidate: {}; shape={}x{}x{}", candidate, m, k, n);
      const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
      check(gemm != nullptr);
      const auto* grid = gemm->distribution.get_if<GemmDistribution::ParallelReduction>();
      check(grid != nullptr);
      const std::uint32_t used = std::uint32_t{grid->row_partitions} * grid->column_partitions * grid->inner_partitions;
      check(used <= tiles && used >= ceil_half(tiles));
      const bool normal = gemm->orientation == GemmOrientation::Normal;
      check(grid->row_partitions <= (normal ? m : n));
      check(std::uint64_t{grid->column_partitions} * gemm->output_column_block >= (normal ? n : m));
      check(std::uint64_t{grid->inner_partitions} * gemm->inner_block >= k);
    }
  }
}

// A parameter weight of a grid candidate gets one stored copy spread over a
// storage grid within the tile count, whose layout applies to the weight.
PAVO_SCENARIO("mid", randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  SeededRng rng(pavo_support::seed_from_tag("owners"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto row_partitions = static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(1, 4));
    const auto column_partitions = static_cast<std::uint16_t>(1U << rng.inclusive<std::uint32_t>(0, 4));
    const std::uint16_t tiles = checked_product<std::uint16_t>(row_partitions, column_partitions);
    const std::uint32_t inner_blocks =
        checked_product<std::uint32_t>(row_partitions, rng.inclusive<std::uint32_t>(1, 4));
    const std::uint32_t inner = checked_product<std::uint32_t>(inner_blocks, 64);
    const std::uint32_t columns = checked_product<std::uint32_t>(column_partitions, 64);

    const OperatorCandidate candidate = engine_grid_gemm_operator_candidate(
        Precision::F16(), 64, 16, 64,
        EngineGridShape{.tile_count = tiles,
                        .row_partitions = row_partitions,
                        .column_partitions = column_partitions,
                        .order = GridOrder::ColumnsFast},
        EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved));
    const std::vector<TensorType> inputs{
        TensorType({row_partitions, inner}, Precision::F16(), candidate.inputs[0].format.layout),
        TensorType({inner, columns}, Precision::F16(), candidate.inputs[1].format.layout)};

    const std::vector<OperatorCandidate> variants =
        independent_parameter_storage(candidate, inputs, 1, PipelineConfig(tiles));

    check(!variants.empty(), "case {}", case_index);
    for (const OperatorCandidate& variant : variants) {
      const Layout& layout = variant.inputs[1].format.layout;
      const TensorTiling& tiling = layout.tiling;
      check(tiling.replicas == 1, "case {}", case_index);
      check(tiling.tile_count <= tiles, "case {}", case_index);
      std::uint64_t covered = tiling.replicas;
      for (const AxisTiling& axis : tiling.axes) covered *= axis.partitions;
      check(tiling.tile_count == covered, "case {}", case_index);
      check(layout.padded_shape(graph::TensorShape{inner, columns}).has_value(), "case {}", case_index);
    }
  }
}

}  // namespace pavo_codegen::mid::tests
