#pragma once
// The beam search over one sequence of graph operations: the top level of a
// graph (mid::lower) or the body of a repeat (lower_repeat). A branch of the
// beam is a complete partial plan of the sequence. Operation by operation,
// every branch is expanded by every admissible plan of the operation (or, for
// a repeat, by planning the repeat), every expansion is tested against the
// tile memory budget, and the survivors are cut back to the beam width by
// Pareto retention. The cheapest final branch wins.
//
// Only the calls that price an expansion (plan application, repeat planning,
// the format-equality cost) depend on the cost model's type; they live in the
// templates below. Everything else, branch bookkeeping, plan enumeration and
// its cache, the plan filter, memory tests, retention and diagnostics, is the
// model-free detail::RegionSearch, compiled once.
//
// Failure changes nothing: every error ends the whole run at once and leaves
// the caller's value map and planning state as they were; the winner's map
// and state replace the caller's only when the sequence is done.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/estimate/conversion_words.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/plan/apply_plan.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/plan/plan.hpp"
#include "pavo_codegen/mid/plan/repeat_body_memo.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// What plan enumeration depends on for one operation: plans are enumerated
// once per operation and distinct key, and shared by every branch with that
// key. Compares field by field in declaration order, arrays lexicographically.
struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;  // of each input's planned value, in input order
  std::vector<bool> parameter_inputs;            // per input: its planned value is a parameter value
  // (input position, that input's planned format) for every format-sensitive
  // position below the input count, ascending.
  std::vector<std::pair<std::size_t, TensorFormat>> format_sensitive_inputs;

  friend std::strong_ordering operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
  PAVO_RECORD(PlanCacheKey, input_shapes, parameter_inputs, format_sensitive_inputs)
};

namespace detail {

// What the searches of one planning run share, the nested searches of repeat
// bodies included: the shard size of each tensor type, the whole-word
// answer of each rearrangement and the result of each repeat body's search
// (repeat_body_memo.hpp). Each depends on its key alone, so sharing them
// changes no answer; without them every repeat body's search, once per
// branch of the search around it, would work them out again.
struct SearchCaches {
  estimate::ShardBytesCache shard_bytes;
  estimate::WholeWordRearrangements whole_words;
  RepeatBodyMemo repeat_bodies;
};

}  // namespace detail

// Plans a repeat on a branch (repeat_planning.hpp); `caches` as for
// lower_operations.
template <cost::CostModel Model>
std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
                                                std::map<graph::ValueId, MidValueId>& values,
                                                const graph::ComputeGraph& graph, const PipelineConfig& config,
                                                const Model& costs, LoweringState& state,
                                                std::vector<MidOperation>& operations,
                                                detail::SearchCaches* caches = nullptr);

namespace detail {

// The model-free part of one call of lower_operations. The search drives it
// operation by operation:
//
//   begin_operation(i)
//   for every branch b of the beam:
//     a repeat:      branch = begin_repeat_expansion(b) ... lower_repeat on it
//     an operator:   plans = expansion_plans(b); for each plan p:
//                    branch = begin_plan_expansion(b, p) ... apply *plans[p] to it
//     then after each expansion:
//                    if (fitting = test_expansion_memory()) keep_expansion(equality cost of *fitting)
//   end_operation(apply a plan to a branch)
//   ... finish_region(); winner(equality costs of final_branches())
//
// An expansion is applied to its parent branch in place, measured, and the
// parent is restored, so an expansion costs what it adds, not a copy of the
// branch. Only the branches that retention keeps are built whole, by applying
// their plans again to their parents (moving the parent into its last kept
// child); a repeat, and the one plan of a parent with a single plan, expand
// the parent itself.
class RegionSearch {
 public:
  // Applies a plan of the current operation to a branch, as the search did
  // when it expanded the branch by that plan.
  using ApplyPlan = std::function<void(const Plan&, BeamBranch&)>;

  RegionSearch(std::span<const graph::Operation> source, std::span<const graph::ValueId> required_outputs,
               std::map<graph::ValueId, MidValueId>& values, const std::map<graph::ValueId, graph::TensorShape>& shapes,
               const graph::ComputeGraph& graph, const PipelineConfig& config, LoweringState& state,
               const RegionPlanningConstraints& constraints, SearchCaches& caches);
  ~RegionSearch();
  RegionSearch(const RegionSearch&) = delete;
  RegionSearch& operator=(const RegionSearch&) = delete;

  // Starts planning operation `index` (in order, from 0).
  void begin_operation(std::size_t index);
  [[nodiscard]] std::size_t beam_size() const noexcept;

  // The plans that expand branch `branch` of the current (non-repeat)
  // operation: the cached enumeration for the branch's key, filtered for
  // direct-population orders and formed into the streaming variants the
  // configuration allows, in expansion order. Fails, checked in this order,
  // with UnknownValue (an input not planned in the branch),
  // UnsupportedGemmBatching or MissingShape. The plans are the search's own,
  // kept until the operation ends; the span is valid until the next call.
  [[nodiscard]] std::expected<std::span<const Plan* const>, LoweringError> expansion_plans(std::size_t branch);
  // After a successful expansion_plans: the operation's inferred result shape
  // and the single-use flag of each input.
  [[nodiscard]] const graph::TensorShape& output_shape() const;
  [[nodiscard]] const std::vector<bool>& single_use_inputs() const;

