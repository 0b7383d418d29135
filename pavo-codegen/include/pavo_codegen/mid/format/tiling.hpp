#pragma once
// How a tensor is divided over a group of tiles: axis references, axis
// tilings, tensor tilings with their tile numbering, and the layout error
// that reports why a tiling does not apply to a shape.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_support/format.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/small_vector.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::mid {

class LayoutError;

// Reference to one axis of a tensor: counted from the outermost axis starting
// at 0, or from the innermost starting at 1 (FromEnd(1) is the last axis).
class TensorAxis {
 public:
  enum class Kind : std::uint8_t { FromStart, FromEnd };

  [[nodiscard]] static constexpr TensorAxis FromStart(std::uint16_t index) noexcept {
    return TensorAxis(Kind::FromStart, index);
  }
  [[nodiscard]] static constexpr TensorAxis FromEnd(std::uint16_t index) noexcept {
    return TensorAxis(Kind::FromEnd, index);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The index as written, in the variant's own counting.
  [[nodiscard]] constexpr std::uint16_t index() const noexcept { return index_; }

  // The axis position in a tensor of `rank` axes, or AxisOutOfRange.
  [[nodiscard]] std::expected<std::size_t, LayoutError> resolve(std::size_t rank) const;

  friend constexpr bool operator==(TensorAxis, TensorAxis) = default;
  friend constexpr std::strong_ordering operator<=>(TensorAxis, TensorAxis) = default;

  // FromStart(0), FromEnd(2)
  void write_debug(std::string& out) const;

 private:
  constexpr TensorAxis(Kind kind, std::uint16_t index) noexcept : kind_(kind), index_(index) {}

  Kind kind_;
  std::uint16_t index_;
};

// What to do with an extent that is not a whole number of blocks.
enum class Padding : std::uint8_t {
  Reject = 0,  // the extent must be a multiple of the block size
  Zero = 1,    // round the extent up to whole blocks; the added elements are zeros
};

void write_debug(std::string& out, Padding padding);

// Why a layout does not apply to a shape.
class LayoutError {
 public:
  struct EmptyTileGroup {
    friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  struct EmptyAxisTiling {
    friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
  };
  struct TileCountOverflow {
    friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
  };
  struct AxisOutOfRange {
    TensorAxis axis;
    std::size_t rank;
    PAVO_RECORD(AxisOutOfRange, axis, rank)
  };
  struct DuplicateAxis {
    std::size_t axis;  // resolved index
    friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
  };
  struct IndivisibleAxis {
    std::size_t axis;  // resolved index
    std::uint32_t extent;
    std::uint32_t block_size;
    PAVO_RECORD(IndivisibleAxis, axis, extent, block_size)
  };
  struct ExtentOverflow {
    std::size_t axis;  // resolved index
    friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
  };
  struct TileCountMismatch {
    std::uint16_t declared;
    std::uint32_t implied;
    PAVO_RECORD(TileCountMismatch, declared, implied)
  };
  struct InvalidTileMapping {
    friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
  };

  // Implicit from any one of the variants, so `return LayoutError::DuplicateAxis{1};` reads naturally.
  PAVO_SUM_TYPE(LayoutError, EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange, DuplicateAxis,
                IndivisibleAxis, ExtentOverflow, TileCountMismatch, InvalidTileMapping)

  friend bool operator==(const LayoutError&, const LayoutError&) = default;

  // The fixed display text, e.g. "axis FromStart(2) is outside rank 2".
  void write_display(std::string& out) const;
  // The structural text, e.g. IndivisibleAxis { axis: 0, extent: 100, block_size: 64 }.
  void write_debug(std::string& out) const;
};

// How one axis is divided over the tile group. Without a tile stride the
// stride follows from the axis tiling's position (see TensorTiling::axis_strides).
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions;
  std::uint32_t block_size;  // parts hold whole blocks; padding rounds up to whole blocks
  Padding padding;
  std::optional<std::uint16_t> tile_stride;

  constexpr AxisTiling(TensorAxis tiled_axis, std::uint16_t partition_count, std::uint32_t block_elements,
                       Padding padding_policy, std::optional<std::uint16_t> stride = std::nullopt) noexcept
      : axis(tiled_axis),
        partitions(partition_count),
        block_size(block_elements),
        padding(padding_policy),
        tile_stride(stride) {}

  // The same axis tiling with an explicit tile stride.
  [[nodiscard]] constexpr AxisTiling with_tile_stride(std::uint16_t stride) const noexcept {
    AxisTiling copy = *this;
    copy.tile_stride = stride;
    return copy;
  }

  PAVO_RECORD(AxisTiling, axis, partitions, block_size, padding, tile_stride)
  // Axis, partitions, block size, padding, then tile stride (absent first).
  friend constexpr std::strong_ordering operator<=>(const AxisTiling&, const AxisTiling&) = default;
};

// The spread of a tensor over a group of tiles numbered 0 to tile_count - 1.
// On an axis tiling with p partitions and stride s, tile t holds part
// (t / s) mod p; tiles whose parts agree on every axis tiling hold the same
// piece, and a valid tiling has exactly `replicas` tiles per combination.
struct TensorTiling {
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 0;
  // Untiled axes are held whole by every tile. Up to three axis tilings are
  // held inline, so copying a tiling rarely allocates.
  pavo_support::SmallVector<AxisTiling, 3> axes;

  // No tiled axis: every one of `tile_count` tiles holds the whole tensor.
  [[nodiscard]] static TensorTiling replicated(std::uint16_t tile_count);
  // One axis split into `tile_count` parts of blocks of 1, one replica.
  [[nodiscard]] static TensorTiling sharded(TensorAxis axis, std::uint16_t tile_count);

  // One tile stride per axis tiling, in order: the explicit stride, else the
  // running product of the replicas and the partitions of the axis tilings
  // before it. Fails with TileCountOverflow when that product passes 32 bits
  // and with EmptyAxisTiling for a zero stride.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  PAVO_RECORD(TensorTiling, tile_count, replicas, axes)
  // Tile count, replicas, then the axis tilings lexicographically.
  friend std::strong_ordering operator<=>(const TensorTiling&, const TensorTiling&) = default;
};

// The fast test that the tiled axes (those with more than one partition) form
// one mixed-radix tile numbering whose lowest digit starts at a divisor of the
// replica count, which guarantees every combination of parts is held by
// exactly `replicas` tiles. Assumes tile_count = replicas x the partitions.
// False is not an error: it only means the mapping must be checked tile by tile.
[[nodiscard]] bool has_regular_tile_mapping(const TensorTiling& tiling,
                                            std::span<const std::uint32_t> strides);

// Inline: every shard-size estimate resolves the axes of its layout.
inline std::expected<std::size_t, LayoutError> TensorAxis::resolve(std::size_t rank) const {
  switch (kind_) {
    case Kind::FromStart:
      if (index_ < rank) return std::size_t{index_};
      break;
    case Kind::FromEnd:
      if (index_ >= 1 && index_ <= rank) return rank - index_;
      break;
  }
  return std::unexpected(LayoutError::AxisOutOfRange{*this, rank});
}

}  // namespace pavo_codegen::mid

template <>
struct std::hash<pavo_codegen::mid::TensorAxis> {
  std::size_t operator()(pavo_codegen::mid::TensorAxis axis) const noexcept;
};

PAVO_STD_HASH(pavo_codegen::mid::AxisTiling)

PAVO_STD_HASH(pavo_codegen::mid::TensorTiling)
