#pragma once
// Address alignment shared by the tile allocators of placement.

#include <cstdint>
#include <optional>

namespace pavo_codegen::place {

// Rounds `value` up to a multiple of `alignment`. An alignment of 0 counts as
// 1. Returns nothing when the alignment is not a power of two or the rounded
// value leaves the 32-bit address range; placement reports either as its
// overflow error.
[[nodiscard]] std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) noexcept;

}  // namespace pavo_codegen::place
