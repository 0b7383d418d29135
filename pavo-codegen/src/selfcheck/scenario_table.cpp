/*
 * Gathers every scenario the self-check runner knows into one fixed table. The scenario objects
 * are declared here within their modules' test namespaces, and kScenarios takes their addresses in
 * the same grouping and order. scenario_table hands that array, read-only, to main, which passes
 * it to the harness. A scenario runs only if it is both declared and listed. A declaration without
 * an entry is simply unused, and an entry without a matching definition fails to link. To add one,
 * declare it in its module's block and insert its address at the matching sorted position.
 */
#include "selfcheck/scenario_table.hpp"

#include <array>

// Each module's scenarios are declared here by their descriptors; the table
// lists them in byte-wise ascending order of their registered names.

namespace pavo_codegen::cost::tests {
// The declarations carry no initializer, so each names an object whose one definition must have
// this exact name, namespace and type, or the runner fails to link. The cost block opens the table
// because "cost" sorts first among the namespaces.
extern const pavo_support::Scenario randomized_calibrations_preserve_exact_specialization_cycles_scenario;
extern const pavo_support::Scenario randomized_conversion_duty_penalizes_fragmented_spatial_work_scenario;
extern const pavo_support::Scenario randomized_pointwise_costs_track_spatial_work_per_tile_scenario;
}  // namespace pavo_codegen::cost::tests

namespace pavo_codegen::estimate::tests {
// These follow cost: at the second letter, 'o' is below 's'.
extern const pavo_support::Scenario randomized_average_shard_storage_covers_spatial_work_scenario;
extern const pavo_support::Scenario randomized_conversion_traffic_counts_fragmented_multicasts_scenario;
}  // namespace pavo_codegen::estimate::tests

namespace pavo_codegen::exchange::tests {
// The exchange block follows estimate: in "estimate" and "exchange", 's' is below 'x' at the
// second letter.
extern const pavo_support::Scenario randomized_gemm_exchanges_produce_one_executable_row_per_tile_scenario;
extern const pavo_support::Scenario randomized_schedule_slots_preserve_hazards_without_endpoint_overlap_scenario;
}  // namespace pavo_codegen::exchange::tests

namespace pavo_codegen::graph::tests {
// The graph block comes next, with four entries. Within a block, names run in ascending byte
// order, so "attention_preserves" precedes "attention_rejects".
extern const pavo_support::Scenario randomized_attention_preserves_query_and_value_axes_scenario;
extern const pavo_support::Scenario randomized_attention_rejects_nonpositive_or_nonfinite_scales_scenario;
extern const pavo_support::Scenario randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch_scenario;
extern const pavo_support::Scenario randomized_split_heads_preserves_every_projection_element_scenario;
}  // namespace pavo_codegen::graph::tests

namespace pavo_codegen::kernel::tests {
// The kernel block's three entries follow graph and precede low.
extern const pavo_support::Scenario randomized_gelu_abis_select_supported_layout_paths_scenario;
extern const pavo_support::Scenario randomized_gemm_abis_resolve_to_retained_symbols_scenario;
extern const pavo_support::Scenario randomized_gemm_plans_compile_and_select_scheduled_row_specializations_scenario;
}  // namespace pavo_codegen::kernel::tests

namespace pavo_codegen::low::tests {
// The low block is the largest, with sixteen entries. Their order is byte-wise: parameter_owner
// precedes partially_sharded because at the fourth letter 'a' is below 't'. repeats_alias precedes
// repeats_remain, and both precede resident, since 'p' is below 's' at the third letter.
extern const pavo_support::Scenario randomized_blocked_gemms_expand_to_tile_kernel_phases_scenario;
extern const pavo_support::Scenario randomized_broadcast_adds_schedule_remote_singleton_views_scenario;
extern const pavo_support::Scenario randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads_scenario;
extern const pavo_support::Scenario randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks_scenario;
extern const pavo_support::Scenario randomized_odd_capacities_use_nonempty_active_tile_subsets_scenario;
extern const pavo_support::Scenario randomized_parallel_reduction_gemms_lower_to_bulk_exchange_and_tree_reductions_scenario;
extern const pavo_support::Scenario randomized_parameter_owner_groups_pack_independently_of_compute_tiles_scenario;
extern const pavo_support::Scenario randomized_partially_sharded_weight_grids_preserve_storage_scenario;
extern const pavo_support::Scenario randomized_pointwise_dispatch_skips_empty_output_shards_scenario;
extern const pavo_support::Scenario randomized_repeats_alias_fresh_results_after_the_last_carried_use_scenario;
extern const pavo_support::Scenario randomized_repeats_remain_structured_per_tile_scenario;
extern const pavo_support::Scenario randomized_resident_blocked_weights_lower_without_panel_copies_scenario;
extern const pavo_support::Scenario randomized_same_order_retiles_exchange_into_final_values_scenario;
extern const pavo_support::Scenario randomized_schedules_make_kernel_operands_resident_scenario;
extern const pavo_support::Scenario randomized_split_head_mappings_are_bijective_rectangles_scenario;
extern const pavo_support::Scenario randomized_tile_local_gelu_reorders_without_exchange_scenario;
}  // namespace pavo_codegen::low::tests

