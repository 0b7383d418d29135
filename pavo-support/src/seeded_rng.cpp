/*
 * A deterministic pseudo-random generator. splitmix64 expands the seed into four state words.
 * next_u64 scrambles one word into the output and advances the state with xor, shift and rotate
 * steps. The bounded helpers draw only through next_u64, so the same seed always replays the same
 * sequence.
 */
#include "pavo_support/seeded_rng.hpp"

namespace pavo_support {

namespace {
__extension__ typedef unsigned __int128 u128;
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Valid only for k from 1 to 63; the callers use 7 and 45.
constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRng::SeededRng(std::uint64_t seed) noexcept {
  std::uint64_t mix = seed;
  for (auto& word : state_) word = splitmix64(mix);
}

std::uint64_t SeededRng::next_u64() noexcept {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t SeededRng::below(std::uint64_t bound) {
  expect(bound != 0, "seeded generator: zero bound");
  // Lemire: the high word of a 128-bit product, rejecting the biased low slice.
  u128 product = static_cast<u128>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    // This is 2^64 mod bound, the number of low values that would bias the result; for example,
    // bound 3 gives threshold 1. The outer low < bound test skips this modulo in most draws, since
    // the threshold is always below bound.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<u128>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::int8_t SeededRng::i8_inclusive(std::int8_t low, std::int8_t high) {
  expect(low <= high, "seeded generator: empty inclusive range");
  // Subtracting in int lets the full range from -128 to 127 give a span of 256 without overflow.
  const auto span = static_cast<std::uint64_t>(static_cast<int>(high) - static_cast<int>(low)) + 1;
  return static_cast<std::int8_t>(static_cast<int>(low) + static_cast<int>(below(span)));
}

float SeededRng::unit_f32() noexcept {
  // The top 24 bits times 2^-24 give a float in [0, 1) on a grid of 2^-24, every value of which is
  // exactly representable.
  return static_cast<float>(next_u64() >> 40) * (1.0F / 16777216.0F);
}

}  // namespace pavo_support
