#include "pavo_codegen/place/align.hpp"

#include <bit>

#include "pavo_support/checked.hpp"

namespace pavo_codegen::place {

std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) noexcept {
  if (alignment == 0) alignment = 1;
  if (!std::has_single_bit(alignment)) return std::nullopt;
  const std::optional<std::uint32_t> raised = pavo_support::checked_add(value, alignment - 1);
  if (!raised) return std::nullopt;
  return *raised & ~(alignment - 1);
}

}  // namespace pavo_codegen::place
