#pragma once
// What the memory estimates share between the per-operator formulas
// (memory_estimate.cpp), the whole-region walk (region_walk.cpp) and the kept
// walk (kept_region_walk.cpp): allocation sizes, the requirements one
// operation places on its values, allocation roots and multiplicities, and the
// one rule by which every walk decides when a value is live.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::estimate::detail {

[[nodiscard]] inline mid::MemoryUsage usage_in(mid::MemoryClass memory_class, std::uint64_t bytes) {
  mid::MemoryUsage usage;
  usage.add_class(memory_class, bytes);
  return usage;
}

[[nodiscard]] inline mid::MemoryUsage scaled(const mid::MemoryUsage& usage, std::uint64_t factor) {
  return mid::MemoryUsage{mul(usage.standard, factor), mul(usage.interleaved, factor)};
}

// allocation_memory of a tensor in `memory_class` whose largest shard takes `shard_bytes`.
[[nodiscard]] mid::MemoryUsage shard_allocation(mid::MemoryClass memory_class, std::uint64_t shard_bytes,
                                                AllocationRequirement requirement);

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
[[nodiscard]] mid::MemoryUsage root_allocation(mid::MidValueId root, std::span<const mid::MidValue> values,
                                               AllocationRequirement requirement, ShardBytesCache& shard_bytes);

[[nodiscard]] inline std::uint64_t copies_of(mid::MidValueId root, const AllocationMultiplicity& multiplicity) {
  const auto copies = multiplicity.find(root);
  return copies == multiplicity.end() ? 1 : copies->second;
}

// The conversions streamed per dispatch slice among `operations`: each first
// result mapped to the first input, which holds its allocation.
[[nodiscard]] StreamedAliases streamed_aliases(std::span<const mid::MidOperation> operations);

// One more than the largest identifier a walk meets (at least the value
// table's length), so the walk's tables can be indexed by identifier.
[[nodiscard]] std::size_t identifier_count(std::span<const mid::MidValueId> initial,
                                           std::span<const mid::MidOperation> operations,
                                           std::span<const mid::MidValueId> outputs,
                                           std::span<const mid::MidValue> values);

// Adds the exchange rows of a region's operations to its peaks: exchange
// code lives in standard memory for the whole region, so it counts once.
inline void add_exchange_rows(mid::MemoryPeaks& peaks, std::uint64_t exchange_rows) {
  peaks.exchange_rows = exchange_rows;
  peaks.standard = add(peaks.standard, exchange_rows);
  peaks.total = add(peaks.total, exchange_rows);
}

// ---- Liveness -------------------------------------------------------------
//
// Every walk decides when a value is live by the same rule. A value has a
// read for every time an operation names it as an input (a repeat's iterated
// members included) and one for every time the region keeps it as an output;
// the counts saturate at the u32 maximum. The values live on entry are live
// before the first operation. An operation's results are live while it runs;
// after it, every value it reads loses one read (a count at zero stays
// there) and stops being live when it has no reads left, and then every
// result with reads left is live. So a value is freed after its last reader,
// a result nothing reads is live only during its own operation, and a value
// live on entry that nothing reads stays live to the end.

// Adds one read to a count of reads left.
inline void add_read(std::uint32_t& reads) { reads = pavo_support::saturating_add<std::uint32_t>(reads, 1); }

// The reads of every value of a region before its first operation, by
// identifier index (`identifiers` entries, at least one past every value
// the region names). `operation_read(id)` hears of every read by an operation.
template <typename OperationRead>
[[nodiscard]] std::vector<std::uint32_t> region_reads(std::span<const mid::MidOperation> operations,
                                                      std::span<const mid::MidValueId> outputs,
                                                      std::size_t identifiers, const OperationRead& operation_read) {
  std::vector<std::uint32_t> reads(identifiers, 0);
  for (const mid::MidOperation& operation : operations) {
    for_each_value_input(operation, [&](mid::MidValueId id) {
      add_read(reads[id.index()]);
      operation_read(id);
    });
  }
  for (const mid::MidValueId id : outputs) add_read(reads[id.index()]);
  return reads;
}
[[nodiscard]] inline std::vector<std::uint32_t> region_reads(std::span<const mid::MidOperation> operations,
                                                             std::span<const mid::MidValueId> outputs,
                                                             std::size_t identifiers) {
  return region_reads(operations, outputs, identifiers, [](mid::MidValueId) {});
}

// Passes liveness over `operation` once it has run: `reads_left(id)` is the
// count of value `id` to update, `end_life(id)` hears that the value is no
// longer live and `begin_life(id)` that it is live from now on. Either may
// hear about a value that already stands so, and ignores it.
template <typename ReadsLeft, typename EndLife, typename BeginLife>
void pass_operation(const mid::MidOperation& operation, const ReadsLeft& reads_left, const EndLife& end_life,
                    const BeginLife& begin_life) {
  for_each_value_input(operation, [&](mid::MidValueId id) {
    std::uint32_t& reads = reads_left(id);
    if (reads > 0) --reads;
    if (reads == 0) end_life(id);
  });
  for (const mid::MidValueId id : operation.results) {
    if (reads_left(id) > 0) begin_life(id);
  }
}

}  // namespace pavo_codegen::estimate::detail
