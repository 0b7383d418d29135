#pragma once
// The cost module: the price records, the cost-model interface, its memoising
// wrapper and the hardware model's constant table.

#include "pavo_codegen/cost/interface/cost_constants.hpp"
#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
#include "pavo_codegen/cost/records/cost_records.hpp"
