// Placement constraints: which shards share storage, which lie at a fixed
// stride, and what each needs of its storage.
//
// Storage classes come from union-find over shard positions: aliases in
// program order, then every repeat's bindings in work-list order (bodies after
// their run). Finding compresses every path it walks, so the whole pass costs
// about one pass over the shards and the work. A union keeps the first
// argument's root, so an aliasing shard roots its class and a repeat's
// initial value roots its carried bindings. Requirements are raised to the
// maximum over every use; a class takes the maximum over its members.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "pavo_codegen/place/constraints.hpp"
#include "pavo_support/error.hpp"
#include "placement_steps.hpp"

namespace pavo_codegen::place {

namespace {

// Merges the lambdas given to it into one visitor, so that std::visit below can pick a handler by
// the alternative's type.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The single error value that validate_standard_ranges returns for every failing check, whichever
// range failed.
const PlacementError::OutOfMemory kInvalidStandardRanges{0, mid::MemoryClass::Pavo21Standard, 0};

// Walks one work list and, for each repeat, joins its bindings into storage classes and records
// its iterated groups under the list's tile. Other work items are skipped. Bodies are walked after
// their run's own bindings. The walk stops at the first failing union and returns that error.
Status walk_repeat_constraints(const low::LowProgram& program, const low::TileWorkList& list, DisjointSets& sets,
                               std::vector<IteratedGroup>& iterated) {
  for (const low::TileWorkRef item : program.work(list)) {
    const auto* repeat = item.get_if<low::TileWorkRef::Repeat>();
    if (repeat == nullptr) continue;
    const low::RepeatRun& run = repeat->run;
    for (const low::RepeatCarried& carried : run.carried) {
      // The initial value is always the first argument, so its root stays the root of the class
      // holding argument, yielded and result.
      for (const low::LowShardId bound : {carried.argument, carried.yielded, carried.result}) {
        if (Status joined = checked_union(program, sets, carried.initial, bound); !joined) return joined;
      }
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
      if (Status joined = checked_union(program, sets, invariant.input, invariant.argument); !joined) return joined;
    }
    for (const low::RepeatIterated& input : run.iterated) {
      // An iterated binding with no inputs leaves nothing to join its argument to, so it fails
      // here.
      if (input.inputs.empty()) return std::unexpected(PlacementError::IteratedStride{});
      if (Status joined = checked_union(program, sets, input.inputs.front(), input.argument); !joined) return joined;
      // Only the front input shares the argument's class; the group keeps every input, the stride
      // and the alignment for the stride constraint later.
      iterated.push_back(IteratedGroup{list.tile, input.inputs, input.stride_bytes, input.alignment});
    }
    if (Status body = walk_repeat_constraints(program, run.body, sets, iterated); !body) return body;
  }
  return {};
}

// Only raises: an alignment below the current one leaves the requirement unchanged.
void raise_alignment(Requirement& requirement, std::uint32_t alignment) {
  requirement.alignment = std::max(requirement.alignment, alignment);
}

// Requirements of one kernel run: DistinctElements marks, then the operand
// requirements paired with the input operands, then the output requirement.
void kernel_requirements(const low::KernelRun& run, std::vector<Requirement>& requirements) {
  // Every shard a kernel run names is bounds-checked before its requirement is touched.
  const auto shard_requirement = [&](low::LowShardId shard) -> Requirement& {
    pavo_support::expect(shard.index() < requirements.size(), "kernel run names a shard beyond the program's shards");
    return requirements[shard.index()];
  };
  const auto apply_to_operands = [&](std::span<const mid::OperandRequirement> inputs,
                                     const mid::OperandRequirement& output) {
    // Pairs requirements and inputs by position and drops the surplus on either side. With three
    // operand requirements and two inputs, only the first two apply. Every view of a paired input
    // takes the requirement; the output takes its own.
    const std::size_t paired = std::min(inputs.size(), run.inputs().size());
    for (std::size_t i = 0; i < paired; ++i) {
      for (const low::ShardView& view : run.inputs()[i].views) apply_requirement(shard_requirement(view.shard), inputs[i]);
    }
    apply_requirement(shard_requirement(run.output().shard), output);
  };
  std::visit(Overloaded{
                 [&](const low::KernelRequirements::Conversion& conversion) {
                   apply_to_operands(std::span(&conversion.input, 1), conversion.output);
                 },
                 [&](const low::KernelRequirements::Operator& plan) {
                   // Each operand of a memory relation marks shards as needing a distinct element.
                   // An input operand marks every shard its views name; an operand with no input
                   // index marks the output shard. This runs before the operand requirements are
                   // applied.
                   for (const mid::MemoryRelation& relation : plan.requirements.memory_relations) {
                     for (const mid::MemoryOperand operand : relation.operands()) {
                       if (const std::optional<std::uint16_t> input = operand.input()) {
                         // An index beyond the run's inputs marks nothing.
                         if (*input >= run.inputs().size()) continue;
                         for (const low::ShardView& view : run.inputs()[*input].views) {
                           shard_requirement(view.shard).distinct_element = true;
                         }
                       } else {
                         shard_requirement(run.output().shard).distinct_element = true;
                       }
                     }
                   }
                   apply_to_operands(plan.requirements.inputs, plan.requirements.output);
                 },
             },
             run.requirements().value());
}

// Recurses into repeat bodies, so nested work raises the same per-shard table. Exchanges and other
// items add no requirement.
void walk_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                       std::vector<Requirement>& requirements) {
  for (const low::TileWorkRef item : program.work(list)) {
    if (const auto* copy = item.get_if<low::TileWorkRef::LocalCopy>()) {
      // Copies move whole 8-byte words at both ends.
      for (const low::LowShardId shard : {copy->copy.source, copy->copy.destination}) {
        pavo_support::expect(shard.index() < requirements.size(),
                             "local copy names a shard beyond the program's shards");
        // Raised, never lowered: a shard already needing 16 keeps 16.
        raise_alignment(requirements[shard.index()], 8);
      }
    } else if (const auto* kernel = item.get_if<low::TileWorkRef::Kernel>()) {
      kernel_requirements(kernel->run, requirements);
    } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
      walk_requirements(program, repeat->run.body, requirements);
    }
  }
}

}  // namespace

