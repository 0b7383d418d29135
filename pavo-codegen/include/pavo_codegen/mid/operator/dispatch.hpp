#pragma once
// How a planned operator runs on the tiles: one pointwise kernel per output
// shard, a blocked matrix product of an initialising and an accumulating
// kernel, blocked attention, or a head split that runs no kernel. Also the
// deferred-output offer of an operator plan and the helpers the operator
// catalogue uses to choose column blocks and weight placements.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

// How a pointwise kernel's inputs relate to its output shards.
enum class PointwiseInputMapping : std::uint8_t {
  BroadcastToOutput,  // inputs broadcast onto the output shape, fetched from other tiles where needed
  TileLocal,          // every output shard reads only the input elements of its own tile
};

// Which input is the kernels' left operand.
enum class GemmOrientation : std::uint8_t {
  Normal,   // input 0 is the left operand, input 1 the right one
  Swapped,  // input 1 is the left operand; partial products have the transposed output order
};

// What plan validation does with an output shard that holds no element.
enum class EmptyOutputShardPolicy : std::uint8_t { Skip, Reject };

// BroadcastToOutput | TileLocal
void write_debug(std::string& out, PointwiseInputMapping mapping);
// Normal | Swapped
void write_debug(std::string& out, GemmOrientation orientation);
// Skip | Reject
void write_debug(std::string& out, EmptyOutputShardPolicy policy);

// How the blocks of a matrix product are spread over tiles.
class GemmDistribution {
 public:
  // Every output block is computed in place on the tile that holds it.
  struct OutputStationary {
    friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
    void write_debug(std::string& out) const;
  };
  // The inner dimension is split over `inner_partitions` groups of tiles whose
  // partial products are summed by a reduction tree of fan-in `reduction_fan_in`.
  struct ParallelReduction {
    std::uint16_t row_partitions;
    std::uint16_t column_partitions;
    std::uint16_t inner_partitions;
    std::uint16_t reduction_fan_in;

    PAVO_RECORD(ParallelReduction, row_partitions, column_partitions, inner_partitions, reduction_fan_in)
  };

  PAVO_SUM_TYPE(GemmDistribution, OutputStationary, ParallelReduction)

  friend bool operator==(const GemmDistribution&, const GemmDistribution&) = default;

  // OutputStationary | ParallelReduction { row_partitions: 2, column_partitions: 2,
  //                                        inner_partitions: 2, reduction_fan_in: 2 }
  void write_debug(std::string& out) const;
};

// One of Pointwise, BlockedGemm, BlockedAttention, SplitHeads (in this
// order); converts implicitly from each alternative. Its text nests the
// kernels' texts, e.g.
//   BlockedGemm { initialize: Gemm { .. }, accumulate: Gemm { .. }, inner_block: 64,
//                 output_column_block: 64, orientation: Normal, distribution: OutputStationary }
class OperatorDispatch {
 public:
  // One kernel per output shard.
  struct Pointwise {
    TileKernelSpec kernel;
    PointwiseInputMapping input_mapping;

    PAVO_RECORD(Pointwise, kernel, input_mapping)
  };
  // The first inner block of every output block runs `initialize`, every
  // further inner block `accumulate`.
  struct BlockedGemm {
    TileKernelSpec initialize;
    TileKernelSpec accumulate;
    std::uint32_t inner_block;
    std::uint32_t output_column_block;
    GemmOrientation orientation;
    GemmDistribution distribution;

    PAVO_RECORD(BlockedGemm, initialize, accumulate, inner_block, output_column_block, orientation, distribution)
  };
  struct BlockedAttention {
    TileKernelSpec query_key;          // query times key-transposed
    TileKernelSpec probability_value;  // probabilities times values
    std::uint32_t query_block_rows;
    std::uint32_t key_block_rows;
    std::uint32_t padded_query_dimension;
    std::uint32_t padded_value_dimension;

    PAVO_RECORD(BlockedAttention, query_key, probability_value, query_block_rows, key_block_rows, padded_query_dimension, padded_value_dimension)
  };
  // A pure re-indexing; runs no kernel.
  struct SplitHeads {
    friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
    void write_debug(std::string& out) const;
  };

  PAVO_SUM_TYPE(OperatorDispatch, Pointwise, BlockedGemm, BlockedAttention, SplitHeads)

  // Pointwise skips an output shard without elements; the blocked dispatches
  // and the head split reject a plan that leaves one.
  [[nodiscard]] EmptyOutputShardPolicy empty_output_shard_policy() const noexcept;

  friend bool operator==(const OperatorDispatch&, const OperatorDispatch&) = default;

  void write_debug(std::string& out) const;
};

// An operator plan's offer to leave its result unmaterialised: the consumer
// reads input `source_input` through `transform` instead.
struct DeferredOutputPlan {
  std::size_t source_input;
  DeferredTransform transform;
  std::uint64_t unfused_cycles;  // the operator's cycles when it does run

  PAVO_RECORD(DeferredOutputPlan, source_input, transform, unfused_cycles)
};

// How the weights (right operand) of a grid matrix-product candidate are stored.
class EngineWeightPlacement {
 public:
  // Weights split into `inner_partitions` parts along the inner dimension;
  // any count is accepted here.
  [[nodiscard]] static constexpr EngineWeightPlacement sharded(std::uint16_t inner_partitions,
                                                               MemoryClass memory_class) noexcept {
    return EngineWeightPlacement(inner_partitions, memory_class);
  }
  // One resident copy of every column block per column partition.
  [[nodiscard]] static constexpr EngineWeightPlacement resident(MemoryClass memory_class) noexcept {
    return sharded(1, memory_class);
  }

  [[nodiscard]] constexpr std::uint16_t inner_partitions() const noexcept { return inner_partitions_; }
  [[nodiscard]] constexpr MemoryClass memory_class() const noexcept { return memory_class_; }

  friend constexpr bool operator==(const EngineWeightPlacement&, const EngineWeightPlacement&) = default;

  // EngineWeightPlacement { inner_partitions: 1, memory_class: Pavo21Interleaved }
  void write_debug(std::string& out) const;

 private:
  constexpr EngineWeightPlacement(std::uint16_t inner_partitions, MemoryClass memory_class) noexcept
      : inner_partitions_(inner_partitions), memory_class_(memory_class) {}

  std::uint16_t inner_partitions_;
  MemoryClass memory_class_;
};

// The dispatch every new candidate starts with:
//   Gemm            BlockedGemm of Gemm kernels (Initialize / Accumulate) with the
//                   operator's precisions, Standard weights, inner block 64 and
//                   output columns 64; Normal, OutputStationary
//   Gelu            Pointwise Gelu, TileLocal
//   Add             Pointwise Add, BroadcastToOutput
//   SplitHeads      SplitHeads
//   FlashAttention  Pointwise FlashAttention (options, accumulate), TileLocal
[[nodiscard]] OperatorDispatch default_dispatch(const MidOperator& op);

// The default dispatch of a Gemm operator with output column block
// `output_column_block` in both kernels and the dispatch. Any other operator
// breaks an invariant ("blocked GEMM dispatch requires a GEMM operator").
[[nodiscard]] OperatorDispatch blocked_gemm_dispatch(const MidOperator& op, std::uint32_t output_column_block);

// The output column blocks the catalogue tries, in order: 64, 128, 32 for F16;
// 64 alone for F32 and F8F143.
[[nodiscard]] std::span<const std::uint32_t> engine_output_column_blocks(Precision precision) noexcept;

}  // namespace pavo_codegen::mid
