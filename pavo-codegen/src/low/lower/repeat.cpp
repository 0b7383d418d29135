// Repeat lowering: one loop per tile over a body lowered once.
//
// The checks (arity and distinct bound values, then in-place safety of every
// carried value, yields distinct) run before anything is appended. Whether a
// carried initial value must survive the loop is decided up front too, from
// the repeat's site in its region. The body is then walked once; each tile's
// run takes that tile's body list and binds, in order, the carried, invariant
// and iterated arguments found on the tile. A binding names shards of the
// run's own tile only, and no two carried positions of a run share storage:
// an initial shard whose storage another position of the run already holds is
// copied apart first.
//
// Aliasing questions are answered over the region's operations: the first
// producer of each value (a map built once per question), a depth-first walk
// back through in-place outputs with a visited set (so each value is looked at
// once), and one forward pass that collects the values read through streamed
// rearrangements. Cost: linear in the body for each carried value; per tile,
// one lookup per argument and per iterated member.

#include "pavo_codegen/low/lower/repeat.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/region_walk.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using pavo_support::checked_add;
using pavo_support::checked_mul;

std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{}));
}

// Each value's first producer: the position of the first operation listing it among its results.
std::map<mid::MidValueId, std::size_t> first_producers(std::span<const mid::MidOperation> operations) {
  std::map<mid::MidValueId, std::size_t> producers;
  for (std::size_t position = 0; position < operations.size(); ++position) {
    for (const mid::MidValueId result : operations[position].results) producers.try_emplace(result, position);
  }
  return producers;
}

// True for a rearrangement whose output is consumed in dispatch slices: the
// region walk may stream it into its consumer, which then reads its input.
bool may_stream(const mid::MidOperation& operation) {
  return operation.kind.is<mid::MidOperationKind::Rearrange>() && operation.conversion_plan &&
         operation.conversion_plan->output.materialization == mid::OperandMaterialization::DispatchSlices;
}

// The values whose reading reads `value`: the value itself and the results of
// streamable rearrangements of it, chains followed in operation order.
std::set<mid::MidValueId> read_through(mid::MidValueId value, std::span<const mid::MidOperation> operations) {
  std::set<mid::MidValueId> values{value};
  for (const mid::MidOperation& operation : operations) {
    if (!may_stream(operation)) continue;
    if (std::ranges::any_of(operation.inputs, [&](mid::MidValueId input) { return values.contains(input); })) {
      values.insert(operation.results.begin(), operation.results.end());
    }
  }
  return values;
}

bool reads_any(const mid::MidOperation& operation, const std::set<mid::MidValueId>& values) {
  return std::ranges::any_of(operation.inputs, [&](mid::MidValueId input) { return values.contains(input); });
}

// Whether `operation` reads `value`: as an input, as an iterated member or,
// for a repeat, anywhere in its body.
bool uses_value(const mid::MidOperation& operation, mid::MidValueId value) {
  if (std::ranges::find(operation.inputs, value) != operation.inputs.end()) return true;
  const auto* repeat = operation.kind.get_if<mid::MidRepeat>();
  if (!repeat) return false;
  for (const std::vector<mid::MidValueId>& members : repeat->iterated_inputs) {
    if (std::ranges::find(members, value) != members.end()) return true;
  }
  return std::ranges::any_of(repeat->body.operations,
                             [&](const mid::MidOperation& inner) { return uses_value(inner, value); });
}

