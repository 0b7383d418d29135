// The byte spans of views of matrix-engine shards found without walking the
// whole shard: the same spans as a walk over every stored element, for random
// shards and views of every element order, at a cost that follows the view.
// Also the coordinates of boxes with an empty axis.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/storage_fixtures.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/index_maps.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace {

using namespace pavo_codegen;
using namespace pavo_codegen::storage::fixtures;
using mid::ElementOrder;

// The reference: visits the shard's storage indices in increasing order and
// keeps those whose element lies in the view, merging touching runs. It stops
// once every element of the view has been seen; view elements left unseen
// when the 32-bit byte offsets run out are Overflow. The errors of the
// element order surface at the first stored element.
SpanResult walk_every_stored_element(const LowShard& shard, const ShardView& view) {
  if (const auto valid = storage::validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::vector<std::uint32_t> widths = widths_of(shard.extents);
  const std::vector<std::uint32_t> view_widths = widths_of(view.extents);
  std::uint64_t shard_elements = 1;
  for (const std::uint32_t width : widths) {
    if (__builtin_mul_overflow(shard_elements, std::uint64_t{width}, &shard_elements)) {
      return std::unexpected(StorageError::Overflow{});
    }
  }
  std::uint64_t view_elements = 1;
  for (const std::uint32_t width : view_widths) view_elements *= width;
  const auto bytes = static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
  const std::uint64_t addressable = std::min<std::uint64_t>(shard_elements, std::uint64_t{U32_MAX} / bytes + 1);

  Spans spans;
  std::uint64_t seen = 0;
  for (std::uint64_t index = 0; index < addressable; ++index) {
    const auto coordinates = storage::physical_coordinates(shard, widths, index);
    if (!coordinates) return std::unexpected(coordinates.error());
    bool inside = true;
    for (std::size_t axis = 0; axis < widths.size(); ++axis) {
      const std::uint64_t begin = view.extents[axis].start - shard.extents[axis].start;
      inside = inside && (*coordinates)[axis] >= begin && (*coordinates)[axis] < begin + view_widths[axis];
    }
    if (inside) {
      const auto offset = static_cast<std::uint32_t>(index * bytes);
      if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == offset) {
        if (__builtin_add_overflow(spans.back().bytes, bytes, &spans.back().bytes)) {
          return std::unexpected(StorageError::Overflow{});
        }
      } else {
        spans.push_back({offset, bytes});
      }
      ++seen;
    }
    if (seen == view_elements) return spans;
  }
  if (seen != view_elements) return std::unexpected(StorageError::Overflow{});
  return spans;
}

TEST(IndexMaps, ABoxWithAnEmptyAxisHasNoCoordinates) {
  const struct {
    const char* name;
    ElementOrder order;
    std::vector<std::uint32_t> widths;
  } cases[] = {
      {"row-major, the product passes 64 bits before the zero", ElementOrder::RowMajor(),
       {U32_MAX, U32_MAX, U32_MAX, 0}},
      {"row-major, zero first", ElementOrder::RowMajor(), {0, U32_MAX, U32_MAX, U32_MAX}},
      {"engine batch axes pass 64 bits before the zero", ElementOrder::Engine(EngineOrder::Right()),
       {U32_MAX, U32_MAX, U32_MAX, 0, 16, 16}},
      {"engine matrix without rows", ElementOrder::Engine(EngineOrder::Left()), {U32_MAX, U32_MAX, U32_MAX, 0, 16}},
      {"one empty axis", ElementOrder::RowMajor(), {0}},
  };
  for (const auto& c : cases) {
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < c.widths.size(); ++axis) {
      extents.push_back({static_cast<std::uint16_t>(axis), 0, c.widths[axis], c.widths[axis]});
    }
    const LowShard shard = make_shard(Precision::F16(), one_tile(c.order), extents);
    for (const std::uint64_t physical : {std::uint64_t{0}, std::uint64_t{5}}) {
      EXPECT_EQ(outcome(storage::physical_coordinates(shard, c.widths, physical)), "Err(InvalidView)") << c.name;
    }
  }
}

