// The memory peak of a beam search's branch at the search's position.
//
// What it computes: the peak of a whole branch by beam_memory_peak; the
// branch's kept walk (estimate::KeptRegionWalk), built once for each kept
// branch; and the peak of an expansion, by extending its parent's kept walk
// by what the expansion added. The walks keep live the planned values of the
// graph values live after the current operation, and charge the copies the
// region's allocation counts ask for.
//
// What it costs: an extension charges again only the walked roots whose
// charge the expansion changed (the automatic inputs it may retarget, the
// values whose access tail it raises), where the parent's walk allows it, and
// walks the whole branch otherwise; the values the parent keeps live besides
// the operation's results are found once per parent and operation. Builds
// with cross-checks compare every extended peak with the whole walk.
//
// Ties: none; every answer is a peak.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/mid/plan/apply_plan.hpp"
#include "pavo_support/cross_checks.hpp"
#include "pavo_support/error.hpp"
#include "region_search.hpp"

namespace pavo_codegen::mid::detail {

namespace {

// What beam_memory_peak keeps live to the end of a branch's walk: the planned
// values of the graph values in `live` (those live after the current
// operation) that the branch maps, but for those in `leaving_out`. The walk
// counts them, so their order does not matter.
std::vector<MidValueId> planned_live(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                     std::span<const graph::ValueId> leaving_out = {}) {
  std::vector<MidValueId> planned_values;
  planned_values.reserve(live.size());
  for (const graph::ValueId value : live) {
    if (std::ranges::find(leaving_out, value) != leaving_out.end()) continue;
    if (const auto planned = branch.values.find(value); planned != branch.values.end()) {
      planned_values.push_back(planned->second);
    }
  }
  return planned_values;
}

// The copies beam_memory_peak charges for: each value of the branch whose
// origin has an allocation count.
estimate::AllocationMultiplicity branch_multiplicity(const BeamBranch& branch,
                                                     const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  estimate::AllocationMultiplicity multiplicity;
  if (allocation_copies.empty()) return multiplicity;
  for (const MidValue& value : branch.state.values) {
    if (const auto copies = allocation_copies.find(value.origin); copies != allocation_copies.end()) {
      multiplicity.emplace(value.id, copies->second);
    }
  }
  return multiplicity;
}

}  // namespace

MemoryPeaks RegionSearch::Impl::peak_of(const BeamBranch& branch) {
  return beam_memory_peak(branch, initial, live_after, constraints.allocation_copies, shard_bytes);
}

std::shared_ptr<const estimate::KeptRegionWalk> RegionSearch::Impl::walk_of(const BeamBranch& branch) {
  return std::make_shared<const estimate::KeptRegionWalk>(initial, branch.operations, planned_live(branch, live_after),
                                                            branch.state.values,
                                                            branch_multiplicity(branch, constraints.allocation_copies),
                                                            shard_bytes);
}

MemoryPeaks RegionSearch::Impl::open_expansion_peak() {
  const BeamBranch& branch = open_branch();
  const std::vector<graph::ValueId>& results = operation().results;
  std::optional<std::vector<MidValueId>>& parent_live = kept_live[open->branch];
  if (!parent_live) {
    parent_live = planned_live(branch, live_after, results);
    std::ranges::sort(*parent_live);
  }
  std::vector<MidValueId>& outputs = open_outputs;
  outputs.assign(parent_live->begin(), parent_live->end());
  for (auto result = results.begin(); result != results.end(); ++result) {
    if (std::find(results.begin(), result, *result) != result || !live_after.contains(*result)) continue;
    if (const auto planned = branch.values.find(*result); planned != branch.values.end()) {
      outputs.insert(std::ranges::upper_bound(outputs, planned->second), planned->second);
    }
  }
  const MemoryPeaks peak =
      walks[open->branch]->extended_peaks(initial, branch.operations, outputs, branch.state.values,
                                          branch_multiplicity(branch, constraints.allocation_copies), open->retyped,
                                          shard_bytes);
  if constexpr (pavo_support::cross_checks) {
    pavo_support::expect(peak == peak_of(branch), "beam search: an extended memory walk differs from the whole walk");
  }
  return peak;
}

}  // namespace pavo_codegen::mid::detail
