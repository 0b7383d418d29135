#pragma once
// The planner's value table and beam-branch records, and the two small
// queries the beam search and its helpers share.
//
// LoweringState grows monotonically: values are only appended (a new value's
// identifier is the table length before the append), and the only in-place
// changes are a value's storage group at creation, the storage groups repeat
// planning joins, and the one-time layout change of an automatic input. Each
// beam branch owns a full copy; values are referred to by position, never by
// pointer, so copies never share mutable data.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// The planned values of one branch of planning.
struct LoweringState {
  std::vector<MidValue> values;  // position equals identifier; never removed or reordered
  // Graph inputs given only a precision, whose layout planning may still replace once.
  std::set<MidValueId> automatic_inputs;
  // Values that hold a parameter or were derived from one.
  std::set<MidValueId> parameter_values;

  // Appends a value of `origin` in a storage group of its own and returns its
  // identifier. The type is not validated. A table of 2^32 values is a broken
  // invariant (see mid_value_id_at).
  MidValueId value(graph::ValueId origin, TensorType tensor_type);
  // Appends as `value` does, in `storage_group`.
  MidValueId value_in_storage_group(graph::ValueId origin, TensorType tensor_type, MidValueId storage_group);
  // A new value carrying `source`'s content in another type: it takes the
  // source's origin and storage group, and is a parameter value when the
  // source is one. The source stays unchanged.
  MidValueId derived_value(MidValueId source, TensorType tensor_type);
  // The value at `id`; an id beyond the table is a broken invariant.
  [[nodiscard]] const MidValue& get(MidValueId id) const;
  // If `value` is still an automatic input: removes it from that set, gives
  // its format `layout` (the precision stays) and returns true. Otherwise
  // changes nothing and returns false; so an input is retargeted at most once.
  bool retarget_automatic_input(MidValueId value, Layout layout);

  PAVO_RECORD(LoweringState, values, automatic_inputs, parameter_values)
};

// One branch of the beam search: a complete partial plan of a region.
struct BeamBranch {
  std::map<graph::ValueId, MidValueId> values;  // the planned value standing for each graph value
  LoweringState state;
  std::vector<MidOperation> operations;  // planned so far, conversions included, in execution order
  MemoryPeaks peak_memory;               // as last computed; zero in the starting branch

  PAVO_RECORD(BeamBranch, values, state, operations, peak_memory)
};

// What a repeat body's search must respect beyond its own operations; empty
// at the top level.
struct RegionPlanningConstraints {
  // How many copies of a value's allocation exist at the same time.
  std::map<graph::ValueId, std::uint32_t> allocation_copies;
  // Pairs whose planned formats should agree when the search ends (a
  // disagreement is priced, not forbidden).
  std::vector<std::pair<graph::ValueId, graph::ValueId>> required_equal_formats;

  PAVO_RECORD(RegionPlanningConstraints, allocation_copies, required_equal_formats)
};

// The planned value of `value`, or UnknownValue holding it.
[[nodiscard]] std::expected<MidValueId, LoweringError> lookup(const std::map<graph::ValueId, MidValueId>& values,
                                                              graph::ValueId value);

// The graph values `operation` keeps live: its inputs, and for a repeat then
// the members of each iterated sequence, sequence by sequence in the repeat's
// order. A sequence the graph does not hold is a broken invariant.
[[nodiscard]] std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                                 const graph::ComputeGraph& graph);

}  // namespace pavo_codegen::mid
