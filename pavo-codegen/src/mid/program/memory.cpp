// The tile memory fit tests. Each is a handful of saturating u64 operations.
//
// Contiguity: interleaved use occupies the interleaved region from its start
// in whole granules, so standard data has two contiguous ranges: the standard
// data range (less whatever else lives there) and the part of the interleaved
// region above the last interleaved granule. The largest standard allocation
// overflows by what it exceeds the larger of the two.
//
// Placement keeps the interleaved region up to the program's rounded
// interleaved peak for interleaved data for the whole program, so standard
// tensor data never has more than the standard data range plus the room above
// that boundary, however little interleaved data lives at the time of its own
// peak. (The exchange code lies below the data range, from the caller's
// exchange-code base; the reservation is held back by the total test.)

#include "pavo_codegen/mid/program/memory.hpp"

#include <algorithm>
#include <limits>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

namespace {

using pavo_support::floor_sub;
using pavo_support::saturating_add_u64;

// The interleaved peak rounded up to whole granules. A peak within one
// granule of the u64 maximum saturates instead of wrapping to a small
// boundary, which would report room above it that does not exist.
std::uint64_t interleaved_boundary(std::uint64_t interleaved) noexcept {
  constexpr std::uint64_t granule = PAVO21_INTERLEAVED_GRANULE_BYTES;
  const std::uint64_t granules = interleaved / granule + (interleaved % granule != 0 ? 1 : 0);
  return pavo_support::saturating_mul_u64(granules, granule);
}

// The contiguous room standard data has in the interleaved region above the
// last interleaved granule.
std::uint64_t upper_standard_bytes(std::uint64_t interleaved) noexcept {
  return floor_sub(PAVO21_INTERLEAVED_REGION_BYTES, interleaved_boundary(interleaved));
}

}  // namespace

std::uint64_t MemoryUsage::total() const noexcept { return saturating_add_u64(standard, interleaved); }

void MemoryUsage::add_class(MemoryClass memory_class, std::uint64_t bytes) noexcept {
  switch (memory_class) {
    case MemoryClass::Pavo21Standard:
      standard = saturating_add_u64(standard, bytes);
      return;
    case MemoryClass::Pavo21Interleaved:
      interleaved = saturating_add_u64(interleaved, bytes);
      return;
  }
}

MemoryUsage MemoryUsage::saturating_add(const MemoryUsage& other) const noexcept {
  return MemoryUsage{
      .standard = saturating_add_u64(standard, other.standard),
      .interleaved = saturating_add_u64(interleaved, other.interleaved),
  };
}

bool MemoryUsage::fits_pavo21() const noexcept {
  return interleaved <= PAVO21_INTERLEAVED_REGION_BYTES && total() <= PAVO21_TENSOR_MEMORY_BYTES;
}

void MemoryPeaks::observe(const MemoryUsage& usage, std::uint64_t step_maximum_standard_allocation) noexcept {
  standard = std::max(standard, usage.standard);
  interleaved = std::max(interleaved, usage.interleaved);
  total = std::max(total, usage.total());
  maximum_standard_allocation = std::max(maximum_standard_allocation, step_maximum_standard_allocation);

  const std::uint64_t contiguous_capacity = std::max(PAVO21_STANDARD_DATA_BYTES, upper_standard_bytes(interleaved));
  standard_contiguous_overflow = floor_sub(maximum_standard_allocation, contiguous_capacity);
}

std::uint64_t MemoryPeaks::standard_contiguous_overflow_with_reservation(
    std::uint64_t reserved_standard_bytes) const noexcept {
  const std::uint64_t lower_standard =
      floor_sub(PAVO21_STANDARD_DATA_BYTES, saturating_add_u64(reserved_standard_bytes, exchange_rows));
  return floor_sub(maximum_standard_allocation, std::max(lower_standard, upper_standard_bytes(interleaved)));
}

bool MemoryPeaks::fits_pavo21_with_budget(std::uint64_t reserved_standard_bytes,
                                          std::uint64_t tile_memory_budget_bytes) const noexcept {
  if (interleaved > PAVO21_INTERLEAVED_REGION_BYTES) return false;
  const std::uint64_t budget = std::min(tile_memory_budget_bytes, PAVO21_TENSOR_MEMORY_BYTES);
  if (saturating_add_u64(total, reserved_standard_bytes) > budget) return false;
  if (standard_contiguous_overflow_with_reservation(reserved_standard_bytes) != 0) return false;
  return floor_sub(standard, exchange_rows) <=
         saturating_add_u64(PAVO21_STANDARD_DATA_BYTES, upper_standard_bytes(interleaved));
}

MemoryUsage MemoryPeaks::conservative_tensor_usage() const noexcept {
  return MemoryUsage{.standard = floor_sub(standard, exchange_rows), .interleaved = interleaved};
}

bool MemoryPeaks::saturated() const noexcept {
  constexpr std::uint64_t saturation = std::numeric_limits<std::uint64_t>::max();
  return standard == saturation || interleaved == saturation || total == saturation ||
         maximum_standard_allocation == saturation;
}

}  // namespace pavo_codegen::mid
