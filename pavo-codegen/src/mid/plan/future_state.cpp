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

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>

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
    const auto copies = constraints.allocation_copies.find(origin);
    sink.value(origin, state.get(value).tensor_type, state.automatic_inputs.contains(value),
               state.parameter_values.contains(value),
               copies == constraints.allocation_copies.end() ? 1 : copies->second, classes.of(value));

    const std::optional<std::size_t> producer = producer_of(value);
    if (!producer) continue;
    const MidOperation& operation = branch.operations[*producer];
    if (!operation.operator_plan || !operation.operator_plan->deferred_output) continue;
    const DeferredOutputPlan& offer = *operation.operator_plan->deferred_output;
    if (offer.source_input >= operation.inputs.size()) continue;
    offers.push_back(PendingOffer{origin, value, operation.inputs[offer.source_input], offer});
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
    const auto a = branch.values.find(first);
    const auto b = branch.values.find(second);
    const bool satisfied = a != branch.values.end() && b != branch.values.end() &&
                           state.get(a->second).tensor_type.format == state.get(b->second).tensor_type.format;
    sink.equal_format(first, second, satisfied);
  }
}

// Collects a FutureBeamState.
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

// Collects a CompactFutureState, interning its types.
struct CompactSink {
  CompactFutureStates& states;
  CompactFutureState future;
  std::size_t slot = 0;  // how many types this key has asked for

  void value(graph::ValueId origin, const TensorType& type, bool automatic, bool parameter, std::uint32_t copies,
             std::uint32_t storage_class) {
    future.values.push_back(CompactFutureValue{
        .origin = origin,
        .tensor_type = states.intern_at(slot++, type),
        .allocation_copies = copies,
        .storage_class = storage_class,
        .automatic_input = automatic,
        .parameter = parameter,
    });
  }
  void reserve_deferred(std::size_t count) { future.deferred.reserve(count); }
  void deferred(graph::ValueId origin, const TensorType& type, bool automatic, bool parameter,
                std::uint32_t storage_class, DeferredTransform transform, std::uint64_t unfused_cycles, bool claimed) {
    future.deferred.push_back(CompactFutureDeferred{
        .origin = origin,
        .source_type = states.intern_at(slot++, type),
        .source_storage_class = storage_class,
        .unfused_cycles = unfused_cycles,
        .transform = transform,
        .source_automatic_input = automatic,
        .source_parameter = parameter,
        .claimed = claimed,
    });
  }
  void reserve_equal_formats(std::size_t count) { future.equal_formats_satisfied.reserve(count); }
  void equal_format(graph::ValueId /*first*/, graph::ValueId /*second*/, bool satisfied) {
    future.equal_formats_satisfied.push_back(satisfied);
  }
};

// Lexicographic order of two arrays by `element`, a proper prefix first.
template <typename T, typename Element>
std::strong_ordering compare_arrays(const std::vector<T>& left, const std::vector<T>& right, const Element& element) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const std::strong_ordering order = element(left[i], right[i]); order != 0) return order;
  }
  return left.size() <=> right.size();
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
  FullSink sink;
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
  pavo_support::expect(summary.operations() == branch.operations.size(),
                       "future state: the summary does not describe the branch's operations");
  std::vector<std::pair<MidValueId, std::uint32_t>> classes;
  FullSink sink;
  walk_future_state(
      branch, future_origins, constraints, [&](MidValueId value) { return summary.claimed(value); },
      [&](MidValueId value) { return summary.producer(value); }, classes, sink);
  return std::move(sink.future);
}

CompactFutureState CompactFutureStates::of(const BeamBranch& branch, const BranchSummary& summary,
                                           const std::set<graph::ValueId>& future_origins,
                                           const RegionPlanningConstraints& constraints) {
  pavo_support::expect(summary.operations() == branch.operations.size(),
                       "future state: the summary does not describe the branch's operations");
  CompactSink sink{.states = *this, .future = {}};
  sink.future.values.reserve(future_origins.size());
  walk_future_state(
      branch, future_origins, constraints, [&](MidValueId value) { return summary.claimed(value); },
      [&](MidValueId value) { return summary.producer(value); }, classes_, sink);
  return std::move(sink.future);
}

