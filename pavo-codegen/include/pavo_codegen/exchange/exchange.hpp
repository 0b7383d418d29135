#pragma once
// The exchange module: pending transfers, exchange slot scheduling and the
// inactive exchange row.

#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
