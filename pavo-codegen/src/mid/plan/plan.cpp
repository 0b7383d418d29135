/*
 * Writes a Plan's debug text into out as a struct of four named fields: operator, dispatch,
 * requirements and deferred output.
 */
#include "pavo_codegen/mid/plan/plan.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void Plan::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Plan")
      .field("operator", operator_)
      .field("dispatch", dispatch)
      .field("requirements", requirements)
      .field("deferred_output", deferred_output)
      .finish();
}

}  // namespace pavo_codegen::mid
