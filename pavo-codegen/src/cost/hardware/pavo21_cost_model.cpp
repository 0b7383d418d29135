// The calibrated hardware cost model: operator cycles, the kernel-cycle
// helpers they use, casts, layout conversions, deferred split-heads reads and
// exchange footprints.
//
// Every price is a closed formula over shard sizes and counts from the
// estimates, so each call costs what its estimates cost (a conversion walks
// the distinct shard boxes of both layouts; a matrix product's remote-byte
// estimate walks its output tiles); the reduction tree walks its log(fan-in)
// levels. Calibration lookups replace the kernel term only, and every lookup
// that finds nothing falls back to the formula. Nothing here breaks ties: each
// question has one answer.

#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"

#include <algorithm>
#include <concepts>
#include <limits>
#include <string_view>
#include <variant>

#include "pavo_codegen/cost/interface/cost_constants.hpp"
#include "pavo_codegen/estimate/estimate.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::cost {

namespace {

using pavo_support::floor_sub;
using pavo_support::saturating_add_u64;
using pavo_support::saturating_mul_u64;

// Serves as a sentinel: it is the weight byte count of a product with no right operand, and the
// remote-byte value the exchange footprint treats as unknown.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The constant table, by slot.
constexpr std::uint64_t EXCHANGE_BYTES_PER_CYCLE = cost_constant(CostConstant::ExchangeBytesPerCycle);      // 4
constexpr std::uint64_t BANDWIDTH_FACTOR = cost_constant(CostConstant::ExchangeBandwidthFactor);            // 2
constexpr std::uint64_t SLOW_WEIGHT_BYTES_PER_CYCLE = cost_constant(CostConstant::SlowWeightBytesPerCycle);  // 8
constexpr std::uint64_t FAST_WEIGHT_BYTES_PER_CYCLE = cost_constant(CostConstant::FastWeightBytesPerCycle);  // 16
constexpr std::uint64_t COPY_BYTES_PER_CYCLE = cost_constant(CostConstant::CopyBytesPerCycle);               // 8
constexpr std::uint64_t PHASE_CYCLES = cost_constant(CostConstant::ExchangePhaseCycles);                     // 600
constexpr std::uint64_t FRAGMENT_CYCLES = cost_constant(CostConstant::FragmentCycles);                       // 126
constexpr std::uint64_t CALL_CYCLES = cost_constant(CostConstant::KernelCallCycles);                         // 11

// Bytes of the largest exchange transfer chunk: 4148 words of 4 bytes.
constexpr std::uint64_t TRANSFER_CHUNK_BYTES = std::uint64_t{pavo_exchange::MAX_TRANSFER_WORDS} * 4;
// The matrix engine's column granule: blocks must be whole multiples of it,
// and attention panels are this many columns wide.
constexpr std::uint64_t ENGINE_GRANULE = 16;
// Rows per slice of a transposed right operand read through a deferred view.
constexpr std::uint64_t TRANSPOSED_RIGHT_SLICE_ROWS = 64;

// All cost arithmetic saturates at U64_MAX instead of wrapping, so adding INFEASIBLE_COST or any
// huge term keeps the total huge.
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return saturating_add_u64(a, b); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept { return saturating_mul_u64(a, b); }
// Folds left: add(a, b, c) is add(add(a, b), c), and it saturates at every step; mul below works
// the same way.
template <std::unsigned_integral... Rest>
std::uint64_t add(std::uint64_t a, std::uint64_t b, Rest... rest) noexcept {
  return add(add(a, b), rest...);
}
template <std::unsigned_integral... Rest>
std::uint64_t mul(std::uint64_t a, std::uint64_t b, Rest... rest) noexcept {
  return mul(mul(a, b), rest...);
}
// ceil(a / b); callers guarantee b > 0.
std::uint64_t div_up(std::uint64_t a, std::uint64_t b) noexcept { return pavo_support::ceil_div(a, b); }
// ceil(a / b) where a zero divisor counts as 1.
std::uint64_t div_up_at_least_one(std::uint64_t a, std::uint64_t b) noexcept { return div_up(a, std::max<std::uint64_t>(b, 1)); }

// The extent at position rank - from_end (the position stopping at 0), or
// nothing when the shape has no such position (rank 0).
std::optional<std::uint64_t> extent_from_end(const graph::TensorShape& shape, std::size_t from_end) {
  // from_end 1 is the last axis and 2 the one before it. A from_end beyond the rank clamps to the
  // first axis (rank 1 with from_end 2 gives shape[0]), while from_end 0 lands past the end and
  // gives nothing.
  const std::size_t position = shape.rank() >= from_end ? shape.rank() - from_end : 0;
  if (position >= shape.rank()) return std::nullopt;
  return shape[position];
}

// extent_from_end of the tensor's padded shape, or of its logical shape when
// the layout does not apply to it.
std::optional<std::uint64_t> padded_extent_from_end(const mid::TensorType& tensor, std::size_t from_end) {
  const graph::TensorShape& shape = tensor.shape;
  const std::size_t position = shape.rank() >= from_end ? shape.rank() - from_end : 0;
  if (position >= shape.rank()) return std::nullopt;
  // When the layout reports no padded extent for the axis, the logical extent is used instead.
  return tensor.format.layout.padded_extent(shape, position).value_or(shape[position]);
}

std::uint64_t element_bytes(const mid::TensorType& tensor) noexcept { return tensor.format.precision.bytes(); }

// "Planned(" + the kernel's structural text + ")": the calibration key of a
// planned kernel.
std::string planned_specification(const mid::TileKernelSpec& kernel) {
  return "Planned(" + pavo_support::debug_text(kernel) + ")";
}

// The partitions of the first axis tiling of `tensor` on the axis at
// position rank - from_end; 1 when that axis is not tiled, or is tiled into
// no partitions at all.
std::uint64_t partitions_from_end(const mid::TensorType& tensor, std::size_t from_end) {
  const std::size_t rank = tensor.shape.rank();
  // Unlike extent_from_end, a from_end beyond the rank does not clamp to the first axis; it simply
  // reports one partition.
  if (rank < from_end) return 1;
  const std::size_t position = rank - from_end;
  for (const mid::AxisTiling& axis : tensor.format.layout.tiling.axes) {
    const auto resolved = axis.axis.resolve(rank);
    // Only the first tiling that resolves to this axis counts; any later tiling of the same axis
    // is ignored.
    if (resolved && *resolved == position) return std::max<std::uint64_t>(axis.partitions, 1);
  }
  return 1;
}

bool is_engine_order(const mid::ElementOrder& order, mid::EngineOrder::Kind kind) {
  const auto engine = order.engine();
  return engine && engine->kind() == kind;
}

// ---- operators ---------------------------------------------------------------

std::uint64_t add_cycles(std::uint64_t adjusted_elements) {
  // Example: 4096 elements cost ceil(4096 / 16) + 11 = 267 cycles.
  return add(div_up(adjusted_elements, FAST_WEIGHT_BYTES_PER_CYCLE), CALL_CYCLES);
}

std::uint64_t split_heads_cycles(std::uint64_t elements, std::uint64_t bytes) {
  // Example: 4096 elements of 2 bytes cost 8192 / 4 + 600 = 2648 cycles. The caller passes the
  // physical element count here, not the spatial occupancy.
  return add(div_up(mul(elements, bytes), EXCHANGE_BYTES_PER_CYCLE), PHASE_CYCLES);
}

std::uint64_t gelu_cycles(const KernelCalibration* calibration, const mid::OperatorRequirements& requirements,
                          const mid::TensorType& output, std::uint64_t adjusted_elements) {
  // The converting variant is chosen when the first input's layout differs from the output's. Each
  // variant is looked up under its own symbol in the calibration.
  const bool converts_to_left =
      !requirements.inputs.empty() && requirements.inputs.front().format.layout != output.format.layout;
  const std::string_view symbol = converts_to_left ? "pavo_stack_gelu_output_to_left_f16" : "pavo_stack_gelu_exact_f16";
  if (calibration) {
    if (const auto measured = calibration->cycles(symbol, "Planned(Gelu)", adjusted_elements)) return *measured;
  }
  // Used when no measurement matches: ceil(elements × bytes / 8) + 11, e.g. 4096 two-byte elements
  // give 1024 + 11 = 1035.
  return add(div_up(mul(adjusted_elements, element_bytes(output)), COPY_BYTES_PER_CYCLE), CALL_CYCLES);
}

std::uint64_t attention_cycles(const mid::OperatorDispatch& dispatch, std::span<const mid::TensorType> inputs,
                               std::uint64_t elements) {
  const auto shape_at = [&](std::size_t index) -> const graph::TensorShape* {
    return index < inputs.size() ? &inputs[index].shape : nullptr;
  };
  const graph::TensorShape* query = shape_at(0);
  const graph::TensorShape* key = shape_at(1);
  const graph::TensorShape* value = shape_at(2);
  // Missing operands or extents count as 1, so the absence of a shape alone never makes the work
  // zero.
  const std::uint64_t key_rows = key ? extent_from_end(*key, 2).value_or(1) : 1;
  const std::uint64_t query_dimension = query ? extent_from_end(*query, 1).value_or(1) : 1;
  const std::uint64_t value_dimension = value ? extent_from_end(*value, 1).value_or(1) : 1;
  // Query rows are recovered from the output count: 4096 output elements with a value width of 64
  // mean 64 query rows.
  const std::uint64_t query_rows = div_up(elements, std::max<std::uint64_t>(value_dimension, 1));
  // Example: 64 query rows, 128 key rows and widths 64 + 64 give a work of 64 × 128 × 128 =
  // 1048576.
  const std::uint64_t work = mul(query_rows, key_rows, add(query_dimension, value_dimension));

  if (const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()) {
    const std::uint64_t arithmetic = div_up(mul(work, 2), 128);
    const std::uint64_t blocks = div_up_at_least_one(key_rows, blocked->key_block_rows);
    // Continuing the example with 32-row key blocks: ceil(2097152 / 128) = 16384, plus 4 blocks ×
    // 4 × 11 = 176, for 16560 cycles in total.
    return add(arithmetic, mul(blocks, 4U, CALL_CYCLES));
  }
  // The unblocked path prices the same work at ceil(4194304 / 6) + 11 = 699062 cycles.
  return add(div_up(mul(work, 4), 6), CALL_CYCLES);
}

// Orientation-dependent positions of a matrix product's operands and axes.
struct GemmRoles {
  // Index into the inputs of the operand whose inner axis sets k.
  std::size_t left_index;
  // Index into the inputs of the weight operand.
  std::size_t right_index;
  // Position, counted from the end, of the left operand's inner axis.
  std::size_t left_inner_from_end;
  // Position, counted from the end, of the output's column axis.
  std::size_t output_column_from_end;
};

GemmRoles gemm_roles(mid::GemmOrientation orientation) {
  // Swapped orientation exchanges the two operands and moves both the inner axis and the column
  // axis to second-from-last.
  if (orientation == mid::GemmOrientation::Swapped) return GemmRoles{1, 0, 2, 2};
  return GemmRoles{0, 1, 1, 1};
}

std::uint64_t flops_per_cycle(mid::Precision multiply) {
  switch (multiply.kind()) {
    case mid::Precision::Kind::F8F143: return 256;
    case mid::Precision::Kind::F16: return 128;
    case mid::Precision::Kind::F32: return 32;
  }
  // Reached only for a precision kind the switch does not list; such a kind gets the slowest rate.
  return 32;
}

// A blocked matrix product that describes no real blocking: a zero block, a
// zero partition count, or a reduction tree over several partitions that
// cannot reduce (fan-in below 2).
bool degenerate_blocking(const mid::OperatorDispatch::BlockedGemm& blocked) {
  if (blocked.inner_block == 0 || blocked.output_column_block == 0) return true;
  const auto* reduction = blocked.distribution.get_if<mid::GemmDistribution::ParallelReduction>();
  // A distribution other than a parallel reduction needs only non-zero blocks.
  if (!reduction) return false;
  if (reduction->row_partitions == 0 || reduction->column_partitions == 0 || reduction->inner_partitions == 0) {
    return true;
  }
  // A single inner partition needs no tree, so any fan-in is accepted in that case.
  return reduction->inner_partitions >= 2 && reduction->reduction_fan_in < 2;
}

// The remote operand bytes per tile of a product, remembered in `cache` when
// there is one.
std::uint64_t remote_bytes_per_tile(Pavo21PlanningCache* cache, std::span<const mid::TensorType> inputs,
                                    const mid::TensorType& output) {
  // Without a cache, the estimate is computed afresh on every call.
  return cache != nullptr ? cache->gemm_remote_bytes_per_tile(inputs, output)
                          : estimate::gemm_remote_bytes_per_tile(inputs, output);
}

// `output_latency_work` is the output's spatial occupancy (latency work),
// which the caller has already found.
std::uint64_t gemm_cycles(const KernelCalibration* calibration, const mid::MidOperator::Gemm& gemm,
                          const mid::OperatorDispatch& dispatch, const mid::OperatorRequirements& requirements,
                          std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                          std::uint64_t output_latency_work, Pavo21PlanningCache* cache) {
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  // A degenerate blocking is priced as infeasible rather than rejected.
  if (blocked && degenerate_blocking(*blocked)) return INFEASIBLE_COST;
  const mid::GemmDistribution::ParallelReduction* reduction =
      blocked ? blocked->distribution.get_if<mid::GemmDistribution::ParallelReduction>() : nullptr;

  const GemmRoles roles = gemm_roles(blocked ? blocked->orientation : mid::GemmOrientation::Normal);
  // Both checks stop with an error when they fail. A product that is not a parallel reduction and
  // has no right operand still proceeds, with its weight terms at the saturated sentinel.
  pavo_support::expect(roles.left_index < inputs.size(), "GEMM cost requires its left operand");
  pavo_support::expect(!reduction || roles.right_index < inputs.size(),
                       "parallel-reduction GEMM cost requires both operands");
  const mid::TensorType& left = inputs[roles.left_index];
  const mid::TensorType* right = roles.right_index < inputs.size() ? &inputs[roles.right_index] : nullptr;

  // The tensor the kernels compute: the partial products of a parallel
  // reduction, else the output itself (not copied).
  const std::optional<mid::TensorType> partial =
      reduction ? std::optional(estimate::gemm_partial_tensor(dispatch, output)) : std::nullopt;
  const mid::TensorType& compute_output = partial ? *partial : output;
  // The partial tensor's occupancy is computed here; for the plain output, the caller's value is
  // reused.
  const std::uint64_t output_elements_per_tile =
      partial ? SpatialOccupancy::for_output(compute_output).latency_work() : output_latency_work;

  const std::uint64_t k = padded_extent_from_end(left, roles.left_inner_from_end).value_or(1);
  // Each inner partition multiplies only its own slice of k, e.g. k 1024 over 4 partitions gives
  // 256.
  const std::uint64_t compute_k = reduction ? div_up(k, reduction->inner_partitions) : k;

  const std::size_t output_rank = compute_output.shape.rank();
  const std::size_t column_axis =
      output_rank >= roles.output_column_from_end ? output_rank - roles.output_column_from_end : 0;
  // The column extent of the largest shard along the column axis, which sets each kernel call's
  // output width.
  const std::uint64_t kernel_output_columns = estimate::maximum_axis_shard_extent(compute_output, column_axis);

  // Two operations per output element per inner step, e.g. 1024 elements with k 256 at the F16
  // rate cost ceil(524288 / 128) = 4096 cycles.
  const std::uint64_t arithmetic =
      div_up(mul(output_elements_per_tile, 2U, compute_k), flops_per_cycle(gemm.multiply));

  // The weights: how they are read, staged and fed to the engine.
  const std::uint64_t right_bytes_consumed =
      right ? mul(kernel_output_columns, compute_k, element_bytes(*right)) : U64_MAX;
  const bool resident_interleaved_weights =
      right && right->format.layout.memory_class == mid::MemoryClass::Pavo21Interleaved;
  const bool staged_weights = right && right->format.precision == mid::Precision::F16() &&
                              estimate::gemm_uses_panel_buffer(dispatch, *right, compute_output);
  // Local staging is charged only when the weights are staged and the right operand's requirement
  // asks for the local copy to match the remote layout.
  const bool staged_local_weights =
      staged_weights && roles.right_index < requirements.inputs.size() &&
      requirements.inputs[roles.right_index].local_staging == mid::LocalOperandStaging::MatchRemote;
  const bool transposed_blocked =
      right && is_engine_order(right->format.layout.order, mid::EngineOrder::Kind::TransposedRightBlocked);
  // When this holds, it takes precedence over the interleaved and staged fast path below.
  const bool streamed_blocked_standard =
      staged_weights && right->format.layout.memory_class == mid::MemoryClass::Pavo21Standard &&
      (transposed_blocked || is_engine_order(right->format.layout.order, mid::EngineOrder::Kind::RightBlocked));

  // The remote operand bytes per tile of the computed tensor, asked at most
  // once however many terms need it.
  std::optional<std::uint64_t> remote_bytes;
  // Called from more than one branch below: the first call fills remote_bytes, and later calls
  // reuse it.
  const auto remote_operand_bytes = [&] {
    if (!remote_bytes) remote_bytes = remote_bytes_per_tile(cache, inputs, compute_output);
    return *remote_bytes;
  };

  std::uint64_t weight_feed = 0;
  std::uint64_t standard_source_owner_penalty = 0;
  if (streamed_blocked_standard) {
    // Each owner holds one inner slice; the local part is read at the slow
    // rate, the remote parts arrive staged and are read at the fast rate.
    const std::uint64_t owners = partitions_from_end(*right, transposed_blocked ? 1 : 2);
    const std::uint64_t local = div_up(right_bytes_consumed, owners);
    const std::uint64_t remote = floor_sub(right_bytes_consumed, local);
    // Example: 4096 bytes over 4 owners give a local part of 1024 and a remote part of 3072, so
    // the feed is 1024 / 8 + 3072 / 16 = 128 + 192 = 320.
    weight_feed = add(div_up(local, SLOW_WEIGHT_BYTES_PER_CYCLE), div_up(remote, FAST_WEIGHT_BYTES_PER_CYCLE));
    const std::uint64_t per_phase_penalty =
        floor_sub(div_up(local, SLOW_WEIGHT_BYTES_PER_CYCLE), div_up(local, FAST_WEIGHT_BYTES_PER_CYCLE));
    standard_source_owner_penalty =
        mul(per_phase_penalty, estimate::gemm_exchange_phase_count(dispatch, inputs, remote_operand_bytes()));
  } else if (resident_interleaved_weights || staged_weights) {
    weight_feed = div_up(right_bytes_consumed, FAST_WEIGHT_BYTES_PER_CYCLE);
  } else {
    weight_feed = div_up(right_bytes_consumed, SLOW_WEIGHT_BYTES_PER_CYCLE);
  }

  // Repacking counts the consumed weight bytes twice at the copy rate. It applies only to F16
  // weights whose panels need repacking.
  const std::uint64_t packing =
      right && right->format.precision == mid::Precision::F16() &&
              estimate::gemm_requires_panel_repacking(dispatch, *right, compute_output)
          ? div_up(mul(right_bytes_consumed, 2), COPY_BYTES_PER_CYCLE)
          : 0;
  const std::uint64_t local_staging =
      staged_local_weights ? standard_to_interleaved_copy_cycles(calibration, right_bytes_consumed) : 0;

  std::uint64_t exchange = 0;
  if (reduction) {
    // Operand pieces travel to their inner group, then the partial products
    // climb the reduction tree.
    const std::uint64_t local_k = div_up(k, reduction->inner_partitions);
    // The column count comes from the real output, not the partial tensor, and is then split
    // across the column partitions.
    const std::uint64_t columns = extent_from_end(output.shape, roles.output_column_from_end).value_or(1);
    const std::uint64_t weight_bytes =
        mul(local_k, div_up_at_least_one(columns, reduction->column_partitions), element_bytes(*right));
    const std::uint64_t activation_bytes = estimate::maximum_shard_bytes(left);
    // rounds + 1 phases are charged below: one per tree level plus one for delivering the operand
    // pieces.
    const auto [rounds, reduction_additions] =
        reduction_tree_critical_path(reduction->inner_partitions, reduction->reduction_fan_in);
    const std::uint64_t partial_bytes = estimate::maximum_shard_bytes(compute_output);
    // Converts the largest partial shard back to elements, rounding up, for the per-level
    // reduction kernels.
    const std::uint64_t partial_elements = div_up(partial_bytes, element_bytes(compute_output));
    exchange = add(div_up(add(weight_bytes, activation_bytes), EXCHANGE_BYTES_PER_CYCLE),
                   div_up(mul(reduction_additions, partial_bytes), EXCHANGE_BYTES_PER_CYCLE),
                   mul(add(rounds, 1), PHASE_CYCLES),
                   reduction_kernel_cycles(calibration, reduction->inner_partitions, reduction->reduction_fan_in,
                                           partial_elements, element_bytes(compute_output)));
  } else {
    // The transfer rate comes from the estimate for these inputs, not from the fixed exchange
    // constant.
    exchange = add(div_up(remote_operand_bytes(), estimate::gemm_exchange_bytes_per_cycle(inputs)),
                   mul(estimate::gemm_exchange_phase_count(dispatch, inputs, remote_operand_bytes()), PHASE_CYCLES));
  }

  // Example: k 256 in 64-wide inner blocks is 4 steps; with 128 columns in 32-wide blocks that
  // makes ceil(4 × 128 / 32) = 16 calls, or 176 cycles. A dispatch that is not blocked pays no
  // call cost.
  const std::uint64_t calls =
      blocked ? mul(div_up(mul(div_up(compute_k, blocked->inner_block), kernel_output_columns),
                           blocked->output_column_block),
                    CALL_CYCLES)
              : 0;
  // A calibrated kernel time replaces the formula entirely. Otherwise arithmetic and weight feed
  // overlap, so only the larger of the two counts, plus the call overhead.
  const std::uint64_t kernel =
      engine_kernel_cycles(calibration, dispatch, output_elements_per_tile, kernel_output_columns, compute_k)
          .value_or(add(std::max(arithmetic, weight_feed), calls));

  const mid::MemoryEstimate memory = estimate::operator_memory_estimate(dispatch, requirements, inputs, output);
  // Memory is judged for the real output. An overflowing peak makes the whole price infeasible
  // through the saturating sum.
  const std::uint64_t capacity_penalty = memory.peak.fits_pavo21() ? 0 : INFEASIBLE_COST;

  // When the partial products are laid out differently from the output, one extra move of the
  // larger of the two shards is charged, plus one phase.
  const std::uint64_t result_remap =
      compute_output.format.layout != output.format.layout
          ? add(div_up(std::max(estimate::maximum_shard_bytes(compute_output), estimate::maximum_shard_bytes(output)),
                       EXCHANGE_BYTES_PER_CYCLE),
                PHASE_CYCLES)
          : 0;

  return add(kernel, standard_source_owner_penalty, packing, local_staging, exchange, result_remap, capacity_penalty);
}

}  // namespace

