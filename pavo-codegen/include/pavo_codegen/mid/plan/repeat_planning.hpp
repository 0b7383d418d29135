#pragma once
// Repeat planning: a counted loop stays a loop. lower_repeat plans the body
// once, as a region of its own with a nested beam search, and appends one
// Repeat operation whose body is that plan and whose iterated inputs are the
// sequences' members. It is never unrolled.
//
// The body is tied to the outside in four ways: body arguments share the
// storage groups of the values they stand for, and the repeat's results and
// the converted yields (unless a yield is a body argument) those of the
// carried inputs (the loop state is updated in place, on its own tiles); the
// body's search must keep each yield in its carried argument's format (a
// difference is priced) and counts every iterated argument `count` times in
// memory;
// after the body's search, outer carried and invariant inputs that are still
// automatic take the layouts the body chose for their arguments, and the
// iterated members are converted (before the loop) to their arguments'
// formats; the yields are converted back to the carried inputs' formats
// inside the body.
//
// Branches of the search around the repeat that hand the body the same
// arguments get the same body search: the first one's result is kept for the
// run (repeat_body_memo.hpp) and applied to the others.
//
// Only the body's search and the conversions depend on the cost model; the
// bookkeeping before and after them is model-free (detail below).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/plan/beam_search.hpp"
#include "pavo_codegen/mid/plan/ensure_format.hpp"
#include "pavo_codegen/mid/plan/repeat_body_memo.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"

