#pragma once
// Step emission: a list of tile steps becomes tile code, and the exchange rows
// that the code calls or patches are collected in call order. It runs only
// inside `emit`, after validation, and relies on validation's rules.
// Consecutive calls of the halfword-copy routine (COPY_U16_SYMBOL) that each
// copy one halfword between absolute addresses become one call followed by a
// table of the pairs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tile_code.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/tile_program.hpp"

namespace pavo_codegen::emission {

// What every step of one program is emitted with.
struct StepEmission {
  TileCode& code;
  // The program's tile, named by the missing-kernel-symbol error.
  std::uint16_t tile = 0;
  const SymbolTable& symbols;
  // The address of "pavo_stack_static_worker_barrier"; present whenever the
  // program holds an active exchange.
  std::optional<std::uint32_t> worker_barrier;
  // Rows collected so far, in call order.
  std::vector<PlacedExchangeRow>& exchange_rows;
  // Where the first code word will be loaded.
  std::uint32_t code_address = 0;
};

// The enclosing repeat of a repeat body's steps.
struct RepeatScope {
  std::size_t pointer_count = 0;
  std::uint32_t count = 0;
};

// Emits `steps`; `repeat` is present exactly for a repeat body.
[[nodiscard]] Status emit_steps(const StepEmission& emission, const std::vector<TileStep>& steps,
                                std::optional<RepeatScope> repeat);

// The frame word holding a repeat's pointer `pointer` (word 0 is the counter),
// as a load or store word offset; an index past the encoders' reach saturates
// so that the encoder refuses it.
[[nodiscard]] std::uint16_t pointer_slot(std::size_t pointer);

}  // namespace pavo_codegen::emission
