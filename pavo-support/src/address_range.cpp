/*
 * Carves taken ranges out of a sorted list of free address ranges, and prints a range as its start
 * and end pair.
 */
#include "pavo_support/address_range.hpp"

#include <algorithm>
#include <iterator>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_support {

void AddressRange::write_debug(std::string& out) const { write_debug_value(out, std::pair{start, end}); }

void carve_free_range(std::vector<AddressRange>& free, std::size_t position, AddressRange taken) {
  expect(position < free.size(), "carved free range exists");
  const AddressRange holder = free[position];
  expect(holder.start <= taken.start && taken.start <= taken.end && taken.end <= holder.end,
         "carved range lies inside its free range");
  // Example: carving {20, 30} from free {0, 100} erases the holder and pushes {0, 20} and {30,
  // 100}. An empty leftover on either side is not pushed, and the sort restores the list's order.
  free.erase(free.begin() + static_cast<std::ptrdiff_t>(position));
  if (holder.start < taken.start) free.push_back({holder.start, taken.start});
  if (taken.end < holder.end) free.push_back({taken.end, holder.end});
  std::sort(free.begin(), free.end());
}

}  // namespace pavo_support
