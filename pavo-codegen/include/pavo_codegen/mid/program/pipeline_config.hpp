#pragma once
// The pipeline configuration: the one value a caller builds and hands to
// planning and tile lowering. It names the tile count, the format or the
// precision of every graph input, the operator catalogue planning chooses
// from, the beam width, the tile memory plans may use, and switches for
// later stages. Configuration is by value: every builder returns the changed
// configuration, and every field is public for direct assignment.
//
// The two rules that decide on how many tiles an operator may run
// (candidate_active_tile_counts and shape_aware_active_tile_counts) live with
// the operator catalogue, in mid/operator/active_tile_counts.hpp. Nothing here
// fails.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/active_tile_counts.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// The processor generation. No stage branches on it.
enum class HardwareTarget : std::uint8_t { Pavo21 };

// How operations are scheduled. No stage branches on it.
enum class SchedulingPolicy : std::uint8_t { OperatorPlans };

// Which variants of a plan with slice-by-slice inputs the beam search expands:
// Never only the copy with every input Complete; WhenRequired that copy and,
// when it differs, the plan as enumerated; Always only the plan as enumerated.
enum class ConversionStreamingPolicy : std::uint8_t { Never, WhenRequired, Always };

// Pavo21
void write_debug(std::string& out, HardwareTarget target);
// OperatorPlans
void write_debug(std::string& out, SchedulingPolicy policy);
// Never | WhenRequired | Always
void write_debug(std::string& out, ConversionStreamingPolicy policy);

struct ProfilingConfig {
  bool enabled = false;

  PAVO_RECORD(ProfilingConfig, enabled)
};

// Standard memory per tile held back from plans: 48 KiB.
inline constexpr std::uint64_t DEFAULT_STANDARD_MEMORY_RESERVATION_BYTES = 49'152;
// The whole data memory of a tile: 162,080 standard plus 425,984 interleaved bytes.
inline constexpr std::uint64_t DEFAULT_TILE_MEMORY_BUDGET_BYTES = 588'064;
inline constexpr std::size_t DEFAULT_PLANNING_BEAM_WIDTH = 64;

struct PipelineConfig {
  HardwareTarget target = HardwareTarget::Pavo21;
  std::uint16_t tile_count;  // tiles 0 to tile_count - 1; planning rejects 0
  // Graph inputs whose format the caller fixes.
  std::map<graph::ValueId, TensorFormat> inputs;
  // Graph inputs of which only the precision is fixed; planning chooses the layout.
  std::map<graph::ValueId, Precision> automatic_inputs;
  // In catalogue order; plan enumeration tries them in this order.
  std::vector<OperatorCandidate> operator_candidates;
  // Whether planning may widen the default catalogue by shape-aware counts.
  bool shape_aware_active_tile_counts = true;
  // Branches the beam search keeps per operation (0 set directly counts as 1).
  std::size_t planning_beam_width = DEFAULT_PLANNING_BEAM_WIDTH;
  std::uint64_t standard_memory_reservation_bytes = DEFAULT_STANDARD_MEMORY_RESERVATION_BYTES;
  // The most a plan's total plus the reservation may reach; more counts as the default.
  std::uint64_t tile_memory_budget_bytes = DEFAULT_TILE_MEMORY_BUDGET_BYTES;
  SchedulingPolicy scheduling = SchedulingPolicy::OperatorPlans;
  ProfilingConfig profiling;
  // Tile lowering appends a checkpoint after each lowered top-level operation.
  bool diagnostic_checkpoints = false;
  // Read by no stage; exchange scheduling has its own switch.
  bool exchange_diagnostics = false;
  ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;

  // The defaults above, with default_operator_candidates(tile_count) as the
  // catalogue (also for a tile count of 0).
  explicit PipelineConfig(std::uint16_t tiles);

  // Fixes the input's format (replacing an earlier one) and removes it from
  // the automatic inputs. Of this and with_automatic_input, the later call wins.
  [[nodiscard]] PipelineConfig with_input(graph::ValueId input, TensorFormat format) const& {
    return PipelineConfig(*this).with_input(input, std::move(format));
  }
  [[nodiscard]] PipelineConfig with_input(graph::ValueId input, TensorFormat format) &&;

  // Removes the input's format and stores its precision (replacing an earlier one).
  [[nodiscard]] PipelineConfig with_automatic_input(graph::ValueId input, Precision precision) const& {
    return PipelineConfig(*this).with_automatic_input(input, precision);
  }
  [[nodiscard]] PipelineConfig with_automatic_input(graph::ValueId input, Precision precision) &&;

  // The beam width, at least 1.
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) const& {
    return PipelineConfig(*this).with_planning_beam_width(width);
  }
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) &&;

  // Replaces the catalogue by operator_candidates_for_tile_count of every
  // count in the order given, skipping 0 and counts above tile_count, with
  // adjacent duplicates removed (equal rows that are not neighbours stay), and
  // switches shape-aware counts off. All counts skipped: an empty catalogue.
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::span<const std::uint16_t> counts) const& {
    return PipelineConfig(*this).with_active_tile_counts(counts);
  }
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::span<const std::uint16_t> counts) &&;
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::initializer_list<std::uint16_t> counts) const& {
    return with_active_tile_counts(std::span<const std::uint16_t>(counts.begin(), counts.size()));
  }
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::initializer_list<std::uint16_t> counts) && {
    return std::move(*this).with_active_tile_counts(std::span<const std::uint16_t>(counts.begin(), counts.size()));
  }
  // Any other sequence of counts.
  template <std::ranges::input_range Counts>
    requires std::convertible_to<std::ranges::range_reference_t<Counts>, std::uint16_t> &&
             (!std::convertible_to<Counts, std::span<const std::uint16_t>>)
  [[nodiscard]] PipelineConfig with_active_tile_counts(Counts&& counts) const& {
    return PipelineConfig(*this).with_active_tile_counts(std::forward<Counts>(counts));
  }
  template <std::ranges::input_range Counts>
    requires std::convertible_to<std::ranges::range_reference_t<Counts>, std::uint16_t> &&
             (!std::convertible_to<Counts, std::span<const std::uint16_t>>)
  [[nodiscard]] PipelineConfig with_active_tile_counts(Counts&& counts) && {
    std::vector<std::uint16_t> collected;
    for (auto&& count : counts) collected.push_back(static_cast<std::uint16_t>(count));
    return std::move(*this).with_active_tile_counts(std::span<const std::uint16_t>(collected));
  }

  PAVO_RECORD(PipelineConfig, target, tile_count, inputs, automatic_inputs, operator_candidates,
              shape_aware_active_tile_counts, planning_beam_width, standard_memory_reservation_bytes,
              tile_memory_budget_bytes, scheduling, profiling, diagnostic_checkpoints, exchange_diagnostics,
              conversion_streaming)
};

}  // namespace pavo_codegen::mid
