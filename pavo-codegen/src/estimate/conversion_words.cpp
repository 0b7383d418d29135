// Whether a rearrangement, a head split or a broadcast read sends only whole
// words between tiles.
//
// What it computes: the shard boxes of both layouts (padding included, as
// tile lowering cuts them), grouped by box with the positions holding each;
// then for every destination box the box of the source it reads (itself for
// a rearrangement, its stream's batch and head columns for a head split) and
// the source boxes that meet that, found axis
// by axis among the source's distinct ranges (which partition each axis), and
// for every such piece that some destination position receives from another
// position, the byte spans on both sides (first, for a head split whose
// orders agree, the spans of every piece in the destination, which decide
// whether it is staged); the first span off a word boundary
// or not a whole number of words answers no. A rearrangement that a matrix
// product gathers is checked a second time as the product gathers it: every
// slice of every destination box a buffer in the destination's layout that
// receives the pieces meeting it directly. A broadcast read is one piece
// per output box: the box it broadcasts from, out of the first input box
// (in position order) holding it, O(output positions x input positions x
// rank) at most. Cost otherwise: O(positions x rank) to
// cut and group, O(destination boxes x rank x log ranges) to find the pieces,
// plus the spans of each distinct travelling piece (a piece and its shard
// moved to the origin; at most its element count) once. Where some shard of
// either side is in a matrix-engine order whose index maps refuse it (a
// check of its last two widths per distinct box), every piece, travelling
// or not and at any precision, must also have byte spans on both sides
// (O(pieces) more); 4-byte elements answer once no box is refused, at once
// between row-major layouts. The order in which boxes are visited never
// reaches the answer.

#include "pavo_codegen/estimate/conversion_words.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/estimate/shard_geometry.hpp"
#include "pavo_codegen/low/program/head_split.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/engine_matrix.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::estimate {

namespace {

using Box = PieceWords::Box;

constexpr std::uint32_t WORD_BYTES = 4;

// The positions holding each distinct box, boxes in no particular order.
using BoxPositions = std::unordered_map<Box, std::vector<std::uint32_t>, pavo_support::RecordHash>;

BoxPositions group_by_box(std::vector<Box> boxes) {
  BoxPositions groups;
  for (std::size_t position = 0; position < boxes.size(); ++position) {
    groups[std::move(boxes[position])].push_back(static_cast<std::uint32_t>(position));
  }
  return groups;
}

// Per axis, the distinct nonempty ranges of the boxes, ascending. The ranges
// of one axis do not overlap, so their logical ends ascend too.
std::vector<std::vector<low::ShardExtent>> axis_ranges(const BoxPositions& groups, std::size_t rank) {
  std::vector<std::vector<low::ShardExtent>> ranges(rank);
  for (const auto& [box, positions] : groups) {
    for (std::size_t axis = 0; axis < rank; ++axis) {
      if (box[axis].start < box[axis].logical_end) ranges[axis].push_back(box[axis]);
    }
  }
  for (std::vector<low::ShardExtent>& axis : ranges) {
    std::ranges::sort(axis);
    const auto [first, last] = std::ranges::unique(axis);
    axis.erase(first, last);
  }
  return ranges;
}

}  // namespace

