// The kept walk: the walk of a region kept for extending it by further
// operations.
//
// It finds each value's live interval (in observations: 0 before the first
// operation, i + 1 during operation i, one more after the last) by replaying
// the reads left once, by the liveness rule every walk follows
// (region_walk_internal.hpp), merges the intervals of the values sharing an
// allocation root into runs, and sums the runs' charges per observation with a
// difference array: O(operations + values log values), the same peaks as the
// whole-region walk (region_walk.cpp). Sums are exact in 128 bits and clamped
// at the u64 maximum at the end, which is what the walk's saturating sums of
// unsigned terms give.
//
// An extension keeps every walked value's liveness over the walked operations
// (or walks the whole region); then an observation of the walked operations
// changes only by the roots whose charge changed. Roots charged at every one
// of those observations shift them all alike, so their maxima shift too; the
// running maxima cover the observations before the first step at which a
// changed root is charged only at some observations, and only from there on
// are the observations summed again. After the walked operations, the live
// roots' charges are summed once; each added operation changes only the roots
// it reads or makes. The largest standard allocation is a maximum over every
// charged root and temporary, whatever the step.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "estimate_internal.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "region_walk_internal.hpp"

namespace pavo_codegen::estimate {

namespace {

using detail::add;
using detail::copies_of;
using detail::for_each_value_input;
using detail::identifier_count;
using detail::operation_requirements;
using detail::root_allocation;
using detail::scaled;
using detail::streamed_aliases;
using detail::U64_MAX;
using mid::MemoryUsage;

__extension__ typedef unsigned __int128 Wide;  // exact sums of u64 charges

std::uint64_t clamped(Wide sum) noexcept { return sum > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(sum); }

// The maxima over the observations folded so far: standard, interleaved and
// their sum per step, each clamped as the walk's saturating sums are, and
// the largest standard allocation.
struct PeakFold {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;

  void raise(Wide standard_sum, Wide interleaved_sum, Wide total_sum) {
    standard = std::max(standard, clamped(standard_sum));
    interleaved = std::max(interleaved, clamped(interleaved_sum));
    total = std::max(total, clamped(total_sum));
  }
  void step(Wide standard_sum, Wide interleaved_sum) {
    raise(standard_sum, interleaved_sum, standard_sum + interleaved_sum);
  }
  // The peaks of these observations: MemoryPeaks::observe only raises its
  // maxima and derives the overflow from them, so one observation of the
  // maxima gives what observing every step gives. The exchange rows are
  // added as the region walk adds them.
  [[nodiscard]] mid::MemoryPeaks peaks(std::uint64_t exchange_rows) const {
    mid::MemoryPeaks peaks;
    peaks.standard = standard;
    peaks.interleaved = interleaved;
    peaks.total = total;
    peaks.observe(MemoryUsage{}, largest);
    detail::add_exchange_rows(peaks, exchange_rows);
    return peaks;
  }
};

bool fits_u64(Wide sum) noexcept { return sum <= U64_MAX; }

// A map from value identifiers to `Value` kept as a vector sorted by
// identifier: an extension names a handful of values, so a binary search and
// an insertion into a short vector beat a tree's allocation per node.
// Iteration is ascending by identifier, as a std::map's. Insertion moves the
// later entries, so a reference from try_emplace lasts until the next one.
template <typename Value>
class SmallIdMap {
 public:
  using Entry = std::pair<mid::MidValueId, Value>;

  // The entry of `id`, value-initialised when new, and whether it is new.
  std::pair<Value*, bool> try_emplace(mid::MidValueId id) {
    const auto at = lower(id);
    if (at != entries_.end() && at->first == id) return {&at->second, false};
    return {&entries_.emplace(at, id, Value{})->second, true};
  }
  [[nodiscard]] const Value* find(mid::MidValueId id) const {
    const auto at = std::ranges::lower_bound(entries_, id, {}, &Entry::first);
    return at != entries_.end() && at->first == id ? &at->second : nullptr;
  }
  [[nodiscard]] bool contains(mid::MidValueId id) const { return find(id) != nullptr; }
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }
  [[nodiscard]] auto begin() { return entries_.begin(); }
  [[nodiscard]] auto end() { return entries_.end(); }

