#include "pavo_codegen/place/align.hpp"

#include "pavo_support/checked.hpp"

namespace pavo_codegen::place {

// Placement's own rule: a zero alignment counts as 1.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) noexcept {
  return pavo_support::align_up(value, alignment == 0 ? std::uint32_t{1} : alignment);
}

}  // namespace pavo_codegen::place
