// Memory estimates of planned operators, conversions and regions.
//
// operator_memory_estimate tests its dispatch-specific steps in a fixed order
// (parallel-reduction staging, a sliced left operand, the weight panel
// buffer, blocked attention); at most the ones matching the dispatch's kind
// apply. Of a parallel reduction's two phases the larger total is the
// temporary, the convolution winning a tie.
//
// The region walk visits every operation once and sums the live set at every
// step: O(operations x live values), each value's allocation and allocation
// root computed once. Use counts, live positions and roots sit in tables
// indexed by identifier; an observation charges each root once by marking
// it, and its sums saturate over unsigned terms, so no order reaches them.
// A kept walk (RegionWalkPrefix, at the end of this file) gives the same peaks
// from live intervals, and extends them by further operations at the cost of
// what those add and change.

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

namespace pavo_codegen::estimate {

namespace {

using detail::add;
using detail::ceil_div;
using detail::mul;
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

MemoryUsage usage_in(MemoryClass memory_class, std::uint64_t bytes) {
  MemoryUsage usage;
  usage.add_class(memory_class, bytes);
  return usage;
}

MemoryUsage scaled(const MemoryUsage& usage, std::uint64_t factor) {
  return MemoryUsage{mul(usage.standard, factor), mul(usage.interleaved, factor)};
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

namespace {

// allocation_memory of a tensor in `memory_class` whose largest shard takes `shard_bytes`.
MemoryUsage shard_allocation(MemoryClass memory_class, std::uint64_t shard_bytes, AllocationRequirement requirement) {
  std::uint64_t bytes = add(shard_bytes, requirement.access_tail);
  if (requirement.distinct_element) {
    bytes = round_up(bytes, memory_class == MemoryClass::Pavo21Interleaved ? INTERLEAVED_ELEMENT_BYTES
                                                                           : STANDARD_ELEMENT_BYTES);
  }
  return usage_in(memory_class, bytes);
}

}  // namespace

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

namespace {

// What one operation's plan demands of the allocations of the values it
// names, other than through a repeat's body: `entry(id)` is the requirement
// of value `id`, made when missing. Raising tails and marking distinct
// elements commute, so the order of the operations does not matter.
template <typename Entry>
void operation_requirements(const mid::MidOperation& operation, const Entry& entry) {
  const auto raise_tail = [&](mid::MidValueId id, std::uint64_t tail) {
    AllocationRequirement& requirement = entry(id);
    requirement.access_tail = std::max(requirement.access_tail, tail);
  };
  const mid::MidValueId* first_result = operation.results.empty() ? nullptr : &operation.results.front();
  if (operation.operator_plan) {
    const mid::OperatorRequirements& plan = operation.operator_plan->requirements;
    const std::size_t paired = std::min(operation.inputs.size(), plan.inputs.size());
    for (std::size_t i = 0; i < paired; ++i) raise_tail(operation.inputs[i], plan.inputs[i].access_tail_bytes);
    if (first_result != nullptr) raise_tail(*first_result, plan.output.access_tail_bytes);
    for (const mid::MemoryRelation& relation : plan.memory_relations) {
      for (const mid::MemoryOperand operand : relation.operands()) {
        const auto input = operand.input();
        const mid::MidValueId* named =
            input ? (*input < operation.inputs.size() ? &operation.inputs[*input] : nullptr) : first_result;
        if (named != nullptr) entry(*named).distinct_element = true;
      }
    }
  }
  if (operation.conversion_plan) {
    const mid::ConversionPlan& plan = *operation.conversion_plan;
    if (!operation.inputs.empty()) raise_tail(operation.inputs.front(), plan.input.access_tail_bytes);
    if (first_result != nullptr) raise_tail(*first_result, plan.output.access_tail_bytes);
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

std::vector<std::reference_wrapper<const mid::MidValueId>> operation_value_inputs(
    const mid::MidOperation& operation) {
  std::vector<std::reference_wrapper<const mid::MidValueId>> consumed(operation.inputs.begin(),
                                                                      operation.inputs.end());
  if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
    for (const std::vector<mid::MidValueId>& sequence : repeat->iterated_inputs) {
      consumed.insert(consumed.end(), sequence.begin(), sequence.end());
    }
  }
  return consumed;
}

mid::MidValueId allocation_root(mid::MidValueId id, const StreamedAliases& aliases) {
  // Every alias points to a value created before its key, so the chain ends.
  for (auto entry = aliases.find(id); entry != aliases.end(); entry = aliases.find(id)) id = entry->second;
  return id;
}

mid::MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                                    std::span<const mid::MidOperation> operations,
                                    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values) {
  return region_peak_memory_with_multiplicity(initial, operations, outputs, values, AllocationMultiplicity{});
}

namespace {

// Calls `visit` on what operation_value_inputs lists, without building the list.
template <typename Visit>
void for_each_value_input(const mid::MidOperation& operation, const Visit& visit) {
  for (const mid::MidValueId id : operation.inputs) visit(id);
  if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
    for (const std::vector<mid::MidValueId>& sequence : repeat->iterated_inputs) {
      for (const mid::MidValueId id : sequence) visit(id);
    }
  }
}

// value_allocation of a root with its requirement, the shard size from `shard_bytes`.
MemoryUsage root_allocation(mid::MidValueId root, std::span<const mid::MidValue> values,
                            AllocationRequirement requirement, ShardBytesCache& shard_bytes) {
  pavo_support::expect(root.index() < values.size(), "memory estimate: value identifier outside the program's values");
  const mid::TensorType& type = values[root.index()].tensor_type;
  return shard_allocation(type.format.layout.memory_class, shard_bytes.maximum_shard_bytes(type), requirement);
}

std::uint64_t copies_of(mid::MidValueId root, const AllocationMultiplicity& multiplicity) {
  const auto copies = multiplicity.find(root);
  return copies == multiplicity.end() ? 1 : copies->second;
}

// The conversions streamed per dispatch slice among `operations`: each first
// result mapped to the first input, which holds its allocation.
StreamedAliases streamed_aliases(std::span<const mid::MidOperation> operations) {
  StreamedAliases aliases;
  for (const mid::MidOperation& operation : operations) {
    const bool streamed = operation.conversion_plan &&
                          operation.conversion_plan->output.materialization == OperandMaterialization::DispatchSlices;
    if (streamed && !operation.results.empty() && !operation.inputs.empty()) {
      aliases[operation.results.front()] = operation.inputs.front();
    }
  }
  return aliases;
}

// The state of one region walk. Values are followed by their identifier's
// index (the walk sizes its tables to the largest one it meets): the live
// values as a list with each one's position in it, each value's allocation
// root, and each root's allocation and its multiplied charge, computed once.
// An observation marks the roots it has charged, so each is charged once
// without sorting; sums saturate and every term is unsigned, so the order of
// the roots does not matter.
class RegionWalk {
 public:
  RegionWalk(std::span<const mid::MidOperation> operations, std::span<const mid::MidValue> values,
             const AllocationMultiplicity& multiplicity, ShardBytesCache& shard_bytes, std::size_t identifiers)
      : values_(values),
        multiplicity_(multiplicity),
        shard_bytes_(shard_bytes),
        requirements_(allocation_requirements(operations)),
        aliases_(streamed_aliases(operations)),
        roots_(identifiers),
        charges_(identifiers),
        charged_in_(identifiers, 0),
        live_position_(identifiers, NOT_LIVE) {}

  void make_live(mid::MidValueId id) {
    std::size_t& position = live_position_[id.index()];
    if (position != NOT_LIVE) return;
    position = live_.size();
    live_.push_back(id);
  }
  void end_life(mid::MidValueId id) {
    std::size_t& position = live_position_[id.index()];
    if (position == NOT_LIVE) return;
    const mid::MidValueId moved = live_.back();
    live_[position] = moved;
    live_position_[moved.index()] = position;
    live_.pop_back();
    position = NOT_LIVE;
  }

  // Folds the live values plus `also_live` with a temporary usage into the
  // peaks, each allocation root charged once.
  void observe(std::span<const mid::MidValueId> also_live, const MemoryUsage& temporary,
               std::uint64_t temporary_standard_allocation) {
    ++observation_;
    MemoryUsage usage;
    std::uint64_t largest_standard = temporary_standard_allocation;
    const auto charge = [&](mid::MidValueId id) {
      const mid::MidValueId root = root_of(id);
      if (charged_in_[root.index()] == observation_) return;
      charged_in_[root.index()] = observation_;
      const Charge& root_charge = charge_of(root);
      usage = usage.saturating_add(root_charge.multiplied);
      largest_standard = std::max(largest_standard, root_charge.allocation.standard);
    };
    for (const mid::MidValueId id : live_) charge(id);
    for (const mid::MidValueId id : also_live) charge(id);
    peaks_.observe(usage.saturating_add(temporary), largest_standard);
  }

  [[nodiscard]] mid::MemoryPeaks& peaks() noexcept { return peaks_; }

 private:
  static constexpr std::size_t NOT_LIVE = static_cast<std::size_t>(-1);

  struct Charge {
    MemoryUsage allocation;   // of one copy
    MemoryUsage multiplied;   // times the root's multiplicity
  };

  mid::MidValueId root_of(mid::MidValueId id) {
    std::optional<mid::MidValueId>& root = roots_[id.index()];
    if (!root) root = allocation_root(id, aliases_);
    return *root;
  }

  const Charge& charge_of(mid::MidValueId root) {
    std::optional<Charge>& cached = charges_[root.index()];
    if (!cached) {
      const auto entry = requirements_.find(root);
      const MemoryUsage allocation = root_allocation(
          root, values_, entry == requirements_.end() ? AllocationRequirement{} : entry->second, shard_bytes_);
      cached = Charge{allocation, scaled(allocation, copies_of(root, multiplicity_))};
    }
    return *cached;
  }

  std::span<const mid::MidValue> values_;
  const AllocationMultiplicity& multiplicity_;
  ShardBytesCache& shard_bytes_;
  AllocationRequirements requirements_;
  StreamedAliases aliases_;
  std::vector<std::optional<mid::MidValueId>> roots_;  // by identifier index
  std::vector<std::optional<Charge>> charges_;         // by root index
  std::vector<std::uint64_t> charged_in_;              // by root index: the last observation that charged it
  std::uint64_t observation_ = 0;
  std::vector<mid::MidValueId> live_;
  std::vector<std::size_t> live_position_;  // by identifier index
  mid::MemoryPeaks peaks_;
};

// One more than the largest identifier a walk meets (at least the value
// table's length), so the walk's tables can be indexed by identifier.
std::size_t identifier_count(std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
                             std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values) {
  std::size_t identifiers = values.size();
  const auto meet = [&](mid::MidValueId id) { identifiers = std::max<std::size_t>(identifiers, std::size_t{id.index()} + 1); };
  for (const mid::MidValueId id : initial) meet(id);
  for (const mid::MidValueId id : outputs) meet(id);
  for (const mid::MidOperation& operation : operations) {
    for_each_value_input(operation, meet);
    for (const mid::MidValueId id : operation.results) meet(id);
  }
  return identifiers;
}

}  // namespace

mid::MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> initial,
                                                      std::span<const mid::MidOperation> operations,
                                                      std::span<const mid::MidValueId> outputs,
                                                      std::span<const mid::MidValue> values,
                                                      const AllocationMultiplicity& allocation_multiplicity) {
  ShardBytesCache shard_bytes;
  return region_peak_memory_with_multiplicity(initial, operations, outputs, values, allocation_multiplicity,
                                              shard_bytes);
}

mid::MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> initial,
                                                      std::span<const mid::MidOperation> operations,
                                                      std::span<const mid::MidValueId> outputs,
                                                      std::span<const mid::MidValue> values,
                                                      const AllocationMultiplicity& allocation_multiplicity,
                                                      ShardBytesCache& shard_bytes) {
  const std::size_t identifiers = identifier_count(initial, operations, outputs, values);

  RegionWalk walk(operations, values, allocation_multiplicity, shard_bytes, identifiers);

  // Reads left of each value: operation inputs and outputs (a value never
  // read has none, like one whose reads are all done).
  std::vector<std::uint32_t> uses(identifiers, 0);
  const auto count_use = [&](mid::MidValueId id) {
    std::uint32_t& count = uses[id.index()];
    count = pavo_support::saturating_add<std::uint32_t>(count, 1);
  };
  for (const mid::MidOperation& operation : operations) for_each_value_input(operation, count_use);
  for (const mid::MidValueId id : outputs) count_use(id);

  for (const mid::MidValueId id : initial) walk.make_live(id);
  walk.observe({}, MemoryUsage{}, 0);
  for (const mid::MidOperation& operation : operations) {
    // Live during the operation: the live values and its results.
    walk.observe(operation.results, operation.memory.temporary, operation.memory.maximum_standard_temporary_allocation);

    // Every input was counted, so its count is at least the reads left.
    for_each_value_input(operation, [&](mid::MidValueId id) {
      std::uint32_t& count = uses[id.index()];
      if (count > 0) --count;
      if (count == 0) walk.end_life(id);
    });
    for (const mid::MidValueId id : operation.results) {
      if (uses[id.index()] > 0) walk.make_live(id);
    }
  }
  walk.observe({}, MemoryUsage{}, 0);

  // Exchange code lives in standard memory for the whole region: added once.
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& operation : operations) {
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  mid::MemoryPeaks peaks = walk.peaks();
  peaks.exchange_rows = exchange_rows;
  peaks.standard = add(peaks.standard, exchange_rows);
  peaks.total = add(peaks.total, exchange_rows);
  return peaks;
}


// ---- RegionWalkPrefix -------------------------------------------------------
//
// The kept walk finds each value's live interval (in observations: 0 before
// the first operation, i + 1 during operation i, one more after the last) by
// replaying the use counts once, merges the intervals of the values sharing an
// allocation root into runs, and sums the runs' charges per observation with a
// difference array: O(operations + values log values), the same peaks as the
// walk above. Sums are exact in 128 bits and clamped at the u64 maximum at the
// end, which is what the walk's saturating sums of unsigned terms give.
//
// An extension keeps every walked value's liveness over the walked operations
// (or walks the whole region); then an observation of the walked operations
// changes only by the roots whose charge changed. Roots charged at every one
// of those observations shift them all alike, so their maxima shift too; the
// running maxima cover the observations before the first step at which a
// changed root is charged only at some observations, and only from there on
// are the observations summed again. After the walked operations, the live
// roots' charges are summed once; each added operation changes only the roots
// it reads or makes. The largest standard allocation is a maximum over every
// charged root and temporary, whatever the step.

namespace {

__extension__ typedef unsigned __int128 Wide;  // exact sums of u64 charges

std::uint64_t clamped(Wide sum) noexcept { return sum > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(sum); }

// The maxima over the observations folded so far: standard, interleaved and
// their sum per step, each clamped as the walk's saturating sums are, and
// the largest standard allocation.
struct PeakFold {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;