// Random shards of every element order and precision, with padding, offset
// starts and occasional shapes the order rejects; random views of them,
// empty axes included.
TEST(ViewByteSpans, AgreeWithAWalkOverEveryStoredElement) {
  const std::vector<ElementOrder> orders{
      ElementOrder::RowMajor(),
      ElementOrder::Engine(EngineOrder::Left()),
      ElementOrder::Engine(EngineOrder::TransposedLeft()),
      ElementOrder::Engine(EngineOrder::Right()),
      ElementOrder::Engine(EngineOrder::TransposedRight()),
      ElementOrder::Engine(EngineOrder::RightBlocked(32)),
      ElementOrder::Engine(EngineOrder::TransposedRightBlocked(32)),
      ElementOrder::Engine(EngineOrder::RightBlocked(64)),
      ElementOrder::Engine(EngineOrder::TransposedRightBlocked(16)),
      ElementOrder::Engine(EngineOrder::Output()),
      ElementOrder::Engine(EngineOrder::TransposedOutput()),
  };
  const std::vector<Precision> precisions{Precision::F8F143(1), Precision::F16(), Precision::F32()};
  // Matrix sides: mostly ones every order accepts, some that some orders reject.
  const std::vector<std::uint32_t> sides{32, 64, 96, 32, 64, 96, 32, 64, 96, 32, 64, 96, 16, 48, 24, 1};
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("spans"));

  for (std::uint32_t case_number = 0; case_number < 400; ++case_number) {
    const ElementOrder order = orders[case_number % orders.size()];
    const Precision precision = precisions[rng.range<std::size_t>(0, precisions.size())];
    const std::size_t batch_axes = rng.inclusive<std::size_t>(0, 2);
    std::vector<std::uint32_t> widths;
    for (std::size_t axis = 0; axis < batch_axes; ++axis) {
      widths.push_back(rng.range<std::uint32_t>(0, 10) == 0 ? 0 : rng.inclusive<std::uint32_t>(1, 3));
    }
    if (order.is_row_major()) {
      for (int axis = 0; axis < 2; ++axis) widths.push_back(rng.inclusive<std::uint32_t>(1, 40));
    } else if (rng.range<std::uint32_t>(0, 20) == 0) {
      widths = {sides[rng.range<std::size_t>(0, sides.size())]};  // too few axes for a matrix
    } else {
      for (int axis = 0; axis < 2; ++axis) widths.push_back(sides[rng.range<std::size_t>(0, sides.size())]);
    }

    std::vector<ShardExtent> shard_extents;
    std::vector<ShardExtent> view_extents;
    for (std::size_t axis = 0; axis < widths.size(); ++axis) {
      const std::uint32_t start = rng.inclusive<std::uint32_t>(0, 5);
      const std::uint32_t end = start + widths[axis];
      const auto id = static_cast<std::uint16_t>(axis);
      shard_extents.push_back({id, start, rng.inclusive(start, end), end});
      if (rng.range<std::uint32_t>(0, 6) == 0) {
        view_extents.push_back(shard_extents.back());
        continue;
      }
      if (widths[axis] == 0 || rng.range<std::uint32_t>(0, 20) == 0) {
        const std::uint32_t at = rng.inclusive(start, end);  // an empty view axis
        view_extents.push_back({id, at, at, at});
        continue;
      }
      // Mostly a few elements per axis, sometimes many.
      const std::uint32_t view_start = rng.range(start, end);
      const std::uint32_t view_end = rng.range<std::uint32_t>(0, 4) == 0
                                         ? rng.inclusive(view_start + 1, end)
                                         : rng.inclusive(view_start + 1, std::min(end, view_start + 4));
      view_extents.push_back({id, view_start, rng.inclusive(view_start, view_end), view_end});
    }
    const LowShard shard = make_shard(precision, one_tile(order), shard_extents);
    const ShardView view{shard.id, view_extents};

    const std::string label = "random case " + std::to_string(case_number) + ": " +
                              pavo_support::debug_text(shard) + " " + pavo_support::debug_text(view);
    if (view_extents == shard_extents) {
      // The whole shard is one span whatever its order.
      const auto bytes = storage::shard_storage_bytes(shard);
      ASSERT_TRUE(bytes.has_value()) << label;
      EXPECT_EQ(outcome(storage::view_byte_spans(shard, view)), outcome(SpanResult(Spans{{0, *bytes}}))) << label;
    } else {
      EXPECT_EQ(outcome(storage::view_byte_spans(shard, view)), outcome(walk_every_stored_element(shard, view)))
          << label;
    }
  }
}

