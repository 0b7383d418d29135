#pragma once
// The traffic of converting a tensor from one layout to another: which pieces
// must travel between tiles, how many bytes each tile sends and receives, and
// how fragmented the receiving side is. The calibrated cost model turns these
// statistics into rearrangement cycles and exchange-code bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::estimate {

// Statistics of one layout conversion. A remote fragment is a pair of a
// sending tile and the box it sends; equal pairs needed by several receivers
// count once (the exchange multicasts them).
struct ConversionTraffic {
  // Bytes of all distinct remote fragments.
  std::uint64_t source_payload_bytes = 0;
  // The largest remote-fragment bytes assigned to one sending tile.
  std::uint64_t maximum_source_payload_bytes = 0;
  // The number of distinct remote fragments.
  std::uint64_t remote_fragments = 0;
  // The largest number of remote fragments assigned to one sending tile.
  std::uint64_t maximum_source_fragments = 0;
  // Pieces one receiving tile routes: maximum_intersections when both layouts
  // share the element order, else the largest non-local bytes in 4-byte words.
  std::uint64_t maximum_routed_fragments = 0;
  // The largest bytes one destination shard receives, local pieces included.
  std::uint64_t maximum_destination_bytes = 0;
  // The largest bytes one destination shard receives from other tiles.
  std::uint64_t maximum_remote_destination_bytes = 0;
  // The largest piece a destination tile already holds in the source layout.
  std::uint64_t maximum_local_bytes = 0;
  // The largest number of source shards one destination shard overlaps.
  std::uint64_t maximum_intersections = 0;
  // 1 when some destination shard has a local piece, else 0.
  std::uint64_t maximum_local_intersections = 0;

  PAVO_RECORD(ConversionTraffic, source_payload_bytes, maximum_source_payload_bytes, remote_fragments,
              maximum_source_fragments, maximum_routed_fragments, maximum_destination_bytes,
              maximum_remote_destination_bytes, maximum_local_bytes, maximum_intersections,
              maximum_local_intersections)
};

// The traffic of converting a tensor of `shape` and `precision` from layout
// `from` to layout `to`; absent when either layout does not apply to the shape.
// Tiles with equal boxes are grouped first, so the work grows with the
// numbers of distinct source and destination boxes, not with the square of
// the tile count; a destination group's local piece is that of its
// best-placed tile.
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                                  mid::Precision precision,
                                                                  const mid::Layout& from, const mid::Layout& to);

// The tile groups conversion_traffic builds for each layout (and the index of
// a source side), remembered by (shape, layout) across the conversions of one
// caller: within a planning run the same layouts of the same shapes meet one
// another in many pairs. The traffic of each pair of tilings is remembered
// too, at one byte per element, shared by every element order and memory
// class over them, and scaled to the precision asked (where a
// scaled statistic would pass the u64 maximum the groups are met again).
// Copies start empty; answers never depend on what a cache holds.
class ConversionTrafficCache {
 public:
  ConversionTrafficCache();
  ~ConversionTrafficCache();
  ConversionTrafficCache(const ConversionTrafficCache& /*other*/);
  ConversionTrafficCache& operator=(const ConversionTrafficCache& other);
  ConversionTrafficCache(ConversionTrafficCache&&) noexcept;
  ConversionTrafficCache& operator=(ConversionTrafficCache&&) noexcept;

  // Layouts remembered.
  [[nodiscard]] std::size_t size() const noexcept;

  struct Impl;

 private:
  friend std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, mid::Precision precision,
                                                             const mid::Layout& from, const mid::Layout& to,
                                                             ConversionTrafficCache& cache);
  std::unique_ptr<Impl> impl_;
};

// The same as conversion_traffic, taking each layout's tile groups from `cache`
// (and adding those it lacks).
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                                  mid::Precision precision, const mid::Layout& from,
                                                                  const mid::Layout& to, ConversionTrafficCache& cache);

}  // namespace pavo_codegen::estimate

PAVO_STD_HASH(pavo_codegen::estimate::ConversionTraffic)