  void raise(Wide standard_sum, Wide interleaved_sum, Wide total_sum) {
    standard = std::max(standard, clamped(standard_sum));
    interleaved = std::max(interleaved, clamped(interleaved_sum));
    total = std::max(total, clamped(total_sum));
  }
  void step(Wide standard_sum, Wide interleaved_sum) {
    raise(standard_sum, interleaved_sum, standard_sum + interleaved_sum);
  }
  // The peaks of these observations: MemoryPeaks::observe only raises its
  // maxima and derives the overflow from them, so one observation of the
  // maxima gives what observing every step gives. The exchange rows are
  // added as the region walk adds them.
  [[nodiscard]] mid::MemoryPeaks peaks(std::uint64_t exchange_rows) const {
    mid::MemoryPeaks peaks;
    peaks.standard = standard;
    peaks.interleaved = interleaved;
    peaks.total = total;
    peaks.observe(MemoryUsage{}, largest);
    peaks.exchange_rows = exchange_rows;
    peaks.standard = add(peaks.standard, exchange_rows);
    peaks.total = add(peaks.total, exchange_rows);
    return peaks;
  }
};

bool fits_u64(Wide sum) noexcept { return sum <= U64_MAX; }

// A map from value identifiers to `Value` kept as a vector sorted by
// identifier: an extension names a handful of values, so a binary search and
// an insertion into a short vector beat a tree's allocation per node.
// Iteration is ascending by identifier, as a std::map's. Insertion moves the
// later entries, so a reference from try_emplace lasts until the next one.
template <typename Value>
class SmallIdMap {
 public:
  using Entry = std::pair<mid::MidValueId, Value>;

