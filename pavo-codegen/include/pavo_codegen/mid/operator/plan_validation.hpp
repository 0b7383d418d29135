#pragma once
// Plan validation: whether an operator plan can run on concrete operands
// (OperatorPlan::validate, declared with the plan, checks through
// validate_operator_plan below) and whether a catalogue candidate can serve
// concrete inputs (OperatorCandidate::supports, declared with the candidate).
// Both are pure checks.
//
// Also the per-shard geometry they use: whether a layout leaves a tile
// without elements, and the regular and the largest per-shard extent of one
// axis. `padded` is always the tensor's padded shape (Layout::padded_shape),
// and an axis tiling applies to the axis position its TensorAxis resolves to
// against that shape's rank.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"

namespace pavo_codegen::mid {

// Why a plan cannot run. No display text: callers only test for success.
enum class OperatorPlanError : std::uint8_t {
  OperandArity,           // the operand count does not fit the plan or the operator
  DispatchMismatch,       // the dispatch or its kernels do not belong to the operator
  InvalidBlocking,        // block sizes, ranks, padded shapes or element orders rule the dispatch out
  IncompatibleTileGroups,  // operands that must share a tile group do not
  EmptyOutputShard,       // a tile holds no output element although the dispatch rejects that
  UnsupportedGemmLayout,  // a transposed matrix product, or operand orders that do not fit its orientation
};

// The variant's name, e.g. InvalidBlocking.
void write_debug(std::string& out, OperatorPlanError error);

// The checks of OperatorPlan::validate, on the parts of a plan they read: the
// operator, the dispatch and the number of input requirements. `inputs` is
// one type per operand in operand order, `output` the result's type; the
// first failing check decides. Candidate support runs them on its trial plan.
[[nodiscard]] std::expected<void, OperatorPlanError> validate_operator_plan(const MidOperator& op,
                                                                            const OperatorDispatch& dispatch,
                                                                            std::size_t required_inputs,
                                                                            std::span<const TensorType> inputs,
                                                                            const TensorType& output);

// True when some tile would hold no element of a tensor of `shape`: the
// layout does not apply to the shape, or some axis tiling has fewer whole
// blocks of its (padded) axis than partitions.
[[nodiscard]] bool layout_has_empty_shards(const Layout& layout, const graph::TensorShape& shape);

// The exact complement of layout_has_empty_shards for the tensor's own layout and shape.
[[nodiscard]] bool layout_shards_are_nonempty(const TensorType& tensor);

// The regular per-shard extent of axis `axis`: the padded extent divided by
// the product of the partitions of every axis tiling that applies to it, but
// at least each such tiling's block size; the padded extent when none
// applies. A product beyond 32 bits, a tiling with zero partitions or a zero
// block size, and an axis outside `padded` are InvalidBlocking.
[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError> padded_axis_shard_extent(
    const TensorType& tensor, const graph::TensorShape& padded, std::size_t axis);

// The largest per-shard extent of axis `axis` when whole blocks are spread
// over the partitions of the first axis tiling that applies to it: the
// blocks per shard rounded up, times the block size (saturating at the
// 32-bit maximum); the padded extent when none applies. A zero block size or
// partition count and an axis outside `padded` are InvalidBlocking; a layout
// whose padded shape was computed has neither.
[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError> maximum_padded_axis_shard_extent(
    const TensorType& tensor, const graph::TensorShape& padded, std::size_t axis);

}  // namespace pavo_codegen::mid
