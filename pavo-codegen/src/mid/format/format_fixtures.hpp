#pragma once
// Drawing fixtures shared by the mid module's self-check scenarios. Each
// consumes exactly the draws it documents, so a scenario's cases follow from
// its seed and the order in which it calls them.

#include <cstdint>

#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

// An extent in [1, 128] (one draw).
[[nodiscard]] std::uint32_t dimension(pavo_support::SeededRng& rng);

}  // namespace pavo_codegen::mid::tests
