#pragma once
// Tile numbering and timing of the exchange fabric.
//
// The compiler numbers tiles logically, 0 to tile count - 1; the fabric
// addresses them by physical ids whose bits give a tile's place on the chip:
// lane = bits 0-1, column slot = bits 2-5 (bit 5 picks the mirrored half),
// row = bits 6-10. Every timing rule is written in physical ids.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_exchange/error.hpp"
#include "pavo_exchange/plan.hpp"
#include "pavo_support/error.hpp"

namespace pavo_exchange {

// Tiles of the card model.
inline constexpr std::uint16_t K480_TILE_COUNT = 1472;

// The most words one transfer carries (and the largest count whose rows fit
// their fields): 16,592 bytes. The one definition of the limit; the compiler's
// exchange chunking cuts transfers at it.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

// The card model's physical id of a logical tile (meaningful for 0 to 1471).
[[nodiscard]] std::uint16_t k480_logical_to_physical(std::uint16_t logical) noexcept;

// The map from logical to physical tile numbers of one card model. A default
// topology holds no tile; `k480` builds the card model's map, whose physical
// ids all fit the fields of the rows the plans assemble.
class Topology {
 public:
  Topology() = default;

  [[nodiscard]] static Topology k480();

  // The physical id of `logical`, or Tile(logical) when the map does not hold it.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // Physical ids indexed by logical tile number.
  [[nodiscard]] const std::vector<std::uint16_t>& logical_to_physical() const noexcept {
    return logical_to_physical_;
  }
  [[nodiscard]] std::size_t tile_count() const noexcept { return logical_to_physical_.size(); }

  // The timed rows that move `count` words from one tile to another. Checks,
  // in order: Count, DuplicateTile, Tile (sender, then receiver),
  // Schedule("sender delay"). Emits one DEBUG event when it succeeds.
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                std::uint16_t receiver_logical,
                                                                std::uint32_t count) const;

  // The timed rows that move `count` words from one tile to every receiver,
  // the send starting `schedule_offset` cycles after the earliest moment the
  // receivers allow. Checks, in order: Count, Tile (sender), ReceiverSet,
  // Schedule("multicast start cycle"), then per receiver
  // Schedule("multicast receive cycle"). Emits one DEBUG event when it succeeds.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
      std::uint32_t schedule_offset) const;
  // multicast's plan written into `plan`, whose receiver list keeps its
  // storage from one call to the next; the same checks and errors. On failure
  // `plan` holds anything.
  [[nodiscard]] std::expected<void, ExchangeError> multicast_into(std::uint16_t sender_logical,
                                                                  std::span<const std::uint16_t> receiver_logical,
                                                                  std::uint32_t count, std::uint32_t schedule_offset,
                                                                  MulticastPlan& plan) const;

  friend bool operator==(const Topology&, const Topology&) = default;
  void write_debug(std::string& out) const;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

// Signed route displacement from physical tile `source` to `destination`.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept;

// Send direction from `source` to `destination`: 1 when the displacement is
// at least 1, else 2. (Direction 3, a multicast to several receivers, is
// chosen by the multicast plan.)
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// Signed cycles between the sender's send and the moment the receiver's mux
// must select it; between -78 and 112 on the card model.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

// Succeeds when 1 <= count <= MAX_TRANSFER_WORDS, else fails with Count(count).
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

}  // namespace pavo_exchange
