#pragma once
// The one reshaping that a consumer can perform while reading its input
// instead of materialising it: splitting the last axis into leading streams
// (the head split), and the mapping of a destination slice back to the source.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// Where one destination slice lies in the source.
struct DeferredSliceMapping {
  // One half-open (start, end) range per source axis, outermost first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> source_ranges;
  // For each axis of the destination panel, in order, the source axis its range comes from.
  std::vector<std::size_t> destination_source_axes;

  PAVO_RECORD(DeferredSliceMapping, source_ranges, destination_source_axes)
};

// SplitLastAxisIntoLeading { parts: P } views a source [B, R, P*C] as
// [B*P, R, C]: destination stream s holds batch s / P, all R rows and source
// columns from (s mod P)*C up to (s mod P + 1)*C.
class DeferredTransform {
 public:
  enum class Kind : std::uint8_t { SplitLastAxisIntoLeading };

  [[nodiscard]] static constexpr DeferredTransform SplitLastAxisIntoLeading(std::uint32_t parts) noexcept {
    return DeferredTransform(Kind::SplitLastAxisIntoLeading, parts);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr std::uint32_t parts() const noexcept { return parts_; }

  // Maps the destination slice `output` (stream, row and column ranges) of a
  // tensor of `output_shape` to the ranges it reads from a source of
  // `source_shape`. None unless both shapes have rank 3 and agree with the
  // split, the slice covers exactly one stream and lies within the output, and
  // no index arithmetic overflows. Row and column ranges pass through as
  // given (start <= end is not required).
  [[nodiscard]] std::optional<DeferredSliceMapping> map_slice(
      const graph::TensorShape& source_shape, const graph::TensorShape& output_shape,
      std::span<const std::pair<std::uint32_t, std::uint32_t>> output) const;

  friend constexpr bool operator==(DeferredTransform, DeferredTransform) = default;
  friend constexpr std::strong_ordering operator<=>(DeferredTransform, DeferredTransform) = default;

  // SplitLastAxisIntoLeading { parts: 4 }
  void write_debug(std::string& out) const;

 private:
  constexpr DeferredTransform(Kind kind, std::uint32_t parts) noexcept : kind_(kind), parts_(parts) {}

  Kind kind_;
  std::uint32_t parts_;
};

}  // namespace pavo_codegen::mid

template <>
struct std::hash<pavo_codegen::mid::DeferredTransform> {
  std::size_t operator()(pavo_codegen::mid::DeferredTransform transform) const noexcept;
};
