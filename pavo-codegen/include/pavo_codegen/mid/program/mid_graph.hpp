#pragma once
// The mid-level program: what operator planning hands to tile lowering. Every
// planned value with its chosen format, every operation in execution order
// with the plan chosen for it, the precision casts and layout rearrangements
// planning inserted, counted repeat loops with their planned bodies, and
// whole-program estimates of cycles and memory.
//
// All records are plain values that own their arrays outright; identifiers
// refer to values by position. Fields are declared in the order that their
// equality and structural text follow.
//
// Invariants planning establishes (tile lowering checks the ones it relies on):
//   - the value at position i of MidGraph::values has identifier i, and every
//     identifier anywhere in the program is a valid position;
//   - an Operator operation has an operator_plan and no conversion_plan; a
//     CastPrecision (kernel Cast, dispatch Local) or Rearrange (kernel
//     Rearrange, dispatch Intersections) has a conversion_plan and no
//     operator_plan; a Repeat has neither;
//   - a repeat operation has carried_inputs + invariant_inputs inputs and
//     carried_inputs results; its body has that many arguments plus one per
//     iterated sequence and carried_inputs yields; every iterated list has
//     exactly `count` members.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/cost/records/cost_records.hpp"
#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/records.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/plan_validation.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/small_vector.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

// One planned tensor value.
struct MidValue {
  MidValueId id;           // its own position in the program's values
  TensorType tensor_type;  // shape and planned format
  // The graph value it represents. A cast or rearrangement keeps its source's
  // origin, so several planned values can share one.
  graph::ValueId origin;
  // The value whose tile storage this one shares for placement; a fresh value
  // is its own group, a derived one joins its source's group.
  MidValueId storage_group;

  PAVO_RECORD(MidValue, id, tensor_type, origin, storage_group)
};

// One graph input of the program, in the graph's input order.
struct MidInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  MidValueId value;  // the planned value that holds the input

  PAVO_RECORD(MidInput, name, kind, value)
};

// A consumer input read through a producer's deferred (unmaterialised) result.
struct DeferredInputPlan {
  MidValueId producer;          // the unmaterialised result
  MidValueId source;            // the value actually read
  DeferredTransform transform;  // applied to `source`

  PAVO_RECORD(DeferredInputPlan, producer, source, transform)
};

// The plan chosen for an operator. (`operator` is a keyword, hence `operator_`;
// the structural text names the field `operator`.)
struct OperatorPlan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  cost::ExchangeFootprint exchange;  // as the cost model reports it for this plan
  // The offer to leave the result unmaterialised, with unfused_cycles filled in.
  std::optional<DeferredOutputPlan> deferred_output;
  // One entry per input, in operand order: present when that input is read
  // through a producer's deferred output.
  std::vector<std::optional<DeferredInputPlan>> deferred_inputs;

  // Whether the plan can run on operands of these types: `inputs` one per
  // operand in operand order, `output` the result's shape and format. The
  // first failing check decides (see plan_validation.hpp).
  [[nodiscard]] std::expected<void, OperatorPlanError> validate(std::span<const TensorType> inputs,
                                                                const TensorType& output) const;

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;

  // OperatorPlan { operator: .., dispatch: .., requirements: .., exchange: ..,
  //                deferred_output: None, deferred_inputs: [None, None] }
  void write_debug(std::string& out) const;
};

// How a conversion is spread over tiles.
enum class ConversionDispatch : std::uint8_t {
  Local = 0,          // every tile converts what it already holds (casts)
  Intersections = 1,  // every output shard gathers the overlapping input shards (rearrangements)
};

// Local | Intersections
void write_debug(std::string& out, ConversionDispatch dispatch);

// The plan of a cast or rearrangement.
struct ConversionPlan {
  TileKernelSpec kernel;       // Cast or Rearrange, with the operation's from and to
  OperandRequirement input;    // the source
  OperandRequirement output;   // the result
  ConversionDispatch dispatch;

  PAVO_RECORD(ConversionPlan, kernel, input, output, dispatch)
};

