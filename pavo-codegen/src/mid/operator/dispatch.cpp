/*
 * Picks how each mid-level operator is dispatched to tile kernels and writes the dispatch types as
 * debug text. default_dispatch maps each operator alternative to one dispatch. A GEMM becomes a
 * blocked GEMM with an initialize kernel and an accumulate kernel. Gelu and FlashAttention become
 * tile-local pointwise kernels, Add becomes a broadcasting pointwise kernel, and SplitHeads gets
 * its own dispatch. blocked_gemm_dispatch builds the same GEMM dispatch with a column block chosen
 * by the caller, and engine_output_column_blocks lists the widths to try for each precision.
 */
#include "pavo_codegen/mid/operator/dispatch.hpp"

#include <array>
#include <type_traits>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::mid {

void write_debug(std::string& out, PointwiseInputMapping mapping) {
  out += mapping == PointwiseInputMapping::BroadcastToOutput ? "BroadcastToOutput" : "TileLocal";
}

void write_debug(std::string& out, GemmOrientation orientation) {
  out += orientation == GemmOrientation::Normal ? "Normal" : "Swapped";
}

void write_debug(std::string& out, EmptyOutputShardPolicy policy) {
  out += policy == EmptyOutputShardPolicy::Skip ? "Skip" : "Reject";
}

void GemmDistribution::OutputStationary::write_debug(std::string& out) const { out += "OutputStationary"; }

void GemmDistribution::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

void OperatorDispatch::SplitHeads::write_debug(std::string& out) const { out += "SplitHeads"; }

EmptyOutputShardPolicy OperatorDispatch::empty_output_shard_policy() const noexcept {
  // Plan validation reads this policy to decide whether an output layout with an empty shard fails
  // with EmptyOutputShard. Pointwise dispatch skips empty shards, and every other dispatch kind
  // rejects them.
  return is<Pointwise>() ? EmptyOutputShardPolicy::Skip : EmptyOutputShardPolicy::Reject;
}

void OperatorDispatch::write_debug(std::string& out) const { pavo_support::write_debug_value(out, value_); }

void EngineWeightPlacement::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "EngineWeightPlacement")
      .field("inner_partitions", inner_partitions_)
      .field("memory_class", memory_class_)
      .finish();
}

namespace {

// Both kernels multiply and accumulate as the operator says and read their
// weights from standard memory; the inner block is always 64.
constexpr std::uint32_t DEFAULT_GEMM_INNER_BLOCK = 64;

// The two kernels differ only in mode. Plan validation requires both kernels' precisions to match
// the operator, and their inner_block and output_columns to match the dispatch's own fields, so
// those values must stay in step.
OperatorDispatch gemm_dispatch(const MidOperator::Gemm& gemm, std::uint32_t output_column_block) {
  const auto kernel = [&](GemmKernelMode mode) {
    return TileKernelSpec::Gemm{
        .multiply = gemm.multiply,
        .accumulate = gemm.accumulate,
        .mode = mode,
        .weights = GemmWeightLoad::Standard,
        .inner_block = DEFAULT_GEMM_INNER_BLOCK,
        .output_columns = output_column_block,
    };
  };
  // Every GEMM built here uses Normal orientation and the output-stationary distribution. Other
  // orientations and distributions come from elsewhere.
  return OperatorDispatch::BlockedGemm{
      .initialize = kernel(GemmKernelMode::Initialize),
      .accumulate = kernel(GemmKernelMode::Accumulate),
      .inner_block = DEFAULT_GEMM_INNER_BLOCK,
      .output_column_block = output_column_block,
      .orientation = GemmOrientation::Normal,
      .distribution = GemmDistribution::OutputStationary{},
  };
}

}  // namespace

OperatorDispatch default_dispatch(const MidOperator& op) {
  return std::visit(
      [](const auto& alternative) -> OperatorDispatch {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, MidOperator::Gemm>) {
          // The default plan uses the single engine column block. Other widths reach a GEMM only
          // through blocked_gemm_dispatch.
          return gemm_dispatch(alternative, ENGINE_OUTPUT_COLUMN_BLOCK);
        } else if constexpr (std::is_same_v<Alternative, MidOperator::Gelu>) {
          // Gelu reads only the tile it writes. Add broadcasts its inputs to the output instead.
          return OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};
        } else if constexpr (std::is_same_v<Alternative, MidOperator::Add>) {
          return OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::BroadcastToOutput};
        } else if constexpr (std::is_same_v<Alternative, MidOperator::SplitHeads>) {
          return OperatorDispatch::SplitHeads{};
        } else {
          // Any new MidOperator alternative stops this visit from compiling until it gets its own
          // branch here.
          static_assert(std::is_same_v<Alternative, MidOperator::FlashAttention>);
          // The kernel copies the operator's attention options and accumulation precision.
          // Validation reports DispatchMismatch if they differ.
          return OperatorDispatch::Pointwise{
              TileKernelSpec::FlashAttention{.options = alternative.options, .accumulate = alternative.accumulate},
              PointwiseInputMapping::TileLocal};
        }
      },
      op.value());
}

OperatorDispatch blocked_gemm_dispatch(const MidOperator& op, std::uint32_t output_column_block) {
  const auto* gemm = op.get_if<MidOperator::Gemm>();
  // Any operator other than GEMM fails this expectation, so callers must check the alternative
  // first.
  pavo_support::expect(gemm != nullptr, "blocked GEMM dispatch requires a GEMM operator");
  return gemm_dispatch(*gemm, output_column_block);
}

std::span<const std::uint32_t> engine_output_column_blocks(Precision precision) noexcept {
  // F16 is offered three candidate widths, in this order, and every other precision only 64. The
  // arrays are static, so the returned span stays valid after the call.
  static constexpr std::array<std::uint32_t, 3> HALF_PRECISION_BLOCKS{64, 128, 32};
  static constexpr std::array<std::uint32_t, 1> OTHER_BLOCKS{64};
  if (precision.kind() == Precision::Kind::F16) return HALF_PRECISION_BLOCKS;
  return OTHER_BLOCKS;
}

}  // namespace pavo_codegen::mid
