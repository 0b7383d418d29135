// Self-check scenario of deferred views: head splits that only a flash
// attention reads stay views through planning and tile lowering.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mid/plan/planning_fixtures.hpp"
#include "pavo_codegen/cost/hardware/pavo21_cost_model.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/low/lower/lower_to_tiles.hpp"
#include "pavo_codegen/mid/plan/lower.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::mid::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::check_ne;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

namespace {

// True only when operator_of yields an operator and that operator holds alternative T; a null
// result, as for an operation without an operator, counts as false.
template <typename T>
bool runs(const MidOperation& operation) {
  const MidOperator* op = operator_of(operation);
  return op != nullptr && op->get_if<T>() != nullptr;
}

}  // namespace

// Three projections of one input, each split into heads and read only by one
// flash attention: the splits cost nothing and offer deferred outputs, the
// attention claims all three, and on tiles it adds at most one exchange phase
// per key block plus two.
PAVO_SCENARIO("mid", randomized_single_use_views_are_claimed_by_slice_consumers) {
  SeededRng rng(pavo_support::seed_from_tag("deferred"));
  const cost::Pavo21CostModel model{};
  for (std::size_t case_index = 0; case_index < 4; ++case_index) {
    // Worked case: heads 3, head width 16 x 2 = 32, tokens 64 x 2 = 128, so model width 96 and key
    // blocks (128 + 63) / 64 = 2.
    const auto heads = rng.inclusive<std::uint32_t>(2, 6);
    const std::uint32_t head_width = times(16, rng.inclusive<std::uint32_t>(1, 4));
    const std::uint32_t tokens = times(64, rng.inclusive<std::uint32_t>(1, 3));
    const std::uint32_t model_width = times(heads, head_width);
    // Tokens are always a multiple of 64, so key_blocks is exactly tokens / 64, from 1 to 3.
    const std::uint32_t key_blocks = (tokens + 63) / 64;
    // One tile per head and key block: 3 x 2 = 6 in the case above, and at most 6 x 3 = 18 here,
    // so the cast to 16 bits succeeds for every drawn case.
    const auto tiles = pavo_support::checked_cast<std::uint16_t>(times(heads, key_blocks));
    check(tiles.has_value(), "random case {}", case_index);

    graph::ComputeGraph graph;
    const graph::ValueId input = expect_ok(graph.host_input("input", {1, tokens, model_width}));
    std::vector<graph::ValueId> parameters;
    std::vector<graph::ValueId> products;
    // Each projection gets its own parameter but reads the same input, so the three products
    // differ only in weights.
    for (std::uint32_t index = 0; index < 3; ++index) {
      parameters.push_back(
          expect_ok(graph.parameter(pavo_support::format_text("projection.{}", index), {model_width, model_width})));
      products.push_back(expect_ok(graph.gemm(input, parameters.back())));
    }
    std::vector<graph::ValueId> splits;
    // The splits are passed to flash_attention in order, so splits[0], [1] and [2] fill its first,
    // second and third arguments.
    for (const graph::ValueId product : products) splits.push_back(expect_ok(graph.split_heads(product, heads)));
    const graph::ValueId output = expect_ok(graph.flash_attention(splits[0], splits[1], splits[2]));
    expect_ok(graph.set_outputs({output}));

    // Every graph input, the activation and the three parameters, needs a precision or format;
    // prepare_lowering returns MissingInputType for any input left without one.
    PipelineConfig config = PipelineConfig(*tiles).with_automatic_input(input, Precision::F16());
    for (const graph::ValueId parameter : parameters) {
      config = std::move(config).with_automatic_input(parameter, Precision::F16());
    }
    config.conversion_streaming = ConversionStreamingPolicy::Always;

    const MidGraph lowered = expect_ok(mid::lower(graph, config, model), "random case {}", case_index);

    std::vector<const MidOperation*> producers;
    for (const MidOperation& operation : lowered.operations) {
      if (runs<MidOperator::SplitHeads>(operation)) producers.push_back(&operation);
    }
    // Lowering must keep one SplitHeads operation per graph split, three in all, neither merging
    // nor dropping any.
    check_eq(producers.size(), splits.size(), "random case {}", case_index);
    for (const MidOperation* producer : producers) {
      // A split that stays a view is priced at zero cycles and must carry an offer of its deferred
      // output for a reader to claim.
      check_eq(producer->estimated_cycles, std::uint64_t{0}, "random case {}", case_index);
      check(producer->operator_plan.has_value() && producer->operator_plan->deferred_output.has_value(),
            "random case {}", case_index);
    }

    // Only the first FlashAttention operation is checked; the graph has exactly one.
    const auto consumer = std::ranges::find_if(lowered.operations, runs<MidOperator::FlashAttention>);
    check(consumer != lowered.operations.end() && consumer->operator_plan.has_value());
    const OperatorPlan& plan = *consumer->operator_plan;
    // One deferred-input slot per split, each filled, so the attention reads all three projections
    // through their views instead of materialised copies.
    check_eq(plan.deferred_inputs.size(), splits.size(), "random case {}", case_index);
    check(std::ranges::all_of(plan.deferred_inputs, [](const auto& claim) { return claim.has_value(); }),
          "random case {}", case_index);
    check(plan.exchange.phases >= 2, "random case {}", case_index);
    check_ne(consumer->memory.exchange_row_bytes, std::uint64_t{0}, "random case {}", case_index);

    // Saturating addition, as in finish_lowering, so the graph total must equal this sum exactly.
    std::uint64_t total = 0;
    for (const MidOperation& operation : lowered.operations) {
      total = pavo_support::saturating_add_u64(total, operation.estimated_cycles);
    }
    check_eq(lowered.estimated_cycles, total, "random case {}", case_index);

    const low::LowProgram tiled = expect_ok(low::lower_to_tiles(lowered, config), "random case {}", case_index);
    // Exchange phases are traced back to the attention through the provenance of the operation it
    // came from.
    const auto attention_phases =
        static_cast<std::size_t>(std::ranges::count_if(tiled.exchange_phases, [&](const low::ExchangePhase& phase) {
          return phase.provenance.operation == consumer->source;
        }));
    // With 2 key blocks, at most 2 + 2 = 4 phases may belong to the attention.
    check(attention_phases <= key_blocks + 2, "random case {}: {} attention exchange phases", case_index,
          attention_phases);
  }
}

}  // namespace pavo_codegen::mid::tests
