#pragma once
// The hardware model's cycle constants: one table of eight unsigned 64-bit
// values shared by every price of the calibrated cost model and by the
// matrix-product exchange estimates. Each slot serves several formulas; the
// names below say what the slot chiefly stands for.
//
//   slot  value  used as
//   0     4      bytes per exchange cycle: split-heads bytes, parallel-reduction
//                traffic, result remap, conversion payload and encoded work,
//                deferred-input broadcast, a matrix product's base exchange bandwidth
//   1     2      divisor of a conversion's source payload and remote fragments;
//                bandwidth factor of a matrix product with inner-sharded weights
//   2     8      weight bytes per cycle at the slower rate; deferred-input packing
//   3     16     weight bytes per cycle at the faster rate; reduction-kernel bytes
//   4     8      copied or streamed bytes per cycle
//   5     600    cycles of one exchange phase or epoch, and other fixed costs
//   6     126    conversion cycles per fragment (with 16, per exchange-code word)
//   7     11     fixed cycles of one kernel call
//
// This header depends on nothing else of the code base, so both the estimates
// and the cost models may read it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pavo_codegen::cost {

// Names of the slots of PAVO21_COST_CONSTANTS, in slot order.
enum class CostConstant : std::size_t {
  ExchangeBytesPerCycle = 0,
  ExchangeBandwidthFactor = 1,
  SlowWeightBytesPerCycle = 2,
  FastWeightBytesPerCycle = 3,
  CopyBytesPerCycle = 4,
  ExchangePhaseCycles = 5,
  FragmentCycles = 6,
  KernelCallCycles = 7,
};

inline constexpr std::array<std::uint64_t, 8> PAVO21_COST_CONSTANTS = {4, 2, 8, 16, 8, 600, 126, 11};

// The value of one slot.
[[nodiscard]] constexpr std::uint64_t cost_constant(CostConstant slot) noexcept {
  return PAVO21_COST_CONSTANTS[static_cast<std::size_t>(slot)];
}

}  // namespace pavo_codegen::cost
