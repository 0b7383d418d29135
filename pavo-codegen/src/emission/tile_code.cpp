// The tile code buffer: every instruction goes through the checked encoders of
// pavo_exchange, and an operation appends its words only once all of them are
// encoded, so a refusal leaves the buffer as it was.

#include "tile_code.hpp"

#include <utility>

#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_exchange/encoders.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::emission {

namespace {

// The largest step of one add word in `add_unsigned`.
constexpr std::uint32_t kAddStep = 0x7FFF;

}  // namespace

// Values below 0x100000 take one setzi word. Larger ones take three words, so callers cannot
// assume a fixed length for a load; the repeat loop's length depends on its count only through
// this.
Status TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  if (immediate < 0x100000u) {
    const auto word = pavo_exchange::encode_setzi_m(reg, immediate);
    if (!word) return std::unexpected(CodegenError(word.error()));
    words_.push_back(*word);
    return {};
  }
  // The top 20 bits, shifted into place, then the low 12 bits added: every
  // operand is within its encoder's limits, so only the register can fail.
  const auto high = pavo_exchange::encode_setzi_m(reg, immediate >> 12);
  if (!high) return std::unexpected(CodegenError(high.error()));
  const auto shift = pavo_exchange::encode_shl_m_immediate(reg, reg, 12);
  if (!shift) return std::unexpected(CodegenError(shift.error()));
  const auto low = pavo_exchange::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(immediate & 0xFFFu));
  if (!low) return std::unexpected(CodegenError(low.error()));
  // Example 0x12345678: setzi 0x12345, shift to 0x12345000, add 0x678. The three words are
  // inserted together only after all three encodings succeed, so a refusal at any stage leaves
  // words_ unchanged.
  words_.insert(words_.end(), {*high, *shift, *low});
  return {};
}

Status TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  const auto word = pavo_exchange::encode_put_special_m(special, reg);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

// The encoder alone enforces the signed 16-bit range. The repeat frame carves with a negative
// immediate and releases with the positive one, so both must pass here.
Status TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  const auto word = pavo_exchange::encode_add_m_immediate(destination, source, immediate);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

// Example 70000: 70000 / 0x7FFF = 2 whole steps (65534) and remainder 4466. That gives two
// identical 0x7FFF words then one 4466 word. Each distinct word is encoded once before anything is
// appended, and the word count grows with the immediate.
Status TileCode::add_unsigned(std::uint8_t reg, std::uint32_t immediate) {
  // Whole steps of 0x7FFF, then the remainder: at most two distinct words.
  const std::uint32_t full_steps = immediate / kAddStep;
  const std::uint32_t remainder = immediate % kAddStep;
  std::uint32_t full_word = 0;
  std::uint32_t remainder_word = 0;
  if (full_steps > 0) {
    const auto word = pavo_exchange::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(kAddStep));
    if (!word) return std::unexpected(CodegenError(word.error()));
    full_word = *word;
  }
  if (remainder > 0) {
    const auto word = pavo_exchange::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(remainder));
    if (!word) return std::unexpected(CodegenError(word.error()));
    remainder_word = *word;
  }
  // Inserting zero copies when full_steps is 0 means the unset full_word is never appended.
  words_.insert(words_.end(), full_steps, full_word);
  if (remainder > 0) words_.push_back(remainder_word);
  return {};
}

Status TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  const auto word = pavo_exchange::encode_brz_m_immediate(reg, target);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

// The encoder takes the return register first, the reverse of this method's parameter order.
Status TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  const auto word = pavo_exchange::encode_call_m_immediate(return_register, target);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

// The branch word is encoded before setzi appends anything, so its refusal leaves the buffer
// untouched. A jump is two words for targets below 0x100000 and four otherwise.
Status TileCode::jump(std::uint32_t target) {
  const auto branch = pavo_exchange::encode_br_m(M0);
  if (!branch) return std::unexpected(CodegenError(branch.error()));
  if (auto loaded = setzi(M0, target); !loaded) return loaded;
  words_.push_back(*branch);
  return {};
}

Status TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  const auto word = pavo_exchange::encode_ld32_m_immediate(destination, base, delta, offset);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

Status TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  const auto word = pavo_exchange::encode_st32_m_immediate(source, base, delta, offset);
  if (!word) return std::unexpected(CodegenError(word.error()));
  words_.push_back(*word);
  return {};
}

// Example: 10 words with base 0x40000 give 0x40000 + 40 = 0x40028, the address the next appended
// word will have. Each step is checked so the result never wraps.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
  const auto count = pavo_support::checked_cast<std::uint32_t>(words_.size());
  if (!count) return invalid("generated code exceeds u32");
  const auto bytes = pavo_support::checked_mul<std::uint32_t>(*count, 4);
  if (!bytes) return invalid("generated code size overflow");
  const auto next = pavo_support::checked_add<std::uint32_t>(*bytes, base);
  if (!next) return invalid("generated code address overflow");
  return *next;
}

// This is only for back-patching. The index must name a word already appended, which expect
// enforces.
void TileCode::overwrite(std::size_t index, std::uint32_t word) {
  pavo_support::expect(index < words_.size(), "tile code: overwrite of a word not yet appended");
  words_[index] = word;
}

// The returned std::unexpected converts into any std::expected with CodegenError as its error
// type, so one helper serves Status and value-returning functions alike.
std::unexpected<CodegenError> invalid(std::string message) {
  return std::unexpected(CodegenError(CodegenError::Invalid{std::move(message)}));
}

// The view is copied into a std::string for the lookup. The error names the routine so a missing
// runtime symbol can be told apart from a missing kernel symbol.
std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end()) return invalid(pavo_support::format_text("missing runtime symbol {}", name));
  return found->second;
}

// The counter in frame word 0 counts the current iteration. With count c, the branch exits after
// the c-th pass, when the decrement reaches zero.
Status emit_countdown(TileCode& code, std::uint32_t code_address, std::uint32_t loop_start) {
  if (auto done = code.ld32(M0, M11, M15, 0); !done) return done;
  if (auto done = code.add_immediate(M0, M0, -1); !done) return done;
  if (auto done = code.st32(M0, M11, M15, 0); !done) return done;
  // The exit target lies after the jump, whose length (two or four words) is known only once it is
  // appended. So brz goes in with target 0 and its index is kept for the overwrite.
  const std::size_t exit_branch = code.words().size();
  if (auto done = code.brz(M0, 0); !done) return done;
  if (auto done = code.jump(loop_start); !done) return done;
  // Example: code_address 0x1000, brz at index 23, and a two-word jump at 24–25 give an exit
  // address of 0x1000 + 26 * 4 = 0x1068. That is where the caller's frame release will land.
  const auto exit_address = code.address(code_address);
  if (!exit_address) return std::unexpected(exit_address.error());
  const auto branch = pavo_exchange::encode_brz_m_immediate(M0, *exit_address);
  if (!branch) return std::unexpected(CodegenError(branch.error()));
  code.overwrite(exit_branch, *branch);
  return {};
}

// This writes m2 and, through the call, m10. Callers place it between steps only, where neither
// holds a live value.
Status emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address) {
  if (auto loaded = code.setzi(M2, address); !loaded) return loaded;
  const auto routine = symbol(symbols, SAMPLE_CYCLE_SYMBOL);
  if (!routine) return std::unexpected(routine.error());
  return code.call(*routine, M10);
}

}  // namespace pavo_codegen::emission
