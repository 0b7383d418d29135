// Memory estimates of single planned operators and conversions, and the
// allocations of planned values.
//
// operator_memory_estimate tests its dispatch-specific steps in a fixed order
// (parallel-reduction staging, a sliced left operand, the weight panel
// buffer, blocked attention); at most the ones matching the dispatch's kind
// apply. Of a parallel reduction's two phases the larger total is the
// temporary, the convolution winning a tie.
//
// The running peaks of whole regions are found by the region walk
// (region_walk.cpp) and by the kept walk (kept_region_walk.cpp), which
// extends a walk by further operations.

#include "pavo_codegen/estimate/memory_estimate.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/gemm_exchange.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "region_walk_internal.hpp"

namespace pavo_codegen::estimate {

namespace {

using detail::add;
using detail::ceil_div;
using detail::mul;
using detail::operation_requirements;
using detail::shard_allocation;
using detail::usage_in;
using detail::U64_MAX;
using mid::MemoryClass;
using mid::MemoryUsage;
using mid::OperandMaterialization;
using Orientation = mid::GemmOrientation;
using ParallelReduction = mid::GemmDistribution::ParallelReduction;

// Memory elements of a distinct-element allocation.
constexpr std::uint64_t INTERLEAVED_ELEMENT_BYTES = 0x8000;  // 32,768
constexpr std::uint64_t STANDARD_ELEMENT_BYTES = 0x4000;     // 16,384
// Rows of one reduction block of a parallel-reduction right operand.
constexpr std::uint64_t REDUCTION_BLOCK_ROWS = 64;
// Width of an attention panel, and the F32 bytes of attention scores.
constexpr std::uint32_t ATTENTION_PANEL_COLUMNS = 16;
constexpr std::uint64_t F32_BYTES = 4;

// `bytes` rounded up to a multiple of `granule`; the u64 maximum when that
// does not fit.
std::uint64_t round_up(std::uint64_t bytes, std::uint64_t granule) {
  const std::uint64_t rounded_down = bytes / granule * granule;
  if (rounded_down == bytes) return bytes;
  const auto rounded = pavo_support::checked_add<std::uint64_t>(rounded_down, granule);
  return rounded ? *rounded : U64_MAX;
}

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  return pavo_support::saturating_add<std::uint32_t>(a, b);
}

// The extent `from_end` axes from the innermost (1 is the last), or the
// first extent of a rank-1 shape; `fallback` for a scalar.
std::uint32_t extent_from_end(const graph::TensorShape& shape, std::size_t from_end, std::uint32_t fallback) {
  const std::size_t rank = shape.rank();
  if (rank == 0) return fallback;
  return rank >= from_end ? shape[rank - from_end] : shape[0];
}

bool names_input_as_distinct(const mid::OperatorRequirements& requirements, std::uint16_t position) {
  return std::ranges::any_of(requirements.memory_relations, [&](const mid::MemoryRelation& relation) {
    return std::ranges::any_of(relation.operands(),
                               [&](mid::MemoryOperand operand) { return operand.input() == position; });
  });
}

// What a parallel-reduction product stages while it runs: the convolution's
// right-operand blocks, left slices and partial products, or the reduction's
// fan-in of partial products, whichever is larger (the convolution on a tie).
void parallel_reduction_temporary(const mid::OperatorDispatch::BlockedGemm& gemm,
                                  const ParallelReduction& distribution,
                                  const mid::OperatorDispatch& dispatch,
                                  const mid::OperatorRequirements& requirements,
                                  std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                                  mid::MemoryEstimate& estimate) {
  if (gemm.output_column_block == 0 || distribution.inner_partitions == 0 ||
      distribution.column_partitions == 0) {
    estimate.temporary.interleaved = U64_MAX;  // no real blocking: a plan that never fits
    return;
  }
  const bool normal = gemm.orientation == Orientation::Normal;
  const std::uint16_t left_position = normal ? 0 : 1;
  const mid::TensorType& left = inputs[left_position];
  const mid::TensorType& right = inputs[normal ? 1 : 0];
  const mid::OperandRequirement* left_requirement =
      left_position < requirements.inputs.size() ? &requirements.inputs[left_position] : nullptr;

  // Normal: inner axis second-to-last, columns last; Swapped the other way.
  const std::uint64_t inner_extent = extent_from_end(right.shape, normal ? 2 : 1, 1);
  const std::uint64_t column_extent = extent_from_end(right.shape, normal ? 1 : 2, 1);
  const std::uint64_t inner_blocks = ceil_div(inner_extent, REDUCTION_BLOCK_ROWS);
  const std::uint64_t column_blocks = ceil_div(column_extent, gemm.output_column_block);
  const std::uint64_t right_staging =
      mul(mul(mul(mul(ceil_div(inner_blocks, distribution.inner_partitions), REDUCTION_BLOCK_ROWS),
                  ceil_div(column_blocks, distribution.column_partitions)),
              gemm.output_column_block),
          right.format.precision.bytes());
  MemoryUsage convolution = usage_in(MemoryClass::Pavo21Interleaved, right_staging);

  if (left_requirement != nullptr && left_requirement->materialization == OperandMaterialization::DispatchSlices) {
    std::uint64_t left_staging = add(maximum_shard_bytes(left), left_requirement->access_tail_bytes);
    // Whatever the left operand's class, a distinct left slice takes whole standard elements.
    if (names_input_as_distinct(requirements, left_position)) {
      left_staging = round_up(left_staging, STANDARD_ELEMENT_BYTES);
    }
    const MemoryClass left_class = left.format.layout.memory_class;
    convolution.add_class(left_class, left_staging);
    if (left_class == MemoryClass::Pavo21Standard) {
      estimate.maximum_standard_temporary_allocation =
          std::max(estimate.maximum_standard_temporary_allocation, left_staging);
    }
  }

  const std::uint64_t partial_bytes = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
  convolution.interleaved = add(convolution.interleaved, partial_bytes);
  const MemoryUsage reduction{0, mul(partial_bytes, distribution.reduction_fan_in)};
  estimate.temporary = convolution.total() >= reduction.total() ? convolution : reduction;
}

// One slice of inner_block columns of the left shard, streamed per dispatch slice.
void sliced_left_temporary(const mid::OperatorDispatch::BlockedGemm& gemm,
                           const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                           mid::MemoryEstimate& estimate) {
  if (inputs.empty() || requirements.inputs.empty()) return;
  const mid::OperandRequirement& requirement = requirements.inputs[0];
  if (requirement.materialization != OperandMaterialization::DispatchSlices) return;
  const mid::TensorType& left = inputs[0];
  const std::uint64_t inner = std::max<std::uint64_t>(extent_from_end(left.shape, 1, 1), 1);
  const std::uint64_t bytes =
      add(mul(ceil_div(maximum_shard_bytes(left), inner), gemm.inner_block), requirement.access_tail_bytes);
  estimate.temporary.add_class(left.format.layout.memory_class, bytes);
}

// The F16 weight panel buffer: every output-column panel of one inner block.
// It replaces the interleaved temporary rather than adding to it.
void panel_buffer_temporary(const mid::OperatorDispatch::BlockedGemm& gemm, const mid::OperatorDispatch& dispatch,
                            std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                            mid::MemoryEstimate& estimate) {
  if (inputs.size() < 2) return;
  const mid::TensorType& right = inputs[1];
  if (right.format.precision != mid::Precision::F16()) return;
  if (!gemm_uses_panel_buffer(dispatch, right, output)) return;
  if (gemm.output_column_block == 0) {
    estimate.temporary.interleaved = U64_MAX;  // no real blocking: a plan that never fits
    return;
  }
  const std::size_t rank = output.shape.rank();
  const std::uint64_t columns = maximum_axis_shard_extent(output, rank == 0 ? 0 : rank - 1);
  const std::uint64_t panels = ceil_div(columns, gemm.output_column_block);
  estimate.temporary.interleaved =
      mul(mul(mul(panels, gemm.inner_block), gemm.output_column_block), right.format.precision.bytes());
}

// Blocked attention: prepared key and value panels and the score block in
// standard memory, the F32 accumulator in interleaved memory. Block rows of
// 0 count as 1 for the partition and block counts only.
void attention_temporary(const mid::OperatorDispatch::BlockedAttention& attention,
                         std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                         mid::MemoryEstimate& estimate) {
  const std::uint64_t q = attention.query_block_rows;
  const std::uint64_t k = attention.key_block_rows;
  const std::uint32_t dq = attention.padded_query_dimension;
  const std::uint32_t dv = attention.padded_value_dimension;
  const std::uint64_t element_bytes = inputs.empty() ? 2 : inputs[0].format.precision.bytes();
  const std::uint64_t key_rows = inputs.size() < 2 ? 1 : extent_from_end(inputs[1].shape, 2, 1);
  const std::uint64_t blocks = ceil_div(key_rows, std::max<std::uint64_t>(k, 1));
  const std::uint32_t panels_per_block = saturating_add_u32(
      pavo_support::ceil_div(dq, ATTENTION_PANEL_COLUMNS), pavo_support::ceil_div(dv, ATTENTION_PANEL_COLUMNS));
  const std::uint64_t query_rows = extent_from_end(output.shape, 2, 1);
  const std::uint64_t query_partitions =
      std::max<std::uint64_t>(ceil_div(query_rows, std::max<std::uint64_t>(q, 1)), 1);
  const std::uint64_t prepared_panels = ceil_div(mul(blocks, panels_per_block), query_partitions);
  const std::uint64_t panel_bytes = mul(mul(k, ATTENTION_PANEL_COLUMNS), element_bytes);

  const std::uint64_t key_value_rows = mul(mul(k, saturating_add_u32(dq, dv)), element_bytes);
  const std::uint64_t prepared = mul(mul(prepared_panels, panel_bytes), 2);
  const std::uint64_t scores =
      mul(mul(q, saturating_add_u32(attention.key_block_rows, ATTENTION_PANEL_COLUMNS)), element_bytes);
  estimate.temporary.standard = add(estimate.temporary.standard, add(add(key_value_rows, prepared), scores));
  estimate.temporary.interleaved =
      add(estimate.temporary.interleaved, mul(mul(q, std::max<std::uint64_t>(dv, k)), F32_BYTES));
}

}  // namespace

