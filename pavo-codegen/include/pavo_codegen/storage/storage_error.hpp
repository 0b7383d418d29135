#pragma once
// Why a question about a shard's stored bytes has no answer.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/mid/element_order.hpp"

namespace pavo_codegen::storage {

class StorageError {
 public:
  // The view names another shard.
  struct WrongShard {
    friend constexpr bool operator==(const WrongShard&, const WrongShard&) = default;
  };
  // The view's extents are not a sub-box of the shard, or a coordinate lies
  // outside its width.
  struct InvalidView {
    friend constexpr bool operator==(const InvalidView&, const InvalidView&) = default;
  };
  // A matrix-engine order on a shard of fewer than two axes.
  struct EngineRank {
    friend constexpr bool operator==(const EngineRank&, const EngineRank&) = default;
  };
  // The matrix does not fit the block shape of `role` (always an untransposed role).
  struct EngineBlock {
    mid::EngineOrder role;
    friend constexpr bool operator==(const EngineBlock&, const EngineBlock&) = default;
  };
  // An element count, byte size or byte offset does not fit its width.
  struct Overflow {
    friend constexpr bool operator==(const Overflow&, const Overflow&) = default;
  };

  using Variant = std::variant<WrongShard, InvalidView, EngineRank, EngineBlock, Overflow>;

  template <typename T>
  static constexpr bool is_variant_of = []<typename... Ts>(std::variant<Ts...>*) {
    return (std::is_same_v<T, Ts> || ...);
  }(static_cast<Variant*>(nullptr));

  // Implicit from any one of the variants: `return StorageError::Overflow{};`.
  template <typename Alternative>
    requires is_variant_of<Alternative>
  constexpr StorageError(Alternative alternative) : value_(std::move(alternative)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <typename Alternative>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<Alternative>(value_);
  }
  template <typename Alternative>
  [[nodiscard]] const Alternative* get_if() const noexcept {
    return std::get_if<Alternative>(&value_);
  }

  friend bool operator==(const StorageError&, const StorageError&) = default;

  // The fixed display text, e.g. "tensor storage size overflowed".
  void write_display(std::string& out) const;
  // The structural text, e.g. EngineBlock { role: RightBlocked(64) }.
  void write_debug(std::string& out) const;

 private:
  Variant value_;
};

}  // namespace pavo_codegen::storage
