// The low module's shared scenario fixtures (low_scenario_fixtures.hpp).

#include "low_scenario_fixtures.hpp"

#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/format/precision.hpp"

namespace pavo_codegen::low::tests {

mid::TensorFormat format(std::uint16_t tile_count) {
  return mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(tile_count)};
}

bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase) {
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
      if (exchange->phase == phase) return true;
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
      if (contains_phase(program, repeat->run.body, phase)) return true;
    }
  }
  return false;
}

}  // namespace pavo_codegen::low::tests
