/*
 * Writes debug text for operator format policies and candidates, and answers two queries over
 * candidates. The first is whether a graph operation kind matches a planned operator. The second
 * narrows which aliasable inputs may really share memory with the output. A new OperatorCandidate
 * starts with its operator's default dispatch, a Concrete format policy, fresh output aliasing and
 * no memory relations. Builders such as the with_ calls and direct field writes adjust these
 * afterwards.
 */
#include "pavo_codegen/mid/operator/candidates.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

void OperatorFormatPolicy::write_debug(std::string& out) const {
  switch (kind_) {
    case Kind::Concrete: out += "Concrete"; return;
    case Kind::PreserveInputLayout: pavo_support::write_debug_tuple1(out, "PreserveInputLayout", input_); return;
    case Kind::PreserveInputTiling: pavo_support::write_debug_tuple1(out, "PreserveInputTiling", input_); return;
  }
}

OperatorCandidate::OperatorCandidate(MidOperator op, std::vector<OperandRequirement> input_requirements,
                                     OperandRequirement output_requirement)
    : operator_(std::move(op)),
      dispatch(default_dispatch(operator_)),
      format_policy(OperatorFormatPolicy::Concrete()),
      inputs(std::move(input_requirements)),
      output(std::move(output_requirement)),
      output_aliasing(OutputAliasing::Fresh()) {}

OperatorRequirements OperatorCandidate::requirements() const {
  // Copies the operand requirements, aliasing and memory relations into a separate value. The
  // operator, dispatch and format policy are not part of it.
  return OperatorRequirements{inputs, output, output_aliasing, memory_relations};
}

void OperatorCandidate::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "OperatorCandidate")
      .field("operator", operator_)
      .field("dispatch", dispatch)
      .field("format_policy", format_policy)
      .field("inputs", inputs)
      .field("output", output)
      .field("output_aliasing", output_aliasing)
      .field("memory_relations", memory_relations)
      .finish();
}

// Each graph kind matches only its own planned variant. Kinds with options also need equal
// options, so a catalogue Gemm built with default GemmOptions matches only a graph Gemm with those
// options. Gelu has no options, so the variant alone decides.
bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) noexcept {
  if (const auto* options = kind.get_if<graph::GemmOptions>()) {
    const auto* gemm = op.get_if<MidOperator::Gemm>();
    return gemm != nullptr && gemm->options == *options;
  }
  if (kind.is<graph::Gelu>()) return op.is<MidOperator::Gelu>();
  if (const auto* options = kind.get_if<graph::AddOptions>()) {
    const auto* add = op.get_if<MidOperator::Add>();
    return add != nullptr && add->options == *options;
  }
  if (const auto* options = kind.get_if<graph::SplitHeadsOptions>()) {
    const auto* split = op.get_if<MidOperator::SplitHeads>();
    return split != nullptr && split->options == *options;
  }
  if (const auto* options = kind.get_if<graph::AttentionOptions>()) {
    const auto* attention = op.get_if<MidOperator::FlashAttention>();
    return attention != nullptr && attention->options == *options;
  }
  return false;  // a repeat matches no planned operator
}

OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate, std::span<const TensorType> input_types,
                                        const graph::TensorShape& output_shape) {
  // Fresh and any other aliasing pass through unchanged; only a may-alias list is narrowed.
  if (candidate.output_aliasing.kind() != OutputAliasing::Kind::MayAliasInputs) return candidate.output_aliasing;
  std::vector<std::uint16_t> compatible;
  // Surviving inputs keep their declared order. If none is compatible, the result is an empty
  // MayAliasInputs list, not Fresh.
  for (const std::uint16_t input : candidate.output_aliasing.may_alias_inputs()) {
    if (alias_compatible(input, candidate.inputs, input_types, candidate.output, output_shape)) {
      compatible.push_back(input);
    }
  }
  return OutputAliasing::MayAliasInputs(std::move(compatible));
}

}  // namespace pavo_codegen::mid
