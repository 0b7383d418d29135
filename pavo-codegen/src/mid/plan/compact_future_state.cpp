// The compact keys of future states, as the beam search keeps them for every
// expansion.
//
// A key names a storage group by its first request instead of a class number
// (a label); at the first entry where two keys differ all earlier entries
// agree, so labels order there as the class numbers do. A key extended from
// its parent's keeps only the entries the expansion changed, so building it
// costs O((changed + offers) log n); comparing two keys costs O(log n) per
// graph value that either changed or either base has apart from the common
// reference, O(values) between keys without one. A key's hash sums its
// entries' hashes, so an extension updates it by what it changed. Equality,
// hashes and order read an entry's fields from its one field list
// (CompactFutureValue::fields, CompactFutureDeferred::fields).

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "future_state_internal.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

struct CompactFutureBase {
  std::vector<CompactFutureValue> values;  // ascending by graph value
  std::vector<MidValueId> ids;             // per entry: its planned value
  std::vector<MidValueId> groups;          // per entry: its storage group
  std::vector<std::pair<MidValueId, StorageLabel>> labels;      // per storage group of the entries, by group
  std::vector<std::pair<MidValueId, graph::ValueId>> by_value;  // (planned value, graph value) per entry, ascending
  std::vector<graph::ValueId> offered;  // graph values of the entries with an offer, ascending
  std::uint64_t entry_hash = 0;          // the sum of the entries' hashes
  std::shared_ptr<const CompactFutureBase> reference;  // null: the base is its own reference
  std::vector<graph::ValueId> differences;  // where its entries and the reference's differ, ascending
};

