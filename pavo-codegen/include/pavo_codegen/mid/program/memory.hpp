#pragma once
// Per-tile memory figures as they travel through planning: bytes in the two
// memory classes (MemoryUsage), what one planned operation needs
// (MemoryEstimate) and the running peaks of a region, a beam branch or a whole
// program (MemoryPeaks), with the tests that decide whether figures fit one
// tile. All figures are bytes per tile; every default is zero.
//
// Arithmetic: every sum saturates at the u64 maximum and every difference
// floors at 0; nothing here fails.
//
// The tile's tensor memory as the fit tests see it:
//   standard data range   162,080 bytes (0x586E0 up to the interleaved base 0x80000)
//   interleaved region    425,984 bytes (13 granules of 32 KiB, 0x80000 up to 0xE8000)
// Interleaved use is counted in whole granules from the start of the region.
// Standard data may live in the standard range or in the part of the
// interleaved region above the last interleaved granule; one standard
// allocation must fit in one of those two contiguous ranges.

#include <cstdint>
#include <string>

#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// Bytes of the standard data range of a tile.
inline constexpr std::uint64_t PAVO21_STANDARD_DATA_BYTES = 0x27920;  // 162,080
// Bytes of the interleaved region of a tile.
inline constexpr std::uint64_t PAVO21_INTERLEAVED_REGION_BYTES = 0x68000;  // 425,984
// All tensor memory of a tile: both ranges together.
inline constexpr std::uint64_t PAVO21_TENSOR_MEMORY_BYTES =
    PAVO21_STANDARD_DATA_BYTES + PAVO21_INTERLEAVED_REGION_BYTES;  // 588,064
// The granule in which interleaved use is counted.
inline constexpr std::uint64_t PAVO21_INTERLEAVED_GRANULE_BYTES = 0x8000;  // 32,768

// Bytes in each of the two memory classes.
struct MemoryUsage {
  std::uint64_t standard = 0;     // Pavo21Standard data
  std::uint64_t interleaved = 0;  // Pavo21Interleaved data

  // standard + interleaved.
  [[nodiscard]] std::uint64_t total() const noexcept;
  // Adds `bytes` to the field of `memory_class`.
  void add_class(MemoryClass memory_class, std::uint64_t bytes) noexcept;
  // The field-by-field sum.
  [[nodiscard]] MemoryUsage saturating_add(const MemoryUsage& other) const noexcept;
  // interleaved <= 425,984 and total() <= 588,064 (both bounds inclusive).
  [[nodiscard]] bool fits_pavo21() const noexcept;

  // MemoryUsage { standard: 0, interleaved: 0 }
  PAVO_RECORD(MemoryUsage, standard, interleaved)
};

// The memory one planned operation needs.
struct MemoryEstimate {
  MemoryUsage live;       // tensors live across the operation
  MemoryUsage temporary;  // needed only while it runs
  MemoryUsage peak;       // the operation's peak
  std::uint64_t exchange_row_bytes = 0;                     // exchange code the operation adds
  std::uint64_t maximum_standard_temporary_allocation = 0;  // largest single standard temporary

  PAVO_RECORD(MemoryEstimate, live, temporary, peak, exchange_row_bytes, maximum_standard_temporary_allocation)
};

// Running maxima of a region, a branch or a whole program.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;          // peak of the per-step sum of both classes, not the sum of the peaks
  std::uint64_t exchange_rows = 0;  // exchange code of the region, already counted in standard and total
  std::uint64_t maximum_standard_allocation = 0;   // largest single standard allocation seen
  std::uint64_t standard_contiguous_overflow = 0;  // bytes that allocation exceeds the larger contiguous range

  // Folds one step into the peaks: raises standard, interleaved, total (to
  // the step's own sum) and maximum_standard_allocation, then recomputes
  // standard_contiguous_overflow from the raised peaks. Never touches
  // exchange_rows; the overflow therefore never decreases.
  void observe(const MemoryUsage& usage, std::uint64_t step_maximum_standard_allocation) noexcept;
  // By how many bytes the largest standard allocation exceeds the larger
  // contiguous standard range once `reserved_standard_bytes` and the exchange
  // code are taken from the standard data range. Ignores the stored overflow.
  [[nodiscard]] std::uint64_t standard_contiguous_overflow_with_reservation(
      std::uint64_t reserved_standard_bytes) const noexcept;
  // True when, tested in this order, interleaved <= 425,984; total plus the
  // reservation <= min(budget, 588,064); the overflow with the reservation is
  // 0; and the standard tensor bytes (standard less the exchange code) fit
  // the standard data range plus the interleaved region above the rounded
  // interleaved peak (placement holds the region up to that boundary for
  // interleaved data throughout).
  [[nodiscard]] bool fits_pavo21_with_budget(std::uint64_t reserved_standard_bytes,
                                             std::uint64_t tile_memory_budget_bytes) const noexcept;
  // The tensor memory of the peaks: standard less the exchange code, interleaved unchanged.
  [[nodiscard]] MemoryUsage conservative_tensor_usage() const noexcept;
  // True when a peak reached the u64 maximum: the saturating sums met
  // something without a size (a layout that does not apply to its shape), so
  // the figures measure no amount of memory.
  [[nodiscard]] bool saturated() const noexcept;

  PAVO_RECORD(MemoryPeaks, standard, interleaved, total, exchange_rows, maximum_standard_allocation,
              standard_contiguous_overflow)
};

}  // namespace pavo_codegen::mid
