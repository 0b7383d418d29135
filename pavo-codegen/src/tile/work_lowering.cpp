// Work-list lowering: one pass over a tile's work items in order, one step
// per item (a filler tile's mirror skips copies and kernel runs). A repeat
// checks each iterated input's members against its stride in one pass over
// the members, then lowers its body once with the inputs' argument shards
// addressed through the repeat's pointers. Linear in the work items and the
// iterated members, apart from logarithmic map lookups.

#include <cstddef>
#include <optional>
#include <utility>

#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/tile/local_copy_calls.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "tile_internal.hpp"

namespace pavo_codegen::tile {

namespace {

using Error = TileLoweringError;

// The placed address of an iterated input's member, or none.
std::optional<std::uint32_t> placed_address(const place::Placement& placement, low::LowShardId shard) {
  // Looks the shard up in the placement map; a shard that placement never placed yields none,
  // which the stride check below treats as a mismatch.
  const auto placed = placement.shard_addresses.find(shard);
  if (placed == placement.shard_addresses.end()) return std::nullopt;
  return placed->second;
}

// The pointer of one iterated input: its first member's address and its
// stride, once every member lies at the stride from the first.
std::expected<RepeatPointer, Error> iterated_pointer(const place::Placement& placement,
                                                     const low::RepeatIterated& iterated) {
  // With no members there is no first address to anchor the pointer, so the repeat is refused.
  if (iterated.inputs.empty()) return std::unexpected(Error::InvalidRepeat{});
  const auto initial = placed_address(placement, iterated.inputs.front());
  if (!initial) return std::unexpected(Error::InvalidRepeat{});
  // Member i must sit exactly i * stride past the first: with the first member at 0x1000 and
  // stride 256, member 2 must be at 0x1200. Member 0 is checked against itself at distance 0.
  for (std::size_t iteration = 0; iteration < iterated.inputs.size(); ++iteration) {
    const auto position = pavo_support::checked_cast<std::uint32_t>(iteration);
    const auto distance = position ? pavo_support::checked_mul(iterated.stride_bytes, *position) : std::nullopt;
    const auto expected = distance ? pavo_support::checked_add(*initial, *distance) : std::nullopt;
    // A position that does not fit 32 bits, or a product or sum that overflows, reports Overflow
    // rather than a mismatch.
    if (!expected) return std::unexpected(Error::Overflow{});
    // An unplaced member compares as none against an engaged expected address, so it fails here
    // too.
    if (placed_address(placement, iterated.inputs[iteration]) != expected) {
      return std::unexpected(Error::InvalidRepeat{});
    }
  }
  // Stride divisibility by 4 is not checked here; lower_repeat checks it after this succeeds.
  return RepeatPointer{*initial, iterated.stride_bytes};
}

// Repeat patches survive only for steps lowered inside a repeat body; at top level, and in every
// inactive lowering, the step carries none.
ExchangeStep exchange_step(const PlacedExchange& placed, bool with_repeat_patches) {
  return ExchangeStep{placed.active,
                      placed.incoming_base,
                      placed.program,
                      placed.setup_patch,
                      with_repeat_patches ? placed.repeat_patches : std::vector<ExchangePatch>{},
                      StepProfile{}};
}

CheckpointStep checkpoint_step(const low::TileWorkRef::Checkpoint& checkpoint) {
  return CheckpointStep{checkpoint.operation.index(), checkpoint.breakpoint, StepProfile{}};
}

// Lowers the items of one work list on a scheduled tile.
struct WorkLowering {
  // All members are borrowed references, so the visitor must not outlive the arguments lower_work
  // received.
  const low::LowProgram& program;
  const low::TileWorkList& list;
  const place::Placement& placement;
  const kernel::KernelBuildPlan& kernels;
  const PhaseMap& phases;
  const PlacedExchanges& exchange_rows;
  const AddressOverrides& overrides;
  // True while lowering a repeat body: it keeps exchange repeat patches and makes a further repeat
  // an error.
  bool inside_repeat;

  std::expected<TileStep, Error> operator()(const low::TileWorkRef::Exchange& item) const {
    const auto row = exchange_rows.find(item.phase);
    // The phase must be known to the phase map and also have a laid-out row for this tile; either
    // one missing gives UnknownExchange.
    if (!phases.contains(item.phase) || row == exchange_rows.end()) return std::unexpected(Error::UnknownExchange{});
    return exchange_step(row->second, inside_repeat);
  }

  std::expected<TileStep, Error> operator()(const low::TileWorkRef::LocalCopy& item) const {
    // Addresses are resolved first, so an address error is reported before an unsupported copy;
    // the overrides redirect arguments inside a repeat to its pointers.
    auto addresses = local_copy_addresses(program, placement, item.copy, overrides);
    if (!addresses) return std::unexpected(addresses.error());
    auto call = local_copy_call(item.copy);
    // No routine fits this copy: the error names the list's tile and the whole copy.
    if (!call) return std::unexpected(invalid_local_copy(list.tile, item.copy));
    return ComputeStep{std::string(call->symbol), std::move(addresses->second), {std::move(addresses->first)},
                       std::move(call->arguments), StepProfile{}};
  }

  std::expected<TileStep, Error> operator()(const low::TileWorkRef::Kernel& item) const {
    auto step = kernel::materialize_kernel_run(item.run, program.shards, placement.shard_addresses, kernels, overrides);
    if (!step) return std::unexpected(Error(std::move(step.error())));
    return *std::move(step);
  }

