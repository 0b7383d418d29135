#include "pavo_exchange/row_builder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "pavo_support/bulk_allocator.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_exchange {

namespace {

// The longest wait one delay word covers: delay(0x7FFFF) advances 0x80000 cycles.
constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;

std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError::schedule(message));
}

// Writes `value` into the advance field that holds 0 to `field_max` at bit
// `shift`, refusing a value wider than the field.
std::expected<void, ExchangeError> write_advance_field(std::uint32_t& instruction, std::uint32_t value,
                                                       std::uint32_t field_max, unsigned shift,
                                                       std::string_view overflow_message) {
  if (value > field_max) return schedule_error(overflow_message);
  instruction = (instruction & ~(field_max << shift)) | (value << shift);
  return {};
}

// Delays that advance exactly `cycles` cycles, each as long as it can be.
void append_leading_delays(std::vector<std::uint32_t>& body, std::uint32_t cycles) {
  while (cycles > 0) {
    const std::uint32_t chunk = std::min(cycles, MAX_DELAY_ADVANCE);
    body.push_back(delay(chunk - 1));
    cycles -= chunk;
  }
}

// The delays append_leading_delays writes for `cycles`, less the first
// `covered` cycles (fewer than `cycles`) as retime_body takes them: whole
// delays dropped while they fit in what is covered, the next one shortened.
void append_leading_delays_after(std::vector<std::uint32_t>& body, std::uint32_t cycles, std::uint32_t covered) {
  std::uint32_t remaining = covered;
  while (cycles > 0) {
    const std::uint32_t chunk = std::min(cycles, MAX_DELAY_ADVANCE);
    cycles -= chunk;
    if (remaining >= chunk) {
      remaining -= chunk;
      continue;
    }
    body.push_back(delay(chunk - remaining - 1));
    remaining = 0;
  }
}

// Drops or shortens the leading delays of the body words[from, end) so that
// it begins where the tile's program, which already covers `covered` cycles,
// ends; every timed word keeps its cycle. The kept words close up in place.
// Refuses a body whose timed work would fall inside the covered time (the
// words are then left in any state: the caller cuts the body off).
std::expected<void, ExchangeError> retime_body(std::vector<std::uint32_t>& words, std::size_t from,
                                               std::uint32_t covered) {
  std::uint32_t remaining = covered;
  std::size_t kept = from;
  std::size_t at = from;
  bool trimmed = false;
  for (; at < words.size() && !trimmed; ++at) {
    const std::uint32_t advance = instruction_advance(words[at]);
    if (advance == 0) {
      words[kept++] = words[at];
    } else if (remaining < advance) {
      if (auto shortened = set_instruction_advance(words[at], advance - remaining); !shortened) {
        return std::unexpected(shortened.error());
      }
      words[kept++] = words[at];
      trimmed = true;
    } else if (is_delay_word(words[at])) {
      remaining -= advance;
    } else {
      return schedule_error("overlapping tile exchange roles");
    }
  }
  if (!trimmed && remaining > 0) return schedule_error("overlapping tile exchange roles");
  if (kept != at) {
    const auto position = [&words](std::size_t index) { return words.begin() + static_cast<std::ptrdiff_t>(index); };
    std::copy(position(at), words.end(), position(kept));
    words.resize(words.size() - (at - kept));
  }
  return {};
}

}  // namespace

std::uint32_t instruction_advance(std::uint32_t w) noexcept {
  switch (classify_word(w)) {
    case WordClass::Delay:
      return (w & 0x7FFFFu) + 1;
    case WordClass::DelayPic:
      return ((w >> 19) & 0x7Fu) + 1;
    case WordClass::DelayXpic:
      return ((w >> 14) & 0xFFFu) + 1;
    case WordClass::SendOff:
      return (((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6)) + 1;
    case WordClass::Send:
      return ((w >> 21) & 0x3Fu) + 1;
    case WordClass::Untimed:
      return 0;
  }
  return 0;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return schedule_error("zero event advance");
  const std::uint32_t value = advance - 1;
  switch (classify_word(instruction)) {
    case WordClass::Delay:
      return write_advance_field(instruction, value, 0x7FFFF, 0, "delay advance overflow");
    case WordClass::DelayPic:
      return write_advance_field(instruction, value, 0x7F, 19, "PIC delay advance overflow");
    case WordClass::DelayXpic:
      return write_advance_field(instruction, value, 0xFFF, 14, "XPIC delay advance overflow");
    case WordClass::SendOff:
    case WordClass::Send:
    case WordClass::Untimed:
      break;
  }
  return schedule_error("first scheduled event is not a delay");
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : row) {
    const auto sum = pavo_support::checked_add(total, instruction_advance(word));
    if (!sum) return schedule_error("plan event horizon overflow");
    total = *sum;
  }
  return total;
}