// Each position starts as its own root, so every shard begins in a class of one.
DisjointSets::DisjointSets(std::size_t count) : parents_(count) {
  for (std::size_t index = 0; index < count; ++index) parents_[index] = index;
}

// Finds the root in one pass, then compresses the path in a second. With parents 3→2, 2→1, 1→1,
// find(3) returns 1 and leaves both 3 and 2 pointing at 1.
std::size_t DisjointSets::find(std::size_t index) {
  pavo_support::expect(index < parents_.size(), "disjoint sets: index beyond the sets");
  std::size_t root = index;
  while (parents_[root] != root) root = parents_[root];
  // Point every position on the path straight at the root.
  while (parents_[index] != root) index = std::exchange(parents_[index], root);
  return root;
}

void DisjointSets::unite(std::size_t a, std::size_t b) {
  const std::size_t root_a = find(a);
  const std::size_t root_b = find(b);
  // The second root is hung under the first, so the first argument's root survives. Joining two
  // positions already in one class changes nothing.
  if (root_a != root_b) parents_[root_b] = root_a;
}

const low::LowShard& shard_at(const low::LowProgram& program, std::size_t index) {
  pavo_support::expect(index < program.shards.size(), "placement: shard index beyond the program's shards");
  return program.shards[index];
}

// Requires at least one range. Each range must be non-empty, lie between PAVO21_DATA_BASE and
// PAVO21_INTERLEAVED_MEMORY_BASE, and start no earlier than the previous range's end. Touching
// ranges such as [a,b) then [b,c) pass; [a,b) then [b-1,c) fails.
Status validate_standard_ranges(const std::vector<AddressRange>& ranges) {
  if (ranges.empty()) return std::unexpected(kInvalidStandardRanges);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AddressRange range = ranges[i];
    if (range.start < PAVO21_DATA_BASE || range.end > PAVO21_INTERLEAVED_MEMORY_BASE || range.start >= range.end) {
      return std::unexpected(kInvalidStandardRanges);
    }
    if (i > 0 && range.start < ranges[i - 1].end) return std::unexpected(kInvalidStandardRanges);
  }
  return {};
}

