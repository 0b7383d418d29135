/*
 * Plain value records, each zero-initialised by default, where only the transfer chunk nests
 * another record, a packet header. Their defaulted three-way comparisons order them member by
 * member in declaration order, so chunks sort by tile address first and the header only breaks
 * ties.
 */
#pragma once
// Records for traffic between tiles and the host. The library declares them
// for its callers; none of its operations builds, reads or encodes them.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "pavo_support/record.hpp"

namespace pavo_exchange {

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  PAVO_RECORD(HostPacketHeader, word0, word1)
  friend auto operator<=>(const HostPacketHeader&, const HostPacketHeader&) = default;
};

struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;

  PAVO_RECORD(HostTransferChunk, tile_address, host_offset, bytes, header)
  friend auto operator<=>(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// Fixed to one byte with explicit values 0 and 1, so the numbers stay the same if the members are
// reordered.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

void write_debug(std::string& out, HostPacketSize size);

struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;

  PAVO_RECORD(HostHierarchy, xreq_physical_tile, target_physical_tile)
  friend auto operator<=>(const HostHierarchy&, const HostHierarchy&) = default;
};

// Comparing two programs compares the instruction words lexicographically before the packet words
// are considered.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;

  PAVO_RECORD(TileToHostProgram, instructions, packet_words)
  friend auto operator<=>(const TileToHostProgram&, const TileToHostProgram&) = default;
};

}  // namespace pavo_exchange
