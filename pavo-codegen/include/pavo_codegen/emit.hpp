#pragma once
// Emission, the compiler's last stage: one tile program, the caller's symbol
// table, the tile's host phases and the code options become the tile's code
// words and every exchange row that the code calls or patches.
//
// `emit` keeps no state and changes none of its inputs, so tiles may be
// emitted concurrently. It returns its first failure and no partial result.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pavo_codegen/codegen_error.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_codegen/validate.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen {

// One host-visible phase call.
struct HostPhase {
  // The tile address handed to the phase's runtime routine.
  std::uint32_t address = 0;
  // Whether this tile takes part in the phase.
  bool active = false;
  // The phase's run table; required when active, unused otherwise.
  std::optional<std::uint32_t> run_table;
  PAVO_RECORD(HostPhase, address, active, run_table)
};

// The host phases of one tile.
struct HostProgram {
  // Emitted once, before the invocation loop.
  std::vector<HostPhase> initialize;
  // Emitted at the start of every invocation.
  std::vector<HostPhase> inputs;
  // Emitted at the end of every invocation.
  std::vector<HostPhase> outputs;
  PAVO_RECORD(HostProgram, initialize, inputs, outputs)
};

struct CodegenOptions {
  // Where the first emitted word will be loaded; every branch target is
  // computed from it.
  std::uint32_t code_address = 0;
  // How many times the program body runs per start; nonzero.
  std::uint32_t invocations = 1;
  // A cycle sample at this address before the steps of every invocation.
  std::optional<std::uint32_t> initial_profile_address;
  // A cycle sample at this address after the steps of every invocation.
  std::optional<std::uint32_t> final_profile_address;
  PAVO_RECORD(CodegenOptions, code_address, invocations, initial_profile_address, final_profile_address)
};

struct GeneratedProgram {
  // The code words in order, each stored little-endian: four bytes a word.
  std::vector<std::uint8_t> bytes;
  // Every row the code calls or patches, one per address, ascending by address.
  std::vector<PlacedExchangeRow> exchange_rows;
  PAVO_RECORD(GeneratedProgram, bytes, exchange_rows)
};

// Emits `program` as code loaded at `options.code_address`.
//
// Order of work and of failures: an invocation count of 0 ("invocation count
// must be nonzero", before validation); `validate`; the lookup of
// "pavo_stack_static_complete"; then the code: the initialize phases, the
// invocation frame when invocations > 1, the input phases, the initial sample,
// the steps, the final sample, the output phases, the invocation loop, and the
// jump to the completion routine. Other runtime routines are looked up only
// when needed ("missing runtime symbol {name}"); the worker barrier when a
// top-level step is an active exchange. Rows collected from the steps that
// share an address must be equal ("different exchange rows share an address").
[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options);

}  // namespace pavo_codegen
