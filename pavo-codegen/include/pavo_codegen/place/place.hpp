#pragma once
// The place module: the placement stage (placement.hpp is its front door),
// its constraint, lifetime and allocation vocabulary, checked alignment and
// the lifetime arena.

#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/allocation.hpp"
#include "pavo_codegen/place/arena.hpp"
#include "pavo_codegen/place/constraints.hpp"
#include "pavo_codegen/place/lifetimes.hpp"
#include "pavo_codegen/place/placement.hpp"
