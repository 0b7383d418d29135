#pragma once
// Sum types: a class that wraps a std::variant of small records (usually
// declared inside the class itself) and converts implicitly from any one of
// them. The alternatives are nested in the class, so a base template cannot
// name them; PAVO_SUM_TYPE is placed in the class body after them instead:
//
//   class ShardDefinition {
//    public:
//     struct Value { ... };
//     struct Staging { ... };
//     PAVO_SUM_TYPE(ShardDefinition, Value, Staging)
//
//     friend bool operator==(const ShardDefinition&, const ShardDefinition&) = default;
//     void write_debug(std::string& out) const;
//   };
//
// The class still declares its own comparisons (== and, where wanted, <=>):
// they compare the active alternative's position first, then its payload.

#include <type_traits>
#include <utility>
#include <variant>

namespace pavo_support {

template <typename T, typename Variant>
struct is_alternative_of : std::false_type {};

template <typename T, typename... Alternatives>
struct is_alternative_of<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

// True when T (without cv-ref qualifiers) is one of the variant's alternatives.
template <typename T, typename Variant>
concept AlternativeOf = is_alternative_of<std::remove_cvref_t<T>, Variant>::value;

}  // namespace pavo_support

// Declares, in class `Self`: `using Variant = std::variant<alternatives...>`, the
// implicit constructor from any alternative, `value()` (the variant), `is<T>()`,
// `get_if<T>()` (const and mutable) and the private storage. Leaves the class
// body in public access.
#define PAVO_SUM_TYPE(Self, ...)                                                                \
 public:                                                                                        \
  using Variant = std::variant<__VA_ARGS__>;                                                    \
                                                                                                \
  template <::pavo_support::AlternativeOf<Variant> Alternative>                                 \
  constexpr Self(Alternative&& alternative) /* NOLINT: implicit by design */                   \
      : value_(std::in_place_type<std::remove_cvref_t<Alternative>>,                            \
               std::forward<Alternative>(alternative)) {}                                       \
                                                                                                \
  [[nodiscard]] constexpr const Variant& value() const noexcept { return value_; }              \
  template <typename Alternative>                                                               \
  [[nodiscard]] constexpr bool is() const noexcept {                                            \
    return std::holds_alternative<Alternative>(value_);                                         \
  }                                                                                             \
  template <typename Alternative>                                                               \
  [[nodiscard]] constexpr const Alternative* get_if() const noexcept {                          \
    return std::get_if<Alternative>(&value_);                                                   \
  }                                                                                             \
  template <typename Alternative>                                                               \
  [[nodiscard]] constexpr Alternative* get_if() noexcept {                                      \
    return std::get_if<Alternative>(&value_);                                                   \
  }                                                                                             \
                                                                                                \
 private:                                                                                       \
  Variant value_;                                                                               \
                                                                                                \
 public:
