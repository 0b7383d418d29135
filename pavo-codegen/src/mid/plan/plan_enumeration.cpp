// Plan enumeration.
//
// Four steps, in this order, build the list:
//   A. a head split whose streams and rows fit 16 bits gets one plan per
//      attention-ready output layout (query, transposed-right key,
//      right-blocked value), each deferring its output as a view of the input;
//   B. a non-causal flash attention with the default scale gets one
//      blocked-attention plan; when its heads times key partitions exceed the
//      tile count enumeration stops here with the plans gathered so far;
//   C. every matching catalogue candidate, adapted to the inputs by its
//      format policy, with its parallel-reduction and parameter-storage
//      variants, becomes a plan when the variant supports the inputs;
//   D. plans whose operator alone overflows a tile's memory are removed;
//      then so are plans whose kernel runs would have element counts their
//      kernels refuse (unless that would leave none and the catalogue is the
//      caller's own): an F16 GELU run's
//      output count must be a multiple of 2 (16 from the engine output order
//      into the engine left order), a reduction-sum run's a multiple of 8.
//      Kernels the build plan does not provide at all (a GELU outside those
//      two forms) are not screened.
// Steps A and C drop a plan equal to one already listed; step B appends
// without that test. Duplicate detection is a linear search, so the cost is
// quadratic in the (small) number of plans of one operation; the grid
// searches of the variants are O(T log T) per matching candidate.

#include "pavo_codegen/mid/plan/plan_enumeration.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/catalog.hpp"
#include "pavo_codegen/mid/operator/plan_validation.hpp"
#include "pavo_codegen/mid/plan/parallel_reduction.hpp"
#include "pavo_codegen/mid/plan/parameter_storage.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::mid {

namespace {

constexpr std::uint32_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
// Alignment of every operand of the special plans.
constexpr std::uint32_t SPECIAL_PLAN_ALIGNMENT = 8;
// Key rows per attention block and per key partition block.
constexpr std::uint32_t ATTENTION_KEY_BLOCK_ROWS = 64;
// Query and value widths are padded to whole 16-element panels.
constexpr std::uint32_t ATTENTION_DIMENSION_GROUP = 16;
// The widest query or value whose padded width still fits 32 bits.
constexpr std::uint32_t MAXIMUM_PADDABLE_WIDTH = 4'294'967'280U;

std::uint16_t saturate_u16(std::uint32_t value) { return static_cast<std::uint16_t>(std::min(value, U16_MAX)); }

void append_unique(std::vector<Plan>& plans, Plan plan) {
  if (std::ranges::find(plans, plan) == plans.end()) plans.push_back(std::move(plan));
}

// ---- step A: head-split plans -----------------------------------------------

void append_head_split_plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                             const graph::TensorShape& output, std::uint16_t tile_count, std::vector<Plan>& plans) {
  const auto* options = operation.kind.get_if<graph::SplitHeadsOptions>();
  if (options == nullptr || inputs.size() != 1 || output.rank() != 3) return;
  if (output[0] > U16_MAX || output[1] > U16_MAX || output[0] == 0) return;
  const auto streams = static_cast<std::uint16_t>(output[0]);
  const auto rows = static_cast<std::uint16_t>(output[1]);

  const auto tiles_per_stream = static_cast<std::uint16_t>(tile_count / streams);
  const std::uint16_t query_partitions = std::min(rows, tiles_per_stream);
  const std::uint16_t key_partitions =
      std::min(saturate_u16(pavo_support::ceil_div<std::uint32_t>(rows, ATTENTION_KEY_BLOCK_ROWS)), tiles_per_stream);

  std::vector<Layout> layouts;
  if (query_partitions != 0) layouts.push_back(Layout::attention_query(streams, query_partitions));
  if (key_partitions != 0) {
    layouts.push_back(Layout::attention_key_value(EngineOrder::TransposedRight(), streams, key_partitions));
    layouts.push_back(Layout::attention_key_value(
        EngineOrder::RightBlocked(static_cast<std::uint16_t>(ATTENTION_KEY_BLOCK_ROWS)), streams, key_partitions));
  }

  const TensorFormat& input_format = inputs[0].format;
  for (Layout& layout : layouts) {
    append_unique(
        plans,
        Plan{.operator_ = MidOperator::SplitHeads{.options = *options},
             .dispatch = OperatorDispatch::SplitHeads{},
             .requirements =
                 OperatorRequirements{
                     .inputs = {OperandRequirement(input_format, SPECIAL_PLAN_ALIGNMENT)},
                     .output = OperandRequirement(TensorFormat{input_format.precision, std::move(layout)},
                                                  SPECIAL_PLAN_ALIGNMENT),
                     .output_aliasing = OutputAliasing::Fresh(),
                     .memory_relations = {}},
             .deferred_output = DeferredOutputPlan{
                 .source_input = 0,
                 .transform = DeferredTransform::SplitLastAxisIntoLeading(options->heads),
                 .unfused_cycles = 0}});
  }
}

