#pragma once
// Half-open ranges of tile byte addresses, and the free-list step shared by
// the tile allocators (the placement arena and the stand-alone memory map).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pavo_support/error.hpp"

namespace pavo_support {

// A half-open range of tile byte addresses [start, end), ordered by start and
// then end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend constexpr bool operator==(const AddressRange&, const AddressRange&) = default;
  friend constexpr auto operator<=>(const AddressRange&, const AddressRange&) = default;

  // (start, end)
  void write_debug(std::string& out) const;
};

// Takes `taken` out of the free range at `position` of `free`: that range is
// removed, its parts below and above `taken` are put back when they are not
// empty, and the list is sorted ascending. Nothing is merged. `taken` must lie
// inside the free range (InvariantViolation otherwise, the list unchanged).
// Costs one sort of the list.
void carve_free_range(std::vector<AddressRange>& free, std::size_t position, AddressRange taken);

}  // namespace pavo_support
