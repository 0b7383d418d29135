// Exchange row layout of one tile. Two passes over the phases: the first
// forms each phase's sharing key (the row's address-normalised words, the
// word positions at which the row differs from them, and the phase's id when
// the tile has repeat patches in the phase) and counts the phases per key;
// the second places rows at a cursor that only moves forward. Within a phase
// the order is: program row and offsets row (only when its key is new), setup
// values row, repeat-patch values rows. The first phase of a key places the
// shared rows, so ties go to phase order. Cost: linear in the words of the
// tile's rows, times the logarithm of the number of keys for the ordered map
// that compares whole keys.
//
// A filler tile counts nothing: it places the one-word inactive row once and
// every phase calls it.

#include "pavo_codegen/tile/exchange_row_layout.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_codegen/place/align.hpp"
#include "pavo_exchange/row_builder.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::tile {

namespace {

using Error = TileLoweringError;

std::unexpected<Error> overflow() { return std::unexpected<Error>(Error::Overflow{}); }
std::unexpected<Error> missing_row(std::uint16_t tile) {
  return std::unexpected<Error>(Error::MissingExchangeRow{tile});
}

// Which phases may share one program row. Phases of one key differ from the
// normalised words at the same positions, so the offsets row placed with the
// first of them fits every one, and each restores exactly its own words.
struct RowKey {
  std::vector<std::uint32_t> normalized;
  std::vector<std::size_t> differing;  // word positions, ascending
  std::optional<std::uint32_t> phase;  // only for a row with repeat patches

  friend auto operator<=>(const RowKey&, const RowKey&) = default;
};

struct KeyState {
  std::size_t phases = 0;
  std::optional<SharedRow> shared;  // set by the key's first phase in the layout pass
};

using KeyTable = std::map<RowKey, KeyState>;

RowKey row_key(const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> phase) {
  RowKey key{pavo_exchange::normalized_exchange_address_words(words), {}, phase};
  for (std::size_t position = 0; position < words.size(); ++position) {
    if (words[position] != key.normalized[position]) key.differing.push_back(position);
  }
  return key;
}

// The tile's entry of a per-tile list, or null when the list is too short.
template <typename T>
const T* tile_entry(const std::vector<T>& list, std::uint16_t tile) {
  return tile < list.size() ? &list[tile] : nullptr;
}

// Places rows back to back from a word-aligned start.
class Cursor {
 public:
  explicit Cursor(std::uint32_t start) : next_(start) {}

  [[nodiscard]] std::expected<PlacedExchangeRow, Error> place(std::vector<std::uint32_t> words) {
    const auto count = pavo_support::checked_cast<std::uint32_t>(words.size());
    if (!count) return overflow();
    const auto bytes = pavo_support::checked_mul<std::uint32_t>(*count, 4);
    if (!bytes) return overflow();
    const auto end = pavo_support::checked_add(next_, *bytes);
    if (!end) return overflow();
    PlacedExchangeRow row{next_, std::move(words)};
    next_ = *end;
    return row;
  }

  [[nodiscard]] std::uint32_t next() const noexcept { return next_; }

