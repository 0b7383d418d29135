// Assembles one scheduled chunk: picks a point-to-point or multicast plan
// from the exchange library, writes the chunk's addresses into the plan's
// rows, merges the rows into the endpoint tiles' builders at the chunk's
// start cycle and reports when the rows end. Cost: one plan and one row merge
// per endpoint tile.

#include "pavo_codegen/exchange/transfer_assembly.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "pavo_exchange/plan.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "tile_builder_table.hpp"

namespace pavo_codegen::exchange {

// Appends the chunk's source, destinations, source address, word count and schedule offset to
// `out` as one DebugStruct, in that order.
void ScheduledTransfer::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ScheduledTransfer")
      .field("source", source)
      .field("destinations", destinations)
      .field("source_address", source_address)
      .field("words", words)
      .field("schedule_offset", schedule_offset)
      .finish();
}

namespace {

// Whether the chunk lands alone, at its tile's incoming base, on a tile that
// receives nothing else in the phase.
bool is_point_to_point(const ScheduledTransfer& transfer, std::span<const std::uint32_t> incoming_bases,
                       std::span<const std::size_t> receive_counts) {
  // A chunk with two or more destinations, or with none, always takes the multicast path.
  if (transfer.destinations.size() != 1) return false;
  const ChunkDestination& only = transfer.destinations.front();
  // Both spans are indexed by the destination's tile number, so a tile at or past either span's
  // size is an expectation failure.
  pavo_support::expect(only.tile < incoming_bases.size() && only.tile < receive_counts.size(),
                       "destination tile outside the phase's tile lists");
  // Both conditions must hold. If the tile receives other chunks, or the chunk lands away from the
  // tile's incoming base, the multicast path is kept, and its receiver rows get the destination
  // address patched in later.
  return receive_counts[only.tile] == 1 && incoming_bases[only.tile] == only.address;
}

// Both plan kinds as one, written into `plan`: a sending row and one
// receiving row per destination.
std::expected<void, ExchangeLoweringError> build_plan(const pavo_exchange::Topology& topology,
                                                      const ScheduledTransfer& transfer,
                                                      std::span<const std::uint16_t> destination_tiles,
                                                      bool point_to_point, pavo_exchange::MulticastPlan& plan) {
  // On this path the receiver row is finalized against the source's physical tile and keeps the
  // address the library gives it, because the caller patches receivers only for multicast plans.
  if (point_to_point) {
    auto point = topology.point_to_point(transfer.source, destination_tiles.front(), transfer.words);
    if (!point) return std::unexpected(std::move(point).error());
    const auto source_physical = topology.physical(transfer.source);
    if (!source_physical) return std::unexpected(source_physical.error());
    auto receiver = pavo_exchange::finalize_point_receiver(point->receiver, *source_physical);
    if (!receiver) return std::unexpected(std::move(receiver).error());
    plan.sender = point->sender;
    // assign(1, ...) drops any receivers left in the reused scratch plan by an earlier multicast
    // chunk.
    plan.receivers.assign(1, *receiver);
    return {};
  }
  // The multicast plan is written straight into the reused `plan`. The caller then indexes
  // plan.receivers by destination position, in the same order as `destination_tiles`.
  auto built = topology.multicast_into(transfer.source, destination_tiles, transfer.words, 0, plan);
  if (!built) return std::unexpected(std::move(built).error());
  return {};
}

// These overloads decide how a tile's builder is reached: a plain index into TileBuilders, or
// TileBuilderTable::start, which also marks the tile active so that event_cycles reports its end.
pavo_exchange::PlanProgramBuilder& builder_of(TileBuilders& builders, std::uint16_t tile) { return builders[tile]; }
pavo_exchange::PlanProgramBuilder& builder_of(TileBuilderTable& builders, std::uint16_t tile) {
  return builders.start(tile);
}

// Appends the row and returns its cycles, plan_event_cycles(row).
template <typename Builders>
std::expected<std::uint32_t, ExchangeLoweringError> append_row(Builders& builders, std::uint16_t tile,
                                                               const pavo_exchange::ExchangeRow& row,
                                                               std::uint32_t schedule_offset) {
  // The row is placed at the chunk's start cycle. The count that comes back is relative, and the
  // caller adds schedule_offset to it to get the row's end.
  auto appended = builder_of(builders, tile).append_timed_row_at(row, schedule_offset);
  if (!appended) return std::unexpected(std::move(appended).error());
  return *appended;
}

template <typename Builders>
std::expected<void, ExchangeLoweringError> append_transfer_to(const pavo_exchange::Topology& topology,
                                                              std::span<const std::uint32_t> incoming_bases,
                                                              std::span<const std::size_t> receive_counts,
                                                              const ScheduledTransfer& transfer, std::uint32_t& horizon,
                                                              Builders& builders, TransferScratch& scratch) {
  // A zero-word chunk is refused before any scratch or builder is touched.
  if (transfer.words == 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});

