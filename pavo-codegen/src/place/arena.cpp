#include "pavo_codegen/place/arena.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "pavo_codegen/place/align.hpp"
#include "uncovered_ranges.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::place {

void ActiveAllocation::write_debug(std::string& out) const {
  pavo_support::write_debug_value(out, std::tuple{last, address, bytes});
}

namespace {

// Whether two of `ranges` share a byte or are the same range. Sorted by start,
// a range overlaps an earlier one exactly when it starts below the furthest
// end reached so far; empty ranges hold no byte, so they only count repeated.
bool overlapping_or_repeated(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::uint32_t furthest_end = 0;
  bool any_bytes = false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AddressRange& range = ranges[i];
    if (i > 0 && range == ranges[i - 1]) return true;
    if (range.start >= range.end) continue;
    if (any_bytes && range.start < furthest_end) return true;
    furthest_end = std::max(furthest_end, range.end);
    any_bytes = true;
  }
  return false;
}

}  // namespace

Arena::Arena(std::vector<AddressRange> ranges, bool compact_low)
    : ranges_(std::move(ranges)), compact_low_(compact_low) {
  pavo_support::expect(!ranges_.empty(), "arena needs at least one range");
  // Free ranges that overlap would hand out overlapping live allocations.
  pavo_support::expect(!overlapping_or_repeated(ranges_), "arena ranges must not overlap or repeat");
  free_ = ranges_;
  maximum_ = ranges_.front().start;
}

void Arena::release(AddressRange range) {
  free_.push_back(range);
  std::sort(free_.begin(), free_.end());
  std::vector<AddressRange> merged;
  merged.reserve(free_.size());
  for (const AddressRange& free_range : free_) {
    if (!merged.empty() && merged.back().end == free_range.start) {
      merged.back().end = free_range.end;
    } else {
      merged.push_back(free_range);
    }
  }
  free_ = std::move(merged);
}

void Arena::expire_before(std::uint32_t first) {
  std::vector<ActiveAllocation> live;
  live.reserve(active_.size());
  std::vector<ActiveAllocation> expired;
  for (const ActiveAllocation& allocation : active_) {
    (allocation.last < first ? expired : live).push_back(allocation);
  }
  active_ = std::move(live);
  for (const ActiveAllocation& allocation : expired) {
    // The end was checked when the allocation was made.
    release({allocation.address, allocation.address + allocation.bytes});
  }
}

std::optional<std::uint32_t> Arena::allocate(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t first,
                                             std::uint32_t last) {
  expire_before(first);

  // Candidate key: (base, slack, position) when packing low, else
  // (slack, base, position); the smallest key wins.
  struct Candidate {
    std::size_t position;
    std::uint32_t base;
    std::uint32_t limit;
    std::tuple<std::uint32_t, std::uint32_t, std::size_t> key;
  };
  std::optional<Candidate> best;
  for (std::size_t position = 0; position < free_.size(); ++position) {
    const AddressRange range = free_[position];
    const std::optional<std::uint32_t> base = align_up(range.start, alignment);
    if (!base) continue;
    const std::optional<std::uint32_t> limit = pavo_support::checked_add(*base, bytes);
    if (!limit || *limit > range.end) continue;
    const std::uint32_t slack = range.end - *limit;
    Candidate candidate{position, *base, *limit,
                        compact_low_ ? std::tuple{*base, slack, position} : std::tuple{slack, *base, position}};
    if (!best || candidate.key < best->key) best = candidate;
  }
  if (!best) return std::nullopt;

  pavo_support::carve_free_range(free_, best->position, {best->base, best->limit});

  active_.push_back({last, best->base, bytes});
  occupied_.push_back({best->base, best->limit});
  maximum_ = std::max(maximum_, best->limit);
  return best->base;
}

std::vector<AddressRange> Arena::unused_ranges() const { return uncovered_ranges(ranges_, occupied_); }

}  // namespace pavo_codegen::place
