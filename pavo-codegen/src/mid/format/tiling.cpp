/*
 * This code writes debug and display text for tensor axes, padding and layout errors, and it
 * derives and checks the tile strides of a TensorTiling. axis_strides gives one stride per axis
 * tiling. By default the strides follow a mixed-radix numbering in which replicas are the fastest
 * digit, then each axis in declaration order. has_regular_tile_mapping takes those strides, one
 * per axis tiling in the same order. It checks that the axes with more than one partition form a
 * gap-free numbering above a base stride that divides the replica count. TensorAxis hashes by kind
 * and then index.
 */
#include "pavo_codegen/mid/format/tiling.hpp"

#include <algorithm>

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::mid {

// ---- TensorAxis ---------------------------------------------------------------

void TensorAxis::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, kind_ == Kind::FromStart ? "FromStart" : "FromEnd", index_);
}

void write_debug(std::string& out, Padding padding) {
  out += padding == Padding::Reject ? "Reject" : "Zero";
}

// ---- LayoutError --------------------------------------------------------------

namespace {

// Merges the lambdas below into one callable so std::visit picks a handler by alternative type. An
// alternative with no handler fails to compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

void LayoutError::write_display(std::string& out) const {
  using pavo_support::format_text;
  // Each handler returns a whole message, and the message is appended to out in one step.
  out += std::visit(
      Overloaded{
          [](const EmptyTileGroup&) { return std::string("layout has an empty tile group"); },
          [](const EmptyAxisTiling&) {
            return std::string("axis tiling must have nonzero partitions and block size");
          },
          [](const TileCountOverflow&) { return std::string("tile count calculation overflowed"); },
          [](const AxisOutOfRange& e) { return format_text("axis {:?} is outside rank {}", e.axis, e.rank); },
          [](const DuplicateAxis& e) { return format_text("axis {} is tiled more than once", e.axis); },
          [](const IndivisibleAxis& e) {
            return format_text("axis {} extent {} is not divisible by block size {}", e.axis, e.extent,
                               e.block_size);
          },
          [](const ExtentOverflow& e) { return format_text("padded extent for axis {} overflowed", e.axis); },
          [](const TileCountMismatch& e) {
            return format_text("layout declares {} tiles but its tiling implies {}", e.declared, e.implied);
          },
          [](const InvalidTileMapping&) {
            return std::string("tile strides do not form the declared partition and replica mapping");
          },
      },
      value_);
}

void LayoutError::write_debug(std::string& out) const {
  using pavo_support::write_debug_tuple1;
  using pavo_support::write_debug_value;
  // Alternatives without fields print only their name. DuplicateAxis and ExtentOverflow print as a
  // named one-field tuple, and the rest go to write_debug_value.
  std::visit(Overloaded{
                 [&](const EmptyTileGroup&) { out += "EmptyTileGroup"; },
                 [&](const EmptyAxisTiling&) { out += "EmptyAxisTiling"; },
                 [&](const TileCountOverflow&) { out += "TileCountOverflow"; },
                 [&](const AxisOutOfRange& e) { write_debug_value(out, e); },
                 [&](const DuplicateAxis& e) { write_debug_tuple1(out, "DuplicateAxis", e.axis); },
                 [&](const IndivisibleAxis& e) { write_debug_value(out, e); },
                 [&](const ExtentOverflow& e) { write_debug_tuple1(out, "ExtentOverflow", e.axis); },
                 [&](const TileCountMismatch& e) { write_debug_value(out, e); },
                 [&](const InvalidTileMapping&) { out += "InvalidTileMapping"; },
             },
             value_);
}

// ---- AxisTiling and TensorTiling --------------------------------------------------

TensorTiling TensorTiling::replicated(std::uint16_t tile_count) {
  // The second field is the replica count, so every tile holds a copy and no axis is split.
  return TensorTiling{tile_count, tile_count, {}};
}

TensorTiling TensorTiling::sharded(TensorAxis axis, std::uint16_t tile_count) {
  // A single replica with one axis tiling over tile_count, so axis_strides gives this axis the
  // default stride 1.
  return TensorTiling{tile_count, 1, {AxisTiling(axis, tile_count, 1, Padding::Reject)}};
}

std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  // The running product starts at the replica count, so replicas vary fastest. Example: replicas 2
  // with partitions 3 then 4 give default strides 2 and 6, and running ends at 24.
  std::uint32_t running = replicas;
  for (const AxisTiling& axis_tiling : axes) {
    // An explicit tile_stride replaces only this axis's stride. running still grows by partitions,
    // so the defaults of later axes do not move.
    const std::uint32_t stride = axis_tiling.tile_stride ? std::uint32_t{*axis_tiling.tile_stride} : running;
    const auto next = pavo_support::checked_mul<std::uint32_t>(running, axis_tiling.partitions);
    // The product is checked even when the stride is explicit, so a total tile count that
    // overflows is reported before a zero stride is.
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    running = *next;
    // A zero stride comes from an explicit zero, from zero replicas, or from an earlier axis with
    // zero partitions that left running at 0.
    if (stride == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(stride);
  }
  return strides;
}

bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  // Strides must pair up one to one with the axis tilings, as axis_strides produces them. A size
  // mismatch is rejected rather than read out of range.
  if (strides.size() != tiling.axes.size()) return false;

  // One digit (stride, partitions) per axis tiling that actually divides its axis.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> digits;
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    // Axes with at most one partition give every tile the same index, so they add no digit and
    // their stride is ignored.
    if (tiling.axes[i].partitions > 1) digits.emplace_back(strides[i], tiling.axes[i].partitions);
  }
  // Sorting by stride, then partitions, puts the fastest-varying digit first whatever the
  // declaration order.
  std::sort(digits.begin(), digits.end());
  if (digits.empty()) return true;

  const std::uint32_t base = digits.front().first;
  // The fastest digit must fit whole replica groups. Example: replicas 4 with base 2 passes, but
  // base 3 fails.
  if (base == 0 || tiling.replicas % base != 0) return false;
  std::uint32_t expected = base;
  // Each stride must equal the product of the previous stride and its partitions. Example: (2, 3)
  // then (6, 4) passes, while (2, 3) then (8, 4) leaves a gap and fails. Two axes with the same
  // stride also fail, and so does an overflowing product.
  for (const auto& [stride, partitions] : digits) {
    if (stride != expected) return false;
    const auto next = pavo_support::checked_mul<std::uint32_t>(expected, partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

}  // namespace pavo_codegen::mid

std::size_t std::hash<pavo_codegen::mid::TensorAxis>::operator()(pavo_codegen::mid::TensorAxis axis) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, axis.kind());
  pavo_support::hash_combine(seed, axis.index());
  return seed;
}