// ---- spatial occupancy ---------------------------------------------------------

SpatialOccupancy SpatialOccupancy::for_output(const mid::TensorType& output) {
  // Both counts are in elements: shard bytes divided by the element size, rounding up.
  const std::uint64_t bytes = element_bytes(output);
  return SpatialOccupancy{
      .average_work = div_up(estimate::average_shard_bytes(output), bytes),
      .critical_work = div_up(estimate::maximum_shard_bytes(output), bytes),
  };
}

std::uint64_t SpatialOccupancy::latency_work() const {
  // Latency follows the busiest shard; the check enforces the rule that the average never exceeds
  // it.
  pavo_support::expect(average_work <= critical_work, "spatial occupancy: average work exceeds critical work");
  return critical_work;
}

// ---- the model ---------------------------------------------------------------

std::uint64_t Pavo21CostModel::operator_cycles(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                               const mid::OperatorRequirements& requirements,
                                               std::span<const mid::TensorType> inputs,
                                               const mid::TensorType& output) const {
  // No cache is involved here, so a product's remote-byte estimate is recomputed on every call.
  return operator_cycles_with(std::move(op), dispatch, requirements, inputs, output, nullptr);
}

std::uint64_t Pavo21CostModel::operator_cycles(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                               const mid::OperatorRequirements& requirements,
                                               std::span<const mid::TensorType> inputs,
                                               const mid::TensorType& output, PlanningCache& cache) const {
  // The lambda computes the cycles behind the answer. It passes the cache down, so a product's
  // remote-byte estimate also goes through the cache.
  return cache.answer(PlanningCache::OperatorQuestion{calibration, op, dispatch, requirements, inputs, output},
                      &PlanningCache::OperatorAnswers::cycles,
                      [&] { return operator_cycles_with(op, dispatch, requirements, inputs, output, &cache); });
}