 private:
  [[nodiscard]] typename std::vector<Entry>::iterator lower(mid::MidValueId id) {
    return std::ranges::lower_bound(entries_, id, {}, &Entry::first);
  }
  std::vector<Entry> entries_;
};

AllocationRequirement merged(AllocationRequirement requirement, const SmallIdMap<AllocationRequirement>& more,
                             mid::MidValueId id) {
  if (const AllocationRequirement* entry = more.find(id)) {
    requirement.access_tail = std::max(requirement.access_tail, entry->access_tail);
    requirement.distinct_element = requirement.distinct_element || entry->distinct_element;
  }
  return requirement;
}

}  // namespace

KeptRegionWalk::KeptRegionWalk(std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
                               std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
                               const AllocationMultiplicity& allocation_multiplicity, ShardBytesCache& shard_bytes)
    : initial_(initial.begin(), initial.end()), operations_(operations.size()) {
  const std::size_t identifiers = identifier_count(initial, operations, outputs, values);
  pavo_support::expect(operations.size() < std::numeric_limits<std::uint32_t>::max() - 2,
                       "memory estimate: a region too long to walk");

  entries_.resize(identifiers);
  const StreamedAliases aliases = streamed_aliases(operations);
  for (std::size_t index = 0; index < identifiers; ++index) {
    entries_[index].root = allocation_root(mid::MidValueId::from_index(static_cast<std::uint32_t>(index)), aliases);
  }
  for (const auto& [id, requirement] : allocation_requirements(operations)) entries_[id.index()].requirement = requirement;

  // Reads left of each value, and which values the operations read at all.
  std::vector<bool> read(identifiers, false);
  std::vector<std::uint32_t> reads =
      detail::region_reads(operations, outputs, identifiers, [&](mid::MidValueId id) { read[id.index()] = true; });
  const auto reads_left = [&](mid::MidValueId id) -> std::uint32_t& { return reads[id.index()]; };
  std::vector<bool> initially_live(identifiers, false);

  // Every value's live intervals, by root: (root, first, last) observations.
  constexpr std::uint32_t NOT_LIVE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> since(identifiers, NOT_LIVE);
  std::vector<std::array<std::uint32_t, 3>> intervals;
  const auto open = [&](mid::MidValueId id, std::uint32_t first) {
    std::uint32_t& start = since[id.index()];
    if (start == NOT_LIVE) start = first;
    entries_[id.index()].standing = Standing::Ended;
  };
  const auto close = [&](mid::MidValueId id, std::uint32_t last) {
    std::uint32_t& start = since[id.index()];
    if (start == NOT_LIVE) return;
    intervals.push_back({entries_[id.index()].root.index(), start, last});
    start = NOT_LIVE;
  };
  for (const mid::MidValueId id : initial) {
    open(id, 0);
    initially_live[id.index()] = true;
  }
  std::vector<mid::MidValueId> fresh;  // results not live while their operation runs
  for (std::size_t position = 0; position < operations.size(); ++position) {
    const mid::MidOperation& operation = operations[position];
    const auto step = static_cast<std::uint32_t>(position + 1);
    fresh.clear();
    for (const mid::MidValueId id : operation.results) {
      if (since[id.index()] == NOT_LIVE) fresh.push_back(id);
    }
    detail::pass_operation(
        operation, reads_left, [&](mid::MidValueId id) { close(id, step); },
        [&](mid::MidValueId id) { open(id, step); });
    for (const mid::MidValueId id : fresh) {
      entries_[id.index()].standing = Standing::Ended;
      if (since[id.index()] == NOT_LIVE) intervals.push_back({entries_[id.index()].root.index(), step, step});
    }
  }
  const auto final_step = static_cast<std::uint32_t>(operations.size() + 1);
  for (std::size_t index = 0; index < identifiers; ++index) {
    if (since[index] == NOT_LIVE) continue;
    const auto id = mid::MidValueId::from_index(static_cast<std::uint32_t>(index));
    entries_[index].standing = initially_live[index] && !read[index] ? Standing::Pinned : Standing::Live;
    ++entries_[entries_[index].root.index()].end_members;
    end_live_.push_back(id);
    close(id, final_step);
  }

  // Runs per root: intervals of its values merged where they meet or overlap.
  std::ranges::sort(intervals);
  std::vector<Wide> standard_change(operations.size() + 3, 0);
  std::vector<Wide> interleaved_change(operations.size() + 3, 0);
  const auto last_walked = static_cast<std::uint32_t>(operations.size());
  Wide span_standard = 0;
  Wide span_interleaved = 0;
  Wide end_standard = 0;
  Wide end_interleaved = 0;
  std::uint64_t largest = 0;
  for (std::size_t at = 0; at < intervals.size();) {
    const std::uint32_t root_index = intervals[at][0];
    Entry& root = entries_[root_index];
    const auto root_id = mid::MidValueId::from_index(root_index);
    const MemoryUsage allocation = root_allocation(root_id, values, root.requirement, shard_bytes);
    root.charge = Charge{allocation, scaled(allocation, copies_of(root_id, allocation_multiplicity))};
    root.charged = true;
    root.first_run = static_cast<std::uint32_t>(runs_.size());
    largest = std::max(largest, allocation.standard);
    largest_.emplace_back(allocation.standard, root_id);
    const Wide standard = root.charge.multiplied.standard;
    const Wide interleaved = root.charge.multiplied.interleaved;
    for (; at < intervals.size() && intervals[at][0] == root_index;) {
      const std::uint32_t first = intervals[at][1];
      std::uint32_t last = intervals[at][2];
      for (++at; at < intervals.size() && intervals[at][0] == root_index && intervals[at][1] <= last + 1; ++at) {
        last = std::max(last, intervals[at][2]);
      }
      standard_change[first] += standard;
      standard_change[last + 1] -= standard;
      interleaved_change[first] += interleaved;
      interleaved_change[last + 1] -= interleaved;
      runs_.push_back(Run{first, std::min(last, last_walked)});
      ++root.run_count;
      if (first == 0 && last >= last_walked) root.full_span = true;
    }
    if (root.full_span) {
      span_standard += standard;
      span_interleaved += interleaved;
    }
    if (root.end_members > 0) {
      end_standard += standard;
      end_interleaved += interleaved;
    }
  }
  std::ranges::sort(largest_, std::greater<>{});

  // Per observation: the charged roots plus the temporary.
  PeakFold fold;
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& operation : operations) {
    largest_temporary_ = std::max(largest_temporary_, operation.memory.maximum_standard_temporary_allocation);
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  fold.largest = std::max(largest, largest_temporary_);
  extendable_ = identifiers == values.size() && fits_u64(span_standard) && fits_u64(span_interleaved) &&
                fits_u64(end_standard) && fits_u64(end_interleaved);
  Wide standard = 0;
  Wide interleaved = 0;
  for (std::uint32_t step = 0; step <= final_step; ++step) {
    standard += standard_change[step];
    interleaved += interleaved_change[step];
    Wide step_standard = standard;
    Wide step_interleaved = interleaved;
    if (step > 0 && step < final_step) {
      const MemoryUsage& temporary = operations[step - 1].memory.temporary;
      step_standard += temporary.standard;
      step_interleaved += temporary.interleaved;
    }
    fold.step(step_standard, step_interleaved);
    if (step == final_step) break;
    // What the extension needs: the steps without the roots charged at every one.
    const Wide partial_standard = step_standard - span_standard;
    const Wide partial_interleaved = step_interleaved - span_interleaved;
    extendable_ = extendable_ && fits_u64(partial_standard + partial_interleaved);
    step_standard_.push_back(clamped(partial_standard));
    step_interleaved_.push_back(clamped(partial_interleaved));
    const bool first = step == 0;
    most_standard_.push_back(first ? step_standard_.back() : std::max(most_standard_.back(), step_standard_.back()));
    most_interleaved_.push_back(first ? step_interleaved_.back()
                                      : std::max(most_interleaved_.back(), step_interleaved_.back()));
    const std::uint64_t step_total = clamped(partial_standard + partial_interleaved);
    most_total_.push_back(first ? step_total : std::max(most_total_.back(), step_total));
  }
  span_charge_ = MemoryUsage{clamped(span_standard), clamped(span_interleaved)};
  end_charge_ = MemoryUsage{clamped(end_standard), clamped(end_interleaved)};
  exchange_rows_ = exchange_rows;
  peaks_ = fold.peaks(exchange_rows);
}

