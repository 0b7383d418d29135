// Scheduler diagnostics of one exchange phase. `record` updates per-tile
// pressure and the chunk log in O(destinations); `emit` condenses the record
// in O(tiles log tiles + chunks): the busiest tiles sort by (total words
// descending, availability descending, tile ascending), and the critical
// chain starts from the chunk with the largest end, the one logged last among
// equal ends, and follows each chunk's predecessor on its blocking tile.

#include "pavo_codegen/exchange/phase_diagnostics.hpp"

#include <algorithm>
#include <tuple>

#include "pavo_support/checked.hpp"
#include "pavo_support/diagnostics.hpp"

namespace pavo_codegen::exchange {

namespace {

// Every diagnostics event of this file is emitted under this target.
constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::exchange";
// At most this many tiles are reported, after sorting by busiest first.
constexpr std::size_t BUSIEST_TILES_REPORTED = 8;
// Only this many chunks from the end of the critical chain are reported; the full length is
// reported separately.
constexpr std::size_t CRITICAL_CHAIN_TAIL = 12;

// Adds two counters and requires through pavo_support::expect that the sum fits in T, instead of
// letting it wrap.
template <typename T>
T checked_sum(T left, T right) {
  const std::optional<T> sum = pavo_support::checked_add(left, right);
  pavo_support::expect(sum.has_value(), "exchange diagnostics counter overflow");
  return *sum;
}

// (tile, send_roles, receive_roles, send_words, receive_words, availability,
// encoded_end, final padding)
using BusyTile = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t, std::uint32_t>;
// (log position, source, receiver_count, words, start, end, blocking_tile)
using ChainEntry = std::tuple<std::size_t, std::uint16_t, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint16_t>;

}  // namespace

// One TilePressure per tile of the phase. record and emit index it by tile number, so tile numbers
// must be below tile_count.
PhaseDiagnostics::PhaseDiagnostics(std::uint16_t tile_count) : tiles(tile_count) {}

void PhaseDiagnostics::record(std::uint16_t source, std::span<const std::uint16_t> destinations, std::uint32_t words,
                              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile) {
  // Source and blocking tile are checked here; each destination is checked inside the loop below.
  pavo_support::expect(source < tiles.size() && blocking_tile < tiles.size(),
                       "exchange diagnostics tile outside the phase");
  // The log position of this transfer, which becomes the last_transfer of every tile it touches.
  const std::size_t id = transfers.size();
  // The predecessor is read before this transfer updates any tile's last_transfer. Read
  // afterwards, it would name this transfer itself whenever the blocking tile is one of its
  // endpoints, and the chain walk in emit would never end.
  const std::optional<std::size_t> predecessor = tiles[blocking_tile].last_transfer;

  TilePressure& sender = tiles[source];
  sender.send_roles = checked_sum(sender.send_roles, std::uint32_t{1});
  sender.send_words = checked_sum(sender.send_words, std::uint64_t{words});
  sender.last_transfer = id;
  for (const std::uint16_t destination : destinations) {
    pavo_support::expect(destination < tiles.size(), "exchange diagnostics tile outside the phase");
    TilePressure& receiver = tiles[destination];
    receiver.receive_roles = checked_sum(receiver.receive_roles, std::uint32_t{1});
    receiver.receive_words = checked_sum(receiver.receive_words, std::uint64_t{words});
    receiver.last_transfer = id;
  }

  const std::size_t count = destinations.size();
  // Every destination receives the full word count. For example, 16 words sent to 3 tiles add 16
  // to source_words and 48 to destination_words; the product is checked in 64 bits.
  const std::optional<std::uint64_t> received = pavo_support::checked_mul(std::uint64_t{words}, std::uint64_t{count});
  pavo_support::expect(received.has_value(), "exchange diagnostics counter overflow");
  source_words = checked_sum(source_words, std::uint64_t{words});
  destination_words = checked_sum(destination_words, *received);
  // Only chunks with two or more destinations count as multicast.
  if (count > 1) ++multicast_chunks;
  maximum_fanout = std::max(maximum_fanout, count);
  transfers.push_back({source, count, words, start, end, blocking_tile, predecessor});
}

// Turns the builders into per-tile end cycles, leaving an empty optional for any tile without a
// builder, then delegates to the overload below.
void PhaseDiagnostics::emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
                            std::span<const std::uint32_t> tile_availability, const TileBuilders& builders) const {
  std::vector<std::optional<std::uint32_t>> ends(tiles.size());
  for (const auto& [tile, builder] : builders) {
    // A builder's tile may lie past the phase's tile count; the list grows so that its end cycle
    // is still counted in final padding.
    if (tile >= ends.size()) ends.resize(std::size_t{tile} + 1);
    ends[tile] = builder.event_cycles();
  }
  emit(phase, provenance, horizon, tile_availability, ends);
}

