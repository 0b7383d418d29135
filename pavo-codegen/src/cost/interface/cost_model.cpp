/*
 * Writes the debug text of the two cost records, each as a named structure listing its fields in
 * declaration order.
 */
#include "pavo_codegen/cost/interface/cost_model.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::cost {

// The names shown are these string literals, so renaming a member leaves the debug text unchanged.
void RearrangementCost::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "RearrangementCost")
      .field("cycles", cycles)
      .field("exchange_row_bytes", exchange_row_bytes)
      .finish();
}

void ExchangeFootprint::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ExchangeFootprint")
      .field("phases", phases)
      .field("maximum_transfer_chunks_per_tile", maximum_transfer_chunks_per_tile)
      .finish();
}

}  // namespace pavo_codegen::cost
