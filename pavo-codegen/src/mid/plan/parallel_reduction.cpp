// Parallel-reduction variants of a blocked matrix product.
//
// For one orientation the product is rows x columns with an inner axis;
// columns and inner extent are counted in groups of 16 elements. Every grid
// of ip >= 2 inner partitions by cp column partitions is tried, with as many
// row partitions rp as the tiles left over allow (at most the rows). A grid
// is recorded when it uses at least half the tiles, leaves no partition empty
// and its staging fits one tile; it is priced by the kernel calls' arithmetic,
// their number and the communication of operands and partials. The frontier
// keeps the grids that no other grid beats on those three figures, sorted by
// the whole grid record, which makes the order total (the partitions are the
// last keys and differ between grids). Each frontier grid yields a variant
// with standard-memory weights and one with interleaved-memory weights.
//
// Cost: at most tile count x (1 + 1/2 + ... ) grids, i.e. O(T log T), plus a
// sort; the frontier test compares each grid only with the grids kept so far.

#include "pavo_codegen/mid/plan/parallel_reduction.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "pavo_support/checked.hpp"
#include "reduction_grids.hpp"

namespace pavo_codegen::mid {

namespace {

// Columns and the inner extent are counted in groups of this many elements.
constexpr std::uint32_t ELEMENT_GROUP = 16;
constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
// The widest reduction tree step.
constexpr std::uint16_t MAX_REDUCTION_FAN_IN = 4;

std::uint16_t saturate_u16(std::uint64_t value) { return static_cast<std::uint16_t>(std::min(value, U16_MAX)); }

std::uint16_t fan_in_of(std::uint16_t inner_partitions) {
  return std::min(inner_partitions, MAX_REDUCTION_FAN_IN);
}

}  // namespace

namespace detail {

namespace {

std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return pavo_support::saturating_mul_u64(a, b); }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return pavo_support::saturating_add_u64(a, b); }

std::uint32_t ceil_div_u32(std::uint32_t a, std::uint32_t b) { return pavo_support::ceil_div<std::uint32_t>(a, b); }

// The grid of ip x cp with its row partitions, or none when it is skipped.
std::optional<ReductionGrid> price_grid(const ReductionProblem& problem, std::uint16_t inner_partitions,
                                        std::uint16_t column_partitions) {
  const std::uint32_t tile_count = problem.tile_count;
  const std::uint32_t tiles_per_row = tile_count / inner_partitions / column_partitions;
  const auto row_partitions =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(tiles_per_row, saturate_u16(problem.rows)));
  const std::uint16_t used_tiles = saturate_u16(std::uint64_t{row_partitions} * column_partitions * inner_partitions);
  if (used_tiles < ceil_div_u32(tile_count, 2)) return std::nullopt;

  // used_tiles >= 1 here, so row_partitions is nonzero.
  const std::uint32_t local_rows = ceil_div_u32(problem.rows, row_partitions);
  const std::uint32_t local_columns = ceil_div_u32(problem.column_groups, column_partitions);
  const std::uint32_t local_inner = ceil_div_u32(problem.inner_groups, inner_partitions);
  const auto saturating_u32 = [](std::uint32_t a, std::uint32_t b) {
    return pavo_support::saturating_mul<std::uint32_t>(a, b);
  };
  // A last partition would hold nothing.
  if (saturating_u32(column_partitions - 1U, local_columns) >= problem.column_groups ||
      saturating_u32(inner_partitions - 1U, local_inner) >= problem.inner_groups) {
    return std::nullopt;
  }

