// The kernel call-convention catalogue: one row per kernel specification,
// giving the symbol (or symbol family), availability, input registers and
// scalar arguments, and the check of one kernel run against its convention.
// Every function is a constant-time lookup except the element count, which
// walks the output view's axes once.

#include "pavo_codegen/kernel/kernel_abi.hpp"

#include <array>
#include <cstddef>

#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::kernel {

namespace {

using Error = KernelAbiError;
using mid::TileKernelSpec;

// Placeholder name for a GELU whose formats gelu_symbol cannot match. The Gelu row compares
// against it to mark the kernel Required, so collect_run later refuses it with Unavailable.
constexpr std::string_view UNSUPPORTED_GELU = "pavo_stack_unsupported_gelu";
constexpr std::string_view GELU_EXACT = "pavo_stack_gelu_exact_f16";
// validate_kernel_run compares the chosen GELU symbol to this one to require element counts in
// blocks of 16 rather than 2.
constexpr std::string_view GELU_OUTPUT_TO_LEFT = "pavo_stack_gelu_output_to_left_f16";
// Named by every rearrangement outside the two specialised rows, and always Required.
constexpr std::string_view GENERIC_REARRANGE = "pavo_stack_rearrange";
// Reported as the symbol in UnsupportedElementCount for any reduction input count; the catalogue
// itself names the per-count symbols.
constexpr std::string_view REDUCE_SUM_FAMILY = "pavo_stack_reduce_sum_f16";

// Scalar argument names in register order: scalar_arguments places the first right after the last
// input register and the rest consecutively.
constexpr std::array<std::string_view, 1> ELEMENT_COUNT_ARGUMENTS = {"element_count"};
constexpr std::array<std::string_view, 1> SCALE_EXPONENT_ARGUMENTS = {"scale_exponent"};
// With the Add kernel's two inputs these land on FIRST_INPUT_REGISTER + 2, + 3 and + 4.
constexpr std::array<std::string_view, 3> ADD_ARGUMENTS = {"element_count", "left_broadcast_stride",
                                                           "right_broadcast_stride"};
constexpr std::array<std::string_view, 2> MERGE_ARGUMENTS = {"initial_block", "final_block"};
constexpr std::array<std::string_view, 1> UNPACK_ARGUMENTS = {"flat_physical_rows"};
constexpr std::array<std::string_view, 5> REARRANGE_ARGUMENTS = {"logical_rows", "physical_rows", "target_order",
                                                                 "logical_columns", "physical_columns"};

// Shared failure for a spec whose requirements or parameters fit no row of the catalogue.
std::unexpected<Error> mismatch() { return std::unexpected<Error>(Error::RequirementMismatch{}); }

// The precision of the output requirement, whichever kind of requirements.
mid::Precision output_precision(const low::KernelRequirements& requirements) {
  // Operator requirements keep the output one level deeper; anything else is read as Conversion
  // requirements.
  if (const auto* op = requirements.get_if<low::KernelRequirements::Operator>()) {
    return op->requirements.output.format.precision;
  }
  return std::get<low::KernelRequirements::Conversion>(requirements.value()).output.format.precision;
}

// Consecutive registers from FIRST_INPUT_REGISTER, one per input in input order: three inputs take
// FIRST_INPUT_REGISTER, + 1 and + 2.
std::vector<std::uint8_t> input_registers(std::uint8_t input_count) {
  std::vector<std::uint8_t> registers;
  registers.reserve(input_count);
  for (std::uint8_t input = 0; input < input_count; ++input) {
    registers.push_back(static_cast<std::uint8_t>(FIRST_INPUT_REGISTER + input));
  }
  return registers;
}

// Every convention shares the same output and return registers. Only the symbols, availability,
// input count and scalar arguments vary, with scalar registers following the inputs.
KernelAbi make_abi(KernelSymbols symbols, KernelAvailability availability, std::uint8_t input_count,
                   std::span<const std::string_view> argument_names = {}) {
  return KernelAbi{std::move(symbols),
                   availability,
                   OUTPUT_REGISTER,
                   input_registers(input_count),
                   scalar_arguments(input_count, argument_names),
                   RETURN_REGISTER};
}

// False for orders that are not engine orders, whatever kind is asked for.
bool is_engine(mid::ElementOrder order, mid::EngineOrder::Kind kind) {
  const auto engine = order.engine();
  return engine && engine->kind() == kind;
}

// Left, TransposedRight or RightBlocked with any block: the targets of the
// specialised row-major rearrangement.
bool is_rearrangement_target(mid::ElementOrder order) {
  const auto engine = order.engine();
  if (!engine) return false;
  switch (engine->kind()) {
    case mid::EngineOrder::Kind::Left:
    case mid::EngineOrder::Kind::TransposedRight:
    case mid::EngineOrder::Kind::RightBlocked: return true;
    default: return false;
  }
}

// Visitor over the spec alternatives, one row per kind. It borrows the requirements by reference,
// so it must not outlive them.
struct Catalogue {
  const low::KernelRequirements& requirements;

  // Conversion requirements and non-F16 interleaved weights are refused. Only the F8 multiply
  // receives a scalar, scale_exponent, placed after the two input registers.
  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::Gemm& gemm) const {
    if (requirements.is<low::KernelRequirements::Conversion>()) return mismatch();
    const bool f16 = gemm.multiply.kind() == mid::Precision::Kind::F16;
    if (gemm.weights == mid::GemmWeightLoad::Interleaved && !f16) return mismatch();
    auto [symbols, availability] = gemm_symbols(gemm.multiply, gemm.mode, gemm.weights, gemm.output_columns);
    const bool f8 = gemm.multiply.kind() == mid::Precision::Kind::F8F143;
    return make_abi(
        std::move(symbols), availability, 2,
        f8 ? std::span<const std::string_view>(SCALE_EXPONENT_ARGUMENTS) : std::span<const std::string_view>());
  }

  // Never fails: an unmatched format still yields a convention, with the placeholder symbol and
  // Required availability.
  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::Gelu&) const {
    const std::string_view symbol = gelu_symbol(requirements).value_or(UNSUPPORTED_GELU);
    const auto availability =
        symbol == UNSUPPORTED_GELU ? KernelAvailability::Required : KernelAvailability::Implemented;
    return make_abi(KernelSymbols::Exact{symbol}, availability, 1, ELEMENT_COUNT_ARGUMENTS);
  }

  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::ReductionSum& reduction) const {
    // Only an F16 output is accepted, and only 2, 3 or 4 inputs. Three inputs, for example, take
    // three input registers followed by element_count.
    if (output_precision(requirements).kind() != mid::Precision::Kind::F16) return mismatch();
    std::string_view symbol;
    switch (reduction.inputs) {
      case 2: symbol = "pavo_stack_reduce_sum_2_f16"; break;
      case 3: symbol = "pavo_stack_reduce_sum_3_f16"; break;
      case 4: symbol = "pavo_stack_reduce_sum_4_f16"; break;
      default: return mismatch();
    }
    return make_abi(KernelSymbols::Exact{symbol}, KernelAvailability::Implemented, reduction.inputs,
                    ELEMENT_COUNT_ARGUMENTS);
  }

  // Always Required, so collect_run refuses it. The output precision picks the symbol, and F8
  // falls to the shared unsupported-F8 name.
  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::Add&) const {
    return make_abi(exact_symbol(output_precision(requirements), "pavo_stack_add_f16", "pavo_stack_add_f32"),
                    KernelAvailability::Required, 2, ADD_ARGUMENTS);
  }

  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::FlashAttention&) const {
    // Three inputs and no scalar arguments; availability comes from the formats alone.
    return make_abi(KernelSymbols::AttentionSpecialized{}, flash_attention_availability(), 3);
  }

  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::AttentionSoftmax&) const {
    // Softmax stage: one input and no scalar arguments, always Implemented.
    return make_abi(KernelSymbols::AttentionStageSpecialized{}, KernelAvailability::Implemented, 1);
  }

  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::AttentionMerge&) const {
    // Merge stage: two inputs, then initial_block and final_block as scalars.
    return make_abi(KernelSymbols::AttentionStageSpecialized{}, KernelAvailability::Implemented, 2, MERGE_ARGUMENTS);
  }

  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::Cast& cast) const {
    // The symbol depends only on the two precisions, and the kernel is always Required.
    return make_abi(KernelSymbols::Exact{cast_symbol(cast.from, cast.to)}, KernelAvailability::Required, 1,
                    ELEMENT_COUNT_ARGUMENTS);
  }

  // The two specialised rows are tried in order; anything else names the
  // generic kernel, which the library does not provide.
  std::expected<KernelAbi, Error> operator()(const TileKernelSpec::Rearrange& rearrange) const {
    // Only the output precision is consulted here; input precisions do not enter the choice.
    const bool f16 = output_precision(requirements).kind() == mid::Precision::Kind::F16;
    const mid::ElementOrder source = rearrange.from.order;
    const mid::ElementOrder target = rearrange.to.order;
    // Engine output back to row-major: the unpack convention, with flat_physical_rows as its
    // scalar.
    if (f16 && is_engine(source, mid::EngineOrder::Kind::Output) && target.is_row_major()) {
      return make_abi(KernelSymbols::EngineOutputToRowMajorSpecialized{}, KernelAvailability::Implemented, 1,
                      UNPACK_ARGUMENTS);
    }
    // Row-major into Left, TransposedRight or RightBlocked: the five size scalars of the
    // specialised rearrangement.
    if (f16 && source.is_row_major() && is_rearrangement_target(target)) {
      return make_abi(KernelSymbols::RearrangeSpecialized{}, KernelAvailability::Implemented, 1, REARRANGE_ARGUMENTS);
    }
    return make_abi(KernelSymbols::Exact{GENERIC_REARRANGE}, KernelAvailability::Required, 1);
  }

  // Implemented for operator requirements with F16 inputs and an F32 output.
  KernelAvailability flash_attention_availability() const {
    const auto* op = requirements.get_if<low::KernelRequirements::Operator>();
    // Conversion requirements never implement flash attention.
    if (op == nullptr) return KernelAvailability::Required;
    if (op->requirements.output.format.precision.kind() != mid::Precision::Kind::F32) {
      return KernelAvailability::Required;
    }
    // Each input must be F16; an operator with no inputs passes this check vacuously.
    for (const mid::OperandRequirement& input : op->requirements.inputs) {
      if (input.format.precision.kind() != mid::Precision::Kind::F16) return KernelAvailability::Required;
    }
    return KernelAvailability::Implemented;
  }
};

