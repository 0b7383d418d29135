// Screening the beam search's expansions and final branches for moves that
// do not send whole words between tiles.
//
// What it computes: the moves an expansion adds (rearrangements, head splits
// and narrow broadcast reads, collect_moves); whether all of them send whole
// words and read and write only pieces whose byte spans the storage rules
// can give (estimate::rearrangement_moves_whole_words,
// estimate::head_split_moves_whole_words), asked only of the expansions
// retention would keep; retention's selection with the expansions whose
// moves do not set aside, made again until every kept expansion moves whole
// words; and whether a branch's yields reach the formats they must equal by
// whole-word rearrangements. When every expansion is set aside the operation
// has no candidate, unless the catalogue is the caller's own
// (catalogue_written_by_caller), when they all come back.
//
// What it costs: collecting is one pass over the operations an expansion
// added. Each answer about a move is kept for the whole planning run
// (estimate::WholeWordRearrangements), and an expansion asks about its moves
// at most once. A selection made again withdraws the set-aside expansions
// from one ExpansionSelector, which regroups nothing and recomputes only the
// Pareto frontiers they left.
//
// Ties: the selection's, unchanged: the kept positions index all the
// expansions, in the order they were produced.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "beam_selection.hpp"
#include "pavo_codegen/estimate/conversion_words.hpp"
#include "pavo_codegen/mid/plan/plan_enumeration.hpp"
#include "region_search.hpp"