MemoryUsage tensor_memory(const mid::TensorType& tensor) {
  return usage_in(tensor.format.layout.memory_class, maximum_shard_bytes(tensor));
}

namespace detail {

MemoryUsage shard_allocation(MemoryClass memory_class, std::uint64_t shard_bytes, AllocationRequirement requirement) {
  std::uint64_t bytes = add(shard_bytes, requirement.access_tail);
  if (requirement.distinct_element) {
    bytes = round_up(bytes, memory_class == MemoryClass::Pavo21Interleaved ? INTERLEAVED_ELEMENT_BYTES
                                                                           : STANDARD_ELEMENT_BYTES);
  }
  return usage_in(memory_class, bytes);
}

}  // namespace detail

MemoryUsage allocation_memory(const mid::TensorType& tensor, AllocationRequirement requirement) {
  return shard_allocation(tensor.format.layout.memory_class, maximum_shard_bytes(tensor), requirement);
}

namespace {

// A loop's bound values share one allocation with the body values they stand
// for: a carried input and its result with the body's argument and yield, an
// invariant input with its argument, an iterated sequence's first member with
// its argument (the other members sit at the loop's stride from it). So what
// the body demands of its arguments and yields, the bound values demand too.
void body_requirements_to_bindings(const mid::MidOperation& operation, const mid::MidRepeat& repeat,
                                   AllocationRequirements& requirements) {
  const AllocationRequirements body = allocation_requirements(repeat.body.operations);
  const auto take = [&](mid::MidValueId into, const std::vector<mid::MidValueId>& from, std::size_t position) {
    if (position >= from.size()) return;
    const auto demanded = body.find(from[position]);
    if (demanded == body.end()) return;
    AllocationRequirement& entry = requirements[into];
    entry.access_tail = std::max(entry.access_tail, demanded->second.access_tail);
    entry.distinct_element = entry.distinct_element || demanded->second.distinct_element;
  };
  const mid::MidRegion& region = repeat.body;
  for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
    const bool carried = i < repeat.carried_inputs;
    take(operation.inputs[i], region.arguments, i);
    if (carried) take(operation.inputs[i], region.yields, i);
    if (carried && i < operation.results.size()) {
      take(operation.results[i], region.arguments, i);
      take(operation.results[i], region.yields, i);
    }
  }
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    if (repeat.iterated_inputs[j].empty()) continue;
    take(repeat.iterated_inputs[j].front(), region.arguments, operation.inputs.size() + j);
  }
}

}  // namespace

