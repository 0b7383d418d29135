// The model-free steps of repeat planning: setting up the body region before
// its search, letting automatic loop inputs follow their arguments, storing
// the yields with the loop state, and assembling the Repeat operation with
// the body's totals afterwards.

#include "pavo_codegen/mid/plan/repeat_planning.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

namespace {

// The graph's sequence `id`; the graph builder guarantees it exists and has members.
const graph::ValueSequence& sequence_of(const graph::ComputeGraph& graph, graph::ValueSequenceId id) {
  const std::vector<graph::ValueSequence>& sequences = graph.sequences();
  // Besides the range check, the stored id must match, so an id whose index lands on a different
  // sequence is refused instead of read.
  pavo_support::expect(id.index() < sequences.size() && sequences[id.index()].id == id,
                       "repeat planning: an iterated sequence the graph does not hold");
  const graph::ValueSequence& sequence = sequences[id.index()];
  // Callers read values.front(), so a sequence with no members is refused here.
  pavo_support::expect(!sequence.values.empty(), "repeat planning: an iterated sequence without members");
  return sequence;
}

// Whether `set` holds every value of `values`.
bool holds_all(const std::set<MidValueId>& set, const std::vector<MidValueId>& values) {
  // An empty `values` gives true; prepare_repeat never passes one, since each argument stands for
  // at least one value.
  return std::ranges::all_of(values, [&](MidValueId value) { return set.contains(value); });
}

}  // namespace

// Maps the operation's inputs to planned values, then each iterated sequence's members, which all
// join the first member's storage group. Each body argument is made in the group of what it stands
// for and inherits the automatic or parameter mark only when every such value has it. The first
// carried_inputs yields must match their arguments' formats. Any unplanned value returns lookup's
// error.
std::expected<RepeatSetup, LoweringError> prepare_repeat(const graph::Operation& operation,
                                                         const graph::Repeat& repeat,
                                                         const std::map<graph::ValueId, MidValueId>& values,
                                                         const graph::ComputeGraph& graph, LoweringState& state) {
  RepeatSetup setup;
  for (const graph::ValueId input : operation.inputs) {
    auto planned = lookup(values, input);
    if (!planned) return std::unexpected(planned.error());
    setup.inputs.push_back(*planned);
  }
  std::vector<TensorType> argument_types;
  // Types line up with body arguments: loop inputs first, then one per iterated sequence, taken
  // from its first member.
  for (const MidValueId input : setup.inputs) argument_types.push_back(state.get(input).tensor_type);

  for (const graph::ValueSequenceId id : repeat.iterated_inputs) {
    const graph::ValueSequence& sequence = sequence_of(graph, id);
    auto first = lookup(values, sequence.values.front());
    if (!first) return std::unexpected(first.error());
    TensorType first_type = state.get(*first).tensor_type;
    std::vector<MidValueId>& members = setup.members.emplace_back();
    for (const graph::ValueId member : sequence.values) {
      auto planned = lookup(values, member);
      if (!planned) return std::unexpected(planned.error());
      members.push_back(*planned);
    }
    // The members take turns in one allocation.
    const MidValueId group = state.get(*first).storage_group;
    for (const MidValueId member : members) state.values[member.index()].storage_group = group;
    argument_types.push_back(std::move(first_type));
  }

  const std::size_t loop_inputs = setup.inputs.size();
  // Only the shorter of the two lists pairs up, so setup.arguments can end up shorter than inputs
  // plus sequences; iterated_argument checks for that.
  const std::size_t arguments = std::min(repeat.body.arguments.size(), argument_types.size());
  for (std::size_t i = 0; i < arguments; ++i) {
    const bool iterated = i >= loop_inputs;
    // With 2 loop inputs, argument 3 stands for every member of sequence 1, and argument 1 for
    // loop input 1 alone.
    const std::vector<MidValueId> standing_for =
        iterated ? setup.members[i - loop_inputs] : std::vector<MidValueId>{setup.inputs[i]};
    const MidValueId group = state.get(standing_for.front()).storage_group;
    const MidValueId argument =
        state.value_in_storage_group(repeat.body.arguments[i], std::move(argument_types[i]), group);
    // A single non-automatic member keeps the argument out of the automatic set.
    if (holds_all(state.automatic_inputs, standing_for)) state.automatic_inputs.insert(argument);
    if (holds_all(state.parameter_values, standing_for)) state.parameter_values.insert(argument);
    setup.body_values.insert_or_assign(repeat.body.arguments[i], argument);
    setup.arguments.push_back(argument);
    // An iterated argument is counted repeat.count times in the body's allocations, matching the
    // multiplicity append_repeat uses.
    if (iterated) setup.constraints.allocation_copies.insert_or_assign(repeat.body.arguments[i], repeat.count);
  }

  // Carried inputs are the leading ones, so yield i must come back in argument i's format for i
  // below carried_inputs, clamped by both lists.
  const std::size_t equalities = std::min<std::size_t>(
      {static_cast<std::size_t>(repeat.carried_inputs), repeat.body.yields.size(), repeat.body.arguments.size()});
  for (std::size_t i = 0; i < equalities; ++i) {
    setup.constraints.required_equal_formats.emplace_back(repeat.body.yields[i], repeat.body.arguments[i]);
  }
  return setup;
}

