#pragma once
// The brute-force model of conversion traffic that the estimate scenarios
// compare conversion_traffic with; shared with the unit tests.

#include "pavo_codegen/estimate/conversion_traffic.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"

namespace pavo_codegen::estimate::tests {

// Conversion traffic computed tile by tile: every destination tile
// intersects its box with every source tile's box, takes each distinct piece
// from the first source tile in tile order that holds it, or from itself when
// it holds the piece already, and equal (sender, box) pairs needed by several
// destinations count once. Fails the running scenario when either layout does
// not apply to the shape or a sum overflows.
[[nodiscard]] ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape,
                                                             mid::Precision precision, const mid::Layout& from,
                                                             const mid::Layout& to);

}  // namespace pavo_codegen::estimate::tests