namespace {

using Planned = std::pair<graph::ValueId, MidValueId>;

// Spreads the bits of a combined hash, so that sums of hashes stay apart.
std::uint64_t finish_hash(std::uint64_t seed) {
  seed ^= seed >> 30;
  seed *= 0xBF58476D1CE4E5B9ULL;
  seed ^= seed >> 27;
  seed *= 0x94D049BB133111EBULL;
  return seed ^ (seed >> 31);
}

// Mixes one field of a compact record into `seed`.
template <typename Field>
void hash_field(std::size_t& seed, const Field& field) {
  pavo_support::hash_combine(seed, field);
}
void hash_field(std::size_t& seed, graph::ValueId origin) { pavo_support::hash_combine(seed, origin.index()); }
void hash_field(std::size_t& seed, TypeNumber type) { pavo_support::hash_combine(seed, type.id); }
void hash_field(std::size_t& seed, StorageLabel label) {
  pavo_support::hash_combine(seed, label.offer);
  pavo_support::hash_combine(seed, label.index);
}

// Mixes a compact record's fields into `seed`, in the order of its field list.
template <typename Record>
void hash_fields(std::size_t& seed, const Record& record) {
  std::apply([&](const auto&... field) { (hash_field(seed, field), ...); }, record.fields());
}

// An entry's hash; a key's entries hash to the sum of theirs, whatever base
// and changes hold them.
std::uint64_t hash_of(const CompactFutureValue& entry) {
  std::size_t seed = 0;
  hash_fields(seed, entry);
  return finish_hash(seed);
}

// The key's hash from the sum of its entries' hashes.
std::uint64_t key_hash(std::uint64_t entries, const CompactFutureState& key) {
  std::size_t seed = entries;
  for (const CompactFutureDeferred& offer : key.deferred) hash_fields(seed, offer);
  pavo_support::hash_combine(seed, key.deferred.size());
  for (const bool satisfied : key.equal_formats_satisfied) pavo_support::hash_combine(seed, satisfied);
  return finish_hash(seed);
}

const CompactFutureValue* find_entry(std::span<const CompactFutureValue> entries, graph::ValueId origin) {
  const auto entry = std::ranges::lower_bound(entries, origin, {}, &CompactFutureValue::origin);
  return entry != entries.end() && entry->origin == origin ? &*entry : nullptr;
}

std::optional<StorageLabel> find_label(std::span<const std::pair<MidValueId, StorageLabel>> labels, MidValueId group) {
  const auto entry = std::ranges::lower_bound(labels, group, {}, &std::pair<MidValueId, StorageLabel>::first);
  if (entry == labels.end() || entry->first != group) return std::nullopt;
  return entry->second;
}

// A needed value's entry, with its type number and storage label.
CompactFutureValue compact_value(const LoweringState& state, const RegionPlanningConstraints& constraints,
                                 graph::ValueId origin, MidValueId value, TypeNumber type, StorageLabel storage) {
  return CompactFutureValue{
      .origin = origin,
      .tensor_type = type,
      .allocation_copies = detail::allocation_copies(constraints, origin),
      .storage = storage,
      .automatic_input = state.automatic_inputs.contains(value),
      .parameter = state.parameter_values.contains(value),
  };
}

// The offers on the needed values `candidates` (ascending by graph value):
// a value's producer is the last operation whose first result it is. An
// offer's source is labelled by `value_label` when a needed value shares its
// storage group, else by the first offer whose source does. `offered`, when
// given, collects the graph values of the offers.
template <typename ValueLabel>
std::vector<CompactFutureDeferred> offers_of(CompactFutureStates& states, const BeamBranch& branch,
                                             const BranchSummary& summary, std::span<const Planned> candidates,
                                             const ValueLabel& value_label, std::vector<graph::ValueId>* offered) {
  const LoweringState& state = branch.state;
  std::vector<CompactFutureDeferred> deferred;
  std::vector<MidValueId> source_groups;  // per offer
  for (const auto& [origin, value] : candidates) {
    const std::optional<detail::OpenOffer> open = detail::offer_of(branch.operations, summary.producer(value));
    if (!open) continue;
    const DeferredOutputPlan& offer = *open->plan;
    const MidValueId source = open->source;
    const MidValueId group = state.get(source).storage_group;
    std::optional<StorageLabel> label = value_label(group);
    if (!label) {
      const auto first = std::ranges::find(source_groups, group);
      label = StorageLabel{.offer = true, .index = static_cast<std::uint32_t>(first - source_groups.begin())};
    }
    source_groups.push_back(group);
    deferred.push_back(CompactFutureDeferred{
        .origin = origin,
        .source_type = states.intern(state.get(source).tensor_type),
        .source_storage = *label,
        .unfused_cycles = offer.unfused_cycles,
        .transform = offer.transform,
        .source_automatic_input = state.automatic_inputs.contains(source),
        .source_parameter = state.parameter_values.contains(source),
        .claimed = summary.claimed(value),
    });
    if (offered != nullptr) offered->push_back(origin);
  }
  return deferred;
}

std::vector<bool> equal_formats(const BeamBranch& branch, const RegionPlanningConstraints& constraints) {
  std::vector<bool> satisfied;
  satisfied.reserve(constraints.required_equal_formats.size());
  for (const auto& [first, second] : constraints.required_equal_formats) {
    satisfied.push_back(detail::planned_in_equal_formats(branch, first, second));
  }
  return satisfied;
}

// Lexicographic order of two arrays by `element`, a proper prefix first.
template <typename T, typename Element>
std::strong_ordering compare_arrays(const std::vector<T>& left, const std::vector<T>& right, const Element& element) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const std::strong_ordering order = element(left[i], right[i]); order != 0) return order;
  }
  return left.size() <=> right.size();
}

// The order of one field of two compact records: a type number's by its type.
template <typename Field>
std::strong_ordering field_order(const Field& left, const Field& right, const CompactFutureStates& /*states*/) {
  return left <=> right;
}
std::strong_ordering field_order(TypeNumber left, TypeNumber right, const CompactFutureStates& states) {
  return states.compare_types(left, right);
}

