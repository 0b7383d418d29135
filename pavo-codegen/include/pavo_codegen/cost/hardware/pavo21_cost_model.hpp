#pragma once
// The calibrated hardware cost model of the pavo21 many-tile processor.
//
// Every estimate is a formula over per-tile shard sizes, kernel-call counts
// and exchange traffic, written with the eight cycle constants of
// cost_constants.hpp. Where the model holds a kernel calibration, measured
// cycles replace the formula's kernel term (matrix-product kernels, GELU,
// reduction kernels, local copies); a missing measurement falls back to the
// formula. Arithmetic is unsigned 64-bit: products and sums saturate,
// differences stop at 0, divisions round up. INFEASIBLE_COST marks what cannot
// run: a plan whose memory does not fit, a conversion that cannot be mapped,
// a blocked matrix product with a zero block or a reduction that cannot reduce.
//
// The model is immutable and keeps no cache of its own (the planner's
// MemoizedCostModel caches conversions, and keeps the model's
// Pavo21PlanningCache, pavo21_planning_cache.hpp, for one planning run). It
// replaces the provided
// operator_exchange_footprint and deferred_input_cycles of the CostModel
// interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"
#include "pavo_codegen/cost/hardware/pavo21_planning_cache.hpp"
#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// How the work of an output tensor spreads over its tiles, in elements.
struct SpatialOccupancy {
  std::uint64_t average_work = 0;   // an average shard: ceil(average shard bytes / element bytes)
  std::uint64_t critical_work = 0;  // the largest shard: ceil(largest shard bytes / element bytes)

  [[nodiscard]] static SpatialOccupancy for_output(const mid::TensorType& output);

  // The work of the slowest tile: critical_work. An occupancy whose average
  // exceeds its critical work breaks an invariant of for_output.
  [[nodiscard]] std::uint64_t latency_work() const;

  PAVO_RECORD(SpatialOccupancy, average_work, critical_work)
};

// Build it directly: Pavo21CostModel{} prices every kernel by formula,
// Pavo21CostModel{calibration} with measured cycles where they exist.
struct Pavo21CostModel {
  using PlanningCache = Pavo21PlanningCache;

  std::shared_ptr<const KernelCalibration> calibration;

  // Cycles of running one operator plan; `inputs` are the tensor types the
  // operator receives, in operand order. A matrix product whose memory does
  // not fit a tile is priced with INFEASIBLE_COST added. A matrix product
  // without its left operand (for a parallel reduction, without either
  // operand) breaks an invariant.
  [[nodiscard]] std::uint64_t operator_cycles(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const;
  // The same, remembering remote operand bytes in `cache`.
  [[nodiscard]] std::uint64_t operator_cycles(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output, PlanningCache& cache) const;

  // Cycles of casting the tensor's largest shard to precision `to`.
  [[nodiscard]] std::uint64_t cast_cycles(const mid::TensorType& input, mid::Precision to) const;

  // Cycles and exchange-code bytes of converting a tensor between layouts;
  // INFEASIBLE_COST in both fields when either layout cannot hold the shape.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape, mid::Precision precision,
                                                     const mid::Layout& from, const mid::Layout& to) const;
  // The same, taking the layouts' tile groups from `cache`.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape, mid::Precision precision,
                                                     const mid::Layout& from, const mid::Layout& to,
                                                     PlanningCache& cache) const;

  // estimate::operator_memory_estimate of a plan, remembered in `cache` for
  // a blocked matrix product (which planning estimates on every branch that
  // applies the plan). The operator does not affect the result.
  [[nodiscard]] mid::MemoryEstimate operator_memory_estimate(const mid::MidOperator& op,
                                                            const mid::OperatorDispatch& dispatch,
                                                            const mid::OperatorRequirements& requirements,
                                                            std::span<const mid::TensorType> inputs,
                                                            const mid::TensorType& output, PlanningCache& cache) const;

  // The cycles charged to a consumer that reads the producer's unsplit
  // `source` through a SplitLastAxisIntoLeading view; replaces the producer's
  // cycles. `producer_cycles` unchanged when the view cannot be priced (no
  // parts, or a source or logical output not of rank 3). The consumer's
  // dispatch does not affect the result.
  [[nodiscard]] std::uint64_t deferred_input_cycles(mid::DeferredTransform transform, const mid::TensorType& source,
                                                    const mid::TensorType& logical_output,
                                                    const mid::TensorType& consumer_input,
                                                    const mid::OperatorDispatch& consumer_dispatch,
                                                    std::uint64_t producer_cycles) const;

  // The exchange phases and the largest per-tile transfer-chunk count of a
  // plan; zero when it exchanges nothing or the transfer cannot be estimated.
  // The operator and the requirements do not affect the result.
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(mid::MidOperator op,
                                                              const mid::OperatorDispatch& dispatch,
                                                              const mid::OperatorRequirements& requirements,
                                                              std::span<const mid::TensorType> inputs,
                                                              const mid::TensorType& output) const;
  // The same, remembering remote operand bytes in `cache`.
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(mid::MidOperator op,
                                                              const mid::OperatorDispatch& dispatch,
                                                              const mid::OperatorRequirements& requirements,
                                                              std::span<const mid::TensorType> inputs,
                                                              const mid::TensorType& output,
                                                              PlanningCache& cache) const;

 private:
  // The bodies of both forms of each; `cache` may be null.
  [[nodiscard]] std::uint64_t operator_cycles_with(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                                   const mid::OperatorRequirements& requirements,
                                                   std::span<const mid::TensorType> inputs,
                                                   const mid::TensorType& output, PlanningCache* cache) const;
  [[nodiscard]] ExchangeFootprint exchange_footprint_with(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                                          const mid::OperatorRequirements& requirements,
                                                          std::span<const mid::TensorType> inputs,
                                                          const mid::TensorType& output, PlanningCache* cache) const;
};