std::uint32_t CompactFutureStates::intern(const TensorType& type) {
  const auto [entry, inserted] = ids_.try_emplace(type, static_cast<std::uint32_t>(types_.size()));
  if (inserted) types_.push_back(&entry->first);
  return entry->second;
}

std::uint32_t CompactFutureStates::intern_at(std::size_t slot, const TensorType& type) {
  if (slot < recent_.size() && *types_[recent_[slot]] == type) return recent_[slot];
  const std::uint32_t id = intern(type);
  if (slot >= recent_.size()) recent_.resize(slot + 1, id);
  recent_[slot] = id;
  return id;
}

const TensorType& CompactFutureStates::type(std::uint32_t id) const {
  pavo_support::expect(id < types_.size(), "future state: a tensor type number nobody handed out");
  return *types_[id];
}

std::strong_ordering CompactFutureStates::compare_types(std::uint32_t left, std::uint32_t right) const {
  if (left == right) return std::strong_ordering::equal;
  return type(left) <=> type(right);
}

std::strong_ordering CompactFutureStates::compare(const CompactFutureState& left,
                                                  const CompactFutureState& right) const {
  // Field by field in FutureValueState's and FutureDeferredState's
  // declaration order, whatever order the compact records keep them in.
  const auto value = [&](const CompactFutureValue& a, const CompactFutureValue& b) {
    if (const auto order = a.origin <=> b.origin; order != 0) return order;
    if (const auto order = compare_types(a.tensor_type, b.tensor_type); order != 0) return order;
    if (const auto order = a.automatic_input <=> b.automatic_input; order != 0) return order;
    if (const auto order = a.parameter <=> b.parameter; order != 0) return order;
    if (const auto order = a.allocation_copies <=> b.allocation_copies; order != 0) return order;
    return a.storage_class <=> b.storage_class;
  };
  const auto deferred = [&](const CompactFutureDeferred& a, const CompactFutureDeferred& b) {
    if (const auto order = a.origin <=> b.origin; order != 0) return order;
    if (const auto order = compare_types(a.source_type, b.source_type); order != 0) return order;
    if (const auto order = a.source_automatic_input <=> b.source_automatic_input; order != 0) return order;
    if (const auto order = a.source_parameter <=> b.source_parameter; order != 0) return order;
    if (const auto order = a.source_storage_class <=> b.source_storage_class; order != 0) return order;
    if (const auto order = a.transform <=> b.transform; order != 0) return order;
    if (const auto order = a.unfused_cycles <=> b.unfused_cycles; order != 0) return order;
    return a.claimed <=> b.claimed;
  };
  if (const auto order = compare_arrays(left.values, right.values, value); order != 0) return order;
  if (const auto order = compare_arrays(left.deferred, right.deferred, deferred); order != 0) return order;
  return compare_arrays(left.equal_formats_satisfied, right.equal_formats_satisfied,
                        [](bool a, bool b) { return a <=> b; });
}

FutureBeamState CompactFutureStates::expand(const CompactFutureState& key,
                                            const RegionPlanningConstraints& constraints) const {
  pavo_support::expect(key.equal_formats_satisfied.size() == constraints.required_equal_formats.size(),
                       "future state: a key built under other constraints");
  FullSink sink;
  for (const CompactFutureValue& value : key.values) {
    sink.value(value.origin, type(value.tensor_type), value.automatic_input, value.parameter,
               value.allocation_copies, value.storage_class);
  }
  for (const CompactFutureDeferred& offer : key.deferred) {
    sink.deferred(offer.origin, type(offer.source_type), offer.source_automatic_input, offer.source_parameter,
                  offer.source_storage_class, offer.transform, offer.unfused_cycles, offer.claimed);
  }
  std::size_t index = 0;
  for (const auto& [first, second] : constraints.required_equal_formats) {
    sink.equal_format(first, second, key.equal_formats_satisfied[index++]);
  }
  return std::move(sink.future);
}

}  // namespace pavo_codegen::mid
