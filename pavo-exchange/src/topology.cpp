#include "pavo_exchange/topology.hpp"

#include <cstdlib>

#include "pavo_support/debug_text.hpp"

namespace pavo_exchange {

namespace {

// Bit fields of a physical tile id, as the timing rules read them.
struct PhysicalTile {
  std::int32_t id;

  // Place in the group of four.
  [[nodiscard]] std::int32_t lane() const { return id & 3; }
  // Column slot, 0 to 15.
  [[nodiscard]] std::int32_t raw() const { return (id >> 2) & 15; }
  // Which mirrored half of the row.
  [[nodiscard]] std::int32_t half() const { return raw() >> 3; }
  // Column slot within its half, mirrored in the upper half.
  [[nodiscard]] std::int32_t column() const { return raw() <= 7 ? raw() : raw() ^ 15; }
  // Column slot within its half, unmirrored.
  [[nodiscard]] std::int32_t low() const { return (id >> 2) & 7; }
  [[nodiscard]] std::int32_t row() const { return (id >> 6) & 31; }
  // Distance of the column from the row's edge, in units of a quarter slot.
  [[nodiscard]] std::int32_t edge() const { return raw() > 7 ? (4 * raw()) ^ 0x3C : 4 * raw(); }
};

// Only the low 11 bits take part in the timing rules; masking keeps the
// signed arithmetic in range for any id.
PhysicalTile tile_bits(std::uint32_t id) { return PhysicalTile{static_cast<std::int32_t>(id & 0x7FFu)}; }

}  // namespace

std::uint16_t k480_logical_to_physical(std::uint16_t logical) noexcept {
  const std::uint32_t pair = logical >> 1;
  const std::uint32_t lane = logical & 1u;
  const std::uint32_t block = pair / 23;
  std::uint32_t row = pair % 23;
  if (block % 2 == 1) row = 22 - row;
  const std::uint32_t column = (block >> 1) * 4 + (block & 1u);
  // At most 22 * 64 + 712 * 4 + 1 + 2 for any 16-bit input: no wrap-around.
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

Topology Topology::k480() {
  std::vector<std::uint16_t> map;
  map.reserve(K480_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < K480_TILE_COUNT; ++logical) {
    map.push_back(k480_logical_to_physical(logical));
  }
  return Topology(std::move(map));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::Tile{logical});
  return logical_to_physical_[logical];
}

void Topology::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Topology").field("logical_to_physical", logical_to_physical_).finish();
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const PhysicalTile s = tile_bits(source);
  const PhysicalTile d = tile_bits(destination);
  const std::int32_t source_mux = s.column() + (s.half() ^ (s.id & 1));
  const std::int32_t base = (d.column() - source_mux) * 6;
  std::int32_t offset = 0;
  if (d.lane() >= 2) {
    offset = d.half() == (d.id & 1) ? 2 : 4;
  } else {
    offset = d.half() == d.lane() ? 1 : 5;
  }
  return base + offset;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const PhysicalTile s = tile_bits(source);
  const PhysicalTile d = tile_bits(destination);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t sub_slot = (s.id >> 3) & 3;
  const std::int32_t local = 8 * s.half() + sub_slot;
  const std::int32_t crossing = local - d.raw() + (sub_slot ^ 3);
  const std::int32_t turn = s.half() == d.half() ? s.low() + 1 : 16 - s.low();
  const std::int32_t group_delta = 2 * (s.row() - d.row());
  return crossing + s.edge() + turn - d.edge() + group_delta + std::abs(displacement) - 34;
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::Count{count});
  return {};
}

}  // namespace pavo_exchange
