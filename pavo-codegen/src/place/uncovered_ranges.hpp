#pragma once
// The parts of a list of address ranges that other ranges leave uncovered:
// the arena's unused ranges. Internal to placement; declared here for the
// unit tests.

#include <vector>

#include "pavo_codegen/place/arena.hpp"

namespace pavo_codegen::place {

// The parts of `ranges` that no range of `covered` overlaps, range by range in
// the given order, each ascending.
[[nodiscard]] std::vector<AddressRange> uncovered_ranges(const std::vector<AddressRange>& ranges,
                                                         std::vector<AddressRange> covered);

}  // namespace pavo_codegen::place
