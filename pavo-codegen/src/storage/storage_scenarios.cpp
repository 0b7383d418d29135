// Self-check scenarios of shard storage, on hand-made F16 shards: the
// matrix-engine orders are bijections and views keep their element counts;
// micro-panel views of wider right operands match standalone panels; views of
// whole inner-blocked right-operand panels are exactly the panel's bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"
#include "storage/storage_fixtures.hpp"

namespace pavo_codegen::storage::tests {

using pavo_support::check;
using pavo_support::check_eq;
using pavo_support::expect_ok;
using pavo_support::SeededRng;

low::LowShard shard(const mid::Layout& layout, const std::vector<std::uint32_t>& extents) {
  std::vector<low::ShardExtent> shard_extents;
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    const auto axis_number = pavo_support::checked_cast<std::uint16_t>(axis);
    check(axis_number.has_value(), "shard fixture: too many axes");
    shard_extents.push_back(low::ShardExtent{*axis_number, 0, extents[axis], extents[axis]});
  }
  return low::LowShard{low::LowShardId::from_index(0), 0, mid::TensorType(extents, mid::Precision::F16(), layout),
                       std::move(shard_extents), low::ShardDefinition::Value{mid::MidValueId::from_index(0)}};
}

low::ShardView full_view(const low::LowShard& shard) { return low::ShardView{shard.id, shard.extents}; }

namespace {

// Every scenario shard holds F16 elements.
constexpr std::uint32_t F16_BYTES = 2;

// Sizes in the scenarios are checked too: an overflow fails the scenario.
template <typename T>
T product(std::initializer_list<T> factors) {
  T result = 1;
  for (const T factor : factors) {
    const auto next = pavo_support::checked_mul<T>(result, factor);
    check(next.has_value(), "scenario size arithmetic overflowed");
    result = *next;
  }
  return result;
}

template <typename T>
T sum_of_bytes(const std::vector<ByteSpan>& spans) {
  T total = 0;
  for (const ByteSpan& span : spans) {
    const auto next = pavo_support::checked_add<T>(total, span.bytes);
    check(next.has_value(), "scenario size arithmetic overflowed");
    total = *next;
  }
  return total;
}

std::vector<std::uint32_t> widths_of(const low::LowShard& shard) {
  std::vector<std::uint32_t> widths;
  for (const low::ShardExtent& extent : shard.extents) widths.push_back(extent.physical_end - extent.start);
  return widths;
}

// The byte offset of every element the spans hold, spans in list order.
std::vector<std::uint32_t> element_offsets(const std::vector<ByteSpan>& spans) {
  std::vector<std::uint32_t> offsets;
  for (const ByteSpan& span : spans) {
    const std::uint64_t end = std::uint64_t{span.offset} + span.bytes;
    for (std::uint64_t offset = span.offset; offset < end; offset += F16_BYTES) {
      offsets.push_back(static_cast<std::uint32_t>(offset));
    }
  }
  return offsets;
}

// The 32-bit linear congruential sequence of the bijection scenario: every
// draw advances the state first and returns the new state.
class LinearCongruential {
 public:
  explicit LinearCongruential(std::uint32_t start) : state_(start) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;  // modulo 2^32 by unsigned arithmetic
    return state_;
  }

 private:
  std::uint32_t state_;
};

}  // namespace

// For each matrix-engine order: the whole shard is one span of its size; the
// logical spans of the whole shard list every storage place once, in
// row-major order of the coordinates; a narrowed view keeps its element count.
PAVO_SCENARIO("storage", randomized_engine_mappings_are_bijections_and_views_preserve_element_count) {
  LinearCongruential sequence(0x9E3779B9u);
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const std::uint32_t rows = sequence.next() % 19 + 1;
    const std::uint32_t batches = (sequence.next() & 3u) + 1;
    struct Form {
      mid::Layout layout;
      std::uint32_t physical_rows;
      std::uint32_t columns;
    };
    const std::array<Form, 4> forms{
        Form{mid::Layout::engine_left(64, 1), rows, 64},
        Form{mid::Layout::engine_right(64, 1), 32, 64},
        Form{mid::Layout::engine_right_blocked_storage(64, 64, 1, 1, 1, mid::MemoryClass::Pavo21Interleaved), 64, 64},
        Form{mid::Layout::engine_output(1), rows, 64},
    };
    for (const Form& form : forms) {
      const low::LowShard tested = shard(form.layout, {batches, form.physical_rows, form.columns});
      const low::ShardView whole = full_view(tested);

      const std::uint32_t size = expect_ok(shard_storage_bytes(tested));
      check_eq(expect_ok(view_byte_spans(tested, whole)), std::vector<ByteSpan>{ByteSpan{0, size}}, "");

      const std::vector<std::uint32_t> widths = widths_of(tested);
      std::uint64_t element = 0;
      std::vector<std::uint32_t> expected(widths.size(), 0);
      for (const std::uint32_t offset : element_offsets(expect_ok(logical_view_byte_spans(tested, whole)))) {
        decode_row_major(widths, element, expected);
        check_eq(expect_ok(physical_coordinates(tested, widths, offset / F16_BYTES)), expected, "");
        ++element;
      }
      check_eq(element, product<std::uint64_t>({batches, form.physical_rows, form.columns}), "");

      low::ShardView narrowed = whole;
      const std::uint32_t start = form.physical_rows / 3;
      const std::uint32_t end = form.physical_rows - form.physical_rows / 4;
      narrowed.extents[1] = low::ShardExtent{1, start, end, end};
      check_eq(sum_of_bytes<std::uint64_t>(expect_ok(view_byte_spans(tested, narrowed))),
               product<std::uint64_t>({batches, end - start, form.columns, F16_BYTES}), "");
    }
  }
}

