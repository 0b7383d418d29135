#pragma once
// Whether a layout conversion, a head split or a pointwise operation's
// broadcast read can move its pieces over the exchange fabric, which carries
// whole 4-byte words from word-aligned addresses only. Planning asks this of
// every rearrangement, head split and broadcast read it would add, so that
// it never plans one that exchange lowering must refuse.
//
// Each answer also requires that tile lowering find the byte spans of every
// piece the move reads or writes, at any precision: the index maps of a
// matrix-engine order refuse a shard whose matrix (its last two padded
// widths) does not fit the role's panels at its precision, and only the
// whole shard read in storage order has its one span without them. So a
// move that reads part of such a shard, reads it in row-major order, or
// writes into one (the mover walks a destination in row-major order whenever
// the orders differ, and a head split always does) is refused too.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::estimate {

// Whether the intersection conversion of `from` into layout `to` (same shape
// and precision) sends every piece that changes tiles as whole words: each
// piece's byte spans start at a multiple of 4 and hold a multiple of 4 bytes,
// on the sending side and on the receiving side. The pieces are laid out as
// tile lowering lays them out: shard boxes by layout position; a piece stays
// on its tile when the source shard at the destination's position yields it
// (values and their conversions share a storage group, so equal positions
// mean equal tiles); with equal element orders the pieces move in storage
// order straight into the destination shard, otherwise in row-major order
// into a dense row-major staging shard. Pieces that stay on their tile are
// copied there and may be of any size. Elements of 4 bytes or more always
// pass; so does a pair of layouts that does not apply to the shape (tile
// lowering reports that itself).
[[nodiscard]] bool rearrangement_moves_whole_words(const mid::TensorType& from, const mid::Layout& to);

// Whether the streamed rearrangement of `from` into layout `to`, which a
// matrix product gathers as its left operand, sends whole words between
// tiles however tile lowering lowers it: as rearrangement_moves_whole_words
// when it is lowered on its own, and when it is deferred into the product,
// which gathers the pieces of every left shard straight into a buffer in
// layout `to` (no staging), in row-major order when the element orders
// differ and in storage order otherwise. The product gathers each shard in
// slices of `slice` columns of the last axis (its inner blocks, from column
// 0), or whole when `slice` is 0. The buffer of a slice holds the shard's
// extents cut to the slice, padding included; a piece travels unless a
// source shard holding it lies on the buffer's tile.
[[nodiscard]] bool gathered_rearrangement_moves_whole_words(const mid::TensorType& from, const mid::Layout& to,
                                                            std::uint32_t slice);

// Whether the head split of `from` (rank 3) into `heads` heads, its output
// in layout `to`, sends every piece that changes tiles as whole words, on
// both sides. The pieces are laid out as tile lowering's head split lays
// them out: every output shard box reads one input box (the batch of its
// stream, its rows, its head's columns), met by the input's shard boxes;
// a destination receives its pieces in row-major order, straight into it
// when the element orders agree and every piece lies in whole words there
// in row-major order, otherwise into a dense row-major staging shard. The
// rest as rearrangement_moves_whole_words; a split that does not apply to
// the shape or layout passes (tile lowering reports it itself).
[[nodiscard]] bool head_split_moves_whole_words(const mid::TensorType& from, const mid::Layout& to,
                                                std::uint32_t heads);

// Whether a pointwise operation that reads its input `from` broadcast to
// an output of shape `output` in layout `to` sends every piece that changes
// tiles as whole words. As tile lowering reads it: every output shard that
// stores anything reads, from the first input shard (in layout position
// order) that holds it, the input box its own box broadcasts from (extents
// of 1 on the input's axes of extent 1), in storage order into a shard of
// the input's type holding just that box. The piece stays on its tile only
// when `positions_share_tiles` (no storage group of the two rotates) and the
// input position equals the output's. A pair that does not apply passes.
[[nodiscard]] bool broadcast_moves_whole_words(const mid::TensorType& from, const graph::TensorShape& output,
                                               const mid::Layout& to, bool positions_share_tiles);

// A move between tiles that planning adds, as one of the four kinds whose
// pieces it asks about (see the functions above).
class TileMove {
 public:
  // The rearrangement of `from` into layout `to`, lowered on its own.
  struct Rearrangement {
    mid::TensorType from;
    mid::Layout to;

    PAVO_RECORD(Rearrangement, from, to)
  };
  // A rearrangement that a matrix product gathers as its left operand, in
  // slices of `slice` columns (see gathered_rearrangement_moves_whole_words).
  struct GatheredRearrangement {
    mid::TensorType from;
    mid::Layout to;
    std::uint32_t slice = 0;

    PAVO_RECORD(GatheredRearrangement, from, to, slice)
  };
  // The head split of `from` into `heads` heads (never 0) whose output is in
  // layout `to`.
  struct HeadSplit {
    mid::TensorType from;
    mid::Layout to;
    std::uint32_t heads = 1;

    PAVO_RECORD(HeadSplit, from, to, heads)
  };
  // A pointwise operation's read of its input `from` broadcast to an output
  // of shape `output` in layout `to`, equal layout positions of input and
  // output lying on one tile when `positions_share_tiles` (see
  // broadcast_moves_whole_words).
  struct BroadcastRead {
    mid::TensorType from;
    graph::TensorShape output;
    mid::Layout to;
    bool positions_share_tiles = false;

    PAVO_RECORD(BroadcastRead, from, output, to, positions_share_tiles)
  };
  PAVO_SUM_TYPE(TileMove, Rearrangement, GatheredRearrangement, HeadSplit, BroadcastRead)

  friend bool operator==(const TileMove&, const TileMove&) = default;
};

// Whether pieces of shards lie in whole words, remembered across the
// conversions of one caller (see conversion_words.cpp).
class PieceWords {
 public:
  using Box = std::vector<low::ShardExtent>;
  // Whether `piece` of a shard of `type` over `shard_box` lies in whole,
  // word-aligned spans, in row-major order when `logical` is set and in
  // storage order otherwise.
  [[nodiscard]] bool whole(const mid::TensorType& type, const Box& shard_box, const Box& piece, bool logical);

 private:
  struct Key {
    mid::ElementOrder order;
    mid::Precision precision;
    bool logical = false;
    Box shard;
    Box piece;

    PAVO_RECORD(Key, order, precision, logical, shard, piece)
  };
  std::unordered_map<Key, bool, pavo_support::RecordHash> known_;
};

// Whether a TileMove sends whole words, as the function for its kind answers,
// remembered by move, with the pieces' answers shared by all moves, for one
// beam search that asks about the same moves over and over. Owned by one
// caller at a time.
class WholeWordRearrangements {
 public:
  [[nodiscard]] bool moves_whole_words(const TileMove& move);
  // The rearrangement of `from` into `to`.
  [[nodiscard]] bool moves_whole_words(const mid::TensorType& from, const mid::Layout& to);

 private:
  std::unordered_map<TileMove, bool, pavo_support::RecordHash> known_;
  PieceWords pieces_;
};

namespace detail {

// Whether `view` of a row-major `shard` lies in whole, word-aligned spans,
// from the widths alone in O(rank): what the walk over its byte spans finds.
// None where the shard is not row-major, the view is not valid for it or the
// shard's bytes pass 32 bits (the walk decides those).
[[nodiscard]] std::optional<bool> row_major_whole_words(const low::LowShard& shard, const low::ShardView& view);

}  // namespace detail

}  // namespace pavo_codegen::estimate
