#pragma once
// Tile kernel call conventions. For every kernel specification the catalogue
// (`tile_kernel_abi`) fixes which symbol is called (one fixed symbol or a
// family that the kernel build plan specialises), whether the kernel library
// provides the kernel, and the registers of the call:
//
//   m2                    the output view's address
//   m3 .. m(2 + inputs)   the input views' addresses, in input order
//   next registers        the scalar arguments, in list order
//   m10                   the return link
//
// Every operation here is pure. Errors have no display text; they are shown
// in their structural form only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::kernel {

// Fixed registers of every kernel call.
inline constexpr std::uint8_t OUTPUT_REGISTER = 2;
inline constexpr std::uint8_t FIRST_INPUT_REGISTER = 3;
inline constexpr std::uint8_t RETURN_REGISTER = 10;

// How the callable symbol of a kernel is chosen.
class KernelSymbols {
 public:
  // One fixed symbol.
  struct Exact {
    std::string_view symbol;  // static text
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  // The small-row and large-row families of a matrix-product kernel; the
  // build plan specialises them further by row counts.
  struct RowSpecialized {
    std::string small;
    std::string large;
    friend bool operator==(const RowSpecialized&, const RowSpecialized&) = default;
  };
  // A flash-attention kernel specialised to the run's shape.
  struct AttentionSpecialized {
    friend bool operator==(const AttentionSpecialized&, const AttentionSpecialized&) = default;
  };
  // One of the blocked-attention stage kernels of the program's attention compilation.
  struct AttentionStageSpecialized {
    friend bool operator==(const AttentionStageSpecialized&, const AttentionStageSpecialized&) = default;
  };
  // A row-major to matrix-engine rearrangement specialised to target order and extents.
  struct RearrangeSpecialized {
    friend bool operator==(const RearrangeSpecialized&, const RearrangeSpecialized&) = default;
  };
  // Unpacking of matrix-engine output order to row-major, specialised to the column count.
  struct EngineOutputToRowMajorSpecialized {
    friend bool operator==(const EngineOutputToRowMajorSpecialized&,
                           const EngineOutputToRowMajorSpecialized&) = default;
  };

  PAVO_SUM_TYPE(KernelSymbols, Exact, RowSpecialized, AttentionSpecialized, AttentionStageSpecialized,
                RearrangeSpecialized, EngineOutputToRowMajorSpecialized)

  // Variant, then the texts of Exact and RowSpecialized.
  friend bool operator==(const KernelSymbols&, const KernelSymbols&) = default;

  // Exact("pavo_stack_add_f16") | RowSpecialized { small: "..", large: ".." } | AttentionSpecialized | ...
  void write_debug(std::string& out) const;
};

// Whether the kernel library provides a kernel. A Required kernel is named
// by its convention but cannot be called: the build plan refuses programs
// that contain it and call resolution refuses its runs.
enum class KernelAvailability : std::uint8_t { Implemented, Required };

// Implemented | Required
void write_debug(std::string& out, KernelAvailability availability);

// A scalar argument of a kernel call, passed in `register_number` (shown as
// `register`, which C++ reserves as a keyword).
struct ScalarArgument {
  std::uint8_t register_number = 0;
  std::string_view name;  // static text, one of the names call resolution computes

  friend bool operator==(const ScalarArgument&, const ScalarArgument&) = default;

  // ScalarArgument { register: 5, name: "element_count" }
  void write_debug(std::string& out) const;
};

// The call convention of one kernel specification under its requirements.
struct KernelAbi {
  KernelSymbols symbols;
  KernelAvailability availability = KernelAvailability::Implemented;
  std::uint8_t output_register = OUTPUT_REGISTER;
  std::vector<std::uint8_t> input_registers;  // 3, 4, ... one per kernel input
  std::vector<ScalarArgument> scalar_arguments;
  std::uint8_t return_register = RETURN_REGISTER;

