#pragma once
// The cost module: the cost-model interface and its memoising wrapper.

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
