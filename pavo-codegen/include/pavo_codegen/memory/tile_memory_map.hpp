#pragma once
// A stand-alone map of named regions of one tile's memory: fixed regions are
// reserved at given addresses, further regions are allocated first-fit inside
// caller-given bounds with a start alignment, guard bytes after the payload
// and an end alignment.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_support/address_range.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::memory {

// A half-open range of tile byte addresses [start, end); its text is (start, end).
using MemoryRange = pavo_support::AddressRange;

// One named region of the map. The map owns the name.
struct MemoryAllocation {
  std::string name;
  // The usable bytes: from the start to the payload end.
  MemoryRange range;
  // The bytes taken from the map: the usable range, extended by the guard
  // bytes and the end alignment for an allocation.
  MemoryRange reserved;

  PAVO_RECORD(MemoryAllocation, name, range, reserved)
};

struct MemoryRequest {
  std::string name;
  // Payload size; nonzero.
  std::uint32_t bytes = 0;
  // Alignment of the start; a power of two.
  std::uint32_t alignment = 1;
  // The range the whole reserved region must lie in; nonempty.
  MemoryRange bounds;
  // Alignment of the reserved end; a power of two.
  std::uint32_t end_alignment = 1;
  // Bytes kept free after the payload before the end is aligned.
  std::uint32_t guard_after = 0;

  PAVO_RECORD(MemoryRequest, name, bytes, alignment, bounds, end_alignment, guard_after)
};

class MemoryLayoutError {
 public:
  // A request or range is malformed, or an alignment step overflows.
  struct Invalid {
    std::string name;
    friend bool operator==(const Invalid&, const Invalid&) = default;
    void write_debug(std::string& out) const;
  };
  // A fixed range does not lie wholly inside one free range.
  struct Overlap {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    PAVO_RECORD(Overlap, name, start, end)
  };
  // No free range can hold the request.
  struct OutOfMemory {
    std::string name;
    std::uint32_t bytes = 0;
    PAVO_RECORD(OutOfMemory, name, bytes)
  };

  // Implicit, so that each variant converts into the error.
  PAVO_SUM_TYPE(MemoryLayoutError, Invalid, Overlap, OutOfMemory)

  friend bool operator==(const MemoryLayoutError&, const MemoryLayoutError&) = default;

  // The active variant: `Invalid("name")`, `Overlap { name: .., start: .., end: .. }`,
  // `OutOfMemory { name: .., bytes: .. }`.
  void write_debug(std::string& out) const;
};

// Rounds `value` up to a multiple of `alignment` (a power of two). An overflow,
// or an alignment that is not a power of two, gives `Invalid` with `name`.
[[nodiscard]] std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value, std::uint32_t alignment,
                                                                       std::string_view name);

class TileMemoryMap {
 public:
  // The free space of a new map.
  static constexpr MemoryRange kInitialFree{0x4C000, 0xE8000};

  // A map whose only free range is [0x4C000, 0xE8000), without allocations.
  TileMemoryMap();

  // Reserves the fixed `range` under `name`. Fails with `Invalid` for an empty
  // range and with `Overlap` when no single free range contains it.
  std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name, MemoryRange range);

  // Allocates first fit: the free range with the lowest start that holds the
  // aligned, guarded and end-aligned region inside the request's bounds.
  std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);

  // Free ranges, ascending by start.
  [[nodiscard]] const std::vector<MemoryRange>& free() const noexcept { return free_; }
  // Every reservation and allocation, in the order made.
  [[nodiscard]] const std::vector<MemoryAllocation>& allocations() const noexcept { return allocations_; }

  void write_debug(std::string& out) const;

 private:
  std::vector<MemoryRange> free_;
  std::vector<MemoryAllocation> allocations_;
};

}  // namespace pavo_codegen::memory