MidValueId iterated_argument(const RepeatSetup& setup, std::size_t sequence) {
  // A sequence's argument follows every loop input: with 3 loop inputs, sequence 1 sits at
  // position 4.
  const std::size_t position = setup.inputs.size() + sequence;
  pavo_support::expect(position < setup.arguments.size(), "repeat planning: an iterated sequence without an argument");
  return setup.arguments[position];
}

MidValueId carried_input(const RepeatSetup& setup, std::size_t i) {
  // Yield i is paired with loop input i by position.
  pavo_support::expect(i < setup.inputs.size(), "repeat planning: a yield without a carried input");
  return setup.inputs[i];
}

// Carried inputs follow their arguments so that the loop state keeps one
// layout. Invariant inputs follow too: otherwise an automatic invariant
// would keep its own layout outside while the body reads its argument in the
// layout the body's search chose, or a later reader could still move it.
void retarget_loop_inputs(const RepeatSetup& setup, LoweringState& state) {
  // Only loop inputs share positions with their arguments; iterated arguments are left out.
  // Whatever retarget_automatic_input returns is discarded.
  const std::size_t paired = std::min(setup.inputs.size(), setup.arguments.size());
  for (std::size_t i = 0; i < paired; ++i) {
    Layout layout = state.get(setup.arguments[i]).tensor_type.format.layout;
    static_cast<void>(state.retarget_automatic_input(setup.inputs[i], std::move(layout)));
  }
}

// Puts each yield in the storage group of the loop input at its position, so the loop state reuses
// the input's allocation. A yield that is itself an argument keeps its group, and a repeated yield
// joins only at its first position: yields [a, b, a] join a to input 0's group and b to input 1's.
// A joined yield past the loop inputs fails carried_input's check.
void join_yields_to_carried(const RepeatSetup& setup, const std::vector<MidValueId>& yields, LoweringState& state) {
  std::set<MidValueId> joined;
  for (std::size_t i = 0; i < yields.size(); ++i) {
    const MidValueId yield = yields[i];
    if (std::ranges::find(setup.arguments, yield) != setup.arguments.end()) continue;
    if (!joined.insert(yield).second) continue;
    const MidValueId group = state.get(carried_input(setup, i)).storage_group;
    pavo_support::expect(yield.index() < state.values.size(), "repeat planning: a yield beyond the value table");
    state.values[yield.index()].storage_group = group;
  }
}