std::uint64_t Pavo21CostModel::operator_cycles_with(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                                    const mid::OperatorRequirements& requirements,
                                                    std::span<const mid::TensorType> inputs,
                                                    const mid::TensorType& output, PlanningCache* cache) const {
  // Null when the model has no calibration; every helper then falls back to its formula.
  const KernelCalibration* measured = calibration.get();
  // The spatial occupancy of the output, which every operator but the head
  // split reads (the matrix product when it computes the output itself).
  const std::uint64_t adjusted_elements = SpatialOccupancy::for_output(output).latency_work();
  // Evaluated lazily, so only the head split and attention pay for computing the physical element
  // count.
  const auto elements = [&] { return estimate::physical_elements(output.shape, output.format.layout); };
  return std::visit(
      [&](const auto& alternative) -> std::uint64_t {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, mid::MidOperator::Add>) {
          return add_cycles(adjusted_elements);
        } else if constexpr (std::is_same_v<Alternative, mid::MidOperator::SplitHeads>) {
          return split_heads_cycles(elements(), element_bytes(output));
        } else if constexpr (std::is_same_v<Alternative, mid::MidOperator::Gelu>) {
          return gelu_cycles(measured, requirements, output, adjusted_elements);
        } else if constexpr (std::is_same_v<Alternative, mid::MidOperator::FlashAttention>) {
          return attention_cycles(dispatch, inputs, elements());
        } else {
          // Makes the visit exhaustive: a new operator alternative fails to compile here until it
          // is given a price.
          static_assert(std::is_same_v<Alternative, mid::MidOperator::Gemm>);
          return gemm_cycles(measured, alternative, dispatch, requirements, inputs, output, adjusted_elements, cache);
        }
      },
      op.value());
}

