// Deferred-offer accounting of a beam branch. Claims are collected once per
// call into an ordered set; each operation is then looked at once, so a call
// costs O(n log n) in the number of operations. BranchSummary keeps the same
// facts up to date as operations are appended: an append costs O(log n) per
// operation, a score O(unclaimed offers); producers sit in a table by value
// identifier, so a producer costs O(1) and copying a summary copies one block.

#include "pavo_codegen/mid/plan/branch_score.hpp"

#include "pavo_support/error.hpp"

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

void BranchSummary::append(std::span<const MidOperation> operations, const LoweringState& state) {
  for (const MidOperation& operation : operations) {
    const std::size_t position = operations_++;
    cycles_ = pavo_support::saturating_add_u64(cycles_, operation.estimated_cycles);
    if (operation.operator_plan) {
      for (const auto& input : operation.operator_plan->deferred_inputs) {
        if (input) add_claim(input->producer);
      }
    }
    if (const DeferredOutputPlan* offer = offered_output(operation)) {
      const MidValueId result = operation.results.front();
      add_offer(result, Offer{state.get(result).origin, offer->unfused_cycles});
    }
    if (!operation.results.empty()) set_producer(operation.results.front(), position);
  }
}

void BranchSummary::add_claim(MidValueId producer) {
  std::uint32_t& count = claims_[producer];
  ++count;
  log_.push_back(Change{.kind = Change::Kind::Claim, .value = producer, .offer = {}, .previous = std::nullopt});
  if (count > 1) return;
  const auto [first, last] = unclaimed_.equal_range(producer);
  for (auto offer = first; offer != last; ++offer) {
    log_.push_back(Change{
        .kind = Change::Kind::OfferClaimed, .value = producer, .offer = offer->second, .previous = std::nullopt});
  }
  unclaimed_.erase(first, last);
}

void BranchSummary::add_offer(MidValueId result, Offer offer) {
  if (claims_.contains(result)) return;
  unclaimed_.emplace(result, offer);
  log_.push_back(Change{.kind = Change::Kind::OfferAdded, .value = result, .offer = {}, .previous = std::nullopt});
}

void BranchSummary::set_producer(MidValueId value, std::size_t position) {
  pavo_support::expect(position != NO_PRODUCER, "branch summary: an operation position beyond the table");
  if (value.index() >= producers_.size()) producers_.resize(std::size_t{value.index()} + 1, NO_PRODUCER);
  std::size_t& entry = producers_[value.index()];
  const std::optional<std::size_t> previous =
      entry == NO_PRODUCER ? std::nullopt : std::optional<std::size_t>(entry);
  entry = position;
  log_.push_back(Change{.kind = Change::Kind::Producer, .value = value, .offer = {}, .previous = previous});
}

BranchSummary::Mark BranchSummary::mark() const noexcept {
  return Mark{.log = log_.size(), .operations = operations_, .cycles = cycles_};
}

void BranchSummary::undo(const Mark& mark) {
  pavo_support::expect(mark.log <= log_.size() && mark.operations <= operations_ && mark.operations >= undo_floor_,
                       "branch summary: undo to a mark that was forgotten or lies ahead");
  while (log_.size() > mark.log) {
    const Change& change = log_.back();
    switch (change.kind) {
      case Change::Kind::Claim: {
        const auto count = claims_.find(change.value);
        if (--count->second == 0) claims_.erase(count);
        break;
      }
      case Change::Kind::OfferAdded: {
        // Offers of one result only ever leave together, so the newest is the last.
        auto newest = unclaimed_.upper_bound(change.value);
        unclaimed_.erase(--newest);
        break;
      }
      case Change::Kind::OfferClaimed:
        // Replayed backwards, the withdrawn offers go back in their order.
        unclaimed_.emplace_hint(unclaimed_.lower_bound(change.value), change.value, change.offer);
        break;
      case Change::Kind::Producer:
        producers_[change.value.index()] = change.previous.value_or(NO_PRODUCER);
        break;
    }
    log_.pop_back();
  }
  operations_ = mark.operations;
  cycles_ = mark.cycles;
}

void BranchSummary::forget_undo() noexcept {
  log_.clear();
  undo_floor_ = operations_;
}

std::uint64_t BranchSummary::score(const std::set<graph::ValueId>& possible_future_consumers) const {
  // Every term is unsigned, so the saturating sum does not depend on the order.
  std::uint64_t score = cycles_;
  for (const auto& [result, offer] : unclaimed_) {
    if (!possible_future_consumers.contains(offer.origin)) {
      score = pavo_support::saturating_add_u64(score, offer.unfused_cycles);
    }
  }
  return score;
}

std::optional<std::size_t> BranchSummary::producer(MidValueId value) const {
  if (value.index() >= producers_.size() || producers_[value.index()] == NO_PRODUCER) return std::nullopt;
  return producers_[value.index()];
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
