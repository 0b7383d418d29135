// Repeat emission: the frame's set-up, the body once, then the pointer
// advance and the countdown that branches back to the body. Linear in the
// pointers and the body's code. Example, one pointer, count c:
//
//   add m11, m11, -8; setzi m0 c; st32 m0 -> [0]; setzi m0 initial; st32 m0 -> [1]
//   loop: body
//   ld32 m0 <- [1]; add m0 stride; st32 m0 -> [1]
//   ld32 m0 <- [0]; add m0, m0, -1; st32 m0 -> [0]; brz m0 done; jump loop
//   done: add m11, m11, 8

#include "repeat_emission.hpp"

#include <cstddef>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::emission {

namespace {

// 4 * (pointers + 1) rounded up to a multiple of 8, as the signed offset of
// the stack pointer; none when it does not fit.
std::optional<std::int32_t> frame_bytes(std::size_t pointers) {
  const auto words = pavo_support::checked_add<std::size_t>(pointers, 1);
  if (!words) return std::nullopt;
  const auto bytes = pavo_support::checked_mul<std::size_t>(*words, 4);
  if (!bytes) return std::nullopt;
  const auto padded = pavo_support::checked_add<std::size_t>(*bytes, 7);
  if (!padded) return std::nullopt;
  return pavo_support::checked_cast<std::int32_t>(*padded / 8 * 8);
}

}  // namespace

Status emit_repeat(const StepEmission& emission, const RepeatStep& repeat) {
  TileCode& code = emission.code;
  const std::vector<RepeatPointer>& pointers = repeat.iterated_pointers;
  const auto frame = frame_bytes(pointers.size());
  if (!frame) return invalid("repeat frame is too large");

  if (auto carved = code.add_immediate(M11, M11, -*frame); !carved) return carved;
  if (auto loaded = code.setzi(M0, repeat.count); !loaded) return loaded;
  if (auto stored = code.st32(M0, M11, M15, 0); !stored) return stored;
  for (std::size_t k = 0; k < pointers.size(); ++k) {
    if (auto loaded = code.setzi(M0, pointers[k].initial_address); !loaded) return loaded;
    if (auto stored = code.st32(M0, M11, M15, pointer_slot(k)); !stored) return stored;
  }

  const auto loop_start = code.address(emission.code_address);
  if (!loop_start) return std::unexpected(loop_start.error());
  if (auto body = emit_steps(emission, repeat.body, RepeatScope{pointers.size(), repeat.count}); !body) return body;

  for (std::size_t k = 0; k < pointers.size(); ++k) {
    if (auto loaded = code.ld32(M0, M11, M15, pointer_slot(k)); !loaded) return loaded;
    if (auto advanced = code.add_unsigned(M0, pointers[k].stride_bytes); !advanced) return advanced;
    if (auto stored = code.st32(M0, M11, M15, pointer_slot(k)); !stored) return stored;
  }
  if (auto counted = emit_countdown(code, emission.code_address, *loop_start); !counted) return counted;
  return code.add_immediate(M11, M11, *frame);
}

}  // namespace pavo_codegen::emission
