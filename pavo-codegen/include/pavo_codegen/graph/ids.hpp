#pragma once
// Identifiers of the compute graph. Each holds one 32-bit number drawn from a
// per-graph counter; repeat bodies draw from the same counters, so every
// identifier is unique across the whole graph.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::graph {

// One tensor value: a graph input, an operation result or a repeat-region argument.
class ValueId {
 public:
  constexpr ValueId() = default;
  [[nodiscard]] static constexpr ValueId from_index(std::uint32_t number) noexcept {
    ValueId id;
    id.value_ = number;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return value_; }

  friend constexpr bool operator==(ValueId, ValueId) = default;
  friend constexpr std::strong_ordering operator<=>(ValueId, ValueId) = default;

  // ValueId(3)
  void write_debug(std::string& out) const { pavo_support::write_debug_tuple1(out, "ValueId", value_); }

 private:
  std::uint32_t value_ = 0;
};

// One operation, at the top level or inside a repeat body. Not a position in
// the graph's operation list: repeat bodies take identifiers too.
class OperationId {
 public:
  constexpr OperationId() = default;
  [[nodiscard]] static constexpr OperationId from_index(std::uint32_t number) noexcept {
    OperationId id;
    id.value_ = number;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return value_; }

  friend constexpr bool operator==(OperationId, OperationId) = default;
  friend constexpr std::strong_ordering operator<=>(OperationId, OperationId) = default;

  // OperationId(2)
  void write_debug(std::string& out) const {
    pavo_support::write_debug_tuple1(out, "OperationId", value_);
  }

 private:
  std::uint32_t value_ = 0;
};

// One named value sequence; the number is its position in the graph's sequence list.
class ValueSequenceId {
 public:
  constexpr ValueSequenceId() = default;
  [[nodiscard]] static constexpr ValueSequenceId from_index(std::uint32_t number) noexcept {
    ValueSequenceId id;
    id.value_ = number;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return value_; }

  friend constexpr bool operator==(ValueSequenceId, ValueSequenceId) = default;
  friend constexpr std::strong_ordering operator<=>(ValueSequenceId, ValueSequenceId) = default;

  // ValueSequenceId(0)
  void write_debug(std::string& out) const {
    pavo_support::write_debug_tuple1(out, "ValueSequenceId", value_);
  }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace pavo_codegen::graph

template <>
struct std::hash<pavo_codegen::graph::ValueId> {
  std::size_t operator()(pavo_codegen::graph::ValueId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};

template <>
struct std::hash<pavo_codegen::graph::OperationId> {
  std::size_t operator()(pavo_codegen::graph::OperationId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};

template <>
struct std::hash<pavo_codegen::graph::ValueSequenceId> {
  std::size_t operator()(pavo_codegen::graph::ValueSequenceId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};