AllocationRequirements allocation_requirements(std::span<const mid::MidOperation> operations) {
  AllocationRequirements requirements;
  const auto entry = [&](mid::MidValueId id) -> AllocationRequirement& { return requirements[id]; };
  for (const mid::MidOperation& operation : operations) {
    operation_requirements(operation, entry);
    if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      body_requirements_to_bindings(operation, *repeat, requirements);
    }
  }
  return requirements;
}

MemoryUsage value_allocation(mid::MidValueId id, std::span<const mid::MidValue> values,
                             const AllocationRequirements& requirements) {
  pavo_support::expect(id.index() < values.size(),
                       "memory estimate: value identifier outside the program's values");
  const auto entry = requirements.find(id);
  return allocation_memory(values[id.index()].tensor_type,
                           entry == requirements.end() ? AllocationRequirement{} : entry->second);
}

std::uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& ids, std::span<const mid::MidValue> values,
                                          const AllocationRequirements& requirements) {
  std::uint64_t largest = 0;
  for (const mid::MidValueId id : ids) largest = std::max(largest, value_allocation(id, values, requirements).standard);
  return largest;
}

mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch, const mid::TensorType& output) {
  const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  const auto* distribution = gemm == nullptr ? nullptr : gemm->distribution.get_if<ParallelReduction>();
  if (distribution == nullptr) return output;
  const std::uint16_t tiles =
      pavo_support::saturating_mul<std::uint16_t>(distribution->row_partitions, distribution->column_partitions);
  mid::Layout layout =
      gemm->orientation == Orientation::Swapped
          ? mid::Layout::engine_transposed_output_grid(gemm->output_column_block, tiles,
                                                        distribution->row_partitions,
                                                        distribution->column_partitions)
          : mid::Layout::engine_output_grid(gemm->output_column_block, tiles, distribution->row_partitions,
                                            distribution->column_partitions, mid::GridOrder::ColumnsFast);
  return mid::TensorType(output.shape, output.format.precision, std::move(layout));
}

