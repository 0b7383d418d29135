#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"

#include "pavo_support/checked.hpp"

namespace pavo_codegen::cost {

RearrangementCost scaled_rearrangement_cost(RearrangementCost wrapped, std::uint16_t spatial_capacity,
                                            std::uint16_t active_tiles) noexcept {
  if (active_tiles == 0) return RearrangementCost{INFEASIBLE_COST, INFEASIBLE_COST};
  // At capacity the scale is one; saturating the product first would change
  // every price above the u64 maximum divided by the capacity.
  if (active_tiles == spatial_capacity) return wrapped;
  const std::uint64_t capacity_cycles = pavo_support::saturating_mul_u64(wrapped.cycles, spatial_capacity);
  return RearrangementCost{
      .cycles = pavo_support::ceil_div<std::uint64_t>(capacity_cycles, active_tiles),
      .exchange_row_bytes = wrapped.exchange_row_bytes,
  };
}

}  // namespace pavo_codegen::cost
