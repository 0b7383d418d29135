// Step emission: one pass over the steps in order, appending each step's code
// and collecting the rows it calls or patches. Linear in the steps and in the
// words emitted.
//
// Runs of single-halfword copies between absolute addresses are batched: one
// call of the copy routine followed by a table of (source, destination) pairs.
// A batch ends before a step with a before sample and after a step with an
// after sample, so every sample still falls between the copies it separates.

#include "step_emission.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "repeat_emission.hpp"
#include "pavo_exchange/words.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::emission {

namespace {

// The incoming base, the active flag and the exchange status go through
// special registers 0xA4, 0xA6 and 0xA7.
constexpr std::uint8_t kIncomingBaseSpecial = 0xA4;
constexpr std::uint8_t kExchangeActiveSpecial = 0xA6;
constexpr std::uint8_t kExchangeClearSpecial = 0xA7;
// The two words written in place of the synchronisation of an inactive exchange.
constexpr std::uint32_t kInactiveExchangeWords[] = {0x40C00000, 0x41800001};
// A checkpoint: this word with the breakpoint bit.
constexpr std::uint32_t kCheckpointWord = 0x41801000;

// A register number for a position counted from `first`; a position past the
// register file saturates so that the encoder refuses it.
std::uint8_t register_at(std::uint8_t first, std::size_t position) {
  const std::size_t number = first + std::min<std::size_t>(position, std::numeric_limits<std::uint8_t>::max());
  return static_cast<std::uint8_t>(std::min<std::size_t>(number, std::numeric_limits<std::uint8_t>::max()));
}

Status sample(const StepEmission& emission, const std::optional<std::uint32_t>& address) {
  if (!address) return {};
  return emit_cycle_sample(emission.code, emission.symbols, *address);
}

// The profile of a compute step; none for any other step.
const StepProfile* step_compute_profile(const TileStep& step) {
  const auto* compute = step.get_if<ComputeStep>();
  return compute != nullptr ? &compute->profile : nullptr;
}

// (source, destination) of a copy of one halfword between absolute addresses.
std::optional<std::pair<std::uint32_t, std::uint32_t>> absolute_u16_copy(const ComputeStep& compute) {
  if (compute.input_addresses.size() != 1 || compute.arguments != std::vector<std::uint32_t>{1}) return std::nullopt;
  const auto* source = compute.input_addresses.front().get_if<TileAddress::Absolute>();
  const auto* destination = compute.output_address.get_if<TileAddress::Absolute>();
  if (source == nullptr || destination == nullptr) return std::nullopt;
  return std::pair{source->address, destination->address};
}

// The copy of a step that a halfword-copy batch can take: a call of the copy
// routine for one halfword between absolute addresses. (A batch's later steps
// must also lack a before sample.)
std::optional<std::pair<std::uint32_t, std::uint32_t>> batchable_copy(const TileStep& step) {
  const auto* compute = step.get_if<ComputeStep>();
  if (compute == nullptr || compute->symbol != COPY_U16_SYMBOL) return std::nullopt;
  return absolute_u16_copy(*compute);
}

Status emit_address(const StepEmission& emission, std::uint8_t reg, const TileAddress& address) {
  if (const auto* absolute = address.get_if<TileAddress::Absolute>()) {
    return emission.code.setzi(reg, absolute->address);
  }
  const auto& pointer = *address.get_if<TileAddress::RepeatPointer>();
  if (auto loaded = emission.code.ld32(reg, M11, M15, pointer_slot(pointer.index)); !loaded) return loaded;
  return emission.code.add_unsigned(reg, pointer.offset);
}

Status emit_compute(const StepEmission& emission, const ComputeStep& compute) {
  const std::size_t argument_base = compute.input_addresses.size();
  if (auto loaded = emit_address(emission, M2, compute.output_address); !loaded) return loaded;
  for (std::size_t k = 0; k < compute.input_addresses.size(); ++k) {
    if (auto loaded = emit_address(emission, register_at(M3, k), compute.input_addresses[k]); !loaded) return loaded;
  }
  for (std::size_t k = 0; k < compute.arguments.size(); ++k) {
    if (auto loaded = emission.code.setzi(register_at(M3, argument_base + k), compute.arguments[k]); !loaded) {
      return loaded;
    }
  }
  const auto routine = emission.symbols.find(compute.symbol);
  if (routine == emission.symbols.end()) {
    return invalid(pavo_support::format_text("tile {} references missing kernel symbol {}", emission.tile,
                                             compute.symbol));
  }
  return emission.code.call(routine->second, M10);
}

// Emits the batch of halfword copies that starts at `start`; returns the
// position after its last step.
std::expected<std::size_t, CodegenError> emit_halfword_batch(const StepEmission& emission,
                                                             const std::vector<TileStep>& steps, std::size_t start) {
  if (auto sampled = sample(emission, step_compute_profile(steps[start])->before); !sampled) {
    return std::unexpected(sampled.error());
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{*batchable_copy(steps[start])};
  std::size_t end = start + 1;
  while (end < steps.size()) {
    if (step_compute_profile(steps[end - 1])->after) break;
    const auto pair = batchable_copy(steps[end]);
    if (!pair || step_compute_profile(steps[end])->before) break;
    pairs.push_back(*pair);
    ++end;
    if (step_compute_profile(steps[end - 1])->after) break;
  }

  const auto count = pavo_support::checked_cast<std::uint32_t>(pairs.size());
  if (!count) return invalid("halfword copy table is too large");
  if (auto loaded = emission.code.setzi(M4, *count); !loaded) return std::unexpected(loaded.error());
  const auto routine = symbol(emission.symbols, COPY_U16_SYMBOL);
  if (!routine) return std::unexpected(routine.error());
  if (auto called = emission.code.call(*routine, M10); !called) return std::unexpected(called.error());
  // The table follows the call word; the routine finds it through its return
  // address in m10 and resumes after it.
  for (const auto& [source, destination] : pairs) {
    emission.code.instruction(source);
    emission.code.instruction(destination);
  }
  if (auto sampled = sample(emission, step_compute_profile(steps[end - 1])->after); !sampled) {
    return std::unexpected(sampled.error());
  }
  return end;
}

// Before the call, the setup patch routine writes each value of the patch's
// values row at the called row's byte offset named by its offsets row.
Status emit_exchange_setup_patch(const StepEmission& emission, const ExchangeStep& exchange,
                                 const ExchangeSetupPatch& patch) {
  TileCode& code = emission.code;
  if (auto loaded = code.setzi(M2, exchange.program.address); !loaded) return loaded;
  if (auto loaded = code.setzi(M3, patch.offsets.address); !loaded) return loaded;
  if (auto loaded = code.setzi(M4, patch.values.address); !loaded) return loaded;
  const auto count = pavo_support::checked_cast<std::uint32_t>(patch.values.words.size());
  if (!count) return invalid("exchange setup patch is too large");
  if (auto loaded = code.setzi(M5, *count); !loaded) return loaded;
  const auto routine = symbol(emission.symbols, PATCH_ROW_SYMBOL);
  if (!routine) return std::unexpected(routine.error());
  return code.call(*routine, M9);
}

// Before the call, the patch routine writes each patch's value for the current
// iteration into its word of the row; it receives the word's address, the
// values row, the repeat's counter (the count minus the iteration) and the count.
Status emit_exchange_patches(const StepEmission& emission, const ExchangeStep& exchange, std::uint32_t repeat_count) {
  TileCode& code = emission.code;
  const auto routine = symbol(emission.symbols, PATCH_WORD_SYMBOL);
  if (!routine) return std::unexpected(routine.error());
  for (const ExchangePatch& patch : exchange.repeat_patches) {
    const auto byte_offset = pavo_support::checked_mul<std::uint32_t>(patch.word_offset, 4);
    if (!byte_offset) return invalid("exchange patch offset overflow");
    const auto target = pavo_support::checked_add<std::uint32_t>(exchange.program.address, *byte_offset);
    if (!target) return invalid("exchange patch address overflow");
    if (auto loaded = code.setzi(M2, *target); !loaded) return loaded;
    if (auto loaded = code.setzi(M3, patch.values.address); !loaded) return loaded;
    if (auto loaded = code.ld32(M4, M11, M15, 0); !loaded) return loaded;
    if (auto loaded = code.setzi(M5, repeat_count); !loaded) return loaded;
    if (auto called = code.call(*routine, M9); !called) return called;
  }
  return {};
}

Status emit_exchange(const StepEmission& emission, const ExchangeStep& exchange, std::optional<RepeatScope> repeat) {
  TileCode& code = emission.code;
  if (auto sampled = sample(emission, exchange.profile.before); !sampled) return sampled;
  if (exchange.setup_patch) {
    if (auto patched = emit_exchange_setup_patch(emission, exchange, *exchange.setup_patch); !patched) return patched;
  }
  if (!exchange.repeat_patches.empty()) {
    pavo_support::expect(repeat.has_value(), "step emission: exchange patches outside a repeat body");
    if (auto patched = emit_exchange_patches(emission, exchange, repeat->count); !patched) return patched;
  }
  if (auto loaded = code.setzi(M8, exchange.incoming_base); !loaded) return loaded;
  if (auto put = code.put_special(kIncomingBaseSpecial, M8); !put) return put;
  if (auto put = code.put_special(kExchangeClearSpecial, M15); !put) return put;
  if (exchange.active) {
    pavo_support::expect(emission.worker_barrier.has_value(), "step emission: active exchange without a worker barrier");
    if (auto called = code.call(*emission.worker_barrier, M7); !called) return called;
    if (auto loaded = code.setzi(M8, 1); !loaded) return loaded;
    if (auto put = code.put_special(kExchangeActiveSpecial, M8); !put) return put;
    code.instruction(pavo_exchange::SYNC_SUPERVISOR_INSTRUCTION);
  } else {
    for (const std::uint32_t word : kInactiveExchangeWords) code.instruction(word);
  }
  // The row ends with the branch to m10 and so returns after this call.
  if (auto called = code.call(exchange.program.address, M10); !called) return called;
  if (auto sampled = sample(emission, exchange.profile.after); !sampled) return sampled;

  emission.exchange_rows.push_back(exchange.program);
  if (exchange.setup_patch) {
    emission.exchange_rows.push_back(exchange.setup_patch->offsets);
    emission.exchange_rows.push_back(exchange.setup_patch->values);
  }
  for (const ExchangePatch& patch : exchange.repeat_patches) emission.exchange_rows.push_back(patch.values);
  return {};
}

}  // namespace

std::uint16_t pointer_slot(std::size_t pointer) {
  return static_cast<std::uint16_t>(
      std::min<std::size_t>(pointer, std::numeric_limits<std::uint16_t>::max() - 1) + 1);
}

Status emit_steps(const StepEmission& emission, const std::vector<TileStep>& steps,
                  std::optional<RepeatScope> repeat) {
  std::size_t index = 0;
  while (index < steps.size()) {
    const TileStep& step = steps[index];
    if (batchable_copy(step)) {
      const auto end = emit_halfword_batch(emission, steps, index);
      if (!end) return std::unexpected(end.error());
      index = *end;
      continue;
    }
    if (const auto* compute = step.get_if<ComputeStep>()) {
      if (auto sampled = sample(emission, compute->profile.before); !sampled) return sampled;
      if (auto emitted = emit_compute(emission, *compute); !emitted) return emitted;
      if (auto sampled = sample(emission, compute->profile.after); !sampled) return sampled;
    } else if (const auto* nested = step.get_if<RepeatStep>()) {
      pavo_support::expect(!repeat.has_value(), "step emission: repeat inside a repeat body");
      if (auto sampled = sample(emission, nested->profile.before); !sampled) return sampled;
      if (auto emitted = emit_repeat(emission, *nested); !emitted) return emitted;
      if (auto sampled = sample(emission, nested->profile.after); !sampled) return sampled;
    } else if (const auto* checkpoint = step.get_if<CheckpointStep>()) {
      emission.code.instruction(kCheckpointWord | checkpoint->breakpoint);
    } else {
      if (auto emitted = emit_exchange(emission, *step.get_if<ExchangeStep>(), repeat); !emitted) return emitted;
    }
    ++index;
  }
  return {};
}

}  // namespace pavo_codegen::emission
