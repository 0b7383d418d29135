#pragma once
// Identifiers of the low-level program: positions in its lists.

#include <string_view>

#include "pavo_support/identifier.hpp"

namespace pavo_codegen::low {

struct LowShardIdTag {
  static constexpr std::string_view name = "LowShardId";
};

// A shard's position in the program's shard list. Text: LowShardId(3)
using LowShardId = pavo_support::Identifier<LowShardIdTag>;

}  // namespace pavo_codegen::low