// One extension of a kept walk, in its steps: what the added operations read
// and make, whether the walked values keep their liveness, what the added
// operations demand, which walked roots' charges that changes, then the walked
// operations' observations and the added operations' observations.
class KeptRegionWalk::Extension {
 public:
  Extension(const KeptRegionWalk& walk, std::span<const mid::MidOperation> added,
            std::span<const mid::MidValue> values, const AllocationMultiplicity& multiplicity,
            ShardBytesCache& shard_bytes)
      : walk_(walk), added_(added), values_(values), multiplicity_(multiplicity), shard_bytes_(shard_bytes) {}

  // What the added operations read and make, and the values the extended
  // region keeps: false unless every value among them is in `values`, every
  // result new and made once, and none is a repeat.
  [[nodiscard]] bool reads_and_makes(std::span<const mid::MidValueId> outputs);
  // Whether the walked values keep their liveness over the walked operations:
  // a value live at their end (unless live from the start and never read) is
  // still read or kept, and a value freed before it is not read or kept again.
  [[nodiscard]] bool keeps_walked_liveness() const;
  // What the added operations demand of the allocations they name
  // (allocation_requirements; they hold no repeat), and the walked roots
  // whose charge this or a new type (`retyped`) changes.
  void find_changed_charges(std::span<const mid::MidValueId> retyped);
  // Folds the walked operations' observations, with the changed charges.
  void observe_walked();
  // Folds the added operations' observations, and the observation after the
  // last: the peaks of the extended region.
  [[nodiscard]] mid::MemoryPeaks observe_added();

