#pragma once
// A generated plan: one way to run one graph operation, as plan enumeration
// lists it and before the beam search applies it. Two plans are duplicates
// exactly when they compare equal.

#include <optional>
#include <string>

#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"

namespace pavo_codegen::mid {

// (`operator` is a keyword, hence `operator_`; the structural text names the
// field `operator`.)
struct Plan {
  MidOperator operator_;  // with its multiply and accumulate precisions
  OperatorDispatch dispatch;
  // Per-input and output requirements, the resolved output aliasing and the
  // memory relations.
  OperatorRequirements requirements;
  // The offer to leave the result unmaterialised; its unfused_cycles are
  // filled in when the plan is applied.
  std::optional<DeferredOutputPlan> deferred_output;

  // Operator, then dispatch, then requirements, then the deferred output.
  friend bool operator==(const Plan&, const Plan&) = default;

  // Plan { operator: .., dispatch: .., requirements: .., deferred_output: None }
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::mid
