// Kernel call resolution. A run's convention names how its symbol is chosen;
// the plan's ordered tables give the specialised symbol in logarithmic time
// (the blocked-attention stage list, a handful of entries, is searched in
// order and its first match wins). Materialisation then maps the output view
// and each input's view to one byte span of its shard and adds the span's
// offset to the shard's override or placed address.

#include "pavo_codegen/kernel/kernel_call.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/kernel/run_geometry.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::kernel {

namespace {

using Error = KernelAbiError;
using MaterializationError = KernelMaterializationError;
using mid::TileKernelSpec;

// Shared error for a run whose spec is not the variant the convention expects, or whose key has no
// entry in the plan's table.
std::unexpected<Error> mismatch() { return std::unexpected<Error>(Error::RequirementMismatch{}); }

// The run must hold a planned kernel; std::get throws std::bad_variant_access for any other
// alternative.
const TileKernelSpec& spec_of(const low::KernelRun& run) {
  return std::get<low::TileKernel::Planned>(run.kernel().value()).spec;
}

// The target order of a Rearrange run whose target is a matrix-engine order.
std::optional<mid::EngineOrder> rearrangement_target(const TileKernelSpec& kernel) {
  const auto* rearrange = kernel.get_if<TileKernelSpec::Rearrange>();
  if (rearrange == nullptr) return std::nullopt;
  return rearrange->to.order.engine();
}

// Two lookups. The family's planned row list must contain the run's row count, and then
// gemm_symbols must hold the family, mode and rows key. Either miss reports UnplannedGemmRows with
// the run's rows. For example, a family planned for rows {4} and a run of 6 rows yields
// UnplannedGemmRows{6}.
std::expected<std::string, Error> row_specialized_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto* gemm = spec_of(run).get_if<TileKernelSpec::Gemm>();
  if (gemm == nullptr) return mismatch();
  // The plan's members of the same names shadow the free functions here.
  const auto rows = kernel::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());
  // The family leaves out the mode. Initialize and Accumulate runs therefore share one planned row
  // list, but each mode is looked up under its own symbol key.
  const GemmFamily family{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns};
  const auto planned = plan.gemm_rows.find(family);
  // The row list is a vector, so membership is a linear find over its few entries.
  if (planned == plan.gemm_rows.end() ||
      std::find(planned->second.begin(), planned->second.end(), *rows) == planned->second.end()) {
    return std::unexpected(Error::UnplannedGemmRows{*rows});
  }
  const auto symbol = plan.gemm_symbols.find(GemmSymbolKey{family, gemm->mode, *rows});
  if (symbol == plan.gemm_symbols.end()) return std::unexpected(Error::UnplannedGemmRows{*rows});
  return symbol->second;
}

// Only FlashAttention specs take this path. The attention shape derived from the run is the whole
// key.
std::expected<std::string, Error> attention_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  if (!spec_of(run).is<TileKernelSpec::FlashAttention>()) return mismatch();
  const auto shape = attention_shape(run);
  if (!shape) return std::unexpected(shape.error());
  const auto symbol = plan.attention_symbols.find(*shape);
  if (symbol == plan.attention_symbols.end()) return mismatch();
  return symbol->second;
}

// The spec's variant is not checked here. Any spec equal to a stage entry's kernel, with the same
// row count, matches. A failing row count is reported before the scan even starts.
std::expected<std::string, Error> attention_stage_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto rows = kernel::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());
  const TileKernelSpec& kernel = spec_of(run);
  for (const AttentionStageSymbol& stage : plan.attention_stage_symbols) {
    if (stage.kernel == kernel && stage.rows == *rows) return stage.symbol;
  }
  return mismatch();
}

// The specialisation key is derived from the run and its engine target order. A Rearrange run
// whose target is not an engine order is a mismatch.
std::expected<std::string, Error> rearrange_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto target = rearrangement_target(spec_of(run));
  if (!target) return mismatch();
  const auto key = run_rearrangement_specialization(run, *target);
  if (!key) return std::unexpected(key.error());
  const auto symbol = plan.rearrange_symbols.find(*key);
  if (symbol == plan.rearrange_symbols.end()) return mismatch();
  return symbol->second;
}

// The key is the input's padded (physical) column count, so runs differing only in logical width
// share one symbol.
std::expected<std::string, Error> unpack_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  if (!spec_of(run).is<TileKernelSpec::Rearrange>()) return mismatch();
  const auto columns = input_matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Columns);
  if (!columns) return std::unexpected(columns.error());
  const auto symbol = plan.unpack_output_symbols.find(*columns);
  if (symbol == plan.unpack_output_symbols.end()) return mismatch();
  return symbol->second;
}

// Visitor with one overload per KernelSymbols alternative. It holds references to the plan and the
// run, so it must not outlive the visit in call(). The Exact convention copies its fixed symbol
// without reading either.
struct SymbolResolver {
  const KernelBuildPlan& plan;
  const low::KernelRun& run;