void append_repeat(const graph::Operation& operation, const graph::Repeat& repeat, RepeatSetup setup,
                   std::vector<std::vector<MidValueId>> iterated, std::vector<MidOperation> body,
                   std::vector<MidValueId> yields, std::map<graph::ValueId, MidValueId>& values,
                   LoweringState& state, std::vector<MidOperation>& operations) {
  const std::size_t loop_inputs = setup.inputs.size();
  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange_rows = 0;
  for (const MidOperation& planned : body) {
    // Saturating, so very long bodies clamp at the largest uint64 instead of wrapping.
    body_cycles = pavo_support::saturating_add_u64(body_cycles, planned.estimated_cycles);
    body_exchange_rows = pavo_support::saturating_add_u64(body_exchange_rows, planned.memory.exchange_row_bytes);
  }
  estimate::AllocationMultiplicity multiplicity;
  // Only iterated arguments, at positions from loop_inputs on, count repeat.count times, as
  // prepare_repeat recorded.
  for (std::size_t i = loop_inputs; i < setup.arguments.size(); ++i) multiplicity.emplace(setup.arguments[i], repeat.count);
  const MemoryPeaks body_peak =
      estimate::region_peak_memory_with_multiplicity(setup.arguments, body, yields, state.values, multiplicity);

  std::vector<MidValueId> results;
  // Result i takes loop input i's type and storage group, so the loop's output lives where its
  // input did; results past the loop inputs get no value here.
  const std::size_t paired = std::min(operation.results.size(), loop_inputs);
  for (std::size_t i = 0; i < paired; ++i) {
    const MidValue& carried = state.get(setup.inputs[i]);
    TensorType type = carried.tensor_type;
    const MidValueId group = carried.storage_group;
    const MidValueId result = state.value_in_storage_group(operation.results[i], std::move(type), group);
    // Recorded so later outer operations reading this result find it.
    values.insert_or_assign(operation.results[i], result);
    results.push_back(result);
  }

  const MemoryUsage tensors = body_peak.conservative_tensor_usage();
  // The body's own values live while the loop runs, beside every value that
  // stays live across the loop outside it; the arguments and the yields hold
  // the storage of the loop's inputs and results, which the outer region
  // counts already.
  estimate::AllocationMultiplicity body_only;
  // A multiplicity of 0 leaves arguments and yields out, so only storage the body itself adds is
  // counted.
  for (const MidValueId argument : setup.arguments) body_only.insert_or_assign(argument, 0);
  for (const MidValueId yield : yields) body_only.insert_or_assign(yield, 0);
  const MemoryUsage body_values =
      estimate::region_peak_memory_with_multiplicity(setup.arguments, body, yields, state.values, body_only)
          .conservative_tensor_usage();
  // Total cycles are body cycles times count, saturating: 1000 cycles repeated 8 times give 8000.
  // The body peak serves as both live and peak usage, and the body-only figure as the temporary.
  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = std::move(setup.inputs),
      .results = std::move(results),
      .kind = MidRepeat{
          .count = repeat.count,
          .carried_inputs = static_cast<std::size_t>(repeat.carried_inputs),
          .invariant_inputs = static_cast<std::size_t>(repeat.invariant_inputs),
          .iterated_inputs = std::move(iterated),
          .body = MidRegion{
              .arguments = std::move(setup.arguments),
              .operations = std::move(body),
              .yields = std::move(yields),
              .estimated_cycles = body_cycles,
              .peak_memory = body_peak,
          },
      },
      .operator_plan = std::nullopt,
      .conversion_plan = std::nullopt,
      .estimated_cycles = pavo_support::saturating_mul_u64(body_cycles, repeat.count),
      .memory = MemoryEstimate{
          .live = tensors,
          .temporary = body_values,
          .peak = tensors,
          .exchange_row_bytes = body_exchange_rows,
          .maximum_standard_temporary_allocation = 0,
      },
  });
}

}  // namespace pavo_codegen::mid::detail