mid::MemoryEstimate Pavo21CostModel::operator_memory_estimate(const mid::MidOperator& op,
                                                             const mid::OperatorDispatch& dispatch,
                                                             const mid::OperatorRequirements& requirements,
                                                             std::span<const mid::TensorType> inputs,
                                                             const mid::TensorType& output, PlanningCache& cache) const {
  // Asks the same question as operator_cycles but selects the memory answer; the estimate itself
  // does not use the calibration.
  return cache.answer(PlanningCache::OperatorQuestion{calibration, op, dispatch, requirements, inputs, output},
                      &PlanningCache::OperatorAnswers::memory,
                      [&] { return estimate::operator_memory_estimate(dispatch, requirements, inputs, output); });
}

std::uint64_t Pavo21CostModel::cast_cycles(const mid::TensorType& input, mid::Precision to) const {
  const std::uint64_t input_bytes = estimate::maximum_shard_bytes(input);
  // Example: a 4096-byte shard of 4-byte elements is 1024 elements, or 2048 bytes at 2 bytes each,
  // so the cast costs ceil(6144 / 8) + 11 = 779.
  const std::uint64_t output_bytes = mul(div_up(input_bytes, element_bytes(input)), to.bytes());
  return add(div_up(add(input_bytes, output_bytes), COPY_BYTES_PER_CYCLE), CALL_CYCLES);
}