namespace detail {

std::optional<bool> row_major_whole_words(const low::LowShard& shard, const low::ShardView& view) {
  if (!shard.tensor_type.format.layout.order.is_row_major()) return std::nullopt;
  // Views storage refuses, and shards whose offsets may pass 32 bits, are
  // left to the walk, which reports them.
  if (!storage::validate_view(shard, view) || !storage::shard_storage_bytes(shard)) return std::nullopt;
  const std::size_t rank = view.extents.size();
  const std::uint64_t element_bytes = shard.tensor_type.format.precision.bytes();
  for (const low::ShardExtent& extent : view.extents) {
    if (extent.start == extent.physical_end) return true;  // no element, no span
  }
  // The innermost axis the view does not cover whole; the run it starts is
  // its width times the widths of the whole axes after it.
  std::size_t cut = rank;
  std::uint64_t run = 1;  // modulo 4, as everything below
  for (std::size_t axis = rank; axis-- > 0;) {
    const std::uint64_t shard_width = shard.extents[axis].physical_end - shard.extents[axis].start;
    const std::uint64_t width = view.extents[axis].physical_end - view.extents[axis].start;
    run = run * (width % WORD_BYTES) % WORD_BYTES;
    if (width < shard_width) {
      cut = axis;
      break;
    }
  }
  if (element_bytes * run % WORD_BYTES != 0) return false;
  if (cut == rank) return true;  // the whole shard: one span from offset 0
  // Runs start at sum over axes up to the cut of (begin + c) x stride, c below
  // the view's width on the axes before the cut and 0 on the cut itself. All
  // of them are word-aligned exactly when the first is and every stride of
  // an axis with more than one position is a whole number of words.
  std::uint64_t stride = 1;
  for (std::size_t axis = rank; axis-- > cut + 1;) {
    stride = stride * ((shard.extents[axis].physical_end - shard.extents[axis].start) % WORD_BYTES) % WORD_BYTES;
  }
  std::uint64_t first = 0;
  for (std::size_t axis = cut + 1; axis-- > 0;) {
    const std::uint64_t begin = view.extents[axis].start - shard.extents[axis].start;
    first = (first + begin % WORD_BYTES * stride) % WORD_BYTES;
    const std::uint64_t width = view.extents[axis].physical_end - view.extents[axis].start;
    if (axis < cut && width > 1 && element_bytes * stride % WORD_BYTES != 0) return false;
    stride = stride * ((shard.extents[axis].physical_end - shard.extents[axis].start) % WORD_BYTES) % WORD_BYTES;
  }
  return element_bytes * first % WORD_BYTES == 0;
}

}  // namespace detail

namespace {

// Whether the piece `box` of `shard` lies in whole, word-aligned spans, in
// row-major order when `logical` is set and in storage order otherwise. A
// view storage refuses counts as not whole. Row-major storage order is the
// view's own order, and its runs follow from the widths alone.
bool whole_words(const low::LowShard& shard, const Box& box, bool logical) {
  const low::ShardView view{shard.id, box};
  if (const auto known = detail::row_major_whole_words(shard, view)) return *known;
  const auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
  if (!spans) return false;
  return std::ranges::all_of(*spans, [](const storage::ByteSpan& span) {
    return span.offset % WORD_BYTES == 0 && span.bytes % WORD_BYTES == 0;
  });
}

// Calls `visit(source box, its positions, piece)` for every source box that
// meets `destination`, until `visit` returns false; returns false then.
template <typename Visit>
bool for_each_piece(const BoxPositions& sources, const std::vector<std::vector<low::ShardExtent>>& ranges,
                    const Box& destination, Visit&& visit) {
  const std::size_t rank = destination.size();
  // Per axis, the source ranges that meet the destination's range.
  std::vector<std::span<const low::ShardExtent>> meeting(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const low::ShardExtent& wanted = destination[axis];
    const auto first = std::ranges::partition_point(
        ranges[axis], [&](const low::ShardExtent& range) { return range.logical_end <= wanted.start; });
    const auto last = std::ranges::partition_point(
        first, ranges[axis].end(), [&](const low::ShardExtent& range) { return range.start < wanted.logical_end; });
    if (first == last) return true;
    meeting[axis] = std::span<const low::ShardExtent>(first, last);
  }
  // Every combination of meeting ranges that is a source box, odometer-wise.
  std::vector<std::size_t> at(rank, 0);
  Box candidate(rank);
  Box piece(rank);
  while (true) {
    for (std::size_t axis = 0; axis < rank; ++axis) {
      candidate[axis] = meeting[axis][at[axis]];
      const std::uint32_t start = std::max(candidate[axis].start, destination[axis].start);
      const std::uint32_t end = std::min(candidate[axis].logical_end, destination[axis].logical_end);
      piece[axis] = low::ShardExtent{candidate[axis].axis, start, end, end};
    }
    if (const auto found = sources.find(candidate); found != sources.end()) {
      if (!visit(found->first, found->second, piece)) return false;
    }
    std::size_t axis = rank;
    while (axis > 0 && ++at[axis - 1] == meeting[axis - 1].size()) at[--axis] = 0;
    if (axis == 0) return true;
  }
}

// Whether the storage index maps place every element of a shard of `type`
// over `box`: always in row-major order; in a matrix-engine order when the
// shard's matrix (its last two padded widths) fits the role's block shape at
// the precision. A shard that stores nothing has nothing to place.
bool box_maps(const mid::TensorType& type, const Box& box) {
  const std::optional<mid::EngineOrder> role = type.format.layout.order.engine();
  if (!role) return true;
  if (std::ranges::any_of(box, [](const low::ShardExtent& extent) { return extent.physical_end == extent.start; })) {
    return true;
  }
  if (box.size() < 2) return false;
  const low::ShardExtent& rows = box[box.size() - 2];
  const low::ShardExtent& columns = box.back();
  return storage::engine_matrix_index(*role, type.format.precision, rows.physical_end - rows.start,
                                      columns.physical_end - columns.start, 0, 0)
      .has_value();
}

bool every_box_maps(const mid::TensorType& type, const BoxPositions& boxes) {
  return std::ranges::all_of(boxes, [&](const auto& entry) { return box_maps(type, entry.first); });
}

// Whether tile lowering finds the byte spans of `piece` of a shard of `type`
// over `box`, walked in row-major order when `logical` is set: where the
// index maps place the shard's elements; elsewhere only for the whole shard
// walked in storage order, whose single span needs no index map.
bool piece_has_spans(const mid::TensorType& type, const Box& box, const Box& piece, bool logical) {
  return box_maps(type, box) || (!logical && piece == box);
}

}  // namespace

