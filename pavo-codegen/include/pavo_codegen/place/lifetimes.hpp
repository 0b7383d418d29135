#pragma once
// Lifetimes: the inclusive span of a tile's event numbers over which a shard,
// a storage class or an allocation is live. Each tile numbers its work from
// event 1; event 0 stands before any work (graph inputs, untouched shards).

#include <cstdint>
#include <string>

#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::place {

struct Lifetime {
  std::uint32_t first = 0;  // first event of use
  std::uint32_t last = 0;   // last event of use
  bool seen = false;        // whether any event was recorded

  // Records a use at `event`: the first use sets both ends, later ones widen
  // the span.
  void touch(std::uint32_t event) noexcept;

  // Widens the span to cover `other`'s; an unseen lifetime changes nothing.
  void include(const Lifetime& other) noexcept;

  PAVO_RECORD(Lifetime, first, last, seen)
};

}  // namespace pavo_codegen::place
