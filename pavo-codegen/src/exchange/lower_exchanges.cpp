// Exchange lowering of every phase of a placed program. Per phase: cut the
// transfers into chunks, coalesce them, derive the receive counts and incoming
// bases, order the chunks into slots, issue them slot by slot (a chunk starts
// at 0 when all its endpoint tiles are idle, else one cycle after the greatest
// availability among them; the blocking tile is the one with that
// availability, the lowest tile number on ties), finish every tile's builder
// and derive the repeat patches of sends from iterated repeat arguments.
// Cost per phase: linear in spans, chunks and program words, plus the slot
// scheduler's O(chunks log chunks).

#include "pavo_codegen/exchange/lower_exchanges.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/phase_diagnostics.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
#include "pavo_codegen/exchange/transfer_assembly.hpp"
#include "pavo_exchange/plan.hpp"
#include "pavo_support/bulk_allocator.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"
#include "phase_chunks.hpp"
#include "tile_builder_table.hpp"
#include "transfer_chunks.hpp"

namespace pavo_codegen::exchange {

namespace diag = pavo_support::diag;

namespace {

struct ErrorDebugWriter {
  std::string& out;

  void operator()(const ExchangeLoweringError::Exchange& error) const {
    pavo_support::write_debug_tuple1(out, "Exchange", error.error);
  }
  void operator()(const ExchangeLoweringError::Storage& error) const {
    pavo_support::write_debug_tuple1(out, "Storage", error.error);
  }
  void operator()(const ExchangeLoweringError::UnplacedShard&) const { out += "UnplacedShard"; }
  void operator()(const ExchangeLoweringError::InvalidDestination&) const { out += "InvalidDestination"; }
  void operator()(const ExchangeLoweringError::UnalignedPayload&) const { out += "UnalignedPayload"; }
  void operator()(const ExchangeLoweringError::SizeMismatch&) const { out += "SizeMismatch"; }
  void operator()(const ExchangeLoweringError::Overflow&) const { out += "Overflow"; }
  void operator()(const ExchangeLoweringError::IncompatibleRepeatRows&) const { out += "IncompatibleRepeatRows"; }
};

}  // namespace

void ExchangeLoweringError::write_debug(std::string& out) const { std::visit(ErrorDebugWriter{out}, value_); }

void write_debug(std::string& out, ExchangeActivityKind kind) {
  out += kind == ExchangeActivityKind::Send ? "Send" : "Receive";
}

namespace {

constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::exchange";
// A phase with more chunks than this reports itself as large.
constexpr std::size_t LARGE_PHASE_CHUNKS = 1000;

// A phase's chunk list and hazard lists are kept for the next phase, so that
// it does not allocate and fault in its own, up to this many bytes each; a
// larger list is freed once its phase is done with it, so that later phases
// do not carry it.
constexpr std::size_t KEPT_SCRATCH_BYTES = std::size_t{64} << 20;

template <typename Scratch>
void keep_or_release(Scratch& scratch) {
  if (scratch.storage_bytes() > KEPT_SCRATCH_BYTES) scratch.release();
}

// Per iterated repeat argument, the shards that feed it, one per iteration.
using RepeatInputs = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// The source shard and source offset of one chunk a tile sent.
using ScheduledSend = std::pair<low::LowShardId, std::uint32_t>;

std::expected<RepeatInputs, ExchangeLoweringError> collect_repeat_inputs(const low::LowProgram& program) {
  RepeatInputs inputs;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& iterated : run.iterated) {
      const auto [entry, inserted] = inputs.try_emplace(iterated.argument, iterated.inputs);
      if (!inserted && entry->second != iterated.inputs) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
      }
    }
  }
  return inputs;
}

// Frees a list's storage, not only its elements.
template <typename T, typename Allocator>
void release(std::vector<T, Allocator>& list) {
  std::vector<T, Allocator>().swap(list);
}

// The largest number of destination entries sharing one (tile, address, words).
std::size_t maximum_identical_destinations(const PhaseChunks& chunks) {
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::size_t> multiplicity;
  std::size_t maximum = 0;
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    for (const ChunkDestination& destination : chunks.destinations(position)) {
      maximum = std::max(maximum, ++multiplicity[{destination.tile, destination.address, chunks[position].words}]);
    }
  }
  return maximum;
}

