#pragma once
// The order of elements inside a tile's storage: row-major or one of the
// matrix engine's operand roles.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pavo_codegen::mid {

// Matrix-engine storage role. The blocked roles carry their inner block (rows
// of the inner dimension per stored panel). The order follows the variant
// order below, so TransposedRightBlocked with any block sorts before
// RightBlocked with any block; within one variant the block decides.
class EngineOrder {
 public:
  enum class Kind : std::uint8_t {
    Left,
    TransposedLeft,
    Right,
    TransposedRight,
    TransposedRightBlocked,
    RightBlocked,
    Output,
    TransposedOutput,
  };

  [[nodiscard]] static constexpr EngineOrder Left() noexcept { return EngineOrder(Kind::Left, 0); }
  [[nodiscard]] static constexpr EngineOrder TransposedLeft() noexcept {
    return EngineOrder(Kind::TransposedLeft, 0);
  }
  [[nodiscard]] static constexpr EngineOrder Right() noexcept { return EngineOrder(Kind::Right, 0); }
  [[nodiscard]] static constexpr EngineOrder TransposedRight() noexcept {
    return EngineOrder(Kind::TransposedRight, 0);
  }
  [[nodiscard]] static constexpr EngineOrder TransposedRightBlocked(std::uint16_t block) noexcept {
    return EngineOrder(Kind::TransposedRightBlocked, block);
  }
  [[nodiscard]] static constexpr EngineOrder RightBlocked(std::uint16_t block) noexcept {
    return EngineOrder(Kind::RightBlocked, block);
  }
  [[nodiscard]] static constexpr EngineOrder Output() noexcept { return EngineOrder(Kind::Output, 0); }
  [[nodiscard]] static constexpr EngineOrder TransposedOutput() noexcept {
    return EngineOrder(Kind::TransposedOutput, 0);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr bool is_blocked() const noexcept {
    return kind_ == Kind::TransposedRightBlocked || kind_ == Kind::RightBlocked;
  }
  // The inner block of a blocked role; none for the other roles.
  [[nodiscard]] constexpr std::optional<std::uint16_t> block() const noexcept {
    if (is_blocked()) return block_;
    return std::nullopt;
  }

  friend constexpr bool operator==(EngineOrder, EngineOrder) = default;
  friend constexpr std::strong_ordering operator<=>(EngineOrder, EngineOrder) = default;

  // Left, RightBlocked(16), ...
  void write_debug(std::string& out) const;

 private:
  constexpr EngineOrder(Kind kind, std::uint16_t block) noexcept : kind_(kind), block_(block) {}

  Kind kind_;
  std::uint16_t block_;  // 0 unless blocked
};

// Element order of a tensor's storage. RowMajor (last axis fastest) sorts
// before every Engine order.
class ElementOrder {
 public:
  enum class Kind : std::uint8_t { RowMajor, Engine };

  [[nodiscard]] static constexpr ElementOrder RowMajor() noexcept {
    return ElementOrder(Kind::RowMajor, EngineOrder::Left());
  }
  [[nodiscard]] static constexpr ElementOrder Engine(EngineOrder role) noexcept {
    return ElementOrder(Kind::Engine, role);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr bool is_row_major() const noexcept { return kind_ == Kind::RowMajor; }
  // The matrix-engine role; none for RowMajor.
  [[nodiscard]] constexpr std::optional<EngineOrder> engine() const noexcept {
    if (kind_ == Kind::Engine) return engine_;
    return std::nullopt;
  }

  // True for the orders that planning never converts a value into: the
  // transposed right operand and both blocked right roles, whatever the block.
  [[nodiscard]] constexpr bool requires_direct_population() const noexcept {
    if (kind_ != Kind::Engine) return false;
    switch (engine_.kind()) {
      case EngineOrder::Kind::TransposedRight:
      case EngineOrder::Kind::TransposedRightBlocked:
      case EngineOrder::Kind::RightBlocked:
        return true;
      default:
        return false;
    }
  }

  friend constexpr bool operator==(ElementOrder, ElementOrder) = default;
  friend constexpr std::strong_ordering operator<=>(ElementOrder, ElementOrder) = default;

  // RowMajor, Engine(Left), Engine(RightBlocked(16))
  void write_debug(std::string& out) const;

 private:
  constexpr ElementOrder(Kind kind, EngineOrder engine) noexcept : kind_(kind), engine_(engine) {}

  Kind kind_;
  EngineOrder engine_;  // fixed placeholder for RowMajor, so equal orders compare equal
};

}  // namespace pavo_codegen::mid

template <>
struct std::hash<pavo_codegen::mid::EngineOrder> {
  std::size_t operator()(pavo_codegen::mid::EngineOrder order) const noexcept;
};

template <>
struct std::hash<pavo_codegen::mid::ElementOrder> {
  std::size_t operator()(pavo_codegen::mid::ElementOrder order) const noexcept;
};