// Debug text for each symbols alternative: a tuple for an exact symbol, a struct with both names
// for a row-specialised pair, and the bare kind name otherwise.
struct SymbolsWriter {
  std::string& out;

  void operator()(const KernelSymbols::Exact& exact) const {
    pavo_support::write_debug_tuple1(out, "Exact", exact.symbol);
  }
  void operator()(const KernelSymbols::RowSpecialized& family) const {
    pavo_support::DebugStruct(out, "RowSpecialized").field("small", family.small).field("large", family.large).finish();
  }
  void operator()(const KernelSymbols::AttentionSpecialized&) const { out += "AttentionSpecialized"; }
  void operator()(const KernelSymbols::AttentionStageSpecialized&) const { out += "AttentionStageSpecialized"; }
  void operator()(const KernelSymbols::RearrangeSpecialized&) const { out += "RearrangeSpecialized"; }
  void operator()(const KernelSymbols::EngineOutputToRowMajorSpecialized&) const {
    out += "EngineOutputToRowMajorSpecialized";
  }
};

// Debug text for each error alternative, carrying whichever details that alternative records.
struct ErrorWriter {
  std::string& out;

  void operator()(const Error::RequirementMismatch&) const { out += "RequirementMismatch"; }
  void operator()(const Error::PointerArity& error) const {
    pavo_support::DebugStruct(out, "PointerArity")
        .field("expected", error.expected)
        .field("actual", error.actual)
        .finish();
  }
  void operator()(const Error::FragmentedOperand& error) const {
    pavo_support::write_debug_tuple1(out, "FragmentedOperand", error.input);
  }
  void operator()(const Error::Unavailable& error) const {
    pavo_support::write_debug_tuple1(out, "Unavailable", error.kernel);
  }
  void operator()(const Error::MissingGemmRows&) const { out += "MissingGemmRows"; }
  void operator()(const Error::ElementCountOverflow&) const { out += "ElementCountOverflow"; }
  void operator()(const Error::UnplannedGemmRows& error) const {
    pavo_support::write_debug_tuple1(out, "UnplannedGemmRows", error.rows);
  }
  void operator()(const Error::UnsupportedElementCount& error) const {
    pavo_support::DebugStruct(out, "UnsupportedElementCount")
        .field("symbol", error.symbol)
        .field("count", error.count)
        .field("divisor", error.divisor)
        .finish();
  }
};

// The element count must be a whole number of the kernel's blocks.
std::expected<void, Error> check_element_blocks(const low::KernelRun& run, std::string_view symbol,
                                                std::uint32_t divisor) {
  // Overflow from element_count is reported before divisibility is tested. For divisor 16, a count
  // of 48 passes while 50 returns UnsupportedElementCount{symbol, 50, 16}.
  const auto count = element_count(run);
  if (!count) return std::unexpected(count.error());
  if (*count % divisor != 0) return std::unexpected(Error::UnsupportedElementCount{symbol, *count, divisor});
  return {};
}

}  // namespace

