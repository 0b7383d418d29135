// Local copy calls: the routine choice is a few comparisons on the copy's
// byte count and pattern (first match wins, in the order of the routine table
// in the header); the addresses are one placement lookup per end. Both are
// constant time apart from the placement map's logarithmic lookups.

#include "pavo_codegen/tile/local_copy_calls.hpp"

#include <optional>

#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "tile_internal.hpp"

namespace pavo_codegen::tile {

namespace {

// Six 8-byte words: the 8-byte routine's workers each take whole groups of
// six words, so below this size one of them would get no work.
constexpr std::uint32_t kWordsPerGroup = 6;
constexpr std::uint32_t kMinimumU64CopyBytes = kWordsPerGroup * 8;

std::optional<LocalCopyCall> strided_call(const low::LocalCopy& copy, const low::LocalCopyPattern::Strided& rows) {
  if (rows.rows < 2 || rows.row_bytes == 0 || rows.row_bytes % 8 != 0) return std::nullopt;
  const auto covered = pavo_support::checked_mul(rows.row_bytes, rows.rows);
  if (!covered || *covered != copy.bytes) return std::nullopt;
  return LocalCopyCall{COPY_STRIDED_U64_SYMBOL,
                       {rows.row_bytes / 8, rows.rows, rows.source_stride, rows.destination_stride}};
}

std::optional<LocalCopyCall> contiguous_call(std::uint32_t bytes) {
  if (bytes >= kMinimumU64CopyBytes && bytes % 8 == 0) {
    const std::uint32_t words = bytes / 8;
    return LocalCopyCall{COPY_U64_SYMBOL, {words / kWordsPerGroup, words % kWordsPerGroup}};
  }
  if (bytes != 0 && bytes % 4 == 0) return LocalCopyCall{COPY_U32_SYMBOL, {bytes / 4}};
  if (bytes != 0 && bytes % 2 == 0) return LocalCopyCall{COPY_U16_SYMBOL, {bytes / 2}};
  return std::nullopt;
}

// One end of a copy: the override moved by the offset, else the placed
// address plus the offset; none when neither exists or the sum overflows.
std::optional<TileAddress> end_address(const place::Placement& placement, const AddressOverrides& overrides,
                                       low::LowShardId shard, std::uint32_t offset) {
  if (const auto overridden = overrides.find(shard); overridden != overrides.end()) {
    auto moved = kernel::add_address_offset(overridden->second, offset);
    if (!moved) return std::nullopt;
    return *std::move(moved);
  }
  const auto placed = placement.shard_addresses.find(shard);
  if (placed == placement.shard_addresses.end()) return std::nullopt;
  const auto sum = pavo_support::checked_add(placed->second, offset);
  if (!sum) return std::nullopt;
  return TileAddress::Absolute{*sum};
}

}  // namespace

std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy) {
  if (const auto* strided = copy.pattern.get_if<low::LocalCopyPattern::Strided>()) return strided_call(copy, *strided);
  return contiguous_call(copy.bytes);
}

TileLoweringError invalid_local_copy(std::uint16_t tile, const low::LocalCopy& copy) {
  return TileLoweringError::InvalidLocalCopy{tile,        copy.source,           copy.source_offset,
                                             copy.destination, copy.destination_offset, copy.bytes};
}

std::expected<std::pair<TileAddress, TileAddress>, TileLoweringError> local_copy_addresses(
    const low::LowProgram& program, const place::Placement& placement, const low::LocalCopy& copy,
    const AddressOverrides& overrides) {
  pavo_support::expect(copy.source.index() < program.shards.size(), "local copy source shard is not in the program");
  const std::uint16_t tile = program.shards[copy.source.index()].tile;
  auto source = end_address(placement, overrides, copy.source, copy.source_offset);
  if (!source) return std::unexpected(invalid_local_copy(tile, copy));
  auto destination = end_address(placement, overrides, copy.destination, copy.destination_offset);
  if (!destination) return std::unexpected(invalid_local_copy(tile, copy));
  return std::pair{*std::move(source), *std::move(destination)};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, TileLoweringError> placed_local_copy(
    const low::LowProgram& program, const place::Placement& placement, const low::LocalCopy& copy) {
  const auto addresses = local_copy_addresses(program, placement, copy, {});
  if (!addresses) return std::unexpected(addresses.error());
  // Without overrides both ends are absolute.
  return std::pair{std::get<TileAddress::Absolute>(addresses->first.value()).address,
                   std::get<TileAddress::Absolute>(addresses->second.value()).address};
}

}  // namespace pavo_codegen::tile