// Checks a's index before b's and reports the first one out of bounds. Shards on different tiles
// cannot share storage. The sets are left untouched on every error.
Status checked_union(const low::LowProgram& program, DisjointSets& sets, low::LowShardId a, low::LowShardId b) {
  const std::size_t count = program.shards.size();
  if (a.index() >= count) return std::unexpected(PlacementError::InvalidAlias{a.index()});
  if (b.index() >= count) return std::unexpected(PlacementError::InvalidAlias{b.index()});
  if (program.shards[a.index()].tile != program.shards[b.index()].tile) {
    return std::unexpected(PlacementError::IncompatibleAlias{});
  }
  sets.unite(a.index(), b.index());
  return {};
}

// Shards are visited in program order. The aliasing shard is passed first, so it roots the class
// its target joins. Shards without an alias definition are skipped.
Status union_aliases(const low::LowProgram& program, DisjointSets& sets) {
  for (const low::LowShard& shard : program.shards) {
    std::optional<low::LowShardId> target;
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>()) target = alias->target;
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::WritableAlias>()) target = alias->target;
    if (!target) continue;
    if (Status joined = checked_union(program, sets, shard.id, *target); !joined) return joined;
  }
  return {};
}

// Walks every tile's work list in turn. The first error stops the pass, leaving any unions already
// made in place.
Status collect_repeat_constraints(const low::LowProgram& program, DisjointSets& sets,
                                  std::vector<IteratedGroup>& iterated) {
  for (const low::TileWorkList& list : program.tiles) {
    if (Status walked = walk_repeat_constraints(program, list, sets, iterated); !walked) return walked;
  }
  return {};
}

// Raises alignment and access tail to the larger of the two; the distinct-element flag is set only
// by kernel_requirements.
void apply_requirement(Requirement& requirement, const mid::OperandRequirement& operand) {
  requirement.alignment = std::max(requirement.alignment, operand.alignment);
  requirement.access_tail = std::max(requirement.access_tail, operand.access_tail_bytes);
}

// Starts one default requirement per shard and raises it over every tile's work.
std::vector<Requirement> collect_requirements(const low::LowProgram& program) {
  std::vector<Requirement> requirements(program.shards.size());
  for (const low::TileWorkList& list : program.tiles) walk_requirements(program, list, requirements);
  return requirements;
}

// Rebuilds both root_of_member and classes from scratch. Because find compresses paths as it goes,
// each later lookup is near constant. A class is created at its root's first member, and members
// are listed in ascending index. The class requirement takes the largest alignment and access tail
// of its members, and is distinct if any member is. The requirements table is indexed without a
// check, so it needs one entry per position.
void build_classes(PlacementTables& tables) {
  const std::size_t count = tables.sets.size();
  tables.root_of_member.assign(count, 0);
  tables.classes.clear();
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t root = tables.sets.find(index);
    tables.root_of_member[index] = root;
    StorageClass& storage_class = tables.classes[root];
    storage_class.members.push_back(index);
    const Requirement& own = tables.requirements[index];
    Requirement& merged = storage_class.requirement;
    merged.alignment = std::max(merged.alignment, own.alignment);
    merged.access_tail = std::max(merged.access_tail, own.access_tail);
    merged.distinct_element = merged.distinct_element || own.distinct_element;
  }
}

// Every class from build_classes holds at least one member, so front() exists. Each member must
// share the first member's tile and memory class; the first mismatch fails the whole check.
Status validate_alias_groups(const low::LowProgram& program, const std::map<std::size_t, StorageClass>& classes) {
  for (const auto& [root, storage_class] : classes) {
    const low::LowShard& first = shard_at(program, storage_class.members.front());
    for (const std::size_t member : storage_class.members) {
      const low::LowShard& shard = shard_at(program, member);
      if (shard.tile != first.tile ||
          shard.tensor_type.format.layout.memory_class != first.tensor_type.format.layout.memory_class) {
        return std::unexpected(PlacementError::IncompatibleAlias{});
      }
    }
  }
  return {};
}

}  // namespace pavo_codegen::place