namespace {

// The cycles and exchange-code bytes of a conversion with this traffic.
RearrangementCost rearrangement_cost_of(const std::optional<estimate::ConversionTraffic>& traffic,
                                        const mid::Layout& from, const mid::Layout& to) {
  // A conversion the estimate cannot describe is infeasible in both cycles and code bytes.
  if (!traffic) return RearrangementCost{INFEASIBLE_COST, INFEASIBLE_COST};
  const bool direct_retile = from.order == to.order;
  const bool remote = traffic->remote_fragments > 0;

  // Exchange: the busiest sender, receiver or the halved whole, whichever is
  // largest; one phase when anything travels at all.
  const std::uint64_t spatial_payload =
      std::max({div_up(traffic->source_payload_bytes, BANDWIDTH_FACTOR), traffic->maximum_source_payload_bytes,
                traffic->maximum_remote_destination_bytes});
  const std::uint64_t spatial_fragments =
      std::max({div_up(traffic->remote_fragments, BANDWIDTH_FACTOR), traffic->maximum_source_fragments,
                traffic->maximum_routed_fragments});
  const std::uint64_t occupied_exchange_cycles =
      add(div_up(spatial_payload, EXCHANGE_BYTES_PER_CYCLE), mul(spatial_fragments, FRAGMENT_CYCLES));
  // A conversion with no remote fragments pays no phase.
  const std::uint64_t exchange_cycles = add(occupied_exchange_cycles, remote ? PHASE_CYCLES : 0);

  // Local work: a plain copy keeps the order; a change of order writes every
  // destination byte through a reordering pass.
  const std::uint64_t local_bytes =
      direct_retile ? traffic->maximum_local_bytes : mul(traffic->maximum_destination_bytes, 2);
  const std::uint64_t local_calls =
      direct_retile ? traffic->maximum_local_intersections : traffic->maximum_intersections;
  const std::uint64_t local_cycles = add(div_up(local_bytes, COPY_BYTES_PER_CYCLE), mul(local_calls, CALL_CYCLES));

  const std::uint64_t encoded_work =
      add(div_up(traffic->source_payload_bytes, EXCHANGE_BYTES_PER_CYCLE),
          mul(FRAGMENT_CYCLES, std::max(traffic->remote_fragments, traffic->maximum_routed_fragments)),
          remote ? PHASE_CYCLES : 0);
  // 126 × 16 = 2016 fragment cycles per word, and each word is charged 4 bytes below.
  const std::uint64_t cycles_per_word = FRAGMENT_CYCLES * ENGINE_GRANULE;
  // Code bytes are charged only when the tiling changes, e.g. an encoded work of 5000 gives
  // ceil(5000 / 2016) = 3 words, or 12 bytes.
  const std::uint64_t exchange_row_bytes =
      from.tiling == to.tiling ? 0 : mul(div_up(encoded_work, cycles_per_word), 4);

  return RearrangementCost{add(exchange_cycles, local_cycles), exchange_row_bytes};
}

}  // namespace