// The order of two compact records, field by field along their field list.
template <typename Record>
std::strong_ordering compare_fields(const Record& left, const Record& right, const CompactFutureStates& states) {
  const auto a = left.fields();
  const auto b = right.fields();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::strong_ordering order = std::strong_ordering::equal;
    static_cast<void>((((order = field_order(std::get<I>(a), std::get<I>(b), states)) == 0) && ...));
    return order;
  }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

// The graph values at which two ascending entry arrays differ, an entry
// present in only one of them included.
std::vector<graph::ValueId> differences(std::span<const CompactFutureValue> left,
                                        std::span<const CompactFutureValue> right) {
  std::vector<graph::ValueId> found;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() || j < right.size()) {
    if (j == right.size() || (i < left.size() && left[i].origin < right[j].origin)) {
      found.push_back(left[i++].origin);
    } else if (i == left.size() || right[j].origin < left[i].origin) {
      found.push_back(right[j++].origin);
    } else {
      if (!(left[i] == right[j])) found.push_back(left[i].origin);
      ++i;
      ++j;
    }
  }
  return found;
}

// The entry a key holds for a graph value, if any.
const CompactFutureValue* entry_of(const CompactFutureState& key, graph::ValueId origin) {
  if (const CompactFutureValue* changed = find_entry(key.changed, origin)) return changed;
  return find_entry(key.base->values, origin);
}

// Whether a key holds an entry beyond `origin`. A key only ever adds to or
// changes its base's entries, never drops one.
bool has_entry_after(const CompactFutureState& key, graph::ValueId origin) {
  const auto after = [&](std::span<const CompactFutureValue> entries) {
    return std::ranges::upper_bound(entries, origin, {}, &CompactFutureValue::origin) != entries.end();
  };
  return after(key.changed) || after(key.base->values);
}

// Every entry of a key, ascending by graph value.
std::vector<CompactFutureValue> entries_of(const CompactFutureState& key) {
  std::vector<CompactFutureValue> entries;
  const std::vector<CompactFutureValue>& base = key.base->values;
  entries.reserve(base.size() + key.changed.size());
  std::ranges::merge(key.changed, base, std::back_inserter(entries), {}, &CompactFutureValue::origin,
                     &CompactFutureValue::origin);
  // A changed entry comes first among equal graph values; it replaces the base's.
  const auto duplicate = std::ranges::unique(entries, {}, &CompactFutureValue::origin);
  entries.erase(duplicate.begin(), duplicate.end());
  return entries;
}

// The graph values of up to four ascending lists (of entries or of graph
// values), ascending, each once; allocates nothing.
class OriginMerge {
 public:
  void add(std::span<const CompactFutureValue> entries) {
    pavo_support::expect(entry_lists_ < entries_.size(), "future state: too many lists to merge");
    entries_[entry_lists_++] = entries;
  }
  void add(std::span<const graph::ValueId> origins) {
    pavo_support::expect(origin_lists_ < origins_.size(), "future state: too many lists to merge");
    origins_[origin_lists_++] = origins;
  }
  std::optional<graph::ValueId> next() {
    std::optional<graph::ValueId> least;
    const auto consider = [&](graph::ValueId origin) {
      if (!least || origin < *least) least = origin;
    };
    for (std::size_t i = 0; i < entry_lists_; ++i) {
      if (!entries_[i].empty()) consider(entries_[i].front().origin);
    }
    for (std::size_t i = 0; i < origin_lists_; ++i) {
      if (!origins_[i].empty()) consider(origins_[i].front());
    }
    if (!least) return std::nullopt;
    for (std::size_t i = 0; i < entry_lists_; ++i) {
      if (!entries_[i].empty() && entries_[i].front().origin == *least) entries_[i] = entries_[i].subspan(1);
    }
    for (std::size_t i = 0; i < origin_lists_; ++i) {
      if (!origins_[i].empty() && origins_[i].front() == *least) origins_[i] = origins_[i].subspan(1);
    }
    return least;
  }

