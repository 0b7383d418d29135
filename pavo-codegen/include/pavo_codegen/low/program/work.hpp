#pragma once
// Per-tile work: why a piece of work exists (its provenance), the compact
// work item a tile list holds, and the ordered work list of one tile (also the
// body of a repeat run on that tile).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

// What a piece of work does for its operation.
class WorkReason {
 public:
  // The operator's own kernels.
  struct OperatorKernel {
    friend bool operator==(const OperatorKernel&, const OperatorKernel&) = default;
  };
  // Moving the operator's input at position `input`.
  struct OperatorInput {
    std::uint16_t input = 0;
    PAVO_RECORD(OperatorInput, input)
  };
  // Moving several inputs together.
  struct OperatorInputs {
    friend bool operator==(const OperatorInputs&, const OperatorInputs&) = default;
  };
  struct PrecisionCast {
    friend bool operator==(const PrecisionCast&, const PrecisionCast&) = default;
  };
  struct LayoutRearrangement {
    friend bool operator==(const LayoutRearrangement&, const LayoutRearrangement&) = default;
  };
  struct Repeat {
    friend bool operator==(const Repeat&, const Repeat&) = default;
  };

  PAVO_SUM_TYPE(WorkReason, OperatorKernel, OperatorInput, OperatorInputs, PrecisionCast, LayoutRearrangement,
                Repeat)

  friend bool operator==(const WorkReason&, const WorkReason&) = default;

  // OperatorKernel | OperatorInput { input: 1 } | OperatorInputs | PrecisionCast | ...
  void write_debug(std::string& out) const;
};

// The graph operation and mid-level value a piece of work serves, and why.
struct WorkProvenance {
  std::optional<graph::OperationId> operation;  // absent when the mid-level operation has no graph source
  std::optional<mid::MidValueId> value;         // the value the work produces or feeds
  WorkReason reason;

  PAVO_RECORD(WorkProvenance, operation, value, reason)
};

// One item of a tile's work list: a tag, an 8-bit breakpoint and one 32-bit
// payload, packed by hand into 8 bytes (a std::variant of the same
// alternatives would take 12). The payload is the identifier of the phase,
// copy, kernel run or repeat run, or a checkpoint's graph operation.
class TileWork {
 public:
  enum class Kind : std::uint8_t { Exchange, LocalCopy, Kernel, Repeat, Checkpoint };

  // A diagnostic checkpoint after a graph operation; the breakpoint is 0 or 1.
  struct CheckpointItem {
    graph::OperationId operation;
    std::uint8_t breakpoint = 0;
    PAVO_RECORD(CheckpointItem, operation, breakpoint)
  };

  // Take part in the exchange phase.
  [[nodiscard]] static constexpr TileWork Exchange(ExchangePhaseId phase) noexcept {
    return TileWork(Kind::Exchange, 0, phase.index());
  }
  [[nodiscard]] static constexpr TileWork LocalCopy(LocalCopyId copy) noexcept {
    return TileWork(Kind::LocalCopy, 0, copy.index());
  }
  [[nodiscard]] static constexpr TileWork Kernel(KernelRunId run) noexcept {
    return TileWork(Kind::Kernel, 0, run.index());
  }
  [[nodiscard]] static constexpr TileWork Repeat(RepeatRunId run) noexcept {
    return TileWork(Kind::Repeat, 0, run.index());
  }
  [[nodiscard]] static constexpr TileWork Checkpoint(graph::OperationId operation, std::uint8_t breakpoint) noexcept {
    return TileWork(Kind::Checkpoint, breakpoint, operation.index());
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }

  // The payload of the matching kind; none for any other kind.
  [[nodiscard]] constexpr std::optional<ExchangePhaseId> exchange() const noexcept {
    return payload_as<ExchangePhaseId>(Kind::Exchange);
  }
  [[nodiscard]] constexpr std::optional<LocalCopyId> local_copy() const noexcept {
    return payload_as<LocalCopyId>(Kind::LocalCopy);
  }
  [[nodiscard]] constexpr std::optional<KernelRunId> kernel() const noexcept {
    return payload_as<KernelRunId>(Kind::Kernel);
  }
  [[nodiscard]] constexpr std::optional<RepeatRunId> repeat() const noexcept {
    return payload_as<RepeatRunId>(Kind::Repeat);
  }
  [[nodiscard]] constexpr std::optional<CheckpointItem> checkpoint() const noexcept {
    if (kind_ != Kind::Checkpoint) return std::nullopt;
    return CheckpointItem{graph::OperationId::from_index(payload_), breakpoint_};
  }

  friend constexpr bool operator==(const TileWork&, const TileWork&) = default;

  // Exchange(ExchangePhaseId(0)) | LocalCopy(LocalCopyId(1)) | Kernel(KernelRunId(2))
  // | Repeat(RepeatRunId(0)) | Checkpoint { operation: OperationId(4), breakpoint: 1 }
  void write_debug(std::string& out) const;

  // Combines the tag, breakpoint and payload.
  [[nodiscard]] std::size_t hash() const noexcept;

 private:
  constexpr TileWork(Kind kind, std::uint8_t breakpoint, std::uint32_t payload) noexcept
      : kind_(kind), breakpoint_(breakpoint), payload_(payload) {}

  template <typename Id>
  [[nodiscard]] constexpr std::optional<Id> payload_as(Kind wanted) const noexcept {
    if (kind_ != wanted) return std::nullopt;
    return Id::from_index(payload_);
  }

  Kind kind_;
  std::uint8_t breakpoint_;  // 0 for every kind but Checkpoint
  std::uint32_t payload_;
};

static_assert(sizeof(TileWork) <= 8, "a tile work item must fit in 8 bytes");
static_assert(std::is_trivially_copyable_v<TileWork>);

// The ordered work of one tile; also the body of a repeat run on that tile.
struct TileWorkList {
  std::uint16_t tile = 0;
  std::vector<TileWork> work;  // in the order the tile performs it

  PAVO_RECORD(TileWorkList, tile, work)
};

}  // namespace pavo_codegen::low

template <>
struct std::hash<pavo_codegen::low::TileWork> {
  std::size_t operator()(const pavo_codegen::low::TileWork& work) const noexcept { return work.hash(); }
};
