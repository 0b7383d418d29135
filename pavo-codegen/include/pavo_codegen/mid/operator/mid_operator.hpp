#pragma once
// The planned operator: what an operation computes, with the precisions that
// planning chose for a matrix product or an attention.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

// The precision in which products are summed.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };

// F16 | F32
void write_debug(std::string& out, AccumulationPrecision precision);

// F32 multiplication accumulates in F32; F16 and F8F143 (any scale exponent)
// accumulate in F16.
[[nodiscard]] AccumulationPrecision gemm_accumulation_precision(Precision multiply) noexcept;

// One of Gemm, Gelu, Add, SplitHeads, FlashAttention (in this order). Converts
// implicitly from each alternative:
//   MidOperator op = MidOperator::Gemm{.options = {}, .multiply = Precision::F16(),
//                                      .accumulate = AccumulationPrecision::F32};
class MidOperator {
 public:
  struct Gemm {
    graph::GemmOptions options;
    Precision multiply;
    AccumulationPrecision accumulate;

    PAVO_RECORD(Gemm, options, multiply, accumulate)
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
    // Gelu
    void write_debug(std::string& out) const;
  };
  struct Add {
    graph::AddOptions options;

    friend bool operator==(const Add&, const Add&) = default;
    // Add(AddOptions { broadcasting: Numpy })
    void write_debug(std::string& out) const;
  };
  struct SplitHeads {
    graph::SplitHeadsOptions options;

    friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
    // SplitHeads(SplitHeadsOptions { heads: 4 })
    void write_debug(std::string& out) const;
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate;

    PAVO_RECORD(FlashAttention, options, accumulate)
  };

  PAVO_SUM_TYPE(MidOperator, Gemm, Gelu, Add, SplitHeads, FlashAttention)

  // Variant first, then the fields in declaration order.
  friend bool operator==(const MidOperator&, const MidOperator&) = default;

  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::mid
