#pragma once
// A counted loop on one tile: the shards bound to the loop's carried,
// invariant and iterated inputs, and the body's work for one iteration. The
// body refers to the program's shared lists of phases, kernel runs, copies and
// repeat runs; it holds identifiers only.

#include <cstdint>
#include <string>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

// The shards of one carried value, all on the run's tile.
struct RepeatCarried {
  LowShardId initial;   // before the first iteration
  LowShardId argument;  // the body's view of the carried value
  LowShardId yielded;   // what the body yields for the next iteration
  LowShardId result;    // after the last iteration

  PAVO_RECORD(RepeatCarried, initial, argument, yielded, result)
};

// A value the body reads unchanged in every iteration.
struct RepeatInvariant {
  LowShardId input;     // the outer value
  LowShardId argument;  // what the body reads

  PAVO_RECORD(RepeatInvariant, input, argument)
};

// A sequence the body reads one member per iteration. The members are stored
// `stride_bytes` apart (a positive multiple of `alignment`), so the body's
// argument advances by the stride each iteration.
struct RepeatIterated {
  std::vector<LowShardId> inputs;  // one member per iteration, in iteration order
  LowShardId argument;
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;

  PAVO_RECORD(RepeatIterated, inputs, argument, stride_bytes, alignment)
};

struct RepeatRun {
  WorkProvenance provenance;
  std::uint32_t count = 0;  // iterations
  std::vector<RepeatCarried> carried;       // in carried-input order
  std::vector<RepeatInvariant> invariants;  // in invariant-input order
  std::vector<RepeatIterated> iterated;     // in iterated-input order
  TileWorkList body;                        // one iteration's work on this tile

  PAVO_RECORD(RepeatRun, provenance, count, carried, invariants, iterated, body)
};

}  // namespace pavo_codegen::low
