// The region walk and the dispatch of operations to their lowerings.
//
// The walk visits the region's operations once, in order; each is offered
// for deferral, then lowered by kind, then (at the top level, when asked)
// followed by a checkpoint. All work goes to the region's own work lists, so
// a repeat body's work stays inside its runs. Cost: that of the lowerings,
// plus one diagnostics check per operation.

#include "pavo_codegen/low/lower/region_walk.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <variant>

#include "blocked_gemm.hpp"
#include "conversions.hpp"
#include "lowering_internal.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pointwise.hpp"
#include "split_heads_lowering.hpp"

namespace pavo_codegen::low {

namespace {

namespace diag = pavo_support::diag;

using Lowered = std::expected<void, LowLoweringError>;
using Offer = std::expected<bool, LowLoweringError>;

// ---- The call table ----------------------------------------------------------------
//
// Every lowering the walk calls, one line per operation kind and one per
// operator dispatch. A lowering takes the state first and appends its work to
// the region's lists. Until an entry has its lowering, its operations are
// rejected with the error its lowering gives a plan it cannot carry out, and
// an offer without its deferral declines everything.

// Offers the operation's fused output to its consumer; true when it was deferred.
Offer offer_fused_output_deferral(LoweringState& /*state*/, const mid::MidOperation& /*operation*/,
                                  std::span<const mid::MidOperation> /*region*/,
                                  std::span<const mid::MidValueId> /*retained*/,
                                  std::span<TileWorkList> /*tiles*/) {
  return false;
}

// Offers a conversion to be read through by `next`; true when it was deferred.
Offer offer_conversion_deferral(LoweringState& state, const mid::MidOperation& operation,
                                const mid::MidOperation* next, std::span<const mid::MidOperation> region,
                                std::span<const mid::MidValueId> retained) {
  return defer_conversion(state, operation, next, region, retained);
}

// Lowers an operation by its kind.
struct KindLowering {
  LoweringState& state;
  const mid::MidOperation& operation;
  std::span<TileWorkList> tiles;

  Lowered operator()(const mid::MidOperator& /*op*/) const { return lower_operator(state, operation, tiles); }
  Lowered operator()(const mid::MidOperationKind::CastPrecision& /*cast*/) const {
    return lower_conversion(state, operation, operation.kind, tiles);
  }
  Lowered operator()(const mid::MidOperationKind::Rearrange& /*rearrange*/) const {
    return lower_conversion(state, operation, operation.kind, tiles);
  }
  Lowered operator()(const mid::MidRepeat& /*repeat*/) const {
    return std::unexpected(LowLoweringError::InvalidRepeat{});  // lower_repeat
  }
};

// Lowers an operator by its plan's dispatch.
struct DispatchLowering {
  LoweringState& state;
  const mid::MidOperation& operation;
  const mid::OperatorPlan& plan;
  std::span<TileWorkList> tiles;

  Lowered operator()(const mid::OperatorDispatch::Pointwise& dispatch) const {
    return lower_pointwise(state, operation, dispatch.kernel, dispatch.input_mapping, plan.requirements, tiles);
  }
  Lowered operator()(const mid::OperatorDispatch::BlockedGemm& dispatch) const {
    return lower_blocked_gemm(state, operation, dispatch, plan.requirements, tiles);
  }
  Lowered operator()(const mid::OperatorDispatch::BlockedAttention& /*dispatch*/) const {
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});  // lower_blocked_attention
  }
  Lowered operator()(const mid::OperatorDispatch::SplitHeads& /*dispatch*/) const {
    return lower_split_heads(state, operation, plan.operator_, tiles);
  }
};

// ---- The walk ----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The fields every per-operation event starts with.
diag::Fields operation_fields(std::size_t position, const mid::MidOperation& operation, Clock::time_point started) {
  std::optional<std::uint32_t> source;
  if (operation.source) source = operation.source->index();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return diag::Fields{diag::field("operation", position), diag::debug_field("source", source),
                      diag::field("elapsed_ms", elapsed.count())};
}

