// The drawing and plain fixtures shared by the mid scenarios (declared in
// scenario_fixtures.hpp). Like the scenarios, they are built into the
// self-check runner only. `dimension` lives with the format scenarios.

#include <utility>

#include "mid/scenario_fixtures.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"

namespace pavo_codegen::mid::tests {

Precision precision(pavo_support::SeededRng& rng) { return rng.boolean() ? Precision::F16() : Precision::F32(); }

TensorFormat format(Precision element_precision, Layout layout) {
  return TensorFormat{.precision = element_precision, .layout = std::move(layout)};
}

TensorFormat random_format(pavo_support::SeededRng& rng, std::uint16_t tiles) {
  const TensorTiling tiling =
      rng.boolean() ? TensorTiling::replicated(tiles) : TensorTiling::sharded(TensorAxis::FromEnd(2), tiles);
  Layout layout = Layout::row_major(tiling);
  if (rng.boolean()) layout.memory_class = MemoryClass::Pavo21Interleaved;
  const Precision drawn = precision(rng);
  return format(drawn, std::move(layout));
}

}  // namespace pavo_codegen::mid::tests