// Emits "prepared large physical exchange phase" for a phase of many chunks
// or with repeated destination entries. The multiplicity is counted only when
// someone listens.
void report_prepared_phase(low::ExchangePhaseId phase, const PhaseChunks& chunks) {
  if (!diag::enabled(diag::Level::Info, DIAGNOSTICS_TARGET)) return;
  const std::size_t maximum = maximum_identical_destinations(chunks);
  if (chunks.size() <= LARGE_PHASE_CHUNKS && maximum <= 1) return;
  diag::event(diag::Level::Info, DIAGNOSTICS_TARGET, "prepared large physical exchange phase", [&] {
    return diag::Fields{diag::field("phase", phase.index()), diag::field("transfers", chunks.size()),
                        diag::field("maximum_identical_destinations", maximum)};
  });
}

// Emits "finished large physical exchange phase", naming the highest-numbered
// tile among those with the longest program.
void report_finished_phase(low::ExchangePhaseId phase, std::size_t chunk_count,
                           const std::vector<std::vector<std::uint32_t>>& programs, std::uint32_t horizon) {
  if (chunk_count <= LARGE_PHASE_CHUNKS) return;
  diag::event(diag::Level::Info, DIAGNOSTICS_TARGET, "finished large physical exchange phase", [&] {
    std::size_t tile = 0;
    std::size_t row_words = 0;
    for (std::size_t index = 0; index < programs.size(); ++index) {
      if (programs[index].size() >= row_words) {
        tile = index;
        row_words = programs[index].size();
      }
    }
    return diag::Fields{diag::field("phase", phase.index()), diag::field("tile", tile),
                        diag::field("row_words", row_words), diag::field("horizon", horizon)};
  });
}

// Per tile: how many destination entries name it, and its incoming base (the
// address of its only received chunk when that chunk goes to it alone).
struct IncomingChunks {
  std::vector<std::size_t> receive_counts;
  std::vector<std::uint32_t> incoming_bases;
};

IncomingChunks count_incoming(const PhaseChunks& chunks, std::uint16_t tile_count) {
  IncomingChunks incoming{std::vector<std::size_t>(tile_count, 0), std::vector<std::uint32_t>(tile_count, 0)};
  for (const ChunkDestination& destination : chunks.all_destinations()) ++incoming.receive_counts[destination.tile];
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    if (chunks[position].destination_count != 1) continue;
    const ChunkDestination& only = chunks.destinations(position).front();
    if (incoming.receive_counts[only.tile] == 1) incoming.incoming_bases[only.tile] = only.address;
  }
  return incoming;
}

// The per-iteration words of every send of `program` whose chunk came from an
// iterated repeat argument. The k-th send word of the program belongs to the
// k-th chunk the tile sent.
std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> repeat_patches_of(
    std::span<const std::uint32_t> program, std::span<const ScheduledSend> sends, const RepeatInputs& repeat_inputs,
    const place::Placement& placement) {
  const std::vector<std::size_t> send_words = pavo_exchange::sender_instruction_offsets(program);
  if (send_words.size() != sends.size()) return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});

  std::vector<ExchangeRowPatch> patches;
  for (std::size_t send = 0; send < sends.size(); ++send) {
    const auto& [shard, source_offset] = sends[send];
    const auto inputs = repeat_inputs.find(shard);
    if (inputs == repeat_inputs.end()) continue;
    const std::size_t word_index = send_words[send];

    std::vector<std::uint32_t> values;
    values.reserve(inputs->second.size());
    for (const low::LowShardId input : inputs->second) {
      const auto base = placement.shard_addresses.find(input);
      if (base == placement.shard_addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
      const std::optional<std::uint32_t> address = pavo_support::checked_add(base->second, source_offset);
      if (!address) return std::unexpected(ExchangeLoweringError::Overflow{});
      std::uint32_t word = program[word_index];
      if (auto patched = pavo_exchange::patch_sender_instruction(word, *address); !patched) {
        return std::unexpected(std::move(patched).error());
      }
      values.push_back(word);
    }
    if (values.empty() || values.front() != program[word_index]) {
      return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
    }
    const std::optional<std::uint32_t> word_offset = pavo_support::checked_cast<std::uint32_t>(word_index);
    if (!word_offset) return std::unexpected(ExchangeLoweringError::Overflow{});
    patches.push_back(ExchangeRowPatch{*word_offset, std::move(values)});
  }
  return patches;
}

// The room reserved per row in a tile's program. A row adds at most four
// words of its own (its entry and return words are dropped) and a leading
// delay for each delay word's reach of the gap before it, mostly one; the
// sixth word covers the longer gaps of long phases.
constexpr std::size_t PROGRAM_WORDS_PER_ROW = 6;
// Rows take just under five words on average: the room up to five words per
// row is faulted in at once, and the rest only if a program reaches it, so
// that room left unused costs no memory.
constexpr std::size_t PREFAULTED_WORDS_PER_ROW = 5;

