// A row merged into an exchange program through a separate body list, retimed
// with a list of the words it drops: the walk that PlanProgramBuilder's
// in-place merge replaced.

#include "row_append_reference.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "pavo_exchange/row_builder.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::exchange {

namespace {

using pavo_exchange::ExchangeError;

constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;

std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError::schedule(message));
}

void append_leading_delays(std::vector<std::uint32_t>& body, std::uint32_t cycles) {
  while (cycles > 0) {
    const std::uint32_t chunk = std::min(cycles, MAX_DELAY_ADVANCE);
    body.push_back(pavo_exchange::delay(chunk - 1));
    cycles -= chunk;
  }
}

// Drops or shortens the body's leading delays so that it begins where the
// tile's program, which already covers `covered` cycles, ends; every timed
// word keeps its cycle. Refuses a body whose timed work would fall inside the
// covered time.
std::expected<void, ExchangeError> retime_body(std::vector<std::uint32_t>& body, std::uint32_t covered) {
  std::uint32_t remaining = covered;
  std::vector<bool> dropped(body.size(), false);
  bool trimmed = false;
  for (std::size_t i = 0; i < body.size() && !trimmed; ++i) {
    const std::uint32_t advance = pavo_exchange::instruction_advance(body[i]);
    if (advance == 0) continue;
    if (remaining < advance) {
      if (auto shortened = pavo_exchange::set_instruction_advance(body[i], advance - remaining); !shortened) {
        return std::unexpected(shortened.error());
      }
      trimmed = true;
    } else if (pavo_exchange::is_delay_word(body[i])) {
      remaining -= advance;
      dropped[i] = true;
    } else {
      return schedule_error("overlapping tile exchange roles");
    }
  }
  if (!trimmed && remaining > 0) return schedule_error("overlapping tile exchange roles");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!dropped[i]) body[kept++] = body[i];
  }
  body.resize(kept);
  return {};
}


}  // namespace

std::expected<void, ExchangeError> append_scheduled_row_reference(ReferenceProgram& program,
                                                                   const pavo_exchange::ExchangeRow& row,
                                                                   std::uint32_t schedule_offset) {
  if (row[0] != pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION) return schedule_error("exchange row entry");
  const auto return_word = std::find(row.begin(), row.end(), pavo_exchange::ROW_RETURN_INSTRUCTION);
  if (return_word == row.end()) return schedule_error("exchange row return");
  const auto row_cycles = pavo_exchange::plan_event_cycles(std::span<const std::uint32_t>(row.begin(), return_word));
  if (!row_cycles) return std::unexpected(row_cycles.error());
  const auto row_end = pavo_support::checked_add(*row_cycles, schedule_offset);
  if (!row_end) return schedule_error("exchange row offset overflow");

  std::vector<std::uint32_t> body;
  append_leading_delays(body, schedule_offset);
  body.insert(body.end(), row.begin() + 1, return_word);
  if (program.event_cycles != 0) {
    if (auto retimed = retime_body(body, program.event_cycles); !retimed) return std::unexpected(retimed.error());
  }
  program.words.insert(program.words.end(), body.begin(), body.end());
  program.event_cycles = *row_end;
  return {};
}

}  // namespace pavo_codegen::exchange
