#pragma once
// The geometry of a kernel run that names its specialised kernel: matrix row
// counts, matrix extents, the shape of an online attention and the key of a
// row-major to matrix-engine rearrangement. Shared by the kernel build plan,
// which collects the specialisations a program needs, and call resolution,
// which looks a run's specialisation up again. Extents are read in axis
// order; the rank is the number of extents.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"

namespace pavo_codegen::kernel {

// The specialisation key of an online attention kernel. Ordered field by
// field in declaration order.
struct AttentionKernelShape {
  std::uint32_t matrices = 0;  // product of the leading (batch) extents
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t scale_bits = 0;  // bit pattern of the 32-bit float score scale

  friend constexpr auto operator<=>(const AttentionKernelShape&, const AttentionKernelShape&) = default;
  PAVO_RECORD(AttentionKernelShape, matrices, query_rows, key_rows, query_dimension, value_dimension, scale_bits)
};

// The specialisation key of a row-major to matrix-engine rearrangement.
// Ordered field by field in declaration order.
struct RearrangementKey {
  mid::EngineOrder order;  // the target order
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;

  friend constexpr auto operator<=>(const RearrangementKey&, const RearrangementKey&) = default;
  PAVO_RECORD(RearrangementKey, order, logical_rows, physical_rows, logical_columns, physical_columns)
};

// Which end of an extent a matrix extent reads.
enum class ExtentEnd : std::uint8_t {
  Logical,   // logical end - start: the data
  Physical,  // physical end - start: data and block padding
};

// Which matrix axis a matrix extent reads: the last axis holds the columns,
// the one before it the rows.
enum class MatrixAxis : std::uint8_t { Rows, Columns };

// The number of matrix rows a matrix-product or attention-stage run
// produces: the product of the output view's padded extents over every axis
// but the column axis (the second-to-last for a TransposedOutput output
// requirement, else the last). RequirementMismatch for conversion
// requirements; MissingGemmRows when the rank is too small, the product
// overflows 32 bits or is zero.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run);

// The row or column extent of the run's output view; RequirementMismatch when
// its rank is too small for the axis.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> matrix_extent(const low::KernelRun& run, ExtentEnd end,
                                                                         MatrixAxis axis);

// The same on the first view of the first input; RequirementMismatch when
// there is no such view.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> input_matrix_extent(const low::KernelRun& run, ExtentEnd end,
                                                                               MatrixAxis axis);

// The shape of a non-causal, F32-accumulating flash-attention run whose
// query, key and value views agree (RequirementMismatch otherwise). The
// scale is the explicit one or 1 / sqrt(padded query width), computed in
// 32-bit float arithmetic throughout: its bits name the kernel.
[[nodiscard]] std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const low::KernelRun& run);

// The rearrangement key. Partially filled 64-row tiles of TransposedRight and
// RightBlocked targets drop their logical counts, so all of one physical
// shape share one kernel.
[[nodiscard]] RearrangementKey rearrangement_specialization(mid::EngineOrder order, std::uint32_t logical_rows,
                                                            std::uint32_t physical_rows, std::uint32_t logical_columns,
                                                            std::uint32_t physical_columns) noexcept;

// The rearrangement key of a run into `target`, from its output view's
// logical and padded row and column extents; RequirementMismatch when the
// view's rank is too small.
[[nodiscard]] std::expected<RearrangementKey, KernelAbiError> run_rearrangement_specialization(
    const low::KernelRun& run, mid::EngineOrder target);

// "pavo_stack_gemm_{precision}_{init|accumulate}_{size}_rows{suffix}_k{inner}_c{columns}_r{small}_r{large}".
[[nodiscard]] std::string specialized_gemm_symbol(std::string_view precision_word, mid::GemmKernelMode mode,
                                                  std::string_view weight_suffix, std::uint32_t inner_block,
                                                  std::uint32_t output_columns, std::string_view size_word,
                                                  std::uint32_t small_rows, std::uint32_t large_rows);

}  // namespace pavo_codegen::kernel
