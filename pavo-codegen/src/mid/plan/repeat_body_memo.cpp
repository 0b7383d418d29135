// Keeping and reapplying repeat body searches.
//
// What it computes: the memo key of a body's search on a branch (the
// arguments' types, flags and storage sharing, the repeat and the run); after
// a search, the part of the branch the search wrote, kept in the branch's own
// identifiers; and for a later branch with an equal key, that part written
// into the branch with its identifiers renamed: a value created by the search
// at position first_argument + k becomes this branch's first_argument + k,
// and an argument's storage group becomes the group of the same argument
// here. Equal keys give equal searches, so the branch ends exactly as a fresh
// search would have left it, its value table length included.
//
// What it costs: keying and keeping copy the arguments and the branch's
// values before them (to make sure the search left them alone); applying
// copies the kept values and operations once, with a lookup in the small
// group map for every older identifier. All of it is linear in the branch and
// the body, against a whole beam search of the body.
//
// Ties: none; a key is exact, and a search that wrote anything before its
// arguments, or refers to an older value other than an argument's group, is
// not kept (it would run again on the next branch).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/mid/plan/repeat_planning.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

namespace {

namespace diag = pavo_support::diag;

// Calls `visit` on every value identifier an operation holds, its repeat
// bodies included.
template <typename Operation, typename Visit>
void visit_value_ids(Operation& operation, const Visit& visit) {
  for (auto& id : operation.inputs) visit(id);
  for (auto& id : operation.results) visit(id);
  if (operation.operator_plan) {
    for (auto& deferred : operation.operator_plan->deferred_inputs) {
      if (!deferred) continue;
      visit(deferred->producer);
      visit(deferred->source);
    }
  }
  if (auto* repeat = operation.kind.template get_if<MidRepeat>()) {
    for (auto& members : repeat->iterated_inputs) {
      for (auto& id : members) visit(id);
    }
    for (auto& id : repeat->body.arguments) visit(id);
    for (auto& nested : repeat->body.operations) visit_value_ids(nested, visit);
    for (auto& id : repeat->body.yields) visit(id);
  }
}

// The members of `set` from `first` on, or before it.
std::vector<MidValueId> members_from(const std::set<MidValueId>& set, std::size_t first) {
  return {set.lower_bound(mid_value_id_at(first)), set.end()};
}
std::vector<MidValueId> members_before(const std::set<MidValueId>& set, std::size_t first) {
  return {set.begin(), set.lower_bound(mid_value_id_at(first))};
}

// Whether the arguments are the last values of the table, in order.
bool arguments_end_the_table(const RepeatSetup& setup, const LoweringState& state) {
  const std::size_t count = setup.arguments.size();
  if (state.values.size() < count) return false;
  const std::size_t first = state.values.size() - count;
  for (std::size_t i = 0; i < count; ++i) {
    if (setup.arguments[i].index() != first + i) return false;
  }
  return true;
}

}  // namespace

std::optional<RepeatBodyKey> repeat_body_key(const RepeatBodyMemo* memo, const graph::Operation& operation,
                                             const RepeatSetup& setup, const LoweringState& state, const void* graph,
                                             const void* config, const void* costs) {
  constexpr std::string_view target = "pavo_codegen::mid";
  if (memo == nullptr || !memo->enabled) return std::nullopt;
  if (diag::enabled(diag::Level::Trace, target) || diag::enabled(diag::Level::Debug, target)) return std::nullopt;
  if (!arguments_end_the_table(setup, state)) return std::nullopt;

  RepeatBodyKey key;
  key.graph = reinterpret_cast<std::uintptr_t>(graph);
  key.config = reinterpret_cast<std::uintptr_t>(config);
  key.costs = reinterpret_cast<std::uintptr_t>(costs);
  key.operation = operation.id;
  std::map<MidValueId, std::size_t> first_in_group;
  for (std::size_t i = 0; i < setup.arguments.size(); ++i) {
    const MidValueId argument = setup.arguments[i];
    const MidValue& value = state.get(argument);
    key.argument_types.push_back(value.tensor_type);
    key.automatic_arguments.push_back(state.automatic_inputs.contains(argument));
    key.parameter_arguments.push_back(state.parameter_values.contains(argument));
    key.shared_storage.push_back(first_in_group.try_emplace(value.storage_group, i).first->second);
  }
  return key;
}

