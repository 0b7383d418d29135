// The pipeline configuration's builders and the active tile count rules.
//
// candidate_active_tile_counts walks the powers of two below the capacity
// (at most 17 counts). shape_aware_active_tile_counts proposes one count per
// extent and sorts the proposals: O(e log e) for e extents. Both results are
// descending, so the catalogue built from them lists the widest counts first.

#include "pavo_codegen/mid/program/pipeline_config.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "pavo_codegen/mid/operator/catalog.hpp"

namespace pavo_codegen::mid {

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
  planning_beam_width = std::max<std::size_t>(width, 1);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) && {
  std::vector<OperatorCandidate> candidates;
  for (const std::uint16_t count : counts) {
    if (count == 0 || count > tile_count) continue;
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count)) {
      // Only a neighbour equal to the last kept row is dropped.
      if (!candidates.empty() && candidates.back() == candidate) continue;
      candidates.push_back(std::move(candidate));
    }
  }
  operator_candidates = std::move(candidates);
  shape_aware_active_tile_counts = false;
  return std::move(*this);
}

std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity) {
  if (capacity == 0) return {0};
  std::vector<std::uint16_t> counts{capacity};
  // The largest power of two not above the capacity; doubling stops before leaving 16 bits.
  std::uint32_t power = 1;
  while (power * 2 <= std::numeric_limits<std::uint16_t>::max() && power * 2 <= capacity) power *= 2;
  for (;; power /= 2) {
    if (power != capacity) counts.push_back(static_cast<std::uint16_t>(power));
    if (power == 1) break;
  }
  return counts;
}

namespace detail {

void propose_shape_aware_counts(std::uint16_t capacity, const graph::TensorShape& shape,
                                std::vector<std::uint16_t>& proposals) {
  const std::uint32_t minimum = (std::uint32_t{capacity} + 1) / 2;
  for (const std::uint32_t extent : shape.extents()) {
    // Extents beyond the capacity (so also beyond 16 bits) and of at most 1 propose nothing.
    if (extent <= 1 || extent > capacity) continue;
    const std::uint32_t proposal = capacity / extent * extent;
    if (proposal >= minimum && proposal < capacity) proposals.push_back(static_cast<std::uint16_t>(proposal));
  }
}

std::vector<std::uint16_t> finish_shape_aware_counts(std::vector<std::uint16_t> proposals) {
  std::ranges::sort(proposals, std::greater<>{});
  const auto repeats = std::ranges::unique(proposals);
  proposals.erase(repeats.begin(), repeats.end());
  return proposals;
}

}  // namespace detail

std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t capacity,
                                                          std::initializer_list<graph::TensorShape> shapes) {
  return shape_aware_active_tile_counts(capacity, std::span<const graph::TensorShape>(shapes.begin(), shapes.size()));
}

}  // namespace pavo_codegen::mid
