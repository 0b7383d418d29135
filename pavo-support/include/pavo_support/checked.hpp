#pragma once
// Checked and saturating integer arithmetic shared by every stage.
//
// Checked operations return std::nullopt on overflow; the caller maps that to
// its stage's own overflow error. Saturating operations clamp at the type's
// bounds, as cost and cycle arithmetic requires.

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace pavo_support {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Converts between integer types, failing when the value does not fit.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From value) noexcept {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

// Subtraction that floors at zero instead of wrapping.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T floor_sub(T a, T b) noexcept {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// Ceiling division; a zero divisor yields zero rather than trapping, so callers
// that can see one must decide its meaning before calling.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T ceil_div(T a, T b) noexcept {
  if (b == 0) return T{0};
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

// Rounds `value` up to a multiple of `alignment`: value + (alignment - 1),
// checked, with the bits below the alignment cleared. Returns nothing when the
// alignment is not a power of two (0 is not) or the rounded value leaves T.
// Each stage wraps it under its own name with its own rule for a zero
// alignment and its own error.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> align_up(T value, T alignment) noexcept {
  if (!std::has_single_bit(alignment)) return std::nullopt;
  const T mask = static_cast<T>(alignment - 1);
  const std::optional<T> raised = checked_add<T>(value, mask);
  if (!raised) return std::nullopt;
  return static_cast<T>(*raised & static_cast<T>(~mask));
}

inline constexpr std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}
inline constexpr std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_mul<std::uint64_t>(a, b);
}

}  // namespace pavo_support