BodySearchStart body_search_start(const RepeatSetup& setup, const LoweringState& state) {
  pavo_support::expect(arguments_end_the_table(setup, state), "repeat planning: body arguments do not end the table");
  const std::size_t first = state.values.size() - setup.arguments.size();
  return BodySearchStart{
      .first_argument = first,
      .outer_values =
          std::vector<MidValue>(state.values.begin(), state.values.begin() + static_cast<std::ptrdiff_t>(first)),
      .outer_automatic_inputs = members_before(state.automatic_inputs, first),
      .outer_parameter_values = members_before(state.parameter_values, first),
  };
}

void keep_repeat_body(RepeatBodyMemo& memo, RepeatBodyKey key, const BodySearchStart& start, const RepeatSetup& setup,
                      const LoweringState& state, const std::vector<MidOperation>& body) {
  const std::size_t first = start.first_argument;
  if (state.values.size() < first ||
      !std::equal(start.outer_values.begin(), start.outer_values.end(), state.values.begin(),
                  state.values.begin() + static_cast<std::ptrdiff_t>(first)) ||
      members_before(state.automatic_inputs, first) != start.outer_automatic_inputs ||
      members_before(state.parameter_values, first) != start.outer_parameter_values) {
    return;
  }

  KeptRepeatBody kept;
  kept.first_argument = first;
  for (const MidValueId argument : setup.arguments) kept.argument_groups.push_back(state.get(argument).storage_group);
  // An identifier the kept search may hold: its own, or an argument's group.
  const auto renamable = [&](MidValueId id) {
    return id.index() >= first || std::ranges::find(kept.argument_groups, id) != kept.argument_groups.end();
  };
  kept.values.assign(state.values.begin() + static_cast<std::ptrdiff_t>(first), state.values.end());
  bool refers_only_to_its_own =
      std::ranges::all_of(kept.values, [&](const MidValue& value) { return renamable(value.storage_group); }) &&
      std::ranges::all_of(setup.body_values, [&](const auto& entry) { return entry.second.index() >= first; });
  for (const MidOperation& operation : body) {
    visit_value_ids(operation,
                    [&](MidValueId id) { refers_only_to_its_own = refers_only_to_its_own && id.index() >= first; });
  }
  if (!refers_only_to_its_own) return;

  kept.automatic_inputs = members_from(state.automatic_inputs, first);
  kept.parameter_values = members_from(state.parameter_values, first);
  kept.body_values = setup.body_values;
  kept.operations = body;
  memo.keep(std::move(key), std::move(kept));
}

std::vector<MidOperation> apply_kept_body(const KeptRepeatBody& kept, RepeatSetup& setup, LoweringState& state) {
  pavo_support::expect(arguments_end_the_table(setup, state) && setup.arguments.size() == kept.argument_groups.size(),
                       "repeat planning: a kept body search for other arguments");
  const std::size_t first = state.values.size() - setup.arguments.size();
  std::map<MidValueId, MidValueId> groups;
  for (std::size_t i = 0; i < setup.arguments.size(); ++i) {
    groups.try_emplace(kept.argument_groups[i], state.get(setup.arguments[i]).storage_group);
  }
  const auto rename = [&](MidValueId id) {
    if (id.index() >= kept.first_argument) return mid_value_id_at(id.index() - kept.first_argument + first);
    const auto group = groups.find(id);
    pavo_support::expect(group != groups.end(), "repeat planning: a kept body search refers to an unknown value");
    return group->second;
  };

  state.values.erase(state.values.begin() + static_cast<std::ptrdiff_t>(first), state.values.end());
  for (const MidValue& value : kept.values) {
    MidValue& added = state.values.emplace_back(value);
    added.id = rename(value.id);
    added.storage_group = rename(value.storage_group);
    pavo_support::expect(added.id.index() + 1 == state.values.size(),
                         "repeat planning: a kept body search out of table order");
  }
  const auto replace_from_first = [&](std::set<MidValueId>& set, const std::vector<MidValueId>& kept_members) {
    set.erase(set.lower_bound(mid_value_id_at(first)), set.end());
    for (const MidValueId id : kept_members) set.insert(set.end(), rename(id));
  };
  replace_from_first(state.automatic_inputs, kept.automatic_inputs);
  replace_from_first(state.parameter_values, kept.parameter_values);

  setup.body_values.clear();
  for (const auto& [origin, planned] : kept.body_values) {
    setup.body_values.emplace_hint(setup.body_values.end(), origin, rename(planned));
  }

  std::vector<MidOperation> operations = kept.operations;
  for (MidOperation& operation : operations) visit_value_ids(operation, [&](MidValueId& id) { id = rename(id); });
  return operations;
}

}  // namespace pavo_codegen::mid::detail
