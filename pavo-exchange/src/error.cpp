/*
 * Renders an ExchangeError as debug text by visiting its variant: each alternative writes its
 * name, followed by its payload as a one-element tuple when it carries one, and PlanOffsetRange is
 * handed whole to the generic value writer.
 */
#include "pavo_exchange/error.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_exchange {

namespace {

struct DebugWriter {
  std::string& out;

  void operator()(const ExchangeError::Tile& e) const { pavo_support::write_debug_tuple1(out, "Tile", e.tile); }
  void operator()(const ExchangeError::DuplicateTile&) const { out += "DuplicateTile"; }
  void operator()(const ExchangeError::Count& e) const { pavo_support::write_debug_tuple1(out, "Count", e.count); }
  void operator()(const ExchangeError::ReceiverSet&) const { out += "ReceiverSet"; }
  void operator()(const ExchangeError::Schedule& e) const {
    pavo_support::write_debug_tuple1(out, "Schedule", e.message);
  }
  void operator()(const ExchangeError::PlanOffsetRange& e) const { pavo_support::write_debug_value(out, e); }
  void operator()(const ExchangeError::Address& e) const {
    pavo_support::write_debug_tuple1(out, "Address", e.byte_address);
  }
  void operator()(const ExchangeError::HostPacket&) const { out += "HostPacket"; }
};

}  // namespace

// std::visit picks the overload for the held alternative, so DebugWriter needs one for every
// alternative or this line does not compile.
void ExchangeError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

}  // namespace pavo_exchange
