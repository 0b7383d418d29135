#pragma once
// Tile-program validation: whether a program can be emitted. Emission runs it
// before writing a single word; several emission steps rely on its rules.
//
// Steps are visited in order, a repeat's body completely (depth first) before
// the steps after it; the first violated rule ends validation with
// `CodegenError::Invalid` and its text:
//
// Exchange step, in this order:
//   "exchange phase has an invalid boundary or timed program"
//       the row's address is not a multiple of 4; the row is empty or does
//       not end with 0x43A00000; a word of the row is 0x40C00000 or 0x41800003.
//   "exchange participation does not match timed program"
//       `active` differs from the row holding more than one word.
//   "exchange setup patch has an invalid shape"
//       the setup patch's offsets row is empty or not as long as its values
//       row, or either row's address is not a multiple of 4 (the patch
//       routine receives both addresses).
//   "exchange patch has invalid shape or address"
//       a repeat patch outside a repeat body, or with a values row not exactly
//       as long as the repeat count, an offset not below the row's length, or
//       a values row address not a multiple of 4.
// Compute step, in this order:
//   "compute symbol is empty"
//   "kernel {symbol} needs {n} input/argument registers; 1..=7 are supported"
//       no input address, or n = inputs + arguments above 7.
//   "compute address refers to an unavailable repeat pointer"
//       the output, then each input: a repeat-pointer address outside a
//       repeat body or with an index not below the repeat's pointer count.
// Repeat step, in this order:
//   "nested finalized repeats are not yet supported"   a repeat inside a body
//   "repeat count must be nonzero"
//   then its body, with its pointer count and repeat count.
// Checkpoint step:
//   "checkpoint breakpoint must be zero or one"
//
// Not checked: profile addresses, incoming bases, the contents of patch rows,
// absolute compute addresses and argument values, the repeat pointers and
// their number. Limits met later are reported by emission.

#include <expected>

#include "pavo_codegen/codegen_error.hpp"
#include "pavo_codegen/tile_program.hpp"

namespace pavo_codegen {

// Nothing when the program can be emitted, else its first violation.
[[nodiscard]] std::expected<void, CodegenError> validate(const TileProgram& program);

// Whether the step takes part in an exchange: an exchange step's `active`
// flag; for a repeat, whether any step of its body does; false otherwise.
[[nodiscard]] bool active_exchange(const TileStep& step);

}  // namespace pavo_codegen