RearrangementCost Pavo21CostModel::rearrangement_cost(const graph::TensorShape& shape, mid::Precision precision,
                                                      const mid::Layout& from, const mid::Layout& to) const {
  return rearrangement_cost_of(estimate::conversion_traffic(shape, precision, from, to), from, to);
}

RearrangementCost Pavo21CostModel::rearrangement_cost(const graph::TensorShape& shape, mid::Precision precision,
                                                      const mid::Layout& from, const mid::Layout& to,
                                                      PlanningCache& cache) const {
  // Same price as the overload above, but the conversion traffic is looked up through the cache's
  // traffic cache.
  return rearrangement_cost_of(
      estimate::conversion_traffic(shape, precision, from, to, cache.conversion_traffic_cache()), from, to);
}

std::uint64_t Pavo21CostModel::deferred_input_cycles(mid::DeferredTransform transform, const mid::TensorType& source,
                                                     const mid::TensorType& logical_output,
                                                     const mid::TensorType& consumer_input,
                                                     const mid::OperatorDispatch& /*consumer_dispatch*/,
                                                     std::uint64_t producer_cycles) const {
  // A transform with no parts, or shapes of any rank other than 3, leaves the producer's cycles
  // unchanged. Every other case replaces them with the read price below.
  if (transform.parts() == 0 || source.shape.rank() != 3 || logical_output.shape.rank() != 3) return producer_cycles;

  // Clamped to at least 1 so the divisions below never divide by zero.
  const std::uint64_t bytes = std::max<std::uint64_t>(element_bytes(consumer_input), 1);
  const std::uint64_t source_work = div_up(estimate::maximum_shard_bytes(source), bytes);

  const std::uint64_t rows = extent_from_end(consumer_input.shape, 2).value_or(1);
  const std::uint64_t columns = extent_from_end(consumer_input.shape, 1).value_or(1);
  // A panel is at most one granule wide.
  const std::uint64_t panel_columns = std::min<std::uint64_t>(columns, ENGINE_GRANULE);

  // Slices the consumer reads, and the rows of each.
  std::uint64_t slices = 1;
  std::uint64_t slice_rows = 0;
  const auto engine = consumer_input.format.layout.order.engine();
  if (engine && engine->kind() == mid::EngineOrder::Kind::TransposedRight) {
    // Example: 200 rows read transposed make ceil(200 / 64) = 4 slices of 64 rows each.
    slices = div_up(rows, TRANSPOSED_RIGHT_SLICE_ROWS);
    slice_rows = std::min(rows, TRANSPOSED_RIGHT_SLICE_ROWS);
  } else if (engine && engine->kind() == mid::EngineOrder::Kind::RightBlocked) {
    // A missing or zero block counts as 1.
    const std::uint64_t block = std::max<std::uint64_t>(engine->block().value_or(1), 1);
    slices = div_up(rows, block);
    slice_rows = std::min(rows, block);
  } else {
    // Without one of these engine orders, a single slice covers the largest shard, with its
    // element count divided by the columns giving the rows.
    slice_rows = div_up_at_least_one(div_up(estimate::maximum_shard_bytes(consumer_input), bytes), columns);
  }

  const std::uint64_t panel_elements = mul(slice_rows, panel_columns);
  const std::uint64_t gather = div_up(panel_elements, 4);
  const std::uint64_t pack = div_up(mul(panel_elements, bytes, 2U), SLOW_WEIGHT_BYTES_PER_CYCLE);
  const std::uint64_t broadcast = div_up(mul(panel_elements, bytes), EXCHANGE_BYTES_PER_CYCLE);
  // Example: 64-row slices of 16 columns at 2 bytes are 1024 elements, giving gather 256, pack 512
  // and broadcast 512, plus 1200 for two phases. That is 2480 per slice, so 4 slices add 9920 to
  // twice the source work.
  return add(mul(source_work, 2), mul(slices, add(gather, pack, broadcast, mul(PHASE_CYCLES, 2))));
}

