#pragma once
// Exchange phases: sets of inter-tile transfers that happen together. Each
// transfer sends one source view to one or more destination views (a
// multicast); exchange scheduling decides slots, chunks and instructions.

#include <string>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::low {

// One transfer: every destination receives a copy of the source view and
// holds as many bytes as it.
struct LogicalExchange {
  ShardView source;
  std::vector<ShardView> destinations;  // in the order lowering added them

  PAVO_RECORD(LogicalExchange, source, destinations)
};

struct ExchangePhase {
  ExchangePhaseId id;  // its position in the program's phases
  WorkProvenance provenance;
  // Ascending by source view; no two transfers share a source view.
  std::vector<LogicalExchange> transfers;

  PAVO_RECORD(ExchangePhase, id, provenance, transfers)
};

}  // namespace pavo_codegen::low
