#pragma once
// The records prices are given in: the infeasible price, the cost of a layout
// conversion and the exchange shape of an operator plan. They depend on
// nothing else of the code base, so the planned program (mid) can hold them
// while the cost-model interface reads the mid vocabulary.

#include <cstdint>

#include "pavo_support/checked.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::cost {

// The price of something that cannot be done (2^61 - 1): large enough to lose
// every comparison, small enough that a few of them still add without
// saturating.
inline constexpr std::uint64_t INFEASIBLE_COST = 0x1FFFFFFFFFFFFFFFULL;

// The price of converting one tensor from one layout to another.
struct RearrangementCost {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_row_bytes = 0;  // exchange code the conversion adds

  PAVO_RECORD(RearrangementCost, cycles, exchange_row_bytes)
};

// The exchange shape of one operator plan.
struct ExchangeFootprint {
  std::uint64_t phases = 0;
  std::uint64_t maximum_transfer_chunks_per_tile = 0;  // the most chunks any one tile sends

  // Bytes of exchange code the footprint stands for: one 4-byte word per phase
  // and 7 encoded chunks of 6 words per transfer chunk, i.e.
  // 4 x (phases + chunks x 7 x 6), every step saturating.
  [[nodiscard]] constexpr std::uint64_t estimated_row_bytes() const noexcept {
    constexpr std::uint64_t WORDS_PER_CHUNK = 6;
    constexpr std::uint64_t ENCODED_CHUNKS_PER_LOGICAL_CHUNK = 7;
    constexpr std::uint64_t BYTES_PER_WORD = 4;
    const std::uint64_t chunk_words = pavo_support::saturating_mul_u64(
        pavo_support::saturating_mul_u64(maximum_transfer_chunks_per_tile, ENCODED_CHUNKS_PER_LOGICAL_CHUNK),
        WORDS_PER_CHUNK);
    return pavo_support::saturating_mul_u64(BYTES_PER_WORD, pavo_support::saturating_add_u64(phases, chunk_words));
  }

  PAVO_RECORD(ExchangeFootprint, phases, maximum_transfer_chunks_per_tile)
};

}  // namespace pavo_codegen::cost
