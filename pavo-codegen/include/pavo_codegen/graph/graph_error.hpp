#pragma once
// The error of every graph builder. It has no display text; callers see its
// structural text.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::graph {

class GraphError {
 public:
  // An input or sequence name was empty.
  struct EmptyName {
    friend bool operator==(const EmptyName&, const EmptyName&) = default;
  };
  // The graph (or the repeat body) does not know this value.
  struct UnknownValue {
    ValueId value;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };
  // No sequence has this identifier.
  struct UnknownSequence {
    ValueSequenceId sequence;
    friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
  };
  // A repeat count of 0.
  struct EmptyRepeat {
    friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
  };
  // An iterated sequence holds fewer members than the repeat count.
  struct ShortSequence {
    ValueSequenceId sequence;
    std::uint64_t available = 0;  // the sequence's length
    std::uint32_t required = 0;   // the repeat count
    PAVO_RECORD(ShortSequence, sequence, available, required)
  };
  // The body yielded a different number of values than there are carried values.
  struct YieldArity {
    std::uint64_t expected = 0;  // carried values
    std::uint64_t actual = 0;    // yields
    PAVO_RECORD(YieldArity, expected, actual)
  };
  // A shape rule failed; the message is one of shape inference's fixed texts.
  struct InvalidShape {
    std::string message;
    friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
  };
  // The first sequence member whose shape differs from the first member's.
  struct SequenceShape {
    std::uint64_t entry = 0;
    PAVO_RECORD(SequenceShape, entry)
  };
  // The first yield whose shape differs from its carried value's.
  struct YieldShape {
    std::uint64_t index = 0;
    PAVO_RECORD(YieldShape, index)
  };

  PAVO_SUM_TYPE(GraphError, EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence, YieldArity,
                InvalidShape, SequenceShape, YieldShape)

  [[nodiscard]] static GraphError invalid_shape(std::string message) {
    return InvalidShape{std::move(message)};
  }

  friend bool operator==(const GraphError&, const GraphError&) = default;

  // EmptyName | UnknownValue(ValueId(3)) | UnknownSequence(ValueSequenceId(1)) | EmptyRepeat
  // | ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }
  // | YieldArity { expected: 1, actual: 2 } | InvalidShape("wrong input arity")
  // | SequenceShape { entry: 2 } | YieldShape { index: 0 }
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::graph
