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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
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

// The walk of a region kept for extending it. Built by walking a region once
// (its peaks are those of region_peak_memory_with_multiplicity), it answers
// the same walk for the region extended by further operations, at the cost
// of what the extension adds and changes: the added operations, the values
// they read and make, the walked values whose allocation they change (a
// raised access tail or distinct elements, a new type) and the steps at which
// those values are charged.
//
// An extension must keep the walked operations unchanged at the front of the
// region, the same initial values, and each walked value's multiplicity and,
// unless it is named in `retyped`, its tensor type. Where the extension
// changes which walked values are live at which step (a value the walk
// freed is read again, one it kept to the end is left unread), adds a
// repeat, or names a value that is not in `values`, the whole region is
// walked again, so every answer, errors included, is the full walk's.
class KeptRegionWalk {
 public:
  KeptRegionWalk(std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
                 std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
                 const AllocationMultiplicity& allocation_multiplicity, ShardBytesCache& shard_bytes);

  // The walked region's peaks.
  [[nodiscard]] const mid::MemoryPeaks& peaks() const noexcept { return peaks_; }
  // The number of walked operations.
  [[nodiscard]] std::size_t operations() const noexcept { return operations_; }

  // region_peak_memory_with_multiplicity of the extended region: `operations`
  // begins with the walked ones; `outputs`, `values` and the multiplicities
  // are the extended region's.
  [[nodiscard]] mid::MemoryPeaks extended_peaks(std::span<const mid::MidValueId> initial,
                                                std::span<const mid::MidOperation> operations,
                                                std::span<const mid::MidValueId> outputs,
                                                std::span<const mid::MidValue> values,
                                                const AllocationMultiplicity& allocation_multiplicity,
                                                std::span<const mid::MidValueId> retyped,
                                                ShardBytesCache& shard_bytes) const;

 private:
  class Extension;  // the steps of one extension

  // What a root's allocation costs: one copy, and times its multiplicity.
  struct Charge {
    mid::MemoryUsage allocation;
    mid::MemoryUsage multiplied;
    friend bool operator==(const Charge&, const Charge&) = default;
  };
  // Where a value stands after the walked operations.
  enum class Standing : std::uint8_t {
    Unseen,  // never live, nor charged as a result
    Ended,   // charged at some step, freed before the end
    Live,    // live after the last operation because reads are left
    Pinned,  // live from the start and never read: live to the end whatever follows
  };
  // A run of consecutive observations (0 before the first operation, i + 1
  // during operation i) at which a root is charged; only those up to the
  // last operation's are kept.
  struct Run {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  // One entry per value identifier: the value's standing, requirement and
  // allocation root, and as a root its charge and runs.
  struct Entry {
    mid::MidValueId root;
    Standing standing = Standing::Unseen;
    bool charged = false;    // as a root: charged at some observation
    bool full_span = false;  // as a root: charged at every observation up to the last operation's
    std::uint32_t end_members = 0;  // as a root: its values live after the last operation
    std::uint32_t first_run = 0;
    std::uint32_t run_count = 0;
    AllocationRequirement requirement;
    Charge charge;
  };

  std::vector<mid::MidValueId> initial_;
  std::size_t operations_ = 0;
  bool extendable_ = false;  // false: every extension walks the whole region
  mid::MemoryPeaks peaks_;
  std::uint64_t exchange_rows_ = 0;
  std::uint64_t largest_temporary_ = 0;  // of the walked operations' standard temporaries
  std::vector<Entry> entries_;           // by identifier index
  std::vector<Run> runs_;
  // Per observation up to the last operation's, the roots not charged at
  // every one of them plus the temporary, and the running maxima of these
  // (standard, interleaved, their sum) from the first observation on.
  std::vector<std::uint64_t> step_standard_;
  std::vector<std::uint64_t> step_interleaved_;
  std::vector<std::uint64_t> most_standard_;
  std::vector<std::uint64_t> most_interleaved_;
  std::vector<std::uint64_t> most_total_;
  // The roots charged at every observation up to the last operation's, and
  // the roots live after the last operation: their multiplied charges.
  mid::MemoryUsage span_charge_;
  mid::MemoryUsage end_charge_;
  // Every charged root's standard allocation, largest first.
  std::vector<std::pair<std::uint64_t, mid::MidValueId>> largest_;
  // The values live after the last operation, ascending.
  std::vector<mid::MidValueId> end_live_;
};

}  // namespace pavo_codegen::estimate
