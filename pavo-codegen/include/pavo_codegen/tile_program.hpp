#pragma once
// The address-resolved program of one tile: the steps that emission turns into
// tile code, the addresses they use, their optional cycle samples and the
// exchange rows that exchange steps call or patch. Every address is a tile
// byte address. Every value is plain data owned by whoever built it; copies own
// their own word lists.
//
// What `validate` requires of a program (see validate.hpp) is noted on each
// field; emission relies on those rules and does not check them again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen {

// Routine and kernel names to their tile code addresses, built by the caller.
using SymbolTable = std::map<std::string, std::uint32_t>;

// The address operand of a compute step.
class TileAddress {
 public:
  // A fixed tile byte address.
  struct Absolute {
    std::uint32_t address = 0;
    friend bool operator==(const Absolute&, const Absolute&) = default;
  };
  // The current value of pointer `index` of the enclosing repeat plus `offset`
  // bytes. Valid only inside a repeat body, with `index` below the repeat's
  // pointer count.
  struct RepeatPointer {
    std::uint16_t index = 0;
    std::uint32_t offset = 0;
    PAVO_RECORD(RepeatPointer, index, offset)
  };

  PAVO_SUM_TYPE(TileAddress, Absolute, RepeatPointer)

  friend bool operator==(const TileAddress&, const TileAddress&) = default;

  // `Absolute(458752)` or `RepeatPointer { index: 0, offset: 64 }`.
  void write_debug(std::string& out) const;
};

// One iterated pointer of a repeat.
struct RepeatPointer {
  // The pointer's value in the first iteration.
  std::uint32_t initial_address = 0;
  // Added to the pointer after every iteration.
  std::uint32_t stride_bytes = 0;
  PAVO_RECORD(RepeatPointer, initial_address, stride_bytes)
};

// The optional cycle samples of a step: recorded at `before` just before the
// step and at `after` just after it. The default takes neither.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
  PAVO_RECORD(StepProfile, before, after)
};

// Exchange instruction words placed in tile memory from `address` on.
struct PlacedExchangeRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  PAVO_RECORD(PlacedExchangeRow, address, words)
};

// The per-phase rewrite of a row shared by several phases: before each call,
// the word at byte offset `offsets.words[k]` of the called row becomes
// `values.words[k]`. Valid patches have as many values as offsets, at least
// one, and both rows word-aligned.
struct ExchangeSetupPatch {
  PlacedExchangeRow offsets;
  PlacedExchangeRow values;
  PAVO_RECORD(ExchangeSetupPatch, offsets, values)
};

// The per-iteration value of word `word_offset` of the called row: `values`
// holds one word per iteration of the enclosing repeat, at a word-aligned
// address; the offset lies below the called row's length.
struct ExchangePatch {
  std::uint32_t word_offset = 0;
  PlacedExchangeRow values;
  PAVO_RECORD(ExchangePatch, word_offset, values)
};

// The tile's part in one exchange phase: the call of a placed row.
struct ExchangeStep {
  // The tile sends or receives in the phase; valid exactly when the row holds
  // more than one word.
  bool active = false;
  // Written to special register 0xA4 before the call.
  std::uint32_t incoming_base = 0;
  // Word-aligned, ending with the row-return word 0x43A00000, and holding
  // neither 0x40C00000 nor the supervisor synchronisation word 0x41800003.
  PlacedExchangeRow program;
  std::optional<ExchangeSetupPatch> setup_patch;
  // Nonempty only inside a repeat body.
  std::vector<ExchangePatch> repeat_patches;
  StepProfile profile;
  PAVO_RECORD(ExchangeStep, active, incoming_base, program, setup_patch, repeat_patches, profile)
};

// The call of a tile kernel or of a runtime copy routine by symbol.
struct ComputeStep {
  // Looked up in the symbol table at emission; never empty.
  std::string symbol;
  // Passed in m2.
  TileAddress output_address = TileAddress::Absolute{};
  // Passed in m3, m4, ...; at least one.
  std::vector<TileAddress> input_addresses;
  // Passed in the registers after the inputs; inputs and arguments together
  // take at most seven registers (m3 to m9).
  std::vector<std::uint32_t> arguments;
  StepProfile profile;
  PAVO_RECORD(ComputeStep, symbol, output_address, input_addresses, arguments, profile)
};

class TileStep;

// A counted loop over a body of steps.
struct RepeatStep {
  // Iterations; at least 1.
  std::uint32_t count = 0;
  // Pointer i is `TileAddress::RepeatPointer` with index i inside the body; at
  // most 4095 can be emitted.
  std::vector<RepeatPointer> iterated_pointers;
  // Runs `count` times; holds no repeat.
  std::vector<TileStep> body;
  StepProfile profile;

  PAVO_RECORD(RepeatStep, count, iterated_pointers, body, profile)
};

// A checkpoint marker after graph operation `operation`, emitted as the word
// 0x41801000 | breakpoint.
struct CheckpointStep {
  std::uint32_t operation = 0;
  // 0 or 1.
  std::uint8_t breakpoint = 0;
  // Kept with the step; emission takes no samples for checkpoints.
  StepProfile profile;
  PAVO_RECORD(CheckpointStep, operation, breakpoint, profile)
};

// One step of a tile program. The alternatives, in this order:
//   Exchange (ExchangeStep), Compute (ComputeStep), Repeat (RepeatStep),
//   Checkpoint (CheckpointStep).
class TileStep {
 public:
  PAVO_SUM_TYPE(TileStep, ExchangeStep, ComputeStep, RepeatStep, CheckpointStep)

  friend bool operator==(const TileStep&, const TileStep&) = default;

  // `Exchange(ExchangeStep { .. })`, `Compute(ComputeStep { .. })`,
  // `Repeat(RepeatStep { .. })` or `Checkpoint(CheckpointStep { .. })`.
  void write_debug(std::string& out) const;
};

// The address-resolved program of one tile.
struct TileProgram {
  // The tile that runs the program; named by the missing-kernel-symbol error.
  std::uint16_t tile = 0;
  // In execution order.
  std::vector<TileStep> steps;
  PAVO_RECORD(TileProgram, tile, steps)
};

}  // namespace pavo_codegen
