#pragma once
// The estimate module: per-tile shard geometry and sizes, the traffic of a
// layout conversion and whether its pieces cross the exchange as whole words,
// the exchange estimates of a blocked matrix product, and the memory of
// planned operations and regions.

#include "pavo_codegen/estimate/axis_range.hpp"
#include "pavo_codegen/estimate/conversion_traffic.hpp"
#include "pavo_codegen/estimate/conversion_words.hpp"
#include "pavo_codegen/estimate/gemm_exchange.hpp"
#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
