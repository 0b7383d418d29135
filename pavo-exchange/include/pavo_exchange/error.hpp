#pragma once
// The exchange library's one error enumeration. It has no display text: its
// only text form is the structural one, e.g. `Tile(1472)`, `DuplicateTile`,
// `Schedule("sender delay")` or `PlanOffsetRange { cycles: 1, maximum: 2 }`.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_exchange {

class ExchangeError {
 public:
  // A logical tile number that the topology does not hold.
  struct Tile {
    std::uint16_t tile = 0;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  // A point-to-point transfer whose sender and receiver are the same tile.
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  // A transfer word count outside 1 to MAX_TRANSFER_WORDS (4148).
  struct Count {
    std::uint32_t count = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };
  // A multicast receiver list that is empty, repeats a tile, names the sender
  // or names a tile that the topology does not hold.
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  // The operand or scheduling rule that failed. Owned, so a caller may build
  // one from a formatted text.
  struct Schedule {
    std::string message;
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  // Produced by no operation of this library; kept for its callers.
  struct PlanOffsetRange {
    std::uint32_t cycles = 0;
    std::uint32_t maximum = 0;
    PAVO_RECORD(PlanOffsetRange, cycles, maximum)
  };
  // A byte address that a send or receive word cannot hold, or a row without
  // the word to patch; carries the offending byte address.
  struct Address {
    std::uint32_t byte_address = 0;
    friend bool operator==(const Address&, const Address&) = default;
  };
  // Produced by no operation of this library; kept for its callers.
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  // Implicit, so that `std::unexpected(ExchangeError::Tile{n})` converts to any result.
  PAVO_SUM_TYPE(ExchangeError, Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange, Address,
                HostPacket)

  // The error `Schedule(message)`.
  [[nodiscard]] static ExchangeError schedule(std::string_view message) {
    return ExchangeError(Schedule{std::string(message)});
  }

  void write_debug(std::string& out) const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

}  // namespace pavo_exchange
