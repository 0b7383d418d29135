#pragma once
// The cost module: the price records, the cost-model interface, its memoising
// wrapper, the hardware model's constant table, and the calibrated hardware
// model with its kernel calibration and its planning cache.

#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/cost/hardware/pavo21_planning_cache.hpp"
#include "pavo_codegen/cost/interface/cost_constants.hpp"
#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/cost/interface/memoized_cost_model.hpp"
#include "pavo_codegen/cost/records/cost_records.hpp"
