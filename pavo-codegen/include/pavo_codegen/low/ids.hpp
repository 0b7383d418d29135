#pragma once
// Identifiers of the low-level program: positions in its lists.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::low {

// A shard's position in the program's shard list.
class LowShardId {
 public:
  constexpr LowShardId() = default;
  [[nodiscard]] static constexpr LowShardId from_index(std::uint32_t index) noexcept {
    LowShardId id;
    id.value_ = index;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return value_; }

  friend constexpr bool operator==(LowShardId, LowShardId) = default;
  friend constexpr std::strong_ordering operator<=>(LowShardId, LowShardId) = default;

  // LowShardId(3)
  void write_debug(std::string& out) const { pavo_support::write_debug_tuple1(out, "LowShardId", value_); }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace pavo_codegen::low

template <>
struct std::hash<pavo_codegen::low::LowShardId> {
  std::size_t operator()(pavo_codegen::low::LowShardId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};
