#pragma once
// Exchange instruction words: the timed word formats of the fabric, the two
// words that frame every exchange row, word classification and the unchecked
// word builders used inside the library.
//
// Every instruction is one unsigned 32-bit word; bit 0 is the least
// significant. The timed words are told apart by their top bits:
//
//   delay       word & 0xFFF80000 == 0x40A00000   cycles in bits 0-18
//   delay_pic   word & 0xFC000000 == 0x60000000   a: 19-25, b: 18, c: 0-17 (receive word address)
//   delay_xpic  word & 0xFC000000 == 0x64000000   a: 14-25, b: 13, c: 0-12 (physical tile the mux selects)
//   send_off    word & 0xF8000000 == 0x70000000   count-1 bits 0-5 in 21-26, bits 6-11 in 14-19;
//                                                  base word 3-13; direction 0-2
//   send        word & 0xF8000000 == 0x78000000   count-1: 21-26; base word: 3-20; direction: 0-2
//
// Any other word is untimed.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pavo_exchange {

// Begins every row that the plans assemble; merged per-tile programs never
// hold it (emission writes it ahead of each active exchange call).
inline constexpr std::uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;

// Ends every row and every per-tile exchange program: the register branch to
// register 10. A tile without a transfer in a phase runs only this word.
inline constexpr std::uint32_t ROW_RETURN_INSTRUCTION = 0x43A00000;

// The mux tile field of a neutral teardown: a number no physical tile takes.
inline constexpr std::uint32_t NEUTRAL_MUX_TILE = 0x640;

// An exchange row: the entry word, timed words, the return word, zeros.
inline constexpr std::size_t EXCHANGE_ROW_WORDS = 9;
using ExchangeRow = std::array<std::uint32_t, EXCHANGE_ROW_WORDS>;

enum class WordClass { Delay, DelayPic, DelayXpic, SendOff, Send, Untimed };

[[nodiscard]] constexpr bool is_delay_word(std::uint32_t word) noexcept {
  return (word & 0xFFF80000u) == 0x40A00000u;
}
[[nodiscard]] constexpr bool is_delay_pic_word(std::uint32_t word) noexcept {
  return (word & 0xFC000000u) == 0x60000000u;
}
[[nodiscard]] constexpr bool is_delay_xpic_word(std::uint32_t word) noexcept {
  return (word & 0xFC000000u) == 0x64000000u;
}
[[nodiscard]] constexpr bool is_send_off_word(std::uint32_t word) noexcept {
  return (word & 0xF8000000u) == 0x70000000u;
}
[[nodiscard]] constexpr bool is_send_word(std::uint32_t word) noexcept {
  return (word & 0xF8000000u) == 0x78000000u;
}

[[nodiscard]] constexpr WordClass classify_word(std::uint32_t word) noexcept {
  if (is_delay_word(word)) return WordClass::Delay;
  if (is_delay_pic_word(word)) return WordClass::DelayPic;
  if (is_delay_xpic_word(word)) return WordClass::DelayXpic;
  if (is_send_off_word(word)) return WordClass::SendOff;
  if (is_send_word(word)) return WordClass::Send;
  return WordClass::Untimed;
}

// Unchecked builders: they mask their operands into place and never fail;
// callers keep the operands in range.

// Branch to register; the register is not masked.
[[nodiscard]] constexpr std::uint32_t br_m(std::uint8_t reg) noexcept {
  return 0x43000000u | (static_cast<std::uint32_t>(reg) << 20);
}

// Set zero-extended immediate; neither operand is masked.
[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return 0x19000000u | (static_cast<std::uint32_t>(reg) << 20) | immediate;
}

// Waits `cycles` + 1 cycles; a count above 0x7FFFF is cut to its low 19 bits.
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) noexcept {
  return 0x40A00000u | (cycles & 0x7FFFFu);
}

// Timed receive into word address `c`; advances `a` + 1 cycles.
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x60000000u | ((a << 19) & 0x3F80000u) | ((b << 18) & 0x40000u) | (c & 0x3FFFFu);
}

// Timed mux setting selecting physical tile `c`; advances `a` + 1 cycles.
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x64000000u | ((a << 14) & 0x3FFC000u) | ((b << 13) & 0x2000u) | (c & 0x1FFFu);
}

// Send continuation carrying `count_minus_one` + 1 further words.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                               std::uint32_t base_word) noexcept {
  return 0x70000000u | ((count_minus_one << 21) & 0x7E00000u) | (((count_minus_one >> 6) << 14) & 0xFC000u) |
         ((base_word << 3) & 0x3FF8u) | (direction & 7u);
}

}  // namespace pavo_exchange
