#pragma once
// Operator candidates: one way to run a graph operator (the planned operator,
// its dispatch and what it needs of its operands), how a candidate's formats
// follow the actual inputs, and the matching of candidates to operations.

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"

namespace pavo_codegen::mid {

// How a candidate's formats relate to the actual inputs. The adaptation
// itself belongs to plan enumeration.
class OperatorFormatPolicy {
 public:
  enum class Kind : std::uint8_t {
    Concrete,             // requirements used as listed
    PreserveInputLayout,  // input i's actual layout for requirement i and for the output
    PreserveInputTiling,  // input i's actual layout for requirement i, its tiling only for the output
  };

  [[nodiscard]] static constexpr OperatorFormatPolicy Concrete() noexcept {
    return OperatorFormatPolicy(Kind::Concrete, 0);
  }
  [[nodiscard]] static constexpr OperatorFormatPolicy PreserveInputLayout(std::uint16_t input) noexcept {
    return OperatorFormatPolicy(Kind::PreserveInputLayout, input);
  }
  [[nodiscard]] static constexpr OperatorFormatPolicy PreserveInputTiling(std::uint16_t input) noexcept {
    return OperatorFormatPolicy(Kind::PreserveInputTiling, input);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The preserved input; none for Concrete.
  [[nodiscard]] constexpr std::optional<std::uint16_t> input() const noexcept {
    if (kind_ == Kind::Concrete) return std::nullopt;
    return input_;
  }

  friend constexpr bool operator==(OperatorFormatPolicy, OperatorFormatPolicy) = default;

  // Concrete | PreserveInputLayout(0) | PreserveInputTiling(1)
  void write_debug(std::string& out) const;

 private:
  constexpr OperatorFormatPolicy(Kind kind, std::uint16_t input) noexcept : kind_(kind), input_(input) {}

  Kind kind_;
  std::uint16_t input_;  // 0 for Concrete
};

// One way to run a graph operator. (`operator` is a keyword, hence `operator_`.)
// Candidates compare by all seven fields; they have neither an order nor a hash.
struct OperatorCandidate {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorFormatPolicy format_policy;
  std::vector<OperandRequirement> inputs;  // one per operator input, in operand order
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  // The operator's default dispatch, Concrete formats, a Fresh output and no
  // memory relations.
  OperatorCandidate(MidOperator op, std::vector<OperandRequirement> input_requirements,
                    OperandRequirement output_requirement);
  // The same from any sequence of input requirements, collected in order.
  template <std::ranges::input_range Inputs>
    requires std::convertible_to<std::ranges::range_reference_t<Inputs>, OperandRequirement> &&
             (!std::same_as<std::remove_cvref_t<Inputs>, std::vector<OperandRequirement>>)
  OperatorCandidate(MidOperator op, Inputs&& input_requirements, OperandRequirement output_requirement)
      : OperatorCandidate(std::move(op), collect(std::forward<Inputs>(input_requirements)),
                          std::move(output_requirement)) {}

  [[nodiscard]] OperatorCandidate with_dispatch(OperatorDispatch value) const& {
    return OperatorCandidate(*this).with_dispatch(std::move(value));
  }
  [[nodiscard]] OperatorCandidate with_dispatch(OperatorDispatch value) && {
    dispatch = std::move(value);
    return std::move(*this);
  }
  // Appends `relation` after the existing relations.
  [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) const& {
    return OperatorCandidate(*this).with_memory_relation(std::move(relation));
  }
  [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) && {
    memory_relations.push_back(std::move(relation));
    return std::move(*this);
  }
  [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) const& {
    return OperatorCandidate(*this).with_output_aliasing(std::move(aliasing));
  }
  [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) && {
    output_aliasing = std::move(aliasing);
    return std::move(*this);
  }
  [[nodiscard]] OperatorCandidate with_preserved_input_layout(std::uint16_t input) const& {
    return OperatorCandidate(*this).with_preserved_input_layout(input);
  }
  [[nodiscard]] OperatorCandidate with_preserved_input_layout(std::uint16_t input) && {
    format_policy = OperatorFormatPolicy::PreserveInputLayout(input);
    return std::move(*this);
  }
  [[nodiscard]] OperatorCandidate with_preserved_input_tiling(std::uint16_t input) const& {
    return OperatorCandidate(*this).with_preserved_input_tiling(input);
  }
  [[nodiscard]] OperatorCandidate with_preserved_input_tiling(std::uint16_t input) && {
    format_policy = OperatorFormatPolicy::PreserveInputTiling(input);
    return std::move(*this);
  }

  // The last four fields, as a plan made from this candidate carries them.
  [[nodiscard]] OperatorRequirements requirements() const;

  // Whether the candidate can serve inputs of these types and an output of
  // this shape: as many inputs as requirements, every requirement valid for
  // its shape, acceptable output aliasing and memory relations, and a trial
  // plan made from the candidate that validates against the shapes in the
  // required formats. The inputs' own formats are not compared: planning
  // converts them. (Defined with the plan checks.)
  [[nodiscard]] bool supports(std::span<const TensorType> input_types, const graph::TensorShape& output_shape) const;

  friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;

  // OperatorCandidate { operator: .., dispatch: .., format_policy: Concrete, inputs: [..],
  //                     output: .., output_aliasing: Fresh, memory_relations: [] }
  void write_debug(std::string& out) const;

 private:
  template <typename Inputs>
  static std::vector<OperandRequirement> collect(Inputs&& inputs) {
    std::vector<OperandRequirement> collected;
    for (auto&& requirement : inputs) collected.emplace_back(std::forward<decltype(requirement)>(requirement));
    return collected;
  }
};

// True when the graph operation kind and the planned operator are the same
// operator with equal options. Precisions are ignored; a Repeat matches nothing.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) noexcept;

// The candidate's output aliasing against concrete operands: MayAliasInputs
// keeps, in order, only the listed inputs that alias_compatible accepts (the
// list may end up empty); Fresh and MustAliasInput come back unchanged.
[[nodiscard]] OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                                      std::span<const TensorType> input_types,
                                                      const graph::TensorShape& output_shape);

}  // namespace pavo_codegen::mid
