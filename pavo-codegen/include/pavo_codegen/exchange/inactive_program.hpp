#pragma once
// The exchange row of a tile without transfers in a phase.

#include <cstdint>
#include <vector>

namespace pavo_codegen::exchange {

// A new one-word row holding the row-return word 0x43A00000 alone. Every
// inactive tile's program in a phase is this row.
[[nodiscard]] std::vector<std::uint32_t> inactive_exchange_program();

}  // namespace pavo_codegen::exchange
