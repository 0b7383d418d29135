#pragma once
// Fixtures shared by the mid module's self-check scenarios. The drawing
// fixtures consume exactly the draws they document, in that order, so a
// scenario's cases follow from its seed and the order in which it calls them.

#include <cstdint>

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

// An extent in [1, 128] (one draw).
[[nodiscard]] std::uint32_t dimension(pavo_support::SeededRng& rng);

// F16 on a true draw, F32 on a false one (one boolean draw); never F8F143.
[[nodiscard]] Precision precision(pavo_support::SeededRng& rng);

// The format of `layout` in `element_precision` (no draw).
[[nodiscard]] TensorFormat format(Precision element_precision, Layout layout);

// A row-major format over `tiles` tiles from three boolean draws: replicated
// (true) or sharded on the last-but-one axis (false); interleaved memory
// (true) or standard (false); then the precision.
[[nodiscard]] TensorFormat random_format(pavo_support::SeededRng& rng, std::uint16_t tiles);

}  // namespace pavo_codegen::mid::tests
