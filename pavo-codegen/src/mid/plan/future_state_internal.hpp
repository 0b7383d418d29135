#pragma once
// What the full future state (future_state.cpp) and the compact keys
// (compact_future_state.cpp) both read of a branch: the offer a needed value's
// producer makes, whether two graph values are planned in equal formats, and
// the collector that assembles a FutureBeamState.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

// An invariant: a summary describes exactly the branch's operations.
inline void expect_summary_of(const BeamBranch& branch, const BranchSummary& summary) {
  pavo_support::expect(summary.operations() == branch.operations.size(),
                       "future state: the summary does not describe the branch's operations");
}

// An open deferred-output offer: the plan and the value it reads as its source.
struct OpenOffer {
  const DeferredOutputPlan* plan = nullptr;
  MidValueId source;
};

// The offer on a needed value whose producer is the operation at `producer`
// among `operations`: none without a producer, when the producer offers
// nothing, or when its offer names an input it does not have.
[[nodiscard]] inline std::optional<OpenOffer> offer_of(std::span<const MidOperation> operations,
                                                       std::optional<std::size_t> producer) {
  if (!producer) return std::nullopt;
  const MidOperation& operation = operations[*producer];
  if (!operation.operator_plan || !operation.operator_plan->deferred_output) return std::nullopt;
  const DeferredOutputPlan& offer = *operation.operator_plan->deferred_output;
  if (offer.source_input >= operation.inputs.size()) return std::nullopt;
  return OpenOffer{&offer, operation.inputs[offer.source_input]};
}

// Whether the branch plans both graph values, in equal formats.
[[nodiscard]] inline bool planned_in_equal_formats(const BeamBranch& branch, graph::ValueId first,
                                                   graph::ValueId second) {
  const auto a = branch.values.find(first);
  const auto b = branch.values.find(second);
  return a != branch.values.end() && b != branch.values.end() &&
         branch.state.get(a->second).tensor_type.format == branch.state.get(b->second).tensor_type.format;
}

// The copies of a needed value live at once.
[[nodiscard]] inline std::uint32_t allocation_copies(const RegionPlanningConstraints& constraints,
                                                     graph::ValueId origin) {
  const auto copies = constraints.allocation_copies.find(origin);
  return copies == constraints.allocation_copies.end() ? 1 : copies->second;
}

// Collects a FutureBeamState, entry by entry in its order.
struct FullSink {
  FutureBeamState future;

  void value(graph::ValueId origin, const TensorType& type, bool automatic, bool parameter, std::uint32_t copies,
             std::uint32_t storage_class) {
    future.values.push_back(FutureValueState{
        .origin = origin,
        .tensor_type = type,
        .automatic_input = automatic,
        .parameter = parameter,
        .allocation_copies = copies,
        .storage_class = storage_class,
    });
  }
  void reserve_deferred(std::size_t count) { future.deferred.reserve(count); }
  void deferred(graph::ValueId origin, const TensorType& type, bool automatic, bool parameter,
                std::uint32_t storage_class, DeferredTransform transform, std::uint64_t unfused_cycles, bool claimed) {
    future.deferred.push_back(FutureDeferredState{
        .origin = origin,
        .source_type = type,
        .source_automatic_input = automatic,
        .source_parameter = parameter,
        .source_storage_class = storage_class,
        .transform = transform,
        .unfused_cycles = unfused_cycles,
        .claimed = claimed,
    });
  }
  void reserve_equal_formats(std::size_t count) { future.equal_formats_satisfied.reserve(count); }
  void equal_format(graph::ValueId first, graph::ValueId second, bool satisfied) {
    future.equal_formats_satisfied.emplace_back(first, second, satisfied);
  }
};

}  // namespace pavo_codegen::mid::detail
