// Self-check scenarios of the estimates on matrix-engine output grids: the
// average shard, spread over every tile, covers the tensor's physical bytes
// and never exceeds the largest shard; conversion traffic agrees with a
// tile-by-tile reference model and a source grid whose row split does not
// match the destination needs at least as many fragments as a matching one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "estimate_scenario_fixtures.hpp"
#include "pavo_codegen/estimate/conversion_traffic.hpp"
#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::estimate::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::SeededRng;

namespace {

// Each scenario runs this many randomized cases, drawn in sequence from its own seeded generator.
constexpr std::size_t CASES = 32;
// Column block given to the engine grids; column counts are drawn as whole multiples of it times
// the column partitions, so each column shard holds whole blocks.
constexpr std::uint32_t ENGINE_COLUMN_BLOCK = 64;

// Unlike the saturating helpers the estimates use, this fails the running scenario on overflow, so
// the reference never hands back a clamped value to compare against.
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
  const auto sum = pavo_support::checked_add<std::uint64_t>(a, b);
  check(sum.has_value(), "reference traffic overflowed");
  return *sum;
}

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  const auto product = pavo_support::checked_mul<std::uint64_t>(a, b);
  check(product.has_value(), "reference traffic overflowed");
  return *product;
}

// The per-tile boxes of `layout`; a layout that does not apply to the shape fails the scenario
// here.
std::vector<Extents> extents_or_fail(const graph::TensorShape& shape, const mid::Layout& layout) {
  auto extents = layout_extents(shape, layout);
  check(extents.has_value(), "layout does not apply to the shape: {:?}", layout);
  return std::move(*extents);
}

// 2 to the power of a drawn exponent in [low, high], as a partition count.
std::uint16_t power_of_two(SeededRng& rng, std::uint32_t low, std::uint32_t high) {
  // With the scenarios' largest exponent of 4 the count is at most 16, so the 16-bit cast holds.
  return static_cast<std::uint16_t>(1u << rng.inclusive<std::uint32_t>(low, high));
}

// The grid's tile count as a checked 16-bit product: with both counts at most 16 it is at most
// 256.
std::uint16_t tile_count(std::uint16_t row_partitions, std::uint16_t column_partitions, std::size_t case_index) {
  const auto tiles = pavo_support::checked_mul<std::uint16_t>(row_partitions, column_partitions);
  check(tiles.has_value(), "case {}", case_index);
  return *tiles;
}

}  // namespace

// Builds, per destination tile, a map from each distinct overlap box to the tile that supplies it,
// then folds the remote entries into one set shared by all destinations.
ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape, mid::Precision precision,
                                               const mid::Layout& from, const mid::Layout& to) {
  const std::vector<Extents> sources = extents_or_fail(shape, from);
  const std::vector<Extents> destinations = extents_or_fail(shape, to);
  const std::uint64_t element_bytes = precision.bytes();

  // Keyed by (sender, box), so a box that several destinations take from the same sender counts
  // once: a multicast is one fragment.
  std::set<std::pair<std::uint16_t, Extents>> remote;
  ConversionTraffic traffic;
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    const auto destination = static_cast<std::uint16_t>(d);
    // Keyed by box, so equal boxes held by several sources collapse to one entry; try_emplace
    // keeps the first source in tile order. Example: sources 0 and 2 both hold box B and the
    // destination is tile 2: 0 is recorded first, then the override below makes it 2 and the piece
    // local.
    std::map<Extents, std::uint16_t> intersections;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const auto source = static_cast<std::uint16_t>(s);
      const auto piece = intersect_ranges(sources[s], destinations[d]);
      if (!piece) continue;
      intersections.try_emplace(*piece, source);
      // The destination's own tile supplies what it already holds.
      if (source == destination) intersections[*piece] = source;
    }

    // Totals for this destination alone; they feed the per-destination maxima below.
    std::uint64_t destination_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_intersections = 0;
    for (const auto& [piece, source] : intersections) {
      // A piece's bytes are its element count times the element size, failing on overflow.
      const std::uint64_t bytes = checked_product(range_elements(piece), element_bytes);
      destination_bytes = checked_sum(destination_bytes, bytes);
      // Pieces the destination supplies itself add to its local totals; all others become remote
      // (sender, box) fragments.
      if (source == destination) {
        local_bytes = checked_sum(local_bytes, bytes);
        local_intersections = checked_sum(local_intersections, 1);
      } else {
        remote.emplace(source, piece);
      }
    }
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, destination_bytes);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, pavo_support::floor_sub(destination_bytes, local_bytes));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
    // Counts every distinct box the destination needs, local ones included.
    traffic.maximum_intersections = std::max<std::uint64_t>(traffic.maximum_intersections, intersections.size());
    traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_intersections);
  }

  // Distinct (sender, box) pairs over all destinations, after deduplication.
  traffic.remote_fragments = remote.size();
  // With equal orders this is the largest intersection count; otherwise largest destination bytes
  // minus largest local bytes (possibly from different destinations), divided by 4 and rounded up:
  // 130 and 2 give 32, 131 and 2 give 33.
  traffic.maximum_routed_fragments =
      from.order == to.order
          ? traffic.maximum_intersections
          : pavo_support::ceil_div<std::uint64_t>(
                pavo_support::floor_sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), 4);

  // Per sender: payload bytes and fragment count, built from the deduplicated set.
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> roles;  // payload bytes, fragments
  // Walks the set, not the destinations, so a box multicast to several destinations adds its bytes
  // and one fragment only once.
  for (const auto& [source, piece] : remote) {
    const std::uint64_t bytes = checked_product(range_elements(piece), element_bytes);
    traffic.source_payload_bytes = checked_sum(traffic.source_payload_bytes, bytes);
    auto& [payload, fragments] = roles[source];
    payload = checked_sum(payload, bytes);
    fragments = checked_sum(fragments, 1);
  }
  // Only senders with at least one remote fragment appear, so with no remote traffic these maxima
  // keep their defaults.
  for (const auto& [source, role] : roles) {
    traffic.maximum_source_payload_bytes = std::max(traffic.maximum_source_payload_bytes, role.first);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, role.second);
  }
  return traffic;
}

