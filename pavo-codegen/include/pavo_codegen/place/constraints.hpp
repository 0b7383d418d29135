#pragma once
// What placement decides before it hands out memory: which shards share one
// storage class (union-find over shard positions), which shards of a repeat's
// iterated input lie at a fixed stride, and what each shard and class needs of
// its storage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::place {

// What a shard, and then its whole storage class, needs of its storage.
struct Requirement {
  std::uint32_t alignment = 0;    // the largest alignment any use demands; 0 means none
  std::uint32_t access_tail = 0;  // bytes past the shard's end that a kernel may read
  bool distinct_element = false;  // the storage takes whole memory elements of its own

  PAVO_RECORD(Requirement, alignment, access_tail, distinct_element)
};

// A repeat's iterated input, laid out as one block: member i lies at the
// block's base + i x stride.
struct IteratedGroup {
  std::uint16_t tile = 0;               // the tile of the work list holding the repeat
  std::vector<low::LowShardId> shards;  // one per iteration, in iteration order
  std::uint32_t stride = 0;             // bytes from one member's address to the next
  std::uint32_t alignment = 0;          // what the repeat demands of the block

  PAVO_RECORD(IteratedGroup, tile, shards, stride, alignment)
};

// Union-find over shard positions. `find` compresses the whole path it walks;
// `unite` keeps the first argument's root as the root of the joined class.
class DisjointSets {
 public:
  DisjointSets() = default;
  // `count` singleton classes, each position its own parent.
  explicit DisjointSets(std::size_t count);

  // The root of `index`'s class; every position on the way now points at it.
  // An index beyond the sets is a broken invariant (throws).
  [[nodiscard]] std::size_t find(std::size_t index);

  // Joins the classes of `a` and `b`; the root of `a`'s class stays the root.
  void unite(std::size_t a, std::size_t b);

  [[nodiscard]] std::size_t size() const noexcept { return parents_.size(); }
  [[nodiscard]] const std::vector<std::size_t>& parents() const noexcept { return parents_; }

 private:
  std::vector<std::size_t> parents_;
};

}  // namespace pavo_codegen::place
