#pragma once
// Tile kernels as planning names them: every parameter that selects a concrete kernel
// build. The structural text of a matrix-product kernel is the key of kernel
// calibration records, so its field names, order and separators are fixed:
//   Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Standard,
//          inner_block: 64, output_columns: 64 }   (on one line)

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

// Whether a matrix-product kernel writes its output block or adds into it.
// Ordered Initialize before Accumulate (kernel build keys rely on it).
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };

// Where a matrix-product kernel reads its right operand from. Ordered Standard
// before Interleaved (kernel build keys rely on it).
enum class GemmWeightLoad : std::uint8_t {
  Standard,     // standard memory
  Interleaved,  // directly from the interleaved region
};

// Initialize | Accumulate
void write_debug(std::string& out, GemmKernelMode mode);
// Standard | Interleaved
void write_debug(std::string& out, GemmWeightLoad weights);

// One of Gemm, Gelu, ReductionSum, Add, FlashAttention, AttentionSoftmax,
// AttentionMerge, Cast, Rearrange (in this order); converts implicitly from
// each alternative.
class TileKernelSpec {
 public:
  struct Gemm {
    Precision multiply;
    AccumulationPrecision accumulate;
    GemmKernelMode mode;
    GemmWeightLoad weights;
    std::uint32_t inner_block;     // elements of the inner dimension one call consumes
    std::uint32_t output_columns;  // output columns one call produces

    // Kernel calibration keys are this text: keep the field names, their
    // order and the separators exactly as they are.
    PAVO_RECORD(Gemm, multiply, accumulate, mode, weights, inner_block, output_columns)
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
    void write_debug(std::string& out) const;
  };
  // Adds `inputs` partial blocks (tree reductions of parallel-reduction products).
  struct ReductionSum {
    std::uint8_t inputs;

    PAVO_RECORD(ReductionSum, inputs)
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
    void write_debug(std::string& out) const;
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate;

    PAVO_RECORD(FlashAttention, options, accumulate)
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension;
    std::uint32_t key_block_columns;

    PAVO_RECORD(AttentionSoftmax, head_dimension, key_block_columns)
  };
  struct AttentionMerge {
    std::uint32_t value_dimension;
    std::uint32_t padded_value_dimension;
    std::uint32_t key_block_columns;
    bool initial;      // first key block of a query block
    bool final_block;  // last key block

    PAVO_RECORD(AttentionMerge, value_dimension, padded_value_dimension, key_block_columns, initial, final_block)
  };
  // A precision conversion.
  struct Cast {
    Precision from;
    Precision to;

    PAVO_RECORD(Cast, from, to)
  };
  // A layout conversion.
  struct Rearrange {
    Layout from;
    Layout to;

    PAVO_RECORD(Rearrange, from, to)
  };

  PAVO_SUM_TYPE(TileKernelSpec, Gemm, Gelu, ReductionSum, Add, FlashAttention, AttentionSoftmax,
                AttentionMerge, Cast, Rearrange)

  // Variant first, then the fields in declaration order.
  friend bool operator==(const TileKernelSpec&, const TileKernelSpec&) = default;

  // The active alternative's text, e.g. Gelu or Cast { from: F16, to: F32 }.
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::mid
