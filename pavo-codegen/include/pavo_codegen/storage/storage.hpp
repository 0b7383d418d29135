#pragma once
// The storage module: a shard's elements mapped to stored bytes (sizes, view validation,
// byte spans, element-order index maps and the matrix-engine index maps) and the
// storage error.

#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/engine_matrix.hpp"
#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