// Sizes every tile's activity and send lists for the phase exactly: a send
// per chunk the tile sends, a receive per destination entry naming it; and
// gives every tile's builder room for its rows, so that its program is
// written where it is returned (a longer program still grows). The returned
// lists are written in fresh memory; faulting it in with one call per list,
// rather than a page fault per page as it is first written, takes about an
// eighth off the stage on the largest graphs.
void reserve_per_tile(const PhaseChunks& chunks, std::span<const std::size_t> receive_counts,
                      std::vector<std::vector<ExchangeActivity>>& activities,
                      std::vector<std::vector<ScheduledSend>>& scheduled_sends, TileBuilderTable& builders) {
  std::vector<std::size_t> sends(activities.size(), 0);
  for (std::size_t position = 0; position < chunks.size(); ++position) ++sends[chunks[position].source];
  for (std::size_t tile = 0; tile < activities.size(); ++tile) {
    const std::size_t rows = sends[tile] + receive_counts[tile];
    activities[tile].reserve(rows);
    pavo_support::prefault_for_writing(activities[tile].data(), rows * sizeof(ExchangeActivity));
    scheduled_sends[tile].reserve(sends[tile]);
    if (rows > 0) {
      builders[static_cast<std::uint16_t>(tile)].reserve(PROGRAM_WORDS_PER_ROW * rows + 1,
                                                         PREFAULTED_WORDS_PER_ROW * rows);
    }
  }
}

// Chunks are issued in slot order, which jumps about the tiles: each chunk
// appends to the ends of its endpoint tiles' programs and activity lists,
// lines that have long left the cache since the tile's last chunk. The ends
// of the chunk this many places ahead are fetched in advance, so that those
// misses overlap the work between. Nothing else depends on it.
constexpr std::size_t PREFETCH_DISTANCE = 4;

void prefetch_ends(std::uint16_t tile, TileBuilderTable& builders,
                   const std::vector<std::vector<ExchangeActivity>>& activities) {
  const std::vector<std::uint32_t>& words = builders[tile].words();
  __builtin_prefetch(words.data() + words.size());
  __builtin_prefetch(activities[tile].data() + activities[tile].size());
}

