#pragma once
// The lifetime arena: hands out byte ranges of one tile's memory to requests
// that arrive in ascending order of their first event, and takes a range back
// once a later request starts after that range's last event.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pavo_support/address_range.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::place {

// A half-open range of tile byte addresses [start, end); its text is (start, end).
using AddressRange = pavo_support::AddressRange;

// A live allocation: its last event, base address and size.
struct ActiveAllocation {
  std::uint32_t last = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;

  friend constexpr bool operator==(const ActiveAllocation&, const ActiveAllocation&) = default;
  friend constexpr auto operator<=>(const ActiveAllocation&, const ActiveAllocation&) = default;

  // (last, address, bytes)
  void write_debug(std::string& out) const;
};

class Arena {
 public:
  // An arena over `ranges`, kept in the given order and not merged: ranges
  // given touching stay separate free ranges until the first release.
  // `compact_low` places at the lowest address; otherwise the tightest fit
  // wins. `ranges` must not be empty, and no two of them may overlap or be
  // the same range.
  Arena(std::vector<AddressRange> ranges, bool compact_low);

  // Allocates `bytes` at `alignment` for a request live from event `first` to
  // event `last` inclusive. Every allocation whose last event lies before
  // `first` is released first (and stays released even when nothing fits).
  // Returns the base address, or nothing when no free range can hold it.
  [[nodiscard]] std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment,
                                                      std::uint32_t first, std::uint32_t last);

  // The parts of the arena's ranges that no allocation ever occupied, in
  // range order. Storage allocated and later released counts as occupied.
  [[nodiscard]] std::vector<AddressRange> unused_ranges() const;

  // The highest end of any allocation so far; the first range's start before
  // any allocation.
  [[nodiscard]] std::uint32_t maximum_cursor() const noexcept { return maximum_; }

 private:
  // The place module and its unit tests read the lists through it
  // (src/place/arena_inspection.hpp).
  friend struct ArenaInspection;

  // Returns a released range to the free list and merges the whole list.
  void release(AddressRange range);
  void expire_before(std::uint32_t first);

  std::vector<AddressRange> ranges_;
  std::vector<AddressRange> free_;
  std::vector<ActiveAllocation> active_;
  std::vector<AddressRange> occupied_;
  std::uint32_t maximum_ = 0;
  bool compact_low_ = false;
};

}  // namespace pavo_codegen::place
