#include "selfcheck/scenario_table.hpp"

#include <array>

// Each module's scenarios are declared here by their descriptors; the table
// lists them in byte-wise ascending order of their registered names.

namespace pavo_codegen::selfcheck {

namespace {
using pavo_support::Scenario;

constexpr std::array<const Scenario*, 0> kScenarios{};
}  // namespace

std::span<const Scenario* const> scenario_table() noexcept { return kScenarios; }

}  // namespace pavo_codegen::selfcheck