// Whether carried input `index` is still needed once the loop has started to
// overwrite it: it is another input of this repeat (a second carried or an
// invariant position, or an iterated member), a later operation of the region
// reads it, the region retains it, or it is a body argument of an enclosing
// repeat, whose storage belongs to that loop.
bool initial_outlives_loop(const LoweringState& state, const mid::MidOperation& operation, const mid::MidRepeat& repeat,
                           const RegionSite& site, std::size_t index) {
  const mid::MidValueId initial = operation.inputs[index];
  for (std::size_t other = 0; other < operation.inputs.size(); ++other) {
    if (other != index && operation.inputs[other] == initial) return true;
  }
  for (const std::vector<mid::MidValueId>& members : repeat.iterated_inputs) {
    if (std::ranges::find(members, initial) != members.end()) return true;
  }
  if (site.position < site.operations.size()) {
    for (const mid::MidOperation& later : site.operations.subspan(site.position + 1)) {
      if (uses_value(later, initial)) return true;
    }
  }
  return std::ranges::find(site.retained, initial) != site.retained.end() ||
         std::ranges::find(state.enclosing_arguments, initial) != state.enclosing_arguments.end();
}

// True when the repeat's operation, counts and body agree with each other.
bool consistent_arity(const mid::MidOperation& operation, const mid::MidRepeat& repeat) {
  const auto inputs = checked_add<std::size_t>(repeat.carried_inputs, repeat.invariant_inputs);
  if (!inputs) return false;
  const auto arguments = checked_add<std::size_t>(*inputs, repeat.iterated_inputs.size());
  if (!arguments) return false;
  return operation.inputs.size() == *inputs && operation.results.size() == repeat.carried_inputs &&
         repeat.body.arguments.size() == *arguments && repeat.body.yields.size() == repeat.carried_inputs &&
         std::ranges::all_of(repeat.iterated_inputs, [&](const std::vector<mid::MidValueId>& members) {
           return members.size() == repeat.count;
         });
}

// True when the repeat's results and body arguments are all distinct values
// and none is one of its inputs: each names storage of its own, and binding
// one value twice would join two positions' storage.
bool distinct_bound_values(const mid::MidOperation& operation, const mid::MidRepeat& repeat) {
  std::set<mid::MidValueId> bound;
  for (const mid::MidValueId value : operation.results) {
    if (!bound.insert(value).second) return false;
  }
  for (const mid::MidValueId value : repeat.body.arguments) {
    if (!bound.insert(value).second) return false;
  }
  return std::ranges::none_of(operation.inputs, [&](mid::MidValueId input) { return bound.contains(input); });
}

// The first carried position whose yield cannot be written over its argument:
// repeat_yield_can_alias does not hold, the yield is another body argument,
// or it is the yield of an earlier position (the two positions would share
// the one yielded storage).
std::optional<std::size_t> first_carried_not_in_place(const mid::MidRepeat& repeat) {
  const mid::MidRegion& body = repeat.body;
  std::set<mid::MidValueId> yielded;
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    const mid::MidValueId yield = body.yields[i];
    const bool other_argument =
        yield != body.arguments[i] && std::ranges::find(body.arguments, yield) != body.arguments.end();
    if (other_argument || !yielded.insert(yield).second ||
        !repeat_yield_can_alias(yield, body.arguments[i], body.operations)) {
      return i;
    }
  }
  return std::nullopt;
}

// The shard whose storage `shard` takes through Alias and WritableAlias
// definitions: the end of its alias chain.
LowShardId alias_root(const LoweringState& state, LowShardId shard) {
  // A chain visits each shard at most once; the bound stops a malformed cycle.
  for (std::size_t step = 0; step <= state.shards.size(); ++step) {
    const ShardDefinition& definition = shard_at(state.shards, shard).definition;
    if (const auto* alias = definition.get_if<ShardDefinition::Alias>()) {
      shard = alias->target;
    } else if (const auto* writable = definition.get_if<ShardDefinition::WritableAlias>()) {
      shard = writable->target;
    } else {
      return shard;
    }
  }
  pavo_support::expect(false, "repeat lowering: a cycle of shard aliases");
  return shard;
}

