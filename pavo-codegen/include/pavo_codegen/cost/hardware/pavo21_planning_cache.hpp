#pragma once
// What the calibrated hardware model remembers between the questions of one
// planning run, so that the branches of a beam search that ask the same
// question again are answered by a look-up.
//
// It remembers the remote operand bytes per tile of each distinct matrix
// product's tensor types, which every plan of the product, on every branch,
// asks for again (and which walk the output's tiles); the tile groups of
// every layout a conversion was priced from or to and the traffic of every
// pair of tilings, which the distinct conversions of the run share; and the
// cycles, exchange footprint and memory estimate of every distinct blocked
// matrix-product question (operator, dispatch, requirements, input and output
// types, and the calibration that priced it), which every branch that applies
// the same plan to inputs of the same types asks again (other operators cost
// less to price than to look up). Answers are those of
// estimate::gemm_remote_bytes_per_tile, estimate::conversion_traffic, the
// model's operator_cycles and operator_exchange_footprint, and
// estimate::operator_memory_estimate. The cache keeps every calibration it
// has priced with alive, so that its address names it for as long as the
// cache's answers do. Copies and moves keep what it remembers (but a copy's
// conversion-traffic cache starts empty, as every copy of one does).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"
#include "pavo_codegen/cost/records/cost_records.hpp"
#include "pavo_codegen/estimate/conversion_traffic.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// The operand and output types of one matrix product, as a cache key.
struct GemmTensorTypes {
  std::vector<mid::TensorType> inputs;
  mid::TensorType output;

  PAVO_RECORD(GemmTensorTypes, inputs, output)
};

class Pavo21PlanningCache {
 public:
  // estimate::gemm_remote_bytes_per_tile, remembered by the product's types.
  [[nodiscard]] std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                                         const mid::TensorType& output);
  // Distinct products remembered.
  [[nodiscard]] std::size_t size() const noexcept { return remote_bytes_.size(); }
  // The conversion-traffic cache: the tile groups of the layouts that
  // conversions were priced between and the traffic of each pair of tilings.
  [[nodiscard]] estimate::ConversionTrafficCache& conversion_traffic_cache() noexcept { return conversion_traffic_; }

  // An operator question as the model's operator_cycles is asked it.
  struct OperatorQuestion {
    const std::shared_ptr<const KernelCalibration>& calibration;
    const mid::MidOperator& op;
    const mid::OperatorDispatch& dispatch;
    const mid::OperatorRequirements& requirements;
    std::span<const mid::TensorType> inputs;
    const mid::TensorType& output;
  };
  // What is known of one operator question: one slot per kind of answer.
  struct OperatorAnswers {
    std::optional<std::uint64_t> cycles;
    std::optional<ExchangeFootprint> footprint;
    std::optional<mid::MemoryEstimate> memory;
  };

  // The answer in `slot` of the question: for a blocked matrix product the
  // one remembered, else `compute()` remembered; for any other operator
  // `compute()`, which costs less than a look-up.
  template <typename Answer, typename Compute>
  [[nodiscard]] Answer answer(const OperatorQuestion& question, std::optional<Answer> OperatorAnswers::*slot,
                              const Compute& compute) {
    if (!question.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) return compute();
    OperatorAnswers* entry = known_operator(question);
    if (entry != nullptr && entry->*slot) return *(entry->*slot);
    Answer computed = compute();
    if (entry == nullptr) entry = &remember_operator(question);
    entry->*slot = computed;
    return computed;
  }
  // Distinct matrix-product questions remembered.
  [[nodiscard]] std::size_t operator_questions() const noexcept { return operators_.size(); }

 private:
  // The entry of a table found or made last (the tables' nodes never move),
  // or null: the next question is most often the same one. A copy or a move
  // of the cache copies or moves its tables into other nodes, so a copy and
  // both sides of a move start null.
  template <typename Entry>
  class LastEntry {
   public:
    LastEntry() = default;
    LastEntry(const LastEntry& /*other*/) noexcept {}
    LastEntry(LastEntry&& other) noexcept { other.entry_ = nullptr; }
    LastEntry& operator=(const LastEntry& /*other*/) noexcept {
      entry_ = nullptr;
      return *this;
    }
    LastEntry& operator=(LastEntry&& other) noexcept {
      entry_ = nullptr;
      other.entry_ = nullptr;
      return *this;
    }
    ~LastEntry() = default;

    [[nodiscard]] Entry* get() const noexcept { return entry_; }
    void set(Entry* entry) noexcept { entry_ = entry; }

   private:
    Entry* entry_ = nullptr;
  };

  // A product's tensor types as the question names them, looked up without
  // copying them into a key.
  struct GemmTypesView {
    std::span<const mid::TensorType> inputs;
    const mid::TensorType& output;
  };
  // Hashes keys and views alike (mid::cache_hash of every type in order).
  struct GemmTypesHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(const GemmTensorTypes& key) const;
    [[nodiscard]] std::size_t operator()(const GemmTypesView& view) const;
  };
  struct GemmTypesEqual {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const GemmTensorTypes& left, const GemmTensorTypes& right) const {
      return left == right;
    }
    [[nodiscard]] bool operator()(const GemmTypesView& view, const GemmTensorTypes& key) const;
    [[nodiscard]] bool operator()(const GemmTensorTypes& key, const GemmTypesView& view) const {
      return (*this)(view, key);
    }
  };

  // An operator question's own copy; the calibration by address.
  struct OperatorKey {
    const KernelCalibration* calibration = nullptr;
    mid::MidOperator op;
    mid::OperatorDispatch dispatch;
    mid::OperatorRequirements requirements;
    std::vector<mid::TensorType> inputs;
    mid::TensorType output;
  };
  // Hashes keys and questions alike: the types, the calibration's address
  // and the cheap parts of the operator, dispatch and requirements.
  struct OperatorHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(const OperatorKey& key) const;
    [[nodiscard]] std::size_t operator()(const OperatorQuestion& question) const;
  };
  struct OperatorEqual {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const OperatorKey& left, const OperatorKey& right) const;
    [[nodiscard]] bool operator()(const OperatorQuestion& question, const OperatorKey& key) const;
    [[nodiscard]] bool operator()(const OperatorKey& key, const OperatorQuestion& question) const {
      return (*this)(question, key);
    }
  };

  using RemoteBytes = std::unordered_map<GemmTensorTypes, std::uint64_t, GemmTypesHash, GemmTypesEqual>;
  using Operators = std::unordered_map<OperatorKey, OperatorAnswers, OperatorHash, OperatorEqual>;

  // The question's entry, or null when it is not known.
  [[nodiscard]] OperatorAnswers* known_operator(const OperatorQuestion& question);
  // A new, empty entry for a question that is not known.
  OperatorAnswers& remember_operator(const OperatorQuestion& question);

  RemoteBytes remote_bytes_;
  LastEntry<const RemoteBytes::value_type> last_product_;
  Operators operators_;
  // A plan's cycles, footprint and memory are asked one after the other.
  LastEntry<Operators::value_type> last_operator_;
  std::vector<std::shared_ptr<const KernelCalibration>> calibrations_;
  estimate::ConversionTrafficCache conversion_traffic_;
};

}  // namespace pavo_codegen::cost