  // The entry of `id`, value-initialised when new, and whether it is new.
  std::pair<Value*, bool> try_emplace(mid::MidValueId id) {
    const auto at = lower(id);
    if (at != entries_.end() && at->first == id) return {&at->second, false};
    return {&entries_.emplace(at, id, Value{})->second, true};
  }
  [[nodiscard]] const Value* find(mid::MidValueId id) const {
    const auto at = std::ranges::lower_bound(entries_, id, {}, &Entry::first);
    return at != entries_.end() && at->first == id ? &at->second : nullptr;
  }
  [[nodiscard]] bool contains(mid::MidValueId id) const { return find(id) != nullptr; }
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }
  [[nodiscard]] auto begin() { return entries_.begin(); }
  [[nodiscard]] auto end() { return entries_.end(); }

 private:
  [[nodiscard]] typename std::vector<Entry>::iterator lower(mid::MidValueId id) {
    return std::ranges::lower_bound(entries_, id, {}, &Entry::first);
  }
  std::vector<Entry> entries_;
};

AllocationRequirement merged(AllocationRequirement requirement, const SmallIdMap<AllocationRequirement>& more,
                             mid::MidValueId id) {
  if (const AllocationRequirement* entry = more.find(id)) {
    requirement.access_tail = std::max(requirement.access_tail, entry->access_tail);
    requirement.distinct_element = requirement.distinct_element || entry->distinct_element;
  }
  return requirement;
}

}  // namespace

