#pragma once
// The mid module: the format vocabulary (precision, element orders, tilings,
// layouts, formats, deferred transforms), the operator vocabulary (operators,
// dispatches, kernel specifications, requirements, candidates, the default
// catalogue, plan validation), the planned program with its memory accounting
// and planning state, the pipeline configuration, and the planner passes
// (plan enumeration with its parallel-reduction and parameter-storage
// variants; format conversions, plan application, branch scores, future
// states and Pareto beam retention; the beam search, repeat planning and the
// planning entry mid::lower).

#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/operator/catalog.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/plan_validation.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/plan/apply_plan.hpp"
#include "pavo_codegen/mid/plan/beam_retention.hpp"
#include "pavo_codegen/mid/plan/beam_search.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/plan/ensure_format.hpp"
#include "pavo_codegen/mid/plan/future_state.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/plan/parallel_reduction.hpp"
#include "pavo_codegen/mid/plan/parameter_storage.hpp"
#include "pavo_codegen/mid/plan/plan.hpp"
#include "pavo_codegen/mid/plan/plan_enumeration.hpp"
#include "pavo_codegen/mid/plan/repeat_planning.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/lowering_error.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
