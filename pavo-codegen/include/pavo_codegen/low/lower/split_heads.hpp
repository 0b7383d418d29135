#pragma once
// The geometry of a head split: [B, R, C] becomes [B x H, R, C / H] for H
// heads, output stream s being batch s / H and head s mod H, whose W = C / H
// columns start at column (s mod H) x W of the input.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "pavo_codegen/low/lower/lowering_error.hpp"
#include "pavo_codegen/low/program/shard.hpp"

namespace pavo_codegen::low {

// The input box that output box `output` (streams, rows, head columns) of a
// split into `heads` heads of `head_width` columns reads, with the column
// base (the head's first input column): batch s / heads on axis 0, the same
// rows on axis 1, the columns shifted by the base on axis 2; every extent
// ends physically where it ends logically. The map is one-to-one and keeps
// element counts.
//
// InvalidOperatorPlan unless the box has 3 axes, `heads` is non-zero, the
// box holds exactly one stream and its columns end within `head_width`;
// IdOverflow when a shifted column passes the 32-bit range.
[[nodiscard]] std::expected<std::pair<std::vector<ShardExtent>, std::uint32_t>, LowLoweringError>
split_head_source_extents(std::span<const ShardExtent> output, std::uint32_t heads, std::uint32_t head_width);

}  // namespace pavo_codegen::low
