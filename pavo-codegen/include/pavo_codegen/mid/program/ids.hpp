#pragma once
// Identifiers of the mid-level program: positions in its lists.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "pavo_support/error.hpp"
#include "pavo_support/identifier.hpp"

namespace pavo_codegen::mid {

struct MidValueIdTag {
  static constexpr std::string_view name = "MidValueId";
};

// A value's position in the mid-level program's value list. Text: MidValueId(5)
using MidValueId = pavo_support::Identifier<MidValueIdTag>;

// The identifier of the value at `position`. A position beyond 32 bits would
// wrap onto an identifier already in use, so it is a broken invariant
// ("mid-level value position exceeds the 32-bit identifier range").
[[nodiscard]] inline MidValueId mid_value_id_at(std::size_t position) {
  pavo_support::expect(std::in_range<std::uint32_t>(position),
                       "mid-level value position exceeds the 32-bit identifier range");
  return MidValueId::from_index(static_cast<std::uint32_t>(position));
}

}  // namespace pavo_codegen::mid