 private:
  [[nodiscard]] const Entry* walked(mid::MidValueId id) const {
    return id.index() < walk_.entries_.size() ? &walk_.entries_[id.index()] : nullptr;
  }
  // The reads left of a value after the walked operations.
  [[nodiscard]] std::uint32_t reads_left(mid::MidValueId id) const;
  [[nodiscard]] mid::MidValueId root_of(mid::MidValueId id) const;
  // A root's charge in the extended region.
  [[nodiscard]] Charge charge_now(mid::MidValueId root) const;

  const KeptRegionWalk& walk_;
  std::span<const mid::MidOperation> added_;
  std::span<const mid::MidValue> values_;
  const AllocationMultiplicity& multiplicity_;
  ShardBytesCache& shard_bytes_;
  std::size_t named_ = 0;  // every value the added operations name, at most: one allocation per map
  SmallIdMap<std::uint32_t> added_reads_;
  std::vector<mid::MidValueId> kept_;  // the extended region's outputs, ascending
  SmallIdMap<AllocationRequirement> demanded_;
  StreamedAliases added_aliases_;
  SmallIdMap<Charge> changed_;  // the walked roots whose charge the extension changes
  PeakFold fold_;
};

bool KeptRegionWalk::Extension::reads_and_makes(std::span<const mid::MidValueId> outputs) {
  for (const mid::MidOperation& operation : added_) named_ += operation.inputs.size() + operation.results.size();
  SmallIdMap<bool> made;
  added_reads_.reserve(named_);
  made.reserve(named_);
  bool simple = true;
  for (const mid::MidOperation& operation : added_) {
    simple = simple && !operation.kind.get_if<mid::MidRepeat>();
    for_each_value_input(operation, [&](mid::MidValueId id) {
      simple = simple && id.index() < values_.size();
      detail::add_read(*added_reads_.try_emplace(id).first);
    });
    for (const mid::MidValueId id : operation.results) {
      simple = simple && id.index() < values_.size() && id.index() >= walk_.entries_.size() &&
               made.try_emplace(id).second;
    }
  }
  kept_.assign(outputs.begin(), outputs.end());
  if (!std::ranges::is_sorted(kept_)) std::ranges::sort(kept_);
  return simple && (kept_.empty() || kept_.back().index() < values_.size());
}

