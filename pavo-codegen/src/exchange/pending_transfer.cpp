/*
 * Merges each transfer into the one before it whenever coalesces accepts the pair, and writes a
 * chunk destination's debug text.
 */
#include "pavo_codegen/exchange/pending_transfer.hpp"

#include <utility>

#include "pavo_support/debug_text.hpp"
#include "phase_chunks.hpp"

namespace pavo_codegen::exchange {

void ChunkDestination::write_debug(std::string& out) const {
  pavo_support::write_debug_value(out, std::pair{tile, address});
}

// Only the last merged transfer is compared, so a transfer can join only the run directly before
// it, never an earlier one.
void append_coalescing(std::vector<PendingTransfer>& merged, PendingTransfer transfer) {
  if (!merged.empty()) {
    PendingTransfer& previous = merged.back();
    if (coalesces(record_of(previous), previous.destinations, record_of(transfer), transfer.destinations)) {
      // Only the word count grows. The earlier transfer keeps its addresses and destinations, and
      // the incoming transfer is dropped.
      previous.words += transfer.words;
      return;
    }
  }
  merged.push_back(std::move(transfer));
}

std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  std::vector<PendingTransfer> merged;
  merged.reserve(transfers.size());
  for (PendingTransfer& transfer : transfers) append_coalescing(merged, std::move(transfer));
  return merged;
}

}  // namespace pavo_codegen::exchange
