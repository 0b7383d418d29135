#pragma once
// The tile module: tile program lowering (one address-resolved tile program
// per execution tile), with the exchange row layout it places in tile memory
// and the copy-routine calls of local copies.

#include "pavo_codegen/tile/exchange_row_layout.hpp"
#include "pavo_codegen/tile/local_copy_calls.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
