// Uncovered parts of address ranges: the covering ranges are sorted and merged
// once (a range that starts at or before the previous end extends it), then
// every range is walked against the merged list, emitting the gaps. Cost:
// sorting the covering ranges plus, per range, a walk of the merged list.

#include "uncovered_ranges.hpp"

#include <algorithm>

namespace pavo_codegen::place {

std::vector<AddressRange> uncovered_ranges(const std::vector<AddressRange>& ranges,
                                           std::vector<AddressRange> covered) {
  std::sort(covered.begin(), covered.end());
  std::vector<AddressRange> merged;
  for (const AddressRange& range : covered) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }

  std::vector<AddressRange> uncovered;
  for (const AddressRange& range : ranges) {
    std::uint32_t cursor = range.start;
    for (const AddressRange& taken : merged) {
      if (cursor >= range.end) break;
      if (taken.end <= cursor || taken.start >= range.end) continue;
      if (cursor < taken.start) uncovered.push_back({cursor, std::min(taken.start, range.end)});
      cursor = std::max(cursor, taken.end);
    }
    if (cursor < range.end) uncovered.push_back({cursor, range.end});
  }
  return uncovered;
}

}  // namespace pavo_codegen::place
