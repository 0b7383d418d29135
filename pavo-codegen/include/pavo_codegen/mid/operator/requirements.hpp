#pragma once
// What an operator plan needs of its operands: the format, alignment,
// readable tail, staging and materialisation of every operand, whether the
// output reuses an input's storage, and which operands must not share storage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// How an operand part that already lies on the executing tile is read.
enum class LocalOperandStaging : std::uint8_t {
  Direct,       // read where it lies
  MatchRemote,  // copied into the staging buffer that remote parts use, so every tile reads alike
};

// Whether the operand exists whole before the operator starts.
enum class OperandMaterialization : std::uint8_t {
  Complete,        // whole, in the required format
  DispatchSlices,  // consumed one dispatch slice at a time; a conversion feeding it may stream
};

// Direct | MatchRemote
void write_debug(std::string& out, LocalOperandStaging staging);
// Complete | DispatchSlices
void write_debug(std::string& out, OperandMaterialization materialization);

// What one operand must look like on the tiles.
struct OperandRequirement {
  TensorFormat format;
  std::uint32_t alignment;          // bytes; valid only as a power of two
  std::uint32_t access_tail_bytes;  // bytes past the shard's end the kernel may read
  LocalOperandStaging local_staging;
  OperandMaterialization materialization;

  // The requirement with no access tail, Direct staging and Complete materialisation.
  OperandRequirement(TensorFormat operand_format, std::uint32_t alignment_bytes)
      : format(std::move(operand_format)),
        alignment(alignment_bytes),
        access_tail_bytes(0),
        local_staging(LocalOperandStaging::Direct),
        materialization(OperandMaterialization::Complete) {}

  [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) const& {
    return OperandRequirement(*this).with_access_tail(bytes);
  }
  [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) && {
    access_tail_bytes = bytes;
    return std::move(*this);
  }
  [[nodiscard]] OperandRequirement with_local_staging(LocalOperandStaging staging) const& {
    return OperandRequirement(*this).with_local_staging(staging);
  }
  [[nodiscard]] OperandRequirement with_local_staging(LocalOperandStaging staging) && {
    local_staging = staging;
    return std::move(*this);
  }
  [[nodiscard]] OperandRequirement with_materialization(OperandMaterialization value) const& {
    return OperandRequirement(*this).with_materialization(value);
  }
  [[nodiscard]] OperandRequirement with_materialization(OperandMaterialization value) && {
    materialization = value;
    return std::move(*this);
  }

  PAVO_RECORD(OperandRequirement, format, alignment, access_tail_bytes, local_staging, materialization)

  // OperandRequirement { format: TensorFormat { .. }, alignment: 8, access_tail_bytes: 0,
  //                      local_staging: Direct, materialization: Complete }
};

// Where the output is stored.
class OutputAliasing {
 public:
  enum class Kind : std::uint8_t {
    Fresh,           // storage of its own
    MayAliasInputs,  // may reuse the storage of one of the listed inputs
    MustAliasInput,  // written into the storage of one input
  };

  [[nodiscard]] static OutputAliasing Fresh() { return OutputAliasing(Kind::Fresh, {}); }
  [[nodiscard]] static OutputAliasing MayAliasInputs(std::vector<std::uint16_t> inputs) {
    return OutputAliasing(Kind::MayAliasInputs, std::move(inputs));
  }
  [[nodiscard]] static OutputAliasing MustAliasInput(std::uint16_t input) {
    return OutputAliasing(Kind::MustAliasInput, {input});
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The listed inputs of MayAliasInputs; empty for the other variants.
  [[nodiscard]] std::span<const std::uint16_t> may_alias_inputs() const noexcept {
    if (kind_ == Kind::MayAliasInputs) return inputs_;
    return {};
  }
  // The input of MustAliasInput; none for the other variants.
  [[nodiscard]] std::optional<std::uint16_t> must_alias_input() const noexcept {
    if (kind_ == Kind::MustAliasInput) return inputs_.front();
    return std::nullopt;
  }

  friend bool operator==(const OutputAliasing&, const OutputAliasing&) = default;

  // Fresh | MayAliasInputs([0, 1]) | MustAliasInput(0)
  void write_debug(std::string& out) const;

 private:
  OutputAliasing(Kind kind, std::vector<std::uint16_t> inputs) : kind_(kind), inputs_(std::move(inputs)) {}

  Kind kind_;
  std::vector<std::uint16_t> inputs_;  // exactly one entry for MustAliasInput, none for Fresh
};

// One operand of an operator, as memory relations name it.
class MemoryOperand {
 public:
  enum class Kind : std::uint8_t { Output, Input };

  [[nodiscard]] static constexpr MemoryOperand Output() noexcept { return MemoryOperand(Kind::Output, 0); }
  [[nodiscard]] static constexpr MemoryOperand Input(std::uint16_t index) noexcept {
    return MemoryOperand(Kind::Input, index);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The input index; none for Output.
  [[nodiscard]] constexpr std::optional<std::uint16_t> input() const noexcept {
    if (kind_ == Kind::Input) return index_;
    return std::nullopt;
  }

  friend constexpr bool operator==(MemoryOperand, MemoryOperand) = default;

  // Output | Input(1)
  void write_debug(std::string& out) const;

 private:
  constexpr MemoryOperand(Kind kind, std::uint16_t index) noexcept : kind_(kind), index_(index) {}

  Kind kind_;
  std::uint16_t index_;  // 0 for Output
};

// A constraint between operands' storage. Its one form, DistinctElements: the
// listed operands must not share any storage element.
class MemoryRelation {
 public:
  [[nodiscard]] static MemoryRelation DistinctElements(std::vector<MemoryOperand> operands) {
    return MemoryRelation(std::move(operands));
  }

  [[nodiscard]] const std::vector<MemoryOperand>& operands() const noexcept { return operands_; }

  friend bool operator==(const MemoryRelation&, const MemoryRelation&) = default;

  // DistinctElements([Output, Input(0)])
  void write_debug(std::string& out) const;

 private:
  explicit MemoryRelation(std::vector<MemoryOperand> operands) : operands_(std::move(operands)) {}

  std::vector<MemoryOperand> operands_;
};

// What a plan needs of its operands; carried from the candidate into every
// plan made from it and on into the kernel runs.
struct OperatorRequirements {
  std::vector<OperandRequirement> inputs;  // one per operator input, in operand order
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  PAVO_RECORD(OperatorRequirements, inputs, output, output_aliasing, memory_relations)
};

// True when the alignment is a power of two (0 is not) and the requirement's
// layout applies to `shape`. Precision, tail, staging and materialisation are
// not examined.
[[nodiscard]] bool valid_requirement(const OperandRequirement& requirement, const graph::TensorShape& shape);

// Output is always valid; Input(i) when i < input_count.
[[nodiscard]] bool valid_memory_operand(MemoryOperand operand, std::size_t input_count) noexcept;

// Whether the output may take input `index`'s storage: the requirement and the
// type at `index` exist, the input's shape is the output shape and the input
// requirement's format equals the output requirement's. An index beyond
// either sequence answers false.
[[nodiscard]] bool alias_compatible(std::size_t index, std::span<const OperandRequirement> input_requirements,
                                    std::span<const TensorType> input_types,
                                    const OperandRequirement& output_requirement,
                                    const graph::TensorShape& output_shape);

}  // namespace pavo_codegen::mid
