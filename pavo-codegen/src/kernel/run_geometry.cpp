// Run geometry: each helper reads a run's views once, in axis order, with
// checked 32-bit products, and answers in constant time per axis.

#include "pavo_codegen/kernel/run_geometry.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::kernel {

namespace {

using Error = KernelAbiError;

// Shared failure for every check in this file where the run's kernel, operands or views do not
// have the shape a helper expects.
std::unexpected<Error> mismatch() { return std::unexpected<Error>(Error::RequirementMismatch{}); }

// Padded width of an extent, from its start to its physical end; the expect guards the unsigned
// subtraction against an end that lies before the start.
std::uint32_t physical_width(const low::ShardExtent& extent) {
  pavo_support::expect(extent.start <= extent.physical_end, "kernel run view extent ends before it starts");
  return extent.physical_end - extent.start;
}

// Data width of an extent, from its start to its logical end; for start 0, logical end 50 and
// physical end 64 this gives 50, where physical_width gives 64.
std::uint32_t logical_width(const low::ShardExtent& extent) {
  pavo_support::expect(extent.start <= extent.logical_end, "kernel run view extent ends before it starts");
  return extent.logical_end - extent.start;
}

std::expected<std::uint32_t, Error> view_matrix_extent(const low::ShardView& view, ExtentEnd end, MatrixAxis axis) {
  // Columns are the last extent and Rows the one before it; for extents [heads, rows, columns]
  // Columns reads index 2 and Rows index 1, and a view with a single extent has Columns but no
  // Rows, so asking for Rows gives a mismatch.
  const std::size_t from_end = axis == MatrixAxis::Columns ? 1 : 2;
  if (view.extents.size() < from_end) return mismatch();
  const low::ShardExtent& extent = view.extents[view.extents.size() - from_end];
  return end == ExtentEnd::Logical ? logical_width(extent) : physical_width(extent);
}

// Product of the widths, or none on overflow; an empty list gives 1.
std::optional<std::uint32_t> checked_product(std::span<const std::uint32_t> widths) {
  // Starting at 1 makes an empty list give 1; a zero width makes the product 0 without failing.
  std::uint32_t product = 1;
  for (const std::uint32_t width : widths) {
    const auto next = pavo_support::checked_mul<std::uint32_t>(product, width);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

}  // namespace

// Counts the output's rows when it is seen as a GEMM result: the product of the physical widths of
// every axis except the column axis. For widths [2, 64, 128] the column axis is the last one and
// rows is 2 x 64 = 128; under a transposed output order the column axis is the second last, giving
// 2 x 128 = 256.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run) {
  const auto* op = run.requirements().get_if<low::KernelRequirements::Operator>();
  // Only Operator requirements carry an output format to read the engine order from.
  if (op == nullptr) return mismatch();
  const auto output_engine = op->requirements.output.format.layout.order.engine();
  // A layout with no engine order counts as not transposed.
  const bool transposed = output_engine && output_engine->kind() == mid::EngineOrder::Kind::TransposedOutput;
  const std::size_t column_from_end = transposed ? 2 : 1;
  const std::vector<low::ShardExtent>& extents = run.output().extents;
  // A transposed output needs at least two extents, and any output needs one, for the column axis
  // to exist.
  if (extents.size() < column_from_end) return std::unexpected(Error::MissingGemmRows{});
  const std::size_t column_axis = extents.size() - column_from_end;

  std::uint32_t rows = 1;
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    if (axis == column_axis) continue;
    const auto next = pavo_support::checked_mul<std::uint32_t>(rows, physical_width(extents[axis]));
    if (!next) return std::unexpected(Error::MissingGemmRows{});
    rows = *next;
  }
  // A physical width of zero on any counted axis makes rows 0, which is reported the same way as a
  // missing axis.
  if (rows == 0) return std::unexpected(Error::MissingGemmRows{});
  return rows;
}

// Reads only the run's output view.
std::expected<std::uint32_t, KernelAbiError> matrix_extent(const low::KernelRun& run, ExtentEnd end, MatrixAxis axis) {
  return view_matrix_extent(run.output(), end, axis);
}

// Only the first view of the first input is read; any other inputs or views are not looked at.
std::expected<std::uint32_t, KernelAbiError> input_matrix_extent(const low::KernelRun& run, ExtentEnd end,
                                                                 MatrixAxis axis) {
  if (run.inputs().empty() || run.inputs().front().views.empty()) return mismatch();
  return view_matrix_extent(run.inputs().front().views.front(), end, axis);
}