// Views with lines longer than the pieces of 4,096 elements that the walk
// sorts at once, and with more than the 16,384 runs it collects before it
// first joins them: the same spans as the walk over every stored element.
TEST(ViewByteSpans, LongLinesAndManyRunsAgreeWithTheWalk) {
  const struct {
    const char* name;
    Precision precision;
    EngineOrder role;
    std::vector<std::uint32_t> widths;
    std::vector<ShardExtent> view;
  } cases[] = {
      {"one row of an output matrix in four pieces", Precision::F32(), EngineOrder::Output(), {1, 16'384},
       {{0, 0, 1, 1}, {1, 5, 16'000, 16'000}}},
      {"right lines run down the rows, in pieces", Precision::F8F143(1), EngineOrder::Right(), {8'192, 16},
       {{0, 3, 8'000, 8'000}, {1, 1, 16, 16}}},
      {"16,800 runs of two elements that never touch", Precision::F32(), EngineOrder::Output(), {4'200, 16},
       {{0, 0, 4'200, 4'200}, {1, 0, 8, 8}}},
      {"16,400 runs that all join, the whole box with another logical end", Precision::F32(), EngineOrder::Left(),
       {16'400, 8}, {{0, 0, 16'400, 16'400}, {1, 0, 5, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < c.widths.size(); ++axis) {
      extents.push_back({static_cast<std::uint16_t>(axis), 0, c.widths[axis], c.widths[axis]});
    }
    const LowShard shard = make_shard(c.precision, one_tile(ElementOrder::Engine(c.role)), extents);
    const ShardView view{shard.id, c.view};
    const SpanResult expected = walk_every_stored_element(shard, view);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(outcome(storage::view_byte_spans(shard, view)), outcome(expected));
  }
}

// The walk reads a line's storage indices an aligned segment at a time (a
// micro dimension, or a group of 16 output columns), from the index map at the
// segment's two ends. Views that start and end inside segments, on a shard
// that starts away from zero with padded axes and a batch axis, for every role
// and precision (rejected block shapes included): the same spans or error as
// the walk over every stored element.
TEST(ViewByteSpans, LinesReadASegmentAtATimeAgreeWithTheWalk) {
  const std::vector<EngineOrder> roles{
      EngineOrder::Left(),          EngineOrder::TransposedLeft(),
      EngineOrder::Right(),         EngineOrder::TransposedRight(),
      EngineOrder::RightBlocked(32), EngineOrder::TransposedRightBlocked(32),
      EngineOrder::RightBlocked(64), EngineOrder::TransposedRightBlocked(16),
      EngineOrder::Output(),        EngineOrder::TransposedOutput(),
  };
  // A batch of 2, then 128 x 64 stored from (3, 5) on with padding past the logical ends.
  const std::vector<ShardExtent> extents{{0, 0, 2, 2}, {1, 3, 120, 131}, {2, 5, 60, 69}};
  const struct {
    const char* name;
    std::vector<ShardExtent> view;
  } views[] = {
      {"both matrix axes start and end inside segments", {{0, 1, 2, 2}, {1, 6, 100, 114}, {2, 8, 50, 62}}},
      {"every line whole, one batch", {{0, 0, 1, 1}, {1, 3, 131, 131}, {2, 5, 69, 69}}},
      {"two elements across a segment boundary on each axis", {{0, 0, 2, 2}, {1, 9, 11, 11}, {2, 20, 22, 22}}},
      {"one element per line", {{0, 0, 2, 2}, {1, 40, 41, 41}, {2, 7, 8, 8}}},
  };
  for (const EngineOrder role : roles) {
    for (const Precision precision : {Precision::F8F143(1), Precision::F16(), Precision::F32()}) {
      const LowShard shard = make_shard(precision, one_tile(ElementOrder::Engine(role)), extents);
      for (const auto& v : views) {
        const ShardView view{shard.id, v.view};
        EXPECT_EQ(outcome(storage::view_byte_spans(shard, view)), outcome(walk_every_stored_element(shard, view)))
            << v.name << ": " << pavo_support::debug_text(shard);
      }
    }
  }
}

// A one-element view of a 640 KB matrix-engine shard: its spans match the
// walk, and finding them costs a small fraction of the walk over the shard's
// stored elements (the element is stored last, so the walk visits them all).
TEST(ViewByteSpans, OneElementOfALargeEngineShardCostsOneElement) {
  for (const EngineOrder role : {EngineOrder::Left(), EngineOrder::Right(), EngineOrder::Output()}) {
    const std::vector<ShardExtent> extents{{0, 0, 640, 640}, {1, 0, 512, 512}};
    const LowShard shard = make_shard(Precision::F16(), one_tile(ElementOrder::Engine(role)), extents);
    ASSERT_EQ(storage::shard_storage_bytes(shard), 640u * 1024);
    const std::vector<std::uint32_t> widths = widths_of(extents);
    const auto last = storage::physical_coordinates(shard, widths, 640u * 512 - 1);
    ASSERT_TRUE(last.has_value());
    const ShardView view{shard.id,
                         {{0, (*last)[0], (*last)[0] + 1, (*last)[0] + 1}, {1, (*last)[1], (*last)[1] + 1, (*last)[1] + 1}}};

    using Clock = std::chrono::steady_clock;
    const Clock::time_point walk_start = Clock::now();
    const SpanResult walked = walk_every_stored_element(shard, view);
    const Clock::duration walk_time = Clock::now() - walk_start;
    ASSERT_EQ(outcome(walked), outcome(SpanResult(Spans{{640u * 1024 - 2, 2}})));

    Clock::duration best = Clock::duration::max();
    for (int attempt = 0; attempt < 10; ++attempt) {
      const Clock::time_point start = Clock::now();
      const SpanResult spans = storage::view_byte_spans(shard, view);
      best = std::min(best, Clock::now() - start);
      ASSERT_EQ(outcome(spans), outcome(walked)) << pavo_support::debug_text(role);
    }
    EXPECT_LT(best * 50, walk_time) << pavo_support::debug_text(role) << ": "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(best).count()
                                    << " us against a walk of "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(walk_time).count()
                                    << " us";
  }
}

}  // namespace
