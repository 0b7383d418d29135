// Unit tests of the low-level shard records: their structural texts and the
// orders that key the later stages' maps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/format/tiling.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/record.hpp"

namespace {

using namespace pavo_codegen;
using low::LowShardId;
using low::ShardDefinition;
using low::ShardExtent;
using low::ShardView;
using pavo_support::debug_text;

// Each pair couples a definition with its expected text. Variants with a payload print it in
// parentheses after the variant name; variants without one print the bare name.
TEST(ShardRecords, StructuralTexts) {
  const std::vector<std::pair<ShardDefinition, std::string>> definitions{
      {ShardDefinition::Value{mid::MidValueId::from_index(7)}, "Value(MidValueId(7))"},
      {ShardDefinition::ExchangeStaging{}, "ExchangeStaging"},
      {ShardDefinition::LocalCopy{LowShardId::from_index(2)}, "LocalCopy(LowShardId(2))"},
      {ShardDefinition::Staging{}, "Staging"},
      {ShardDefinition::Alias{LowShardId::from_index(3)}, "Alias(LowShardId(3))"},
      {ShardDefinition::WritableAlias{LowShardId::from_index(4)}, "WritableAlias(LowShardId(4))"},
      {ShardDefinition::Unmaterialized{}, "Unmaterialized"},
  };
  // A structured binding over the pairs checks every variant of the table in a single loop.
  for (const auto& [definition, text] : definitions) EXPECT_EQ(debug_text(definition), text);

  // The fields are axis, start, logical_end and physical_end, in that order, as the expected text
  // shows. Here the logical end (3) and physical end (4) differ, so the two ends stay distinct
  // fields.
  const ShardExtent extent{1, 0, 3, 4};
  EXPECT_EQ(debug_text(extent), "ShardExtent { axis: 1, start: 0, logical_end: 3, physical_end: 4 }");
  // A view prints its extents as a bracketed list of the nested extent texts.
  EXPECT_EQ(debug_text(ShardView{LowShardId::from_index(5), {extent}}),
            "ShardView { shard: LowShardId(5), extents: [ShardExtent { axis: 1, start: 0, logical_end: 3, "
            "physical_end: 4 }] }");

  // The shard is built from id, tile, tensor type, extents and definition, in the order its text
  // lists them. Only the prefix and suffix are checked here, because the tensor type in the middle
  // is pinned whole in the next test.
  const low::LowShard shard{LowShardId::from_index(0), 3,
                            mid::TensorType({4}, mid::Precision::F16(),
                                            mid::Layout::row_major(mid::TensorTiling::replicated(1))),
                            {ShardExtent{0, 0, 4, 4}}, ShardDefinition::Staging{}};
  const std::string text = debug_text(shard);
  // Streaming `text` into the assertion prints the whole rendering when the check fails.
  EXPECT_TRUE(text.starts_with("LowShard { id: LowShardId(0), tile: 3, tensor_type: TensorType {")) << text;
  EXPECT_TRUE(text.ends_with(
      "extents: [ShardExtent { axis: 0, start: 0, logical_end: 4, physical_end: 4 }], definition: Staging }"))
      << text;
}

// The whole text of a shard, pinned character for character.
TEST(ShardRecords, ShardTextIsPinned) {
  // This shard has F8 precision with scale exponent -4 and the engine_left(64, 4) layout. The
  // expected text shows the tiling this layout carries: four partitions on the axis second from
  // the end with Reject padding, and blocks of 64 on the last axis with Zero padding.
  const low::LowShard shard{LowShardId::from_index(6), 2,
                            mid::TensorType({8, 100}, mid::Precision::F8F143(-4), mid::Layout::engine_left(64, 4)),
                            {ShardExtent{0, 2, 4, 4}, ShardExtent{1, 0, 100, 128}},
                            ShardDefinition::WritableAlias{LowShardId::from_index(1)}};
  // The comparison covers the full string, so any change to a field name, field order or nested
  // format in these records fails it.
  EXPECT_EQ(debug_text(shard),
            "LowShard { id: LowShardId(6), tile: 2, tensor_type: TensorType { shape: TensorShape([8, 100]), format: "
            "TensorFormat { precision: F8F143 { scale_exponent: -4 }, layout: Layout { order: Engine(Left), tiling: "
            "TensorTiling { tile_count: 4, replicas: 1, axes: [AxisTiling { axis: FromEnd(2), partitions: 4, "
            "block_size: 1, padding: Reject, tile_stride: None }, AxisTiling { axis: FromEnd(1), partitions: 1, "
            "block_size: 64, padding: Zero, tile_stride: None }] }, memory_class: Pavo21Standard } } }, extents: "
            "[ShardExtent { axis: 0, start: 2, logical_end: 4, physical_end: 4 }, ShardExtent { axis: 1, start: 0, "
            "logical_end: 100, physical_end: 128 }], definition: WritableAlias(LowShardId(1)) }");

  // Equal views hash equal.
  const ShardView view{LowShardId::from_index(6), shard.extents};
  // A view built from the literal id and one built from `shard.id` hash the same. The hash
  // therefore follows the view's contents.
  EXPECT_EQ(pavo_support::hash_value(view), pavo_support::hash_value(ShardView{shard.id, shard.extents}));
  // For a tensor type, pavo_support::hash_value gives the same value as the std::hash
  // specialization.
  EXPECT_EQ(pavo_support::hash_value(shard.tensor_type), std::hash<mid::TensorType>{}(shard.tensor_type));
}

// Each group checks an order that compares fields one after another in declaration order; the
// first field that differs decides.
TEST(ShardRecords, OrdersFollowDeclarationOrder) {
  // Extents: axis, then start, logical end, physical end.
  EXPECT_LT((ShardExtent{0, 9, 9, 9}), (ShardExtent{1, 0, 0, 0}));
  // The axes are equal, so start (1 < 2) decides, even though both ends of the left extent are
  // larger.
  EXPECT_LT((ShardExtent{0, 1, 5, 9}), (ShardExtent{0, 2, 2, 2}));
  // Axis and start are equal, so logical end (2 < 3) decides, ahead of a physical end of 9 against
  // 3.
  EXPECT_LT((ShardExtent{0, 1, 2, 9}), (ShardExtent{0, 1, 3, 3}));
  // Only the physical end differs here, so it is the last field that can decide.
  EXPECT_LT((ShardExtent{0, 1, 2, 3}), (ShardExtent{0, 1, 2, 4}));

  // Views: shard first, then the extents lexicographically (a prefix first).
  const ShardExtent a{0, 0, 4, 4};
  // `b` differs from `a` only in start (1 against 0), so `a` < `b`.
  const ShardExtent b{0, 1, 4, 4};
  // Shard id 0 < 1 decides before the extents are compared, although {b, b} would sort after {a}.
  EXPECT_LT((ShardView{LowShardId::from_index(0), {b, b}}), (ShardView{LowShardId::from_index(1), {a}}));
  // {a} is a proper prefix of {a, a}, so it sorts first.
  EXPECT_LT((ShardView{LowShardId::from_index(1), {a}}), (ShardView{LowShardId::from_index(1), {a, a}}));
  // The first elements decide (a < b), so the longer list {a, b} still sorts before {b}.
  EXPECT_LT((ShardView{LowShardId::from_index(1), {a, b}}), (ShardView{LowShardId::from_index(1), {b}}));

  // Definitions: by variant in declaration order, then by payload.
  const std::vector<ShardDefinition> ascending{
      ShardDefinition::Value{mid::MidValueId::from_index(1)},
      ShardDefinition::Value{mid::MidValueId::from_index(2)},
      ShardDefinition::ExchangeStaging{},
      ShardDefinition::LocalCopy{LowShardId::from_index(9)},
      ShardDefinition::Staging{},
      ShardDefinition::Alias{LowShardId::from_index(0)},
      ShardDefinition::WritableAlias{LowShardId::from_index(0)},
      ShardDefinition::Unmaterialized{},
  };
  // Each adjacent pair must ascend. The two Values order by MidValueId (1 < 2). Across variants
  // the payload has no say: LocalCopy with id 9 still precedes Staging, and Alias and
  // WritableAlias, both targeting id 0, follow the variant order.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << debug_text(ascending[i - 1]) << " < " << debug_text(ascending[i]);
  }
  // Equality includes the variant, so Alias and WritableAlias of the same target are different
  // definitions.
  EXPECT_NE(ShardDefinition(ShardDefinition::Alias{LowShardId::from_index(1)}),
            ShardDefinition(ShardDefinition::WritableAlias{LowShardId::from_index(1)}));
}

// from_index round-trips through index(). Ids order by index, print as MidValueId(n), and equal
// indices hash equal.
TEST(MidValueId, IndexOrderAndText) {
  const auto id = mid::MidValueId::from_index(5);
  EXPECT_EQ(id.index(), 5u);
  EXPECT_LT(mid::MidValueId::from_index(4), id);
  EXPECT_EQ(debug_text(id), "MidValueId(5)");
  EXPECT_EQ(std::hash<mid::MidValueId>{}(id), std::hash<mid::MidValueId>{}(mid::MidValueId::from_index(5)));
}

}  // namespace