// whole_words remembered by the shard's element order, precision, box and
// piece, box and piece both moved to the origin: an element's storage index
// depends only on its coordinates within the shard and the shard's widths,
// so regular tilings repeat a few patterns over many pieces and conversions.
bool PieceWords::whole(const mid::TensorType& type, const Box& shard_box, const Box& piece, bool logical) {
  Key key{type.format.layout.order, type.format.precision, logical, shard_box, piece};
  for (std::size_t axis = 0; axis < shard_box.size(); ++axis) {
    const std::uint32_t origin = shard_box[axis].start;
    key.shard[axis] = low::ShardExtent{shard_box[axis].axis, 0, shard_box[axis].logical_end - origin,
                                       shard_box[axis].physical_end - origin};
    key.piece[axis] = low::ShardExtent{piece[axis].axis, piece[axis].start - origin, piece[axis].logical_end - origin,
                                       piece[axis].physical_end - origin};
  }
  if (const auto known = known_.find(key); known != known_.end()) return known->second;
  const low::LowShard shard{low::LowShardId::from_index(0), 0, type, key.shard, low::ShardDefinition::Staging{}};
  const bool answer = whole_words(shard, key.piece, logical);
  known_.emplace(std::move(key), answer);
  return answer;
}

namespace {

// A move's pieces, found and checked as tile lowering's mover moves them.
// `window(destination box)` gives the box of the source's coordinates that
// the destination box reads (none when the move does not apply to it: tile
// lowering reports that itself); `land(destination box, piece)` where a
// piece of it lies in the destination's coordinates. A destination is staged
// into a dense row-major shard when the element orders differ or, with
// `logical_order`, when some piece's row-major spans in the destination leave
// word boundaries; a travelling piece moves in row-major order exactly when
// the receiving shard's element order differs from the source's.
template <typename Window, typename Land>
bool pieces_move_whole_words(const mid::TensorType& from, const mid::TensorType& target, bool logical_order,
                             PieceWords& pieces, Window&& window, Land&& land) {
  const bool narrow = from.format.precision.bytes() % WORD_BYTES != 0;
  if (!narrow && from.format.layout.order.is_row_major() && target.format.layout.order.is_row_major()) return true;
  auto source_boxes = storage_boxes(from);
  auto destination_boxes = storage_boxes(target);
  if (!source_boxes || !destination_boxes) return true;
  const std::size_t rank = from.shape.rank();
  const BoxPositions sources = group_by_box(std::move(*source_boxes));
  const BoxPositions destinations = group_by_box(std::move(*destination_boxes));
  // Where some shard's elements have no index map, every piece must still
  // have byte spans on both sides: the mover walks a destination in
  // row-major order whenever it moves in that order.
  const bool mapped = every_box_maps(from, sources) && every_box_maps(target, destinations);
  if (!narrow && mapped) return true;
  const std::vector<std::vector<low::ShardExtent>> ranges = axis_ranges(sources, rank);

  const bool reordered = from.format.layout.order != target.format.layout.order;
  const mid::Layout dense{mid::ElementOrder::RowMajor(), mid::TensorTiling::replicated(1),
                          mid::MemoryClass::Pavo21Standard};
  const mid::TensorType staging(target.shape, target.format.precision, dense);

  struct Piece {
    const Box* source_box = nullptr;
    const std::vector<std::uint32_t>* source_positions = nullptr;
    Box piece;
    Box landed;
  };
  std::vector<Piece> found;
  for (const auto& [destination_box, destination_positions] : destinations) {
    const std::optional<Box> read = window(destination_box);
    if (!read) return true;
    found.clear();
    for_each_piece(sources, ranges, *read, [&](const Box& source_box, const std::vector<std::uint32_t>& positions,
                                               const Box& piece) {
      found.push_back(Piece{&source_box, &positions, piece, land(destination_box, piece)});
      return true;
    });
    const auto has_spans = [&](const Piece& piece) {
      return piece_has_spans(from, *piece.source_box, piece.piece, logical_order) &&
             piece_has_spans(target, destination_box, piece.landed, logical_order);
    };
    if (!mapped && !std::ranges::all_of(found, has_spans)) return false;
    if (!narrow) continue;

    const bool staged = reordered || (logical_order && !std::ranges::all_of(found, [&](const Piece& piece) {
                                        return pieces.whole(target, destination_box, piece.landed, true);
                                      }));
    const mid::TensorType& receiving = staged ? staging : target;
    Box receiver = destination_box;
    if (staged) {
      for (low::ShardExtent& extent : receiver) extent.physical_end = extent.logical_end;
    }
    const bool logical = receiving.format.layout.order != from.format.layout.order;
    for (const Piece& piece : found) {
      // A piece stays on its tile exactly when source and destination
      // positions are equal: values and their conversions share a storage
      // group, and both sides of a head split are laid out from tile 0.
      const bool travels = std::ranges::any_of(destination_positions, [&](std::uint32_t position) {
        return !std::ranges::binary_search(*piece.source_positions, position);
      });
      if (!travels) continue;
      if (!pieces.whole(from, *piece.source_box, piece.piece, logical) ||
          !pieces.whole(receiving, receiver, piece.landed, logical)) {
        return false;
      }
    }
  }
  return true;
}

bool rearrangement_moves_whole_words_with(const mid::TensorType& from, const mid::Layout& to, PieceWords& pieces) {
  const mid::TensorType target(from.shape, from.format.precision, to);
  // The mover reads in row-major order exactly when the orders differ, and
  // then stages every destination.
  const bool logical_order = from.format.layout.order != to.order;
  return pieces_move_whole_words(
      from, target, logical_order, pieces, [](const Box& destination) { return std::optional<Box>(destination); },
      [](const Box& /*destination*/, const Box& piece) { return piece; });
}

// The slices of `box` that a product gathering in slices of `slice` columns
// of the last axis (from column 0) receives one at a time, each as
// narrowing the box to the slice leaves it; the box itself when `slice` is 0.
std::vector<Box> gathered_slices(const Box& box, std::uint32_t slice) {
  if (slice == 0 || box.empty()) return {box};
  std::vector<Box> slices;
  const low::ShardExtent& last = box.back();
  for (std::uint32_t start = last.start - last.start % slice; start < last.physical_end;) {
    const std::uint32_t end = pavo_support::saturating_add(start, slice);
    Box cut = box;
    low::ShardExtent& extent = cut.back();
    extent.start = std::max(start, last.start);
    extent.physical_end = std::min(end, last.physical_end);
    extent.logical_end = std::max(std::min(extent.physical_end, last.logical_end), extent.start);
    slices.push_back(std::move(cut));
    start = end;
  }
  return slices;
}

// The gathered lowering of a streamed rearrangement: every slice of every
// destination box is a buffer in the destination's layout that receives the
// source pieces meeting it directly.
bool gathered_pieces_move_whole_words(const mid::TensorType& from, const mid::TensorType& target,
                                      std::uint32_t slice, PieceWords& pieces) {
  const bool narrow = from.format.precision.bytes() % WORD_BYTES != 0;
  if (!narrow && from.format.layout.order.is_row_major() && target.format.layout.order.is_row_major()) return true;
  auto source_boxes = storage_boxes(from);
  auto destination_boxes = storage_boxes(target);
  if (!source_boxes || !destination_boxes) return true;
  const BoxPositions sources = group_by_box(std::move(*source_boxes));
  const BoxPositions destinations = group_by_box(std::move(*destination_boxes));
  const bool mapped = every_box_maps(from, sources) && every_box_maps(target, destinations);
  if (!narrow && mapped) return true;
  const std::vector<std::vector<low::ShardExtent>> ranges = axis_ranges(sources, from.shape.rank());
  const bool logical = from.format.layout.order != target.format.layout.order;
  for (const auto& [destination_box, destination_positions] : destinations) {
    for (const Box& buffer : gathered_slices(destination_box, slice)) {
      const bool whole = for_each_piece(
          sources, ranges, buffer,
          [&](const Box& source_box, const std::vector<std::uint32_t>& source_positions, const Box& piece) {
            if (!mapped && (!piece_has_spans(from, source_box, piece, logical) ||
                            !piece_has_spans(target, buffer, piece, logical))) {
              return false;
            }
            const bool travels = std::ranges::any_of(destination_positions, [&](std::uint32_t position) {
              return !std::ranges::binary_search(source_positions, position);
            });
            return !narrow || !travels ||
                   (pieces.whole(from, source_box, piece, logical) && pieces.whole(target, buffer, piece, logical));
          });
      if (!whole) return false;
    }
  }
  return true;
}

bool gathered_rearrangement_moves_whole_words_with(const mid::TensorType& from, const mid::Layout& to,
                                                   std::uint32_t slice, PieceWords& pieces) {
  return rearrangement_moves_whole_words_with(from, to, pieces) &&
         gathered_pieces_move_whole_words(from, mid::TensorType(from.shape, from.format.precision, to), slice, pieces);
}

// The box of an input shard `source` over `input` (its shape) that the
// output box `output` broadcasts from, as tile lowering's pointwise reads
// narrow it; nothing when the shard does not hold it.
std::optional<Box> broadcast_box(const graph::TensorShape& input, const Box& source, const Box& output) {
  const std::size_t rank = source.size();
  if (rank > output.size() || input.rank() != rank) return std::nullopt;
  const std::size_t offset = output.size() - rank;
  Box view = source;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    low::ShardExtent& extent = view[axis];
    if (input[axis] == 1) {
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    const low::ShardExtent& required = output[offset + axis];
    if (extent.start > required.start || extent.logical_end < required.logical_end) return std::nullopt;
    extent.start = required.start;
    extent.logical_end = required.logical_end;
    extent.physical_end = required.logical_end;
  }
  return view;
}

bool broadcast_moves_whole_words_with(const mid::TensorType& from, const graph::TensorShape& output,
                                      const mid::Layout& to, bool positions_share_tiles, PieceWords& pieces) {
  const bool narrow = from.format.precision.bytes() % WORD_BYTES != 0;
  if (!narrow && from.format.layout.order.is_row_major()) return true;
  const auto sources = storage_boxes(from);
  const auto destinations = storage_boxes(mid::TensorType(output, from.format.precision, to));
  if (!sources || !destinations) return true;
  for (std::size_t position = 0; position < destinations->size(); ++position) {
    const Box& destination = (*destinations)[position];
    const bool stores_nothing = std::ranges::any_of(
        destination, [](const low::ShardExtent& extent) { return extent.start == extent.physical_end; });
    if (stores_nothing) continue;
    std::optional<Box> view;
    std::size_t source = 0;
    for (; source < sources->size() && !view; ++source) view = broadcast_box(from.shape, (*sources)[source], destination);
    if (!view) return true;
    // The read walks the input shard in storage order.
    if (!piece_has_spans(from, (*sources)[source - 1], *view, false)) return false;
    if (!narrow || (positions_share_tiles && source - 1 == position)) continue;
    if (!pieces.whole(from, (*sources)[source - 1], *view, false) || !pieces.whole(from, *view, *view, false)) {
      return false;
    }
  }
  return true;
}

bool head_split_moves_whole_words_with(const mid::TensorType& from, const mid::Layout& to, std::uint32_t heads,
                                       PieceWords& pieces) {
  const graph::TensorShape& shape = from.shape;
  if (shape.rank() != 3 || heads == 0 || shape[2] % heads != 0 || shape[2] / heads == 0) return true;
  const auto streams = pavo_support::checked_mul(shape[0], heads);
  if (!streams) return true;
  const std::uint32_t head_width = shape[2] / heads;
  const mid::TensorType target(graph::TensorShape{*streams, shape[1], head_width}, from.format.precision, to);
  // Every head split moves in row-major order; its destination's column base
  // is remembered per window, as the pieces land in the same head.
  std::uint32_t column_base = 0;
  return pieces_move_whole_words(
      from, target, true, pieces,
      [&](const Box& destination) -> std::optional<Box> {
        auto source = low::head_split_source(destination, heads, head_width);
        if (!source) return std::nullopt;
        column_base = source->column_base;
        return std::move(source->extents);
      },
      [&](const Box& destination, const Box& piece) {
        return Box{destination[0], piece[1],
                   low::ShardExtent{piece[2].axis, piece[2].start - column_base, piece[2].logical_end - column_base,
                                    piece[2].logical_end - column_base}};
      });
}

}  // namespace