RegionWalkPrefix::RegionWalkPrefix(std::span<const mid::MidValueId> initial,
                                   std::span<const mid::MidOperation> operations,
                                   std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
                                   const AllocationMultiplicity& allocation_multiplicity, ShardBytesCache& shard_bytes)
    : initial_(initial.begin(), initial.end()), operations_(operations.size()) {
  const std::size_t identifiers = identifier_count(initial, operations, outputs, values);
  pavo_support::expect(operations.size() < std::numeric_limits<std::uint32_t>::max() - 2,
                       "memory estimate: a region too long to walk");

  entries_.resize(identifiers);
  const StreamedAliases aliases = streamed_aliases(operations);
  for (std::size_t index = 0; index < identifiers; ++index) {
    entries_[index].root = allocation_root(mid::MidValueId::from_index(static_cast<std::uint32_t>(index)), aliases);
  }
  for (const auto& [id, requirement] : allocation_requirements(operations)) entries_[id.index()].requirement = requirement;

  // Reads left of each value, as the walk counts them, and which values are
  // read by the operations at all.
  std::vector<std::uint32_t> uses(identifiers, 0);
  std::vector<bool> read(identifiers, false);
  std::vector<bool> initially_live(identifiers, false);
  for (const mid::MidOperation& operation : operations) {
    for_each_value_input(operation, [&](mid::MidValueId id) {
      std::uint32_t& count = uses[id.index()];
      count = pavo_support::saturating_add<std::uint32_t>(count, 1);
      read[id.index()] = true;
    });
  }
  for (const mid::MidValueId id : outputs) {
    std::uint32_t& count = uses[id.index()];
    count = pavo_support::saturating_add<std::uint32_t>(count, 1);
  }

  // Every value's live intervals, by root: (root, first, last) observations.
  constexpr std::uint32_t NOT_LIVE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> since(identifiers, NOT_LIVE);
  std::vector<std::array<std::uint32_t, 3>> intervals;
  const auto open = [&](mid::MidValueId id, std::uint32_t first) {
    std::uint32_t& start = since[id.index()];
    if (start == NOT_LIVE) start = first;
    entries_[id.index()].standing = Standing::Ended;
  };
  const auto close = [&](mid::MidValueId id, std::uint32_t last) {
    std::uint32_t& start = since[id.index()];
    if (start == NOT_LIVE) return;
    intervals.push_back({entries_[id.index()].root.index(), start, last});
    start = NOT_LIVE;
  };
  for (const mid::MidValueId id : initial) {
    open(id, 0);
    initially_live[id.index()] = true;
  }
  std::vector<mid::MidValueId> fresh;  // results not live while their operation runs
  for (std::size_t position = 0; position < operations.size(); ++position) {
    const mid::MidOperation& operation = operations[position];
    const auto step = static_cast<std::uint32_t>(position + 1);
    fresh.clear();
    for (const mid::MidValueId id : operation.results) {
      if (since[id.index()] == NOT_LIVE) fresh.push_back(id);
    }
    for_each_value_input(operation, [&](mid::MidValueId id) {
      std::uint32_t& count = uses[id.index()];
      if (count > 0) --count;
      if (count == 0) close(id, step);
    });
    for (const mid::MidValueId id : operation.results) {
      if (uses[id.index()] > 0) open(id, step);
    }
    for (const mid::MidValueId id : fresh) {
      entries_[id.index()].standing = Standing::Ended;
      if (since[id.index()] == NOT_LIVE) intervals.push_back({entries_[id.index()].root.index(), step, step});
    }
  }
  const auto final_step = static_cast<std::uint32_t>(operations.size() + 1);
  for (std::size_t index = 0; index < identifiers; ++index) {
    if (since[index] == NOT_LIVE) continue;
    const auto id = mid::MidValueId::from_index(static_cast<std::uint32_t>(index));
    entries_[index].standing = initially_live[index] && !read[index] ? Standing::Pinned : Standing::Live;
    ++entries_[entries_[index].root.index()].end_members;
    end_live_.push_back(id);
    close(id, final_step);
  }

  // Runs per root: intervals of its values merged where they meet or overlap.
  std::ranges::sort(intervals);
  std::vector<Wide> standard_change(operations.size() + 3, 0);
  std::vector<Wide> interleaved_change(operations.size() + 3, 0);
  const auto last_walked = static_cast<std::uint32_t>(operations.size());
  Wide span_standard = 0;
  Wide span_interleaved = 0;
  Wide end_standard = 0;
  Wide end_interleaved = 0;
  std::uint64_t largest = 0;
  for (std::size_t at = 0; at < intervals.size();) {
    const std::uint32_t root_index = intervals[at][0];
    Entry& root = entries_[root_index];
    const auto root_id = mid::MidValueId::from_index(root_index);
    const MemoryUsage allocation =
        root_allocation(root_id, values, root.requirement, shard_bytes);
    root.charge = Charge{allocation, scaled(allocation, copies_of(root_id, allocation_multiplicity))};
    root.charged = true;
    root.first_run = static_cast<std::uint32_t>(runs_.size());
    largest = std::max(largest, allocation.standard);
    largest_.emplace_back(allocation.standard, root_id);
    const Wide standard = root.charge.multiplied.standard;
    const Wide interleaved = root.charge.multiplied.interleaved;
    for (; at < intervals.size() && intervals[at][0] == root_index;) {
      const std::uint32_t first = intervals[at][1];
      std::uint32_t last = intervals[at][2];
      for (++at; at < intervals.size() && intervals[at][0] == root_index && intervals[at][1] <= last + 1; ++at) {
        last = std::max(last, intervals[at][2]);
      }
      standard_change[first] += standard;
      standard_change[last + 1] -= standard;
      interleaved_change[first] += interleaved;
      interleaved_change[last + 1] -= interleaved;
      runs_.push_back(Run{first, std::min(last, last_walked)});
      ++root.run_count;
      if (first == 0 && last >= last_walked) root.full_span = true;
    }
    if (root.full_span) {
      span_standard += standard;
      span_interleaved += interleaved;
    }
    if (root.end_members > 0) {
      end_standard += standard;
      end_interleaved += interleaved;
    }
  }
  std::ranges::sort(largest_, std::greater<>{});

  // Per observation: the charged roots plus the temporary.
  PeakFold fold;
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& operation : operations) {
    largest_temporary_ = std::max(largest_temporary_, operation.memory.maximum_standard_temporary_allocation);
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  fold.largest = std::max(largest, largest_temporary_);
  extendable_ = identifiers == values.size() && fits_u64(span_standard) && fits_u64(span_interleaved) &&
                fits_u64(end_standard) && fits_u64(end_interleaved);
  Wide standard = 0;
  Wide interleaved = 0;
  for (std::uint32_t step = 0; step <= final_step; ++step) {
    standard += standard_change[step];
    interleaved += interleaved_change[step];
    Wide step_standard = standard;
    Wide step_interleaved = interleaved;
    if (step > 0 && step < final_step) {
      const MemoryUsage& temporary = operations[step - 1].memory.temporary;
      step_standard += temporary.standard;
      step_interleaved += temporary.interleaved;
    }
    fold.step(step_standard, step_interleaved);
    if (step == final_step) break;
    // What the extension needs: the steps without the roots charged at every one.
    const Wide partial_standard = step_standard - span_standard;
    const Wide partial_interleaved = step_interleaved - span_interleaved;
    extendable_ = extendable_ && fits_u64(partial_standard + partial_interleaved);
    step_standard_.push_back(clamped(partial_standard));
    step_interleaved_.push_back(clamped(partial_interleaved));
    const bool first = step == 0;
    most_standard_.push_back(first ? step_standard_.back() : std::max(most_standard_.back(), step_standard_.back()));
    most_interleaved_.push_back(first ? step_interleaved_.back()
                                      : std::max(most_interleaved_.back(), step_interleaved_.back()));
    const std::uint64_t step_total = clamped(partial_standard + partial_interleaved);
    most_total_.push_back(first ? step_total : std::max(most_total_.back(), step_total));
  }
  span_charge_ = MemoryUsage{clamped(span_standard), clamped(span_interleaved)};
  end_charge_ = MemoryUsage{clamped(end_standard), clamped(end_interleaved)};
  exchange_rows_ = exchange_rows;
  peaks_ = fold.peaks(exchange_rows);
}

