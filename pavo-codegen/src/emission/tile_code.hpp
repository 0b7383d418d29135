#pragma once
// The buffer into which emission writes one tile's code, and the small helpers
// that every part of emission shares.
//
// Each operation appends one instruction, or a short fixed sequence, built by
// the checked encoders of pavo_exchange. A refused operand comes back as
// `CodegenError::Exchange` holding the encoder's error unchanged, and nothing
// is appended for that operation.
//
// Register roles of emitted code:
//   m0        scratch: jump target, counters and repeat pointers while updated
//   m2        output address of a compute call; first routine argument
//   m3 to m9  compute inputs then scalar arguments; m3 to m5 further routine arguments
//   m7        return register of the worker-barrier call
//   m8        the value written to special registers 0xA4 and 0xA6
//   m9        return register of host-phase and exchange-patch routine calls
//   m10       return register of compute, exchange-row, cycle-sample and copy calls;
//             every exchange row ends with 0x43A00000, the branch to m10
//   m11       stack pointer; invocation and repeat frames lie below it
//   m15       zero: the index register of every load and store; never written
// No other register is written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pavo_codegen/codegen_error.hpp"
#include "pavo_codegen/tile_program.hpp"

namespace pavo_codegen::emission {

using Status = std::expected<void, CodegenError>;

// Register numbers by role.
inline constexpr std::uint8_t M0 = 0;
inline constexpr std::uint8_t M2 = 2;
inline constexpr std::uint8_t M3 = 3;
inline constexpr std::uint8_t M4 = 4;
inline constexpr std::uint8_t M5 = 5;
inline constexpr std::uint8_t M7 = 7;
inline constexpr std::uint8_t M8 = 8;
inline constexpr std::uint8_t M9 = 9;
inline constexpr std::uint8_t M10 = 10;
inline constexpr std::uint8_t M11 = 11;
inline constexpr std::uint8_t M15 = 15;

class TileCode {
 public:
  // Appends `instruction` unchanged.
  void instruction(std::uint32_t word) { words_.push_back(word); }

  // Sets `reg` to `immediate`: one setzi word below 0x100000; else setzi of
  // the top 20 bits, a shift left by 12 and an add of the low 12 bits.
  Status setzi(std::uint8_t reg, std::uint32_t immediate);
  // Writes `reg` to special register `special`.
  Status put_special(std::uint8_t special, std::uint8_t reg);
  // destination = source + immediate (16-bit signed).
  Status add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
  // reg += immediate, in add words of at most 0x7FFF each; nothing for 0.
  Status add_unsigned(std::uint8_t reg, std::uint32_t immediate);
  // Branch to `target` when `reg` is zero.
  Status brz(std::uint8_t reg, std::uint32_t target);
  // Call `target`, the return address in `return_register`.
  Status call(std::uint32_t target, std::uint8_t return_register);
  // m0 = target, then branch to m0.
  Status jump(std::uint32_t target);
  // destination = word `offset` at base + delta.
  Status ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  // word `offset` at base + delta = source.
  Status st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);

  // The code address of the next word when the first word lies at `base`:
  // "generated code exceeds u32", "generated code size overflow" or
  // "generated code address overflow" when it cannot be told in 32 bits.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

  // Overwrites the word appended at `index`, for a back-patched branch.
  void overwrite(std::size_t index, std::uint32_t word);

  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }

 private:
  std::vector<std::uint32_t> words_;
};

// `CodegenError::Invalid` with `message`, ready to return from any operation.
[[nodiscard]] std::unexpected<CodegenError> invalid(std::string message);

// The address of runtime routine `name`, or "missing runtime symbol {name}".
[[nodiscard]] std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols, std::string_view name);

// The countdown at the end of a loop whose counter is word 0 of the frame at
// m11: load it, subtract 1, store it back, branch past the loop when it
// reaches zero and otherwise jump back to `loop_start`. The exit branch is
// written as a placeholder and back-patched to the word after the jump, so
// the caller appends the frame's release next.
[[nodiscard]] Status emit_countdown(TileCode& code, std::uint32_t code_address, std::uint32_t loop_start);

// One cycle sample at `address`: m2 = address, then a call of
// "pavo_stack_static_sample_cycle" with return register m10.
[[nodiscard]] Status emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address);

}  // namespace pavo_codegen::emission