bool rearrangement_moves_whole_words(const mid::TensorType& from, const mid::Layout& to) {
  PieceWords pieces;
  return rearrangement_moves_whole_words_with(from, to, pieces);
}

bool gathered_rearrangement_moves_whole_words(const mid::TensorType& from, const mid::Layout& to,
                                              std::uint32_t slice) {
  PieceWords pieces;
  return gathered_rearrangement_moves_whole_words_with(from, to, slice, pieces);
}

bool broadcast_moves_whole_words(const mid::TensorType& from, const graph::TensorShape& output, const mid::Layout& to,
                                 bool positions_share_tiles) {
  PieceWords pieces;
  return broadcast_moves_whole_words_with(from, output, to, positions_share_tiles, pieces);
}

bool head_split_moves_whole_words(const mid::TensorType& from, const mid::Layout& to, std::uint32_t heads) {
  PieceWords pieces;
  return head_split_moves_whole_words_with(from, to, heads, pieces);
}

bool WholeWordRearrangements::moves_whole_words(const TileMove& move) {
  if (const auto known = known_.find(move); known != known_.end()) return known->second;
  const bool whole = std::visit(
      [&](const auto& kind) {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, TileMove::Rearrangement>) {
          return rearrangement_moves_whole_words_with(kind.from, kind.to, pieces_);
        } else if constexpr (std::is_same_v<Kind, TileMove::GatheredRearrangement>) {
          return gathered_rearrangement_moves_whole_words_with(kind.from, kind.to, kind.slice, pieces_);
        } else if constexpr (std::is_same_v<Kind, TileMove::HeadSplit>) {
          return head_split_moves_whole_words_with(kind.from, kind.to, kind.heads, pieces_);
        } else {
          static_assert(std::is_same_v<Kind, TileMove::BroadcastRead>);
          return broadcast_moves_whole_words_with(kind.from, kind.output, kind.to, kind.positions_share_tiles, pieces_);
        }
      },
      move.value());
  known_.emplace(move, whole);
  return whole;
}

bool WholeWordRearrangements::moves_whole_words(const mid::TensorType& from, const mid::Layout& to) {
  return moves_whole_words(TileMove::Rearrangement{from, to});
}

}  // namespace pavo_codegen::estimate