  std::expected<std::string, Error> operator()(const KernelSymbols::Exact& exact) const {
    return std::string(exact.symbol);
  }
  std::expected<std::string, Error> operator()(const KernelSymbols::RowSpecialized&) const {
    return row_specialized_symbol(plan, run);
  }
  std::expected<std::string, Error> operator()(const KernelSymbols::AttentionSpecialized&) const {
    return attention_symbol(plan, run);
  }
  std::expected<std::string, Error> operator()(const KernelSymbols::AttentionStageSpecialized&) const {
    return attention_stage_symbol(plan, run);
  }
  std::expected<std::string, Error> operator()(const KernelSymbols::RearrangeSpecialized&) const {
    return rearrange_symbol(plan, run);
  }
  std::expected<std::string, Error> operator()(const KernelSymbols::EngineOutputToRowMajorSpecialized&) const {
    return unpack_symbol(plan, run);
  }
};

// Product of the padded widths of every axis of the first input's first view
// but the last.
std::expected<std::uint32_t, Error> flat_physical_rows(const low::KernelRun& run) {
  // With no input or no view there are no rows to count, which is a mismatch. A one-axis view
  // skips the loop and yields 1. For example, extents [0,2), [0,3) and [0,64) give 2*3 = 6; the
  // last axis is ignored.
  if (run.inputs().empty() || run.inputs().front().views.empty()) return mismatch();
  const std::vector<low::ShardExtent>& extents = run.inputs().front().views.front().extents;
  std::uint32_t rows = 1;
  for (std::size_t axis = 0; axis + 1 < extents.size(); ++axis) {
    const low::ShardExtent& extent = extents[axis];
    // The width is an unsigned subtraction, so this expectation keeps a reversed extent from
    // wrapping into a huge factor.
    pavo_support::expect(extent.start <= extent.physical_end, "kernel run view extent ends before it starts");
    const auto next = pavo_support::checked_mul<std::uint32_t>(rows, extent.physical_end - extent.start);
    if (!next) return std::unexpected(Error::ElementCountOverflow{});
    rows = *next;
  }
  return rows;
}

// Maps one ABI scalar name to its value. The element count is computed once by the caller and
// passed in. A name this function does not know, or a name that does not fit the run's spec, is a
// mismatch.
std::expected<std::uint32_t, Error> scalar_value(const low::KernelRun& run, std::string_view name,
                                                 std::uint32_t elements) {
  const TileKernelSpec& kernel = spec_of(run);
  // An exponent of -3 becomes 0xFFFFFFFD under the cast below.
  if (name == "element_count") return elements;
  if (name == "scale_exponent") {
    const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>();
    const auto exponent = gemm != nullptr ? gemm->multiply.scale_exponent() : std::nullopt;
    if (!exponent) return mismatch();
    // The signed exponent widened to 32 bits, as its two's-complement pattern.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(*exponent));
  }
  if (name == "initial_block" || name == "final_block") {
    const auto* merge = kernel.get_if<TileKernelSpec::AttentionMerge>();
    if (merge == nullptr) return mismatch();
    // Each flag is passed as 1 or 0. "initial_block" reads initial, and the only other name
    // reaching here reads final_block.
    return (name == "initial_block" ? merge->initial : merge->final_block) ? 1U : 0U;
  }
  if (name == "logical_rows") return matrix_extent(run, ExtentEnd::Logical, MatrixAxis::Rows);
  if (name == "physical_rows") return matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Rows);
  if (name == "logical_columns") return matrix_extent(run, ExtentEnd::Logical, MatrixAxis::Columns);
  if (name == "physical_columns") return matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Columns);
  if (name == "target_order") {
    const auto target = rearrangement_target(kernel);
    if (!target) return mismatch();
    // The kernel side reads target_order as these codes: Left 0, TransposedRight 1, RightBlocked
    // 2. Any other engine order is a mismatch.
    switch (target->kind()) {
      case mid::EngineOrder::Kind::Left: return 0U;
      case mid::EngineOrder::Kind::TransposedRight: return 1U;
      case mid::EngineOrder::Kind::RightBlocked: return 2U;
      default: return mismatch();
    }
  }
  if (name == "flat_physical_rows") return flat_physical_rows(run);
  return mismatch();
}

// The address of one view: its shard's override or placed address moved by
// the view's one byte span's offset.
std::expected<TileAddress, MaterializationError> view_address(
    const low::ShardView& view, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses,
    const std::map<low::LowShardId, TileAddress>& overrides) {
  // An index past the shard list is reported as UnplacedShard, the same error as a shard with no
  // address.
  const std::uint32_t index = view.shard.index();
  if (index >= shards.size()) return std::unexpected(MaterializationError::UnplacedShard{index});
  const auto spans = storage::view_span_summary(shards[index], view);
  if (!spans) return std::unexpected(spans.error());
  // The address model needs the view to be one contiguous byte run. Several spans carry their
  // count in FragmentedView.
  if (spans->count != 1) return std::unexpected(MaterializationError::FragmentedView{index, spans->count});

  TileAddress base = TileAddress::Absolute{};
  // An override wins over the placed address, so a shard present in both maps uses the override.
  if (const auto overridden = overrides.find(view.shard); overridden != overrides.end()) {
    base = overridden->second;
  } else if (const auto placed = shard_addresses.find(view.shard); placed != shard_addresses.end()) {
    base = TileAddress::Absolute{placed->second};
  } else {
    return std::unexpected(MaterializationError::UnplacedShard{index});
  }
  // For example, a shard placed at 0x60000 and a span offset of 0x40 give Absolute 0x60040.
  return add_address_offset(base, spans->first.offset);
}