// On output grids of 1 to 16 by 1 to 16 tiles: the average shard times the
// tile count covers the physical bytes, and no shard is smaller than average.
PAVO_SCENARIO("estimate", randomized_average_shard_storage_covers_spatial_work) {
  // A fixed tag seeds the generator, so every run draws the same cases.
  SeededRng rng(pavo_support::seed_from_tag("spatialw"));
  for (std::size_t case_index = 0; case_index < CASES; ++case_index) {
    // Exponents 0 to 4: each grid dimension has 1 to 16 partitions.
    const std::uint16_t row_partitions = power_of_two(rng, 0, 4);
    const std::uint16_t column_partitions = power_of_two(rng, 0, 4);
    const std::uint16_t tiles = tile_count(row_partitions, column_partitions, case_index);
    // Rows are 1 to 8 per row partition and columns 1 to 4 column blocks per column partition;
    // e.g. 4 row partitions and a draw of 3 give 12 rows.
    const std::uint32_t rows = row_partitions * rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = column_partitions * ENGINE_COLUMN_BLOCK * rng.inclusive<std::uint32_t>(1, 4);
    const mid::TensorType tensor(
        {rows, columns}, mid::Precision::F16(),
        mid::Layout::engine_output_grid(ENGINE_COLUMN_BLOCK, tiles, row_partitions, column_partitions,
                                        mid::GridOrder::ColumnsFast));

    // Physical bytes of the padded layout at 2 bytes per F16 element, saturating.
    const std::uint64_t total =
        pavo_support::saturating_mul_u64(physical_elements(tensor.shape, tensor.format.layout), 2);
    const std::uint64_t average = average_shard_bytes(tensor);
    // Requires the average to round up: a total of 100 bytes over 3 tiles needs an average of at
    // least 34.
    check(pavo_support::saturating_mul_u64(average, tiles) >= total, "case {}", case_index);
    check(average <= maximum_shard_bytes(tensor), "case {}", case_index);
  }
}

// Conversions from output grids into a row-partitioned, column-replicated
// grid: the grouped estimate equals the reference model, and the source whose
// row split differs from the destination's needs at least as many fragments
// and intersections as the one whose row split matches.
PAVO_SCENARIO("estimate", randomized_conversion_traffic_counts_fragmented_multicasts) {
  SeededRng rng(pavo_support::seed_from_tag("fragment"));
  const mid::Precision precision = mid::Precision::F16();
  for (std::size_t case_index = 0; case_index < CASES; ++case_index) {
    // Exponents start at 1, so each grid has at least 2 partitions per dimension.
    const std::uint16_t row_partitions = power_of_two(rng, 1, 4);
    const std::uint16_t column_partitions = power_of_two(rng, 1, 4);
    const std::uint16_t tiles = tile_count(row_partitions, column_partitions, case_index);
    // Both extents are multiples of the larger count, hence of both counts, so each source grid
    // splits the shape evenly whichever way its counts are ordered.
    const std::uint32_t larger = std::max(row_partitions, column_partitions);
    const std::uint32_t rows = larger * rng.inclusive<std::uint32_t>(1, 4);
    const std::uint32_t columns = larger * rng.inclusive<std::uint32_t>(1, 4) * ENGINE_COLUMN_BLOCK;
    const graph::TensorShape shape{rows, columns};

    // The two sources differ only in the order of their partition counts; when the counts are
    // equal they are the same layout and the inequalities below hold with equality.
    const mid::Layout fragmented_source = mid::Layout::engine_output_grid(
        ENGINE_COLUMN_BLOCK, tiles, row_partitions, column_partitions, mid::GridOrder::ColumnsFast);
    const mid::Layout aligned_source = mid::Layout::engine_output_grid(
        ENGINE_COLUMN_BLOCK, tiles, column_partitions, row_partitions, mid::GridOrder::ColumnsFast);
    const mid::Layout destination =
        mid::Layout::engine_output_replicated_grid(tiles, column_partitions, row_partitions);

    const auto fragmented = conversion_traffic(shape, precision, fragmented_source, destination);
    const auto aligned = conversion_traffic(shape, precision, aligned_source, destination);
    check(fragmented.has_value(), "case {}: conversion from the fragmented grid is not mappable", case_index);
    check(aligned.has_value(), "case {}: conversion from the aligned grid is not mappable", case_index);

    // The grouped estimate must match the reference model in every field, for each source.
    check_eq(*fragmented, conversion_traffic_reference(shape, precision, fragmented_source, destination),
             "case {}", case_index);
    check_eq(*aligned, conversion_traffic_reference(shape, precision, aligned_source, destination), "case {}",
             case_index);
    // Both conversions fill the same destination layout, so the largest destination payload must
    // not depend on the source.
    check_eq(fragmented->maximum_destination_bytes, aligned->maximum_destination_bytes, "case {}", case_index);
    // The mismatched row split must cost at least as many distinct remote fragments as the
    // matching one.
    check(fragmented->remote_fragments >= aligned->remote_fragments, "case {}: {:?} {:?}", case_index, *fragmented,
          *aligned);
    check(fragmented->maximum_intersections >= aligned->maximum_intersections, "case {}: {:?} {:?}", case_index,
          *fragmented, *aligned);
  }
}

}  // namespace pavo_codegen::estimate::tests