static_assert(CostModel<Pavo21CostModel>);
static_assert(ReplacesOperatorExchangeFootprint<Pavo21CostModel>);
static_assert(ReplacesDeferredInputCycles<Pavo21CostModel>);
static_assert(!ReplacesOperatorTransitionCycles<Pavo21CostModel>);
static_assert(KeepsPlanningCache<Pavo21CostModel>);

// The matrix-engine kernel cycles of one tile of a BlockedGemm dispatch, from
// the calibration: per column block one initialising call and one
// accumulating call per further inner block, each priced by
// KernelCalibration::gemm_cycles for the per-call element counts. Nothing for
// any other dispatch, a zero or non-multiple-of-16 block, zero output columns,
// no calibration, or a missing measurement. The accumulating kernel is looked
// up only when there is more than one inner call.
[[nodiscard]] std::optional<std::uint64_t> engine_kernel_cycles(const KernelCalibration* calibration,
                                                                const mid::OperatorDispatch& dispatch,
                                                                std::uint64_t output_elements_per_tile,
                                                                std::uint64_t output_columns_per_tile,
                                                                std::uint64_t k);

// The cycles of a reduction tree's kernels over `partitions` partial results
// of `output_elements` elements: one ReductionSum level per round, measured
// or by formula. 0 when there is nothing to reduce or the fan-in is below 2
// (such a tree never shrinks).
[[nodiscard]] std::uint64_t reduction_kernel_cycles(const KernelCalibration* calibration, std::uint16_t partitions,
                                                    std::uint16_t fan_in, std::uint64_t output_elements,
                                                    std::uint64_t element_bytes);

// (rounds, additions) of a reduction tree: its levels and the additions on its
// critical path. (0, 0) for fewer than 2 partitions or a fan-in below 2.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> reduction_tree_critical_path(std::uint16_t partitions,
                                                                                   std::uint16_t fan_in) noexcept;

// The cycles of copying `bytes` from standard into interleaved memory: the
// measured contiguous local copy, else ceil(bytes / 8) + 11.
[[nodiscard]] std::uint64_t standard_to_interleaved_copy_cycles(const KernelCalibration* calibration,
                                                                std::uint64_t bytes);

}  // namespace pavo_codegen::cost
