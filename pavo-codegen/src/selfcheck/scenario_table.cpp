#include "selfcheck/scenario_table.hpp"

#include <array>

// Each module's scenarios are declared here by their descriptors; the table
// lists them in byte-wise ascending order of their registered names.

namespace pavo_codegen::graph::tests {
extern const pavo_support::Scenario randomized_attention_preserves_query_and_value_axes_scenario;
extern const pavo_support::Scenario randomized_attention_rejects_nonpositive_or_nonfinite_scales_scenario;
extern const pavo_support::Scenario randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch_scenario;
extern const pavo_support::Scenario randomized_split_heads_preserves_every_projection_element_scenario;
}  // namespace pavo_codegen::graph::tests

namespace pavo_codegen::selfcheck {

namespace {
using pavo_support::Scenario;

constexpr std::array<const Scenario*, 4> kScenarios{
    &graph::tests::randomized_attention_preserves_query_and_value_axes_scenario,
    &graph::tests::randomized_attention_rejects_nonpositive_or_nonfinite_scales_scenario,
    &graph::tests::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch_scenario,
    &graph::tests::randomized_split_heads_preserves_every_projection_element_scenario,
};
}  // namespace

std::span<const Scenario* const> scenario_table() noexcept { return kScenarios; }

}  // namespace pavo_codegen::selfcheck
