/*
 * Tracks one tile's memory as a list of free ranges and a list of granted allocations. reserve
 * claims an exact range that must lie wholly inside one free range, carving it out of that range.
 * allocate walks the free ranges in list order and takes the first placement that meets the
 * alignment, bounds, guard and end alignment. It then claims that span through reserve and
 * rewrites the recorded entry to separate the payload from the reserved span. Each failure returns
 * before the map is changed.
 */
#include "pavo_codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::memory {

using pavo_support::DebugStruct;

void MemoryLayoutError::Invalid::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "Invalid", name);
}

void MemoryLayoutError::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

// Rounds up with the support helper, and turns an empty result into Invalid carrying the caller's
// name. For example, 0x4C010 with alignment 0x1000 gives 0x4D000.
std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value, std::uint32_t alignment,
                                                         std::string_view name) {
  const std::optional<std::uint32_t> aligned = pavo_support::align_up(value, alignment);
  if (!aligned) return std::unexpected(MemoryLayoutError::Invalid{std::string(name)});
  return *aligned;
}

TileMemoryMap::TileMemoryMap() : free_{kInitialFree} {}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string_view name, MemoryRange range) {
  // Empty or reversed ranges are Invalid; a one-byte range such as 0x10..0x11 passes.
  if (range.start >= range.end) return std::unexpected(MemoryLayoutError::Invalid{std::string(name)});
  // Only a free range that contains the whole request counts, so a range that straddles two free
  // ranges or touches an allocation is reported as Overlap.
  const auto holder = std::find_if(free_.begin(), free_.end(), [&](const MemoryRange& candidate) {
    return candidate.start <= range.start && range.end <= candidate.end;
  });
  if (holder == free_.end()) {
    return std::unexpected(MemoryLayoutError::Overlap{std::string(name), range.start, range.end});
  }

  // Every check has passed: from here on the map changes.
  MemoryAllocation allocation{std::string(name), range, range};
  // Capacity grows before the free list is carved, so the push_back below needs no further
  // allocation once the map has changed.
  allocations_.reserve(allocations_.size() + 1);
  // The free ranges never overlap and are never empty, so ordering them by
  // start and end is ordering them by start.
  pavo_support::carve_free_range(free_, static_cast<std::size_t>(holder - free_.begin()), range);
  allocations_.push_back(allocation);
  return allocation;
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
  const auto invalid = [&] { return std::unexpected(MemoryLayoutError::Invalid{request.name}); };
  // A zero size, an alignment that is not a power of two (0 included) or empty bounds is Invalid
  // before any free range is tried.
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) || !std::has_single_bit(request.end_alignment) ||
      request.bounds.start >= request.bounds.end) {
    return invalid();
  }

  // First fit in free_ order, not best fit.
  for (const MemoryRange candidate : free_) {
    // For example, candidate 0x58000..0x60000 with alignment 0x1000 gives start 0x58000. With
    // 0x100 bytes and a 0x10 guard the guarded end is 0x58110, and end alignment 0x100 raises it
    // to 0x58200. That fits the candidate, so the payload is 0x58000..0x58100 and the reserved
    // span 0x58000..0x58200.
    const std::expected<std::uint32_t, MemoryLayoutError> start =
        align_up(std::max(candidate.start, request.bounds.start), request.alignment, request.name);
    // An overflow while aligning fails the whole request instead of moving on to the next
    // candidate.
    if (!start) return std::unexpected(start.error());
    const std::optional<std::uint32_t> payload_end = pavo_support::checked_add(*start, request.bytes);
    // An end that overflows only rules out this candidate.
    if (!payload_end) continue;
    const std::optional<std::uint32_t> guarded_end = pavo_support::checked_add(*payload_end, request.guard_after);
    if (!guarded_end) continue;
    const std::expected<std::uint32_t, MemoryLayoutError> reserved_end =
        align_up(*guarded_end, request.end_alignment, request.name);
    if (!reserved_end) return std::unexpected(reserved_end.error());
    // Because start is at least candidate.start and bytes is nonzero, passing this check puts the
    // whole span inside the candidate, so the reserve below finds a holder.
    if (*reserved_end > std::min(candidate.end, request.bounds.end)) continue;

    // The reservation returns at once, so the loop never walks the changed list.
    std::expected<MemoryAllocation, MemoryLayoutError> reserved =
        reserve(request.name, MemoryRange{*start, *reserved_end});
    if (!reserved) return reserved;
    pavo_support::expect(!allocations_.empty(), "reserve records allocation");
    MemoryAllocation allocation{request.name, MemoryRange{*start, *payload_end}, MemoryRange{*start, *reserved_end}};
    // reserve recorded the span as both payload and reserved range; replacing the last entry
    // narrows the payload to start..payload_end.
    allocations_.back() = allocation;
    return allocation;
  }
  // No free range could hold the request.
  return std::unexpected(MemoryLayoutError::OutOfMemory{request.name, request.bytes});
}

void TileMemoryMap::write_debug(std::string& out) const {
  DebugStruct(out, "TileMemoryMap").field("free", free_).field("allocations", allocations_).finish();
}

}  // namespace pavo_codegen::memory
