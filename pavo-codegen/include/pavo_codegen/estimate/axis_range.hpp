#pragma once
// A half-open range [start, end) of element positions along one tensor axis,
// and the extent list: one range per axis, outermost axis first, describing
// the box of a tensor that one tile holds.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

struct AxisRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive

  // end - start, 0 when the range is reversed.
  [[nodiscard]] constexpr std::uint32_t length() const noexcept { return end > start ? end - start : 0; }

  // AxisRange { start: 0, end: 12 }
  PAVO_RECORD(AxisRange, start, end)
  // By start, then end.
  friend constexpr std::strong_ordering operator<=>(const AxisRange&, const AxisRange&) = default;
};

// One range per tensor axis, outermost first. An empty range on any axis
// means the tile holds nothing of the tensor.
using Extents = std::vector<AxisRange>;

}  // namespace pavo_codegen::estimate

PAVO_STD_HASH(pavo_codegen::estimate::AxisRange)
