#pragma once
// The exchange instruction library: instruction words and checked encoders,
// tile numbering and timing, transfer plans and the per-tile row builder.

#include "pavo_exchange/encoders.hpp"
#include "pavo_exchange/error.hpp"
#include "pavo_exchange/host.hpp"
#include "pavo_exchange/plan.hpp"
#include "pavo_exchange/row_builder.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_exchange/words.hpp"
