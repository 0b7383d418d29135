#pragma once
// The shard records of the low-level program: one tile's piece of a tensor,
// the per-axis box it stores, boxes inside it (views) and what backs it.

#include <compare>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

// The piece of one tensor axis that a shard or view covers, in whole-tensor
// element coordinates. start <= logical_end <= physical_end; the elements from
// logical_end to physical_end are block padding that is stored but holds no
// data. The stored width of the axis is physical_end - start.
struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;

  PAVO_RECORD(ShardExtent, axis, start, logical_end, physical_end)
  // Axis, start, logical end, then physical end.
  friend constexpr std::strong_ordering operator<=>(const ShardExtent&, const ShardExtent&) = default;
};

// A box inside one shard, in the shard's axis order.
struct ShardView {
  LowShardId shard;
  std::vector<ShardExtent> extents;

  PAVO_RECORD(ShardView, shard, extents)
  // Shard, then the extents lexicographically.
  friend std::strong_ordering operator<=>(const ShardView&, const ShardView&) = default;
};

// What backs a shard's storage.
class ShardDefinition {
 public:
  // A canonical piece of a mid-level value. Owns storage.
  struct Value {
    mid::MidValueId value;
    friend constexpr bool operator==(const Value&, const Value&) = default;
    friend constexpr std::strong_ordering operator<=>(const Value&, const Value&) = default;
  };
  // Receives data through an exchange phase. Owns storage.
  struct ExchangeStaging {
    friend constexpr bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
    friend constexpr std::strong_ordering operator<=>(const ExchangeStaging&, const ExchangeStaging&) = default;
  };
  // A same-tile copy of the named shard. Owns storage.
  struct LocalCopy {
    LowShardId source;
    friend constexpr bool operator==(const LocalCopy&, const LocalCopy&) = default;
    friend constexpr std::strong_ordering operator<=>(const LocalCopy&, const LocalCopy&) = default;
  };
  // A tile-local buffer written by kernels or local copies. Owns storage.
  struct Staging {
    friend constexpr bool operator==(const Staging&, const Staging&) = default;
    friend constexpr std::strong_ordering operator<=>(const Staging&, const Staging&) = default;
  };
  // Shares the storage of the named shard.
  struct Alias {
    LowShardId target;
    friend constexpr bool operator==(const Alias&, const Alias&) = default;
    friend constexpr std::strong_ordering operator<=>(const Alias&, const Alias&) = default;
  };
  // Shares the storage of the named shard and is written in place.
  struct WritableAlias {
    LowShardId target;
    friend constexpr bool operator==(const WritableAlias&, const WritableAlias&) = default;
    friend constexpr std::strong_ordering operator<=>(const WritableAlias&, const WritableAlias&) = default;
  };
  // Holds no data: its value is never stored in this layout.
  struct Unmaterialized {
    friend constexpr bool operator==(const Unmaterialized&, const Unmaterialized&) = default;
    friend constexpr std::strong_ordering operator<=>(const Unmaterialized&, const Unmaterialized&) = default;
  };

  // Implicit from any one of the variants: `ShardDefinition def = ShardDefinition::Staging{};`.
  PAVO_SUM_TYPE(ShardDefinition, Value, ExchangeStaging, LocalCopy, Staging, Alias, WritableAlias, Unmaterialized)

  friend bool operator==(const ShardDefinition&, const ShardDefinition&) = default;
  // By variant in declaration order, then by payload.
  friend std::strong_ordering operator<=>(const ShardDefinition&, const ShardDefinition&) = default;

  // Value(MidValueId(3)), ExchangeStaging, LocalCopy(LowShardId(2)), ...
  void write_debug(std::string& out) const;
};

// One tile's piece of a tensor. `tensor_type` is the whole tensor's type (its
// shape is not the shard's); `extents` hold exactly one box extent per tensor
// axis, outermost first.
struct LowShard {
  LowShardId id;
  std::uint16_t tile = 0;
  mid::TensorType tensor_type;
  std::vector<ShardExtent> extents;
  ShardDefinition definition;

  PAVO_RECORD(LowShard, id, tile, tensor_type, extents, definition)
  // Field by field in declaration order.
  friend std::strong_ordering operator<=>(const LowShard&, const LowShard&) = default;
};

}  // namespace pavo_codegen::low
