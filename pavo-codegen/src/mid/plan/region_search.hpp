#pragma once
// The beam search's state (RegionSearch::Impl, which holds all its logic;
// RegionSearch's members forward to its members of the same name) and what
// the search's sources share:
//   beam_search.cpp           the state's setup, the entry points, plan variants
//   beam_expansion.cpp        expanding a branch in place and undoing it,
//                             building the kept branches
//   whole_word_screening.cpp  screening moves for whole words
//   branch_memory_peak.cpp    a branch's memory walks and peaks

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "beam_selection.hpp"
#include "pavo_codegen/estimate/conversion_words.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/mid/plan/beam_search.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid::detail {

inline constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::mid";

// The moves between tiles among `operations` (repeat bodies included):
// every rearrangement, as its source type and target layout (and the slices
// a product gathers it in), every head split, as its input's type, output
// layout and heads, and every broadcast read of a pointwise operation's
// input of under 4 bytes an element, appended to `found`.
void collect_moves(const LoweringState& state, std::span<const MidOperation> operations,
                   std::vector<estimate::TileMove>& found);

// How an expansion is applied to its parent.
enum class ExpansionKind : std::uint8_t {
  Repeat,       // a repeat lowered on the parent itself, which the expansion takes over
  SolePlan,     // the parent's only plan, applied to the parent itself, which the expansion takes over
  PlanInPlace,  // one of the parent's plans, applied to it in place, measured and undone
};

// An expansion waiting for retention.
struct Expansion {
  std::size_t parent = 0;
  // When the parent had this one expansion: the parent itself and its
  // summary, extended by the expansion, as a place among the operation's
  // whole expansions. Held apart, an expansion stays small to append.
  std::optional<std::size_t> whole;
  std::size_t plan = 0;             // otherwise the parent's plan that rebuilds it
  MemoryPeaks peak;
  CompactFutureState future;  // built by the search's future_states
  std::uint64_t score = 0;
  // The rearrangements and head splits it added, as a range of the
  // operation's moves, and once asked, whether all of them send whole words
  // between tiles.
  std::size_t first_move = 0;
  std::size_t move_count = 0;
  std::optional<bool> whole_words;
  std::size_t order = 0;  // its place among the operation's expansions
};

// A parent taken over whole by its one expansion, and its extended summary.
struct WholeExpansion {
  BeamBranch branch;
  BranchSummary summary;
};

// The parent's state before an in-place expansion, as far as plan
// application may change it.
struct ExpansionMark {
  std::size_t branch = 0;
  ExpansionKind kind = ExpansionKind::Repeat;
  std::size_t plan = 0;  // of a plan expansion, its position in the branch's plans
  std::size_t parent_operations = 0;  // whole or not
  std::size_t values = 0;
  std::size_t operations = 0;
  std::size_t parameters = 0;
  std::size_t automatic_inputs = 0;
  std::vector<std::pair<MidValueId, Layout>> automatic_layouts;  // the operation's automatic inputs
  std::vector<std::pair<graph::ValueId, std::optional<MidValueId>>> entries;  // the results' map entries
  std::size_t mapped = 0;
  // Of a plan expansion, the planned inputs that were automatic: the only
  // existing values whose type plan application may change.
  std::vector<MidValueId> retyped;

  // The expansion took over its parent, and is not undone.
  [[nodiscard]] bool whole() const noexcept { return kind != ExpansionKind::PlanInPlace; }
  // The expansion applied a plan, and its future state extends its parent's.
  [[nodiscard]] bool by_plan() const noexcept { return kind != ExpansionKind::Repeat; }
};

struct RegionSearch::Impl {
  // An enumeration of plans formed into the streaming variants the
  // configuration allows: each plan's variants, in expansion order, end at
  // its entry of `ends`.
  struct StreamingVariants {
    std::vector<Plan> plans;
    std::vector<std::size_t> ends;
  };

  Impl(std::span<const graph::Operation> source_operations, std::span<const graph::ValueId> outputs,
       std::map<graph::ValueId, MidValueId>& caller_values, const std::map<graph::ValueId, graph::TensorShape>& stored,
       const graph::ComputeGraph& compute_graph, const PipelineConfig& configuration, LoweringState& caller_state,
       const RegionPlanningConstraints& region_constraints, SearchCaches& caches);

  // ---- the region ----
  std::span<const graph::Operation> source;
  std::span<const graph::ValueId> required_outputs;
  std::map<graph::ValueId, MidValueId>& committed_values;
  LoweringState& committed_state;
  const std::map<graph::ValueId, graph::TensorShape>& shapes;
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  const RegionPlanningConstraints& constraints;
  std::size_t width;
  std::vector<MidValueId> initial;              // planned values live when the region starts
  std::map<graph::ValueId, std::size_t> uses;   // operand occurrences plus required outputs
  std::vector<std::vector<graph::ValueId>> expiring;  // per operation: values no later operation reads
  std::set<graph::ValueId> future;              // what the operations after the current one refer to
  std::set<graph::ValueId> live_after;          // what the memory peak keeps live after the current one
  std::vector<BeamBranch> beam;
  std::vector<BranchSummary> summaries;  // of each branch's operations, in beam order
  // Of each branch, in beam order, its memory walk at its position, which
  // an expansion extends by what it adds.
  std::vector<std::shared_ptr<const estimate::KeptRegionWalk>> walks;
  estimate::ShardBytesCache& shard_bytes;          // for every memory walk of the search (shared by the run)
  estimate::WholeWordRearrangements& whole_words;  // for every rearrangement an expansion adds (shared by the run)
  CompactFutureStates future_states;               // builds and orders every expansion's future state

