#pragma once
// Per-tile memory of planned work: what one planned operator or conversion
// needs while it runs (a mid::MemoryEstimate), how large each planned value's
// allocation is, and the running peaks of a sequence of planned operations
// (a mid::MemoryPeaks) found by a liveness walk that frees every value after
// its last use.
//
// All figures are unsigned 64-bit bytes per tile; every sum and product
// saturates at the u64 maximum, which also stands for "does not fit". Nothing
// here fails or reports.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/memory.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

// What the operations touching a value demand of its allocation. A value
// without an entry has the default: no tail, not distinct.
struct AllocationRequirement {
  // Bytes readable or writable past the shard's end: the largest
  // access_tail_bytes of any operand requirement naming the value.
  std::uint64_t access_tail = 0;
  // The value takes part in a distinct-elements relation, so its allocation
  // is rounded up to whole memory elements (32,768 bytes interleaved,
  // 16,384 standard).
  bool distinct_element = false;

  // AllocationRequirement { access_tail: 0, distinct_element: false }
  PAVO_RECORD(AllocationRequirement, access_tail, distinct_element)
};

using AllocationRequirements = std::map<mid::MidValueId, AllocationRequirement>;
// Copies of a value's allocation held at once; a value without an entry has one.
using AllocationMultiplicity = std::map<mid::MidValueId, std::uint32_t>;
// Streamed aliases: a conversion result streamed per dispatch slice, mapped to
// the value it converts, which holds the allocation.
using StreamedAliases = std::map<mid::MidValueId, mid::MidValueId>;

// The largest shard of the tensor, in its memory class.
[[nodiscard]] mid::MemoryUsage tensor_memory(const mid::TensorType& tensor);

// The largest shard plus the access tail, rounded up to whole memory elements
// when the requirement says distinct (zero stays zero; a rounding past the
// u64 maximum is the u64 maximum), in the tensor's memory class.
[[nodiscard]] mid::MemoryUsage allocation_memory(const mid::TensorType& tensor, AllocationRequirement requirement);

// The requirements the operations' plans place on the values they touch, in
// operation order: access tails from the operand requirements (an operator's
// inputs paired with its input requirements up to the shorter list, its first
// result with the output requirement; a conversion's first input and first
// result), and distinct elements from the operator plans' memory relations.
// Every value touched gets an entry.
[[nodiscard]] AllocationRequirements allocation_requirements(std::span<const mid::MidOperation> operations);

// allocation_memory of the value's type with its requirement. `id` must be a
// position in `values` (an invariant: "memory estimate: value identifier
// outside the program's values").
[[nodiscard]] mid::MemoryUsage value_allocation(mid::MidValueId id, std::span<const mid::MidValue> values,
                                                const AllocationRequirements& requirements);

// The largest standard part of value_allocation over `ids`; 0 when empty.
[[nodiscard]] std::uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& ids,
                                                        std::span<const mid::MidValue> values,
                                                        const AllocationRequirements& requirements);

// The tensor of per-tile partial products of a parallel-reduction BlockedGemm
// (the output's shape and precision on the engine output grid of its row and
// column partitions, transposed for the Swapped orientation); a copy of
// `output` for any other dispatch.
[[nodiscard]] mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch,
                                                  const mid::TensorType& output);

// The memory of one planned operator: live is the output and every input held
// whole (an input paired with a DispatchSlices requirement is streamed, and an
// input without a requirement is not counted); temporary is what the
// dispatch stages while it runs (matrix-product staging and partial products,
// a left-operand slice, the weight panel buffer, attention panels and
// scores); peak = live + temporary. exchange_row_bytes is 0: planning fills it.
// A BlockedGemm with a zero output column block, inner partitions or column
// partitions describes no real blocking: its interleaved temporary, and so
// its peak, is the u64 maximum.
[[nodiscard]] mid::MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                                           const mid::OperatorRequirements& requirements,
                                                           std::span<const mid::TensorType> inputs,
                                                           const mid::TensorType& output);

// A conversion holds its input and its output: live = peak = both, no temporary.
[[nodiscard]] mid::MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                                             const mid::TensorType& output);

// Tile lowering assembles a shard whose pieces arrive in another element
// order, or as pieces that need not be whole 4-byte words, in a row-major
// standard staging shard of the destination shard's logical extents, and
// finishes the destination from it. This adds that staging shard to
// `estimate` as a standard temporary (its largest logical shard, a single
// allocation) and raises the peak with it.
void add_staging_temporary(mid::MemoryEstimate& estimate, const mid::TensorType& output);

// Whether moving `input` into `output` piece by piece in logical element
// order stages the destination: the element orders differ, or (when
// `pieces_may_split_words`) an element is narrower than a 4-byte word, so a
// piece may start or end inside one.
[[nodiscard]] bool stages_destination(const mid::TensorType& input, const mid::TensorType& output,
                                      bool pieces_may_split_words);

// The values an operation consumes: its inputs in order, then for a repeat
// every member of every iterated sequence, sequence by sequence. The
// references point into `operation`.
[[nodiscard]] std::vector<std::reference_wrapper<const mid::MidValueId>> operation_value_inputs(
    const mid::MidOperation& operation);

// Follows `aliases` from `id` to the first value without an entry.
[[nodiscard]] mid::MidValueId allocation_root(mid::MidValueId id, const StreamedAliases& aliases);

// region_peak_memory_with_multiplicity with no multiplicities.
[[nodiscard]] mid::MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                                                  std::span<const mid::MidOperation> operations,
                                                  std::span<const mid::MidValueId> outputs,
                                                  std::span<const mid::MidValue> values);

// The running peaks of a region. `initial` is live on entry, `outputs` stay
// live to the end. Before the first operation, during each operation (the
// live values plus its results, with its temporary) and after the last, the
// live values are charged once per allocation root (a conversion result
// streamed per dispatch slice is charged to the value it converts) times the
// root's multiplicity. A consumed value is freed after its last consumer; a
// result nothing uses is live only during its own operation. Finally the
// operations' exchange-row bytes are recorded in exchange_rows and added once
// to the standard and total peaks.
[[nodiscard]] mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity);
// The same, taking every value's largest shard from `shard_bytes`, which a
// caller walking many regions over the same tensor types keeps between walks.
[[nodiscard]] mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity, ShardBytesCache& shard_bytes);

}  // namespace pavo_codegen::estimate