namespace pavo_codegen::mid::detail {

namespace {

// For the streamed rearrangement `operations[at]`, when the first later
// operation reading its result is a matrix product that reads it as its left
// operand (input 0, input 1 of a swapped parallel reduction) and may gather
// it there: the width of the slices it gathers (its inner block for the
// output-stationary forms, 0 for whole shards). Nothing otherwise.
std::optional<std::uint32_t> gather_slice(std::span<const MidOperation> operations, std::size_t at) {
  const MidOperation& operation = operations[at];
  if (!operation.conversion_plan || operation.results.size() != 1 ||
      operation.conversion_plan->output.materialization != OperandMaterialization::DispatchSlices) {
    return std::nullopt;
  }
  const MidValueId result = operation.results.front();
  for (const MidOperation& reader : operations.subspan(at + 1)) {
    const auto read = std::ranges::find(reader.inputs, result);
    if (read == reader.inputs.end()) continue;
    if (!reader.operator_plan) return std::nullopt;
    const auto* gemm = reader.operator_plan->dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return std::nullopt;
    const bool reduction = gemm->distribution.is<GemmDistribution::ParallelReduction>();
    const std::size_t left = reduction && gemm->orientation == GemmOrientation::Swapped ? 1 : 0;
    if (static_cast<std::size_t>(read - reader.inputs.begin()) != left) return std::nullopt;
    return reduction ? 0 : gemm->inner_block;
  }
  return std::nullopt;
}

// Whether the operation is a pointwise one that reads its inputs broadcast
// to its one result.
bool reads_broadcast(const MidOperation& operation) {
  if (!operation.operator_plan || operation.results.size() != 1) return false;
  const auto* pointwise = operation.operator_plan->dispatch.get_if<OperatorDispatch::Pointwise>();
  return pointwise != nullptr && pointwise->input_mapping == PointwiseInputMapping::BroadcastToOutput;
}

}  // namespace

void collect_moves(const LoweringState& state, std::span<const MidOperation> operations,
                   std::vector<estimate::TileMove>& found) {
  for (std::size_t at = 0; at < operations.size(); ++at) {
    const MidOperation& operation = operations[at];
    if (const auto* repeat = operation.kind.get_if<MidRepeat>()) {
      collect_moves(state, repeat->body.operations, found);
    } else if (operation.inputs.empty()) {
      continue;
    } else if (const auto* rearrange = operation.kind.get_if<MidOperationKind::Rearrange>()) {
      const TensorType& input = state.get(operation.inputs.front()).tensor_type;
      if (const auto slice = gather_slice(operations, at)) {
        found.emplace_back(estimate::TileMove::GatheredRearrangement{
            TensorType(input.shape, input.format.precision, rearrange->from), rearrange->to, *slice});
      } else {
        found.emplace_back(estimate::TileMove::Rearrangement{
            TensorType(input.shape, input.format.precision, rearrange->from), rearrange->to});
      }
    } else if (reads_broadcast(operation)) {
      // Positions share tiles unless a storage group holding a parameter
      // value rotates; pinned groups do not, but are not told apart here.
      const auto rotates = [&](MidValueId value) {
        const MidValueId group = state.get(value).storage_group;
        return std::ranges::any_of(state.parameter_values,
                                   [&](MidValueId parameter) { return state.get(parameter).storage_group == group; });
      };
      const TensorType& output = state.get(operation.results.front()).tensor_type;
      const bool output_rotates = rotates(operation.results.front());
      for (const MidValueId input : operation.inputs) {
        const TensorType& from = state.get(input).tensor_type;
        if (from.format.precision.bytes() % 4 == 0) continue;
        found.emplace_back(estimate::TileMove::BroadcastRead{from, output.shape, output.format.layout,
                                                             !output_rotates && !rotates(input)});
      }
    } else if (const auto* split = operation.kind.get_if<MidOperator>(); split != nullptr && !operation.results.empty()) {
      const auto* heads = split->get_if<MidOperator::SplitHeads>();
      if (heads == nullptr) continue;
      found.emplace_back(estimate::TileMove::HeadSplit{state.get(operation.inputs.front()).tensor_type,
                                                       state.get(operation.results.front()).tensor_type.format.layout,
                                                       heads->options.heads});
    }
  }
}

// Whether every rearrangement the expansion added sends its pieces between
// tiles as whole words, which the exchange requires; asked once.
bool RegionSearch::Impl::moves_whole_words(Expansion& expansion) {
  if (!expansion.whole_words) {
    const auto moves = std::span(expansion_moves).subspan(expansion.first_move, expansion.move_count);
    expansion.whole_words = std::ranges::all_of(
        moves, [&](const estimate::TileMove& move) { return whole_words.moves_whole_words(move); });
  }
  return *expansion.whole_words;
}

// Retention's selection among the expansions whose moves all send
// whole words, while there are such: a kept expansion with one that does not
// is set aside and the selection made again, so only the expansions that
// retention would keep are ever examined. When every expansion is set aside
// the selection is empty, or, with a catalogue the caller wrote, they all
// return and the selection is made among all of them. The set-aside
// expansions are withdrawn from one ExpansionSelector, which regroups
// nothing and recomputes only the frontiers they left; the expansions stay
// where they are, and the kept positions index all of them.
ExpansionSelection RegionSearch::Impl::select_whole_word_expansions() {
  std::vector<CompactRankedExpansion> ranked;
  ranked.reserve(expanded.size());
  for (const Expansion& expansion : expanded) {
    ranked.push_back(CompactRankedExpansion{&expansion.future, BeamObjective::of(expansion.score, expansion.peak)});
  }
  ExpansionSelector selector(ranked, width, future_states);
  while (true) {
    ExpansionSelection selection = selector.select();
    bool refused = false;
    for (const std::size_t position : selection.kept) {
      if (moves_whole_words(expanded[position])) continue;
      selector.withdraw(position);
      refused = true;
    }
    if (!refused) {
      selectable = selector.remaining();
      return selection;
    }
    if (selector.remaining() == 0) {
      if (!catalogue_written_by_caller(config)) {
        selectable = 0;
        return ExpansionSelection{};
      }
      for (Expansion& expansion : expanded) expansion.whole_words = true;
      selectable = expanded.size();
      return ExpansionSelector(ranked, width, future_states).select();
    }
  }
}

// Whether every yield of the branch whose format must equal another value's
// (a repeat body's yield and its carried argument) reaches that format by a
// rearrangement that sends whole words between tiles (after a cast, at the
// target's precision), or needs none.
bool RegionSearch::Impl::yields_move_whole_words(const BeamBranch& branch) {
  for (const auto& [source_value, target_value] : constraints.required_equal_formats) {
    const auto yielded = branch.values.find(source_value);
    const auto wanted = branch.values.find(target_value);
    if (yielded == branch.values.end() || wanted == branch.values.end()) continue;
    const TensorType& from = branch.state.get(yielded->second).tensor_type;
    const TensorFormat& to = branch.state.get(wanted->second).tensor_type.format;
    if (from.format.layout == to.layout) continue;
    if (!whole_words.moves_whole_words(TensorType(from.shape, to.precision, from.format.layout), to.layout)) {
      return false;
    }
  }
  return true;
}

}  // namespace pavo_codegen::mid::detail