 private:
  std::array<std::span<const CompactFutureValue>, 4> entries_;
  std::array<std::span<const graph::ValueId>, 2> origins_;
  std::size_t entry_lists_ = 0;
  std::size_t origin_lists_ = 0;
};

}  // namespace

bool operator==(const CompactFutureState& left, const CompactFutureState& right) {
  return entries_of(left) == entries_of(right) && left.deferred == right.deferred &&
         left.equal_formats_satisfied == right.equal_formats_satisfied;
}

CompactFutureState CompactFutureStates::of(const BeamBranch& branch, const BranchSummary& summary,
                                           const std::set<graph::ValueId>& future_origins,
                                           const RegionPlanningConstraints& constraints) {
  detail::expect_summary_of(branch, summary);
  const LoweringState& state = branch.state;
  auto base = std::make_shared<CompactFutureBase>();
  std::vector<Planned> planned;
  planned.reserve(future_origins.size());
  base->values.reserve(future_origins.size());
  base->ids.reserve(future_origins.size());
  base->groups.reserve(future_origins.size());
  for (const graph::ValueId origin : future_origins) {
    const auto mapped = branch.values.find(origin);
    if (mapped == branch.values.end()) continue;
    const MidValueId value = mapped->second;
    const MidValue& mid = state.get(value);
    auto label = std::ranges::lower_bound(base->labels, mid.storage_group, {},
                                          &std::pair<MidValueId, StorageLabel>::first);
    if (label == base->labels.end() || label->first != mid.storage_group) {
      label = base->labels.insert(label, {mid.storage_group, StorageLabel{.offer = false, .index = origin.index()}});
    }
    base->values.push_back(
        compact_value(state, constraints, origin, value, intern_at(base->values.size(), mid.tensor_type), label->second));
    base->ids.push_back(value);
    base->groups.push_back(mid.storage_group);
    base->by_value.emplace_back(value, origin);
    base->entry_hash += hash_of(base->values.back());
    planned.emplace_back(origin, value);
  }
  std::ranges::sort(base->by_value);

  CompactFutureState key;
  key.deferred = offers_of(
      *this, branch, summary, planned, [&](MidValueId group) { return find_label(base->labels, group); },
      &base->offered);
  key.equal_formats_satisfied = equal_formats(branch, constraints);
  key.hash = key_hash(base->entry_hash, key);
  if (reference_) {
    base->reference = reference_;
    base->differences = differences(reference_->values, base->values);
  } else {
    reference_ = base;
  }
  key.base = std::move(base);
  return key;
}

