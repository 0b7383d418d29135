#pragma once
// The runner's scenario table: every registered scenario, in byte-wise
// ascending order of the registered names.

#include <span>

#include "pavo_support/scenario.hpp"

namespace pavo_codegen::selfcheck {

[[nodiscard]] std::span<const pavo_support::Scenario* const> scenario_table() noexcept;

}  // namespace pavo_codegen::selfcheck
