// Plan validation and candidate support.
//
// validate_operator_plan (the body of OperatorPlan::validate) runs a fixed
// sequence of checks and reports the first that fails: operand count, empty
// output shards, then the checks of the operator and dispatch pair (matrix
// product, pointwise, head split, attention). OperatorCandidate::supports
// checks a candidate's requirements, aliasing and memory relations against
// concrete shapes and then validates the trial plan made from it. Both cost a few padded-shape computations, linear
// in the operands' ranks and axis tilings.

#include "pavo_codegen/mid/operator/plan_validation.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

namespace {

using Check = std::expected<void, OperatorPlanError>;

// Blocked attention accepts only this key block height. Any other key_block_rows fails with
// InvalidBlocking.
constexpr std::uint32_t ATTENTION_KEY_BLOCK_ROWS = 64;

// This wraps an error so that each check can return it as a Check, or as an expected of some other
// value type.
std::unexpected<OperatorPlanError> fail(OperatorPlanError error) { return std::unexpected(error); }

// The axis position `tiling` applies to in a shape of `rank` axes, if any.
std::optional<std::size_t> applied_axis(const AxisTiling& tiling, std::size_t rank) {
  const auto resolved = tiling.axis.resolve(rank);
  // An unresolved tiling gives no position, so it never equals an axis index in the extent
  // helpers. layout_has_empty_shards counts it as an empty shard.
  if (!resolved) return std::nullopt;
  return *resolved;
}

// The tile count stands for the tile group in these checks: two tensors share a group when their
// counts are equal.
std::uint16_t tile_count_of(const TensorType& type) { return type.format.layout.tiling.tile_count; }

bool has_engine_order(const TensorType& type, EngineOrder::Kind kind) {
  const auto engine = type.format.layout.order.engine();
  // A layout with no engine order fails every engine-order query.
  return engine.has_value() && engine->kind() == kind;
}

// Pointwise operators: every input on the output's tile group.
Check same_tile_groups(std::span<const TensorType> inputs, const TensorType& output) {
  // With no inputs all_of holds, so the check passes.
  const bool shared = std::ranges::all_of(
      inputs, [&output](const TensorType& input) { return tile_count_of(input) == tile_count_of(output); });
  if (!shared) return fail(OperatorPlanError::IncompatibleTileGroups);
  return {};
}

bool gemm_orders_hold(GemmOrientation orientation, const TensorType& left, const TensorType& right,
                      const TensorType& output) {
  using Kind = EngineOrder::Kind;
  // Normal requires left in Left order, right in Right or RightBlocked order, and output in Output
  // order. Swapped requires the transposed counterparts, with left and right trading roles.
  if (orientation == GemmOrientation::Normal) {
    return has_engine_order(left, Kind::Left) &&
           (has_engine_order(right, Kind::Right) || has_engine_order(right, Kind::RightBlocked)) &&
           has_engine_order(output, Kind::Output);
  }
  return has_engine_order(left, Kind::TransposedRightBlocked) && has_engine_order(right, Kind::TransposedLeft) &&
         has_engine_order(output, Kind::TransposedOutput);
}

// The column (and inner) axis position of a shape of `rank` axes: the last
// axis for Normal, the one before it for Swapped.
std::expected<std::size_t, OperatorPlanError> column_axis(std::size_t rank, GemmOrientation orientation) {
  // For rank 3 the column axis is 2 under Normal and 1 under Swapped. Rank 0 with Normal, or rank
  // 1 with Swapped, has no such axis and fails.
  const std::size_t from_end = orientation == GemmOrientation::Normal ? 1 : 2;
  if (rank < from_end) return fail(OperatorPlanError::InvalidBlocking);
  return rank - from_end;
}

std::expected<graph::TensorShape, OperatorPlanError> padded_shape_of(const TensorType& type) {
  auto padded = type.format.layout.padded_shape(type.shape);
  // A layout that cannot pad the shape is reported as a blocking error.
  if (!padded) return fail(OperatorPlanError::InvalidBlocking);
  return std::move(*padded);
}

bool has_row_partitioned_axis_from_end_2(const TensorTiling& tiling) {
  // This holds when the tiling splits the second-to-last axis into more than one partition. It is
  // one of the triggers of a grid plan.
  return std::ranges::any_of(tiling.axes, [](const AxisTiling& axis) {
    return axis.axis == TensorAxis::FromEnd(2) && axis.partitions > 1;
  });
}

Check validate_blocked_gemm(const MidOperator::Gemm& op, const OperatorDispatch::BlockedGemm& dispatch,
                            std::span<const TensorType> inputs, const TensorType& output) {
  // Exactly two inputs are taken, left then right.
  if (inputs.size() != 2) return fail(OperatorPlanError::OperandArity);
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  // A parallel-reduction distribution drops the tile-group match between left and output. It also
  // measures column shards by their largest shard instead of the even split.
  const bool parallel_reduction = dispatch.distribution.is<GemmDistribution::ParallelReduction>();

  if (!parallel_reduction && tile_count_of(left) != tile_count_of(output)) {
    return fail(OperatorPlanError::IncompatibleTileGroups);
  }
  // Any transpose flag is rejected. Operand orientation must come from the engine orders of the
  // layouts.
  if (op.options.transpose_left || op.options.transpose_right ||
      !gemm_orders_hold(dispatch.orientation, left, right, output)) {
    return fail(OperatorPlanError::UnsupportedGemmLayout);
  }

  const auto* initialize = dispatch.initialize.get_if<TileKernelSpec::Gemm>();
  const auto* accumulate = dispatch.accumulate.get_if<TileKernelSpec::Gemm>();
  // Each slot must hold a GEMM kernel in its own mode, so swapped or non-GEMM kernels report
  // DispatchMismatch.
  if (initialize == nullptr || initialize->mode != GemmKernelMode::Initialize || accumulate == nullptr ||
      accumulate->mode != GemmKernelMode::Accumulate) {
    return fail(OperatorPlanError::DispatchMismatch);
  }
  // Both kernels must use the operator's precisions and the dispatch's block sizes, as
  // gemm_dispatch builds them.
  const bool kernels_match = initialize->multiply == op.multiply && accumulate->multiply == op.multiply &&
                             initialize->accumulate == op.accumulate && accumulate->accumulate == op.accumulate &&
                             initialize->inner_block == dispatch.inner_block &&
                             accumulate->inner_block == dispatch.inner_block &&
                             initialize->output_columns == dispatch.output_column_block &&
                             accumulate->output_columns == dispatch.output_column_block;
  if (!kernels_match) return fail(OperatorPlanError::DispatchMismatch);

  // A zero block would make the modulo tests below divide by zero. The row and column checks also
  // need rank at least 2.
  if (dispatch.inner_block == 0 || dispatch.output_column_block == 0 || left.shape.rank() < 2 ||
      output.shape.rank() < 2) {
    return fail(OperatorPlanError::InvalidBlocking);
  }

  const bool swapped = dispatch.orientation == GemmOrientation::Swapped;
  // Under Swapped the inputs trade physical roles, so the inner extent is read from the right
  // tensor and the column shard from the left one.
  const TensorType& physical_left = swapped ? right : left;
  const TensorType& physical_right = swapped ? left : right;
  const auto shard_columns = parallel_reduction ? maximum_padded_axis_shard_extent : padded_axis_shard_extent;

  const auto left_padded = padded_shape_of(physical_left);
  if (!left_padded) return fail(left_padded.error());
  const auto output_padded = padded_shape_of(output);
  if (!output_padded) return fail(output_padded.error());
  const auto output_column = column_axis(output_padded->rank(), dispatch.orientation);
  if (!output_column) return fail(output_column.error());
  const auto output_shard_columns = shard_columns(output, *output_padded, *output_column);
  if (!output_shard_columns) return fail(output_shard_columns.error());
  const auto right_padded = padded_shape_of(physical_right);
  if (!right_padded) return fail(right_padded.error());
  const auto right_column = column_axis(right_padded->rank(), dispatch.orientation);
  if (!right_column) return fail(right_column.error());
  const auto right_shard_columns = shard_columns(physical_right, *right_padded, *right_column);
  if (!right_shard_columns) return fail(right_shard_columns.error());

  const TensorTiling& left_tiling = left.format.layout.tiling;
  const TensorTiling& right_tiling = right.format.layout.tiling;
  // A grid plan arises when either operand is replicated or the right tensor's rows are split. It
  // then requires every shard of left, right and output to be nonempty.
  const bool grid_plan =
      left_tiling.replicas > 1 || right_tiling.replicas > 1 || has_row_partitioned_axis_from_end_2(right_tiling);
  if (grid_plan && !(layout_shards_are_nonempty(left) && layout_shards_are_nonempty(right) &&
                     layout_shards_are_nonempty(output))) {
    return fail(OperatorPlanError::InvalidBlocking);
  }

  const auto left_inner = column_axis(left_padded->rank(), dispatch.orientation);
  if (!left_inner) return fail(left_inner.error());
  // Example with inner_block 64 and output_column_block 128: a left inner extent of 256 passes
  // (256 % 64 = 0). An output of 512 columns with 256-column shards passes. A right shard of 64
  // columns fails, because 64 < 128.
  const bool blocks_fit = (*left_padded)[*left_inner] % dispatch.inner_block == 0 &&
                          (*output_padded)[*output_column] % dispatch.output_column_block == 0 &&
                          *output_shard_columns % dispatch.output_column_block == 0 &&
                          *right_shard_columns >= dispatch.output_column_block;
  if (!blocks_fit) return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

Check validate_blocked_attention(const MidOperator::FlashAttention& op,
                                 const OperatorDispatch::BlockedAttention& dispatch,
                                 std::span<const TensorType> inputs, const TensorType& output) {
  // Inputs are taken in the order query, key, value.
  if (inputs.size() != 3) return fail(OperatorPlanError::OperandArity);
  const TensorType& query = inputs[0];
  const TensorType& key = inputs[1];
  const TensorType& value = inputs[2];
  using Kind = EngineOrder::Kind;
  // Every failure here, including a kernel that is not a GEMM, reports InvalidBlocking rather than
  // DispatchMismatch.
  const bool valid = !op.options.causal && op.accumulate == AccumulationPrecision::F32 &&
                     dispatch.query_block_rows != 0 && dispatch.key_block_rows == ATTENTION_KEY_BLOCK_ROWS &&
                     dispatch.padded_query_dimension != 0 && dispatch.padded_value_dimension != 0 &&
                     has_engine_order(query, Kind::Left) && has_engine_order(key, Kind::TransposedRight) &&
                     has_engine_order(value, Kind::RightBlocked) && output.format.layout.order.is_row_major() &&
                     tile_count_of(query) == tile_count_of(output) && tile_count_of(key) == tile_count_of(value) &&
                     dispatch.query_key.is<TileKernelSpec::Gemm>() &&
                     dispatch.probability_value.is<TileKernelSpec::Gemm>();
  if (!valid) return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

// The checks of one pair of operator and dispatch; every pair not listed is a mismatch.
Check validate_operator_dispatch(const MidOperator& op, const OperatorDispatch& dispatch,
                                 std::span<const TensorType> inputs, const TensorType& output) {
  // Three operator branches below test the pointwise alternative, so it is fetched once.
  const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
  // Each branch returns only on a matching dispatch. A non-matching dispatch falls through to the
  // final DispatchMismatch.
  if (const auto* gemm = op.get_if<MidOperator::Gemm>()) {
    if (const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
      return validate_blocked_gemm(*gemm, *blocked, inputs, output);
    }
  } else if (op.is<MidOperator::Gelu>()) {
    if (pointwise != nullptr && pointwise->kernel.is<TileKernelSpec::Gelu>()) return same_tile_groups(inputs, output);
  } else if (op.is<MidOperator::Add>()) {
    if (pointwise != nullptr && pointwise->kernel.is<TileKernelSpec::Add>()) return same_tile_groups(inputs, output);
  } else if (op.is<MidOperator::SplitHeads>()) {
    if (dispatch.is<OperatorDispatch::SplitHeads>()) {
      // SplitHeads makes no tile-group check. It needs one rank-3 input and a rank-3 output of the
      // same precision.
      if (inputs.size() != 1) return fail(OperatorPlanError::OperandArity);
      if (inputs[0].shape.rank() != 3 || output.shape.rank() != 3 ||
          inputs[0].format.precision != output.format.precision) {
        return fail(OperatorPlanError::InvalidBlocking);
      }
      return {};
    }
  } else if (const auto* attention = op.get_if<MidOperator::FlashAttention>()) {
    // Attention has two accepted dispatches. One is a pointwise FlashAttention kernel, whose
    // options and accumulation must equal the operator's. The other is a blocked attention
    // dispatch.
    if (pointwise != nullptr) {
      if (const auto* kernel = pointwise->kernel.get_if<TileKernelSpec::FlashAttention>()) {
        if (kernel->options != attention->options || kernel->accumulate != attention->accumulate) {
          return fail(OperatorPlanError::DispatchMismatch);
        }
        return same_tile_groups(inputs, output);
      }
    }
    if (const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedAttention>()) {
      return validate_blocked_attention(*attention, *blocked, inputs, output);
    }
  }
  return fail(OperatorPlanError::DispatchMismatch);
}

bool output_aliasing_acceptable(const OperatorCandidate& candidate, std::span<const TensorType> input_types,
                                const graph::TensorShape& output_shape) {
  // An index is compatible when it is in range, its input has the output's shape, and its
  // requirement has the output requirement's exact format.
  const auto compatible = [&](std::size_t index) {
    return alias_compatible(index, candidate.inputs, input_types, candidate.output, output_shape);
  };
  switch (candidate.output_aliasing.kind()) {
    case OutputAliasing::Kind::Fresh: return true;
    case OutputAliasing::Kind::MayAliasInputs:
      // An empty list offers nothing to alias and is rejected.
      return std::ranges::any_of(candidate.output_aliasing.may_alias_inputs(), compatible);
    // The single named input must itself be compatible. No other input is considered.
    case OutputAliasing::Kind::MustAliasInput: return compatible(*candidate.output_aliasing.must_alias_input());
  }
  // This is reached only for a kind value outside the listed enumerators.
  return false;
}

// Each relation needs at least two operands. Each operand must be the output or an input index
// below input_count, and none may repeat. For example, [Input 0, Input 0] and [Output] are both
// rejected.
bool memory_relations_acceptable(const OperatorCandidate& candidate, std::size_t input_count) {
  for (const MemoryRelation& relation : candidate.memory_relations) {
    const std::vector<MemoryOperand>& operands = relation.operands();
    if (operands.size() < 2) return false;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (!valid_memory_operand(operands[i], input_count)) return false;
      // Each operand is compared with the operands before it, so duplicates are found in quadratic
      // time over the relation's size.
      if (std::find(operands.begin(), operands.begin() + static_cast<std::ptrdiff_t>(i), operands[i]) !=
          operands.begin() + static_cast<std::ptrdiff_t>(i)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void write_debug(std::string& out, OperatorPlanError error) {
  switch (error) {
    case OperatorPlanError::OperandArity: out += "OperandArity"; return;
    case OperatorPlanError::DispatchMismatch: out += "DispatchMismatch"; return;
    case OperatorPlanError::InvalidBlocking: out += "InvalidBlocking"; return;
    case OperatorPlanError::IncompatibleTileGroups: out += "IncompatibleTileGroups"; return;
    case OperatorPlanError::EmptyOutputShard: out += "EmptyOutputShard"; return;
    case OperatorPlanError::UnsupportedGemmLayout: out += "UnsupportedGemmLayout"; return;
  }
}

bool layout_has_empty_shards(const Layout& layout, const graph::TensorShape& shape) {
  const auto padded = layout.padded_shape(shape);
  // An unpaddable shape counts as having empty shards, so callers reject it.
  if (!padded) return true;
  return std::ranges::any_of(layout.tiling.axes, [&padded](const AxisTiling& tiling) {
    const auto axis = applied_axis(tiling, padded->rank());
    // padded_shape succeeded, so the block size is nonzero.
    return !axis || (*padded)[*axis] / tiling.block_size < tiling.partitions;
  });
}

bool layout_shards_are_nonempty(const TensorType& tensor) {
  // This is the negation of layout_has_empty_shards over the tensor's own layout and shape.
  return !layout_has_empty_shards(tensor.format.layout, tensor.shape);
}

// This is the even-split shard extent. It multiplies the partitions of every tiling on the axis,
// divides the padded extent by the product, and never returns less than the largest block. For
// example, 256 with partitions 2 and 2 and blocks 32 and 64 gives max(64, 64) = 64.
std::expected<std::uint32_t, OperatorPlanError> padded_axis_shard_extent(const TensorType& tensor,
                                                                         const graph::TensorShape& padded,
                                                                         std::size_t axis) {
  if (axis >= padded.rank()) return fail(OperatorPlanError::InvalidBlocking);
  std::uint32_t partitions = 1;
  std::uint32_t largest_block = 0;
  for (const AxisTiling& tiling : tensor.format.layout.tiling.axes) {
    // An axis with no tiling keeps partitions at 1 and returns its whole padded extent.
    if (applied_axis(tiling, padded.rank()) != axis) continue;
    if (tiling.block_size == 0) return fail(OperatorPlanError::InvalidBlocking);
    const auto product = pavo_support::checked_mul<std::uint32_t>(partitions, tiling.partitions);
    // A partition product that overflows 32 bits is reported as a blocking error rather than
    // wrapping.
    if (!product) return fail(OperatorPlanError::InvalidBlocking);
    partitions = *product;
    largest_block = std::max(largest_block, tiling.block_size);
  }
  // A tiling with zero partitions makes the product zero. This catches it before the division.
  if (partitions == 0) return fail(OperatorPlanError::InvalidBlocking);
  return std::max(padded[axis] / partitions, largest_block);
}

// Only the first tiling on the axis counts. Rounding the block count up gives the largest shard:
// padded 320 with block 64 and 2 partitions gives 5 blocks, 3 per shard, and 192 columns.
std::expected<std::uint32_t, OperatorPlanError> maximum_padded_axis_shard_extent(const TensorType& tensor,
                                                                                 const graph::TensorShape& padded,
                                                                                 std::size_t axis) {
  if (axis >= padded.rank()) return fail(OperatorPlanError::InvalidBlocking);
  const auto& tilings = tensor.format.layout.tiling.axes;
  const auto first = std::ranges::find_if(
      tilings, [&](const AxisTiling& tiling) { return applied_axis(tiling, padded.rank()) == axis; });
  // An untiled axis is one shard covering the whole padded extent.
  if (first == tilings.end()) return padded[axis];
  if (first->block_size == 0 || first->partitions == 0) return fail(OperatorPlanError::InvalidBlocking);
  const std::uint32_t blocks = padded[axis] / first->block_size;
  const std::uint32_t blocks_per_shard = pavo_support::ceil_div<std::uint32_t>(blocks, first->partitions);
  // Saturation caps an oversized product at the type's maximum instead of failing.
  return pavo_support::saturating_mul<std::uint32_t>(blocks_per_shard, first->block_size);
}

std::expected<void, OperatorPlanError> validate_operator_plan(const MidOperator& op, const OperatorDispatch& dispatch,
                                                              std::size_t required_inputs,
                                                              std::span<const TensorType> inputs,
                                                              const TensorType& output) {
  // The operand count is checked before the shard policy. A miscounted call therefore reports
  // OperandArity even when its output shards are empty.
  if (required_inputs != inputs.size()) return fail(OperatorPlanError::OperandArity);
  // Only pointwise dispatch skips this check, and its kernels then run on the nonempty shards
  // alone.
  if (dispatch.empty_output_shard_policy() == EmptyOutputShardPolicy::Reject &&
      layout_has_empty_shards(output.format.layout, output.shape)) {
    return fail(OperatorPlanError::EmptyOutputShard);
  }
  return validate_operator_dispatch(op, dispatch, inputs, output);
}

bool OperatorCandidate::supports(std::span<const TensorType> input_types,
                                 const graph::TensorShape& output_shape) const {
  // Each input needs exactly one requirement. A count mismatch fails before any index is used.
  if (inputs.size() != input_types.size()) return false;
  // A requirement is valid when its alignment is a power of two and its format can pad the given
  // shape.
  if (!valid_requirement(output, output_shape)) return false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!valid_requirement(inputs[i], input_types[i].shape)) return false;
  }
  if (!output_aliasing_acceptable(*this, input_types, output_shape)) return false;
  if (!memory_relations_acceptable(*this, input_types.size())) return false;

  // The trial plan sees every operand in the format its requirement asks for.
  std::vector<TensorType> planned_inputs;
  planned_inputs.reserve(inputs.size());
  // The shapes come from the actual operand types, but the formats come from the candidate's
  // requirements.
  for (std::size_t i = 0; i < inputs.size(); ++i) planned_inputs.emplace_back(input_types[i].shape, inputs[i].format);
  const TensorType planned_output(output_shape, output.format);
  // The trial plan's checks: its operator, dispatch and one requirement per input.
  return validate_operator_plan(operator_, dispatch, inputs.size(), planned_inputs, planned_output).has_value();
}

}  // namespace pavo_codegen::mid
