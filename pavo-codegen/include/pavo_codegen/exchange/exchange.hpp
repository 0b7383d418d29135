#pragma once
// The exchange module: exchange lowering of a placed program's phases, with
// its pending transfers, slot scheduling, transfer assembly, scheduler
// diagnostics and the inactive exchange row.

#include "pavo_codegen/exchange/inactive_program.hpp"
#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/phase_diagnostics.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
#include "pavo_codegen/exchange/transfer_assembly.hpp"
