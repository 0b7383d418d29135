#pragma once
// Word-level timing and the per-tile row builder.
//
// Every timed word moves a tile's exchange event clock by its advance. The
// builder merges the rows placed on one tile during one exchange phase into a
// single straight-line program: entry and return words dropped, the time up
// to each row's schedule offset bridged with delays (trimmed where the
// program already runs), rows that would overlap refused, and the program
// closed with the return word. Every mux teardown of every row stays.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pavo_exchange/error.hpp"
#include "pavo_exchange/words.hpp"

namespace pavo_exchange {

// Cycles by which `instruction` moves the event clock; 0 for an untimed word.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;

// Rewrites the advance field of a delay, `delay_pic` or `delay_xpic` word.
// Fails, leaving the word unchanged, with Schedule("zero event advance"), the
// word class's "... advance overflow" message, or ("first scheduled event is
// not a delay") for any other word.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance);

// Total advance of `row`; Schedule("plan event horizon overflow") past 32 bits.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row);

// True for a mux word that selects no sender.
[[nodiscard]] bool is_neutral_mux_teardown(std::uint32_t instruction) noexcept;

// A copy of `row` with the data addresses of send and receive words cleared:
// two programs with equal normalised words differ only in those addresses.
[[nodiscard]] std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> row);

// Merges the rows placed on one tile in one phase into the tile's program.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder() = default;

  // The merged program so far, without entry or return words.
  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  // End cycle, counted from the phase start, of the last row appended.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

  // Merges `row` so that it begins `schedule_offset` cycles after the phase
  // starts. A refused row leaves the builder unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row_at(const ExchangeRow& row,
                                                                           std::uint32_t schedule_offset);
  // append_scheduled_row_at, returning as well the cycles of the whole row,
  // plan_event_cycles(row) (which a row of EXCHANGE_ROW_WORDS words cannot
  // overflow), for a caller that times the row: the row is read once.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> append_timed_row_at(const ExchangeRow& row,
                                                                                std::uint32_t schedule_offset);

  // Consumes the builder and returns the tile's finished exchange program:
  // the merged words followed by the row-return word.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() &&;
  // finish()'s program in the builder's own storage, not copied: it may hold
  // room beyond its words. The builder is left empty, as a new one. With
  // room reserved beforehand for the whole program, no word is ever moved.
  [[nodiscard]] std::vector<std::uint32_t> finish_in_place() &&;
  // Room for a program of `words` words, return word included. The room up
  // to `prefaulted_words` words is faulted in at once
  // (pavo_support::prefault_for_writing), where the system offers it.
  void reserve(std::size_t words, std::size_t prefaulted_words = 0);

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;
  void write_debug(std::string& out) const;

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace pavo_exchange
