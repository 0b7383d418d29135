#pragma once
// The cycles a beam branch is ranked by, with the accounting of deferred-output
// offers. A producer plan may offer to leave its result unmaterialised so that
// a consumer reads the producer's source through a transform instead; plan
// application then gives the producer 0 cycles and keeps its own cycles in the
// offer (unfused_cycles). While a later operation may still claim the offer it
// costs nothing; once no possible consumer is left, the unfused cycles count
// against the branch, and at the end of a region's search the operations of
// unclaimed offers get their cycles back (restore_unclaimed_deferred_costs).
//
// Every sum saturates at the u64 maximum. Nothing here fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

// The values read through a deferred offer: for every operation with an
// operator plan, the producer of every present deferred-input entry.
[[nodiscard]] std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations);

// The branch's operations' cycles in order, each operation adding its
// estimated cycles and then, when it offers a deferred output on a first
// result that nothing claims and whose graph value is not among
// `possible_future_consumers`, the offer's unfused cycles.
[[nodiscard]] std::uint64_t deferred_aware_branch_score(const BeamBranch& branch,
                                                        const std::set<graph::ValueId>& possible_future_consumers);

// The running facts of a branch's operations that scoring and the future
// state read: the sum of their cycles, how often each value is claimed
// through a deferred input, the offers nobody claims yet and the producer of
// every first result. Appending operations costs what they add; an append can
// be undone to a mark, so an expansion applied to its parent in place is
// measured and withdrawn without walking the branch. It answers exactly what
// deferred_claims, deferred_aware_branch_score and the producer search of
// future_beam_state answer for the operations appended so far.
class BranchSummary {
 public:
  // Where undo returns to.
  struct Mark {
    std::size_t log = 0;
    std::size_t operations = 0;
    std::uint64_t cycles = 0;
  };

  // Adds `operations`, the branch's next ones, to the summary. `state` holds
  // their results (an offer is charged by its result's graph value).
  void append(std::span<const MidOperation> operations, const LoweringState& state);
  [[nodiscard]] Mark mark() const noexcept;
  // Withdraws every append made since `mark` was taken (an invariant: the
  // mark lies neither ahead nor before a forget_undo).
  void undo(const Mark& mark);
  // Drops the undo record: appends made so far can no longer be undone.
  void forget_undo() noexcept;

  // Operations summarised.
  [[nodiscard]] std::size_t operations() const noexcept { return operations_; }
  // deferred_aware_branch_score of the summarised operations.
  [[nodiscard]] std::uint64_t score(const std::set<graph::ValueId>& possible_future_consumers) const;
  // Whether some summarised operation reads `value` through a deferred input.
  [[nodiscard]] bool claimed(MidValueId value) const { return claims_.contains(value); }
  // The position of the last summarised operation whose first result is `value`.
  [[nodiscard]] std::optional<std::size_t> producer(MidValueId value) const;

 private:
  struct Offer {
    graph::ValueId origin;
    std::uint64_t unfused_cycles = 0;
  };
  // One reversible change; undo replays them backwards.
  struct Change {
    enum class Kind { Claim, OfferAdded, OfferClaimed, Producer } kind;
    MidValueId value;
    Offer offer;                          // OfferClaimed: the offer withdrawn
    std::optional<std::size_t> previous;  // Producer: the entry before
  };

  void add_claim(MidValueId producer);
  void add_offer(MidValueId result, Offer offer);
  void set_producer(MidValueId value, std::size_t position);

  std::size_t operations_ = 0;
  std::size_t undo_floor_ = 0;  // operations no undo may withdraw
  std::uint64_t cycles_ = 0;
  std::map<MidValueId, std::uint32_t> claims_;  // claimed value -> deferred inputs reading it
  std::multimap<MidValueId, Offer> unclaimed_;  // offered result -> offer, in append order per result
  // Per value identifier, the position of its producer (NO_PRODUCER for
  // none): a flat table, so that copying a summary copies one block.
  static constexpr std::size_t NO_PRODUCER = SIZE_MAX;
  std::vector<std::size_t> producers_;
  std::vector<Change> log_;
};

// Gives every operation whose deferred-output offer nobody in `operations`
// claims the offer's unfused cycles as its estimated cycles (replacing them).
// Operations whose offer was claimed keep theirs.
void restore_unclaimed_deferred_costs(std::span<MidOperation> operations);

// What it would still cost to make each pair (source, target) of graph values
// agree in format: for a pair whose values are both planned in the branch, the
// cast of the source to the target's precision when the precisions differ,
// then the rearrangement of the source's shape at the target's precision from
// the source's layout to the target's when the layouts differ (the order in
// which ensure_format would insert them). A pair with a side not planned yet
// costs nothing.
template <cost::CostModel Model>
[[nodiscard]] std::uint64_t format_equality_cost(const BeamBranch& branch,
                                                 std::span<const std::pair<graph::ValueId, graph::ValueId>> equalities,
                                                 const Model& costs) {
  std::uint64_t total = 0;
  for (const auto& [source_value, target_value] : equalities) {
    const auto source = branch.values.find(source_value);
    const auto target = branch.values.find(target_value);
    if (source == branch.values.end() || target == branch.values.end()) continue;
    const TensorType& from = branch.state.get(source->second).tensor_type;
    const TensorType& to = branch.state.get(target->second).tensor_type;
    const Precision precision = to.format.precision;
    const std::uint64_t cast = from.format.precision != precision ? costs.cast_cycles(from, precision) : 0;
    const std::uint64_t rearrangement =
        from.format.layout != to.format.layout
            ? costs.rearrangement_cost(from.shape, precision, from.format.layout, to.format.layout).cycles
            : 0;
    total = pavo_support::saturating_add_u64(total, cast);
    total = pavo_support::saturating_add_u64(total, rearrangement);
  }
  return total;
}

}  // namespace pavo_codegen::mid