std::uint32_t KeptRegionWalk::Extension::reads_left(mid::MidValueId id) const {
  const auto [first, last] = std::ranges::equal_range(kept_, id);
  const std::uint32_t* read_by_added = added_reads_.find(id);
  return pavo_support::saturating_add<std::uint32_t>(
      read_by_added == nullptr ? 0 : *read_by_added,
      static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(last - first, std::numeric_limits<std::uint32_t>::max())));
}

bool KeptRegionWalk::Extension::keeps_walked_liveness() const {
  auto next_kept = kept_.begin();  // both ascending
  for (const mid::MidValueId id : walk_.end_live_) {
    while (next_kept != kept_.end() && *next_kept < id) ++next_kept;
    if (walk_.entries_[id.index()].standing == Standing::Live && (next_kept == kept_.end() || *next_kept != id) &&
        !added_reads_.contains(id)) {
      return false;
    }
  }
  const auto freed = [&](mid::MidValueId id) {
    const Entry* entry = walked(id);
    return entry != nullptr && entry->standing == Standing::Ended;
  };
  if (std::ranges::any_of(kept_, freed)) return false;
  return std::ranges::none_of(added_reads_, [&](const auto& read) { return freed(read.first); });
}

mid::MidValueId KeptRegionWalk::Extension::root_of(mid::MidValueId id) const {
  for (auto alias = added_aliases_.find(id); alias != added_aliases_.end(); alias = added_aliases_.find(id)) {
    id = alias->second;
  }
  const Entry* entry = walked(id);
  return entry == nullptr ? id : entry->root;
}

KeptRegionWalk::Charge KeptRegionWalk::Extension::charge_now(mid::MidValueId root) const {
  const Entry* entry = walked(root);
  const MemoryUsage allocation = root_allocation(
      root, values_, merged(entry == nullptr ? AllocationRequirement{} : entry->requirement, demanded_, root),
      shard_bytes_);
  return Charge{allocation, scaled(allocation, copies_of(root, multiplicity_))};
}

void KeptRegionWalk::Extension::find_changed_charges(std::span<const mid::MidValueId> retyped) {
  demanded_.reserve(named_);
  for (const mid::MidOperation& operation : added_) {
    operation_requirements(operation,
                           [&](mid::MidValueId id) -> AllocationRequirement& { return *demanded_.try_emplace(id).first; });
  }
  added_aliases_ = streamed_aliases(added_);

  const auto reconsider = [&](mid::MidValueId id, bool requirement_only) {
    const Entry* entry = walked(id);
    if (entry == nullptr || entry->root != id || !entry->charged || changed_.contains(id)) return;
    if (requirement_only && merged(entry->requirement, demanded_, id) == entry->requirement) return;
    const Charge now = charge_now(id);
    if (now != entry->charge) *changed_.try_emplace(id).first = now;
  };
  for (const mid::MidValueId id : retyped) reconsider(id, false);
  for (const auto& [id, requirement] : demanded_) reconsider(id, true);
}