mid::MemoryPeaks RegionWalkPrefix::extended_peaks(std::span<const mid::MidValueId> initial,
                                                  std::span<const mid::MidOperation> operations,
                                                  std::span<const mid::MidValueId> outputs,
                                                  std::span<const mid::MidValue> values,
                                                  const AllocationMultiplicity& allocation_multiplicity,
                                                  std::span<const mid::MidValueId> retyped,
                                                  ShardBytesCache& shard_bytes) const {
  const auto walk_whole = [&] {
    return region_peak_memory_with_multiplicity(initial, operations, outputs, values, allocation_multiplicity,
                                                shard_bytes);
  };
  if (!extendable_ || operations.size() < operations_ || !std::ranges::equal(initial, initial_)) return walk_whole();
  const std::span<const mid::MidOperation> added = operations.subspan(operations_);
  const std::size_t known = entries_.size();
  const auto walked = [&](mid::MidValueId id) -> const Entry* {
    return id.index() < known ? &entries_[id.index()] : nullptr;
  };

  // What the added operations read and make: every value among them, every
  // result new and made once, no repeat.
  // Every value the added operations name, at most: one allocation per map.
  std::size_t named = 0;
  for (const mid::MidOperation& operation : added) named += operation.inputs.size() + operation.results.size();
  SmallIdMap<std::uint32_t> added_reads;
  SmallIdMap<bool> made;
  added_reads.reserve(named);
  made.reserve(named);
  bool simple = true;
  for (const mid::MidOperation& operation : added) {
    simple = simple && !operation.kind.get_if<mid::MidRepeat>();
    for_each_value_input(operation, [&](mid::MidValueId id) {
      simple = simple && id.index() < values.size();
      std::uint32_t& count = *added_reads.try_emplace(id).first;
      count = pavo_support::saturating_add<std::uint32_t>(count, 1);
    });
    for (const mid::MidValueId id : operation.results) {
      simple = simple && id.index() < values.size() && id.index() >= known && made.try_emplace(id).second;
    }
  }
  std::vector<mid::MidValueId> kept(outputs.begin(), outputs.end());
  if (!std::ranges::is_sorted(kept)) std::ranges::sort(kept);
  simple = simple && (kept.empty() || kept.back().index() < values.size());
  if (!simple) return walk_whole();
  const auto reads_left = [&](mid::MidValueId id) {
    const auto [first, last] = std::ranges::equal_range(kept, id);
    const std::uint32_t* read_by_added = added_reads.find(id);
    return pavo_support::saturating_add<std::uint32_t>(
        read_by_added == nullptr ? 0 : *read_by_added,
        static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(last - first, std::numeric_limits<std::uint32_t>::max())));
  };

  // The walked values keep their liveness over the walked operations: a value
  // live at their end (unless live from the start and never read) is still
  // read or kept, and a value freed before it is not read or kept again.
  auto next_kept = kept.begin();  // both ascending
  for (const mid::MidValueId id : end_live_) {
    while (next_kept != kept.end() && *next_kept < id) ++next_kept;
    if (entries_[id.index()].standing == Standing::Live && (next_kept == kept.end() || *next_kept != id) &&
        !added_reads.contains(id)) {
      return walk_whole();
    }
  }
  const auto freed = [&](mid::MidValueId id) {
    const Entry* entry = walked(id);
    return entry != nullptr && entry->standing == Standing::Ended;
  };
  if (std::ranges::any_of(kept, freed)) return walk_whole();
  for (const auto& [id, count] : added_reads) {
    if (freed(id)) return walk_whole();
  }

  // What the added operations demand (allocation_requirements; they hold no repeat).
  SmallIdMap<AllocationRequirement> demanded;
  demanded.reserve(named);
  for (const mid::MidOperation& operation : added) {
    operation_requirements(operation,
                           [&](mid::MidValueId id) -> AllocationRequirement& { return *demanded.try_emplace(id).first; });
  }
  const StreamedAliases added_aliases = streamed_aliases(added);
  const auto root_of = [&](mid::MidValueId id) {
    for (auto alias = added_aliases.find(id); alias != added_aliases.end(); alias = added_aliases.find(id)) {
      id = alias->second;
    }
    const Entry* entry = walked(id);
    return entry == nullptr ? id : entry->root;
  };
  const auto charge_now = [&](mid::MidValueId root) {
    const Entry* entry = walked(root);
    const MemoryUsage allocation = root_allocation(
        root, values, merged(entry == nullptr ? AllocationRequirement{} : entry->requirement, demanded, root),
        shard_bytes);
    return Charge{allocation, scaled(allocation, copies_of(root, allocation_multiplicity))};
  };

  // The walked roots whose charge the extension changes.
  SmallIdMap<Charge> changed;
  const auto reconsider = [&](mid::MidValueId id, bool requirement_only) {
    const Entry* entry = walked(id);
    if (entry == nullptr || entry->root != id || !entry->charged || changed.contains(id)) return;
    if (requirement_only && merged(entry->requirement, demanded, id) == entry->requirement) return;
    const Charge now = charge_now(id);
    if (now != entry->charge) *changed.try_emplace(id).first = now;
  };
  for (const mid::MidValueId id : retyped) reconsider(id, false);
  for (const auto& [id, requirement] : demanded) reconsider(id, true);

  // The walked operations' observations.
  PeakFold fold;
  fold.largest = largest_temporary_;
  Wide span_standard = span_charge_.standard;
  Wide span_interleaved = span_charge_.interleaved;
  std::vector<std::pair<const Entry*, const Charge*>> partial;
  auto first_partial = static_cast<std::uint32_t>(operations_ + 1);
  for (const auto& [id, now] : changed) {
    const Entry& entry = entries_[id.index()];
    fold.largest = std::max(fold.largest, now.allocation.standard);
    if (entry.full_span) {
      span_standard = span_standard + now.multiplied.standard - entry.charge.multiplied.standard;
      span_interleaved = span_interleaved + now.multiplied.interleaved - entry.charge.multiplied.interleaved;
    } else {
      partial.emplace_back(&entry, &now);
      first_partial = std::min(first_partial, runs_[entry.first_run].first);
    }
  }
  for (const auto& [bytes, id] : largest_) {
    if (changed.contains(id)) continue;
    fold.largest = std::max(fold.largest, bytes);
    break;
  }
  if (first_partial > 0) {
    const std::size_t before = first_partial - 1;
    fold.raise(most_standard_[before] + span_standard, most_interleaved_[before] + span_interleaved,
               most_total_[before] + span_standard + span_interleaved);
  }
  for (std::uint32_t step = first_partial; step <= operations_; ++step) {
    Wide standard = step_standard_[step] + span_standard;
    Wide interleaved = step_interleaved_[step] + span_interleaved;
    for (const auto& [entry, now] : partial) {
      const std::span<const Run> runs(runs_.data() + entry->first_run, entry->run_count);
      if (std::ranges::none_of(runs, [&](const Run& run) { return run.first <= step && step <= run.last; })) continue;
      standard = standard + now->multiplied.standard - entry->charge.multiplied.standard;
      interleaved = interleaved + now->multiplied.interleaved - entry->charge.multiplied.interleaved;
    }
    fold.step(standard, interleaved);
  }

  // The added operations' observations: the live roots after the walked
  // operations, with the roots the added operations touch taken out and
  // charged again as they stand at each step.
  struct Touched {
    bool walked_charge = false;  // charged over the walked operations: counted in the largest allocation
    bool live_after_walk = false;
    Charge before;  // what the walk charged for it
    Charge now;
    std::uint32_t members = 0;  // its values live now
  };
  SmallIdMap<Touched> touched;
  touched.reserve(named + changed.size());
  const auto touch = [&](mid::MidValueId root) -> Touched& {
    const auto [at, fresh] = touched.try_emplace(root);
    Touched& entry = *at;
    if (!fresh) return entry;
    const Entry* walked_root = walked(root);
    if (walked_root != nullptr && walked_root->charged) {
      entry.walked_charge = true;
      entry.live_after_walk = walked_root->end_members > 0;
      entry.members = walked_root->end_members;
      entry.before = walked_root->charge;
      const Charge* now = changed.find(root);
      entry.now = now == nullptr ? walked_root->charge : *now;
    } else {
      entry.now = charge_now(root);
    }
    return entry;
  };
  struct ValueState {
    std::uint32_t reads = 0;
    bool live = false;
  };
  SmallIdMap<ValueState> states;
  states.reserve(named);
  const auto state_of = [&](mid::MidValueId id) -> ValueState& {
    const auto [at, fresh] = states.try_emplace(id);
    if (fresh) {
      const Entry* entry = walked(id);
      at->reads = reads_left(id);
      at->live = entry != nullptr && (entry->standing == Standing::Live || entry->standing == Standing::Pinned);
    }
    return *at;
  };
  for (const auto& [id, now] : changed) {
    if (entries_[id.index()].end_members > 0) static_cast<void>(touch(id));
  }
  for (const mid::MidOperation& operation : added) {
    for_each_value_input(operation, [&](mid::MidValueId id) { static_cast<void>(touch(root_of(id))); });
    for (const mid::MidValueId id : operation.results) static_cast<void>(touch(root_of(id)));
  }

  std::vector<mid::MidValueId> result_roots;
  const auto observe = [&](const MemoryUsage& temporary, std::uint64_t temporary_allocation) {
    Wide standard = Wide{end_charge_.standard} + temporary.standard;
    Wide interleaved = Wide{end_charge_.interleaved} + temporary.interleaved;
    Wide standard_out = 0;
    Wide interleaved_out = 0;
    for (const auto& [root, entry] : touched) {
      if (entry.live_after_walk) {
        standard_out += entry.before.multiplied.standard;
        interleaved_out += entry.before.multiplied.interleaved;
      }
      if (entry.members == 0 && std::ranges::find(result_roots, root) == result_roots.end()) continue;
      standard += entry.now.multiplied.standard;
      interleaved += entry.now.multiplied.interleaved;
      if (!entry.walked_charge) fold.largest = std::max(fold.largest, entry.now.allocation.standard);
    }
    fold.step(standard - standard_out, interleaved - interleaved_out);
    fold.largest = std::max(fold.largest, temporary_allocation);
  };
  std::uint64_t exchange_rows = exchange_rows_;
  for (const mid::MidOperation& operation : added) {
    result_roots.clear();
    for (const mid::MidValueId id : operation.results) result_roots.push_back(root_of(id));
    observe(operation.memory.temporary, operation.memory.maximum_standard_temporary_allocation);
    for_each_value_input(operation, [&](mid::MidValueId id) {
      ValueState& state = state_of(id);
      if (state.reads > 0) --state.reads;
      if (state.reads == 0 && state.live) {
        state.live = false;
        --touch(root_of(id)).members;
      }
    });
    for (const mid::MidValueId id : operation.results) {
      ValueState& state = state_of(id);
      if (state.reads > 0 && !state.live) {
        state.live = true;
        ++touch(root_of(id)).members;
      }
    }
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  result_roots.clear();
  observe(MemoryUsage{}, 0);
  return fold.peaks(exchange_rows);
}

}  // namespace pavo_codegen::estimate
