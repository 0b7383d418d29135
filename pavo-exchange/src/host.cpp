/*
 * Debug text for a host packet size: Short for Short, Long for any other value.
 */
#include "pavo_exchange/host.hpp"

namespace pavo_exchange {

void write_debug(std::string& out, HostPacketSize size) {
  out += size == HostPacketSize::Short ? "Short" : "Long";
}

}  // namespace pavo_exchange