// ---- step B: the blocked-attention plan ------------------------------------

enum class AttentionStep : std::uint8_t { Continue, StopEnumeration };

TileKernelSpec attention_gemm_kernel(std::uint32_t inner_block, std::uint32_t output_columns) {
  return TileKernelSpec::Gemm{.multiply = Precision::F16(),
                              .accumulate = AccumulationPrecision::F32,
                              .mode = GemmKernelMode::Initialize,
                              .weights = GemmWeightLoad::Standard,
                              .inner_block = inner_block,
                              .output_columns = output_columns};
}

OperandRequirement sliced_attention_operand(TensorFormat format) {
  return OperandRequirement(std::move(format), SPECIAL_PLAN_ALIGNMENT)
      .with_materialization(OperandMaterialization::DispatchSlices);
}

AttentionStep append_blocked_attention_plan(const graph::Operation& operation, std::span<const TensorType> inputs,
                                            std::uint16_t tile_count, std::vector<Plan>& plans) {
  const auto* options = operation.kind.get_if<graph::AttentionOptions>();
  // The blocked kernels apply neither a mask nor an explicit scale, so only
  // the plain attention with the default scale may use them.
  if (options == nullptr || options->causal || !options->scale.is_inverse_sqrt_query_width()) {
    return AttentionStep::Continue;
  }
  if (inputs.size() != 3) return AttentionStep::Continue;
  const graph::TensorShape& query = inputs[0].shape;
  const graph::TensorShape& key = inputs[1].shape;
  const graph::TensorShape& value = inputs[2].shape;
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3) return AttentionStep::Continue;
  if (query[0] != key[0] || query[0] != value[0] || query[0] > U16_MAX || query[0] == 0) {
    return AttentionStep::Continue;
  }
  const auto heads = static_cast<std::uint16_t>(query[0]);
  const std::uint16_t query_partitions =
      std::min(saturate_u16(query[1]), static_cast<std::uint16_t>(tile_count / heads));
  if (query_partitions == 0) return AttentionStep::Continue;
  // A wider operand cannot be padded to whole panels within 32 bits.
  if (query[2] > MAXIMUM_PADDABLE_WIDTH || value[2] > MAXIMUM_PADDABLE_WIDTH) return AttentionStep::Continue;

  const std::uint16_t key_partitions =
      saturate_u16(pavo_support::ceil_div<std::uint32_t>(key[1], ATTENTION_KEY_BLOCK_ROWS));
  if (key_partitions == 0 || pavo_support::saturating_mul<std::uint16_t>(heads, key_partitions) > tile_count) {
    return AttentionStep::StopEnumeration;
  }
  const std::uint32_t padded_query =
      pavo_support::ceil_div<std::uint32_t>(query[2], ATTENTION_DIMENSION_GROUP) * ATTENTION_DIMENSION_GROUP;
  const std::uint32_t padded_value =
      pavo_support::ceil_div<std::uint32_t>(value[2], ATTENTION_DIMENSION_GROUP) * ATTENTION_DIMENSION_GROUP;

  const TensorFormat query_format{Precision::F16(), Layout::attention_query(heads, query_partitions)};
  const TensorFormat key_format{Precision::F16(),
                                Layout::attention_key_value(EngineOrder::TransposedRight(), heads, key_partitions)};
  const TensorFormat value_format{
      Precision::F16(),
      Layout::attention_key_value(EngineOrder::RightBlocked(static_cast<std::uint16_t>(ATTENTION_KEY_BLOCK_ROWS)),
                                  heads, key_partitions)};
  const TensorFormat output_format{Precision::F32(), Layout::attention_output(heads, query_partitions)};

  plans.push_back(Plan{
      .operator_ = MidOperator::FlashAttention{.options = *options, .accumulate = AccumulationPrecision::F32},
      .dispatch =
          OperatorDispatch::BlockedAttention{
              .query_key = attention_gemm_kernel(padded_query, ATTENTION_KEY_BLOCK_ROWS),
              .probability_value = attention_gemm_kernel(ATTENTION_KEY_BLOCK_ROWS, padded_value),
              .query_block_rows = pavo_support::ceil_div<std::uint32_t>(query[1], query_partitions),
              .key_block_rows = ATTENTION_KEY_BLOCK_ROWS,
              .padded_query_dimension = padded_query,
              .padded_value_dimension = padded_value},
      .requirements = OperatorRequirements{.inputs = {sliced_attention_operand(query_format),
                                                      sliced_attention_operand(key_format),
                                                      sliced_attention_operand(value_format)},
                                           .output = OperandRequirement(output_format, SPECIAL_PLAN_ALIGNMENT),
                                           .output_aliasing = OutputAliasing::Fresh(),
                                           .memory_relations = {}},
      .deferred_output = std::nullopt});
  return AttentionStep::Continue;
}