void KeptRegionWalk::Extension::observe_walked() {
  fold_.largest = walk_.largest_temporary_;
  Wide span_standard = walk_.span_charge_.standard;
  Wide span_interleaved = walk_.span_charge_.interleaved;
  std::vector<std::pair<const Entry*, const Charge*>> partial;
  auto first_partial = static_cast<std::uint32_t>(walk_.operations_ + 1);
  for (const auto& [id, now] : changed_) {
    const Entry& entry = walk_.entries_[id.index()];
    fold_.largest = std::max(fold_.largest, now.allocation.standard);
    if (entry.full_span) {
      span_standard = span_standard + now.multiplied.standard - entry.charge.multiplied.standard;
      span_interleaved = span_interleaved + now.multiplied.interleaved - entry.charge.multiplied.interleaved;
    } else {
      partial.emplace_back(&entry, &now);
      first_partial = std::min(first_partial, walk_.runs_[entry.first_run].first);
    }
  }
  for (const auto& [bytes, id] : walk_.largest_) {
    if (changed_.contains(id)) continue;
    fold_.largest = std::max(fold_.largest, bytes);
    break;
  }
  if (first_partial > 0) {
    const std::size_t before = first_partial - 1;
    fold_.raise(walk_.most_standard_[before] + span_standard, walk_.most_interleaved_[before] + span_interleaved,
                walk_.most_total_[before] + span_standard + span_interleaved);
  }
  for (std::uint32_t step = first_partial; step <= walk_.operations_; ++step) {
    Wide standard = walk_.step_standard_[step] + span_standard;
    Wide interleaved = walk_.step_interleaved_[step] + span_interleaved;
    for (const auto& [entry, now] : partial) {
      const std::span<const Run> runs(walk_.runs_.data() + entry->first_run, entry->run_count);
      if (std::ranges::none_of(runs, [&](const Run& run) { return run.first <= step && step <= run.last; })) continue;
      standard = standard + now->multiplied.standard - entry->charge.multiplied.standard;
      interleaved = interleaved + now->multiplied.interleaved - entry->charge.multiplied.interleaved;
    }
    fold_.step(standard, interleaved);
  }
}

