// Head-split geometry: one source box per output box, O(1).

#include "pavo_codegen/low/program/head_split.hpp"

#include <utility>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::low {

namespace {

// A box extent without padding.
ShardExtent dense(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{axis, start, end, end};
}

}  // namespace

// The logical_end > start test comes first, so the unsigned width subtraction cannot wrap. The
// stream axis must be exactly one wide, and the columns must end inside one head.
bool is_head_split_box(std::span<const ShardExtent> output, std::uint32_t heads, std::uint32_t head_width) noexcept {
  return output.size() == 3 && heads != 0 && output[0].logical_end > output[0].start &&
         output[0].logical_end - output[0].start == 1 && output[2].logical_end <= head_width;
}

std::optional<HeadSplitSource> head_split_source(std::span<const ShardExtent> output, std::uint32_t heads,
                                                 std::uint32_t head_width) {
  if (!is_head_split_box(output, heads, head_width)) return std::nullopt;
  // Streams are numbered batch-major: with 4 heads, stream 9 is batch 2, head 1.
  const std::uint32_t stream = output[0].start;
  const std::uint32_t batch = stream / heads;
  const std::uint32_t head = stream % heads;
  // The column base and the shifted ends use checked arithmetic, so a product or sum past the
  // uint32 range gives none instead of wrapping.
  const auto base = pavo_support::checked_mul(head, head_width);
  if (!base) return std::nullopt;
  const auto first_column = pavo_support::checked_add(*base, output[2].start);
  const auto end_column = pavo_support::checked_add(*base, output[2].logical_end);
  if (!first_column || !end_column) return std::nullopt;
  // The source box is dense: each axis ends at the output's logical end, and padding is dropped.
  std::vector<ShardExtent> source{dense(0, batch, batch + 1), dense(1, output[1].start, output[1].logical_end),
                                  dense(2, *first_column, *end_column)};
  return HeadSplitSource{std::move(source), *base};
}

}  // namespace pavo_codegen::low
