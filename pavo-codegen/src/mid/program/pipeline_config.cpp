// The pipeline configuration's builders.

#include "pavo_codegen/mid/program/pipeline_config.hpp"

#include <algorithm>

#include "pavo_codegen/mid/operator/catalog.hpp"

namespace pavo_codegen::mid {

// There is one spelling per type, written whatever the value.
void write_debug(std::string& out, HardwareTarget /*target*/) { out += "Pavo21"; }

void write_debug(std::string& out, SchedulingPolicy /*policy*/) { out += "OperatorPlans"; }

void write_debug(std::string& out, ConversionStreamingPolicy policy) {
  switch (policy) {
    case ConversionStreamingPolicy::Never: out += "Never"; return;
    case ConversionStreamingPolicy::WhenRequired: out += "WhenRequired"; return;
    case ConversionStreamingPolicy::Always: out += "Always"; return;
  }
}

PipelineConfig::PipelineConfig(std::uint16_t tiles)
    : tile_count(tiles), operator_candidates(default_operator_candidates(tiles)) {}

PipelineConfig PipelineConfig::with_input(graph::ValueId input, TensorFormat format) && {
  // Each builder removes the input from the other map, so an input is either fixed or automatic,
  // and the last call for it wins.
  inputs.insert_or_assign(input, std::move(format));
  automatic_inputs.erase(input);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId input, Precision precision) && {
  inputs.erase(input);
  automatic_inputs.insert_or_assign(input, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::size_t width) && {
  // A width of 0 is raised to 1.
  planning_beam_width = std::max<std::size_t>(width, 1);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) && {
  std::vector<OperatorCandidate> candidates;
  for (const std::uint16_t count : counts) {
    // Counts of 0 or above `tile_count` are skipped. With 4 tiles, counts {0, 2, 8, 4} use the
    // candidates for 2 and then for 4, in that order.
    if (count == 0 || count > tile_count) continue;
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count)) {
      // Only a neighbour equal to the last kept row is dropped.
      if (!candidates.empty() && candidates.back() == candidate) continue;
      candidates.push_back(std::move(candidate));
    }
  }
  // The new list replaces the defaults entirely; if every count is skipped, the list ends up
  // empty.
  operator_candidates = std::move(candidates);
  // Supplying explicit counts clears `shape_aware_active_tile_counts`.
  shape_aware_active_tile_counts = false;
  return std::move(*this);
}

}  // namespace pavo_codegen::mid
