#pragma once
// Index maps inside one matrix for the matrix-engine storage roles: where the
// element at (row, column) of a rows x columns matrix is stored, and back.
// The shard-level maps (index_maps.hpp) build on them.

#include <cstdint>
#include <expected>
#include <utility>

#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/storage/storage_error.hpp"

namespace pavo_codegen::storage {

// Elements in 32 bytes: 32 for F8F143, 16 for F16, 8 for F32.
[[nodiscard]] std::uint32_t engine_micro_dimension(mid::Precision precision) noexcept;

// Index inside one matrix of `rows` x `columns` stored in `role`. InvalidView
// for a position outside the matrix; EngineBlock (naming the untransposed
// role) when the matrix does not fit the role's block shape.
[[nodiscard]] std::expected<std::uint32_t, StorageError> engine_matrix_index(mid::EngineOrder role,
                                                                             mid::Precision precision,
                                                                             std::uint32_t rows,
                                                                             std::uint32_t columns, std::uint32_t row,
                                                                             std::uint32_t column);

// The (row, column) stored at `linear` inside one matrix: the inverse of
// engine_matrix_index, with the same requirements. An index not below
// rows x columns is InvalidView.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> engine_matrix_coordinates(
    mid::EngineOrder role, mid::Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t linear);

}  // namespace pavo_codegen::storage