// The tile among the chunk's endpoints with the greatest availability (the
// lowest tile number on ties), and that availability.
std::pair<std::uint16_t, std::uint32_t> blocking_tile(const EndpointTiles& tiles,
                                                      std::span<const std::uint32_t> availability) {
  std::uint16_t blocking = *tiles.begin();
  std::uint32_t latest = availability[blocking];
  for (const std::uint16_t tile : tiles) {
    if (availability[tile] > latest || (availability[tile] == latest && tile < blocking)) {
      blocking = tile;
      latest = availability[tile];
    }
  }
  return {blocking, latest};
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> lower_phase(
    const low::LowProgram& program, const place::Placement& placement, const pavo_exchange::Topology& topology,
    const ExchangeLoweringOptions& options, const RepeatInputs& repeat_inputs, const low::ExchangePhase& phase,
    TileBuilderTable& builders, PhaseChunks& chunks, HazardScratch& hazard_scratch) {
  const std::uint16_t tile_count = program.tile_count;
  builders.start_phase();
  std::uint32_t horizon = 0;
  std::vector<std::uint32_t> availability(tile_count, 0);
  std::vector<std::vector<ExchangeActivity>> activities(tile_count);
  std::vector<std::vector<ScheduledSend>> scheduled_sends(tile_count);
  std::optional<PhaseDiagnostics> diagnostics;
  if (options.diagnostics) diagnostics.emplace(tile_count);

  // The chunks are coalesced as they are cut, so the phase never holds its
  // uncoalesced chunk list. The list keeps its storage from the phase before.
  chunks.clear();
  for (const low::LogicalExchange& transfer : phase.transfers) {
    if (auto appended = append_transfer_chunks(program, placement, transfer, chunks); !appended) {
      return std::unexpected(std::move(appended).error());
    }
  }

  const IncomingChunks incoming = count_incoming(chunks, tile_count);
  report_prepared_phase(phase.id, chunks);
  reserve_per_tile(chunks, incoming.receive_counts, activities, scheduled_sends, builders);

  SlotSchedule slots = schedule_slot_order(chunks, tile_count, hazard_scratch);
  keep_or_release(hazard_scratch);
  if (diagnostics) diagnostics->conflict_slots = slots.slot_count();

  std::vector<std::uint16_t> destination_tiles;
  TransferScratch transfer_scratch;
  // Slot by slot, each slot's chunks in the order they were placed.
  for (std::size_t issued = 0; issued < slots.positions.size(); ++issued) {
    if (issued + PREFETCH_DISTANCE < slots.positions.size()) {
      const std::size_t ahead = slots.positions[issued + PREFETCH_DISTANCE];
      prefetch_ends(chunks[ahead].source, builders, activities);
      for (const ChunkDestination& destination : chunks.destinations(ahead)) {
        prefetch_ends(destination.tile, builders, activities);
      }
    }
    const std::size_t position = slots.positions[issued];
    const ChunkRecord& chunk = chunks[position];
    const std::span<const ChunkDestination> destinations = chunks.destinations(position);
    const EndpointTiles tiles = chunks.tiles(position);
    const auto [blocking, latest] = blocking_tile(tiles, availability);
    std::uint32_t start = 0;
    if (latest != 0) {
      const std::optional<std::uint32_t> after = pavo_support::checked_add(latest, std::uint32_t{1});
      if (!after) return std::unexpected(ExchangeLoweringError::Overflow{});
      start = *after;
    }

    auto appended =
        append_transfer(topology, incoming.incoming_bases, incoming.receive_counts,
                        ScheduledTransfer{chunk.source, destinations, chunk.source_address, chunk.words, start},
                        horizon, builders, transfer_scratch);
    if (!appended) return std::unexpected(std::move(appended).error());
    const ScheduledTransferTiming* const timing = &transfer_scratch.timing;

    scheduled_sends[chunk.source].emplace_back(chunk.source_shard, chunk.source_offset);
    activities[chunk.source].push_back({ExchangeActivityKind::Send, start, timing->sender_end});
    for (std::size_t index = 0; index < destinations.size(); ++index) {
      activities[destinations[index].tile].push_back(
          {ExchangeActivityKind::Receive, start, timing->receiver_ends[index]});
    }
    if (diagnostics) {
      destination_tiles.clear();
      for (const ChunkDestination& destination : destinations) destination_tiles.push_back(destination.tile);
      diagnostics->record(chunk.source, destination_tiles, chunk.words, start, timing->end, blocking);
    }
    for (const std::uint16_t tile : tiles) availability[tile] = timing->end;
  }

  if (diagnostics) {
    diagnostics->emit(phase.id.index(), phase.provenance, horizon, availability, builders.event_cycles());
  }
  // Only the results are needed from here: release the slots (and a large
  // chunk list) before the programs are finished.
  const std::size_t chunk_count = chunks.size();
  keep_or_release(chunks);
  release(slots.positions);
  release(slots.starts);

  PhysicalExchangePhase result{phase.id,
                               std::vector<bool>(tile_count, false),
                               std::vector<std::vector<std::uint32_t>>(tile_count),
                               incoming.incoming_bases,
                               std::vector<std::uint32_t>(tile_count, 0),
                               horizon,
                               std::move(activities),
                               std::vector<std::vector<ExchangeRowPatch>>(tile_count)};
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    if (!builders.active(tile)) {
      result.programs[tile] = inactive_exchange_program();
      continue;
    }
    result.active[tile] = true;
    result.tile_event_cycles[tile] = builders[tile].event_cycles();
    // The program is returned in the storage it was written in, unless more
    // than a quarter of that storage went unused (a tile of short rows, or one
    // that outgrew its room): such a program is copied to its own size.
    std::vector<std::uint32_t>& finished = result.programs[tile];
    finished = std::move(builders[tile]).finish_in_place();
    if (finished.capacity() - finished.size() > finished.size() / 4) finished.shrink_to_fit();
  }

  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    auto patches = repeat_patches_of(result.programs[tile], scheduled_sends[tile], repeat_inputs, placement);
    if (!patches) return std::unexpected(std::move(patches).error());
    result.repeat_patches[tile] = std::move(*patches);
    result.activities[tile].shrink_to_fit();
  }

  report_finished_phase(phase.id, chunk_count, result.programs, horizon);
  return result;
}

}  // namespace

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const pavo_exchange::Topology& topology,
    ExchangeLoweringOptions options) {
  return lower_static_exchanges(program, placement, topology, options);
}

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_static_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const pavo_exchange::Topology& topology,
    ExchangeLoweringOptions options) {
  const auto repeat_inputs = collect_repeat_inputs(program);
  if (!repeat_inputs) return std::unexpected(repeat_inputs.error());

  std::vector<PhysicalExchangePhase> phases;
  phases.reserve(program.exchange_phases.size());
  // Storage that one phase fills and the next reuses.
  TileBuilderTable builders(program.tile_count);
  PhaseChunks chunks;
  HazardScratch hazard_scratch;
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    auto lowered =
        lower_phase(program, placement, topology, options, *repeat_inputs, phase, builders, chunks, hazard_scratch);
    if (!lowered) return std::unexpected(std::move(lowered).error());
    phases.push_back(std::move(*lowered));
  }
  return phases;
}

}  // namespace pavo_codegen::exchange