// ---- step C: catalogue plans -----------------------------------------------

// The catalogue entry with its formats following the inputs as its format
// policy says, or none when the policy's preconditions fail.
std::optional<OperatorCandidate> adapt_to_inputs(const OperatorCandidate& entry,
                                                 std::span<const TensorType> inputs) {
  const OperatorFormatPolicy policy = entry.format_policy;
  const std::optional<std::uint16_t> preserved = policy.input();
  if (!preserved) return entry;
  const std::size_t index = *preserved;
  if (index >= inputs.size() || index >= entry.inputs.size()) return std::nullopt;
  const TensorFormat& actual = inputs[index].format;
  const TensorFormat& required = entry.inputs[index].format;
  if (actual.precision != required.precision || entry.output.format.precision != required.precision) {
    return std::nullopt;
  }
  if (policy.kind() == OperatorFormatPolicy::Kind::PreserveInputTiling &&
      actual.layout.order != required.layout.order) {
    return std::nullopt;
  }

  OperatorCandidate adapted = entry;
  adapted.inputs[index].format.layout = actual.layout;
  if (policy.kind() == OperatorFormatPolicy::Kind::PreserveInputLayout) {
    adapted.output.format.layout = actual.layout;
  } else {
    adapted.output.format.layout.tiling = actual.layout.tiling;
  }
  return adapted;
}

// The adapted entry, its parallel-reduction variants, then per parameter
// input (ascending) the storage variants of everything gathered before that
// input was taken up that differ from all of those.
std::vector<OperatorCandidate> candidate_variants(OperatorCandidate adapted, std::span<const TensorType> inputs,
                                                  const std::vector<bool>& parameter_inputs,
                                                  const PipelineConfig& config) {
  std::vector<OperatorCandidate> variants = parallel_reduction_candidates(adapted, inputs, config);
  variants.insert(variants.begin(), std::move(adapted));
  for (std::size_t index = 0; index < parameter_inputs.size(); ++index) {
    if (!parameter_inputs[index]) continue;
    const std::size_t gathered = variants.size();
    std::vector<OperatorCandidate> produced;
    for (std::size_t at = 0; at < gathered; ++at) {
      std::vector<OperatorCandidate> storage = independent_parameter_storage(variants[at], inputs, index, config);
      produced.insert(produced.end(), std::make_move_iterator(storage.begin()),
                      std::make_move_iterator(storage.end()));
    }
    for (OperatorCandidate& candidate : produced) {
      const auto earlier = variants.begin() + static_cast<std::ptrdiff_t>(gathered);
      if (std::find(variants.begin(), earlier, candidate) == earlier) variants.push_back(std::move(candidate));
    }
  }
  return variants;
}

