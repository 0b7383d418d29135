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
//
// The compact keys the beam search keeps instead sit in
// compact_future_state.cpp.

#include "pavo_codegen/mid/plan/future_state.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>

#include "future_state_internal.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

namespace {

// Numbers storage groups in the order they are first asked about, in a
// vector kept sorted by group (a caller may lend one to reuse).
class StorageClasses {
 public:
  StorageClasses(const LoweringState& state, std::vector<std::pair<MidValueId, std::uint32_t>>& classes)
      : state_(state), classes_(classes) {
    classes_.clear();
  }

  std::uint32_t of(MidValueId value) {
    const MidValueId group = state_.get(value).storage_group;
    const auto entry = std::ranges::lower_bound(classes_, group, {}, &std::pair<MidValueId, std::uint32_t>::first);
    if (entry != classes_.end() && entry->first == group) return entry->second;
    const auto number = static_cast<std::uint32_t>(classes_.size());
    classes_.insert(entry, {group, number});
    return number;
  }

 private:
  const LoweringState& state_;
  std::vector<std::pair<MidValueId, std::uint32_t>>& classes_;
};

// An offer on a needed value, remembered until every value has its class.
struct PendingOffer {
  graph::ValueId origin;
  MidValueId offered;
  MidValueId source;
  DeferredOutputPlan offer;
};

// Walks the future state, handing `sink` every needed value, then every
// offer, then every required format equality, with `claimed(value)` telling
// whether an operation of the branch reads the value through a deferred
// input and `producer_of(value)` the position of the last operation whose
// first result it is.
template <typename Sink, typename Claimed, typename Producer>
void walk_future_state(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                       const RegionPlanningConstraints& constraints, const Claimed& claimed,
                       const Producer& producer_of, std::vector<std::pair<MidValueId, std::uint32_t>>& class_buffer,
                       Sink& sink) {
  const LoweringState& state = branch.state;
  StorageClasses classes(state, class_buffer);
  std::vector<PendingOffer> offers;
  for (const graph::ValueId origin : future_origins) {
    const auto planned = branch.values.find(origin);
    if (planned == branch.values.end()) continue;
    const MidValueId value = planned->second;
    sink.value(origin, state.get(value).tensor_type, state.automatic_inputs.contains(value),
               state.parameter_values.contains(value), detail::allocation_copies(constraints, origin),
               classes.of(value));

    if (const std::optional<detail::OpenOffer> offer = detail::offer_of(branch.operations, producer_of(value))) {
      offers.push_back(PendingOffer{origin, value, offer->source, *offer->plan});
    }
  }

  sink.reserve_deferred(offers.size());
  for (const PendingOffer& pending : offers) {
    sink.deferred(pending.origin, state.get(pending.source).tensor_type,
                  state.automatic_inputs.contains(pending.source), state.parameter_values.contains(pending.source),
                  classes.of(pending.source), pending.offer.transform, pending.offer.unfused_cycles,
                  claimed(pending.offered));
  }

  sink.reserve_equal_formats(constraints.required_equal_formats.size());
  for (const auto& [first, second] : constraints.required_equal_formats) {
    sink.equal_format(first, second, detail::planned_in_equal_formats(branch, first, second));
  }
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
  std::vector<std::pair<MidValueId, std::uint32_t>> classes;
  detail::FullSink sink;
  walk_future_state(
      branch, future_origins, constraints, [&](MidValueId value) { return claims.contains(value); },
      [&](MidValueId value) -> std::optional<std::size_t> {
        const auto producer = producers.find(value);
        if (producer == producers.end()) return std::nullopt;
        return producer->second;
      },
      classes, sink);
  return std::move(sink.future);
}

FutureBeamState future_beam_state(const BeamBranch& branch, const BranchSummary& summary,
                                  const std::set<graph::ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
  detail::expect_summary_of(branch, summary);
  std::vector<std::pair<MidValueId, std::uint32_t>> classes;
  detail::FullSink sink;
  walk_future_state(
      branch, future_origins, constraints, [&](MidValueId value) { return summary.claimed(value); },
      [&](MidValueId value) { return summary.producer(value); }, classes, sink);
  return std::move(sink.future);
}

}  // namespace pavo_codegen::mid
