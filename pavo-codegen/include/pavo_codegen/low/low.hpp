#pragma once
// The low module: the low-level program's records (identifiers, shards, extents, views).

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