// A 64 x 16 micro-panel cut out of a wider transposed-right or right-blocked
// buffer holds the same elements, in the same storage order, as a standalone
// 64 x 16 buffer of that order.
PAVO_SCENARIO("storage", randomized_attention_micro_panels_are_directly_transferable) {
  SeededRng rng(pavo_support::seed_from_tag("micro!"));
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const auto panels = rng.inclusive<std::uint32_t>(1, 8);
    const auto selected = rng.range<std::uint32_t>(0, panels);
    for (const mid::EngineOrder role : {mid::EngineOrder::TransposedRight(), mid::EngineOrder::RightBlocked(64)}) {
      const mid::Layout layout{mid::ElementOrder::Engine(role), mid::TensorTiling::replicated(1),
                               mid::MemoryClass::Pavo21Standard};
      const std::uint32_t destination_columns = product<std::uint32_t>({panels, 16});
      const low::LowShard source = shard(layout, {64, 16});
      const low::LowShard destination = shard(layout, {64, destination_columns});
      const std::uint32_t first_column = product<std::uint32_t>({selected, 16});
      const std::uint32_t end_column = product<std::uint32_t>({selected + 1, 16});
      const low::ShardView destination_view{
          destination.id, {destination.extents[0], low::ShardExtent{1, first_column, end_column, end_column}}};

      const auto source_spans = expect_ok(view_byte_spans(source, full_view(source)));
      const auto destination_spans = expect_ok(view_byte_spans(destination, destination_view));
      check_eq(sum_of_bytes<std::uint32_t>(source_spans), sum_of_bytes<std::uint32_t>(destination_spans), "");

      const std::vector<std::uint32_t> source_offsets = element_offsets(source_spans);
      const std::vector<std::uint32_t> destination_offsets = element_offsets(destination_spans);
      const std::vector<std::uint32_t> source_widths{64, 16};
      const std::vector<std::uint32_t> destination_widths{64, destination_columns};
      for (std::size_t k = 0; k < source_offsets.size() && k < destination_offsets.size(); ++k) {
        const auto from = expect_ok(physical_coordinates(source, source_widths, source_offsets[k] / F16_BYTES));
        const auto to =
            expect_ok(physical_coordinates(destination, destination_widths, destination_offsets[k] / F16_BYTES));
        check_eq(from[0], to[0], "");
        check_eq(from[1] + first_column, to[1], "");
      }
    }
  }
}

// A view of one inner block and a run of whole output column blocks of a
// right-blocked shard holds exactly those panels' bytes, starting at the
// selected inner block's selected column panel.
PAVO_SCENARIO("storage", randomized_blocked_right_panels_are_single_contiguous_spans) {
  SeededRng rng(pavo_support::seed_from_tag("k64r"));
  constexpr std::array<std::uint32_t, 3> OUTPUT_COLUMN_BLOCKS{32, 64, 128};
  for (std::size_t case_index = 0; case_index < 128; ++case_index) {
    const std::uint32_t output_column_block = OUTPUT_COLUMN_BLOCKS[rng.range<std::size_t>(0, 3)];
    const auto inner_blocks = rng.inclusive<std::uint32_t>(1, 8);
    const auto column_blocks = rng.inclusive<std::uint32_t>(1, 4);
    const auto batches = rng.inclusive<std::uint32_t>(1, 4);
    const std::uint32_t inner = product<std::uint32_t>({64, rng.range<std::uint32_t>(0, inner_blocks)});
    const auto column_block = rng.range<std::uint32_t>(0, column_blocks);
    const auto view_column_blocks = rng.inclusive<std::uint32_t>(1, column_blocks - column_block);

    const std::uint32_t rows = product<std::uint32_t>({64, inner_blocks});
    const std::uint32_t columns = product<std::uint32_t>({column_blocks, output_column_block});
    const std::uint32_t column = product<std::uint32_t>({column_block, output_column_block});
    const std::uint32_t view_columns = product<std::uint32_t>({view_column_blocks, output_column_block});

    const low::LowShard tested =
        shard(mid::Layout::engine_right_blocked_storage(64, output_column_block, 1, 1, 1,
                                                        mid::MemoryClass::Pavo21Interleaved),
              {batches, rows, columns});
    const low::ShardView view{tested.id,
                              {low::ShardExtent{0, 0, batches, batches},
                               low::ShardExtent{1, inner, inner + 64, inner + 64},
                               low::ShardExtent{2, column, column + view_columns, column + view_columns}}};
    const auto spans = expect_ok(view_byte_spans(tested, view));

    check_eq(sum_of_bytes<std::uint32_t>(spans), product<std::uint32_t>({batches, 64, view_columns, F16_BYTES}), "");
    check(!spans.empty(), "random case {}: no spans", case_index);
    const std::uint32_t first_panel = inner / 64 * column_blocks + column / output_column_block;
    check_eq(spans.front().offset, product<std::uint32_t>({first_panel, 64, output_column_block, F16_BYTES}), "");
  }
}

}  // namespace pavo_codegen::storage::tests
