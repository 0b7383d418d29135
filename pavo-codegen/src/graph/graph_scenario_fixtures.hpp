#pragma once
// Fixtures of the graph scenarios: random extents and broadcast-compatible
// batch shapes.

#include <cstdint>
#include <string>
#include <vector>

#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::graph::tests {

// Two batch shapes and the shape they broadcast to: along every axis the
// expected extent is d and the (left, right) extents are (d, d), (1, d) or (d, 1).
struct BatchTriple {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<std::uint32_t> expected;
};

// One extent in [1, 128].
[[nodiscard]] std::uint32_t dimension(pavo_support::SeededRng& rng);

// A batch rank in [0, 4], then per axis an extent and which side (if any) holds 1.
[[nodiscard]] BatchTriple broadcast_batch(pavo_support::SeededRng& rng);

}  // namespace pavo_codegen::graph::tests
