// The model-free steps of mid::lower: the configuration checks, the widened
// catalogue, the planned graph inputs, and the totals and events of the
// planned program.

#include "pavo_codegen/mid/plan/lower.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "pavo_codegen/estimate/memory_estimate.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/catalog.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::mid::detail {

namespace diag = pavo_support::diag;

namespace {

// Every event in this file is reported under this one diagnostics target.
constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_codegen::mid";

// Reports the planned program: one Info summary of its totals and peaks, then, only when Debug is
// enabled for the target, one event per operation with its formats, dispatch, cycles and memory.
void report_program(const MidGraph& program) {
  diag::event(diag::Level::Info, DIAGNOSTICS_TARGET, "selected operator plans", [&] {
    // Tile counts of each operation's first result layout, gathered in a set so each count appears
    // once in ascending order; operations without results add nothing.
    std::set<std::uint16_t> active_tile_counts;
    for (const MidOperation& operation : program.operations) {
      if (operation.results.empty()) continue;
      // Program values are indexed by MidValueId::index(), the same indexing the formats lambda
      // below uses.
      const MidValue& result = program.values[operation.results.front().index()];
      active_tile_counts.insert(result.tensor_type.format.layout.tiling.tile_count);
    }
    const MemoryPeaks& peak = program.peak_memory;
    return diag::Fields{
        diag::field("values", program.values.size()),
        diag::field("operations", program.operations.size()),
        diag::field("estimated_cycles", program.estimated_cycles),
        diag::field("exchange_row_bytes", peak.exchange_rows),
        diag::field("peak_standard_bytes", peak.standard),
        diag::field("peak_interleaved_bytes", peak.interleaved),
        diag::field("peak_total_bytes", peak.total),
        diag::field("maximum_standard_allocation_bytes", peak.maximum_standard_allocation),
        diag::debug_field("active_tile_counts", active_tile_counts),
    };
  });

  // Returning here skips the whole per-operation loop and its format text when Debug is off for
  // this target.
  if (!diag::enabled(diag::Level::Debug, DIAGNOSTICS_TARGET)) return;
  const auto formats = [&](std::span<const MidValueId> ids) {
    std::vector<TensorFormat> list;
    for (const MidValueId id : ids) list.push_back(program.values[id.index()].tensor_type.format);
    return pavo_support::debug_text(list);
  };
  for (std::size_t index = 0; index < program.operations.size(); ++index) {
    const MidOperation& operation = program.operations[index];
    diag::event(diag::Level::Debug, DIAGNOSTICS_TARGET, "selected mid operation", [&] {
      diag::Fields fields{diag::field("index", index)};
      // The source field appears only for operations that have a source.
      if (operation.source) fields.push_back(diag::field("source", operation.source->index()));
      fields.push_back(diag::debug_field("kind", operation.kind));
      fields.push_back(diag::Field{"input_formats", formats(operation.inputs)});
      fields.push_back(diag::Field{"output_formats", formats(operation.results)});
      // Operations without an operator plan, such as conversions, still get a dispatch field,
      // printed as an empty optional, so every event has the same fields.
      fields.push_back(operation.operator_plan ? diag::debug_field("dispatch", operation.operator_plan->dispatch)
                                               : diag::debug_field("dispatch", std::optional<OperatorDispatch>{}));
      fields.push_back(diag::field("estimated_cycles", operation.estimated_cycles));
      fields.push_back(diag::debug_field("memory", operation.memory));
      return fields;
    });
  }
}

}  // namespace

diag::Fields lowering_span_fields(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  return diag::Fields{diag::field("tile_count", config.tile_count),
                      diag::field("operations", graph.operations().size())};
}

// Returns none when shape-aware tile counts are off, or when the candidate list is not the default
// for the tile count, so a caller's own list is kept as given; otherwise it appends the default
// rows for each shape-aware active tile count.
std::optional<PipelineConfig> widened_configuration(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  if (!config.shape_aware_active_tile_counts) return std::nullopt;
  if (config.operator_candidates != default_operator_candidates(config.tile_count)) return std::nullopt;

  std::vector<const graph::TensorShape*> shapes;  // ascending ValueId: the map's order
  for (const auto& [value, shape] : graph.value_shapes()) shapes.push_back(&shape);
  PipelineConfig widened = config;
  // Each count's rows go after the candidates already present, so the original candidates keep
  // their places ahead of the added ones.
  for (const std::uint16_t count : shape_aware_active_tile_counts(config.tile_count, shapes)) {
    std::vector<OperatorCandidate> rows = operator_candidates_for_tile_count(count);
    widened.operator_candidates.insert(widened.operator_candidates.end(), std::make_move_iterator(rows.begin()),
                                       std::make_move_iterator(rows.end()));
  }
  // Every later duplicate goes, not only neighbouring ones.
  remove_duplicate_candidates(widened.operator_candidates);
  return widened;
}

