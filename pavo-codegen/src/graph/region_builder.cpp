// Repeat regions: the region builder and the graph's repeat builder.

#include "pavo_codegen/graph/region_builder.hpp"

#include <cstddef>
#include <utility>

#include "builder_steps.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::graph {

// The region starts with only its arguments as known values, so body operations can use only those
// and their own results. The counters are borrowed by reference from the graph, so body ids stay
// unique across the whole graph.
RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, const std::vector<TensorShape>& argument_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
  // Arguments and shapes are paired by position, so their lengths must match.
  pavo_support::expect(arguments_.size() == argument_shapes.size(), "every region argument has one shape");
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    values_.insert(arguments_[i]);
    shapes_.emplace(arguments_[i], argument_shapes[i]);
  }
}

// Inside a body, only gemm and add are offered, and both use the same inference path as the graph.
std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> RegionBuilder::gemm_with_options(ValueId left, ValueId right,
                                                                    GemmOptions options) {
  return inferred_result(options, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::add(ValueId left, ValueId right) {
  return inferred_result(AddOptions{}, {left, right});
}

// Returns null for graph values that were never passed in as arguments; repeat_with_body uses this
// to reject yields from outside the body.
const TensorShape* RegionBuilder::value_shape(ValueId value) const {
  const auto found = shapes_.find(value);
  return found == shapes_.end() ? nullptr : &found->second;
}

// No building check here, since this is the builder the guard lends the counters to.
std::expected<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return append_inferred(OperationSink{operations_, values_, shapes_, next_operation_, next_value_},
                         std::move(kind), std::move(inputs));
}

// Only callable on an rvalue because it moves out the arguments, operations and shapes, leaving
// the builder spent.
std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  if (auto known = validate_inputs(values_, yields); !known) return std::unexpected(known.error());
  return Region{std::move(arguments_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

namespace {

// Marks the graph as lending its counters to a body for the guard's lifetime,
// also when the build function throws.
class BodyInProgress {
 public:
  // Sets the flag on construction and clears it in the destructor, so it ends up false even when
  // the build function throws.
  explicit BodyInProgress(bool& flag) : flag_(flag) { flag_ = true; }
  ~BodyInProgress() { flag_ = false; }
  BodyInProgress(const BodyInProgress&) = delete;
  BodyInProgress& operator=(const BodyInProgress&) = delete;

 private:
  bool& flag_;
};

// Keeps the carried values first, in order, followed by the invariants.
std::vector<ValueId> concatenated(const std::vector<ValueId>& first, const std::vector<ValueId>& second) {
  std::vector<ValueId> all;
  all.reserve(first.size() + second.size());
  all.insert(all.end(), first.begin(), first.end());
  all.insert(all.end(), second.begin(), second.end());
  return all;
}

}  // namespace

// Runs the caller's build function once to record a body region, then appends a single Repeat
// operation whose results take the carried values' shapes. For example, two carried values give
// two results.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat_with_body(
    std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
    std::vector<ValueSequenceId> iterated, const BodyBuild& build) {
  expect_not_building();

  // Checks that leave the graph untouched on failure.
  if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
  // Unknown carried or invariant values are rejected before any id is drawn.
  if (auto known = validate_inputs(values_, carried); !known) return std::unexpected(known.error());
  if (auto known = validate_inputs(values_, invariants); !known) return std::unexpected(known.error());
  std::vector<const ValueSequence*> sequences;
  sequences.reserve(iterated.size());
  for (const ValueSequenceId id : iterated) {
    // Rejects ids out of range and ids whose slot holds a different id.
    const bool exists = id.index() < sequences_.size() && sequences_[id.index()].id == id;
    if (!exists) return std::unexpected(GraphError::UnknownSequence{id});
    const ValueSequence& sequence = sequences_[id.index()];
    // A sequence needs at least count values.
    if (sequence.values.size() < count) {
      return std::unexpected(GraphError::ShortSequence{id, sequence.values.size(), count});
    }
    sequences.push_back(&sequence);
  }

  // Arguments: one increasing run, carried first, then invariant, then iterated,
  // each shaped like what it stands for.
  std::vector<TensorShape> argument_shapes;
  argument_shapes.reserve(carried.size() + invariants.size() + iterated.size());
  for (const ValueId value : carried) argument_shapes.push_back(shapes_.at(value));
  for (const ValueId value : invariants) argument_shapes.push_back(shapes_.at(value));
  // An iterated argument takes the shape of its sequence's first value, which value_sequence made
  // equal to every other entry.
  for (const ValueSequence* sequence : sequences) argument_shapes.push_back(shapes_.at(sequence->values.front()));
  // For example, 2 carried, 1 invariant and 1 iterated with the counter at 10 give ids 10 to 13,
  // split as carried {10, 11}, invariant {12} and iterated {13}.
  std::vector<ValueId> argument_ids = allocate_values(next_value_, argument_shapes.size());

  RepeatArguments arguments;
  const auto carried_end = argument_ids.begin() + static_cast<std::ptrdiff_t>(carried.size());
  const auto invariant_end = carried_end + static_cast<std::ptrdiff_t>(invariants.size());
  arguments.carried.assign(argument_ids.begin(), carried_end);
  arguments.invariants.assign(carried_end, invariant_end);
  arguments.iterated.assign(invariant_end, argument_ids.end());

  // From here on a failure keeps the identifiers drawn so far consumed.
  RegionBuilder region(std::move(argument_ids), argument_shapes, next_operation_, next_value_);
  RepeatYields yields = [&] {
    // While the guard lives, building_body_ is true, so any graph mutator called from inside build
    // fails expect_not_building.
    const BodyInProgress lent(building_body_);
    return build.call(build.target, region, arguments);
  }();
  if (!yields) return std::unexpected(std::move(yields.error()));
  // Each carried value needs exactly one yield, because the yields feed the next iteration.
  if (yields->size() != carried.size()) {
    return std::unexpected(GraphError::YieldArity{carried.size(), yields->size()});
  }
  for (std::size_t index = 0; index < yields->size(); ++index) {
    const TensorShape* yielded = region.value_shape((*yields)[index]);
    // A null shape means the yield is not a body value, for example a graph value used directly.
    // That case and a shape differing from the carried value's shape both report the yield's
    // index.
    if (yielded == nullptr || *yielded != shapes_.at(carried[index])) {
      return std::unexpected(GraphError::YieldShape{index});
    }
  }
  auto body = std::move(region).finish(std::move(*yields));
  // The shape check has already proved every yield is a region value, so finish cannot fail here.
  pavo_support::expect(body.has_value(), "every yield is a body value once its shape was checked");

  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (const ValueId value : carried) result_shapes.push_back(shapes_.at(value));
  // Only carried and invariant values become operation inputs; iterated sequences are referenced
  // by id inside the Repeat.
  std::vector<ValueId> inputs = concatenated(carried, invariants);
  Repeat repeat{count, carried.size(), invariants.size(), std::move(iterated), std::move(*body)};
  // Uses operation with explicit shapes because infer_shape rejects Repeat.
  return operation(std::move(repeat), std::move(inputs), std::move(result_shapes));
}

}  // namespace pavo_codegen::graph