  // The scratch vectors are cleared and refilled for each chunk, so the capacity they reach
  // carries over to later chunks.
  std::vector<std::uint16_t>& destination_tiles = scratch.destination_tiles;
  destination_tiles.clear();
  for (const ChunkDestination& destination : transfer.destinations) destination_tiles.push_back(destination.tile);

  const bool point_to_point = is_point_to_point(transfer, incoming_bases, receive_counts);
  pavo_exchange::MulticastPlan& plan = scratch.plan;
  if (auto built = build_plan(topology, transfer, destination_tiles, point_to_point, plan); !built) {
    return std::unexpected(std::move(built).error());
  }

  // The sender row gets the chunk's source address on both plan kinds.
  if (auto patched = pavo_exchange::patch_sender_address(plan.sender, transfer.source_address); !patched) {
    return std::unexpected(std::move(patched).error());
  }
  // Receiver `index` gets destination `index`'s address, which relies on the plan holding one
  // receiver per destination in the same order.
  if (!point_to_point) {
    for (std::size_t index = 0; index < transfer.destinations.size(); ++index) {
      auto patched = pavo_exchange::patch_receiver_address(plan.receivers[index], transfer.destinations[index].address);
      if (!patched) return std::unexpected(std::move(patched).error());
    }
  }

  // Rows go in sender first, then receivers in destination order. A failure partway leaves the
  // rows already appended in their builders.
  auto sender_cycles = append_row(builders, transfer.source, plan.sender, transfer.schedule_offset);
  if (!sender_cycles) return std::unexpected(std::move(sender_cycles).error());
  std::vector<std::uint32_t>& receiver_cycles = scratch.receiver_cycles;
  receiver_cycles.clear();
  for (std::size_t index = 0; index < destination_tiles.size(); ++index) {
    auto cycles = append_row(builders, destination_tiles[index], plan.receivers[index], transfer.schedule_offset);
    if (!cycles) return std::unexpected(std::move(cycles).error());
    receiver_cycles.push_back(*cycles);
  }

  // The sender's end leaving 32 bits is this stage's Overflow; a receiver's is
  // reported as the exchange library's own row-offset error.
  const std::optional<std::uint32_t> sender_end = pavo_support::checked_add(transfer.schedule_offset, *sender_cycles);
  if (!sender_end) return std::unexpected(ExchangeLoweringError::Overflow{});

  ScheduledTransferTiming& timing = scratch.timing;
  // timing.end starts at the sender's end and grows to the latest receiver end. For example,
  // offset 100, sender 20 cycles and receivers 30 and 25 give sender_end 120, receiver ends 130
  // and 125, and end 130.
  timing.end = *sender_end;
  timing.sender_end = *sender_end;
  timing.receiver_ends.clear();
  for (const std::uint32_t cycles : receiver_cycles) {
    const std::optional<std::uint32_t> receiver_end = pavo_support::checked_add(transfer.schedule_offset, cycles);
    if (!receiver_end) {
      return std::unexpected(pavo_exchange::ExchangeError::schedule("exchange row offset overflow"));
    }
    timing.receiver_ends.push_back(*receiver_end);
    timing.end = std::max(timing.end, *receiver_end);
  }
  // `horizon` only ever grows, so across calls it holds the latest end of every chunk appended
  // with it.
  horizon = std::max(horizon, timing.end);
  return {};
}

}  // namespace

// Standalone form: each call makes a fresh scratch, and the timing is moved out as the result.
std::expected<ScheduledTransferTiming, ExchangeLoweringError> append_transfer(
    const pavo_exchange::Topology& topology, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::size_t> receive_counts, ScheduledTransfer transfer, std::uint32_t& horizon,
    TileBuilders& builders) {
  TransferScratch scratch;
  if (auto appended =
          append_transfer_to(topology, incoming_bases, receive_counts, transfer, horizon, builders, scratch);
      !appended) {
    return std::unexpected(std::move(appended).error());
  }
  return std::move(scratch.timing);
}

// Table form: the caller's scratch is reused and each endpoint tile is marked active. The timing
// stays in scratch.timing until the next chunk overwrites it.
std::expected<void, ExchangeLoweringError> append_transfer(const pavo_exchange::Topology& topology,
                                                           std::span<const std::uint32_t> incoming_bases,
                                                           std::span<const std::size_t> receive_counts,
                                                           const ScheduledTransfer& transfer, std::uint32_t& horizon,
                                                           TileBuilderTable& builders, TransferScratch& scratch) {
  return append_transfer_to(topology, incoming_bases, receive_counts, transfer, horizon, builders, scratch);
}

}  // namespace pavo_codegen::exchange
