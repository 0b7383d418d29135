/*
 * Checked instruction encoders: each tests its operands against their field widths and either
 * returns the packed 32-bit word or fails with Schedule and a message naming the rejected operand.
 * Unlike the builders in words.hpp, nothing out of range is masked away. The branch and setzi
 * formats reuse those builders once checked; the other formats pack their fields here.
 */
#include "pavo_exchange/encoders.hpp"
#include "pavo_exchange/words.hpp"

namespace pavo_exchange {

namespace {

// Register operands name one of 16 registers, so each fills a four-bit field.
constexpr bool is_register(std::uint8_t reg) noexcept { return reg < 16; }

// Branch and call targets: word-aligned byte addresses whose word number fits 19 bits.
constexpr bool is_code_target(std::uint32_t address) noexcept { return address % 4 == 0 && address < 0x200000u; }

// Shifts a register number into place without masking; every caller checks the register first, so
// it covers only its four bits.
constexpr std::uint32_t field(std::uint8_t value, unsigned shift) noexcept {
  return static_cast<std::uint32_t>(value) << shift;
}

std::unexpected<ExchangeError> refuse(std::string_view message) {
  return std::unexpected(ExchangeError::schedule(message));
}

}  // namespace

// Fields: count-1 in bits 21-26 (at most 63, so 64 words), base word in bits 3-20, direction in
// bits 0-2. Example: count_minus_one 63, direction 1, base 0 give 0x7FE00001.
WordResult encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu) return refuse("send instruction operand");
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

WordResult encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) return refuse("branch register");
  return br_m(reg);
}

// The 20-bit immediate limit keeps it below the register field at bit 20, which setzi_m does not
// mask.
WordResult encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!is_register(reg) || immediate >= 0x100000u) return refuse("setzi operand");
  return setzi_m(reg, immediate);
}

// Only the register is checked; `special` is ORed into the low bits as given.
WordResult encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) return refuse("put source register");
  return 0x43008000u | field(reg, 20) | special;
}

// The immediate is checked before the registers, so a call with both out of range reports the
// immediate. Its two's-complement low 16 bits are stored: -1 becomes 0xFFFF.
WordResult encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) return refuse("add immediate operand");
  if (!is_register(destination) || !is_register(source)) return refuse("add register operand");
  const auto low_bits = static_cast<std::uint32_t>(static_cast<std::uint16_t>(immediate));
  return 0x22000000u | field(source, 20) | field(destination, 16) | low_bits;
}

// The target is stored as its word number: byte address 0x40 puts 0x10 in the low bits.
WordResult encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!is_register(reg) || !is_code_target(target_address)) return refuse("brz operand");
  return 0x13000000u | field(reg, 20) | (target_address / 4);
}

WordResult encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) {
  if (!is_register(destination) || !is_register(source) || immediate >= 0x1000u) return refuse("shift-left operand");
  return 0x4200A000u | field(source, 20) | field(destination, 16) | immediate;
}

WordResult encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) {
  if (!is_register(return_register) || !is_code_target(target_address)) return refuse("call operand");
  return 0x18000000u | field(return_register, 20) | (target_address / 4);
}

// Layout: base in bits 20-23, destination 16-19, delta 12-15, 12-bit word offset 0-11; st32 uses
// the same layout with the source in place of the destination.
WordResult encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                   std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) || word_offset >= 0x1000u) {
    return refuse("ld32 operand");
  }
  return 0x01000000u | field(base, 20) | field(destination, 16) | field(delta, 12) | word_offset;
}

WordResult encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                   std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= 0x1000u) {
    return refuse("st32 operand");
  }
  return 0x4F000000u | field(base, 20) | field(source, 16) | field(delta, 12) | word_offset;
}

}  // namespace pavo_exchange
