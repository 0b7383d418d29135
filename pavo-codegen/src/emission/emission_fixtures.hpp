#pragma once
// The fixture of the emission scenarios and small step builders, shared with
// the unit tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/tile_program.hpp"

namespace pavo_codegen::tests {

// A new symbol table of seven entries: the worker barrier (0x50000), the
// completion (0x50004), host-run (0x50008), repeat-call (0x5000C),
// cycle-sample (0x50010) and patch-word (0x50014) routines, and the kernel
// "gemm" (0x51000). It holds neither the row-patch nor the halfword-copy routine.
[[nodiscard]] SymbolTable symbols();

// The call of the row of `words` at `address`, without patches or samples.
[[nodiscard]] inline ExchangeStep exchange_call(bool active, std::uint32_t incoming_base, std::uint32_t address,
                                                std::vector<std::uint32_t> words) {
  ExchangeStep step;
  step.active = active;
  step.incoming_base = incoming_base;
  step.program = PlacedExchangeRow{address, std::move(words)};
  return step;
}

// The call of `symbol` without samples.
[[nodiscard]] inline ComputeStep compute_call(std::string symbol, TileAddress output, std::vector<TileAddress> inputs,
                                              std::vector<std::uint32_t> arguments) {
  ComputeStep step;
  step.symbol = std::move(symbol);
  step.output_address = output;
  step.input_addresses = std::move(inputs);
  step.arguments = std::move(arguments);
  return step;
}

// A repeat of `body` without samples.
[[nodiscard]] inline RepeatStep repeat_of(std::uint32_t count, std::vector<RepeatPointer> pointers,
                                          std::vector<TileStep> body) {
  RepeatStep step;
  step.count = count;
  step.iterated_pointers = std::move(pointers);
  step.body = std::move(body);
  return step;
}

}  // namespace pavo_codegen::tests
