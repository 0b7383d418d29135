#pragma once
// Whether a layout conversion can move its pieces over the exchange fabric,
// which carries whole 4-byte words from word-aligned addresses only. Planning
// asks this of every rearrangement it would add, so that it never plans one
// that exchange lowering must refuse.

#include <unordered_map>
#include <vector>

#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_support/record.hpp"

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

// rearrangement_moves_whole_words remembered by (source type, target layout),
// with the pieces' answers shared by all conversions, for one beam search
// that asks about the same conversions over and over. Owned by one caller at
// a time.
class WholeWordRearrangements {
 public:
  [[nodiscard]] bool moves_whole_words(const mid::TensorType& from, const mid::Layout& to);

 private:
  struct Key {
    mid::TensorType from;
    mid::Layout to;

    PAVO_RECORD(Key, from, to)
  };
  std::unordered_map<Key, bool, pavo_support::RecordHash> known_;
  PieceWords pieces_;
};

}  // namespace pavo_codegen::estimate