void report_deferral(std::string_view message, std::size_t position, const mid::MidOperation& operation,
                     Clock::time_point started) {
  diag::event(diag::Level::Info, detail::DIAGNOSTICS_TARGET, message,
              [&] { return operation_fields(position, operation, started); });
}

void report_lowered(const LoweringState& state, std::size_t position, const mid::MidOperation& operation,
                    Clock::time_point started) {
  diag::event(diag::Level::Info, detail::DIAGNOSTICS_TARGET, "lowered mid operation to tile work", [&] {
    diag::Fields fields = operation_fields(position, operation, started);
    fields.push_back(diag::field("shards", state.shards.size()));
    fields.push_back(diag::field("exchange_phases", state.phases.size()));
    return fields;
  });
}

// Whether a lowered operation of this kind is followed by a checkpoint.
bool takes_checkpoint(const mid::MidOperationKind& kind) {
  return kind.is<mid::MidOperator>() || kind.is<mid::MidRepeat>();
}

}  // namespace

std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(LoweringState& state,
                                                                        std::span<const mid::MidOperation> operations,
                                                                        std::span<const mid::MidValueId> retained,
                                                                        bool checkpoints) {
  std::vector<TileWorkList> tiles(state.tile_count);
  for (std::uint16_t tile = 0; tile < state.tile_count; ++tile) tiles[tile].tile = tile;
  std::uint8_t breakpoint = 0;

  for (std::size_t position = 0; position < operations.size(); ++position) {
    const Clock::time_point started = Clock::now();
    const mid::MidOperation& operation = operations[position];

    const Offer fused = offer_fused_output_deferral(state, operation, operations, retained, tiles);
    if (!fused) return std::unexpected(fused.error());
    if (*fused) {
      report_deferral("deferred fused-operator materialization", position, operation, started);
      continue;
    }
    const mid::MidOperation* next = position + 1 < operations.size() ? &operations[position + 1] : nullptr;
    const Offer converted = offer_conversion_deferral(state, operation, next, operations, retained);
    if (!converted) return std::unexpected(converted.error());
    if (*converted) {
      report_deferral("deferred low-level conversion", position, operation, started);
      continue;
    }

    const Lowered lowered = std::visit(KindLowering{state, operation, tiles}, operation.kind.value());
    if (!lowered) return std::unexpected(lowered.error());
    if (checkpoints && operation.source && takes_checkpoint(operation.kind)) {
      append_checkpoint(tiles, *operation.source, breakpoint);
      breakpoint = breakpoint == 0 ? 1 : 0;
    }
    report_lowered(state, position, operation, started);
  }
  return tiles;
}

std::expected<void, LowLoweringError> lower_operator(LoweringState& state, const mid::MidOperation& operation,
                                                     std::span<TileWorkList> tiles) {
  if (!operation.operator_plan) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
  const mid::OperatorPlan& plan = *operation.operator_plan;
  return std::visit(DispatchLowering{state, operation, plan, tiles}, plan.dispatch.value());
}

void append_checkpoint(std::span<TileWorkList> tiles, graph::OperationId operation, std::uint8_t breakpoint) {
  for (TileWorkList& list : tiles) list.work.push_back(TileWork::Checkpoint(operation, breakpoint));
}

WorkProvenance operation_provenance(const mid::MidOperation& operation, const mid::MidOperationKind& kind) {
  WorkReason reason = WorkReason::OperatorKernel{};
  switch (kind.tag()) {
    case mid::MidOperationKind::Tag::Operator:
      reason = WorkReason::OperatorKernel{};
      break;
    case mid::MidOperationKind::Tag::CastPrecision:
      reason = WorkReason::PrecisionCast{};
      break;
    case mid::MidOperationKind::Tag::Rearrange:
      reason = WorkReason::LayoutRearrangement{};
      break;
    case mid::MidOperationKind::Tag::Repeat:
      reason = WorkReason::Repeat{};
      break;
  }
  std::optional<mid::MidValueId> value;
  if (!operation.results.empty()) value = operation.results.front();
  return WorkProvenance{operation.source, value, std::move(reason)};
}

}  // namespace pavo_codegen::low
