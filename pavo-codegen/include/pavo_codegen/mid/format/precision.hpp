#pragma once
// Element precision of a stored tensor.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pavo_codegen::mid {

// F8F143 carries its scale exponent as part of the precision: two F8F143
// precisions with different exponents are different precisions. The order is
// by variant (F8F143, F16, F32), then by the signed exponent.
class Precision {
 public:
  enum class Kind : std::uint8_t { F8F143, F16, F32 };

  [[nodiscard]] static constexpr Precision F8F143(std::int8_t scale_exponent) noexcept {
    return Precision(Kind::F8F143, scale_exponent);
  }
  [[nodiscard]] static constexpr Precision F16() noexcept { return Precision(Kind::F16, 0); }
  [[nodiscard]] static constexpr Precision F32() noexcept { return Precision(Kind::F32, 0); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The scale exponent of F8F143; none for the other precisions.
  [[nodiscard]] constexpr std::optional<std::int8_t> scale_exponent() const noexcept {
    if (kind_ == Kind::F8F143) return scale_exponent_;
    return std::nullopt;
  }
  // Bytes per element: 1, 2 or 4.
  [[nodiscard]] constexpr std::uint64_t bytes() const noexcept {
    switch (kind_) {
      case Kind::F8F143: return 1;
      case Kind::F16: return 2;
      case Kind::F32: return 4;
    }
    return 4;
  }

  friend constexpr bool operator==(Precision, Precision) = default;
  friend constexpr std::strong_ordering operator<=>(Precision, Precision) = default;

  // F16, F32, or F8F143 { scale_exponent: -3 }
  void write_debug(std::string& out) const;

 private:
  constexpr Precision(Kind kind, std::int8_t scale_exponent) noexcept
      : kind_(kind), scale_exponent_(scale_exponent) {}

  Kind kind_;
  std::int8_t scale_exponent_;  // 0 unless F8F143
};

}  // namespace pavo_codegen::mid

template <>
struct std::hash<pavo_codegen::mid::Precision> {
  std::size_t operator()(pavo_codegen::mid::Precision precision) const noexcept;
};
