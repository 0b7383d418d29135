#include "selfcheck/scenario_table.hpp"

#include <array>

// Each module's scenarios are declared here by their descriptors; the table
// lists them in byte-wise ascending order of their registered names.

namespace pavo_codegen::mid::tests {
extern const pavo_support::Scenario randomized_axis_tiling_applies_or_rejects_padding_scenario;
}  // namespace pavo_codegen::mid::tests

namespace pavo_codegen::selfcheck {

namespace {
using pavo_support::Scenario;

constexpr std::array<const Scenario*, 1> kScenarios{
    &mid::tests::randomized_axis_tiling_applies_or_rejects_padding_scenario,
};
}  // namespace

std::span<const Scenario* const> scenario_table() noexcept { return kScenarios; }

}  // namespace pavo_codegen::selfcheck