void PhaseDiagnostics::emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
                            std::span<const std::uint32_t> tile_availability,
                            std::span<const std::optional<std::uint32_t>> builder_event_cycles) const {
  // Availability is read by tile index for every tile of the phase, so it must cover them all.
  pavo_support::expect(tile_availability.size() >= tiles.size(), "exchange diagnostics availability per tile");
  const auto total_words = [](const TilePressure& tile) { return checked_sum(tile.send_words, tile.receive_words); };

  std::uint64_t role_word_lower_bound = 0;
  // The largest send-plus-receive word total of any tile. It is reported as the cycle lower bound
  // that the horizon is compared against.
  for (const TilePressure& tile : tiles) role_word_lower_bound = std::max(role_word_lower_bound, total_words(tile));

  std::vector<BusyTile> busiest_tiles;
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    const TilePressure& tile = tiles[index];
    // Tiles that neither sent nor received in this phase are left out of the busiest list.
    if (tile.send_roles == 0 && tile.receive_roles == 0) continue;
    const auto number = static_cast<std::uint16_t>(index);
    // A tile without a builder, or without an end cycle, reports an end of 0.
    const std::uint32_t encoded_end =
        index < builder_event_cycles.size() ? builder_event_cycles[index].value_or(0) : 0;
    busiest_tiles.emplace_back(number, tile.send_roles, tile.receive_roles, tile.send_words, tile.receive_words,
                               tile_availability[index], encoded_end, pavo_support::floor_sub(horizon, encoded_end));
  }
  // Swapping left and right in the first two tuple fields sorts them descending, while the tile
  // number stays ascending. Example: (tile 3, 50 words) comes before (tile 1, 40 words), and at
  // equal words and availability tile 1 comes before tile 3.
  std::sort(busiest_tiles.begin(), busiest_tiles.end(), [&](const BusyTile& left, const BusyTile& right) {
    const std::uint64_t left_words = checked_sum(std::get<3>(left), std::get<4>(left));
    const std::uint64_t right_words = checked_sum(std::get<3>(right), std::get<4>(right));
    return std::tuple(right_words, std::get<5>(right), std::get<0>(left)) <
           std::tuple(left_words, std::get<5>(left), std::get<0>(right));
  });
  if (busiest_tiles.size() > BUSIEST_TILES_REPORTED) busiest_tiles.resize(BUSIEST_TILES_REPORTED);

  std::size_t active_builders = 0;
  std::uint64_t total_final_padding = 0;
  std::uint32_t maximum_final_padding = 0;
  // Only builders that have an end cycle count toward the padding mean and maximum.
  for (const std::optional<std::uint32_t>& end : builder_event_cycles) {
    if (!end) continue;
    ++active_builders;
    const std::uint32_t padding = pavo_support::floor_sub(horizon, *end);
    total_final_padding = checked_sum(total_final_padding, std::uint64_t{padding});
    maximum_final_padding = std::max(maximum_final_padding, padding);
  }

  std::uint64_t maximum_scheduled_wait = 0;
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    // The scheduled wait is how far a tile's availability exceeds the words it handled itself.
    const std::uint64_t wait = pavo_support::floor_sub(std::uint64_t{tile_availability[index]}, total_words(tiles[index]));
    maximum_scheduled_wait = std::max(maximum_scheduled_wait, wait);
  }

  std::vector<std::size_t> chain;
  if (!transfers.empty()) {
    std::size_t critical = 0;
    for (std::size_t index = 1; index < transfers.size(); ++index) {
      // `>=` lets a later transfer replace an equal end, so the last one logged among equal ends
      // wins. Example: ends 5, 9, 9 select position 2.
      if (transfers[index].end >= transfers[critical].end) critical = index;
    }
    // Every predecessor was logged earlier, so the walk ends.
    for (std::optional<std::size_t> link = critical; link; link = transfers[*link].predecessor) chain.push_back(*link);
    std::reverse(chain.begin(), chain.end());
  }
  const std::size_t critical_chain_length = chain.size();
  std::vector<ChainEntry> critical_chain_tail;
  // The start index is the chain length minus at most 12. A chain of 20 reports positions 8
  // through 19; a chain of 5 reports all of them; an empty chain reports nothing.
  for (std::size_t index = chain.size() - std::min(chain.size(), CRITICAL_CHAIN_TAIL); index < chain.size(); ++index) {
    const ScheduledTransferDiagnostic& transfer = transfers[chain[index]];
    critical_chain_tail.emplace_back(chain[index], transfer.source, transfer.receiver_count, transfer.words,
                                     transfer.start, transfer.end, transfer.blocking_tile);
  }

  // With no active builders the mean is 0, which avoids dividing by zero.
  const std::uint64_t mean_final_padding = active_builders == 0 ? 0 : total_final_padding / active_builders;
  const std::uint64_t scheduler_excess = pavo_support::floor_sub(std::uint64_t{horizon}, role_word_lower_bound);

  namespace diag = pavo_support::diag;
  // The lambda captures the locals above by reference and assembles the event's fields from them.
  diag::event(diag::Level::Info, DIAGNOSTICS_TARGET, "exchange scheduler diagnostics", [&] {
    return diag::Fields{
        diag::field("phase", phase),
        diag::debug_field("provenance", provenance),
        diag::field("scheduled_chunks", transfers.size()),
        diag::field("multicast_chunks", multicast_chunks),
        diag::field("maximum_fanout", maximum_fanout),
        diag::field("conflict_slots", conflict_slots),
        diag::field("source_words", source_words),
        diag::field("destination_words", destination_words),
        diag::field("role_word_lower_bound_cycles", role_word_lower_bound),
        diag::field("scheduled_horizon_cycles", horizon),
        diag::field("scheduler_excess_cycles", scheduler_excess),
        diag::field("maximum_scheduled_wait_cycles", maximum_scheduled_wait),
        diag::field("mean_final_padding_cycles", mean_final_padding),
        diag::field("maximum_final_padding_cycles", maximum_final_padding),
        diag::field("critical_chain_length", critical_chain_length),
        diag::debug_field("critical_chain_tail", critical_chain_tail),
        diag::debug_field("busiest_tiles", busiest_tiles),
    };
  });
}

}  // namespace pavo_codegen::exchange
