// Deferred-offer accounting of a beam branch. Claims are collected once per
// call into an ordered set; each operation is then looked at once, so a call
// costs O(n log n) in the number of operations.

#include "pavo_codegen/mid/plan/branch_score.hpp"

namespace pavo_codegen::mid {

namespace {

// The offer of an operation that offers a deferred output on a first result,
// else nothing.
const DeferredOutputPlan* offered_output(const MidOperation& operation) {
  if (!operation.operator_plan || !operation.operator_plan->deferred_output || operation.results.empty()) {
    return nullptr;
  }
  return &*operation.operator_plan->deferred_output;
}

}  // namespace

std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations) {
  std::set<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    if (!operation.operator_plan) continue;
    for (const auto& input : operation.operator_plan->deferred_inputs) {
      if (input) claims.insert(input->producer);
    }
  }
  return claims;
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch,
                                          const std::set<graph::ValueId>& possible_future_consumers) {
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  std::uint64_t score = 0;
  for (const MidOperation& operation : branch.operations) {
    score = pavo_support::saturating_add_u64(score, operation.estimated_cycles);
    const DeferredOutputPlan* offer = offered_output(operation);
    if (offer == nullptr) continue;
    const MidValueId result = operation.results.front();
    if (claims.contains(result)) continue;
    // An offer that a later operation may still claim costs nothing yet.
    if (possible_future_consumers.contains(branch.state.get(result).origin)) continue;
    score = pavo_support::saturating_add_u64(score, offer->unfused_cycles);
  }
  return score;
}

void restore_unclaimed_deferred_costs(std::span<MidOperation> operations) {
  const std::set<MidValueId> claims = deferred_claims(operations);
  for (MidOperation& operation : operations) {
    const DeferredOutputPlan* offer = offered_output(operation);
    if (offer != nullptr && !claims.contains(operation.results.front())) {
      operation.estimated_cycles = offer->unfused_cycles;
    }
  }
}

}  // namespace pavo_codegen::mid
