// The hardware model's planning cache: hash tables keyed by a question's own
// copy and looked up with the question itself (transparent hashing), so a
// look-up copies nothing. A look-up first compares the question with the
// entry found or made last, which spares the hash when one plan's questions
// come one after the other; otherwise it costs one hash over the tensor types
// and the cheap parts of the operator question, and one comparison per entry
// of the bucket. Remembering copies the question once. The tables are never
// iterated, so their order reaches no answer.

#include "pavo_codegen/cost/hardware/pavo21_planning_cache.hpp"

#include <algorithm>
#include <functional>

#include "pavo_codegen/estimate/gemm_exchange.hpp"

namespace pavo_codegen::cost {

namespace {

constexpr std::size_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ULL;

void mix_hash(std::size_t& seed, std::size_t value) noexcept { seed = (seed ^ value) * HASH_MULTIPLIER; }

std::size_t gemm_types_hash(std::span<const mid::TensorType> inputs, const mid::TensorType& output) noexcept {
  std::size_t seed = inputs.size();
  for (const mid::TensorType& input : inputs) mix_hash(seed, mid::cache_hash(input));
  mix_hash(seed, mid::cache_hash(output));
  return seed;
}

// The cheap parts of an operator question: what tells apart the plans of one
// operation whose operand types agree (the dispatch's kind and blocking, the
// operands' staging and materialisation), besides the types themselves.
std::size_t operator_question_hash(const KernelCalibration* calibration, const mid::MidOperator& op,
                                   const mid::OperatorDispatch& dispatch, const mid::OperatorRequirements& requirements,
                                   std::span<const mid::TensorType> inputs, const mid::TensorType& output) noexcept {
  std::size_t seed = std::hash<const KernelCalibration*>{}(calibration);
  mix_hash(seed, op.value().index());
  mix_hash(seed, dispatch.value().index());
  if (const auto* gemm = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    mix_hash(seed, (std::size_t{gemm->inner_block} << 32) ^ gemm->output_column_block);
    mix_hash(seed, (static_cast<std::size_t>(gemm->orientation) << 8) ^ gemm->distribution.value().index());
  }
  for (const mid::OperandRequirement& input : requirements.inputs) {
    mix_hash(seed,
             (static_cast<std::size_t>(input.materialization) << 8) ^ static_cast<std::size_t>(input.local_staging));
  }
  mix_hash(seed, inputs.size());
  for (const mid::TensorType& input : inputs) mix_hash(seed, mid::cache_hash(input));
  mix_hash(seed, mid::cache_hash(output));
  return seed;
}

}  // namespace

// ---- remote operand bytes ------------------------------------------------------

std::size_t Pavo21PlanningCache::GemmTypesHash::operator()(const GemmTensorTypes& key) const {
  return gemm_types_hash(key.inputs, key.output);
}

std::size_t Pavo21PlanningCache::GemmTypesHash::operator()(const GemmTypesView& view) const {
  return gemm_types_hash(view.inputs, view.output);
}

bool Pavo21PlanningCache::GemmTypesEqual::operator()(const GemmTypesView& view, const GemmTensorTypes& key) const {
  return std::ranges::equal(view.inputs, key.inputs) && view.output == key.output;
}

std::uint64_t Pavo21PlanningCache::gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                                              const mid::TensorType& output) {
  const GemmTypesView view{inputs, output};
  // A plan's cycles and its exchange footprint ask about the same product
  // one after the other: comparing with the last entry spares the hash.
  if (const auto* last = last_product_.get(); last != nullptr && GemmTypesEqual{}(view, last->first)) {
    return last->second;
  }
  if (const auto known = remote_bytes_.find(view); known != remote_bytes_.end()) {
    last_product_.set(&*known);
    return known->second;
  }
  const std::uint64_t bytes = estimate::gemm_remote_bytes_per_tile(inputs, output);
  last_product_.set(
      &*remote_bytes_
            .emplace(GemmTensorTypes{std::vector<mid::TensorType>(inputs.begin(), inputs.end()), output}, bytes)
            .first);
  return bytes;
}

// ---- operator questions --------------------------------------------------------

std::size_t Pavo21PlanningCache::OperatorHash::operator()(const OperatorKey& key) const {
  return operator_question_hash(key.calibration, key.op, key.dispatch, key.requirements, key.inputs, key.output);
}

std::size_t Pavo21PlanningCache::OperatorHash::operator()(const OperatorQuestion& question) const {
  return operator_question_hash(question.calibration.get(), question.op, question.dispatch, question.requirements,
                                question.inputs, question.output);
}

bool Pavo21PlanningCache::OperatorEqual::operator()(const OperatorKey& left, const OperatorKey& right) const {
  return left.calibration == right.calibration && left.op == right.op && left.dispatch == right.dispatch &&
         left.output == right.output && left.inputs == right.inputs && left.requirements == right.requirements;
}

bool Pavo21PlanningCache::OperatorEqual::operator()(const OperatorQuestion& question, const OperatorKey& key) const {
  return question.calibration.get() == key.calibration && question.op == key.op && question.dispatch == key.dispatch &&
         question.output == key.output && std::ranges::equal(question.inputs, key.inputs) &&
         question.requirements == key.requirements;
}

Pavo21PlanningCache::OperatorAnswers* Pavo21PlanningCache::known_operator(const OperatorQuestion& question) {
  if (auto* last = last_operator_.get(); last != nullptr && OperatorEqual{}(question, last->first)) {
    return &last->second;
  }
  const auto known = operators_.find(question);
  if (known == operators_.end()) return nullptr;
  last_operator_.set(&*known);
  return &known->second;
}

Pavo21PlanningCache::OperatorAnswers& Pavo21PlanningCache::remember_operator(const OperatorQuestion& question) {
  if (question.calibration && std::ranges::find(calibrations_, question.calibration) == calibrations_.end()) {
    calibrations_.push_back(question.calibration);
  }
  auto& made =
      *operators_
           .emplace(OperatorKey{question.calibration.get(), question.op, question.dispatch, question.requirements,
                                std::vector<mid::TensorType>(question.inputs.begin(), question.inputs.end()),
                                question.output},
                    OperatorAnswers{})
           .first;
  last_operator_.set(&made);
  return made.second;
}

}  // namespace pavo_codegen::cost
