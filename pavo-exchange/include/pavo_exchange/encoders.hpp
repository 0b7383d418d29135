#pragma once
// Checked encoders: each builds one instruction word, or refuses an operand
// out of range with `ExchangeError::Schedule` and a fixed message. The send
// encoder is the only constructor of send words.

#include <cstdint>
#include <expected>

#include "pavo_exchange/error.hpp"

namespace pavo_exchange {

using WordResult = std::expected<std::uint32_t, ExchangeError>;

// Send of `count_minus_one` + 1 words from word address `base_word`.
// "send instruction operand" unless count_minus_one <= 63, direction <= 7, base_word <= 0x3FFFF.
[[nodiscard]] WordResult encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word);

// "branch register" unless reg < 16.
[[nodiscard]] WordResult encode_br_m(std::uint8_t reg);

// "setzi operand" unless reg < 16 and immediate < 0x100000.
[[nodiscard]] WordResult encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);

// "put source register" unless reg < 16; any special register number.
[[nodiscard]] WordResult encode_put_special_m(std::uint8_t special, std::uint8_t reg);

// Checks the immediate first: "add immediate operand" unless it fits 16 signed
// bits, then "add register operand" unless both registers are below 16.
[[nodiscard]] WordResult encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                std::int32_t immediate);

// "brz operand" unless reg < 16 and target_address is a multiple of 4 below 0x200000.
[[nodiscard]] WordResult encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address);

// "shift-left operand" unless both registers < 16 and immediate < 0x1000.
[[nodiscard]] WordResult encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                std::uint16_t immediate);

// "call operand" unless return_register < 16 and target_address is a multiple of 4 below 0x200000.
[[nodiscard]] WordResult encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address);

// "ld32 operand" unless the three registers are < 16 and word_offset < 0x1000.
[[nodiscard]] WordResult encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                                 std::uint16_t word_offset);

// "st32 operand" unless the three registers are < 16 and word_offset < 0x1000.
[[nodiscard]] WordResult encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                                 std::uint16_t word_offset);

}  // namespace pavo_exchange
