#pragma once
// Repeat emission: a counted loop whose counter and iterated pointers live in
// a frame below m11 while it runs.
//
// Frame: word 0 the counter (iterations still to run, the current one
// included), word k + 1 the current value of pointer k; 4 * (pointers + 1)
// bytes rounded up to a multiple of 8. The body is emitted once, between the
// frame's set-up and the code that advances the pointers, counts down and
// branches back; the emitted length depends on the count only through the
// setzi words that load it.

#include "step_emission.hpp"

namespace pavo_codegen::emission {

// Emits `repeat`, a top-level step of a valid program. Fails with "repeat
// frame is too large", the encoders' refusals ("add immediate operand" above
// 8191 pointers, "st32 operand" above 4095) and the failures of the body.
[[nodiscard]] Status emit_repeat(const StepEmission& emission, const RepeatStep& repeat);

}  // namespace pavo_codegen::emission
