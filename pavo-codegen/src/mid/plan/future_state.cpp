// The future state of a beam branch. One pass over the operations finds the
// producer of every first result (the last operation writing it) and the set
// of claimed offers, or a BranchSummary already knows both; then every needed
// graph value costs one map lookup, so a call costs
// O((operations + values) log n), or O(values log n) with a summary.
//
// Storage classes are handed out on first request, needed values first (in
// ascending graph value) and the sources of their offers after them, so the
// numbering depends only on which of those values share storage and in which
// order they are met, never on the MidValueIds themselves.

#include "pavo_codegen/mid/plan/future_state.hpp"

#include <cstddef>
#include <map>
#include <optional>

#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

namespace {

// Numbers storage groups in the order they are first asked about.
class StorageClasses {
 public:
  explicit StorageClasses(const LoweringState& state) : state_(state) {}

  std::uint32_t of(MidValueId value) {
    const MidValueId group = state_.get(value).storage_group;
    const auto [entry, inserted] = classes_.try_emplace(group, next_);
    if (inserted) ++next_;
    return entry->second;
  }

 private:
  const LoweringState& state_;
  std::map<MidValueId, std::uint32_t> classes_;
  std::uint32_t next_ = 0;
};

// An offer on a needed value, remembered until every value has its class.
struct PendingOffer {
  graph::ValueId origin;
  MidValueId offered;
  MidValueId source;
  DeferredOutputPlan offer;
};

// The future state, with `claimed(value)` telling whether an operation of the
// branch reads the value through a deferred input and `producer_of(value)` the
// position of the last operation whose first result it is.
template <typename Claimed, typename Producer>
FutureBeamState future_state_of(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                                const RegionPlanningConstraints& constraints, const Claimed& claimed,
                                const Producer& producer_of) {
  const LoweringState& state = branch.state;
  FutureBeamState future;
  StorageClasses classes(state);
  std::vector<PendingOffer> offers;
  for (const graph::ValueId origin : future_origins) {
    const auto planned = branch.values.find(origin);
    if (planned == branch.values.end()) continue;
    const MidValueId value = planned->second;
    const auto copies = constraints.allocation_copies.find(origin);
    future.values.push_back(FutureValueState{
        .origin = origin,
        .tensor_type = state.get(value).tensor_type,
        .automatic_input = state.automatic_inputs.contains(value),
        .parameter = state.parameter_values.contains(value),
        .allocation_copies = copies == constraints.allocation_copies.end() ? 1 : copies->second,
        .storage_class = classes.of(value),
    });

    const std::optional<std::size_t> producer = producer_of(value);
    if (!producer) continue;
    const MidOperation& operation = branch.operations[*producer];
    if (!operation.operator_plan || !operation.operator_plan->deferred_output) continue;
    const DeferredOutputPlan& offer = *operation.operator_plan->deferred_output;
    if (offer.source_input >= operation.inputs.size()) continue;
    offers.push_back(PendingOffer{origin, value, operation.inputs[offer.source_input], offer});
  }

  future.deferred.reserve(offers.size());
  for (const PendingOffer& pending : offers) {
    future.deferred.push_back(FutureDeferredState{
        .origin = pending.origin,
        .source_type = state.get(pending.source).tensor_type,
        .source_automatic_input = state.automatic_inputs.contains(pending.source),
        .source_parameter = state.parameter_values.contains(pending.source),
        .source_storage_class = classes.of(pending.source),
        .transform = pending.offer.transform,
        .unfused_cycles = pending.offer.unfused_cycles,
        .claimed = claimed(pending.offered),
    });
  }

  future.equal_formats_satisfied.reserve(constraints.required_equal_formats.size());
  for (const auto& [first, second] : constraints.required_equal_formats) {
    const auto a = branch.values.find(first);
    const auto b = branch.values.find(second);
    const bool satisfied = a != branch.values.end() && b != branch.values.end() &&
                           state.get(a->second).tensor_type.format == state.get(b->second).tensor_type.format;
    future.equal_formats_satisfied.emplace_back(first, second, satisfied);
  }
  return future;
}

}  // namespace

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  std::map<MidValueId, std::size_t> producers;
  for (std::size_t i = 0; i < branch.operations.size(); ++i) {
    const MidOperation& operation = branch.operations[i];
    if (!operation.results.empty()) producers.insert_or_assign(operation.results.front(), i);
  }
  return future_state_of(
      branch, future_origins, constraints, [&](MidValueId value) { return claims.contains(value); },
      [&](MidValueId value) -> std::optional<std::size_t> {
        const auto producer = producers.find(value);
        if (producer == producers.end()) return std::nullopt;
        return producer->second;
      });
}

FutureBeamState future_beam_state(const BeamBranch& branch, const BranchSummary& summary,
                                  const std::set<graph::ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
  pavo_support::expect(summary.operations() == branch.operations.size(),
                       "future state: the summary does not describe the branch's operations");
  return future_state_of(
      branch, future_origins, constraints, [&](MidValueId value) { return summary.claimed(value); },
      [&](MidValueId value) { return summary.producer(value); });
}

}  // namespace pavo_codegen::mid
