#pragma once
// The exchange module: pending transfers, memory hazards, exchange slot
// scheduling and the inactive exchange row.

#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
