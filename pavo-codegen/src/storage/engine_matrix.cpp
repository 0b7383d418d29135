// Index maps inside one matrix for the matrix-engine storage roles.
//
// Left: column panels of u columns spanning all rows, row-major inside.
// Right: panels of u rows x 16 columns going down the rows first, column-major
//   inside over the pair-shuffled columns.
// RightBlocked(b): as Right, but the rows are cut into inner blocks of b rows
//   stored one after another; inside a block the panels go column group first.
// Output: column panels of 16 columns spanning all rows, row-major inside with
//   the columns pair-shuffled.
// A transposed role is its untransposed role on the transposed matrix.

#include "pavo_codegen/storage/engine_matrix.hpp"

#include <cstdint>
#include <expected>
#include <utility>

#include "storage_arithmetic.hpp"
#include "storage_internal.hpp"

namespace pavo_codegen::storage {

namespace {

using detail::Checked32;
using mid::EngineOrder;
using Kind = mid::EngineOrder::Kind;
using Coordinates = std::pair<std::uint32_t, std::uint32_t>;

// Columns per panel of the right and output roles.
constexpr std::uint32_t COLUMN_GROUP = 16;

using detail::shuffled_column;

// Logical column inside its group of the physical column `channel`.
std::uint32_t unshuffled_column(std::uint32_t channel) {
  const std::uint32_t physical_pair = channel / 2;
  const std::uint32_t pair = (physical_pair % 2) * 4 + physical_pair / 2;
  return pair * 2 + channel % 2;
}

// A role reduced to Left, Right, RightBlocked(b) or Output, and whether the
// matrix must be transposed to apply it.
struct BaseRole {
  EngineOrder role;
  bool transposed;
};

BaseRole base_role(EngineOrder role) {
  switch (role.kind()) {
    case Kind::TransposedLeft: return {EngineOrder::Left(), true};
    case Kind::TransposedRight: return {EngineOrder::Right(), true};
    case Kind::TransposedRightBlocked: return {EngineOrder::RightBlocked(role.block().value_or(0)), true};
    case Kind::TransposedOutput: return {EngineOrder::Output(), true};
    case Kind::Left:
    case Kind::Right:
    case Kind::RightBlocked:
    case Kind::Output: break;
  }
  return {role, false};
}

// A matrix as its base role sees it: rows, columns and the micro dimension.
struct Matrix {
  std::uint32_t rows;
  std::uint32_t columns;
  std::uint32_t u;
};

bool fits_block_shape(EngineOrder base, const Matrix& m) {
  const bool right_panels = m.rows % m.u == 0 && m.columns % COLUMN_GROUP == 0;
  switch (base.kind()) {
    case Kind::Left: return m.columns % m.u == 0;
    case Kind::Right: return right_panels;
    case Kind::RightBlocked: {
      const std::uint32_t block = base.block().value_or(0);
      return block != 0 && block % m.u == 0 && m.rows % block == 0 && right_panels;
    }
    case Kind::Output: return m.columns % COLUMN_GROUP == 0;
    default: return false;
  }
}

std::expected<std::uint32_t, StorageError> base_index(EngineOrder base, const Matrix& m, std::uint32_t r,
                                                      std::uint32_t c) {
  const std::uint32_t u = m.u;
  const Checked32 panel_elements = Checked32(u) * COLUMN_GROUP;  // 32 bytes x 16 columns
  switch (base.kind()) {
    case Kind::Left: {
      const Checked32 panel_size = Checked32(m.rows) * u;
      return (Checked32(c / u) * panel_size + Checked32(r) * u + c % u).result();
    }
    case Kind::Right: {
      const Checked32 panel = Checked32(c / COLUMN_GROUP) * (m.rows / u) + r / u;
      return (panel * panel_elements + Checked32(shuffled_column(c)) * u + r % u).result();
    }
    case Kind::RightBlocked: {
      const std::uint32_t block = base.block().value_or(0);
      const std::uint32_t groups_per_block = block / u;
      const Checked32 panel = Checked32(r / block) * (m.columns / COLUMN_GROUP) * groups_per_block +
                              Checked32(c / COLUMN_GROUP) * groups_per_block + (r % block) / u;
      return (panel * panel_elements + Checked32(shuffled_column(c)) * u + r % u).result();
    }
    case Kind::Output: {
      const Checked32 panel_size = Checked32(m.rows) * COLUMN_GROUP;
      return (Checked32(c / COLUMN_GROUP) * panel_size + Checked32(r) * COLUMN_GROUP + shuffled_column(c)).result();
    }
    default: return std::unexpected(StorageError::EngineBlock{base});
  }
}

// The inverse of base_index for 0 <= linear < rows x columns (so rows and
// columns are nonzero and every divisor below is too).
std::expected<Coordinates, StorageError> base_coordinates(EngineOrder base, const Matrix& m, std::uint32_t linear) {
  const std::uint32_t u = m.u;
  const std::uint32_t panel_elements = u * COLUMN_GROUP;
  switch (base.kind()) {
    case Kind::Left: {
      const auto panel_size = (Checked32(m.rows) * u).result();
      if (!panel_size) return std::unexpected(panel_size.error());
      const std::uint32_t panel = linear / *panel_size;
      const std::uint32_t offset = linear % *panel_size;
      const auto column = (Checked32(panel) * u + offset % u).result();
      if (!column) return std::unexpected(column.error());
      return Coordinates{offset / u, *column};
    }
    case Kind::Right: {
      const std::uint32_t panel = linear / panel_elements;
      const std::uint32_t offset = linear % panel_elements;
      const std::uint32_t row_groups = m.rows / u;
      const std::uint32_t column_group = panel / row_groups;
      const std::uint32_t row_group = panel % row_groups;
      const auto row = (Checked32(row_group) * u + offset % u).result();
      const auto column = (Checked32(column_group) * COLUMN_GROUP + unshuffled_column(offset / u)).result();
      if (!row || !column) return std::unexpected(StorageError::Overflow{});
      return Coordinates{*row, *column};
    }
    case Kind::RightBlocked: {
      const std::uint32_t block = base.block().value_or(0);
      const std::uint32_t panel = linear / panel_elements;
      const std::uint32_t offset = linear % panel_elements;
      const std::uint32_t groups_per_block = block / u;
      const auto panels_per_block = (Checked32(groups_per_block) * (m.columns / COLUMN_GROUP)).result();
      if (!panels_per_block) return std::unexpected(panels_per_block.error());
      const std::uint32_t inner_block = panel / *panels_per_block;
      const std::uint32_t within = panel % *panels_per_block;
      const std::uint32_t column_group = within / groups_per_block;
      const std::uint32_t row_group = within % groups_per_block;
      const auto row = (Checked32(inner_block) * block + Checked32(row_group) * u + offset % u).result();
      const auto column = (Checked32(column_group) * COLUMN_GROUP + unshuffled_column(offset / u)).result();
      if (!row || !column) return std::unexpected(StorageError::Overflow{});
      return Coordinates{*row, *column};
    }
    case Kind::Output: {
      const auto panel_size = (Checked32(m.rows) * COLUMN_GROUP).result();
      if (!panel_size) return std::unexpected(panel_size.error());
      const std::uint32_t panel = linear / *panel_size;
      const std::uint32_t offset = linear % *panel_size;
      const auto column = (Checked32(panel) * COLUMN_GROUP + unshuffled_column(offset % COLUMN_GROUP)).result();
      if (!column) return std::unexpected(column.error());
      return Coordinates{offset / COLUMN_GROUP, *column};
    }
    default: return std::unexpected(StorageError::EngineBlock{base});
  }
}

}  // namespace

namespace detail {

// Logical pair q of a group of 16 columns is stored as physical pair
// (q mod 4) x 2 + q / 4.
std::uint32_t shuffled_column(std::uint32_t column) noexcept {
  const std::uint32_t within = column % COLUMN_GROUP;
  const std::uint32_t pair = within / 2;
  const std::uint32_t physical_pair = (pair % 4) * 2 + pair / 4;
  return physical_pair * 2 + within % 2;
}

}  // namespace detail

std::uint32_t engine_micro_dimension(mid::Precision precision) noexcept {
  switch (precision.kind()) {
    case mid::Precision::Kind::F8F143: return 32;
    case mid::Precision::Kind::F16: return 16;
    case mid::Precision::Kind::F32: return 8;
  }
  return 8;
}

std::expected<std::uint32_t, StorageError> engine_matrix_index(EngineOrder role, mid::Precision precision,
                                                               std::uint32_t rows, std::uint32_t columns,
                                                               std::uint32_t row, std::uint32_t column) {
  if (row >= rows || column >= columns) return std::unexpected(StorageError::InvalidView{});
  const BaseRole base = base_role(role);
  if (base.transposed) {
    std::swap(rows, columns);
    std::swap(row, column);
  }
  const Matrix matrix{rows, columns, engine_micro_dimension(precision)};
  if (!fits_block_shape(base.role, matrix)) return std::unexpected(StorageError::EngineBlock{base.role});
  return base_index(base.role, matrix, row, column);
}

std::expected<Coordinates, StorageError> engine_matrix_coordinates(EngineOrder role, mid::Precision precision,
                                                                   std::uint32_t rows, std::uint32_t columns,
                                                                   std::uint32_t linear) {
  // An index outside the matrix has no coordinates (and an empty matrix none at all).
  if (static_cast<std::uint64_t>(rows) * columns <= linear) return std::unexpected(StorageError::InvalidView{});
  const BaseRole base = base_role(role);
  if (base.transposed) std::swap(rows, columns);
  const Matrix matrix{rows, columns, engine_micro_dimension(precision)};
  if (!fits_block_shape(base.role, matrix)) return std::unexpected(StorageError::EngineBlock{base.role});
  auto coordinates = base_coordinates(base.role, matrix, linear);
  if (coordinates && base.transposed) std::swap(coordinates->first, coordinates->second);
  return coordinates;
}

}  // namespace pavo_codegen::storage
