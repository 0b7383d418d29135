// The two conversion operations that ensure_format appends. Each copies the
// input's type before the state grows (growing it may move the value table),
// derives the new value from the input so that it keeps the input's origin,
// storage group and parameter status, and records the conversion with its
// plan, price and memory.

#include "pavo_codegen/mid/plan/ensure_format.hpp"

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"

namespace pavo_codegen::mid::detail {

namespace {
// Conversions read and write whole, 8-byte aligned shards.
constexpr std::uint32_t CONVERSION_ALIGNMENT = 8;
}  // namespace

MidValueId append_cast(MidValueId input, Precision to, std::uint64_t cycles, graph::OperationId source,
                       LoweringState& state, std::vector<MidOperation>& operations) {
  const TensorType before = state.get(input).tensor_type;
  TensorType after = before;
  after.format.precision = to;
  const Precision from = before.format.precision;
  MemoryEstimate memory = estimate::conversion_memory_estimate(before, after);
  ConversionPlan plan{
      .kernel = TileKernelSpec::Cast{.from = from, .to = to},
      .input = OperandRequirement(before.format, CONVERSION_ALIGNMENT),
      .output = OperandRequirement(after.format, CONVERSION_ALIGNMENT),
      .dispatch = ConversionDispatch::Local,
  };
  const MidValueId result = state.derived_value(input, std::move(after));
  operations.push_back(MidOperation{
      .source = source,
      .inputs = {input},
      .results = {result},
      .kind = MidOperationKind::CastPrecision{.from = from, .to = to},
      .operator_plan = std::nullopt,
      .conversion_plan = std::move(plan),
      .estimated_cycles = cycles,
      .memory = memory,
  });
  return result;
}

MidValueId append_rearrangement(MidValueId input, Layout to, cost::RearrangementCost price,
                                OperandMaterialization materialization, graph::OperationId source,
                                LoweringState& state, std::vector<MidOperation>& operations) {
  const TensorType before = state.get(input).tensor_type;
  TensorType after = before;
  after.format.layout = to;
  MemoryEstimate memory = estimate::conversion_memory_estimate(before, after);
  // The conversion's exchange code is what the price says, not the estimate's.
  memory.exchange_row_bytes = price.exchange_row_bytes;
  // A change of element order is assembled in a staging shard, unless the
  // consumer gathers the result slice by slice itself.
  if (materialization == OperandMaterialization::Complete && estimate::stages_destination(before, after, false)) {
    estimate::add_staging_temporary(memory, after);
  }
  ConversionPlan plan{
      .kernel = TileKernelSpec::Rearrange{.from = before.format.layout, .to = to},
      .input = OperandRequirement(before.format, CONVERSION_ALIGNMENT),
      .output = OperandRequirement(after.format, CONVERSION_ALIGNMENT).with_materialization(materialization),
      .dispatch = ConversionDispatch::Intersections,
  };
  const MidValueId result = state.derived_value(input, std::move(after));
  operations.push_back(MidOperation{
      .source = source,
      .inputs = {input},
      .results = {result},
      .kind = MidOperationKind::Rearrange{.from = before.format.layout, .to = std::move(to)},
      .operator_plan = std::nullopt,
      .conversion_plan = std::move(plan),
      .estimated_cycles = price.cycles,
      .memory = memory,
  });
  return result;
}

}  // namespace pavo_codegen::mid::detail
