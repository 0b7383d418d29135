/*
 * Builds and extends a phase's flat chunk list. The constructor copies each transfer into a
 * ChunkRecord and appends its destinations to the shared list. Alternatively, add_destination
 * stages entries and append_coalescing then either records a new chunk over them or folds it into
 * the last chunk. coalesces decides whether to fold, and chunk turns a record back into a
 * standalone PendingTransfer.
 */
#include "phase_chunks.hpp"

#include <optional>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::exchange {

using pavo_support::checked_add;

namespace {

// Whether `value` + `step` lands exactly on `next`; an overflow never does.
bool follows_on(std::uint32_t value, std::uint32_t step, std::uint32_t next) {
  // checked_add yields no value on overflow, so a sum past 2^32 − 1 fails rather than wrapping
  // round onto `next`.
  const std::optional<std::uint32_t> sum = checked_add(value, step);
  return sum && *sum == next;
}

}  // namespace

bool coalesces(const ChunkRecord& previous, std::span<const ChunkDestination> previous_destinations,
               const ChunkRecord& next, std::span<const ChunkDestination> next_destinations) {
  // Example: chunks of 100 and 60 words merge only if 160 ≤ MAX_CHUNK_WORDS; a word sum that
  // overflows refuses as well.
  const std::optional<std::uint32_t> combined = checked_add(previous.words, next.words);
  if (!combined || *combined > MAX_CHUNK_WORDS) return false;
  // Offsets and addresses advance in bytes, four per word. For example, a previous chunk of 4
  // words at source offset 100 must be followed by offset 116.
  const std::optional<std::uint32_t> previous_bytes = pavo_support::checked_mul(previous.words, std::uint32_t{4});
  if (!previous_bytes) return false;
  if (previous.source != next.source) return false;
  if (previous.source_shard != next.source_shard) return false;
  if (!follows_on(previous.source_offset, *previous_bytes, next.source_offset)) return false;
  // Destinations are compared pairwise by index, so the same tiles listed in another order never
  // merge.
  if (previous_destinations.size() != next_destinations.size()) return false;
  if (!follows_on(previous.source_address, *previous_bytes, next.source_address)) return false;
  for (std::size_t i = 0; i < previous_destinations.size(); ++i) {
    const ChunkDestination& before = previous_destinations[i];
    const ChunkDestination& after = next_destinations[i];
    if (before.tile != after.tile || !follows_on(before.address, *previous_bytes, after.address)) return false;
  }
  return true;
}

ChunkRecord record_of(const PendingTransfer& transfer) {
  return ChunkRecord{transfer.source,      transfer.source_shard, transfer.source_offset, transfer.source_address,
                     transfer.words,       0,                     transfer.destinations.size()};
}

PhaseChunks::PhaseChunks(std::span<const PendingTransfer> transfers) {
  records_.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    ChunkRecord record = record_of(transfer);
    // record_of leaves the position at 0. It is set here to the list's current end, where this
    // chunk's entries are about to be appended.
    record.first_destination = destinations_.size();
    destinations_.insert(destinations_.end(), transfer.destinations.begin(), transfer.destinations.end());
    records_.push_back(record);
  }
}

PendingTransfer PhaseChunks::chunk(std::size_t position) const {
  const ChunkRecord& record = records_[position];
  const std::span<const ChunkDestination> entries = destinations(position);
  return PendingTransfer{record.source,
                         record.source_shard,
                         record.source_offset,
                         std::vector<ChunkDestination>(entries.begin(), entries.end()),
                         record.source_address,
                         record.words};
}

std::span<const ChunkDestination> PhaseChunks::pending_destinations() const noexcept {
  // Entries beyond the last record's range are those staged by add_destination that no chunk owns
  // yet; with no records, every entry is staged.
  const std::size_t first =
      records_.empty() ? 0 : records_.back().first_destination + records_.back().destination_count;
  return std::span<const ChunkDestination>(destinations_).subspan(first);
}

void PhaseChunks::append_coalescing(std::uint16_t source, low::LowShardId source_shard, std::uint32_t source_offset,
                                    std::uint32_t source_address, std::uint32_t words) {
  const std::span<const ChunkDestination> entries = pending_destinations();
  // The new chunk's entries are the staged tail, which starts at the list's size minus the staged
  // count.
  const ChunkRecord next{source, source_shard, source_offset, source_address, words,
                         destinations_.size() - entries.size(), entries.size()};
  if (!records_.empty()) {
    ChunkRecord& previous = records_.back();
    if (coalesces(previous, destinations(records_.size() - 1), next, entries)) {
      // coalesces already checked this sum against MAX_CHUNK_WORDS, so it cannot overflow here.
      previous.words += words;
      // The staged entries name the same tiles as the previous chunk, whose addresses already
      // start the merged run. They are cut off here so no unowned tail stays on the list.
      destinations_.resize(next.first_destination);
      return;
    }
  }
  records_.push_back(next);
}

}  // namespace pavo_codegen::exchange
