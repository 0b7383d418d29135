#pragma once
// The bijection, for every element order, between an element's coordinates
// inside a shard and its storage index (its position counted in elements from
// the shard's first stored element).
//
// Row-major stores the last axis fastest. The matrix-engine roles treat the
// last two axes as a matrix of R rows and C columns and cut it into panels
// that the tile's matrix engine reads directly; the axes before them are batch
// axes. Every product and sum is checked: a value that leaves its width is
// StorageError::Overflow, never a wrapped number.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/storage/engine_matrix.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::storage {

// Row-major index of `coordinates` in a box of `widths`, last axis fastest.
// Pairs widths and coordinates until the shorter list ends. A coordinate not
// below its width is InvalidView.
[[nodiscard]] std::expected<std::uint64_t, StorageError> encode_row_major(std::span<const std::uint32_t> widths,
                                                                          std::span<const std::uint32_t> coordinates);

// Writes the row-major coordinates of `linear` into `output`, pairing entries
// with widths until the shorter list ends; a remainder beyond the first axis
// is dropped. Every paired width must be nonzero (a box with an empty axis has
// no index to decode); a zero width is a broken invariant.
void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear, std::span<std::uint32_t> output);

// Storage index of the element at shard-relative `coordinates` (one per
// width) in a shard of `widths`, under the shard's element order and
// precision. Left and Output fold the batch axes into the rows of one
// matrix; the other roles store one whole matrix per batch position.
[[nodiscard]] std::expected<std::uint64_t, StorageError> physical_index(const low::LowShard& shard,
                                                                        std::span<const std::uint32_t> widths,
                                                                        std::span<const std::uint32_t> coordinates);

// Shard-relative coordinates (one per width) of the element at storage index
// `physical`; an index not below the product of the widths, or any index of
// a box with a zero width, is InvalidView.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const low::LowShard& shard, std::span<const std::uint32_t> widths, std::uint64_t physical);

}  // namespace pavo_codegen::storage
