#pragma once
// The planning error: every planning function returns it unchanged to the
// caller of planning, and a planning run ends at the first one.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

class LoweringError {
 public:
  // The configuration's tile count is 0.
  struct EmptyTileGroup {
    friend constexpr bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  // A graph input has neither a format nor an automatic precision.
  struct MissingInputType {
    graph::ValueId value;
    friend constexpr bool operator==(const MissingInputType&, const MissingInputType&) = default;
  };
  // The graph stores no shape for the first result of an operation being planned.
  struct MissingShape {
    graph::ValueId value;
    friend constexpr bool operator==(const MissingShape&, const MissingShape&) = default;
  };
  // No plan of the operation passes the plan filter, every expansion's
  // memory peak saturated (it met a value without a size, so the plan does
  // not exist), or no branch is left at the end of a region.
  struct NoCandidate {
    graph::OperationId operation;
    friend constexpr bool operator==(const NoCandidate&, const NoCandidate&) = default;
  };
  // No expansion of the operation fits the memory budget and some have peaks
  // that did not saturate; the figures (bytes) are those of the smallest of
  // these.
  struct InsufficientMemory {
    graph::OperationId operation;
    std::uint64_t standard = 0;
    std::uint64_t standard_reservation = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t total = 0;
    std::uint64_t standard_contiguous_overflow = 0;

    PAVO_RECORD(InsufficientMemory, operation, standard, standard_reservation, interleaved, total,
                standard_contiguous_overflow)
  };
  // A matrix product's right operand has a batch extent other than 1.
  struct UnsupportedGemmBatching {
    graph::OperationId operation;
    friend constexpr bool operator==(const UnsupportedGemmBatching&, const UnsupportedGemmBatching&) = default;
  };
  // A graph value that an operation or the outputs name has no planned value yet.
  struct UnknownValue {
    graph::ValueId value;
    friend constexpr bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };

  // Implicit from any one of the variants: `return LoweringError::NoCandidate{id};`.
  PAVO_SUM_TYPE(LoweringError, EmptyTileGroup, MissingInputType, MissingShape, NoCandidate, InsufficientMemory,
                UnsupportedGemmBatching, UnknownValue)

  friend bool operator==(const LoweringError&, const LoweringError&) = default;

  // The fixed display text with identifiers in their structural form, e.g.
  // "no tensor type was supplied for graph input ValueId(7)".
  void write_display(std::string& out) const;
  // The structural text: EmptyTileGroup | MissingInputType(ValueId(7)) |
  // InsufficientMemory { operation: OperationId(3), standard: 1, .. }
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::mid
