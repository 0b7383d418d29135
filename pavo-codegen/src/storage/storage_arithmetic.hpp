#pragma once
// Checked arithmetic for storage sizes and indices: a chain of products and
// sums that remembers whether any step left its width, so a formula reads as
// written and its result is either the value or StorageError::Overflow.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>

#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::storage::detail {

template <std::unsigned_integral T>
class Checked {
 public:
  constexpr Checked(T value) noexcept : value_(value) {}  // NOLINT: implicit by design

  friend constexpr Checked operator+(Checked a, Checked b) noexcept {
    if (!a.value_ || !b.value_) return Checked();
    return Checked(pavo_support::checked_add<T>(*a.value_, *b.value_));
  }
  friend constexpr Checked operator*(Checked a, Checked b) noexcept {
    if (!a.value_ || !b.value_) return Checked();
    return Checked(pavo_support::checked_mul<T>(*a.value_, *b.value_));
  }

  [[nodiscard]] constexpr std::expected<T, StorageError> result() const {
    if (value_) return *value_;
    return std::unexpected(StorageError::Overflow{});
  }

 private:
  constexpr Checked() noexcept = default;
  constexpr explicit Checked(std::optional<T> value) noexcept : value_(value) {}

  std::optional<T> value_;
};

using Checked32 = Checked<std::uint32_t>;
using Checked64 = Checked<std::uint64_t>;

// `value` as u32, or Overflow.
template <std::integral From>
[[nodiscard]] constexpr std::expected<std::uint32_t, StorageError> to_u32(From value) {
  if (const auto narrowed = pavo_support::checked_cast<std::uint32_t>(value)) return *narrowed;
  return std::unexpected(StorageError::Overflow{});
}

}  // namespace pavo_codegen::storage::detail
