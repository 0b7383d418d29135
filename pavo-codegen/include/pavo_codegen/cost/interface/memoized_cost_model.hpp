#pragma once
// The memoising wrapper that planning puts around its caller's cost model.
// Rearrangement costs are the expensive question that the beam search asks
// again and again; the wrapper answers each distinct one once and scales its
// cycles to the spatial capacity. Everything else is forwarded, together with
// the run's planning cache where the wrapped model keeps one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>

#include "pavo_codegen/cost/interface/cost_model.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// The cache key of one rearrangement question; owns copies of its four parts.
struct RearrangementKey {
  graph::TensorShape shape;
  mid::Precision precision;
  mid::Layout from;
  mid::Layout to;

  PAVO_RECORD(RearrangementKey, shape, precision, from, to)
};

// Scales a wrapped conversion price to the spatial capacity: the cycles times
// the capacity (saturating), divided by the larger tile count of the two
// layouts and rounded up; the row bytes unchanged. A conversion that occupies
// fewer tiles than the capacity thus costs proportionally more. One that
// occupies exactly the capacity passes unchanged, without the product, so a
// price above the u64 maximum divided by the capacity (INFEASIBLE_COST among
// them) keeps its value. Layouts that both occupy no tile cannot be converted
// at all: both fields are INFEASIBLE_COST.
[[nodiscard]] RearrangementCost scaled_rearrangement_cost(RearrangementCost wrapped, std::uint16_t spatial_capacity,
                                                          std::uint16_t active_tiles) noexcept;

}  // namespace pavo_codegen::cost

PAVO_STD_HASH(pavo_codegen::cost::RearrangementKey)

namespace pavo_codegen::cost {

namespace detail {

// A rearrangement question as its arguments name it, looked up without
// copying them into a key.
struct RearrangementQuestion {
  const graph::TensorShape& shape;
  mid::Precision precision;
  const mid::Layout& from;
  const mid::Layout& to;
};

// Hashes keys and questions alike (mid::cache_hash of the parts in order).
struct RearrangementKeyHash {
  using is_transparent = void;
  [[nodiscard]] static std::size_t of(const graph::TensorShape& shape, mid::Precision precision,
                                      const mid::Layout& from, const mid::Layout& to) noexcept {
    constexpr std::size_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;
    std::size_t seed = mid::cache_hash(shape);
    seed = (seed ^ std::hash<mid::Precision>{}(precision)) * MULTIPLIER;
    seed = (seed ^ mid::cache_hash(from)) * MULTIPLIER;
    return (seed ^ mid::cache_hash(to)) * MULTIPLIER;
  }
  [[nodiscard]] std::size_t operator()(const RearrangementKey& key) const {
    return of(key.shape, key.precision, key.from, key.to);
  }
  [[nodiscard]] std::size_t operator()(const RearrangementQuestion& question) const {
    return of(question.shape, question.precision, question.from, question.to);
  }
};

struct RearrangementKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const RearrangementKey& left, const RearrangementKey& right) const {
    return left == right;
  }
  [[nodiscard]] bool operator()(const RearrangementQuestion& question, const RearrangementKey& key) const {
    return question.precision == key.precision && question.shape == key.shape && question.from == key.from &&
           question.to == key.to;
  }
  [[nodiscard]] bool operator()(const RearrangementKey& key, const RearrangementQuestion& question) const {
    return (*this)(question, key);
  }
};

// A model that estimates an operator plan's memory with its planning cache.
template <typename Model>
concept EstimatesOperatorMemory =
    KeepsPlanningCache<Model> &&
    requires(const Model& model, const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
             const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
             const mid::TensorType& output, typename Model::PlanningCache& cache) {
      { model.operator_memory_estimate(op, dispatch, requirements, inputs, output, cache) };
    };

// The planning cache the wrapper keeps for a model: its own, or nothing.
struct NoPlanningCache {};
template <typename Model>
struct PlanningCacheFor {
  using type = NoPlanningCache;
};
template <KeepsPlanningCache Model>
struct PlanningCacheFor<Model> {
  using type = typename Model::PlanningCache;
};

}  // namespace detail

// Borrows the wrapped model (which must outlive it). Single-threaded: the
// cache changes behind const member functions, so one wrapper must not be
// shared between threads. The cache only grows and is valid only for this
// wrapper's spatial capacity.
//
// operator_transition_cycles is deliberately not a member: the provided body
// runs on the wrapper, taking its operator cycles from the wrapped model and
// its conversion cycles from the wrapper's cache (scaled).
template <CostModel Inner>
class MemoizedCostModel {
 public:
  // The capacity must be nonzero: against no tiles every conversion would be free.
  MemoizedCostModel(const Inner& inner, std::uint16_t spatial_capacity)
      : inner_(&inner), spatial_capacity_(spatial_capacity) {
    pavo_support::expect(spatial_capacity != 0, "the memoising cost model's spatial capacity must be nonzero");
  }
  // A temporary would die before the wrapper.
  MemoizedCostModel(const Inner&&, std::uint16_t) = delete;