namespace {

// The layout an automatic input holds until its first reader chooses one
// (and keeps when it has none): sharded by rows, or, for a shape of rank 0 or
// 1 that has no rows, whole on the first tile, so that its memory is counted
// at its size while it waits.
Layout automatic_input_layout(const graph::TensorShape& shape, std::uint16_t tile_count) {
  // A row-sharded layout is used whenever it applies to the shape; only shapes it cannot shard
  // fall through to the whole-tensor layout.
  Layout rows = Layout::row_sharded(tile_count);
  if (rows.applies_to(shape)) return rows;
  return Layout::row_major(TensorTiling{tile_count, 1, {}});
}

}  // namespace

// Fails with EmptyTileGroup before any other work when there are no tiles; otherwise each graph
// input, in graph order, becomes a planned value, and the first input with neither a format nor an
// automatic precision ends the call with MissingInputType.
std::expected<LoweringSetup, LoweringError> prepare_lowering(const graph::ComputeGraph& graph,
                                                             const PipelineConfig& config) {
  if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
  LoweringSetup setup;
  setup.widened = widened_configuration(graph, config);
  // Inputs are looked up in the widened configuration when one exists, since it is a copy of the
  // caller's with only the candidate list grown.
  const PipelineConfig& planning = setup.widened ? *setup.widened : config;

  setup.inputs.reserve(graph.inputs().size());
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<TensorFormat> format;
    bool automatic = false;
    // An explicit format wins over an automatic precision.
    if (const auto given = planning.inputs.find(input.value); given != planning.inputs.end()) {
      format = given->second;
    } else if (const auto precision = planning.automatic_inputs.find(input.value);
               precision != planning.automatic_inputs.end()) {
      format = TensorFormat{precision->second, automatic_input_layout(input.shape, planning.tile_count)};
      automatic = true;
    } else {
      return std::unexpected(LoweringError::MissingInputType{input.value});
    }
    const MidValueId value = setup.state.value(input.value, TensorType(input.shape, std::move(*format)));
    // These two sets mark parameters and automatic inputs; the future state of a beam branch reads
    // them to flag each needed value.
    if (input.kind == graph::GraphInputKind::Parameter) setup.state.parameter_values.insert(value);
    if (automatic) setup.state.automatic_inputs.insert(value);
    // insert_or_assign: if a graph value appears twice among the inputs, the later planned value
    // replaces the earlier one.
    setup.values.insert_or_assign(input.value, value);
    setup.inputs.push_back(MidInput{.name = input.name, .kind = input.kind, .value = value});
  }
  return setup;
}

// Resolves every graph output to its planned value, failing with lookup's error at the first
// output that was never planned, then totals cycles and memory peaks and assembles the program.
std::expected<MidGraph, LoweringError> finish_lowering(const graph::ComputeGraph& graph, LoweringSetup setup,
                                                       std::vector<MidOperation> operations) {
  std::vector<MidValueId> outputs;
  outputs.reserve(graph.outputs().size());
  for (const graph::ValueId output : graph.outputs()) {
    auto planned = lookup(setup.values, output);
    if (!planned) return std::unexpected(planned.error());
    outputs.push_back(*planned);
  }

  std::uint64_t cycles = 0;
  for (const MidOperation& operation : operations) {
    // Saturating addition: a total that would overflow stops at the largest 64-bit value instead
    // of wrapping.
    cycles = pavo_support::saturating_add_u64(cycles, operation.estimated_cycles);
  }
  std::vector<MidValueId> input_values;
  input_values.reserve(setup.inputs.size());
  for (const MidInput& input : setup.inputs) input_values.push_back(input.value);
  // The peaks must be computed here, while setup.state.values still holds the values; they are
  // moved into the program just below.
  const MemoryPeaks peak = estimate::region_peak_memory(input_values, operations, outputs, setup.state.values);

  MidGraph program{
      .inputs = std::move(setup.inputs),
      .values = std::move(setup.state.values),
      .operations = std::move(operations),
      .outputs = std::move(outputs),
      .estimated_cycles = cycles,
      .peak_memory = peak,
  };
  // Reporting comes last because it reads the assembled program's values, totals and peaks.
  report_program(program);
  return program;
}

}  // namespace pavo_codegen::mid::detail
