#pragma once
// Local copy calls: the tile-side copy routine that moves a same-tile local
// copy, with its arguments, and the absolute addresses of the copy's ends.
//
// Routines, by symbol (named in pavo_codegen/runtime_routines.hpp), with
// their u32 arguments in order:
//   pavo_stack_copy_strided_u64  strided copies of rows of whole 8-byte words:
//                                row_bytes / 8, rows, source_stride, destination_stride
//   pavo_stack_copy_u64          contiguous copies of at least 48 bytes, a multiple
//                                of 8: words / 6 (whole six-word groups, so never 0),
//                                words % 6, with words = bytes / 8
//   pavo_stack_static_copy_u32   other contiguous copies, a non-zero multiple of 4:
//                                bytes / 4
//   pavo_stack_static_copy_u16   other contiguous copies, a non-zero multiple of 2:
//                                bytes / 2
// Emission passes the destination in m2, the source in m3 and the arguments
// after it. A strided copy never falls back to a contiguous routine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/tile/tile_program_lowering.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::tile {

// The routine that copies a local copy and its arguments.
struct LocalCopyCall {
  std::string_view symbol;  // one of the four copy routines above
  std::vector<std::uint32_t> arguments;

  PAVO_RECORD(LocalCopyCall, symbol, arguments)
};

// The routine for `copy`, or none when no routine fits: a strided copy of
// fewer than 2 rows, of rows that are not a non-zero multiple of 8 bytes, or
// whose rows do not cover exactly its byte count; a contiguous copy of 0 bytes
// or an odd count.
[[nodiscard]] std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy);

// (source address, destination address): each end's placed shard address plus
// its offset. InvalidLocalCopy, with the source shard's tile, when an end's
// shard has no placed address or the sum passes 32 bits. The source shard must
// be in the program.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, TileLoweringError> placed_local_copy(
    const low::LowProgram& program, const place::Placement& placement, const low::LocalCopy& copy);

}  // namespace pavo_codegen::tile
