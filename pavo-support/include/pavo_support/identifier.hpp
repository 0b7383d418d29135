#pragma once
// Identifier newtypes: a 32-bit number that names one entity of one kind.
// Each kind is a distinct type, `Identifier<Tag>`, whose tag supplies the name
// used in its structural text:
//
//   struct ValueIdTag { static constexpr std::string_view name = "ValueId"; };
//   using ValueId = pavo_support::Identifier<ValueIdTag>;
//
// ValueId::from_index(3) has the structural text `ValueId(3)`; identifiers
// compare and hash by their number.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pavo_support/debug_text.hpp"

namespace pavo_support {

template <typename Tag>
concept IdentifierTag = requires {
  { Tag::name } -> std::convertible_to<std::string_view>;
};

template <IdentifierTag Tag>
class Identifier {
 public:
  constexpr Identifier() = default;
  [[nodiscard]] static constexpr Identifier from_index(std::uint32_t index) noexcept {
    Identifier id;
    id.index_ = index;
    return id;
  }
  [[nodiscard]] constexpr std::uint32_t index() const noexcept { return index_; }

  friend constexpr bool operator==(Identifier, Identifier) = default;
  friend constexpr std::strong_ordering operator<=>(Identifier, Identifier) = default;

  // Name(3)
  void write_debug(std::string& out) const { write_debug_tuple1(out, std::string_view(Tag::name), index_); }

 private:
  std::uint32_t index_ = 0;
};

}  // namespace pavo_support

template <typename Tag>
struct std::hash<pavo_support::Identifier<Tag>> {
  std::size_t operator()(pavo_support::Identifier<Tag> id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index());
  }
};
