#pragma once
// Fixtures shared by the low module's self-check scenarios (and its unit
// tests): a row-sharded half-precision format, and whether a work list takes
// part in an exchange phase.

#include <cstdint>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/format/format.hpp"

namespace pavo_codegen::low::tests {

// F16 in mid::Layout::row_sharded(tile_count): row-major, the second-to-last
// axis split over the tiles, standard memory.
[[nodiscard]] mid::TensorFormat format(std::uint16_t tile_count);

// True when an item of `list`, walked in order through LowProgram::work, is an
// Exchange of `phase`, or a Repeat whose body contains the phase by the same
// rule; stops at the first match. Every other item is skipped.
[[nodiscard]] bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase);

}  // namespace pavo_codegen::low::tests