  [[nodiscard]] const Inner& inner() const noexcept { return *inner_; }
  [[nodiscard]] std::uint16_t spatial_capacity() const noexcept { return spatial_capacity_; }

  // Forwarded unchanged (with the run's planning cache, where the model keeps one).
  [[nodiscard]] std::uint64_t operator_cycles(mid::MidOperator op, const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const {
    if constexpr (KeepsPlanningCache<Inner>) {
      return inner_->operator_cycles(std::move(op), dispatch, requirements, inputs, output, planning_);
    } else {
      return inner_->operator_cycles(std::move(op), dispatch, requirements, inputs, output);
    }
  }

  // Forwarded unchanged.
  [[nodiscard]] std::uint64_t cast_cycles(const mid::TensorType& input, mid::Precision to) const {
    return inner_->cast_cycles(input, to);
  }

  // Cached: a repeated question is answered from the cache without asking the
  // wrapped model; a new one is asked once (with the run's planning cache,
  // where the model takes one for conversions too), scaled by the spatial capacity
  // against the larger tile count of the two layouts, and stored.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape, mid::Precision precision,
                                                     const mid::Layout& from, const mid::Layout& to) const {
    const detail::RearrangementQuestion question{shape, precision, from, to};
    if (const auto hit = rearrangements_.find(question); hit != rearrangements_.end()) return hit->second;

    const std::uint16_t active_tiles = std::max(from.tiling.tile_count, to.tiling.tile_count);
    // Layouts on no tile at all are never valid; don't ask the wrapped model
    // about them (it may not expect them) and don't divide by their tile count.
    RearrangementCost wrapped;
    if (active_tiles != 0) {
      if constexpr (requires { inner_->rearrangement_cost(shape, precision, from, to, planning_); }) {
        wrapped = inner_->rearrangement_cost(shape, precision, from, to, planning_);
      } else {
        wrapped = inner_->rearrangement_cost(shape, precision, from, to);
      }
    }
    const RearrangementCost scaled = scaled_rearrangement_cost(wrapped, spatial_capacity_, active_tiles);
    rearrangements_.emplace(RearrangementKey{shape, precision, from, to}, scaled);
    return scaled;
  }

  // Forwarded unchanged: the wrapped model's own body (with the run's
  // planning cache, where it keeps one), else the provided one.
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(mid::MidOperator op,
                                                              const mid::OperatorDispatch& dispatch,
                                                              const mid::OperatorRequirements& requirements,
                                                              std::span<const mid::TensorType> inputs,
                                                              const mid::TensorType& output) const {
    if constexpr (KeepsPlanningCache<Inner>) {
      return inner_->operator_exchange_footprint(std::move(op), dispatch, requirements, inputs, output, planning_);
    } else {
      return cost::operator_exchange_footprint(*inner_, std::move(op), dispatch, requirements, inputs, output);
    }
  }

  // The wrapped model's memory estimate of an operator plan, with the run's
  // planning cache; only for a model that offers one.
  [[nodiscard]] auto operator_memory_estimate(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const
    requires detail::EstimatesOperatorMemory<Inner>
  {
    return inner_->operator_memory_estimate(op, dispatch, requirements, inputs, output, planning_);
  }

  // Forwarded unchanged: the wrapped model's own body, else the provided one.
  [[nodiscard]] std::uint64_t deferred_input_cycles(mid::DeferredTransform transform, const mid::TensorType& source,
                                                    const mid::TensorType& logical_output,
                                                    const mid::TensorType& consumer_input,
                                                    const mid::OperatorDispatch& consumer_dispatch,
                                                    std::uint64_t producer_cycles) const {
    return cost::deferred_input_cycles(*inner_, transform, source, logical_output, consumer_input, consumer_dispatch,
                                       producer_cycles);
  }

 private:
  const Inner* inner_;
  std::uint16_t spatial_capacity_;
  mutable std::unordered_map<RearrangementKey, RearrangementCost, detail::RearrangementKeyHash,
                             detail::RearrangementKeyEqual>
      rearrangements_;
  mutable typename detail::PlanningCacheFor<Inner>::type planning_;
};

}  // namespace pavo_codegen::cost
