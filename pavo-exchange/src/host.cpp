#include "pavo_exchange/host.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_exchange {

void HostPacketHeader::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "HostPacketHeader").field("word0", word0).field("word1", word1).finish();
}

void HostTransferChunk::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "HostTransferChunk")
      .field("tile_address", tile_address)
      .field("host_offset", host_offset)
      .field("bytes", bytes)
      .field("header", header)
      .finish();
}

void write_debug(std::string& out, HostPacketSize size) {
  out += size == HostPacketSize::Short ? "Short" : "Long";
}

void HostHierarchy::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "HostHierarchy")
      .field("xreq_physical_tile", xreq_physical_tile)
      .field("target_physical_tile", target_physical_tile)
      .finish();
}

void TileToHostProgram::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "TileToHostProgram")
      .field("instructions", instructions)
      .field("packet_words", packet_words)
      .finish();
}

}  // namespace pavo_exchange
