#pragma once
// Identifiers of the mid-level program: positions in its lists.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid {

// A value's position in the mid-level program's value list.
class MidValueId {
 public:
  constexpr MidValueId() = default;
  [[nodiscard]] static constexpr MidValueId from_index(std::uint32_t index) noexcept {
    MidValueId id;
    id.value_ = index;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return value_; }

  friend constexpr bool operator==(MidValueId, MidValueId) = default;
  friend constexpr std::strong_ordering operator<=>(MidValueId, MidValueId) = default;

  // MidValueId(5)
  void write_debug(std::string& out) const { pavo_support::write_debug_tuple1(out, "MidValueId", value_); }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace pavo_codegen::mid

template <>
struct std::hash<pavo_codegen::mid::MidValueId> {
  std::size_t operator()(pavo_codegen::mid::MidValueId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};