// Element counts per kernel run.
constexpr std::uint64_t GELU_COUNT_MULTIPLE = 2;
constexpr std::uint64_t GELU_OUTPUT_TO_LEFT_COUNT_MULTIPLE = 16;
constexpr std::uint64_t REDUCTION_SUM_COUNT_MULTIPLE = 8;

bool has_engine_kind(const Layout& layout, EngineOrder::Kind kind) {
  const auto engine = layout.order.engine();
  return engine && engine->kind() == kind;
}

// The multiple a GELU run's element count must be: its kernel is the exact
// form when the input and output layouts are equal and the output-to-left
// form from the engine output order into the engine left order, both F16
// only; none for a GELU without such a kernel.
std::optional<std::uint64_t> gelu_count_multiple(const OperatorRequirements& requirements) {
  if (requirements.inputs.size() != 1) return std::nullopt;
  const TensorFormat& input = requirements.inputs.front().format;
  const TensorFormat& output = requirements.output.format;
  if (input.precision != Precision::F16() || output.precision != Precision::F16()) return std::nullopt;
  if (input.layout == output.layout) return GELU_COUNT_MULTIPLE;
  if (has_engine_kind(input.layout, EngineOrder::Kind::Output) && has_engine_kind(output.layout, EngineOrder::Kind::Left)) {
    return GELU_OUTPUT_TO_LEFT_COUNT_MULTIPLE;
  }
  return std::nullopt;
}

// The padded element count of a box; 0 when it stores nothing.
std::uint64_t padded_elements(std::span<const low::ShardExtent> box, std::optional<std::size_t> skipped_axis) {
  std::uint64_t count = 1;
  for (std::size_t axis = 0; axis < box.size(); ++axis) {
    if (axis == skipped_axis) continue;
    count = pavo_support::saturating_mul_u64(count, box[axis].physical_end - box[axis].start);
  }
  return count;
}

// Whether every GELU run (one per output shard that stores anything, over
// its whole padded box) and every reduction-sum run of a parallel-reduction
// product (over one partial: the left shard's padded box without its inner
// axis, times the output column block) has an element count its kernel takes.
bool kernel_element_counts_supported(const Plan& plan, std::span<const TensorType> inputs,
                                     const graph::TensorShape& output) {
  if (const auto* pointwise = plan.dispatch.get_if<OperatorDispatch::Pointwise>()) {
    if (!pointwise->kernel.is<TileKernelSpec::Gelu>()) return true;
    const std::optional<std::uint64_t> multiple = gelu_count_multiple(plan.requirements);
    if (!multiple) return true;
    const auto boxes = estimate::storage_boxes(TensorType(output, plan.requirements.output.format));
    if (!boxes) return true;
    return std::ranges::all_of(*boxes, [&](const std::vector<low::ShardExtent>& box) {
      return padded_elements(box, std::nullopt) % *multiple == 0;
    });
  }
  const auto* gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || !gemm->distribution.is<GemmDistribution::ParallelReduction>()) return true;
  if (gemm->output_column_block % REDUCTION_SUM_COUNT_MULTIPLE == 0) return true;
  const std::size_t left = gemm->orientation == GemmOrientation::Normal ? 0 : 1;
  if (left >= inputs.size() || left >= plan.requirements.inputs.size() || inputs[left].shape.rank() < 2) return true;
  const std::size_t rank = inputs[left].shape.rank();
  const std::size_t inner_axis = gemm->orientation == GemmOrientation::Normal ? rank - 1 : rank - 2;
  const auto boxes = estimate::storage_boxes(TensorType(inputs[left].shape, plan.requirements.inputs[left].format));
  if (!boxes) return true;
  return std::ranges::all_of(*boxes, [&](const std::vector<low::ShardExtent>& box) {
    const std::uint64_t count =
        pavo_support::saturating_mul_u64(padded_elements(box, inner_axis), gemm->output_column_block);
    return count % REDUCTION_SUM_COUNT_MULTIPLE == 0;
  });
}