bool is_neutral_mux_teardown(std::uint32_t instruction) noexcept {
  return is_delay_xpic_word(instruction) && (instruction & 0x1FFFu) == NEUTRAL_MUX_TILE;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> row) {
  std::vector<std::uint32_t> normalized(row.begin(), row.end());
  for (std::uint32_t& word : normalized) {
    if (is_send_word(word)) {
      word &= 0xFFE00007u;
    } else if (is_delay_pic_word(word)) {
      word &= 0xFFFC0000u;
    }
  }
  return normalized;
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row_at(const ExchangeRow& row,
                                                                               std::uint32_t schedule_offset) {
  auto appended = append_timed_row_at(row, schedule_offset);
  if (!appended) return std::unexpected(std::move(appended).error());
  return {};
}

std::expected<std::uint32_t, ExchangeError> PlanProgramBuilder::append_timed_row_at(const ExchangeRow& row,
                                                                                    std::uint32_t schedule_offset) {
  static_assert(EXCHANGE_ROW_WORDS * MAX_DELAY_ADVANCE <= 0xFFFFFFFFu, "a row's cycles fit 32 bits");
  // One walk finds the return word, the cycles up to it (only those words
  // run, so only they count towards the tile's event horizon) and the
  // cycles of the whole row.
  std::size_t return_index = row.size();
  std::uint32_t row_cycles = 0;
  std::uint32_t whole_cycles = 0;
  for (std::size_t index = 0; index < row.size(); ++index) {
    if (return_index == row.size() && row[index] == ROW_RETURN_INSTRUCTION) {
      return_index = index;
      row_cycles = whole_cycles;
    }
    whole_cycles += instruction_advance(row[index]);
  }
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION) return schedule_error("exchange row entry");
  if (return_index == row.size()) return schedule_error("exchange row return");
  const auto body_begin = row.begin() + 1;
  const auto return_word = row.begin() + static_cast<std::ptrdiff_t>(return_index);

  const auto row_end = pavo_support::checked_add(row_cycles, schedule_offset);
  if (!row_end) return schedule_error("exchange row offset overflow");

  if (event_cycles_ != 0 && schedule_offset > event_cycles_) {
    // The row begins after the program ends: retiming would only drop or
    // shorten leading delays, so they are written already retimed.
    append_leading_delays_after(words_, schedule_offset, event_cycles_);
    words_.insert(words_.end(), body_begin, return_word);
    event_cycles_ = *row_end;
    return whole_cycles;
  }

  // The body is written after the program's words and retimed there; a
  // refused body is cut off again.
  const std::size_t body_start = words_.size();
  append_leading_delays(words_, schedule_offset);
  words_.insert(words_.end(), body_begin, return_word);
  if (event_cycles_ != 0) {
    if (auto retimed = retime_body(words_, body_start, event_cycles_); !retimed) {
      words_.resize(body_start);
      return std::unexpected(retimed.error());
    }
  }
  event_cycles_ = *row_end;
  return whole_cycles;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish() && {
  // Every mux teardown stays, one-cycle ones included: without its teardown a
  // tile's mux keeps selecting the sender it just received from until its
  // next mux word acts, and takes whatever that sender sends meanwhile to
  // other tiles, storing it after what it received.
  std::vector<std::uint32_t> program;
  program.reserve(words_.size() + 1);
  program.insert(program.end(), words_.begin(), words_.end());
  program.push_back(ROW_RETURN_INSTRUCTION);
  std::vector<std::uint32_t>().swap(words_);
  return program;
}

void PlanProgramBuilder::reserve(std::size_t words, std::size_t prefaulted_words) {
  words_.reserve(words);
  const std::size_t prefaulted = std::min(prefaulted_words, words_.capacity());
  if (prefaulted > words_.size()) {
    pavo_support::prefault_for_writing(words_.data() + words_.size(),
                                       (prefaulted - words_.size()) * sizeof(std::uint32_t));
  }
}

std::vector<std::uint32_t> PlanProgramBuilder::finish_in_place() && {
  std::vector<std::uint32_t> program = std::move(words_);
  program.push_back(ROW_RETURN_INSTRUCTION);
  words_ = std::vector<std::uint32_t>();
  event_cycles_ = 0;
  return program;
}

void PlanProgramBuilder::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "PlanProgramBuilder")
      .field("words", words_)
      .field("event_cycles", event_cycles_)
      .finish();
}

}  // namespace pavo_exchange