ExchangeFootprint Pavo21CostModel::operator_exchange_footprint(mid::MidOperator op,
                                                               const mid::OperatorDispatch& dispatch,
                                                               const mid::OperatorRequirements& requirements,
                                                               std::span<const mid::TensorType> inputs,
                                                               const mid::TensorType& output) const {
  // The uncached path; a product's remote-byte estimate is computed directly.
  return exchange_footprint_with(std::move(op), dispatch, requirements, inputs, output, nullptr);
}

ExchangeFootprint Pavo21CostModel::operator_exchange_footprint(mid::MidOperator op,
                                                               const mid::OperatorDispatch& dispatch,
                                                               const mid::OperatorRequirements& requirements,
                                                               std::span<const mid::TensorType> inputs,
                                                               const mid::TensorType& output,
                                                               PlanningCache& cache) const {
  return cache.answer(PlanningCache::OperatorQuestion{calibration, op, dispatch, requirements, inputs, output},
                      &PlanningCache::OperatorAnswers::footprint,
                      [&] { return exchange_footprint_with(op, dispatch, requirements, inputs, output, &cache); });
}

ExchangeFootprint Pavo21CostModel::exchange_footprint_with(mid::MidOperator /*op*/,
                                                           const mid::OperatorDispatch& dispatch,
                                                           const mid::OperatorRequirements& /*requirements*/,
                                                           std::span<const mid::TensorType> inputs,
                                                           const mid::TensorType& output, PlanningCache* cache) const {
  if (const auto* attention = dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()) {
    // One phase per key block plus the query's and the result's.
    const std::uint64_t key_rows = inputs.size() > 1 ? extent_from_end(inputs[1].shape, 2).value_or(0) : 0;
    // A missing key operand gives 0 key rows and so 0 blocks, which leaves just the two phases.
    const std::uint64_t blocks = div_up_at_least_one(key_rows, attention->key_block_rows);
    const std::uint64_t phases = add(blocks, 2);
    const std::uint32_t panel_columns =
        pavo_support::saturating_add<std::uint32_t>(attention->padded_query_dimension, attention->padded_value_dimension);
    const std::uint64_t panels = div_up(panel_columns, ENGINE_GRANULE);
    // Example: padded widths of 64 + 64 = 128 columns are 8 panels, so each key block adds ceil(8
    // / 2) = 4 to the second count.
    return ExchangeFootprint{phases, mul(blocks, div_up(panels, 2))};
  }

  // Only a blocked matrix product has exchange phases of its own.
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (!blocked) return ExchangeFootprint{};
  std::uint64_t phases = 0;
  std::optional<std::uint64_t> remote;  // asked once, where the phases need it
  const auto* reduction =
      blocked ? blocked->distribution.get_if<mid::GemmDistribution::ParallelReduction>() : nullptr;
  if (reduction) {
    // A parallel reduction uses one phase per tree level plus one, the same count gemm_cycles
    // prices.
    phases = add(reduction_tree_critical_path(reduction->inner_partitions, reduction->reduction_fan_in).first, 1);
  } else {
    remote = remote_bytes_per_tile(cache, inputs, output);
    phases = estimate::gemm_exchange_phase_count(dispatch, inputs, *remote);
  }
  if (phases == 0) return ExchangeFootprint{};

  // The reduction branch asks for the remote bytes only here, after the zero-phase exit.
  const std::uint64_t remote_bytes = remote ? *remote : remote_bytes_per_tile(cache, inputs, output);
  // The saturated value means there is no usable estimate, and the footprint is left empty.
  if (remote_bytes == U64_MAX) return ExchangeFootprint{};
  // Example: 50000 remote bytes in 16592-byte chunks need 4 transfers; with 2 phases the result
  // stays 4, and it never drops below the phase count.
  return ExchangeFootprint{phases, std::max(div_up(remote_bytes, TRANSFER_CHUNK_BYTES), phases)};
}

