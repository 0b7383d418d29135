#pragma once
// The seeded generator the self-check scenarios draw their inputs from.
//
// xoshiro256** seeded through splitmix64: our own algorithm, independent of the
// standard library's distributions, so every platform draws the same cases
// from the same seed. Bounded draws use Lemire's multiply-and-reject method,
// free of modulo bias.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "pavo_support/error.hpp"

namespace pavo_support {

// The seed spelled by an ASCII tag: its bytes read as a big-endian number
// ("attn" is 0x6174746E). Tags longer than eight bytes keep their last eight.
[[nodiscard]] constexpr std::uint64_t seed_from_tag(std::string_view tag) noexcept {
  std::uint64_t seed = 0;
  for (char c : tag) seed = (seed << 8) | static_cast<unsigned char>(c);
  return seed;
}

class SeededRng {
 public:
  explicit SeededRng(std::uint64_t seed) noexcept;

  // The next raw 64-bit output.
  std::uint64_t next_u64() noexcept;

  // Uniform in the half-open range [low, high); an empty range is a caller bug.
  template <std::unsigned_integral T>
  T range(T low, T high) {
    expect(low < high, "seeded generator: empty half-open range");
    return static_cast<T>(low + below(static_cast<std::uint64_t>(high - low)));
  }

  // Uniform in the inclusive range [low, high].
  template <std::unsigned_integral T>
  T inclusive(T low, T high) {
    expect(low <= high, "seeded generator: empty inclusive range");
    const std::uint64_t span = static_cast<std::uint64_t>(high - low);
    if (span == std::numeric_limits<std::uint64_t>::max()) return static_cast<T>(next_u64());
    return static_cast<T>(low + below(span + 1));
  }

  // Uniform over the whole range of T.
  template <std::unsigned_integral T>
  T any() noexcept {
    return static_cast<T>(next_u64() >> (64 - std::numeric_limits<T>::digits));
  }

  // Uniform signed 8-bit in the inclusive range [low, high].
  std::int8_t i8_inclusive(std::int8_t low, std::int8_t high);

  // A fair coin.
  bool boolean() noexcept { return (next_u64() >> 63) != 0; }

  // Uniform 32-bit float in [0, 1), on a grid of 2^-24.
  float unit_f32() noexcept;

  // Uniform in [0, bound); bound must be non-zero.
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t state_[4];
};

}  // namespace pavo_support
