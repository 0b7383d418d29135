#pragma once
// The walk over one region of mid-level operations (the whole program, or a
// repeat body) and the dispatch of each operation to its lowering.
//
// Each operation is first offered for deferral (a fused output its consumer
// computes, a rearrangement its consumer reads through); otherwise it is
// lowered by kind: an operator by its plan's dispatch (lower_operator), a
// repeat by the repeat lowering, a cast or rearrangement by the conversion
// lowering. The order of the operations is the order of the tiles' work.
//
// Diagnostics (target "pavo_codegen::low", INFO), per operation, with
// `operation` its position in the region (a body counts from 0 again),
// `source` its graph operation as Some(n) or None, and `elapsed_ms` the whole
// milliseconds spent on it:
//   "deferred fused-operator materialization"  operation, source, elapsed_ms
//   "deferred low-level conversion"            operation, source, elapsed_ms
//   "lowered mid operation to tile work"       operation, source, elapsed_ms, shards, exchange_phases
// where `shards` and `exchange_phases` count the state's after the operation.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

// Lowers `operations` in order into one fresh work list per tile (tile t at
// position t). `retained` names the values that must stay available after
// the region (the program's outputs, or a body's yields); the deferral offers
// read it. With `checkpoints` on, every lowered operator or repeat that has a
// graph source is followed on every tile by a checkpoint naming that source,
// the breakpoints alternating 0, 1, 0, ... within this region; casts,
// rearrangements, deferred operations and operations without a source get
// none. The top level passes the configuration's switch; a repeat body is
// always walked with it off, so its repeat's checkpoint stands after the run
// in the enclosing region. The first failure ends the walk and is returned
// unchanged; the lists built so far are dropped.
[[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
    LoweringState& state, std::span<const mid::MidOperation> operations, std::span<const mid::MidValueId> retained,
    bool checkpoints);

// Lowers one operator operation by its plan's dispatch, appending to `tiles`.
// MissingOperatorPlan, before anything is appended, when it has no plan;
// InvalidOperatorPlan when its dispatch has no lowering.
[[nodiscard]] std::expected<void, LowLoweringError> lower_operator(LoweringState& state,
                                                                   const mid::MidOperation& operation,
                                                                   std::span<TileWorkList> tiles);

// Appends Checkpoint (operation, breakpoint) to every work list, in list order.
void append_checkpoint(std::span<TileWorkList> tiles, graph::OperationId operation, std::uint8_t breakpoint);

// The provenance of work done for the whole operation: its graph source, its
// first result (none without results) and the reason of `kind`:
// OperatorKernel, PrecisionCast, LayoutRearrangement or Repeat.
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation,
                                                  const mid::MidOperationKind& kind);

}  // namespace pavo_codegen::low