std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const low::KernelRun& run) {
  const mid::TileKernelSpec& kernel = std::get<low::TileKernel::Planned>(run.kernel().value()).spec;
  // The planned spec must be a FlashAttention that is not causal and accumulates in F32; any other
  // spec gives a mismatch.
  const auto* attention = kernel.get_if<mid::TileKernelSpec::FlashAttention>();
  if (attention == nullptr || attention->options.causal || attention->accumulate != mid::AccumulationPrecision::F32) {
    return mismatch();
  }
  // Query, key and value must be exactly three inputs, each with one view, read in that order.
  if (run.inputs().size() != 3) return mismatch();
  std::vector<std::uint32_t> widths[3];
  for (std::size_t input = 0; input < 3; ++input) {
    const low::KernelOperand& operand = run.inputs()[input];
    if (operand.views.size() != 1) return mismatch();
    for (const low::ShardExtent& extent : operand.views.front().extents) {
      widths[input].push_back(physical_width(extent));
    }
  }
  const std::vector<std::uint32_t>& query = widths[0];
  const std::vector<std::uint32_t>& key = widths[1];
  const std::vector<std::uint32_t>& value = widths[2];
  const std::size_t rank = query.size();
  // Shapes must agree: equal rank of at least 2, equal leading axes, query width (last axis) equal
  // to key width, and key rows (second last) equal to value rows. For query [8, 128, 64], key [8,
  // 256, 64] and value [8, 256, 96] this passes and gives 8 matrices, 128 query rows, 256 key
  // rows, query dimension 64 and value dimension 96.
  if (rank < 2 || key.size() != rank || value.size() != rank) return mismatch();
  const std::size_t leading = rank - 2;
  for (std::size_t axis = 0; axis < leading; ++axis) {
    if (key[axis] != query[axis] || value[axis] != query[axis]) return mismatch();
  }
  if (query[rank - 1] != key[rank - 1] || key[rank - 2] != value[rank - 2]) return mismatch();

  // The matrix count is the product of the leading axes; at rank 2 the span is empty and the count
  // is 1.
  const auto matrices = checked_product(std::span(query).first(leading));
  if (!matrices) return std::unexpected(Error::ElementCountOverflow{});
  const std::uint32_t query_dimension = query[rank - 1];

  // Every step in 32-bit float: a wider computation may round to other bits,
  // which would name another kernel.
  std::uint32_t scale_bits = 0;
  if (const auto explicit_bits = attention->options.scale.bits()) {
    // An explicit scale is used as the exact bits it holds.
    scale_bits = *explicit_bits;
  } else {
    // Without one the scale is 1 / sqrt(query dimension); a query dimension of 64 gives root 8 and
    // scale 0.125.
    const float width = static_cast<float>(query_dimension);
    const float root = std::sqrt(width);
    const float scale = 1.0f / root;
    scale_bits = std::bit_cast<std::uint32_t>(scale);
  }
  // Fields follow the order matrices, query rows, key rows, query dimension, value dimension,
  // scale bits.
  return AttentionKernelShape{*matrices, query[rank - 2], key[rank - 2], query_dimension, value[rank - 1], scale_bits};
}

// Builds the key that picks a rearrangement kernel. For a TransposedRight or RightBlocked target
// with 64 physical rows and fewer logical rows, the logical rows and columns are zeroed, so every
// partial block of that size shares one key: logical 40 of physical 64 gives {order, 0, 64, 0,
// physical columns}. A full block of 64 logical rows keeps all four numbers.
RearrangementKey rearrangement_specialization(mid::EngineOrder order, std::uint32_t logical_rows,
                                              std::uint32_t physical_rows, std::uint32_t logical_columns,
                                              std::uint32_t physical_columns) noexcept {
  const bool right_target =
      order.kind() == mid::EngineOrder::Kind::TransposedRight || order.kind() == mid::EngineOrder::Kind::RightBlocked;
  if (physical_rows == 64 && logical_rows < physical_rows && right_target) {
    return RearrangementKey{order, 0, physical_rows, 0, physical_columns};
  }
  return RearrangementKey{order, logical_rows, physical_rows, logical_columns, physical_columns};
}

std::expected<RearrangementKey, KernelAbiError> run_rearrangement_specialization(const low::KernelRun& run,
                                                                                 mid::EngineOrder target) {
  // All four extents come from the output view, and the first one that fails ends the call with
  // its error.
  const auto logical_rows = matrix_extent(run, ExtentEnd::Logical, MatrixAxis::Rows);
  if (!logical_rows) return std::unexpected(logical_rows.error());
  const auto physical_rows = matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Rows);
  if (!physical_rows) return std::unexpected(physical_rows.error());
  const auto logical_columns = matrix_extent(run, ExtentEnd::Logical, MatrixAxis::Columns);
  if (!logical_columns) return std::unexpected(logical_columns.error());
  const auto physical_columns = matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Columns);
  if (!physical_columns) return std::unexpected(physical_columns.error());
  return rearrangement_specialization(target, *logical_rows, *physical_rows, *logical_columns, *physical_columns);
}

std::string specialized_gemm_symbol(std::string_view precision_word, mid::GemmKernelMode mode,
                                    std::string_view weight_suffix, std::uint32_t inner_block,
                                    std::uint32_t output_columns, std::string_view size_word, std::uint32_t small_rows,
                                    std::uint32_t large_rows) {
  // Only Initialize gives "init"; every other mode gives "accumulate".
  const std::string_view mode_word = mode == mid::GemmKernelMode::Initialize ? "init" : "accumulate";
  // The size word comes before "rows" and the weight suffix, even though the parameters list it
  // later: ("f16", Initialize, "_t", 32, 128, "s", 4, 8) gives
  // "pavo_stack_gemm_f16_init_s_rows_t_k32_c128_r4_r8".
  return pavo_support::format_text("pavo_stack_gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", precision_word, mode_word,
                                   size_word, weight_suffix, inner_block, output_columns, small_rows, large_rows);
}

}  // namespace pavo_codegen::kernel