namespace pavo_codegen::mid {

namespace detail {

// The body of a repeat as its search sees it, before the search.
struct RepeatSetup {
  std::vector<MidValueId> inputs;                    // the operation's carried, then invariant, inputs
  std::vector<std::vector<MidValueId>> members;      // per iterated sequence, its planned members
  std::vector<MidValueId> arguments;                 // the body arguments' planned values
  std::map<graph::ValueId, MidValueId> body_values;  // body graph values to planned values
  RegionPlanningConstraints constraints;             // required yield formats, iterated copies
};

// Looks up the inputs and the iterated members (the first miss is
// UnknownValue), joins every sequence's members to its first member's storage
// group and creates the body arguments: carried and invariant ones in their
// inputs' storage groups with their inputs' flags, iterated ones in their
// first member's group, automatic or parameter when every member is. A
// sequence the graph does not hold, or one without members, breaks an
// invariant.
[[nodiscard]] std::expected<RepeatSetup, LoweringError> prepare_repeat(const graph::Operation& operation,
                                                                       const graph::Repeat& repeat,
                                                                       const std::map<graph::ValueId, MidValueId>& values,
                                                                       const graph::ComputeGraph& graph,
                                                                       LoweringState& state);

// The body argument of iterated sequence `sequence`, and outer input `i` (the
// one yield i returns to); a position the repeat does not have breaks an
// invariant.
[[nodiscard]] MidValueId iterated_argument(const RepeatSetup& setup, std::size_t sequence);
[[nodiscard]] MidValueId carried_input(const RepeatSetup& setup, std::size_t i);

// After the body's search: every outer carried or invariant input that is
// still an automatic input takes the layout of its body argument.
void retarget_loop_inputs(const RepeatSetup& setup, LoweringState& state);

// Puts every converted yield `yields[i]` that is not a body argument into
// carried input i's storage group, so that it is stored wherever the loop
// state is (tile lowering rotates a group as one). A value yielded at several
// positions joins the first position's group only; tile lowering refuses
// such a repeat.
void join_yields_to_carried(const RepeatSetup& setup, const std::vector<MidValueId>& yields, LoweringState& state);

// The memo key of the body's search on this branch, or nothing when the
// search must run: no memo, a memo switched off, arguments that do not end
// the value table, or a collector listening to planning's diagnostics (a kept
// result would not repeat the events the search emits). `graph`, `config`
// and `costs` are the run's, by address.
[[nodiscard]] std::optional<RepeatBodyKey> repeat_body_key(const RepeatBodyMemo* memo,
                                                           const graph::Operation& operation, const RepeatSetup& setup,
                                                           const LoweringState& state, const void* graph,
                                                           const void* config, const void* costs);

// The branch before the body's search, as far as the search must leave it
// alone: everything before the first argument.
struct BodySearchStart {
  std::size_t first_argument = 0;
  std::vector<MidValue> outer_values;
  std::vector<MidValueId> outer_automatic_inputs;
  std::vector<MidValueId> outer_parameter_values;
};
[[nodiscard]] BodySearchStart body_search_start(const RepeatSetup& setup, const LoweringState& state);

// After a successful search from `start`: keeps what it left in the branch
// (the values from the first argument on with their flags, the body's value
// map and `body`) under `key`, unless it changed anything before the first
// argument or refers to an older value other than an argument's storage
// group; such a search is simply not kept.
void keep_repeat_body(RepeatBodyMemo& memo, RepeatBodyKey key, const BodySearchStart& start, const RepeatSetup& setup,
                      const LoweringState& state, const std::vector<MidOperation>& body);

// Leaves the branch as the body's search would have: the values from the
// first argument on replaced by the kept ones, their flags likewise, the
// body's value map set, every identifier shifted to this branch's value table
// and every argument's kept storage group renamed to its group here. Returns
// the body's operations. A kept body whose arguments do not match the
// branch's breaks an invariant.
[[nodiscard]] std::vector<MidOperation> apply_kept_body(const KeptRepeatBody& kept, RepeatSetup& setup,
                                                        LoweringState& state);

// Appends the Repeat operation (body totals, results in the carried inputs'
// storage groups, mapped in `values`) after the body is planned.
void append_repeat(const graph::Operation& operation, const graph::Repeat& repeat, RepeatSetup setup,
                   std::vector<std::vector<MidValueId>> iterated, std::vector<MidOperation> body,
                   std::vector<MidValueId> yields, std::map<graph::ValueId, MidValueId>& values,
                   LoweringState& state, std::vector<MidOperation>& operations);

}  // namespace detail

// Plans the repeat `operation` (whose payload is `repeat`) on a branch: its
// map `values`, its `state` and its `operations`, all changed in place (on an
// error the caller abandons the branch). `costs` is the search's memoising
// model; with `caches`, a body search the run already made for the same
// arguments is applied instead of searched again (repeat_body_memo.hpp), with
// the same outcome. Steps, in order: set up the body; plan it with
// lower_operations; let
// automatic loop inputs follow their arguments' layouts; convert each iterated
// member, in order, to its argument's format before the loop; convert each
// yield to its carried input's format at the end of the body; append the
// Repeat, whose cycles are the body's times `count` (saturating). Each
// converted yield that is not a body argument joins its carried input's
// storage group. A sequence
// longer than `count` is planned member by member as written.
template <cost::CostModel Model>
std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
                                                std::map<graph::ValueId, MidValueId>& values,
                                                const graph::ComputeGraph& graph, const PipelineConfig& config,
                                                const Model& costs, LoweringState& state,
                                                std::vector<MidOperation>& operations, detail::SearchCaches* caches) {
  auto prepared = detail::prepare_repeat(operation, repeat, values, graph, state);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  detail::RepeatSetup& setup = *prepared;

  // Branches that hand the body the same arguments get the same search.
  detail::RepeatBodyMemo* memo = caches != nullptr ? &caches->repeat_bodies : nullptr;
  std::optional<detail::RepeatBodyKey> key =
      detail::repeat_body_key(memo, operation, setup, state, &graph, &config, &costs);
  const detail::KeptRepeatBody* kept = key ? memo->find(*key) : nullptr;
  std::expected<std::vector<MidOperation>, LoweringError> body;
  if (kept != nullptr) {
    memo->count_hit();
    body = detail::apply_kept_body(*kept, setup, state);
  } else {
    std::optional<detail::BodySearchStart> start;
    if (key) start = detail::body_search_start(setup, state);
    body = lower_operations(repeat.body.operations, repeat.body.yields, setup.body_values, repeat.body.value_shapes,
                            graph, config, costs, state, setup.constraints, caches);
    if (!body) return std::unexpected(std::move(body.error()));
    if (key) detail::keep_repeat_body(*memo, std::move(*key), *start, setup, state, *body);
  }

  detail::retarget_loop_inputs(setup, state);

  std::vector<std::vector<MidValueId>> iterated;
  iterated.reserve(setup.members.size());
  for (std::size_t sequence = 0; sequence < setup.members.size(); ++sequence) {
    const TensorFormat target = state.get(detail::iterated_argument(setup, sequence)).tensor_type.format;
    std::vector<MidValueId>& converted = iterated.emplace_back();
    for (const MidValueId member : setup.members[sequence]) {
      converted.push_back(
          ensure_format(member, target, OperandMaterialization::Complete, operation.id, costs, state, operations));
    }
  }

  std::vector<MidValueId> yields;
  for (std::size_t i = 0; i < repeat.body.yields.size(); ++i) {
    auto planned = lookup(setup.body_values, repeat.body.yields[i]);
    if (!planned) return std::unexpected(planned.error());
    const TensorFormat target = state.get(detail::carried_input(setup, i)).tensor_type.format;
    yields.push_back(
        ensure_format(*planned, target, OperandMaterialization::Complete, operation.id, costs, state, *body));
  }
  detail::join_yields_to_carried(setup, yields, state);

  detail::append_repeat(operation, repeat, std::move(setup), std::move(iterated), std::move(*body), std::move(yields),
                        values, state, operations);
  return {};
}

}  // namespace pavo_codegen::mid