  const std::uint64_t invocations = mul(local_columns, local_inner);
  const std::uint64_t arithmetic = mul(mul(invocations, problem.outer_rows), local_rows);
  const std::uint64_t communication =
      add(add(mul(local_columns, local_inner), mul(local_rows, local_inner)),
          mul(mul(local_rows, local_columns), inner_partitions - 1U));
  const std::uint64_t outer_local_rows = mul(problem.outer_rows, local_rows);
  const std::uint64_t left_bytes =
      mul(mul(mul(outer_local_rows, local_inner), ELEMENT_GROUP), problem.left_bytes_per_element);
  const std::uint64_t right_bytes = mul(
      mul(mul(mul(local_columns, ELEMENT_GROUP), local_inner), ELEMENT_GROUP), problem.right_bytes_per_element);
  const std::uint64_t partial_bytes =
      mul(mul(mul(outer_local_rows, local_columns), ELEMENT_GROUP), problem.output_bytes_per_element);
  const std::uint16_t fan_in = fan_in_of(inner_partitions);
  const std::uint64_t temporary_bytes =
      std::max(add(add(left_bytes, right_bytes), partial_bytes), mul(partial_bytes, fan_in));
  if (!reduction_grid_fits(temporary_bytes, right_bytes, partial_bytes, fan_in)) return std::nullopt;

  return ReductionGrid{.arithmetic = arithmetic,
                       .invocations = invocations,
                       .communication = communication,
                       .temporary_bytes = temporary_bytes,
                       .idle_tiles = static_cast<std::uint16_t>(tile_count - used_tiles),
                       .row_partitions = row_partitions,
                       .column_partitions = column_partitions,
                       .inner_partitions = inner_partitions};
}

bool dominates(const ReductionGrid& a, const ReductionGrid& b) {
  const bool no_worse =
      a.arithmetic <= b.arithmetic && a.invocations <= b.invocations && a.communication <= b.communication;
  const bool better =
      a.arithmetic < b.arithmetic || a.invocations < b.invocations || a.communication < b.communication;
  return no_worse && better;
}

}  // namespace

bool reduction_grid_fits(std::uint64_t temporary_bytes, std::uint64_t right_bytes, std::uint64_t partial_bytes,
                         std::uint64_t fan_in) noexcept {
  return temporary_bytes <= REDUCTION_TILE_DATA_BYTES &&
         add(right_bytes, mul(partial_bytes, fan_in)) <= REDUCTION_INTERLEAVED_BYTES;
}

std::vector<ReductionGrid> recorded_reduction_grids(const ReductionProblem& problem) {
  std::vector<ReductionGrid> grids;
  const std::uint32_t tile_count = problem.tile_count;
  const std::uint32_t last_inner = std::min<std::uint32_t>(problem.inner_groups, tile_count);
  for (std::uint32_t ip = 2; ip <= last_inner; ++ip) {
    const std::uint32_t last_column = std::min<std::uint32_t>(problem.column_groups, tile_count / ip);
    for (std::uint32_t cp = 1; cp <= last_column; ++cp) {
      if (auto grid = price_grid(problem, static_cast<std::uint16_t>(ip), static_cast<std::uint16_t>(cp))) {
        grids.push_back(*grid);
      }
    }
  }
  return grids;
}

std::vector<ReductionGrid> reduction_grid_frontier(std::vector<ReductionGrid> grids) {
  // In ascending record order a dominating grid always comes first (it is
  // lexicographically smaller on the leading three keys), and a grid that
  // dominates a dropped grid is itself kept or dominated by a kept one, so
  // comparing with the kept grids is enough.
  std::ranges::sort(grids);
  std::vector<ReductionGrid> frontier;
  for (const ReductionGrid& grid : grids) {
    const bool dominated =
        std::ranges::any_of(frontier, [&grid](const ReductionGrid& kept) { return dominates(kept, grid); });
    if (!dominated) frontier.push_back(grid);
  }
  return frontier;
}

}  // namespace detail

