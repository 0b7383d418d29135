// Lifetimes: every shard's span of event numbers in its own tile's numbering.
//
// Each work list is numbered from event 1; every item takes one event, and a
// repeat takes an opening event, its body's events and a closing event, with
// every shard it binds touched at both ends so that they live across the whole
// body. Exchange phases are global: a tile records only the transfer ends that
// lie on it. Graph inputs and untouched materialised shards live at event 0;
// program outputs stay alive one event past their tile's last item. The
// counter saturates at 0xFFFFFFFF. Cost: one pass over the work, plus one over
// the output shards.

#include "pavo_codegen/place/lifetimes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "placement_steps.hpp"

namespace pavo_codegen::place {

namespace {

void touch_shard(std::vector<Lifetime>& lifetimes, low::LowShardId shard, std::uint32_t event) {
  pavo_support::expect(shard.index() < lifetimes.size(), "placement: work names a shard beyond the program's shards");
  lifetimes[shard.index()].touch(event);
}

std::uint32_t next_event(std::uint32_t event) { return pavo_support::saturating_add<std::uint32_t>(event, 1); }

// Every shard a repeat binds: carried (initial, argument, yielded, result),
// invariant (input, argument), iterated (members, then argument).
void touch_repeat_bindings(const low::RepeatRun& run, std::uint32_t event, std::vector<Lifetime>& lifetimes) {
  for (const low::RepeatCarried& carried : run.carried) {
    for (const low::LowShardId shard : {carried.initial, carried.argument, carried.yielded, carried.result}) {
      touch_shard(lifetimes, shard, event);
    }
  }
  for (const low::RepeatInvariant& invariant : run.invariants) {
    touch_shard(lifetimes, invariant.input, event);
    touch_shard(lifetimes, invariant.argument, event);
  }
  for (const low::RepeatIterated& input : run.iterated) {
    for (const low::LowShardId member : input.inputs) touch_shard(lifetimes, member, event);
    touch_shard(lifetimes, input.argument, event);
  }
}

// Per tile, the shards of every program output that lie on it. Keyed by the
// shard's own tile, not by its position in the output's list: a rotated
// parameter value holds position t on another tile, and keeping position t
// alive by tile t's numbering would let its real tile reuse it while live.
std::vector<std::vector<low::LowShardId>> output_shards_by_tile(const low::LowProgram& program) {
  std::vector<std::vector<low::LowShardId>> by_tile;
  for (const low::LowValue& output : program.outputs) {
    for (const low::LowShardId shard : output.shards) {
      const std::uint16_t tile = shard_at(program, shard.index()).tile;
      if (tile >= by_tile.size()) by_tile.resize(std::size_t{tile} + 1);
      by_tile[tile].push_back(shard);
    }
  }
  return by_tile;
}

}  // namespace

void Lifetime::touch(std::uint32_t event) noexcept {
  if (seen) {
    first = std::min(first, event);
    last = std::max(last, event);
  } else {
    first = event;
    last = event;
    seen = true;
  }
}

void Lifetime::include(const Lifetime& other) noexcept {
  if (!other.seen) return;
  touch(other.first);
  touch(other.last);
}

void touch_work(const low::LowProgram& program, const low::TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes) {
  const std::uint32_t event = counter;
  if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
    const std::size_t phase = exchange->phase.index();
    pavo_support::expect(phase < program.exchange_phases.size(),
                         "placement: work names an exchange phase beyond the program's phases");
    for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
      if (shard_at(program, transfer.source.shard.index()).tile == tile) {
        touch_shard(lifetimes, transfer.source.shard, event);
      }
      for (const low::ShardView& destination : transfer.destinations) {
        if (shard_at(program, destination.shard.index()).tile == tile) {
          touch_shard(lifetimes, destination.shard, event);
        }
      }
    }
  } else if (const auto* copy = item.get_if<low::TileWorkRef::LocalCopy>()) {
    touch_shard(lifetimes, copy->copy.source, event);
    touch_shard(lifetimes, copy->copy.destination, event);
  } else if (const auto* kernel = item.get_if<low::TileWorkRef::Kernel>()) {
    for (const low::KernelOperand& operand : kernel->run.inputs()) {
      for (const low::ShardView& view : operand.views) touch_shard(lifetimes, view.shard, event);
    }
    touch_shard(lifetimes, kernel->run.output().shard, event);
  } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
    const low::RepeatRun& run = repeat->run;
    touch_repeat_bindings(run, event, lifetimes);
    counter = next_event(event);
    for (const low::TileWorkRef body_item : program.work(run.body)) {
      touch_work(program, body_item, tile, counter, lifetimes);
    }
    const std::uint32_t end = counter;
    touch_repeat_bindings(run, end, lifetimes);
    counter = next_event(end);
    return;
  }
  // Checkpoints touch nothing but still take their event.
  counter = next_event(event);
}

std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program) {
  std::vector<Lifetime> lifetimes(program.shards.size());
  for (const low::LowInput& input : program.inputs) {
    for (const low::LowShardId shard : input.shards) touch_shard(lifetimes, shard, 0);
  }

  const std::vector<std::vector<low::LowShardId>> outputs = output_shards_by_tile(program);
  for (const low::TileWorkList& list : program.tiles) {
    std::uint32_t counter = 1;
    for (const low::TileWorkRef item : program.work(list)) touch_work(program, item, list.tile, counter, lifetimes);
    if (list.tile < outputs.size()) {
      for (const low::LowShardId shard : outputs[list.tile]) touch_shard(lifetimes, shard, counter);
    }
  }

  for (std::size_t index = 0; index < lifetimes.size(); ++index) {
    if (!lifetimes[index].seen && !program.shards[index].definition.is<low::ShardDefinition::Unmaterialized>()) {
      lifetimes[index].touch(0);
    }
  }
  return lifetimes;
}

void merge_lifetimes(PlacementTables& tables) {
  for (std::size_t index = 0; index < tables.lifetimes.size(); ++index) {
    tables.classes[tables.root_of_member[index]].lifetime.include(tables.lifetimes[index]);
  }
}

}  // namespace pavo_codegen::place