// Writes each error as a tuple tagged with its alternative's name. FragmentedView delegates to its
// own debug form, and AddressOverflow has no payload, so it is written as its bare name.
struct MaterializationErrorWriter {
  std::string& out;

  void operator()(const MaterializationError::Abi& error) const {
    pavo_support::write_debug_tuple1(out, "Abi", error.error);
  }
  void operator()(const MaterializationError::Storage& error) const {
    pavo_support::write_debug_tuple1(out, "Storage", error.error);
  }
  void operator()(const MaterializationError::UnplacedShard& error) const {
    pavo_support::write_debug_tuple1(out, "UnplacedShard", error.shard);
  }
  void operator()(const MaterializationError::FragmentedView& error) const {
    pavo_support::write_debug_value(out, error);
  }
  void operator()(const MaterializationError::AddressOverflow&) const { out += "AddressOverflow"; }
};

}  // namespace

void KernelMaterializationError::write_debug(std::string& out) const {
  std::visit(MaterializationErrorWriter{out}, value_);
}

// Order matters. The run is validated first, then an unimplemented kernel is rejected with its
// spec, then the symbol is resolved, and the scalars come last. The first failure is the one
// returned.
std::expected<PlannedKernelCall, KernelAbiError> KernelBuildPlan::call(const low::KernelRun& run) const {
  const auto abi = validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  if (abi->availability != KernelAvailability::Implemented) return std::unexpected(Error::Unavailable{spec_of(run)});
  auto symbol = std::visit(SymbolResolver{*this, run}, abi->symbols.value());
  if (!symbol) return std::unexpected(symbol.error());
  auto arguments = scalar_values(run, *abi);
  if (!arguments) return std::unexpected(arguments.error());
  return PlannedKernelCall{*std::move(symbol), *std::move(arguments)};
}

// The element count is evaluated even when no argument is named element_count. A run whose count
// fails therefore fails here regardless of its ABI. The values follow the ABI's argument order,
// one per argument.
std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(const low::KernelRun& run,
                                                                        const KernelAbi& abi) {
  const auto elements = element_count(run);
  if (!elements) return std::unexpected(elements.error());
  std::vector<std::uint32_t> values;
  values.reserve(abi.scalar_arguments.size());
  for (const ScalarArgument& argument : abi.scalar_arguments) {
    const auto value = scalar_value(run, argument.name, *elements);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
  return values;
}

// Resolving the call first means no address is computed for a run without a symbol. The output is
// addressed before the inputs, and the inputs keep the run's input order.
std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides) {
  auto call = plan.call(run);
  if (!call) return std::unexpected(call.error());

  auto output = view_address(run.output(), shards, shard_addresses, overrides);
  if (!output) return std::unexpected(output.error());
  std::vector<TileAddress> inputs;
  inputs.reserve(run.inputs().size());
  for (const low::KernelOperand& operand : run.inputs()) {
    // Call resolution has checked that every operand has exactly one view.
    auto input = view_address(operand.views.front(), shards, shard_addresses, overrides);
    if (!input) return std::unexpected(input.error());
    inputs.push_back(*std::move(input));
  }
  return ComputeStep{std::move(call->symbol), *std::move(output), std::move(inputs), std::move(call->arguments),
                     StepProfile{}};
}

// An Absolute address moves its address. Any other address must be a RepeatPointer, and only its
// offset moves, keeping the index. For example, {2, 0x100} plus 0x20 gives {2, 0x120}. A sum past
// 32 bits is AddressOverflow.
std::expected<TileAddress, KernelMaterializationError> add_address_offset(const TileAddress& address,
                                                                          std::uint32_t offset) {
  if (const auto* absolute = address.get_if<TileAddress::Absolute>()) {
    const auto moved = pavo_support::checked_add<std::uint32_t>(absolute->address, offset);
    if (!moved) return std::unexpected(KernelMaterializationError::AddressOverflow{});
    return TileAddress::Absolute{*moved};
  }
  const auto& pointer = std::get<TileAddress::RepeatPointer>(address.value());
  const auto moved = pavo_support::checked_add<std::uint32_t>(pointer.offset, offset);
  if (!moved) return std::unexpected(KernelMaterializationError::AddressOverflow{});
  return TileAddress::RepeatPointer{pointer.index, *moved};
}

}  // namespace pavo_codegen::kernel
