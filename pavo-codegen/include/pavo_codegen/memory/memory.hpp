#pragma once
// The memory module: the stand-alone named-region tile memory map.

#include "pavo_codegen/memory/tile_memory_map.hpp"