mid::MemoryPeaks KeptRegionWalk::Extension::observe_added() {
  // The live roots after the walked operations, with the roots the added
  // operations touch taken out and charged again as they stand at each step.
  struct Touched {
    bool walked_charge = false;  // charged over the walked operations: counted in the largest allocation
    bool live_after_walk = false;
    Charge before;  // what the walk charged for it
    Charge now;
    std::uint32_t members = 0;  // its values live now
  };
  SmallIdMap<Touched> touched;
  touched.reserve(named_ + changed_.size());
  const auto touch = [&](mid::MidValueId root) -> Touched& {
    const auto [at, fresh] = touched.try_emplace(root);
    Touched& entry = *at;
    if (!fresh) return entry;
    const Entry* walked_root = walked(root);
    if (walked_root != nullptr && walked_root->charged) {
      entry.walked_charge = true;
      entry.live_after_walk = walked_root->end_members > 0;
      entry.members = walked_root->end_members;
      entry.before = walked_root->charge;
      const Charge* now = changed_.find(root);
      entry.now = now == nullptr ? walked_root->charge : *now;
    } else {
      entry.now = charge_now(root);
    }
    return entry;
  };
  struct ValueState {
    std::uint32_t reads = 0;
    bool live = false;
  };
  SmallIdMap<ValueState> states;
  states.reserve(named_);
  const auto state_of = [&](mid::MidValueId id) -> ValueState& {
    const auto [at, fresh] = states.try_emplace(id);
    if (fresh) {
      const Entry* entry = walked(id);
      at->reads = reads_left(id);
      at->live = entry != nullptr && (entry->standing == Standing::Live || entry->standing == Standing::Pinned);
    }
    return *at;
  };
  for (const auto& [id, now] : changed_) {
    if (walk_.entries_[id.index()].end_members > 0) static_cast<void>(touch(id));
  }
  for (const mid::MidOperation& operation : added_) {
    for_each_value_input(operation, [&](mid::MidValueId id) { static_cast<void>(touch(root_of(id))); });
    for (const mid::MidValueId id : operation.results) static_cast<void>(touch(root_of(id)));
  }

  std::vector<mid::MidValueId> result_roots;
  const auto observe = [&](const MemoryUsage& temporary, std::uint64_t temporary_allocation) {
    Wide standard = Wide{walk_.end_charge_.standard} + temporary.standard;
    Wide interleaved = Wide{walk_.end_charge_.interleaved} + temporary.interleaved;
    Wide standard_out = 0;
    Wide interleaved_out = 0;
    for (const auto& [root, entry] : touched) {
      if (entry.live_after_walk) {
        standard_out += entry.before.multiplied.standard;
        interleaved_out += entry.before.multiplied.interleaved;
      }
      if (entry.members == 0 && std::ranges::find(result_roots, root) == result_roots.end()) continue;
      standard += entry.now.multiplied.standard;
      interleaved += entry.now.multiplied.interleaved;
      if (!entry.walked_charge) fold_.largest = std::max(fold_.largest, entry.now.allocation.standard);
    }
    fold_.step(standard - standard_out, interleaved - interleaved_out);
    fold_.largest = std::max(fold_.largest, temporary_allocation);
  };
  const auto state_reads = [&](mid::MidValueId id) -> std::uint32_t& { return state_of(id).reads; };
  const auto end_life = [&](mid::MidValueId id) {
    ValueState& state = state_of(id);
    if (!state.live) return;
    state.live = false;
    --touch(root_of(id)).members;
  };
  const auto begin_life = [&](mid::MidValueId id) {
    ValueState& state = state_of(id);
    if (state.live) return;
    state.live = true;
    ++touch(root_of(id)).members;
  };
  std::uint64_t exchange_rows = walk_.exchange_rows_;
  for (const mid::MidOperation& operation : added_) {
    result_roots.clear();
    for (const mid::MidValueId id : operation.results) result_roots.push_back(root_of(id));
    observe(operation.memory.temporary, operation.memory.maximum_standard_temporary_allocation);
    detail::pass_operation(operation, state_reads, end_life, begin_life);
    exchange_rows = add(exchange_rows, operation.memory.exchange_row_bytes);
  }
  result_roots.clear();
  observe(MemoryUsage{}, 0);
  return fold_.peaks(exchange_rows);
}

mid::MemoryPeaks KeptRegionWalk::extended_peaks(std::span<const mid::MidValueId> initial,
                                                std::span<const mid::MidOperation> operations,
                                                std::span<const mid::MidValueId> outputs,
                                                std::span<const mid::MidValue> values,
                                                const AllocationMultiplicity& allocation_multiplicity,
                                                std::span<const mid::MidValueId> retyped,
                                                ShardBytesCache& shard_bytes) const {
  const auto walk_whole = [&] {
    return region_peak_memory_with_multiplicity(initial, operations, outputs, values, allocation_multiplicity,
                                                shard_bytes);
  };
  if (!extendable_ || operations.size() < operations_ || !std::ranges::equal(initial, initial_)) return walk_whole();
  Extension extension(*this, operations.subspan(operations_), values, allocation_multiplicity, shard_bytes);
  if (!extension.reads_and_makes(outputs) || !extension.keeps_walked_liveness()) return walk_whole();
  extension.find_changed_charges(retyped);
  extension.observe_walked();
  return extension.observe_added();
}

}  // namespace pavo_codegen::estimate