  std::expected<TileStep, Error> operator()(const low::TileWorkRef::Repeat& item) const {
    // Only one level of repetition: a repeat met inside a repeat body is refused before anything
    // of it is lowered.
    if (inside_repeat) return std::unexpected(Error::NestedRepeat{});
    // lower_repeat starts from empty overrides, so this list's own overrides do not reach the
    // inner body.
    auto repeat = lower_repeat(program, item.run, placement, kernels, phases, exchange_rows);
    if (!repeat) return std::unexpected(repeat.error());
    return *std::move(repeat);
  }

  std::expected<TileStep, Error> operator()(const low::TileWorkRef::Checkpoint& item) const {
    return checkpoint_step(item);
  }
};

// The repeat-patch count of every exchange at the top of a lowered body.
bool patches_cover_every_iteration(const std::vector<TileStep>& body, std::uint32_t count) {
  // Only steps directly in the body are examined; each repeat patch must hold one word per
  // iteration, e.g. three words for a count of 3. A body without exchanges, or with exchanges that
  // have no patches, passes.
  for (const TileStep& step : body) {
    const auto* exchange = step.get_if<ExchangeStep>();
    if (exchange == nullptr) continue;
    for (const ExchangePatch& patch : exchange->repeat_patches) {
      if (patch.values.words.size() != count) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::vector<TileStep>, TileLoweringError> lower_work(
    const low::LowProgram& program, const low::TileWorkList& list, const place::Placement& placement,
    const kernel::KernelBuildPlan& kernels, const PhaseMap& phases, const PlacedExchanges& exchange_rows,
    const AddressOverrides& overrides, bool inside_repeat) {
  const WorkLowering lowering{program, list, placement, kernels, phases, exchange_rows, overrides, inside_repeat};
  std::vector<TileStep> steps;
  steps.reserve(list.work.size());
  // Items are lowered in list order, one step each; the first failing item ends the call and
  // discards the steps built so far.
  for (const low::TileWorkRef item : program.work(list)) {
    auto step = std::visit(lowering, item.value());
    if (!step) return std::unexpected(step.error());
    steps.push_back(*std::move(step));
  }
  return steps;
}

std::expected<RepeatStep, TileLoweringError> lower_repeat(const low::LowProgram& program,
                                                          const low::RepeatRun& repeat,
                                                          const place::Placement& placement,
                                                          const kernel::KernelBuildPlan& kernels,
                                                          const PhaseMap& phases,
                                                          const PlacedExchanges& exchange_rows) {
  AddressOverrides overrides;
  std::vector<RepeatPointer> pointers;
  pointers.reserve(repeat.iterated.size());
  // The pointer index is the input's position in the iterated list and must fit 16 bits; each
  // argument is overridden to that pointer at offset 0.
  for (std::size_t position = 0; position < repeat.iterated.size(); ++position) {
    const low::RepeatIterated& iterated = repeat.iterated[position];
    const auto pointer = iterated_pointer(placement, iterated);
    if (!pointer) return std::unexpected(pointer.error());
    const auto index = pavo_support::checked_cast<std::uint16_t>(position);
    if (!index) return std::unexpected(Error::Overflow{});
    // Checked after the pointer, so a misplaced member or an overflow is reported before a stride
    // that is not a multiple of 4.
    if (iterated.stride_bytes % 4 != 0) return std::unexpected(Error::InvalidRepeat{});
    // A repeated argument keeps only the last position's override, while every position still adds
    // its pointer.
    overrides.insert_or_assign(iterated.argument, TileAddress::RepeatPointer{*index, 0});
    pointers.push_back(*pointer);
  }

  auto body = lower_work(program, repeat.body, placement, kernels, phases, exchange_rows, overrides, true);
  if (!body) return std::unexpected(body.error());
  // Checked only after lowering, since the patches exist only in the lowered body's exchange
  // steps.
  if (!patches_cover_every_iteration(*body, repeat.count)) return std::unexpected(Error::InvalidRepeat{});
  return RepeatStep{repeat.count, std::move(pointers), *std::move(body), StepProfile{}};
}

// Keeps the list's exchanges, repeats and checkpoints in order so a filler tile steps through the
// same exchanges: rows are looked up without the phase map, repeat patches are dropped, repeats
// get no pointers, and nested repeats recurse with no nesting check.
std::expected<std::vector<TileStep>, TileLoweringError> lower_inactive_work(const low::LowProgram& program,
                                                                            const low::TileWorkList& list,
                                                                            const PlacedExchanges& exchange_rows) {
  std::vector<TileStep> steps;
  for (const low::TileWorkRef item : program.work(list)) {
    if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
      const auto row = exchange_rows.find(exchange->phase);
      if (row == exchange_rows.end()) return std::unexpected(Error::UnknownExchange{});
      steps.push_back(exchange_step(row->second, false));
    } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
      auto body = lower_inactive_work(program, repeat->run.body, exchange_rows);
      if (!body) return std::unexpected(body.error());
      steps.push_back(RepeatStep{repeat->run.count, {}, *std::move(body), StepProfile{}});
    } else if (const auto* checkpoint = item.get_if<low::TileWorkRef::Checkpoint>()) {
      steps.push_back(checkpoint_step(*checkpoint));
    }
    // Copies and kernel runs belong to scheduled tiles only.
  }
  return steps;
}

}  // namespace pavo_codegen::tile
