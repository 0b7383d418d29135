#pragma once
// The low module: the low-level program's records (identifiers, shards, work
// lists, exchange phases, kernel runs, local copies, repeat runs) and the
// tile-lowering pass: its entry, the region walk, its state, shard geometry,
// the lookups, views and appenders every lowering works through, local
// copies, the geometry of head splitting, and its error.

#include "pavo_codegen/low/lower/intersections.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/lower/lowering_state.hpp"
#include "pavo_codegen/low/lower/region_walk.hpp"
#include "pavo_codegen/low/lower/shard_extents.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/split_heads.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_codegen/low/program/exchange_phase.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