namespace {

using detail::ReductionGrid;
using detail::ReductionProblem;

constexpr std::uint32_t REQUIRED_OUTPUT_COLUMN_BLOCK = 64;

// The grid problem of a candidate in one orientation, or none when the
// candidate has no parallel-reduction variants.
std::optional<ReductionProblem> reduction_problem(const OperatorCandidate& candidate,
                                                  std::span<const TensorType> inputs,
                                                  GemmOrientation orientation) {
  const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || !gemm->distribution.is<GemmDistribution::OutputStationary>()) return std::nullopt;
  const auto* op = candidate.operator_.get_if<MidOperator::Gemm>();
  if (op == nullptr || op->multiply != Precision::F16()) return std::nullopt;
  if (gemm->output_column_block != REQUIRED_OUTPUT_COLUMN_BLOCK) return std::nullopt;
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2) return std::nullopt;
  // Both operand requirements are read below.
  if (candidate.inputs.size() < 2) return std::nullopt;

  const graph::TensorShape& left = inputs[0].shape;
  const graph::TensorShape& right = inputs[1].shape;
  // The partial products fold batch axes into their rows, so the weights
  // (the right role: input 1, or input 0 when swapped) hold one batch element.
  const graph::TensorShape& weights = orientation == GemmOrientation::Normal ? right : left;
  for (std::size_t axis = 0; axis + 2 < weights.rank(); ++axis) {
    if (weights[axis] != 1) return std::nullopt;
  }
  const std::uint32_t inner = left[left.rank() - 1];
  const std::uint32_t normal_columns = right[right.rank() - 1];
  const std::uint32_t normal_rows = left[left.rank() - 2];
  const bool normal = orientation == GemmOrientation::Normal;
  const std::uint32_t rows = normal ? normal_rows : normal_columns;
  const std::uint32_t columns = normal ? normal_columns : normal_rows;
  const std::uint16_t tile_count = candidate.output.format.layout.tiling.tile_count;

  const std::uint32_t column_groups = pavo_support::ceil_div<std::uint32_t>(columns, ELEMENT_GROUP);
  const std::uint32_t inner_groups = pavo_support::ceil_div<std::uint32_t>(inner, ELEMENT_GROUP);
  const auto column_groups16 = pavo_support::checked_cast<std::uint16_t>(column_groups);
  const auto inner_groups16 = pavo_support::checked_cast<std::uint16_t>(inner_groups);
  if (!column_groups16 || !inner_groups16) return std::nullopt;

  const auto& output_axes = candidate.output.format.layout.tiling.axes;
  const auto last_axis = std::ranges::find_if(
      output_axes, [](const AxisTiling& tiling) { return tiling.axis == TensorAxis::FromEnd(1); });
  if (last_axis == output_axes.end() || last_axis->partitions != tile_count) return std::nullopt;
  const OperandRequirement& right_requirement = candidate.inputs[1];
  if (right_requirement.format.layout.memory_class != MemoryClass::Pavo21Standard ||
      right_requirement.local_staging != LocalOperandStaging::Direct) {
    return std::nullopt;
  }

  std::uint64_t outer_rows = 1;
  for (std::size_t axis = 0; axis + 2 < left.rank(); ++axis) {
    outer_rows = pavo_support::saturating_mul_u64(outer_rows, left[axis]);
  }
  const OperandRequirement& physical_left = candidate.inputs[normal ? 0 : 1];
  const OperandRequirement& physical_right = candidate.inputs[normal ? 1 : 0];
  return ReductionProblem{.rows = rows,
                          .column_groups = *column_groups16,
                          .inner_groups = *inner_groups16,
                          .outer_rows = outer_rows,
                          .tile_count = tile_count,
                          .left_bytes_per_element = physical_left.format.precision.bytes(),
                          .right_bytes_per_element = physical_right.format.precision.bytes(),
                          .output_bytes_per_element = candidate.output.format.precision.bytes()};
}

// The kernels of a reduction variant: weights as the memory class says, the
// variant's inner block and output columns.
void rewrite_kernel(TileKernelSpec& kernel, MemoryClass memory_class, std::uint32_t inner_block,
                    std::uint32_t output_columns) {
  auto* gemm = kernel.get_if<TileKernelSpec::Gemm>();
  if (gemm == nullptr) return;
  gemm->weights =
      memory_class == MemoryClass::Pavo21Interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
  gemm->inner_block = inner_block;
  gemm->output_columns = output_columns;
}

