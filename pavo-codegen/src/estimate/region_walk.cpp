// The whole-region walk: the running memory peaks of a sequence of planned
// operations, freeing every value after its last use.
//
// The walk visits every operation once and sums the live set at every step:
// O(operations x live values), each value's allocation and allocation root
// computed once. Use counts, live positions and roots sit in tables indexed
// by identifier; an observation charges each root once by marking it, and
// its sums saturate over unsigned terms, so no order reaches them. Which
// values are live at each step follows the rule in region_walk_internal.hpp,
// which the kept walk (kept_region_walk.cpp) follows too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/error.hpp"
#include "region_walk_internal.hpp"

namespace pavo_codegen::estimate {

namespace detail {

mid::MemoryUsage root_allocation(mid::MidValueId root, std::span<const mid::MidValue> values,
                                 AllocationRequirement requirement, ShardBytesCache& shard_bytes) {
  pavo_support::expect(root.index() < values.size(), "memory estimate: value identifier outside the program's values");
  const mid::TensorType& type = values[root.index()].tensor_type;
  return shard_allocation(type.format.layout.memory_class, shard_bytes.maximum_shard_bytes(type), requirement);
}

StreamedAliases streamed_aliases(std::span<const mid::MidOperation> operations) {
  StreamedAliases aliases;
  for (const mid::MidOperation& operation : operations) {
    const bool streamed = operation.conversion_plan &&
                          operation.conversion_plan->output.materialization == mid::OperandMaterialization::DispatchSlices;
    if (streamed && !operation.results.empty() && !operation.inputs.empty()) {
      aliases[operation.results.front()] = operation.inputs.front();
    }
  }
  return aliases;
}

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

}  // namespace detail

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

using detail::add;
using detail::copies_of;
using detail::identifier_count;
using detail::root_allocation;
using detail::scaled;
using detail::streamed_aliases;
using mid::MemoryUsage;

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

  std::vector<std::uint32_t> reads = detail::region_reads(operations, outputs, identifiers);
  const auto reads_left = [&](mid::MidValueId id) -> std::uint32_t& { return reads[id.index()]; };
  const auto end_life = [&](mid::MidValueId id) { walk.end_life(id); };
  const auto begin_life = [&](mid::MidValueId id) { walk.make_live(id); };

  for (const mid::MidValueId id : initial) walk.make_live(id);
  walk.observe({}, MemoryUsage{}, 0);
  for (const mid::MidOperation& operation : operations) {
    // Live during the operation: the live values and its results.
    walk.observe(operation.results, operation.memory.temporary, operation.memory.maximum_standard_temporary_allocation);
    detail::pass_operation(operation, reads_left, end_life, begin_life);
  }
  walk.observe({}, MemoryUsage{}, 0);

  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& operation : operations) {
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  mid::MemoryPeaks peaks = walk.peaks();
  detail::add_exchange_rows(peaks, exchange_rows);
  return peaks;
}

}  // namespace pavo_codegen::estimate