// A fresh shard on the initial shard's tile with its type and extents,
// defined as a LocalCopy of it and filled by copies appended to tile `tile`'s
// list now, ahead of the run. Returns the fresh shard.
std::expected<LowShardId, LowLoweringError> copy_initial(LoweringState& state, std::span<TileWorkList> tiles,
                                                         std::uint16_t tile, LowShardId initial) {
  const LowShard& source = shard_at(state.shards, initial);
  LowShard fresh{LowShardId{}, source.tile, source.tensor_type, source.extents, ShardDefinition::LocalCopy{initial}};
  const auto id = state.push_shard(std::move(fresh));
  if (!id) return std::unexpected(id.error());

  std::vector<TileLocalCopy> copies;
  const auto paired = append_span_copies(state.shards, full_view(state, initial), full_view(state, *id),
                                         shard_at(state.shards, *id).tile, copies);
  if (!paired) return std::unexpected(paired.error());
  for (TileLocalCopy& copy : copies) {
    if (auto appended = append_local_copy(state, tiles, tile, std::move(copy.second)); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return *id;
}

bool on_tile(const LoweringState& state, LowShardId shard, std::uint16_t tile) {
  return shard_at(state.shards, shard).tile == tile;
}

// The carried bindings of tile `tile`, aliases set as they are made. Every
// shard bound must lie on the tile (else RepeatRequiresInPlace with the
// position). An initial shard is replaced by a fresh copy when its value
// must survive the loop, or when its storage is already that of an earlier
// position's binding on this tile.
std::expected<void, LowLoweringError> bind_carried(LoweringState& state, const mid::MidOperation& operation,
                                                   const mid::MidRepeat& repeat, const std::vector<bool>& outlives,
                                                   std::span<TileWorkList> tiles, std::uint16_t tile, RepeatRun& run) {
  std::set<LowShardId> held;  // alias roots of the initial shards bound so far
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    const auto argument = find_local_shard(state, repeat.body.arguments[i], tile);
    if (!argument) return std::unexpected(argument.error());
    if (!*argument) continue;
    auto initial = corresponding_shard(state, operation.inputs[i], **argument);
    if (!initial) return std::unexpected(initial.error());
    const auto yielded = corresponding_shard(state, repeat.body.yields[i], **argument);
    if (!yielded) return std::unexpected(yielded.error());
    const auto result = corresponding_shard(state, operation.results[i], **argument);
    if (!result) return std::unexpected(result.error());
    if (!on_tile(state, *initial, tile) || !on_tile(state, *yielded, tile) || !on_tile(state, *result, tile)) {
      return std::unexpected(LowLoweringError::RepeatRequiresInPlace{i});
    }
    if (outlives[i] || held.contains(alias_root(state, *initial))) {
      initial = copy_initial(state, tiles, tile, *initial);
      if (!initial) return std::unexpected(initial.error());
    }
    held.insert(alias_root(state, *initial));

    alias_shard(state, **argument, *initial);
    if (*yielded != **argument) state.shards[yielded->index()].definition = ShardDefinition::WritableAlias{**argument};
    alias_shard(state, *result, *initial);
    run.carried.push_back(RepeatCarried{*initial, **argument, *yielded, *result});
  }
  return {};
}

// The invariant bindings of tile `tile`.
std::expected<void, LowLoweringError> bind_invariants(const LoweringState& state, const mid::MidOperation& operation,
                                                      const mid::MidRepeat& repeat, std::uint16_t tile,
                                                      RepeatRun& run) {
  for (std::size_t k = 0; k < repeat.invariant_inputs; ++k) {
    const std::size_t position = repeat.carried_inputs + k;
    const auto argument = find_local_shard(state, repeat.body.arguments[position], tile);
    if (!argument) return std::unexpected(argument.error());
    if (!*argument) continue;
    const auto input = corresponding_shard(state, operation.inputs[position], **argument);
    if (!input) return std::unexpected(input.error());
    if (!on_tile(state, *input, tile)) return std::unexpected(LowLoweringError::InvalidRepeat{});
    run.invariants.push_back(RepeatInvariant{*input, **argument});
  }
  return {};
}

using StorageRequirement = std::pair<std::uint32_t, std::uint32_t>;  // alignment, access tail

// The iterated bindings of tile `tile`: every member's shard with the
// argument's box, all one stride apart.
std::expected<void, LowLoweringError> bind_iterated(const LoweringState& state, const mid::MidRepeat& repeat,
                                                    std::span<const StorageRequirement> requirements,
                                                    std::uint16_t tile, RepeatRun& run) {
  const std::size_t first_argument = repeat.carried_inputs + repeat.invariant_inputs;
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    const auto argument = find_local_shard(state, repeat.body.arguments[first_argument + j], tile);
    if (!argument) return std::unexpected(argument.error());
    if (!*argument) continue;
    const std::unexpected<LowLoweringError> invalid_blocks(LowLoweringError::InvalidIteratedBlocks{j});
    const std::vector<mid::MidValueId>& members = repeat.iterated_inputs[j];
    if (members.empty()) return invalid_blocks;

    const auto [alignment, access_tail] = requirements[j];
    std::vector<LowShardId> inputs;
    inputs.reserve(members.size());
    std::optional<std::uint32_t> common_stride;
    for (const mid::MidValueId member : members) {
      const auto shard = corresponding_shard(state, member, **argument);
      if (!shard) {
        // A member whose shards all differ from the argument's box (another
        // padding, say) is not one of a run of equal blocks.
        if (value_shards(state, member)) return invalid_blocks;
        return std::unexpected(shard.error());
      }
      if (!on_tile(state, *shard, tile)) return invalid_blocks;
      const auto stride = shard_stride(state, *shard, alignment, access_tail);
      if (!stride) return std::unexpected(stride.error());
      if (common_stride && *common_stride != *stride) return invalid_blocks;
      common_stride = *stride;
      inputs.push_back(*shard);
    }
    run.iterated.push_back(RepeatIterated{std::move(inputs), **argument, *common_stride, alignment});
  }
  return {};
}

}  // namespace

