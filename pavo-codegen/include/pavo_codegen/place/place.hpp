#pragma once
// The place module: checked alignment and the lifetime arena.

#include "pavo_codegen/place/align.hpp"
#include "pavo_codegen/place/arena.hpp"
