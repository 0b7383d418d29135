#pragma once
// The low module: the low-level program's records (identifiers, shards, work
// lists, exchange phases, kernel runs, local copies, repeat runs) and the
// tile-lowering pass's state, shard geometry and error.

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/lower/shard_extents.hpp"
#include "pavo_codegen/low/program/exchange_phase.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
