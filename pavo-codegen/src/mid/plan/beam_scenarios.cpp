// Self-check scenarios of the beam search's per-branch steps.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "mid/scenario_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// Inequality expectation without a message of its own, reporting both values.
template <typename T>
void check_differ(const T& left, const T& right) {
  if (!(left == right)) return;
  pavo_support::fail_scenario("assertion `left != right` failed\n  left: " + pavo_support::debug_text(left) +
                              "\n right: " + pavo_support::debug_text(right));
}

struct AliasingCase {
  graph::ValueId first;
  graph::ValueId second;
  graph::ValueId dummy;
  TensorType tensor_type;
  bool automatic = false;
  bool parameter = false;
};

// Two planned values of one type for `first` and `second`, sharing a storage
// group when `aliasing` holds; `prepend_dummy` plans the dummy first, which
// shifts every later MidValueId by one.
BeamBranch aliasing_branch(const AliasingCase& drawn, bool prepend_dummy, bool aliasing) {
  LoweringState state;
  if (prepend_dummy) static_cast<void>(state.value(drawn.dummy, drawn.tensor_type));
  const MidValueId first = state.value(drawn.first, drawn.tensor_type);
  const MidValueId second = aliasing ? state.value_in_storage_group(drawn.second, drawn.tensor_type, first)
                                     : state.value(drawn.second, drawn.tensor_type);
  if (drawn.automatic) state.automatic_inputs.insert({first, second});
  if (drawn.parameter) state.parameter_values.insert({first, second});
  return BeamBranch{
      .values = {{drawn.first, first}, {drawn.second, second}},
      .state = std::move(state),
      .operations = {},
      .peak_memory = {},
  };
}

}  // namespace

// The equivalence key of a branch does not change when every planned value is
// renumbered, but it does change when the two needed values stop sharing
// storage.
PAVO_SCENARIO("mid", randomized_future_state_is_id_independent_but_preserves_aliasing) {
  SeededRng rng(pavo_support::seed_from_tag("aliases!"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    graph::ComputeGraph graph;
    const graph::ValueId first = expect_ok(graph.host_input("first", graph::TensorShape{1}), "random case {}", case_index);
    const graph::ValueId second =
        expect_ok(graph.host_input("second", graph::TensorShape{1}), "random case {}", case_index);
    const graph::ValueId dummy = expect_ok(graph.host_input("dummy", graph::TensorShape{1}), "random case {}", case_index);

    const auto tiles = rng.inclusive<std::uint16_t>(1, 64);
    const auto extent = rng.inclusive<std::uint32_t>(1, 128);
    const TensorFormat drawn_format = random_format(rng, tiles);
    const bool aliases = rng.boolean();
    const bool automatic = rng.boolean();
    const bool parameter = rng.boolean();
    const AliasingCase drawn{
        .first = first,
        .second = second,
        .dummy = dummy,
        .tensor_type = TensorType(graph::TensorShape{extent}, drawn_format),
        .automatic = automatic,
        .parameter = parameter,
    };

    const std::set<graph::ValueId> future{first, second};
    const auto copies = rng.inclusive<std::uint32_t>(1, 8);
    const RegionPlanningConstraints constraints{
        .allocation_copies = {{first, copies}},
        .required_equal_formats = {{first, second}},
    };

    const FutureBeamState baseline = future_beam_state(aliasing_branch(drawn, false, aliases), future, constraints);
    const FutureBeamState renumbered = future_beam_state(aliasing_branch(drawn, true, aliases), future, constraints);
    const FutureBeamState changed = future_beam_state(aliasing_branch(drawn, true, !aliases), future, constraints);
    check_eq(baseline, renumbered);
    check_differ(baseline, changed);
  }
}

}  // namespace pavo_codegen::mid::tests
