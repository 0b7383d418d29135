#pragma once
// The steps of tile program lowering that TileProgramLowering::lower_tile
// chains: lowering a work list, a repeat run and a filler tile's mirror of
// tile 0's work, and resolving a local copy's ends (through a repeat's
// pointers where they apply).

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
#include "pavo_codegen/tile_program.hpp"

namespace pavo_codegen::tile {

// The physical phase of each id.
using PhaseMap = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
// Inside a repeat body: the address of each iterated argument shard, a repeat
// pointer with offset 0. Empty outside a repeat.
using AddressOverrides = std::map<low::LowShardId, TileAddress>;

// One step per item of `list`, in order. An exchange must be in `phases` and
// `exchange_rows` (else UnknownExchange) and carries its repeat patches only
// when `inside_repeat`; a local copy becomes a copy-routine call; a kernel run
// is materialised (its error becomes Kernel); a repeat fails with NestedRepeat
// when `inside_repeat`, else becomes lower_repeat's step; a checkpoint is
// copied. Copy and kernel ends in an overridden shard use the override.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError> lower_work(
    const low::LowProgram& program, const low::TileWorkList& list, const place::Placement& placement,
    const kernel::KernelBuildPlan& kernels, const PhaseMap& phases, const PlacedExchanges& exchange_rows,
    const AddressOverrides& overrides, bool inside_repeat);

// The repeat as a counted loop: one pointer per iterated input, starting at
// its first member's placed address and advancing by its stride (every member
// must lie at that stride: InvalidRepeat; a stride not a multiple of 4:
// InvalidRepeat; an address or index out of range: Overflow), then the body
// lowered through the pointers, whose exchanges' repeat patches must hold one
// value per iteration (InvalidRepeat).
[[nodiscard]] std::expected<RepeatStep, TileLoweringError> lower_repeat(const low::LowProgram& program,
                                                                        const low::RepeatRun& repeat,
                                                                        const place::Placement& placement,
                                                                        const kernel::KernelBuildPlan& kernels,
                                                                        const PhaseMap& phases,
                                                                        const PlacedExchanges& exchange_rows);

// A filler tile's steps mirroring `list`: its exchanges on the filler's own
// rows (UnknownExchange when a phase has none), its repeats with their counts,
// no pointers and mirrored bodies (nested repeats included), its checkpoints;
// copies and kernel runs give no step.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError> lower_inactive_work(
    const low::LowProgram& program, const low::TileWorkList& list, const PlacedExchanges& exchange_rows);

// The copy's (source, destination) addresses: an end in an overridden shard
// is the override moved by the end's offset, any other end its shard's placed
// address plus the offset. InvalidLocalCopy with the source shard's tile when
// an end has no address or its sum passes 32 bits.
[[nodiscard]] std::expected<std::pair<TileAddress, TileAddress>, TileLoweringError> local_copy_addresses(
    const low::LowProgram& program, const place::Placement& placement, const low::LocalCopy& copy,
    const AddressOverrides& overrides);

// The copy's InvalidLocalCopy error for `tile`.
[[nodiscard]] TileLoweringError invalid_local_copy(std::uint16_t tile, const low::LocalCopy& copy);

}  // namespace pavo_codegen::tile