std::expected<std::uint32_t, LowLoweringError> shard_stride(const LoweringState& state, LowShardId shard,
                                                            std::uint32_t alignment, std::uint32_t access_tail) {
  const LowShard& stored = shard_at(state.shards, shard);
  std::uint64_t elements = 1;
  for (const ShardExtent& extent : stored.extents) {
    const auto width = pavo_support::checked_sub<std::uint32_t>(extent.physical_end, extent.start);
    if (!width) return id_overflow();
    const auto grown = checked_mul<std::uint64_t>(elements, *width);
    if (!grown) return id_overflow();
    elements = *grown;
  }
  const auto data = checked_mul<std::uint64_t>(elements, stored.tensor_type.format.precision.bytes());
  if (!data) return id_overflow();
  const auto bytes = checked_add<std::uint64_t>(*data, access_tail);
  if (!bytes) return id_overflow();
  const std::uint64_t unit = std::max<std::uint32_t>(alignment, 1);
  const auto padded = checked_add<std::uint64_t>(*bytes, unit - 1);
  if (!padded) return id_overflow();
  const auto stride = pavo_support::checked_cast<std::uint32_t>(*padded / unit * unit);
  if (!stride) return id_overflow();
  return *stride;
}

bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations) {
  if (value == target) return true;
  const std::map<mid::MidValueId, std::size_t> producers = first_producers(operations);
  std::set<mid::MidValueId> visited;
  std::vector<mid::MidValueId> pending{value};
  while (!pending.empty()) {
    const mid::MidValueId current = pending.back();
    pending.pop_back();
    if (current == target) return true;
    if (!visited.insert(current).second) continue;
    const auto producer = producers.find(current);
    if (producer == producers.end()) continue;
    const mid::MidOperation& operation = operations[producer->second];
    if (!operation.operator_plan) continue;
    const mid::OutputAliasing& aliasing = operation.operator_plan->requirements.output_aliasing;
    std::vector<std::uint16_t> positions(aliasing.may_alias_inputs().begin(), aliasing.may_alias_inputs().end());
    if (const auto must = aliasing.must_alias_input()) positions.push_back(*must);
    for (const std::uint16_t position : positions) {
      if (position < operation.inputs.size()) pending.push_back(operation.inputs[position]);
    }
  }
  return false;
}

bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                            std::span<const mid::MidOperation> operations) {
  if (value == carried) return true;
  const std::map<mid::MidValueId, std::size_t> producers = first_producers(operations);
  const auto producer = producers.find(value);
  if (producer == producers.end()) return false;
  const std::size_t position = producer->second;

  const std::set<mid::MidValueId> readers_of = read_through(carried, operations);
  for (const mid::MidOperation& later : operations.subspan(position + 1)) {
    if (reads_any(later, readers_of)) return false;
  }
  return value_can_alias(value, carried, operations) || !reads_any(operations[position], readers_of);
}

std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(mid::MidValueId value,
                                                                 std::span<const mid::MidOperation> operations) {
  std::uint32_t alignment = 8;
  std::uint32_t access_tail = 0;
  for (const mid::MidOperation& operation : operations) {
    for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
      if (operation.inputs[position] != value) continue;
      const mid::OperandRequirement* requirement = nullptr;
      if (operation.operator_plan && position < operation.operator_plan->requirements.inputs.size()) {
        requirement = &operation.operator_plan->requirements.inputs[position];
      } else if (operation.conversion_plan) {
        requirement = &operation.conversion_plan->input;
      }
      if (!requirement) continue;
      alignment = std::max(alignment, requirement->alignment);
      access_tail = std::max(access_tail, requirement->access_tail_bytes);
    }
  }
  return {alignment, access_tail};
}

std::expected<void, LowLoweringError> lower_repeat(LoweringState& state, const mid::MidOperation& operation,
                                                   const mid::MidRepeat& repeat, const RegionSite& site,
                                                   std::span<TileWorkList> tiles) {
  const mid::MidRegion& body = repeat.body;
  if (!consistent_arity(operation, repeat) || !distinct_bound_values(operation, repeat)) {
    return std::unexpected(LowLoweringError::InvalidRepeat{});
  }
  if (const auto position = first_carried_not_in_place(repeat)) {
    return std::unexpected(LowLoweringError::RepeatRequiresInPlace{*position});
  }

  const std::size_t first_iterated = repeat.carried_inputs + repeat.invariant_inputs;
  std::vector<StorageRequirement> requirements;
  requirements.reserve(repeat.iterated_inputs.size());
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    requirements.push_back(body_storage_requirement(body.arguments[first_iterated + j], body.operations));
  }
  std::vector<bool> outlives(repeat.carried_inputs);
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    outlives[i] = initial_outlives_loop(state, operation, repeat, site, i);
  }

  // The body's own work is appended once; its arguments count as enclosing
  // while it is walked, so a repeat inside it never overwrites them.
  const std::size_t enclosing = state.enclosing_arguments.size();
  state.enclosing_arguments.insert(state.enclosing_arguments.end(), body.arguments.begin(), body.arguments.end());
  auto body_lists = lower_region(state, body.operations, body.yields, false);
  state.enclosing_arguments.resize(enclosing);
  if (!body_lists) return std::unexpected(body_lists.error());

  const WorkProvenance provenance = operation_provenance(operation, operation.kind);
  for (std::uint16_t tile = 0; tile < state.tile_count; ++tile) {
    RepeatRun run{provenance, repeat.count, {}, {}, {}, TileWorkList{tile, {}}};
    if (auto bound = bind_carried(state, operation, repeat, outlives, tiles, tile, run); !bound) return bound;
    if (auto bound = bind_invariants(state, operation, repeat, tile, run); !bound) return bound;
    if (auto bound = bind_iterated(state, repeat, requirements, tile, run); !bound) return bound;
    run.body = std::move((*body_lists)[tile]);
    if (auto appended = append_repeat(state, tiles, tile, std::move(run)); !appended) return appended;
  }
  return {};
}

}  // namespace pavo_codegen::low