// ---- kernel helpers ----------------------------------------------------------

std::optional<std::uint64_t> engine_kernel_cycles(const KernelCalibration* calibration,
                                                  const mid::OperatorDispatch& dispatch,
                                                  std::uint64_t output_elements_per_tile,
                                                  std::uint64_t output_columns_per_tile, std::uint64_t k) {
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (!blocked) return std::nullopt;
  const std::uint64_t inner_block = blocked->inner_block;
  const std::uint64_t column_block = blocked->output_column_block;
  // Unusable blocking yields nothing, and gemm_cycles then uses its formula.
  if (inner_block == 0 || column_block == 0 || output_columns_per_tile == 0) return std::nullopt;
  if (inner_block % ENGINE_GRANULE != 0 || column_block % ENGINE_GRANULE != 0) return std::nullopt;

  // Example: 8192 output elements over 128 columns are 64 rows. With 64-wide inner and column
  // blocks, each call then has 4096 output, 4096 left and 4096 right elements.
  const std::uint64_t rows = div_up(output_elements_per_tile, output_columns_per_tile);
  const std::uint64_t inner_calls = div_up(k, inner_block);
  const std::uint64_t column_calls = div_up(output_columns_per_tile, column_block);
  const std::uint64_t call_output_elements = mul(rows, column_block);
  const std::uint64_t call_input0_elements = mul(rows, inner_block);
  const std::uint64_t call_input1_elements = mul(inner_block, column_block);

  // Without a calibration there is nothing to look up, so gemm_cycles keeps its formula.
  if (!calibration) return std::nullopt;
  const auto initialize_cycles = calibration->gemm_cycles(planned_specification(blocked->initialize),
                                                          call_input0_elements, call_input1_elements,
                                                          call_output_elements);
  if (!initialize_cycles) return std::nullopt;
  std::uint64_t accumulate_cycles = 0;
  // A single inner step needs only the initializing kernel, so no accumulate measurement is
  // required.
  if (inner_calls > 1) {
    const auto measured = calibration->gemm_cycles(planned_specification(blocked->accumulate), call_input0_elements,
                                                   call_input1_elements, call_output_elements);
    if (!measured) return std::nullopt;
    accumulate_cycles = *measured;
  }
  // Example: 4 inner calls and 2 column calls with 500 initialize and 450 accumulate cycles give 2
  // × (500 + 3 × 450) = 3700.
  return mul(column_calls, add(*initialize_cycles, mul(floor_sub(inner_calls, std::uint64_t{1}), accumulate_cycles)));
}

std::uint64_t reduction_kernel_cycles(const KernelCalibration* calibration, std::uint16_t partitions,
                                      std::uint16_t fan_in, std::uint64_t output_elements,
                                      std::uint64_t element_bytes) {
  // A fan-in below 2 never shrinks the tree (and 0 divides by zero).
  if (fan_in < 2) return 0;
  // Zero or one partitions skip the loop and cost nothing.
  std::uint64_t remaining = partitions;
  std::uint64_t cycles = 0;
  while (remaining > 1) {
    const std::uint64_t inputs = std::min<std::uint64_t>(remaining, fan_in);
    const std::string count = std::to_string(inputs);
    std::optional<std::uint64_t> level;
    if (calibration) {
      // Each level looks up a kernel sized to its own input count, e.g. 5 partitions at fan-in 4
      // use a 4-input level and then a 2-input level.
      level = calibration->cycles("pavo_stack_reduce_sum_" + count + "_f16",
                                  "Planned(ReductionSum { inputs: " + count + " })", output_elements);
    }
    // The fallback reads every input and writes the output: 1024 two-byte elements over 4 inputs
    // cost ceil(1024 × 2 × 5 / 16) + 11 = 651.
    cycles = add(cycles, level.value_or(add(div_up(mul(output_elements, element_bytes, add(inputs, 1)),
                                                   FAST_WEIGHT_BYTES_PER_CYCLE),
                                            CALL_CYCLES)));
    remaining = div_up(remaining, fan_in);
  }
  return cycles;
}

std::pair<std::uint64_t, std::uint64_t> reduction_tree_critical_path(std::uint16_t partitions,
                                                                     std::uint16_t fan_in) noexcept {
  if (partitions < 2 || fan_in < 2) return {0, 0};
  std::uint64_t remaining = partitions;
  std::uint64_t rounds = 0;
  std::uint64_t additions = 0;
  while (remaining > 1) {
    // Counts additions only along the critical path: 8 partitions at fan-in 2 give {3, 3}, while 5
    // partitions at fan-in 4 add 3 and then 1 for {2, 4}.
    additions += std::min<std::uint64_t>(remaining, fan_in) - 1;
    remaining = div_up(remaining, fan_in);
    ++rounds;
  }
  return {rounds, additions};
}

std::uint64_t standard_to_interleaved_copy_cycles(const KernelCalibration* calibration, std::uint64_t bytes) {
  if (calibration) {
    // Finds a measurement only when the calibration recorded this exact pattern name for the copy
    // routine.
    if (const auto measured = calibration->local_copy_cycles("Contiguous", bytes)) return *measured;
  }
  // Example: 4096 bytes without a measurement cost 512 + 11 = 523 cycles.
  return add(div_up(bytes, COPY_BYTES_PER_CYCLE), CALL_CYCLES);
}

}  // namespace pavo_codegen::cost