  // ---- the current operation ----
  std::size_t index = 0;
  std::set<std::size_t> format_sensitive;
  std::map<PlanCacheKey, StreamingVariants> plan_cache;
  std::size_t generated_plan_sets = 0;
  std::size_t plan_cache_hits = 0;
  std::vector<bool> single_use;
  bool saw_candidate = false;
  // Nothing points into the expansions while they are appended, so a vector
  // serves; cleared between operations, it keeps its storage for the next.
  std::vector<Expansion> expanded;
  std::vector<WholeExpansion> wholes;  // of the expansions that took over their parent
  // The moves of every expansion of the operation, each expansion's in one
  // range, kept in one buffer that outlives the operation.
  std::vector<estimate::TileMove> expansion_moves;
  std::size_t selectable = 0;      // of them, those the last selection chose among
  std::vector<MemoryPeaks> rejected;
  // Of the branch whose plans were asked for last.
  std::vector<MidValueId> planned_inputs;
  const graph::TensorShape* result_shape = nullptr;
  // Per branch, once asked for: its admissible plans, in the plan cache
  // (whose entries stay put until the next operation).
  std::vector<std::vector<const Plan*>> branch_plans;
  // Per branch, once asked for: the planned values of the graph values live
  // after the operation other than its results, ascending. An expansion maps
  // only the results anew, so these are what each of its walks keeps live
  // besides the results.
  std::vector<std::optional<std::vector<MidValueId>>> kept_live;
  // Per branch, once a plan expands it: its future state, which the keys of
  // its plan expansions extend by what each changed.
  std::vector<std::optional<CompactFutureState>> parent_keys;
  // The open expansion.
  std::optional<ExpansionMark> open;
  // The last closed expansion's mark, whose lists lend their storage to the next.
  ExpansionMark spare_mark;
  MemoryPeaks open_peak;
  std::size_t open_first_move = 0;  // where the open expansion's moves start in expansion_moves
  // The planned values an expansion's walk keeps live; a buffer reused by every expansion.
  std::vector<MidValueId> open_outputs;

  [[nodiscard]] const graph::Operation& operation() const { return source[index]; }
  [[nodiscard]] BeamBranch& branch_at(std::size_t branch) {
    pavo_support::expect(branch < beam.size(), "beam search: a branch outside the beam");
    return beam[branch];
  }
  [[nodiscard]] BeamBranch& open_branch() { return beam[open->branch]; }
  [[nodiscard]] bool fits(const MemoryPeaks& peak) const {
    return peak.fits_pavo21_with_budget(config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes);
  }

  // ---- operations, plans, retention and the winner (beam_search.cpp) ----
  void begin_operation(std::size_t next);
  [[nodiscard]] std::expected<std::span<const Plan* const>, LoweringError> expansion_plans(std::size_t branch);
  [[nodiscard]] const graph::TensorShape& output_shape() const;
  [[nodiscard]] std::expected<void, LoweringError> end_operation(const ApplyPlan& apply);
  [[nodiscard]] std::expected<void, LoweringError> finish_region();
  [[nodiscard]] std::vector<MidOperation> winner(std::span<const std::uint64_t> equality_costs);

  // ---- plan variants (beam_search.cpp) ----
  void start_format_sensitive();
  [[nodiscard]] StreamingVariants streaming_variants(const std::vector<Plan>& plans) const;
  [[nodiscard]] std::vector<const Plan*> admissible_plans(const BeamBranch& branch,
                                                          const StreamingVariants& variants) const;

  // ---- expanding in place (beam_expansion.cpp) ----
  // begin_*_expansion, test_expansion_memory and keep_expansion as
  // RegionSearch's; begin opens an expansion of `kind` on branch `branch`.
  [[nodiscard]] BeamBranch& begin_repeat_expansion(std::size_t branch);
  [[nodiscard]] BeamBranch& begin_plan_expansion(std::size_t branch, std::size_t plan);
  BeamBranch& begin(std::size_t branch, ExpansionKind kind, std::size_t plan);
  [[nodiscard]] const BeamBranch* test_expansion_memory();
  void keep_expansion(std::uint64_t equality_cost);
  void undo_open();
  void reject_open();
  void close_open();
  [[nodiscard]] std::vector<BeamBranch> build_kept(std::vector<Expansion>& expansions,
                                                   const std::vector<std::size_t>& kept, const ApplyPlan& apply);

  // ---- the branch memory peak (branch_memory_peak.cpp) ----
  // The peak of a branch at the current position.
  [[nodiscard]] MemoryPeaks peak_of(const BeamBranch& branch);
  // The memory walk of a branch at the current position, to be extended.
  [[nodiscard]] std::shared_ptr<const estimate::KeptRegionWalk> walk_of(const BeamBranch& branch);
  // The open expansion's peak, extending its parent's walk.
  [[nodiscard]] MemoryPeaks open_expansion_peak();

  // ---- screening moves for whole words (whole_word_screening.cpp) ----
  [[nodiscard]] bool moves_whole_words(Expansion& expansion);
  [[nodiscard]] bool yields_move_whole_words(const BeamBranch& branch);
  [[nodiscard]] ExpansionSelection select_whole_word_expansions();
};

}  // namespace pavo_codegen::mid::detail
