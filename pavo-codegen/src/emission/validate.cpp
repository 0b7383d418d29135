// Tile-program validation: one pass over the steps in order, each repeat's
// body visited completely before the steps after it, returning the first
// violated rule. Linear in the program's steps, words and addresses. A repeat
// body holds no repeat, so the walk recurses at most one level below the top.

#include "pavo_codegen/validate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tile_code.hpp"
#include "pavo_exchange/words.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen {

namespace {

using emission::invalid;
using emission::Status;

// Inputs and scalar arguments of a compute call share m3 to m9.
constexpr std::size_t kComputeRegisters = 7;

// Written into tile code around every exchange call; a row must not carry it.
constexpr std::uint32_t kInactiveExchangeWord = 0x40C00000;

// Present exactly for the steps of a repeat body.
struct RepeatScope {
  std::size_t pointer_count = 0;
  std::uint32_t count = 0;
};

Status validate_steps(const std::vector<TileStep>& steps, std::optional<RepeatScope> repeat);

bool word_aligned(std::uint32_t address) { return address % 4 == 0; }

Status validate_exchange_program(const ExchangeStep& exchange, std::optional<RepeatScope> repeat) {
  const PlacedExchangeRow& row = exchange.program;
  const bool framing_word_inside = std::any_of(row.words.begin(), row.words.end(), [](std::uint32_t word) {
    return word == kInactiveExchangeWord || word == pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION;
  });
  if (!word_aligned(row.address) || row.words.empty() ||
      row.words.back() != pavo_exchange::ROW_RETURN_INSTRUCTION || framing_word_inside) {
    return invalid("exchange phase has an invalid boundary or timed program");
  }
  if (exchange.active != (row.words.size() > 1)) {
    return invalid("exchange participation does not match timed program");
  }
  if (const auto& patch = exchange.setup_patch) {
    // The patch routine receives both rows' addresses, so they must be
    // word-aligned like every other row.
    if (patch->offsets.words.empty() || patch->offsets.words.size() != patch->values.words.size() ||
        !word_aligned(patch->offsets.address) || !word_aligned(patch->values.address)) {
      return invalid("exchange setup patch has an invalid shape");
    }
  }
  for (const ExchangePatch& patch : exchange.repeat_patches) {
    if (!repeat || patch.values.words.size() != repeat->count || patch.word_offset >= row.words.size() ||
        !word_aligned(patch.values.address)) {
      return invalid("exchange patch has invalid shape or address");
    }
  }
  return {};
}

Status validate_address(const TileAddress& address, std::optional<RepeatScope> repeat) {
  const auto* pointer = address.get_if<TileAddress::RepeatPointer>();
  if (pointer != nullptr && (!repeat || pointer->index >= repeat->pointer_count)) {
    return invalid("compute address refers to an unavailable repeat pointer");
  }
  return {};
}

Status validate_compute(const ComputeStep& compute, std::optional<RepeatScope> repeat) {
  if (compute.symbol.empty()) return invalid("compute symbol is empty");
  const std::size_t registers = compute.input_addresses.size() + compute.arguments.size();
  if (compute.input_addresses.empty() || registers > kComputeRegisters) {
    return invalid(pavo_support::format_text("kernel {} needs {} input/argument registers; 1..={} are supported",
                                             compute.symbol, registers, kComputeRegisters));
  }
  if (auto checked = validate_address(compute.output_address, repeat); !checked) return checked;
  for (const TileAddress& input : compute.input_addresses) {
    if (auto checked = validate_address(input, repeat); !checked) return checked;
  }
  return {};
}

Status validate_repeat(const RepeatStep& step, std::optional<RepeatScope> repeat) {
  if (repeat) return invalid("nested finalized repeats are not yet supported");
  if (step.count == 0) return invalid("repeat count must be nonzero");
  return validate_steps(step.body, RepeatScope{step.iterated_pointers.size(), step.count});
}

Status validate_step(const TileStep& step, std::optional<RepeatScope> repeat) {
  if (const auto* exchange = step.get_if<ExchangeStep>()) return validate_exchange_program(*exchange, repeat);
  if (const auto* compute = step.get_if<ComputeStep>()) return validate_compute(*compute, repeat);
  if (const auto* nested = step.get_if<RepeatStep>()) return validate_repeat(*nested, repeat);
  if (step.get_if<CheckpointStep>()->breakpoint > 1) return invalid("checkpoint breakpoint must be zero or one");
  return {};
}

Status validate_steps(const std::vector<TileStep>& steps, std::optional<RepeatScope> repeat) {
  for (const TileStep& step : steps) {
    if (auto checked = validate_step(step, repeat); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<void, CodegenError> validate(const TileProgram& program) {
  return validate_steps(program.steps, std::nullopt);
}

bool active_exchange(const TileStep& step) {
  if (const auto* exchange = step.get_if<ExchangeStep>()) return exchange->active;
  if (const auto* repeat = step.get_if<RepeatStep>()) {
    return std::any_of(repeat->body.begin(), repeat->body.end(),
                       [](const TileStep& inner) { return active_exchange(inner); });
  }
  return false;
}

}  // namespace pavo_codegen