CompactFutureState CompactFutureStates::extend(const CompactFutureState& parent, const BeamBranch& branch,
                                               const BranchSummary& summary, std::span<const graph::ValueId> results,
                                               std::span<const MidValueId> retyped,
                                               const std::set<graph::ValueId>& future_origins,
                                               const RegionPlanningConstraints& constraints) {
  detail::expect_summary_of(branch, summary);
  pavo_support::expect(parent.base != nullptr && parent.changed.empty(),
                       "future state: an expansion's key extends a key that is not a branch's own");
  const CompactFutureBase& base = *parent.base;
  const LoweringState& state = branch.state;
  const auto position = [&](const CompactFutureValue* entry) {
    return static_cast<std::size_t>(entry - base.values.data());
  };

  // The needed values whose entries may differ from the parent's: the
  // results, and the graph values of the inputs the plan may retarget.
  std::vector<Planned>& touched = touched_;
  touched.clear();
  for (const graph::ValueId origin : results) {
    if (!future_origins.contains(origin)) continue;
    const auto mapped = branch.values.find(origin);
    const CompactFutureValue* before = find_entry(base.values, origin);
    if (mapped == branch.values.end()) {
      if (before != nullptr) return of(branch, summary, future_origins, constraints);
      continue;
    }
    if (before != nullptr && base.ids[position(before)] != mapped->second) {
      return of(branch, summary, future_origins, constraints);
    }
    touched.emplace_back(origin, mapped->second);
  }
  for (const MidValueId value : retyped) {
    const auto mapping = std::ranges::equal_range(base.by_value, value, {}, &std::pair<MidValueId, graph::ValueId>::first);
    for (const auto& [id, origin] : mapping) touched.emplace_back(origin, id);
  }
  std::ranges::sort(touched);
  touched.erase(std::ranges::unique(touched).begin(), touched.end());

  // A new entry's storage group is either the parent's, labelled ahead of
  // it, or one no parent entry uses, labelled by its first new entry.
  std::vector<std::pair<MidValueId, StorageLabel>>& fresh = fresh_;
  fresh.clear();
  CompactFutureState key;
  std::uint64_t entry_hash = base.entry_hash;
  for (const auto& [origin, value] : touched) {
    const MidValue& mid = state.get(value);
    const CompactFutureValue* before = find_entry(base.values, origin);
    StorageLabel label;
    if (before != nullptr) {
      if (base.groups[position(before)] != mid.storage_group) return of(branch, summary, future_origins, constraints);
      label = before->storage;
    } else if (const std::optional<StorageLabel> known = find_label(base.labels, mid.storage_group)) {
      if (known->offer || known->index > origin.index()) return of(branch, summary, future_origins, constraints);
      label = *known;
    } else if (const auto seen = std::ranges::find(fresh, mid.storage_group, &std::pair<MidValueId, StorageLabel>::first);
               seen != fresh.end()) {
      label = seen->second;
    } else {
      label = StorageLabel{.offer = false, .index = origin.index()};
      fresh.emplace_back(mid.storage_group, label);
    }
    const CompactFutureValue entry = compact_value(state, constraints, origin, value, intern(mid.tensor_type), label);
    if (before == nullptr || !(*before == entry)) {
      key.changed.push_back(entry);
      entry_hash += hash_of(entry);
      if (before != nullptr) entry_hash -= hash_of(*before);
    }
  }

  // Offers: the parent's (their producers stay) and those on the touched values.
  std::vector<Planned>& offer_candidates = offer_candidates_;
  offer_candidates.assign(touched.begin(), touched.end());
  for (const graph::ValueId origin : base.offered) {
    offer_candidates.emplace_back(origin, base.ids[position(find_entry(base.values, origin))]);
  }
  std::ranges::sort(offer_candidates);
  offer_candidates.erase(std::ranges::unique(offer_candidates).begin(), offer_candidates.end());
  key.deferred = offers_of(
      *this, branch, summary, offer_candidates,
      [&](MidValueId group) -> std::optional<StorageLabel> {
        const auto seen = std::ranges::find(fresh, group, &std::pair<MidValueId, StorageLabel>::first);
        if (seen != fresh.end()) return seen->second;
        return find_label(base.labels, group);
      },
      nullptr);
  key.equal_formats_satisfied = equal_formats(branch, constraints);
  key.hash = key_hash(entry_hash, key);
  key.base = parent.base;
  return key;
}

TypeNumber CompactFutureStates::intern(const TensorType& type) {
  const auto [entry, inserted] = ids_.try_emplace(type, static_cast<std::uint32_t>(types_.size()));
  if (inserted) types_.push_back(&entry->first);
  return TypeNumber{entry->second};
}

TypeNumber CompactFutureStates::intern_at(std::size_t slot, const TensorType& type) {
  if (slot < recent_.size() && *types_[recent_[slot].id] == type) return recent_[slot];
  const TypeNumber number = intern(type);
  if (slot >= recent_.size()) recent_.resize(slot + 1, number);
  recent_[slot] = number;
  return number;
}

const TensorType& CompactFutureStates::type(TypeNumber number) const {
  pavo_support::expect(number.id < types_.size(), "future state: a tensor type number nobody handed out");
  return *types_[number.id];
}