mid::MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                             const mid::OperatorRequirements& requirements,
                                             std::span<const mid::TensorType> inputs,
                                             const mid::TensorType& output) {
  mid::MemoryEstimate estimate;

  // Live: the output and every input held whole.
  estimate.live = tensor_memory(output);
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (requirements.inputs[i].materialization == OperandMaterialization::DispatchSlices) continue;
    estimate.live = estimate.live.saturating_add(tensor_memory(inputs[i]));
  }

  if (const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    if (const auto* distribution = gemm->distribution.get_if<ParallelReduction>()) {
      if (inputs.size() >= 2) {
        parallel_reduction_temporary(*gemm, *distribution, dispatch, requirements, inputs, output, estimate);
      }
    } else {
      sliced_left_temporary(*gemm, requirements, inputs, estimate);
      panel_buffer_temporary(*gemm, dispatch, inputs, output, estimate);
    }
  }
  if (const auto* attention = dispatch.get_if<mid::OperatorDispatch::BlockedAttention>()) {
    attention_temporary(*attention, inputs, output, estimate);
  }
  // Head splitting moves pieces of head-width columns in logical order.
  if (dispatch.get_if<mid::OperatorDispatch::SplitHeads>() && !inputs.empty() &&
      stages_destination(inputs.front(), output, true)) {
    add_staging_temporary(estimate, output);
  }

  estimate.peak = estimate.live.saturating_add(estimate.temporary);
  estimate.exchange_row_bytes = 0;
  return estimate;
}

void add_staging_temporary(mid::MemoryEstimate& estimate, const mid::TensorType& output) {
  const std::uint64_t bytes = maximum_logical_shard_bytes(output);
  estimate.temporary.add_class(MemoryClass::Pavo21Standard, bytes);
  estimate.peak = estimate.live.saturating_add(estimate.temporary);
  estimate.maximum_standard_temporary_allocation = std::max(estimate.maximum_standard_temporary_allocation, bytes);
}

bool stages_destination(const mid::TensorType& input, const mid::TensorType& output, bool pieces_may_split_words) {
  if (input.format.layout.order != output.format.layout.order) return true;
  return pieces_may_split_words && output.format.precision.bytes() < 4;
}

mid::MemoryEstimate conversion_memory_estimate(const mid::TensorType& input, const mid::TensorType& output) {
  mid::MemoryEstimate estimate;
  estimate.live = tensor_memory(input).saturating_add(tensor_memory(output));
  estimate.peak = estimate.live;
  return estimate;
}

}  // namespace pavo_codegen::estimate