struct MidOperation;

// A planned repeat body.
struct MidRegion {
  // The carried arguments, then the invariant ones, then one per iterated sequence.
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;  // the body in execution order
  std::vector<MidValueId> yields;        // one per carried argument
  std::uint64_t estimated_cycles = 0;    // one trip: the operations' cycles, saturating
  MemoryPeaks peak_memory;

  PAVO_RECORD(MidRegion, arguments, operations, yields, estimated_cycles, peak_memory)
};

// A planned counted loop. Its operation's inputs are the carried values, then
// the invariant ones; its results are the carried values after the last trip.
struct MidRepeat {
  std::uint32_t count = 0;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  // Per iterated sequence, in sequence order: its planned members in trip order.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;

  PAVO_RECORD(MidRepeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)
};

// What a planned operation does. Alternatives, in this order:
//   Operator (a MidOperator), CastPrecision { from, to } (precisions; layout
//   unchanged), Rearrange { from, to } (layouts; precision unchanged),
//   Repeat (a MidRepeat).
// Converts implicitly from each alternative:
//   MidOperationKind kind = MidOperationKind::CastPrecision{.from = Precision::F32(), .to = Precision::F16()};
class MidOperationKind {
 public:
  struct CastPrecision {
    Precision from;
    Precision to;

    PAVO_RECORD(CastPrecision, from, to)
  };
  struct Rearrange {
    Layout from;
    Layout to;

    PAVO_RECORD(Rearrange, from, to)
  };

  PAVO_SUM_TYPE(MidOperationKind, MidOperator, CastPrecision, Rearrange, MidRepeat)

  enum class Tag : std::uint8_t { Operator, CastPrecision, Rearrange, Repeat };

  [[nodiscard]] Tag tag() const noexcept { return static_cast<Tag>(value_.index()); }

  friend bool operator==(const MidOperationKind&, const MidOperationKind&) = default;

  // Operator(Gelu) | CastPrecision { from: F32, to: F16 } | Rearrange { from: .., to: .. }
  // | Repeat(MidRepeat { .. })
  void write_debug(std::string& out) const;
};

// One planned operation.
struct MidOperation {
  // The graph operation it implements or was inserted for (conversions carry
  // the operation whose input, or loop, they prepare).
  std::optional<graph::OperationId> source;
  // Values read, in operand order: after conversions for an operator, exactly
  // one for a conversion, carried then invariant values for a repeat. Up to
  // three are held inline, so making and copying an operation allocates less.
  pavo_support::SmallVector<MidValueId, 3> inputs;
  // Values written: one for operators and conversions, one per carried input
  // for a repeat (inline up to three).
  pavo_support::SmallVector<MidValueId, 3> results;
  MidOperationKind kind;
  std::optional<OperatorPlan> operator_plan;      // exactly when kind is Operator
  std::optional<ConversionPlan> conversion_plan;  // exactly when kind is CastPrecision or Rearrange
  // The cost model's cycles; a repeat's body cycles times its count, saturating.
  // 0 for a rearrangement streamed into its consumer and for an operator whose
  // deferred output a consumer claimed.
  std::uint64_t estimated_cycles = 0;
  MemoryEstimate memory;

  PAVO_RECORD(MidOperation, source, inputs, results, kind, operator_plan, conversion_plan, estimated_cycles, memory)
};

// The planned program, built once by planning and then only read.
struct MidGraph {
  std::vector<MidInput> inputs;          // in graph input order
  std::vector<MidValue> values;          // position equals identifier; includes repeat-body values
  std::vector<MidOperation> operations;  // top level, in execution order, conversions before their consumer
  std::vector<MidValueId> outputs;       // in graph output order
  std::uint64_t estimated_cycles = 0;    // top-level operations' cycles, saturating
  MemoryPeaks peak_memory;               // running peaks of the top-level program

  PAVO_RECORD(MidGraph, inputs, values, operations, outputs, estimated_cycles, peak_memory)
};

}  // namespace pavo_codegen::mid
