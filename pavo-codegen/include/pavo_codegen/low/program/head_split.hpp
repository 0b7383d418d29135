#pragma once
// The geometry of a head split: [B, R, C] becomes [B x H, R, C / H] for H
// heads, output stream s being batch s / H and head s mod H, whose W = C / H
// columns start at column (s mod H) x W of the input. Tile lowering moves the
// data by it; planning asks it which pieces a split moves.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"

namespace pavo_codegen::low {

// Whether `output` is a box a split into `heads` heads of `head_width`
// columns reads from one place: it has 3 axes, `heads` is non-zero, it holds
// exactly one stream and its columns end within `head_width`.
[[nodiscard]] bool is_head_split_box(std::span<const ShardExtent> output, std::uint32_t heads,
                                     std::uint32_t head_width) noexcept;

// The input box an output box of a head split reads, and its column base.
struct HeadSplitSource {
  std::vector<ShardExtent> extents;
  std::uint32_t column_base = 0;
};

// The input box that output box `output` (streams, rows, head columns) of a
// split into `heads` heads of `head_width` columns reads, with the column
// base (the head's first input column): batch s / heads on axis 0, the same
// rows on axis 1, the columns shifted by the base on axis 2; every extent
// ends physically where it ends logically. The map is one-to-one and keeps
// element counts. None unless is_head_split_box holds and every shifted
// column stays within the 32-bit range.
[[nodiscard]] std::optional<HeadSplitSource> head_split_source(std::span<const ShardExtent> output,
                                                               std::uint32_t heads, std::uint32_t head_width);

}  // namespace pavo_codegen::low
