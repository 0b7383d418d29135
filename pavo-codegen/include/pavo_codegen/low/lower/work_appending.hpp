#pragma once
// Appending work to the program being lowered: exchange phases, kernel runs,
// local copies and repeat runs. Lowerings append only through these, so the
// order of their calls is the order of the program that placement, exchange
// scheduling and tile-program assembly see.
//
// `tiles` is the work lists of the region being lowered (the top level or one
// repeat body), tile t at position t; `tile` is a position in it, and a
// position past its end is a broken invariant of the caller. A record's
// identifier is the length of its list when it is appended; a list whose
// length no longer fits 32 bits fails with IdOverflow, and then nothing is
// appended anywhere.

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

// The transfers of one phase: each source view with the views that receive
// it. The map's order (ascending source view) is the order of the transfers.
using TransferMap = std::map<ShardView, std::vector<ShardView>>;

// One exchange phase of these transfers, named by an Exchange item at the end
// of every work list, whether or not the tile takes part. An empty map
// appends nothing and reports nothing. Reports the phase at DEBUG level
// ("scheduled exchange phase").
[[nodiscard]] std::expected<void, LowLoweringError> append_phase(LoweringState& state, TransferMap transfers,
                                                                 WorkProvenance provenance,
                                                                 std::span<TileWorkList> tiles);

// The run on `tile`. Metadata equal to some already stored (provenance,
// kernel and requirements) is shared with it: the first equal entry found by
// a linear scan over the distinct metadata seen so far.
[[nodiscard]] std::expected<void, LowLoweringError> append_kernel(LoweringState& state,
                                                                  std::span<TileWorkList> tiles, std::size_t tile,
                                                                  KernelRun run);

// The copy on `tile`.
[[nodiscard]] std::expected<void, LowLoweringError> append_local_copy(LoweringState& state,
                                                                      std::span<TileWorkList> tiles,
                                                                      std::size_t tile, LocalCopy copy);

// The repeat run on `tile`.
[[nodiscard]] std::expected<void, LowLoweringError> append_repeat(LoweringState& state,
                                                                  std::span<TileWorkList> tiles, std::size_t tile,
                                                                  RepeatRun repeat);

}  // namespace pavo_codegen::low
