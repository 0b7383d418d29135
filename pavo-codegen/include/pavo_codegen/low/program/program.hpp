#pragma once
// The low-level program: what tile lowering hands to placement, kernel
// planning, exchange scheduling and tile-program assembly. Plain data, built
// once and then only read. Every identifier in it is a position in one of its
// lists; a repeat body's work refers to the same lists as top-level work.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/records.hpp"
#include "pavo_codegen/low/program/exchange_phase.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/repeat_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

// A graph input with its value's canonical shards.
struct LowInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  mid::MidValueId value;
  std::vector<LowShardId> shards;  // in canonical order

  PAVO_RECORD(LowInput, name, kind, value, shards)
};

// A mid-level value with its canonical shards.
struct LowValue {
  mid::MidValueId value;
  std::vector<LowShardId> shards;  // in canonical order

  PAVO_RECORD(LowValue, value, shards)
};

// A work item with its identifier resolved to the program's record. The
// references borrow from the program and live no longer than it.
class TileWorkRef {
 public:
  struct Exchange {
    ExchangePhaseId phase;
  };
  struct LocalCopy {
    const low::LocalCopy& copy;
  };
  struct Kernel {
    const KernelRun& run;
  };
  struct Repeat {
    const RepeatRun& run;
  };
  struct Checkpoint {
    graph::OperationId operation;
    std::uint8_t breakpoint = 0;
  };

  PAVO_SUM_TYPE(TileWorkRef, Exchange, LocalCopy, Kernel, Repeat, Checkpoint)
};

class LowProgram;

// The lazy sequence of LowProgram::work: a forward range of TileWorkRef
// values, resolved one item at a time as it is walked.
class TileWorkRange : public std::ranges::view_interface<TileWorkRange> {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = TileWorkRef;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;

    // Resolves the item; an identifier past the end of its list is a broken invariant.
    [[nodiscard]] TileWorkRef operator*() const;
    Iterator& operator++() {
      ++item_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++item_;
      return before;
    }
    friend bool operator==(const Iterator& left, const Iterator& right) { return left.item_ == right.item_; }

   private:
    friend class TileWorkRange;
    Iterator(const LowProgram* program, std::vector<TileWork>::const_iterator item)
        : program_(program), item_(item) {}

    const LowProgram* program_ = nullptr;
    std::vector<TileWork>::const_iterator item_;
  };

  TileWorkRange() = default;
  TileWorkRange(const LowProgram& program, const TileWorkList& list) : program_(&program), list_(&list) {}

  [[nodiscard]] Iterator begin() const { return Iterator(program_, list_->work.begin()); }
  [[nodiscard]] Iterator end() const { return Iterator(program_, list_->work.end()); }

 private:
  const LowProgram* program_ = nullptr;
  const TileWorkList* list_ = nullptr;
};

struct LowProgram {
  std::uint16_t tile_count = 0;          // the schedule's tile count
  std::vector<LowShard> shards;          // the shard with id n at position n
  std::vector<ExchangePhase> exchange_phases;  // in creation order, the phase with id n at n
  std::vector<LowInput> inputs;          // one per mid-level input, in its order
  std::vector<TileWorkList> tiles;       // exactly tile_count lists; list t has tile t
  std::vector<KernelRun> kernel_runs;    // indexed by KernelRunId
  std::vector<LocalCopy> local_copies;   // indexed by LocalCopyId
  std::vector<RepeatRun> repeat_runs;    // indexed by RepeatRunId
  std::vector<LowValue> values;          // every value with canonical shards, in value order
  std::vector<LowValue> outputs;         // one per mid-level output, in output order

  // The items of `list` (one of this program's lists or a repeat body), in
  // order, with their identifiers resolved. Does not descend into repeat
  // bodies: call again with a run's `body` for its work. Both the program and
  // the list must outlive the range.
  [[nodiscard]] TileWorkRange work(const TileWorkList& list) const { return TileWorkRange(*this, list); }

  PAVO_RECORD(LowProgram, tile_count, shards, exchange_phases, inputs, tiles, kernel_runs, local_copies, repeat_runs,
              values, outputs)
};

}  // namespace pavo_codegen::low
