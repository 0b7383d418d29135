#pragma once
// Records for traffic between tiles and the host. The library declares them
// for its callers; none of its operations builds, reads or encodes them.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace pavo_exchange {

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
  friend auto operator<=>(const HostPacketHeader&, const HostPacketHeader&) = default;
  void write_debug(std::string& out) const;
};

struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
  friend auto operator<=>(const HostTransferChunk&, const HostTransferChunk&) = default;
  void write_debug(std::string& out) const;
};

enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

void write_debug(std::string& out, HostPacketSize size);

struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;

  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
  friend auto operator<=>(const HostHierarchy&, const HostHierarchy&) = default;
  void write_debug(std::string& out) const;
};

struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
  friend auto operator<=>(const TileToHostProgram&, const TileToHostProgram&) = default;
  void write_debug(std::string& out) const;
};

}  // namespace pavo_exchange
