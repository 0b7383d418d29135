#pragma once
// A row merged into a tile's exchange program through a separate body list:
// the reference that the tests hold PlanProgramBuilder's in-place merge to.

#include <cstdint>
#include <expected>
#include <vector>

#include "pavo_exchange/error.hpp"
#include "pavo_exchange/words.hpp"

namespace pavo_codegen::exchange {

// A program being merged: its words and the end cycle of its last row.
struct ReferenceProgram {
  std::vector<std::uint32_t> words;
  std::uint32_t event_cycles = 0;
};

// PlanProgramBuilder::append_scheduled_row_at on `program`: the body (leading
// delays, then the row's words) is built apart, retimed with a list of
// dropped words and appended only once accepted.
[[nodiscard]] std::expected<void, pavo_exchange::ExchangeError> append_scheduled_row_reference(
    ReferenceProgram& program, const pavo_exchange::ExchangeRow& row, std::uint32_t schedule_offset);

}  // namespace pavo_codegen::exchange
