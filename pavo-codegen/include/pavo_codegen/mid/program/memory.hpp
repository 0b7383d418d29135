#pragma once
// Per-tile memory figures as they travel through planning: bytes in the two
// memory classes (MemoryUsage), what one planned operation needs
// (MemoryEstimate) and the running peaks of a region, a beam branch or a whole
// program (MemoryPeaks). All figures are bytes per tile; every default is zero.

#include <cstdint>
#include <string>

#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// Bytes in each of the two memory classes.
struct MemoryUsage {
  std::uint64_t standard = 0;     // Pavo21Standard data
  std::uint64_t interleaved = 0;  // Pavo21Interleaved data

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

  PAVO_RECORD(MemoryPeaks, standard, interleaved, total, exchange_rows, maximum_standard_allocation,
              standard_contiguous_overflow)
};

}  // namespace pavo_codegen::mid