std::strong_ordering CompactFutureStates::compare_types(TypeNumber left, TypeNumber right) const {
  if (left == right) return std::strong_ordering::equal;
  return type(left) <=> type(right);
}

std::strong_ordering CompactFutureStates::compare(const CompactFutureState& left,
                                                  const CompactFutureState& right) const {
  // Field by field along the records' field lists, which follow
  // FutureValueState's and FutureDeferredState's declaration order. At the
  // first entry where two keys differ, every entry before it is the same, so
  // the storage groups met so far are too: a label behind the entry names a
  // class met before, its own graph value a new one, and labels order as
  // those class numbers.
  const auto value = [&](const CompactFutureValue& a, const CompactFutureValue& b) {
    return compare_fields(a, b, *this);
  };
  const auto deferred = [&](const CompactFutureDeferred& a, const CompactFutureDeferred& b) {
    return compare_fields(a, b, *this);
  };

  // The graph values where the keys may differ: those changed by either
  // expansion and, between different bases, those where either base differs
  // from their common reference (or every entry without one).
  const CompactFutureBase& a = *left.base;
  const CompactFutureBase& b = *right.base;
  OriginMerge where;
  where.add(left.changed);
  where.add(right.changed);
  if (&a != &b) {
    const CompactFutureBase* a_reference = a.reference ? a.reference.get() : &a;
    const CompactFutureBase* b_reference = b.reference ? b.reference.get() : &b;
    if (a_reference == b_reference) {
      where.add(a.differences);
      where.add(b.differences);
    } else {
      where.add(a.values);
      where.add(b.values);
    }
  }
  while (const std::optional<graph::ValueId> next = where.next()) {
    const graph::ValueId origin = *next;
    const CompactFutureValue* x = entry_of(left, origin);
    const CompactFutureValue* y = entry_of(right, origin);
    if (x != nullptr && y != nullptr) {
      if (const auto order = value(*x, *y); order != 0) return order;
      continue;
    }
    if (x == y) continue;
    // Only one key holds the entry: the other holds a later graph value
    // here, or ends, a proper prefix.
    if (x != nullptr) return has_entry_after(right, origin) ? std::strong_ordering::less : std::strong_ordering::greater;
    return has_entry_after(left, origin) ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_arrays(left.deferred, right.deferred, deferred); order != 0) return order;
  return compare_arrays(left.equal_formats_satisfied, right.equal_formats_satisfied,
                        [](bool a_satisfied, bool b_satisfied) { return a_satisfied <=> b_satisfied; });
}

FutureBeamState CompactFutureStates::expand(const CompactFutureState& key,
                                            const RegionPlanningConstraints& constraints) const {
  pavo_support::expect(key.equal_formats_satisfied.size() == constraints.required_equal_formats.size(),
                       "future state: a key built under other constraints");
  // Class numbers in the order the labels are first met.
  std::map<StorageLabel, std::uint32_t> classes;
  const auto class_of = [&](StorageLabel label) {
    return classes.try_emplace(label, static_cast<std::uint32_t>(classes.size())).first->second;
  };
  detail::FullSink sink;
  for (const CompactFutureValue& value : entries_of(key)) {
    sink.value(value.origin, type(value.tensor_type), value.automatic_input, value.parameter,
               value.allocation_copies, class_of(value.storage));
  }
  for (const CompactFutureDeferred& offer : key.deferred) {
    sink.deferred(offer.origin, type(offer.source_type), offer.source_automatic_input, offer.source_parameter,
                  class_of(offer.source_storage), offer.transform, offer.unfused_cycles, offer.claimed);
  }
  std::size_t index = 0;
  for (const auto& [first, second] : constraints.required_equal_formats) {
    sink.equal_format(first, second, key.equal_formats_satisfied[index++]);
  }
  return std::move(sink.future);
}

}  // namespace pavo_codegen::mid
