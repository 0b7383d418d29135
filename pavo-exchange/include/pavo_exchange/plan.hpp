#pragma once
// Point-to-point and multicast plans: the timed rows of one transfer, and the
// operations that fill in what the plans leave open (the sender's physical
// tile in a point-to-point receiver, the data addresses of send and receive
// words). The plans themselves are built by `Topology::point_to_point` and
// `Topology::multicast`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pavo_exchange/error.hpp"
#include "pavo_exchange/words.hpp"

namespace pavo_exchange {

// A point-to-point transfer. `receiver` is a template: the finished receiver
// row shifted right by one word, whose first word holds the patch index, the
// position in the finished row of the mux word that must receive the sender's
// physical tile (see `finalize_point_receiver`).
struct Plan {
  ExchangeRow sender{};
  ExchangeRow receiver{};

  friend bool operator==(const Plan&, const Plan&) = default;
  void write_debug(std::string& out) const;
};

// A multicast transfer: one row per receiver, in the order of the receiver list.
struct MulticastPlan {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
  void write_debug(std::string& out) const;
};

// Finishes a point-to-point receiver template with the sender's physical tile.
// Fails with Schedule("point receiver patch index") when the patch index is 8
// or more, when the tile does not fit the 13-bit mux field, or when the
// indexed word is not a mux (`delay_xpic`) word.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                              std::uint16_t source_physical);

// Writes the source byte address into one send word. Fails with
// Address(byte_address) when the address is not word-aligned, its word number
// exceeds 0x3FFFF, or the word is not a send word; the word is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_instruction(std::uint32_t& instruction,
                                                                        std::uint32_t byte_address);

// Patches the first send word of `row` with `patch_sender_instruction`; a row
// without a send word fails with Address(byte_address).
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(std::span<std::uint32_t> row,
                                                                    std::uint32_t byte_address);

// Writes the destination byte address into the first `delay_pic` word of `row`
// (clearing any placeholder there). Fails with Address(byte_address) when the
// address is not word-aligned, its word number exceeds 0x3FFFF, or the row has
// no receive word; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(std::span<std::uint32_t> row,
                                                                      std::uint32_t byte_address);

// Positions of the send words of `row`, ascending; `send_off` continuations
// are not listed.
[[nodiscard]] std::vector<std::size_t> sender_instruction_offsets(std::span<const std::uint32_t> row);

}  // namespace pavo_exchange
