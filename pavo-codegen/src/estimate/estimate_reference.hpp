#pragma once
// The plain walks that faster estimates must agree with: each visits every
// tile or every pair of tile groups where the estimate it checks finds the
// same answer by indexing, grouping or runs of tiles. The tests compare the
// two over tables of layouts; the walks live in their own *_reference.cpp
// files, away from the estimates they check.

#include <cstdint>
#include <optional>
#include <span>

#include "pavo_codegen/estimate/conversion_traffic.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"

namespace pavo_codegen::estimate::detail {

// conversion_traffic testing every pair of source and destination groups:
// the reference for its indexed search, and the answer for a scalar, whose
// boxes have no axis to index by (conversion_traffic_reference.cpp).
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic_walk(const graph::TensorShape& shape,
                                                                       mid::Precision precision,
                                                                       const mid::Layout& from, const mid::Layout& to);

// gemm_remote_bytes_per_tile as a plain walk over every output tile: the
// reference its run-by-run evaluation must agree with
// (gemm_exchange_reference.cpp).
[[nodiscard]] std::uint64_t gemm_remote_bytes_per_tile_walk(std::span<const mid::TensorType> inputs,
                                                            const mid::TensorType& output);

}  // namespace pavo_codegen::estimate::detail
