#include "pavo_codegen/exchange/pending_transfer.hpp"

#include <optional>
#include <utility>

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::exchange {

using pavo_support::checked_add;

void ChunkDestination::write_debug(std::string& out) const {
  pavo_support::write_debug_value(out, std::pair{tile, address});
}

namespace {

// Whether `value` + `step` lands exactly on `next`; an overflow never does.
bool follows_on(std::uint32_t value, std::uint32_t step, std::uint32_t next) {
  const std::optional<std::uint32_t> sum = checked_add(value, step);
  return sum && *sum == next;
}

// Whether `next` continues `previous` on its source and on every destination.
bool continues(const PendingTransfer& previous, const PendingTransfer& next) {
  const std::optional<std::uint32_t> previous_bytes = pavo_support::checked_mul(previous.words, std::uint32_t{4});
  if (!previous_bytes) return false;
  if (previous.source != next.source) return false;
  if (previous.source_shard != next.source_shard) return false;
  if (!follows_on(previous.source_offset, *previous_bytes, next.source_offset)) return false;
  if (previous.destinations.size() != next.destinations.size()) return false;
  if (!follows_on(previous.source_address, *previous_bytes, next.source_address)) return false;
  for (std::size_t i = 0; i < previous.destinations.size(); ++i) {
    const ChunkDestination& before = previous.destinations[i];
    const ChunkDestination& after = next.destinations[i];
    if (before.tile != after.tile || !follows_on(before.address, *previous_bytes, after.address)) return false;
  }
  return true;
}

}  // namespace

void append_coalescing(std::vector<PendingTransfer>& merged, PendingTransfer transfer) {
  if (!merged.empty()) {
    PendingTransfer& previous = merged.back();
    const std::optional<std::uint32_t> combined = checked_add(previous.words, transfer.words);
    const bool fits = combined && *combined <= MAX_CHUNK_WORDS;
    if (continues(previous, transfer) && fits) {
      pavo_support::expect(combined.has_value(), "checked above");
      previous.words = *combined;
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
