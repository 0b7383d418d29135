#pragma once
// Option records of the graph's operators.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pavo_support/record.hpp"

namespace pavo_codegen::graph {

// Options of a matrix product.
struct GemmOptions {
  bool transpose_left = false;   // the left operand is stored with its last two axes swapped
  bool transpose_right = false;  // the same for the right operand

  PAVO_RECORD(GemmOptions, transpose_left, transpose_right)
  friend constexpr std::strong_ordering operator<=>(const GemmOptions&, const GemmOptions&) = default;
};

// How an addition broadcasts its operands.
enum class BroadcastMode : unsigned char {
  Numpy,  // right-aligned broadcasting; an extent of 1 stretches
};

// Numpy
void write_debug(std::string& out, BroadcastMode mode);

// Options of an element-wise addition.
struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;

  PAVO_RECORD(AddOptions, broadcasting)
  friend constexpr std::strong_ordering operator<=>(const AddOptions&, const AddOptions&) = default;
};

// Options of a head split: the channel axis is split into `heads` heads.
struct SplitHeadsOptions {
  std::uint32_t heads = 0;

  PAVO_RECORD(SplitHeadsOptions, heads)
  friend constexpr std::strong_ordering operator<=>(const SplitHeadsOptions&,
                                                    const SplitHeadsOptions&) = default;
};

// The scale an attention applies to its scores: either 1 / sqrt(query width)
// (`InverseSqrtQueryWidth`, the default) or an explicit 32-bit float kept as
// its bit pattern (`ValueBits`), so that options compare exactly (0.0 and -0.0
// differ). The default variant orders before every explicit one.
class AttentionScale {
 public:
  // InverseSqrtQueryWidth.
  constexpr AttentionScale() = default;

  [[nodiscard]] static constexpr AttentionScale inverse_sqrt_query_width() noexcept { return {}; }
  // ValueBits holding the pattern of `scale`.
  [[nodiscard]] static AttentionScale value(float scale) noexcept;
  // ValueBits holding `bits`.
  [[nodiscard]] static constexpr AttentionScale value_bits(std::uint32_t bits) noexcept {
    AttentionScale scale;
    scale.bits_ = bits;
    return scale;
  }

  [[nodiscard]] constexpr bool is_inverse_sqrt_query_width() const noexcept { return !bits_; }
  // The bit pattern of an explicit scale; nothing for the default.
  [[nodiscard]] constexpr std::optional<std::uint32_t> bits() const noexcept { return bits_; }
  // The explicit scale as a float; nothing for the default.
  [[nodiscard]] std::optional<float> as_value() const noexcept;

  friend constexpr bool operator==(const AttentionScale&, const AttentionScale&) = default;
  friend constexpr std::strong_ordering operator<=>(const AttentionScale&, const AttentionScale&) = default;

  // InverseSqrtQueryWidth | ValueBits(1065353216)
  void write_debug(std::string& out) const;

 private:
  std::optional<std::uint32_t> bits_;
};

// Options of a flash attention.
struct AttentionOptions {
  bool causal = false;  // causal masking
  AttentionScale scale;

  PAVO_RECORD(AttentionOptions, causal, scale)
  friend constexpr std::strong_ordering operator<=>(const AttentionOptions&,
                                                    const AttentionOptions&) = default;
};

}  // namespace pavo_codegen::graph

PAVO_STD_HASH(pavo_codegen::graph::GemmOptions)

PAVO_STD_HASH(pavo_codegen::graph::AddOptions)

PAVO_STD_HASH(pavo_codegen::graph::SplitHeadsOptions)

template <>
struct std::hash<pavo_codegen::graph::AttentionScale> {
  std::size_t operator()(const pavo_codegen::graph::AttentionScale& scale) const noexcept;
};

PAVO_STD_HASH(pavo_codegen::graph::AttentionOptions)
