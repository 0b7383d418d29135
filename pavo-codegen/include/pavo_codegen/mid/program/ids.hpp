#pragma once
// Identifiers of the mid-level program: positions in its lists.

#include <string_view>

#include "pavo_support/identifier.hpp"

namespace pavo_codegen::mid {

struct MidValueIdTag {
  static constexpr std::string_view name = "MidValueId";
};

// A value's position in the mid-level program's value list. Text: MidValueId(5)
using MidValueId = pavo_support::Identifier<MidValueIdTag>;

}  // namespace pavo_codegen::mid
