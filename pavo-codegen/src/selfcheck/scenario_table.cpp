#include "selfcheck/scenario_table.hpp"

#include <array>

// Each module's scenarios are declared here by their descriptors; the table
// lists them in byte-wise ascending order of their registered names.

namespace pavo_codegen::mid::tests {
extern const pavo_support::Scenario randomized_axis_tiling_applies_or_rejects_padding_scenario;
}  // namespace pavo_codegen::mid::tests

namespace pavo_codegen::storage::tests {
extern const pavo_support::Scenario randomized_attention_micro_panels_are_directly_transferable_scenario;
extern const pavo_support::Scenario randomized_blocked_right_panels_are_single_contiguous_spans_scenario;
extern const pavo_support::Scenario
    randomized_engine_mappings_are_bijections_and_views_preserve_element_count_scenario;
}  // namespace pavo_codegen::storage::tests

namespace pavo_codegen::selfcheck {

namespace {
using pavo_support::Scenario;

constexpr std::array<const Scenario*, 4> kScenarios{
    &mid::tests::randomized_axis_tiling_applies_or_rejects_padding_scenario,
    &storage::tests::randomized_attention_micro_panels_are_directly_transferable_scenario,
    &storage::tests::randomized_blocked_right_panels_are_single_contiguous_spans_scenario,
    &storage::tests::randomized_engine_mappings_are_bijections_and_views_preserve_element_count_scenario,
};
}  // namespace

std::span<const Scenario* const> scenario_table() noexcept { return kScenarios; }

}  // namespace pavo_codegen::selfcheck