 private:
  std::uint32_t next_;
};

// The byte offsets and actual words of the positions a setup patch restores.
struct SetupList {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> values;
};

std::expected<SetupList, Error> setup_list(const RowKey& key, const std::vector<std::uint32_t>& words) {
  SetupList list;
  list.offsets.reserve(key.differing.size());
  list.values.reserve(key.differing.size());
  for (const std::size_t position : key.differing) {
    const auto word = pavo_support::checked_cast<std::uint32_t>(position);
    const auto offset = word ? pavo_support::checked_mul<std::uint32_t>(*word, 4) : std::nullopt;
    if (!offset) return overflow();
    list.offsets.push_back(*offset);
    list.values.push_back(words[position]);
  }
  return list;
}

std::expected<ExchangeRowLayout, Error> layout_filler_tile(std::span<const exchange::PhysicalExchangePhase> exchanges,
                                                           Cursor cursor) {
  auto row = cursor.place(exchange::inactive_exchange_program());
  if (!row) return std::unexpected(row.error());
  ExchangeRowLayout layout{{}, cursor.next()};
  for (const exchange::PhysicalExchangePhase& phase : exchanges) {
    layout.rows.insert_or_assign(phase.id, PlacedExchange{false, 0, *row, std::nullopt, {}});
  }
  return layout;
}

// The counting pass: every phase's key entry, in phase order.
std::expected<std::vector<KeyTable::iterator>, Error> count_keys(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile, KeyTable& keys) {
  std::vector<KeyTable::iterator> phase_keys;
  phase_keys.reserve(exchanges.size());
  for (const exchange::PhysicalExchangePhase& phase : exchanges) {
    const auto* words = tile_entry(phase.programs, tile);
    const auto* patches = tile_entry(phase.repeat_patches, tile);
    if (words == nullptr || patches == nullptr) return missing_row(tile);
    const std::optional<std::uint32_t> number =
        patches->empty() ? std::nullopt : std::optional<std::uint32_t>(phase.id.index());
    const auto entry = keys.try_emplace(row_key(*words, number)).first;
    ++entry->second.phases;
    phase_keys.push_back(entry);
  }
  return phase_keys;
}

// The layout pass of one phase on a scheduled tile.
std::expected<PlacedExchange, Error> layout_phase(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile,
                                                  const RowKey& key, KeyState& state, Cursor& cursor) {
  if (tile >= phase.active.size()) return missing_row(tile);
  const bool active = phase.active[tile];
  // The counting pass has found the program row and the patch list.
  const std::vector<std::uint32_t>& words = phase.programs[tile];
  const std::vector<exchange::ExchangeRowPatch>& patches = phase.repeat_patches[tile];

  SetupList setup;
  if (state.phases >= 2) {
    auto list = setup_list(key, words);
    if (!list) return std::unexpected(list.error());
    setup = *std::move(list);
  }

  if (!state.shared) {
    auto program = cursor.place(state.phases > 1 ? key.normalized : words);
    if (!program) return std::unexpected(program.error());
    std::optional<PlacedExchangeRow> offsets;
    if (!setup.offsets.empty()) {
      auto placed = cursor.place(setup.offsets);
      if (!placed) return std::unexpected(placed.error());
      offsets = *std::move(placed);
    }
    state.shared = SharedRow{*std::move(program), std::move(offsets)};
  }

  std::optional<ExchangeSetupPatch> setup_patch;
  if (!setup.values.empty()) {
    // Every phase of the key differs at the same positions, so the key's
    // first phase placed the offsets row.
    pavo_support::expect(state.shared->offsets.has_value(), "a shared exchange row has no offsets row");
    auto values = cursor.place(std::move(setup.values));
    if (!values) return std::unexpected(values.error());
    setup_patch = ExchangeSetupPatch{*state.shared->offsets, *std::move(values)};
  }

  std::vector<ExchangePatch> repeat_patches;
  repeat_patches.reserve(patches.size());
  for (const exchange::ExchangeRowPatch& patch : patches) {
    auto values = cursor.place(patch.values);
    if (!values) return std::unexpected(values.error());
    repeat_patches.push_back(ExchangePatch{patch.word_offset, *std::move(values)});
  }

  const std::uint32_t* incoming_base = tile_entry(phase.incoming_bases, tile);
  if (incoming_base == nullptr) return missing_row(tile);
  return PlacedExchange{active, *incoming_base, state.shared->program, std::move(setup_patch),
                        std::move(repeat_patches)};
}

}  // namespace

std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value, std::uint32_t alignment) {
  // The shared checked rounding lives with placement for now.
  const auto aligned = place::align_up(value, alignment);
  if (!aligned) return overflow();
  return *aligned;
}

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile,
    std::uint16_t scheduled_tile_count, std::uint32_t base) {
  const auto start = align_up(base, 4);
  if (!start) return std::unexpected(start.error());
  if (exchanges.empty()) return ExchangeRowLayout{{}, *start};
  if (tile >= scheduled_tile_count) return layout_filler_tile(exchanges, Cursor(*start));

  KeyTable keys;
  const auto phase_keys = count_keys(exchanges, tile, keys);
  if (!phase_keys) return std::unexpected(phase_keys.error());

  Cursor cursor(*start);
  PlacedExchanges rows;
  for (std::size_t position = 0; position < exchanges.size(); ++position) {
    const KeyTable::iterator entry = (*phase_keys)[position];
    auto placed = layout_phase(exchanges[position], tile, entry->first, entry->second, cursor);
    if (!placed) return std::unexpected(placed.error());
    rows.insert_or_assign(exchanges[position].id, *std::move(placed));
  }
  return ExchangeRowLayout{std::move(rows), cursor.next()};
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count) {
  std::uint32_t largest = 0;
  const std::uint16_t scheduled = std::min(execution_tile_count, scheduled_tile_count);
  for (std::uint16_t tile = 0; tile < scheduled; ++tile) {
    const auto layout = layout_exchange_rows(exchanges, tile, scheduled_tile_count, 0);
    if (!layout) return std::unexpected(layout.error());
    largest = std::max(largest, layout->end);
  }
  // Every filler tile has the same table, so one of them measures them all.
  if (execution_tile_count > scheduled_tile_count) {
    const auto layout = layout_exchange_rows(exchanges, scheduled_tile_count, scheduled_tile_count, 0);
    if (!layout) return std::unexpected(layout.error());
    largest = std::max(largest, layout->end);
  }
  return largest;
}

}  // namespace pavo_codegen::tile