OperatorCandidate reduction_variant(const OperatorCandidate& candidate, const ReductionGrid& grid,
                                    GemmOrientation orientation, std::uint16_t inner_block,
                                    std::uint32_t output_columns, MemoryClass memory_class) {
  const std::uint16_t rp = grid.row_partitions;
  const std::uint16_t cp = grid.column_partitions;
  const std::uint16_t ip = grid.inner_partitions;
  const std::uint16_t used_tiles = saturate_u16(std::uint64_t{rp} * cp * ip);
  const std::uint16_t output_tiles = pavo_support::saturating_mul<std::uint16_t>(rp, cp);

  OperatorCandidate variant = candidate;
  if (orientation == GemmOrientation::Normal) {
    variant.inputs[0].format.layout = Layout::engine_left_parallel_grid(inner_block, used_tiles, rp, cp, ip);
    variant.inputs[1].format.layout =
        Layout::engine_right_blocked_storage(inner_block, output_columns, cp, ip, 1, memory_class);
    variant.output.format.layout =
        Layout::engine_output_grid(output_columns, output_tiles, rp, cp, GridOrder::ColumnsFast);
  } else {
    variant.inputs[1].format.layout =
        Layout::engine_transposed_left_parallel_grid(inner_block, used_tiles, rp, cp, ip);
    variant.inputs[1].materialization = OperandMaterialization::DispatchSlices;
    variant.inputs[0].format.layout =
        Layout::engine_transposed_right_blocked_storage(inner_block, output_columns, cp, ip, rp, memory_class);
    variant.inputs[0].materialization = OperandMaterialization::Complete;
    variant.output.format.layout = Layout::engine_transposed_output_grid(output_columns, output_tiles, rp, cp);
    variant.memory_relations = {MemoryRelation::DistinctElements({MemoryOperand::Output(), MemoryOperand::Input(1)})};
  }

  auto& gemm = *variant.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  rewrite_kernel(gemm.initialize, memory_class, inner_block, output_columns);
  rewrite_kernel(gemm.accumulate, memory_class, inner_block, output_columns);
  gemm.inner_block = inner_block;
  gemm.output_column_block = output_columns;
  gemm.orientation = orientation;
  gemm.distribution = GemmDistribution::ParallelReduction{.row_partitions = rp,
                                                          .column_partitions = cp,
                                                          .inner_partitions = ip,
                                                          .reduction_fan_in = fan_in_of(ip)};
  return variant;
}

}  // namespace

std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(const OperatorCandidate& candidate,
                                                                             std::span<const TensorType> inputs,
                                                                             const PipelineConfig& /*config*/,
                                                                             GemmOrientation orientation) {
  const std::optional<ReductionProblem> problem = reduction_problem(candidate, inputs, orientation);
  if (!problem) return {};
  std::vector<OperatorCandidate> variants;
  for (const ReductionGrid& grid : detail::reduction_grid_frontier(detail::recorded_reduction_grids(*problem))) {
    const std::uint32_t inner_block = pavo_support::saturating_mul<std::uint32_t>(
        pavo_support::ceil_div<std::uint32_t>(problem->inner_groups, grid.inner_partitions), ELEMENT_GROUP);
    const std::uint32_t output_columns = pavo_support::saturating_mul<std::uint32_t>(
        pavo_support::ceil_div<std::uint32_t>(problem->column_groups, grid.column_partitions), ELEMENT_GROUP);
    const auto inner_block16 = pavo_support::checked_cast<std::uint16_t>(inner_block);
    if (!inner_block16) continue;
    for (const MemoryClass memory_class : {MemoryClass::Pavo21Standard, MemoryClass::Pavo21Interleaved}) {
      variants.push_back(
          reduction_variant(candidate, grid, orientation, *inner_block16, output_columns, memory_class));
    }
  }
  return variants;
}

std::vector<OperatorCandidate> parallel_reduction_candidates(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             const PipelineConfig& config) {
  std::vector<OperatorCandidate> variants =
      parallel_reduction_candidates_for_orientation(candidate, inputs, config, GemmOrientation::Normal);
  std::vector<OperatorCandidate> swapped =
      parallel_reduction_candidates_for_orientation(candidate, inputs, config, GemmOrientation::Swapped);
  variants.insert(variants.end(), std::make_move_iterator(swapped.begin()), std::make_move_iterator(swapped.end()));
  return variants;
}

}  // namespace pavo_codegen::mid
