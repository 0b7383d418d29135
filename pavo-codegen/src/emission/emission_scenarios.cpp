// Self-checks of emission on hand-built tile programs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emission/emission_fixtures.hpp"
#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_exchange/words.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_err;
using pavo_support::expect_ok;

// Each name maps to the address that emitted calls to it resolve to; emit returns an error when a
// name it needs is absent.
SymbolTable symbols() {
  return {
      {"pavo_stack_static_worker_barrier", 0x50000}, {"pavo_stack_static_complete", 0x50004},
      {"pavo_stack_static_host_run", 0x50008},       {"pavo_stack_static_repeat_call", 0x5000C},
      {"pavo_stack_static_sample_cycle", 0x50010},   {"pavo_stack_static_patch_word", 0x50014},
      {"gemm", 0x51000},
  };
}

namespace {

// Every option keeps its default except the address at which the emitted code is placed.
CodegenOptions at_code_address(std::uint32_t code_address) {
  CodegenOptions options;
  options.code_address = code_address;
  return options;
}

// Rebuilds 32-bit words from the emitted bytes, least significant byte first, so instruction words
// can be counted; a trailing partial word is dropped. Bytes 0x78 0x56 0x34 0x12 give 0x12345678.
std::vector<std::uint32_t> code_words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    words.push_back(static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                    static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  }
  return words;
}

}  // namespace

// An inactive exchange with an empty row at an unaligned address is refused.
PAVO_SCENARIO("", rejects_unresolved_or_malformed_inputs) {
  // The check demands the Invalid alternative, so this input must be refused as malformed rather
  // than as an exchange error.
  const TileProgram program{0, {exchange_call(false, 0, 3, {})}};
  const CodegenError error = expect_err(emit(program, symbols(), HostProgram{}, CodegenOptions{}), "emit");
  check(error.is<CodegenError::Invalid>());
}

// An inactive exchange and a kernel call emit code and exactly the row called.
PAVO_SCENARIO("", emits_resolved_exchange_and_compute_steps) {
  // Only the exchange step contributes a row and the kernel call adds code alone, hence exactly
  // one row, at the exchange address 0x60000.
  const TileProgram program{
      7,
      {exchange_call(false, 0, 0x60000, exchange::inactive_exchange_program()),
       compute_call("gemm", TileAddress::Absolute{0x70000},
                    {TileAddress::Absolute{0x71000}, TileAddress::Absolute{0x72000}}, {64})},
  };
  const GeneratedProgram generated =
      expect_ok(emit(program, symbols(), HostProgram{}, at_code_address(0x52000)), "emit");
  check(!generated.bytes.empty());
  check_eq(generated.exchange_rows.size(), std::size_t{1});
  check_eq(generated.exchange_rows[0].address, std::uint32_t{0x60000});
}

// A repeat whose active exchange carries a per-iteration patch: the code's
// length does not depend on the count, the synchronisation word is written
// once, and the patch values are handed over as a row.
PAVO_SCENARIO("", randomized_repeat_patch_code_is_independent_of_iteration_count) {
  // A seed fixed by its tag makes the 64 cases the same on every run, so a failure reproduces.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("patch_re"));
  std::size_t first_length = 0;
  for (std::uint32_t random_case = 0; random_case < 64; ++random_case) {
    // Counts start at 2 so each case truly repeats; the patch row gets one random value per
    // iteration.
    const std::uint32_t count = rng.inclusive<std::uint32_t>(2, 128);
    std::vector<std::uint32_t> values(count);
    for (std::uint32_t& value : values) value = rng.any<std::uint32_t>();

    ExchangeStep exchange = exchange_call(true, 0x70000, 0x60000, {0, pavo_exchange::ROW_RETURN_INSTRUCTION});
    exchange.repeat_patches = {ExchangePatch{0, PlacedExchangeRow{0x61000, values}}};
    const TileProgram program{0, {repeat_of(count, {RepeatPointer{0x70000, 64}}, {exchange})}};
    const GeneratedProgram generated =
        expect_ok(emit(program, symbols(), HostProgram{}, at_code_address(0x52000)), "emit");
    // Rows come back sorted by address, so the patch row at 0x61000 follows the exchange row at
    // 0x60000.
    check_eq(generated.exchange_rows.size(), std::size_t{2});
    check_eq(generated.exchange_rows[1].words, values);
    const std::vector<std::uint32_t> words = code_words(generated.bytes);
    // One sync word whatever the count shows that the body is emitted once and looped, not
    // unrolled.
    check_eq(std::count(words.begin(), words.end(), pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION), std::ptrdiff_t{1});
    // The first case's byte length is the reference that every later count must match.
    if (random_case == 0) first_length = generated.bytes.size();
    check_eq(generated.bytes.size(), first_length);
  }
}

}  // namespace pavo_codegen::tests
