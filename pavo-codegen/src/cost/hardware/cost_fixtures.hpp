#pragma once
// Fixtures shared by the cost module's self-check scenarios.

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"

namespace pavo_codegen::cost::tests {

// Pointwise Gelu, TileLocal: the dispatch under which the scenarios price both
// GELU and addition.
[[nodiscard]] mid::OperatorDispatch pointwise_dispatch();

// One input and the output in `format`, each aligned to 8 bytes (no tail,
// Direct staging, Complete materialisation); a fresh output and no memory
// relations.
[[nodiscard]] mid::OperatorRequirements pointwise_requirements(const mid::TensorFormat& format);

}  // namespace pavo_codegen::cost::tests
