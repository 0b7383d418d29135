#pragma once
// Hash combination for records that hash field by field in declaration order.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pavo_support {

// Mixes `value`'s hash into `seed` (boost-style combine with a 64-bit constant).
template <typename T>
void hash_combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace pavo_support