namespace pavo_codegen::memory::tests {
// The memory block sits between low and mid: at the second letter, 'e' is below 'i'.
extern const pavo_support::Scenario randomized_memory_requests_are_aligned_bounded_and_disjoint_scenario;
}  // namespace pavo_codegen::memory::tests

namespace pavo_codegen::mid::tests {
// The mid block holds fifteen entries. The order is by byte, not by word: gemm_lowering_makes and
// gemm_lowering_rejects precede gemms_choose because '_' (0x5F) is below 's' (0x73) at the fifth
// character.
extern const pavo_support::Scenario randomized_active_tile_candidates_bound_idle_capacity_scenario;
extern const pavo_support::Scenario randomized_axis_tiling_applies_or_rejects_padding_scenario;
extern const pavo_support::Scenario randomized_beam_search_preserves_formats_needed_by_later_operators_scenario;
extern const pavo_support::Scenario randomized_cycle_model_rewards_direct_interleaved_weight_loads_scenario;
extern const pavo_support::Scenario randomized_future_state_is_id_independent_but_preserves_aliasing_scenario;
extern const pavo_support::Scenario randomized_gemm_lowering_makes_every_format_boundary_explicit_scenario;
extern const pavo_support::Scenario randomized_gemm_lowering_rejects_per_batch_weights_scenario;
extern const pavo_support::Scenario randomized_gemms_choose_precision_independently_within_one_graph_scenario;
extern const pavo_support::Scenario randomized_non_gemm_lowering_honors_operator_plans_scenario;
extern const pavo_support::Scenario randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids_scenario;
extern const pavo_support::Scenario randomized_parameter_storage_balances_one_copy_independently_of_compute_grids_scenario;
extern const pavo_support::Scenario randomized_repeat_lowering_retains_sequences_without_unrolling_scenario;
extern const pavo_support::Scenario randomized_shape_aware_tile_candidates_follow_graph_extents_scenario;
extern const pavo_support::Scenario randomized_single_use_views_are_claimed_by_slice_consumers_scenario;
extern const pavo_support::Scenario randomized_unclaimed_deferred_offers_restore_materialization_cost_scenario;
}  // namespace pavo_codegen::mid::tests

namespace pavo_codegen::place::tests {
// The place block's three entries follow mid, since 'm' is below 'p'.
extern const pavo_support::Scenario randomized_compact_arenas_keep_sequential_phases_below_their_peak_span_scenario;
extern const pavo_support::Scenario randomized_gemm_placement_respects_classes_and_kernel_views_scenario;
extern const pavo_support::Scenario randomized_sequential_pointwise_values_reuse_dead_input_storage_scenario;
}  // namespace pavo_codegen::place::tests

namespace pavo_codegen::storage::tests {
// The storage block's three entries follow place.
extern const pavo_support::Scenario randomized_attention_micro_panels_are_directly_transferable_scenario;
extern const pavo_support::Scenario randomized_blocked_right_panels_are_single_contiguous_spans_scenario;
extern const pavo_support::Scenario randomized_engine_mappings_are_bijections_and_views_preserve_element_count_scenario;
}  // namespace pavo_codegen::storage::tests

namespace pavo_codegen::tests {
// These live in pavo_codegen::tests itself. kScenarios names them as tests::..., which lookup
// resolves through the enclosing pavo_codegen namespace. They sit after storage ('s' below 't')
// and before tile ('e' below 'i' at the second letter).
extern const pavo_support::Scenario emits_resolved_exchange_and_compute_steps_scenario;
extern const pavo_support::Scenario randomized_repeat_patch_code_is_independent_of_iteration_count_scenario;
extern const pavo_support::Scenario rejects_unresolved_or_malformed_inputs_scenario;
}  // namespace pavo_codegen::tests

namespace pavo_codegen::tile::tests {
// The tile block is last of the namespaces and holds the table's final two entries.
extern const pavo_support::Scenario randomized_gemms_finalize_to_address_resolved_tile_programs_scenario;
extern const pavo_support::Scenario randomized_local_copy_calls_never_launch_zero_work_workers_scenario;
}  // namespace pavo_codegen::tile::tests