  PAVO_RECORD(KernelAbi, symbols, availability, output_register, input_registers, scalar_arguments, return_register)
};

// The error of the call conventions, the kernel build plan and call resolution.
class KernelAbiError {
 public:
  // A kernel specification does not fit its requirements, its operands or the plan.
  struct RequirementMismatch {
    friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
  };
  // The run's input count differs from the convention's input register count.
  struct PointerArity {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const PointerArity&, const PointerArity&) = default;
  };
  // The input at this index has other than exactly one view.
  struct FragmentedOperand {
    std::uint64_t input = 0;
    friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
  };
  // The run's kernel is Required.
  struct Unavailable {
    mid::TileKernelSpec kernel;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // The row count of a matrix-product or attention-stage run cannot be determined.
  struct MissingGemmRows {
    friend bool operator==(const MissingGemmRows&, const MissingGemmRows&) = default;
  };
  // An element count or matrix count does not fit 32 bits.
  struct ElementCountOverflow {
    friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
  };
  // A matrix-product run's row count has no planned specialisation.
  struct UnplannedGemmRows {
    std::uint32_t rows = 0;
    friend bool operator==(const UnplannedGemmRows&, const UnplannedGemmRows&) = default;
  };
  // An element-wise kernel's element count is not a multiple of its block.
  struct UnsupportedElementCount {
    std::string_view symbol;  // static text
    std::uint32_t count = 0;
    std::uint32_t divisor = 0;
    friend bool operator==(const UnsupportedElementCount&, const UnsupportedElementCount&) = default;
  };

  PAVO_SUM_TYPE(KernelAbiError, RequirementMismatch, PointerArity, FragmentedOperand, Unavailable, MissingGemmRows,
                ElementCountOverflow, UnplannedGemmRows, UnsupportedElementCount)

  friend bool operator==(const KernelAbiError&, const KernelAbiError&) = default;

  // RequirementMismatch | PointerArity { expected: 2, actual: 1 } | FragmentedOperand(1)
  // | Unavailable(Add) | UnplannedGemmRows(5)
  // | UnsupportedElementCount { symbol: "pavo_stack_gelu_exact_f16", count: 3, divisor: 2 } | ...
  void write_debug(std::string& out) const;
};

// The convention of `kernel` under `requirements`: the catalogue.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(const mid::TileKernelSpec& kernel,
                                                                       const low::KernelRequirements& requirements);

// The convention of the run's kernel under the run's requirements, after
// checking the run against it: input count, one view per input, and the
// element count of GELU and reduction runs. Availability is not examined.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run);

// The padded element count of the run's output view (1 for a view without
// extents), or ElementCountOverflow.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> element_count(const low::KernelRun& run);

// The conversion kernel between two precisions; the F8F143 scale exponent is ignored.
[[nodiscard]] std::string_view cast_symbol(mid::Precision from, mid::Precision to) noexcept;

// The GELU kernel for the requirements: the same-layout F16 kernel or the
// engine-output-to-left F16 kernel; none when neither applies.
[[nodiscard]] std::optional<std::string_view> gelu_symbol(const low::KernelRequirements& requirements);

// Exact with the F16 or F32 symbol by precision; F8F143 gets the unsupported-f8 symbol.
[[nodiscard]] KernelSymbols exact_symbol(mid::Precision precision, std::string_view f16_symbol,
                                         std::string_view f32_symbol);

// The matrix-product symbols and their availability: F16 and F32 name the
// small-row and large-row families (Implemented); F8F143 names one fixed,
// Required kernel per mode.
[[nodiscard]] std::pair<KernelSymbols, KernelAvailability> gemm_symbols(mid::Precision multiply,
                                                                        mid::GemmKernelMode mode,
                                                                        mid::GemmWeightLoad weights,
                                                                        std::uint32_t output_columns);

// Binds name j to register 3 + input_count + j, in list order.
[[nodiscard]] std::vector<ScalarArgument> scalar_arguments(std::uint8_t input_count,
                                                           std::span<const std::string_view> names);

}  // namespace pavo_codegen::kernel