void append_catalogue_plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                            const std::vector<bool>& parameter_inputs, const graph::TensorShape& output,
                            const PipelineConfig& config, std::vector<Plan>& plans) {
  for (const OperatorCandidate& entry : config.operator_candidates) {
    if (!operator_matches(operation.kind, entry.operator_)) continue;
    std::optional<OperatorCandidate> adapted = adapt_to_inputs(entry, inputs);
    if (!adapted) continue;
    for (OperatorCandidate& variant : candidate_variants(std::move(*adapted), inputs, parameter_inputs, config)) {
      if (!variant.supports(inputs, output)) continue;
      OutputAliasing aliasing = resolved_output_aliasing(variant, inputs, output);
      append_unique(plans, Plan{.operator_ = std::move(variant.operator_),
                                .dispatch = std::move(variant.dispatch),
                                .requirements = OperatorRequirements{.inputs = std::move(variant.inputs),
                                                                     .output = std::move(variant.output),
                                                                     .output_aliasing = std::move(aliasing),
                                                                     .memory_relations =
                                                                         std::move(variant.memory_relations)},
                                .deferred_output = std::nullopt});
    }
  }
}

}  // namespace

std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const std::vector<bool>& parameter_inputs, const graph::TensorShape& output,
                        const PipelineConfig& config) {
  std::vector<Plan> result;
  append_head_split_plans(operation, inputs, output, config.tile_count, result);
  if (append_blocked_attention_plan(operation, inputs, config.tile_count, result) ==
      AttentionStep::StopEnumeration) {
    return result;  // neither catalogue plans nor the memory filter
  }
  append_catalogue_plans(operation, inputs, parameter_inputs, output, config, result);
  std::erase_if(result, [&](const Plan& plan) { return !plan_fits_operator_memory(plan, inputs, output, config); });
  const auto unsupported = [&](const Plan& plan) { return !kernel_element_counts_supported(plan, inputs, output); };
  const bool all_refused = !result.empty() && std::ranges::all_of(result, unsupported);
  if (!all_refused || !catalogue_written_by_caller(config)) std::erase_if(result, unsupported);
  return result;
}

bool catalogue_written_by_caller(const PipelineConfig& config) {
  if (!config.shape_aware_active_tile_counts) return false;
  const std::vector<OperatorCandidate> defaults = default_operator_candidates(config.tile_count);
  return config.operator_candidates.size() < defaults.size() ||
         !std::equal(defaults.begin(), defaults.end(), config.operator_candidates.begin());
}

bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs, const graph::TensorShape& output,
                               const PipelineConfig& config) {
  const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
  const std::size_t paired = std::min(inputs.size(), requirements.size());
  std::vector<TensorType> planned_inputs;
  planned_inputs.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) planned_inputs.emplace_back(inputs[i].shape, requirements[i].format);
  const TensorType planned_output(output, plan.requirements.output.format);

  const MemoryUsage peak =
      estimate::operator_memory_estimate(plan.dispatch, plan.requirements, planned_inputs, planned_output).peak;
  const std::uint64_t limit = std::min(config.tile_memory_budget_bytes, PAVO21_TENSOR_MEMORY_BYTES);
  return peak.interleaved <= PAVO21_INTERLEAVED_REGION_BYTES &&
         pavo_support::saturating_add_u64(peak.total(), config.standard_memory_reservation_bytes) <= limit;
}

}  // namespace pavo_codegen::mid
