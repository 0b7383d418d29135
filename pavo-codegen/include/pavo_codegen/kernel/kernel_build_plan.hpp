#pragma once
// The kernel build plan of a low-level program: the compilations an external
// tile compiler must carry out (source file, name, flags, symbols to keep)
// and the symbol tables that call resolution uses to name the specialised
// kernel of every run. Several kernels exist only as families specialised by
// preprocessor definitions: matrix products by row counts, online flash
// attention by shape, row-major to matrix-engine rearrangements by extents,
// output unpacking by column count and the blocked-attention stages by query
// and key rows. Every text the plan holds binds the tile compiler character
// for character.
//
// Built once per program after tile lowering, then only read. Building the
// same program twice gives equal plans: every order comes from ordered
// collections or from the program's own order.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/kernel/run_geometry.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::kernel {

// A matrix-product kernel family: the kernels of one multiply precision,
// weight load, inner block and output column count. Ordered field by field
// (precisions F8F143, F16, F32; Standard before Interleaved). Carries no
// accumulation precision.
struct GemmFamily {
  mid::Precision multiply;
  mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;

  friend constexpr auto operator<=>(const GemmFamily&, const GemmFamily&) = default;
  PAVO_RECORD(GemmFamily, multiply, weights, inner_block, output_columns)
};

// One specialised matrix-product kernel: a family, a mode and a row count.
struct GemmSymbolKey {
  GemmFamily family;
  mid::GemmKernelMode mode = mid::GemmKernelMode::Initialize;
  std::uint32_t rows = 0;

  friend constexpr auto operator<=>(const GemmSymbolKey&, const GemmSymbolKey&) = default;
  PAVO_RECORD(GemmSymbolKey, family, mode, rows)
};

// A blocked-attention stage as collected: its kernel and row count.
struct AttentionStage {
  mid::TileKernelSpec kernel;  // AttentionSoftmax or AttentionMerge
  std::uint32_t rows = 0;

  PAVO_RECORD(AttentionStage, kernel, rows)
};

// A blocked-attention stage with the symbol that runs it.
struct AttentionStageSymbol {
  mid::TileKernelSpec kernel;
  std::uint32_t rows = 0;
  std::string symbol;

  PAVO_RECORD(AttentionStageSymbol, kernel, rows, symbol)
};

// One compilation for the tile compiler.
struct KernelCompilation {
  std::string_view source;  // static text: the kernel source file
  std::string name;         // unique within a plan
  // An optional optimisation flag ("-O2" or "-Os"), then "-DNAME=value" definitions.
  std::vector<std::string> flags;
  std::vector<std::string> retained_symbols;

  PAVO_RECORD(KernelCompilation, source, name, flags, retained_symbols)
};

// What collection gathers from the kernel runs of a program.
struct KernelCollection {
  std::map<GemmFamily, std::set<std::uint32_t>> gemm_rows;  // row counts per matrix-product family
  bool gelu = false;
  bool reduction = false;
  std::set<RearrangementKey> rearrangements;
  std::set<std::uint32_t> unpack_columns;
  std::set<AttentionKernelShape> attention_shapes;
  std::vector<AttentionStage> attention_stages;  // distinct, in first-seen order

  PAVO_RECORD(KernelCollection, gemm_rows, gelu, reduction, rearrangements, unpack_columns, attention_shapes,
              attention_stages)
};

// Collects the specialisations the kernel runs of `list` need into
// `collection`, visiting the items in order and every repeat body in place
// (exchanges, local copies and checkpoints add nothing). Each run is first
// validated against its convention; a Required kernel gives Unavailable with
// the kernel's specification. On failure the collection keeps what was
// gathered before the failing run.
[[nodiscard]] std::expected<void, KernelAbiError> collect_kernels(const low::LowProgram& program,
                                                                  const low::TileWorkList& list,
                                                                  KernelCollection& collection);

class KernelBuildPlan {
 public:
  // In build order: output unpacking, matrix products, GELU, reduction,
  // rearrangements, worker support, online attention, blocked attention.
  std::vector<KernelCompilation> compilations;
  // Every distinct row count of a family, ascending.
  std::map<GemmFamily, std::vector<std::uint32_t>> gemm_rows;
  std::map<GemmSymbolKey, std::string> gemm_symbols;
  std::map<AttentionKernelShape, std::string> attention_symbols;
  std::vector<AttentionStageSymbol> attention_stage_symbols;  // in collection order
  std::map<RearrangementKey, std::string> rearrange_symbols;
  std::map<std::uint32_t, std::string> unpack_output_symbols;  // by column count

  // The plan of every kernel run of the program, tiles in order. Fails with
  // the first error of collection, or with RequirementMismatch for
  // blocked-attention stages that do not share one compilation: more than
  // two distinct query row counts or softmax key row counts, softmax stages
  // with different head dimensions, or merge stages with different value
  // dimensions or key blocks.
  [[nodiscard]] static std::expected<KernelBuildPlan, KernelAbiError> from_program(const low::LowProgram& program);

  // Every retained symbol of every compilation, compilations in plan order,
  // symbols in list order. The texts borrow from the plan.
  [[nodiscard]] std::vector<std::string_view> retained_symbols() const;

  // The concrete call of one run: its validated convention must be
  // Implemented (else Unavailable), its specialised symbol must be in this
  // plan, and its scalar arguments must have values. Defined with the rest of
  // call resolution (kernel_call.cpp).
  [[nodiscard]] std::expected<PlannedKernelCall, KernelAbiError> call(const low::KernelRun& run) const;

  PAVO_RECORD(KernelBuildPlan, compilations, gemm_rows, gemm_symbols, attention_symbols, attention_stage_symbols,
              rearrange_symbols, unpack_output_symbols)
};

}  // namespace pavo_codegen::kernel
