// The emission driver: validation, then the code of one tile in a straight
// sequence (initialize phases, invocation frame, input phases, samples, steps,
// output phases, invocation loop, completion jump), then the collected rows
// keyed by address. Linear in the program and the code it emits, plus
// O(r log r) for r collected rows.
//
// Host phases are called in runs: consecutive active phases at one address go
// to the host-run routine in one call, consecutive inactive phases (whatever
// their addresses) to the repeat-call routine in one call.

#include "pavo_codegen/emit.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "step_emission.hpp"
#include "tile_code.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen {

namespace {

using emission::M0;
using emission::M11;
using emission::M15;
using emission::M2;
using emission::M3;
using emission::M4;
using emission::M9;
using emission::Status;
using emission::TileCode;
using emission::invalid;
using emission::symbol;

// The invocation frame below m11: the counter in word 0, 8 bytes in all.
constexpr std::int32_t kInvocationFrameBytes = 8;

Status emit_host_phases(TileCode& code, const SymbolTable& symbols, const std::vector<HostPhase>& phases) {
  if (phases.empty()) return {};
  const auto is_active = [](const HostPhase& phase) { return phase.active; };
  std::optional<std::uint32_t> repeat_call;
  std::optional<std::uint32_t> host_run;
  if (!std::all_of(phases.begin(), phases.end(), is_active)) {
    const auto found = symbol(symbols, REPEAT_CALL_SYMBOL);
    if (!found) return std::unexpected(found.error());
    repeat_call = *found;
  }
  if (std::any_of(phases.begin(), phases.end(), is_active)) {
    const auto found = symbol(symbols, HOST_RUN_SYMBOL);
    if (!found) return std::unexpected(found.error());
    host_run = *found;
  }

  std::size_t start = 0;
  while (start < phases.size()) {
    const HostPhase& first = phases[start];
    std::size_t end = start + 1;
    if (first.active) {
      while (end < phases.size() && phases[end].active && phases[end].address == first.address) ++end;
    } else {
      while (end < phases.size() && !phases[end].active) ++end;
    }
    const auto length = pavo_support::checked_cast<std::uint32_t>(end - start);
    if (!length) return invalid("host run overflow");
    if (auto loaded = code.setzi(M2, *length); !loaded) return loaded;
    if (first.active) {
      if (!first.run_table) return invalid("active host phase has no run table");
      if (auto loaded = code.setzi(M3, *first.run_table); !loaded) return loaded;
      if (auto loaded = code.setzi(M4, first.address); !loaded) return loaded;
      if (auto called = code.call(*host_run, M9); !called) return called;
    } else {
      if (auto loaded = code.setzi(M3, first.address); !loaded) return loaded;
      if (auto called = code.call(*repeat_call, M9); !called) return called;
    }
    start = end;
  }
  return {};
}

Status emit_optional_sample(TileCode& code, const SymbolTable& symbols, const std::optional<std::uint32_t>& address) {
  if (!address) return {};
  return emission::emit_cycle_sample(code, symbols, *address);
}

// One row per address, ascending; a second, different row at an address fails.
std::expected<std::vector<PlacedExchangeRow>, CodegenError> rows_by_address(std::vector<PlacedExchangeRow> collected) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows;
  for (PlacedExchangeRow& row : collected) {
    // try_emplace leaves the words in place when the address is taken.
    const auto [entry, inserted] = rows.try_emplace(row.address, std::move(row.words));
    if (!inserted && entry->second != row.words) return invalid("different exchange rows share an address");
  }
  std::vector<PlacedExchangeRow> result;
  result.reserve(rows.size());
  for (auto& [address, words] : rows) result.push_back(PlacedExchangeRow{address, std::move(words)});
  return result;
}

// Each word as its four bytes, least significant first, whatever the host's order.
std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (unsigned shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

}  // namespace

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
  if (options.invocations == 0) return invalid("invocation count must be nonzero");
  if (auto valid = validate(program); !valid) return std::unexpected(valid.error());
  const auto complete = symbol(symbols, COMPLETE_SYMBOL);
  if (!complete) return std::unexpected(complete.error());

  TileCode code;
  const bool looped = options.invocations > 1;
  if (auto phases = emit_host_phases(code, symbols, host.initialize); !phases) return std::unexpected(phases.error());
  if (looped) {
    if (auto done = code.add_immediate(M11, M11, -kInvocationFrameBytes); !done) return std::unexpected(done.error());
    if (auto done = code.setzi(M0, options.invocations); !done) return std::unexpected(done.error());
    if (auto done = code.st32(M0, M11, M15, 0); !done) return std::unexpected(done.error());
  }
  const auto invocation_start = code.address(options.code_address);
  if (!invocation_start) return std::unexpected(invocation_start.error());
  if (auto phases = emit_host_phases(code, symbols, host.inputs); !phases) return std::unexpected(phases.error());
  if (auto sampled = emit_optional_sample(code, symbols, options.initial_profile_address); !sampled) {
    return std::unexpected(sampled.error());
  }

  std::optional<std::uint32_t> worker_barrier;
  if (std::any_of(program.steps.begin(), program.steps.end(), [](const TileStep& step) { return active_exchange(step); })) {
    const auto found = symbol(symbols, WORKER_BARRIER_SYMBOL);
    if (!found) return std::unexpected(found.error());
    worker_barrier = *found;
  }
  std::vector<PlacedExchangeRow> collected;
  const emission::StepEmission steps{.code = code,
                                     .tile = program.tile,
                                     .symbols = symbols,
                                     .worker_barrier = worker_barrier,
                                     .exchange_rows = collected,
                                     .code_address = options.code_address};
  if (auto emitted = emission::emit_steps(steps, program.steps, std::nullopt); !emitted) {
    return std::unexpected(emitted.error());
  }

  if (auto sampled = emit_optional_sample(code, symbols, options.final_profile_address); !sampled) {
    return std::unexpected(sampled.error());
  }
  if (auto phases = emit_host_phases(code, symbols, host.outputs); !phases) return std::unexpected(phases.error());
  if (looped) {
    if (auto done = emission::emit_countdown(code, options.code_address, *invocation_start); !done) {
      return std::unexpected(done.error());
    }
    if (auto done = code.add_immediate(M11, M11, kInvocationFrameBytes); !done) return std::unexpected(done.error());
  }
  if (auto done = code.jump(*complete); !done) return std::unexpected(done.error());

  auto rows = rows_by_address(std::move(collected));
  if (!rows) return std::unexpected(rows.error());
  return GeneratedProgram{little_endian_bytes(code.words()), std::move(*rows)};
}

}  // namespace pavo_codegen
