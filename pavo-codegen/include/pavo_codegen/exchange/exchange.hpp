#pragma once
// The exchange module: pending transfers, memory hazards and exchange slot
// scheduling.

#include "pavo_codegen/exchange/memory_hazards.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