namespace pavo_codegen::selfcheck {

namespace {
using pavo_support::Scenario;

// The array holds 57 pointers, one for each declaration above. std::to_array deduces the length,
// so adding an entry needs no size change. The array can be constexpr because addresses of
// namespace-scope objects are constant expressions. Its order must stay in step with the blocks
// above.
constexpr auto kScenarios = std::to_array<const Scenario*>({
    &cost::tests::randomized_calibrations_preserve_exact_specialization_cycles_scenario,
    &cost::tests::randomized_conversion_duty_penalizes_fragmented_spatial_work_scenario,
    &cost::tests::randomized_pointwise_costs_track_spatial_work_per_tile_scenario,
    &estimate::tests::randomized_average_shard_storage_covers_spatial_work_scenario,
    &estimate::tests::randomized_conversion_traffic_counts_fragmented_multicasts_scenario,
    &exchange::tests::randomized_gemm_exchanges_produce_one_executable_row_per_tile_scenario,
    &exchange::tests::randomized_schedule_slots_preserve_hazards_without_endpoint_overlap_scenario,
    &graph::tests::randomized_attention_preserves_query_and_value_axes_scenario,
    &graph::tests::randomized_attention_rejects_nonpositive_or_nonfinite_scales_scenario,
    &graph::tests::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch_scenario,
    &graph::tests::randomized_split_heads_preserves_every_projection_element_scenario,
    &kernel::tests::randomized_gelu_abis_select_supported_layout_paths_scenario,
    &kernel::tests::randomized_gemm_abis_resolve_to_retained_symbols_scenario,
    &kernel::tests::randomized_gemm_plans_compile_and_select_scheduled_row_specializations_scenario,
    &low::tests::randomized_blocked_gemms_expand_to_tile_kernel_phases_scenario,
    &low::tests::randomized_broadcast_adds_schedule_remote_singleton_views_scenario,
    &low::tests::randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads_scenario,
    &low::tests::randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks_scenario,
    &low::tests::randomized_odd_capacities_use_nonempty_active_tile_subsets_scenario,
    &low::tests::randomized_parallel_reduction_gemms_lower_to_bulk_exchange_and_tree_reductions_scenario,
    &low::tests::randomized_parameter_owner_groups_pack_independently_of_compute_tiles_scenario,
    &low::tests::randomized_partially_sharded_weight_grids_preserve_storage_scenario,
    &low::tests::randomized_pointwise_dispatch_skips_empty_output_shards_scenario,
    &low::tests::randomized_repeats_alias_fresh_results_after_the_last_carried_use_scenario,
    &low::tests::randomized_repeats_remain_structured_per_tile_scenario,
    &low::tests::randomized_resident_blocked_weights_lower_without_panel_copies_scenario,
    &low::tests::randomized_same_order_retiles_exchange_into_final_values_scenario,
    &low::tests::randomized_schedules_make_kernel_operands_resident_scenario,
    &low::tests::randomized_split_head_mappings_are_bijective_rectangles_scenario,
    &low::tests::randomized_tile_local_gelu_reorders_without_exchange_scenario,
    &memory::tests::randomized_memory_requests_are_aligned_bounded_and_disjoint_scenario,
    &mid::tests::randomized_active_tile_candidates_bound_idle_capacity_scenario,
    &mid::tests::randomized_axis_tiling_applies_or_rejects_padding_scenario,
    &mid::tests::randomized_beam_search_preserves_formats_needed_by_later_operators_scenario,
    &mid::tests::randomized_cycle_model_rewards_direct_interleaved_weight_loads_scenario,
    &mid::tests::randomized_future_state_is_id_independent_but_preserves_aliasing_scenario,
    &mid::tests::randomized_gemm_lowering_makes_every_format_boundary_explicit_scenario,
    &mid::tests::randomized_gemm_lowering_rejects_per_batch_weights_scenario,
    &mid::tests::randomized_gemms_choose_precision_independently_within_one_graph_scenario,
    &mid::tests::randomized_non_gemm_lowering_honors_operator_plans_scenario,
    &mid::tests::randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids_scenario,
    &mid::tests::randomized_parameter_storage_balances_one_copy_independently_of_compute_grids_scenario,
    &mid::tests::randomized_repeat_lowering_retains_sequences_without_unrolling_scenario,
    &mid::tests::randomized_shape_aware_tile_candidates_follow_graph_extents_scenario,
    &mid::tests::randomized_single_use_views_are_claimed_by_slice_consumers_scenario,
    &mid::tests::randomized_unclaimed_deferred_offers_restore_materialization_cost_scenario,
    &place::tests::randomized_compact_arenas_keep_sequential_phases_below_their_peak_span_scenario,
    &place::tests::randomized_gemm_placement_respects_classes_and_kernel_views_scenario,
    &place::tests::randomized_sequential_pointwise_values_reuse_dead_input_storage_scenario,
    &storage::tests::randomized_attention_micro_panels_are_directly_transferable_scenario,
    &storage::tests::randomized_blocked_right_panels_are_single_contiguous_spans_scenario,
    &storage::tests::randomized_engine_mappings_are_bijections_and_views_preserve_element_count_scenario,
    &tests::emits_resolved_exchange_and_compute_steps_scenario,
    &tests::randomized_repeat_patch_code_is_independent_of_iteration_count_scenario,
    &tests::rejects_unresolved_or_malformed_inputs_scenario,
    &tile::tests::randomized_gemms_finalize_to_address_resolved_tile_programs_scenario,
    &tile::tests::randomized_local_copy_calls_never_launch_zero_work_workers_scenario,
});
}  // namespace

// The returned span views the static array, so it stays valid for the whole run. Both the span's
// element type and the pointers are const, so callers can neither reorder nor replace entries.
// Converting a std::array to a span cannot throw, which makes noexcept hold.
std::span<const Scenario* const> scenario_table() noexcept { return kScenarios; }

}  // namespace pavo_codegen::selfcheck