  // The branch to expand next, by lowering the current operation, a repeat,
  // on it: the parent itself becomes the expansion. Counts as having seen a
  // candidate.
  [[nodiscard]] BeamBranch& begin_repeat_expansion(std::size_t branch);
  // The branch to expand next, by applying plan `plan` of the branch's
  // expansion_plans to it. A parent with a single plan becomes the expansion
  // itself; otherwise the expansion is measured in place and the parent
  // restored. Counts as having seen a candidate. A plan the branch was not
  // given breaks an invariant.
  [[nodiscard]] BeamBranch& begin_plan_expansion(std::size_t branch, std::size_t plan);
  // The memory test of the open expansion: its peak at the current position
  // must fit the tile budget. A fitting expansion is returned for pricing and
  // must then be kept; one that does not fit is recorded, reported and
  // undone, and null comes back. It also notes the rearrangements and head
  // splits the expansion added.
  [[nodiscard]] const BeamBranch* test_expansion_memory();
  // Keeps the open, fitting expansion with its format-equality cost.
  void keep_expansion(std::uint64_t equality_cost);

  // Ends the current operation: NoCandidate or InsufficientMemory when no
  // expansion survived, else retention to the beam width; a kept plan
  // expansion is rebuilt from its parent by `apply`, with diagnostics muted.
  // A kept expansion with a rearrangement or head split that does not send
  // whole words between tiles is set aside and retention runs again, until none is kept
  // or every expansion is set aside (then all of them take part again).
  [[nodiscard]] std::expected<void, LoweringError> end_operation(const ApplyPlan& apply);

  // After the last operation: tests every branch once more at the last
  // position and drops those that no longer fit (NoCandidate naming the
  // first operation when none is left).
  [[nodiscard]] std::expected<void, LoweringError> finish_region();
  [[nodiscard]] std::span<const BeamBranch> final_branches() const noexcept;
  // Picks the branch with the least deferred-aware score plus its equality
  // cost (the first among equals), restores its unclaimed offers, commits its
  // value map and state to the caller's and returns its operations. When
  // some branch can bring every required-equal pair together by
  // rearrangements that send whole words, only such branches compete.
  [[nodiscard]] std::vector<MidOperation> winner(std::span<const std::uint64_t> equality_costs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Prices the open expansion if it fits and keeps it.
template <cost::CostModel Model>
void finish_expansion(RegionSearch& search, const RegionPlanningConstraints& constraints, const Model& costs) {
  if (const BeamBranch* fitting = search.test_expansion_memory()) {
    search.keep_expansion(format_equality_cost(*fitting, constraints.required_equal_formats, costs));
  }
}

}  // namespace detail

// Plans `source` by beam search and returns the winning branch's operations.
//
// `required_outputs` must exist after the sequence; `values` maps graph values
// to their planned values and `state` holds them: both are updated on success
// and unchanged on failure. `shapes` are the stored shapes of the sequence's
// values; `constraints` are the region's (empty at the top level). `costs` is
// the memoising wrapper around the caller's model, shared by every branch.
//
// Errors: per branch UnknownValue, then UnsupportedGemmBatching, then
// MissingShape; per operation NoCandidate or InsufficientMemory; a repeat's
// own errors unchanged. An empty sequence changes nothing.
template <cost::CostModel Model>
std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> source, std::span<const graph::ValueId> required_outputs,
    std::map<graph::ValueId, MidValueId>& values, const std::map<graph::ValueId, graph::TensorShape>& shapes,
    const graph::ComputeGraph& graph, const PipelineConfig& config, const Model& costs, LoweringState& state,
    const RegionPlanningConstraints& constraints, detail::SearchCaches* caches = nullptr) {
  if (source.empty()) return std::vector<MidOperation>{};
  detail::SearchCaches own_caches;
  detail::SearchCaches& shared_caches = caches != nullptr ? *caches : own_caches;
  detail::RegionSearch search(source, required_outputs, values, shapes, graph, config, state, constraints,
                              shared_caches);

  for (std::size_t index = 0; index < source.size(); ++index) {
    const graph::Operation& operation = source[index];
    search.begin_operation(index);
    for (std::size_t branch = 0; branch < search.beam_size(); ++branch) {
      if (const graph::Repeat* repeat = operation.kind.get_if<graph::Repeat>()) {
        BeamBranch& expansion = search.begin_repeat_expansion(branch);
        auto planned = lower_repeat(operation, *repeat, expansion.values, graph, config, costs, expansion.state,
                                    expansion.operations, &shared_caches);
        if (!planned) return std::unexpected(std::move(planned.error()));
        detail::finish_expansion(search, constraints, costs);
        continue;
      }
      const auto plans = search.expansion_plans(branch);
      if (!plans) return std::unexpected(plans.error());
      for (std::size_t plan = 0; plan < plans->size(); ++plan) {
        BeamBranch& expansion = search.begin_plan_expansion(branch, plan);
        apply_selected_plan(operation, search.output_shape(), *(*plans)[plan], search.single_use_inputs(), costs,
                            expansion.values, expansion.state, expansion.operations);
        detail::finish_expansion(search, constraints, costs);
      }
    }
    const auto apply = [&](const Plan& plan, BeamBranch& branch) {
      apply_selected_plan(operation, search.output_shape(), plan, search.single_use_inputs(), costs, branch.values,
                          branch.state, branch.operations);
    };
    if (auto ended = search.end_operation(apply); !ended) return std::unexpected(std::move(ended.error()));
  }

  if (auto finished = search.finish_region(); !finished) return std::unexpected(std::move(finished.error()));
  std::vector<std::uint64_t> equality_costs;
  for (const BeamBranch& branch : search.final_branches()) {
    equality_costs.push_back(format_equality_cost(branch, constraints.required_equal_formats, costs));
  }
  return search.winner(equality_costs);
}

}  // namespace pavo_codegen::mid

// lower_repeat's definition, which the search instantiates for repeats.
#include "pavo_codegen/mid/plan/repeat_planning.hpp"