void KernelSymbols::write_debug(std::string& out) const { std::visit(SymbolsWriter{out}, value_); }

void write_debug(std::string& out, KernelAvailability availability) {
  out += availability == KernelAvailability::Implemented ? "Implemented" : "Required";
}

void ScalarArgument::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "ScalarArgument").field("register", register_number).field("name", name).finish();
}

void KernelAbiError::write_debug(std::string& out) const { std::visit(ErrorWriter{out}, value_); }

// The convention depends only on the spec alternative and the requirements, so equal inputs give
// equal results.
std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(const mid::TileKernelSpec& kernel,
                                                         const low::KernelRequirements& requirements) {
  return std::visit(Catalogue{requirements}, kernel.value());
}

std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run) {
  // The run must hold a Planned kernel; std::get throws std::bad_variant_access otherwise.
  const mid::TileKernelSpec& kernel = std::get<low::TileKernel::Planned>(run.kernel().value()).spec;
  // Checks run in order: convention lookup, pointer arity, one view per input, then per-kernel
  // element-count blocks. The first failure is returned.
  auto abi = tile_kernel_abi(kernel, run.requirements());
  if (!abi) return abi;

  if (run.inputs().size() != abi->input_registers.size()) {
    // Expected is the convention's register count and actual is the run's input count: a
    // two-register kernel given three inputs reports {2, 3}.
    return std::unexpected(Error::PointerArity{abi->input_registers.size(), run.inputs().size()});
  }
  for (std::size_t input = 0; input < run.inputs().size(); ++input) {
    // Each input must be a single view; the index of the first fragmented input is reported.
    if (run.inputs()[input].views.size() != 1) return std::unexpected(Error::FragmentedOperand{input});
  }

  if (kernel.is<TileKernelSpec::Gelu>()) {
    const auto* exact = abi->symbols.get_if<KernelSymbols::Exact>();
    if (exact == nullptr) return mismatch();
    // The output-to-left GELU works in blocks of 16 elements; every other GELU symbol, the
    // placeholder included, works in blocks of 2.
    const std::uint32_t divisor = exact->symbol == GELU_OUTPUT_TO_LEFT ? 16 : 2;
    if (auto checked = check_element_blocks(run, exact->symbol, divisor); !checked) {
      return std::unexpected(checked.error());
    }
  } else if (kernel.is<TileKernelSpec::ReductionSum>()) {
    // All three reduction kernels need a count that is a multiple of 8.
    if (auto checked = check_element_blocks(run, REDUCE_SUM_FAMILY, 8); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return abi;
}

// Multiplies the physical width of each output-view axis in checked 32-bit arithmetic. Axes [0, 4)
// and [2, 10) give 4 * 8 = 32, no axes give 1, and any overflow returns ElementCountOverflow.
std::expected<std::uint32_t, KernelAbiError> element_count(const low::KernelRun& run) {
  std::uint32_t count = 1;
  for (const low::ShardExtent& extent : run.output().extents) {
    // The width below is only meaningful when the extent does not end before it starts, which
    // expect checks first.
    pavo_support::expect(extent.start <= extent.physical_end, "kernel run view extent ends before it starts");
    const auto next = pavo_support::checked_mul<std::uint32_t>(count, extent.physical_end - extent.start);
    if (!next) return std::unexpected(Error::ElementCountOverflow{});
    count = *next;
  }
  return count;
}

// Equal kinds map to the identity cast. Otherwise the source kind picks a row and the target kind
// picks one of its two symbols, e.g. F16 to F32 gives pavo_stack_cast_f16_f32.
std::string_view cast_symbol(mid::Precision from, mid::Precision to) noexcept {
  using Kind = mid::Precision::Kind;
  if (from.kind() == to.kind()) return "pavo_stack_cast_identity";
  switch (from.kind()) {
    case Kind::F8F143: return to.kind() == Kind::F16 ? "pavo_stack_cast_f8_f16" : "pavo_stack_cast_f8_f32";
    case Kind::F16: return to.kind() == Kind::F8F143 ? "pavo_stack_cast_f16_f8" : "pavo_stack_cast_f16_f32";
    case Kind::F32: return to.kind() == Kind::F8F143 ? "pavo_stack_cast_f32_f8" : "pavo_stack_cast_f32_f16";
  }
  // Reached only for a kind outside the three enumerators.
  return "pavo_stack_cast_identity";
}

// Requires operator requirements with exactly one input and F16 on both sides. An unchanged layout
// gives the exact GELU, an engine Output input with an engine Left output gives the output-to-left
// one, and anything else gives nullopt.
std::optional<std::string_view> gelu_symbol(const low::KernelRequirements& requirements) {
  const auto* op = requirements.get_if<low::KernelRequirements::Operator>();
  if (op == nullptr || op->requirements.inputs.size() != 1) return std::nullopt;
  const mid::TensorFormat& input = op->requirements.inputs.front().format;
  const mid::TensorFormat& output = op->requirements.output.format;
  if (input.precision.kind() != mid::Precision::Kind::F16 || output.precision.kind() != mid::Precision::Kind::F16) {
    return std::nullopt;
  }
  if (input.layout == output.layout) return GELU_EXACT;
  if (is_engine(input.layout.order, mid::EngineOrder::Kind::Output) &&
      is_engine(output.layout.order, mid::EngineOrder::Kind::Left)) {
    return GELU_OUTPUT_TO_LEFT;
  }
  return std::nullopt;
}

// F8 ignores both given names and returns the shared unsupported-F8 symbol.
KernelSymbols exact_symbol(mid::Precision precision, std::string_view f16_symbol, std::string_view f32_symbol) {
  switch (precision.kind()) {
    case mid::Precision::Kind::F16: return KernelSymbols::Exact{f16_symbol};
    case mid::Precision::Kind::F32: return KernelSymbols::Exact{f32_symbol};
    case mid::Precision::Kind::F8F143: break;
  }
  return KernelSymbols::Exact{"pavo_stack_unsupported_f8_kernel"};
}

// F8 yields one exact symbol per mode, Required; F16 and F32 yield a small-rows and a large-rows
// name, Implemented. For example, F16, Accumulate, interleaved weights and 32 columns give
// pavo_stack_gemm_f16_accumulate_small_rows_interleaved_c32 and the matching large_rows name.
std::pair<KernelSymbols, KernelAvailability> gemm_symbols(mid::Precision multiply, mid::GemmKernelMode mode,
                                                          mid::GemmWeightLoad weights, std::uint32_t output_columns) {
  const bool initialize = mode == mid::GemmKernelMode::Initialize;
  const std::string_view mode_word = initialize ? "init" : "accumulate";
  std::string_view precision_word;
  switch (multiply.kind()) {
    case mid::Precision::Kind::F8F143:
      return {KernelSymbols::Exact{initialize ? "pavo_stack_gemm_f8_init" : "pavo_stack_gemm_f8_accumulate"},
              KernelAvailability::Required};
    case mid::Precision::Kind::F16: precision_word = "f16"; break;
    case mid::Precision::Kind::F32: precision_word = "f32"; break;
  }
  const std::string_view weight_suffix = weights == mid::GemmWeightLoad::Interleaved ? "_interleaved" : "";
  return {
      KernelSymbols::RowSpecialized{pavo_support::format_text("pavo_stack_gemm_{}_{}_small_rows{}_c{}", precision_word,
                                                              mode_word, weight_suffix, output_columns),
                                    pavo_support::format_text("pavo_stack_gemm_{}_{}_large_rows{}_c{}", precision_word,
                                                              mode_word, weight_suffix, output_columns)},
      KernelAvailability::Implemented};
}

// Each name takes the register after the previous one, starting right after the inputs: two inputs
// and three names give FIRST_INPUT_REGISTER + 2, + 3 and + 4, in name order.
std::vector<ScalarArgument> scalar_arguments(std::uint8_t input_count, std::span<const std::string_view> names) {
  std::vector<ScalarArgument> arguments;
  arguments.reserve(names.size());
  std::uint8_t next = 0;
  for (const std::string_view name : names) {
    // Both additions are checked, so a register number past 8 bits fails expect instead of
    // wrapping.
    const auto after_inputs = pavo_support::checked_add<std::uint8_t>(FIRST_INPUT_REGISTER, input_count);
    const auto register_number =
        after_inputs ? pavo_support::checked_add<std::uint8_t>(*after_inputs, next) : std::nullopt;
    pavo_support::expect(register_number.has_value(), "kernel scalar argument register overflows 8 bits");
    arguments.push_back(ScalarArgument{*register_number, name});
    ++next;
  }
  return arguments;
}

}  // namespace pavo_codegen::kernel
