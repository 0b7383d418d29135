#pragma once
// The exchange module: pending transfers and exchange slot scheduling.

#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/exchange/slot_scheduling.hpp"
