// Parallel-reduction matrix products: partial products on a rows x columns x
// inner tile grid, one bulk exchange of weight panels, then the reduction tree.
//
// The walk nests column ranges (ascending), left shards (in the left value's
// shard order), inner blocks and weight panels (both ascending); every left
// shard's operand view is made once, on the first column range, whether or
// not the shard takes part in it. Column block b belongs to one column
// partition (owning_column_partition), and a left shard takes part in the
// range when its place in its replica group (by tile) is that partition.
// Ties fall to shard order: the first right shard covering a panel is its
// source, the first fitting output shard on the tile holds a partial in place.
//
// Cost: per (column range, taking-part left shard), one filter over the
// right shards per panel and one over the output shards; weight staging
// shards are made once per (tile, right shard) and keyed by source view, so a
// panel several tiles need is one transfer with several destinations.

#include "parallel_reduction_gemm.hpp"

#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "gemm_operands.hpp"
#include "lowering_internal.hpp"
#include "pavo_codegen/low/lower/local_copies.hpp"
#include "pavo_codegen/low/lower/shard_lookup.hpp"
#include "pavo_codegen/low/lower/work_appending.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/error.hpp"
#include "reduction_tree.hpp"

namespace pavo_codegen::low {

namespace {

using detail::shard_at;
using Lowered = std::expected<void, LowLoweringError>;
using TileRun = std::pair<std::uint16_t, KernelRun>;

// The inner length of a weight panel when the right operand is not blocked.
constexpr std::uint32_t DEFAULT_PANEL_BLOCK = 64;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected(LowLoweringError(LowLoweringError::IdOverflow{}));
}

// ---- What is fixed before the walk ------------------------------------------------

// The operands by role.
struct Roles {
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
  const mid::OperandRequirement* left_requirement = nullptr;
  const mid::OperandRequirement* right_requirement = nullptr;
  std::uint16_t right_input = 0;  // the right operand's position in the operation's inputs
};

Roles operand_roles(const mid::MidOperation& operation, const mid::OperatorRequirements& requirements,
                    mid::GemmOrientation orientation) {
  const std::uint16_t left_input = orientation == mid::GemmOrientation::Normal ? 0 : 1;
  const std::uint16_t right_input = orientation == mid::GemmOrientation::Normal ? 1 : 0;
  return Roles{.left = operation.inputs[left_input],
               .right = operation.inputs[right_input],
               .output = operation.results[0],
               .left_requirement = &requirements.inputs[left_input],
               .right_requirement = &requirements.inputs[right_input],
               .right_input = right_input};
}

std::expected<std::vector<LowShardId>, LowLoweringError> shard_list(const LoweringState& state, mid::MidValueId value) {
  const auto shards = value_shards(state, value);
  if (!shards) return std::unexpected(shards.error());
  return std::vector<LowShardId>(shards->begin(), shards->end());
}

// Everything the walk reads and does not change.
struct Product {
  const mid::MidOperation& operation;
  const mid::TileKernelSpec& initialize;
  const mid::TileKernelSpec& accumulate;
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  Roles roles;
  ReductionAxes axes;
  std::vector<LowShardId> left_shards;
  std::vector<LowShardId> right_shards;
  std::vector<LowShardId> output_shards;
  graph::TensorShape output_shape;
  // Per output batch axis, the left operand's axis that holds it; none for an
  // axis of length 1 that only the right operand (or neither) has.
  std::vector<std::optional<std::size_t>> batch_axes;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;  // logical_columns rounded up to whole column blocks
  std::uint32_t column_blocks = 0;
  mid::TensorType partial_type;
  std::uint32_t panel_block = 0;  // source_panel_block
  mid::OperatorRequirements kernel_requirements;
};

// The working tables of the walk, handed over to the appending and the reduction.
struct Walk {
  std::map<LowShardId, std::uint16_t> replica_columns;
  std::map<LowShardId, ShardView> resident_lefts;
  std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> weight_staging;  // (tile, right shard)
  TransferMap transfers;
  std::vector<TileLocalCopy> local_copies;
  std::vector<TileRun> gemm_runs;
  PartialRows partials;
  bool partial_layout_checked = false;
};

// ---- Partials ---------------------------------------------------------------------

// Checked once, when the first partial is made: the partial layout fits the
// output shape and the row and column axes have 16-bit numbers.
Lowered check_partial_layout(const Product& product, Walk& walk) {
  if (walk.partial_layout_checked) return {};
  const auto padded = product.partial_type.format.layout.padded_shape(product.output_shape);
  if (!padded) return std::unexpected(LowLoweringError(padded.error()));
  if (!pavo_support::checked_cast<std::uint16_t>(std::max(product.axes.output_column, product.axes.output_row))) {
    return id_overflow();
  }
  walk.partial_layout_checked = true;
  return {};
}

// The box of the partial a left shard makes for a column range: each batch
// axis as `batch_axes` says, rows from the left shard, the column range
// clipped logically to the output's columns.
std::vector<ShardExtent> partial_box(const Product& product, std::span<const ShardExtent> left_extents,
                                     ElementRange columns) {
  const std::size_t rank = product.output_shape.rank();
  std::vector<ShardExtent> box(rank);
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    const auto axis16 = static_cast<std::uint16_t>(axis);
    const std::optional<std::size_t> source = product.batch_axes[axis];
    box[axis] = source ? ShardExtent{axis16, left_extents[*source].start, left_extents[*source].logical_end,
                                     left_extents[*source].physical_end}
                       : ShardExtent{axis16, 0, 1, 1};
  }
  const ShardExtent& rows = left_extents[product.axes.left_row];
  box[product.axes.output_row] =
      ShardExtent{static_cast<std::uint16_t>(product.axes.output_row), rows.start, rows.logical_end, rows.physical_end};
  box[product.axes.output_column] = ShardExtent{static_cast<std::uint16_t>(product.axes.output_column), columns.start,
                                                std::min(columns.end, product.logical_columns), columns.end};
  return box;
}

// Whether `extents` contain `box`: on every axis a start at or below, a
// logical end and a physical end at or above the box's.
bool contains_box(std::span<const ShardExtent> extents, std::span<const ShardExtent> box) {
  if (extents.size() != box.size()) return false;
  for (std::size_t axis = 0; axis < box.size(); ++axis) {
    const ShardExtent& held = extents[axis];
    const ShardExtent& wanted = box[axis];
    if (held.start > wanted.start || held.logical_end < wanted.logical_end || held.physical_end < wanted.physical_end) {
      return false;
    }
  }
  return true;
}

// The view a partial is written through: the first output shard on the tile
// that stores like a partial and contains the box, else a new Staging shard.
std::expected<ShardView, LowLoweringError> partial_view(LoweringState& state, const Product& product,
                                                        std::uint16_t tile, std::vector<ShardExtent> box) {
  const mid::Layout& layout = product.partial_type.format.layout;
  for (const LowShardId output : product.output_shards) {
    const LowShard& shard = shard_at(state.shards, output);
    const mid::Layout& held = shard.tensor_type.format.layout;
    if (shard.tile == tile && held.order == layout.order && held.memory_class == layout.memory_class &&
        contains_box(shard.extents, box)) {
      return ShardView{output, std::move(box)};
    }
  }
  const auto id =
      state.push_shard(LowShard{LowShardId{}, tile, product.partial_type, std::move(box), ShardDefinition::Staging{}});
  if (!id) return std::unexpected(id.error());
  return full_view(state, *id);
}

// ---- Weights ----------------------------------------------------------------------

// The first right shard that covers the column range and the inner range.
std::optional<LowShardId> panel_source(const LoweringState& state, const Product& product, ElementRange columns,
                                       ElementRange inner) {
  for (const LowShardId id : matrix_shards_for_block(state, product.right_shards, product.axes.right_column,
                                                     product.axes.right_inner, columns, inner)) {
    return id;
  }
  return std::nullopt;
}

// The staging shard that receives `source`'s panels on `tile`: made on first
// need, mirroring the right shard in the interleaved region, its inner extent
// the left shard's.
std::expected<LowShardId, LowLoweringError> weight_staging_shard(LoweringState& state, const Product& product,
                                                                 Walk& walk, std::uint16_t tile, LowShardId source,
                                                                 const ShardExtent& inner) {
  const auto known = walk.weight_staging.find({tile, source});
  if (known != walk.weight_staging.end()) return known->second;
  const LowShard& mirrored = shard_at(state.shards, source);
  mid::TensorType type = mirrored.tensor_type;
  type.format.layout.memory_class = mid::MemoryClass::Pavo21Interleaved;
  std::vector<ShardExtent> extents = mirrored.extents;
  ShardExtent& inner_extent = extents[product.axes.right_inner];
  inner_extent.start = inner.start;
  inner_extent.logical_end = inner.logical_end;
  inner_extent.physical_end = inner.physical_end;
  const auto id = state.push_shard(
      LowShard{LowShardId{}, tile, std::move(type), std::move(extents), ShardDefinition::ExchangeStaging{}});
  if (!id) return std::unexpected(id.error());
  walk.weight_staging.emplace(std::pair{tile, source}, *id);
  return *id;
}

// Where the left shard's weights land when they are not all on its tile:
// none when the right shard of the first panel lies on the tile and covers
// the shard's whole inner extent, else that right shard's staging shard.
std::expected<std::optional<LowShardId>, LowLoweringError> weights_for(LoweringState& state, const Product& product,
                                                                       Walk& walk, std::uint16_t tile,
                                                                       ElementRange columns, const ShardExtent& inner) {
  const std::uint32_t first_panel_end =
      std::min(pavo_support::saturating_add(inner.start, product.panel_block), inner.physical_end);
  const std::optional<LowShardId> first_source =
      panel_source(state, product, columns, ElementRange{inner.start, first_panel_end});
  if (!first_source) return invalid_plan();
  const LowShard& source = shard_at(state.shards, *first_source);
  const ShardExtent& source_inner = source.extents[product.axes.right_inner];
  if (source.tile == tile && source_inner.start <= inner.start && source_inner.physical_end >= inner.physical_end) {
    return std::nullopt;
  }
  return weight_staging_shard(state, product, walk, tile, *first_source, inner);
}

// One weight panel of an inner block: the right shard's view of it, and
// whether it lies on the computing tile.
struct Panel {
  ElementRange inner;
  ShardView source;
  bool local = false;
};

// The two ranges of a panel on the right operand, inner first.
std::vector<ViewRange> panel_ranges(const Product& product, ElementRange inner, ElementRange columns) {
  return {{product.axes.right_inner, inner.start, inner.end}, {product.axes.right_column, columns.start, columns.end}};
}

// The panels of one inner block, each sent into `weights` unless it is on the
// tile. Panels step by the panel block and are not clipped to the block's end.
std::expected<std::vector<Panel>, LowLoweringError> block_panels(LoweringState& state, const Product& product,
                                                                 Walk& walk, std::uint16_t tile, ElementRange block,
                                                                 ElementRange columns,
                                                                 std::optional<LowShardId> weights) {
  std::vector<Panel> panels;
  std::uint32_t panel_start = block.start;
  while (panel_start < block.end) {
    const auto panel_end = pavo_support::checked_add(panel_start, product.panel_block);
    if (!panel_end) return id_overflow();
    const ElementRange inner{panel_start, *panel_end};
    const std::optional<LowShardId> source = panel_source(state, product, columns, inner);
    if (!source) return invalid_plan();
    const std::vector<ViewRange> ranges = panel_ranges(product, inner, columns);
    auto source_view = narrow_view(state, *source, ranges);
    if (!source_view) return std::unexpected(source_view.error());
    const bool local = shard_at(state.shards, *source).tile == tile;
    if (!local) {
      if (!weights) return invalid_plan();
      auto destination = narrow_view(state, *weights, ranges);
      if (!destination) return std::unexpected(destination.error());
      walk.transfers[*source_view].push_back(std::move(*destination));
    }
    panels.push_back(Panel{inner, std::move(*source_view), local});
    panel_start = *panel_end;
  }
  return panels;
}

// ---- Runs -------------------------------------------------------------------------

// A clone of the planned kernel; a Gemm consumes `inner_length` per call and
// loads its weights Standard from standard memory, else Interleaved.
mid::TileKernelSpec product_kernel(const mid::TileKernelSpec& planned, std::uint32_t inner_length,
                                   const LowShard& weights) {
  mid::TileKernelSpec kernel = planned;
  if (auto* gemm = kernel.get_if<mid::TileKernelSpec::Gemm>()) {
    gemm->inner_block = inner_length;
    gemm->weights = weights.tensor_type.format.layout.memory_class == mid::MemoryClass::Pavo21Standard
                        ? mid::GemmWeightLoad::Standard
                        : mid::GemmWeightLoad::Interleaved;
  }
  return kernel;
}

// Adds one product run reading the left operand's inner range `inner`.
Lowered add_product_run(LoweringState& state, const Product& product, Walk& walk, std::uint16_t tile,
                        const ShardView& resident, ElementRange inner, ShardView weights, bool initializes,
                        std::uint32_t inner_length, const ShardView& partial) {
  const ViewRange left_range[] = {{product.axes.left_inner, inner.start, inner.end}};
  auto left = narrow_view(state, resident.shard, left_range);
  if (!left) return std::unexpected(left.error());
  mid::TileKernelSpec kernel = product_kernel(initializes ? product.initialize : product.accumulate, inner_length,
                                              shard_at(state.shards, weights.shard));
  walk.gemm_runs.emplace_back(
      tile, KernelRun(WorkProvenance{product.operation.source, product.roles.output, WorkReason::OperatorKernel{}},
                      TileKernel::Planned{std::move(kernel)},
                      {KernelOperand{{std::move(*left)}}, KernelOperand{{std::move(weights)}}}, partial,
                      KernelRequirements::Operator{product.kernel_requirements}));
  return {};
}

// The runs of one inner block: one for the block when it has one panel or
// none on the tile (the weights read from the staging shard unless the one
// panel is local), else one per panel, each reading a local panel in place.
Lowered add_block_runs(LoweringState& state, const Product& product, Walk& walk, std::uint16_t tile,
                       const ShardView& resident, ElementRange block, bool first_block, ElementRange columns,
                       std::span<const Panel> panels, std::optional<LowShardId> weights, const ShardView& partial) {
  const bool some_local = std::ranges::any_of(panels, &Panel::local);
  if (panels.size() == 1 || !some_local) {
    ShardView weight_view;
    if (panels.size() == 1 && panels.front().local) {
      weight_view = panels.front().source;
    } else {
      if (!weights) return invalid_plan();
      auto staged = narrow_view(state, *weights, panel_ranges(product, block, columns));
      if (!staged) return std::unexpected(staged.error());
      weight_view = std::move(*staged);
    }
    return add_product_run(state, product, walk, tile, resident, block, std::move(weight_view), first_block,
                           product.inner_block, partial);
  }
  for (std::size_t index = 0; index < panels.size(); ++index) {
    const Panel& panel = panels[index];
    ShardView weight_view;
    if (panel.local) {
      weight_view = panel.source;
    } else {
      if (!weights) return invalid_plan();
      auto staged = narrow_view(state, *weights, panel_ranges(product, panel.inner, columns));
      if (!staged) return std::unexpected(staged.error());
      weight_view = std::move(*staged);
    }
    const Lowered run = add_product_run(state, product, walk, tile, resident, panel.inner, std::move(weight_view),
                                        first_block && index == 0, product.panel_block, partial);
    if (!run) return run;
  }
  return {};
}

// ---- One left shard in one column range -------------------------------------------

// The view through which products read the left shard, made on its first visit.
std::expected<ShardView, LowLoweringError> resident_left(LoweringState& state, const Product& product, Walk& walk,
                                                         LowShardId left, std::uint16_t tile,
                                                         std::span<const ShardExtent> extents) {
  const auto known = walk.resident_lefts.find(left);
  if (known != walk.resident_lefts.end()) return known->second;
  std::vector<ViewRange> ranges;
  ranges.reserve(extents.size());
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    ranges.push_back(ViewRange{axis, extents[axis].start, extents[axis].physical_end});
  }
  auto view = dispatch_input_view(state, product.roles.left, tile, ranges, walk.transfers, walk.local_copies);
  if (!view) return std::unexpected(view.error());
  if (product.roles.left_requirement->materialization != mid::OperandMaterialization::DispatchSlices &&
      view->shard != left) {
    return invalid_plan();
  }
  walk.resident_lefts.emplace(left, *view);
  return view;
}

Lowered lower_left_shard(LoweringState& state, const Product& product, Walk& walk, LowShardId left,
                         ElementRange columns, std::uint32_t owner) {
  // Copies: making views and shards may move the state's shard list.
  const std::uint16_t tile = shard_at(state.shards, left).tile;
  const std::vector<ShardExtent> extents = shard_at(state.shards, left).extents;

  const auto resident = resident_left(state, product, walk, left, tile, extents);
  if (!resident) return std::unexpected(resident.error());
  const ShardExtent inner = extents[product.axes.left_inner];
  if (inner.physical_end < inner.start || (inner.physical_end - inner.start) % product.inner_block != 0) {
    return invalid_plan();
  }
  if (walk.replica_columns.at(left) != owner) return {};

  const Lowered checked = check_partial_layout(product, walk);
  if (!checked) return checked;
  std::vector<ShardExtent> box = partial_box(product, extents, columns);
  PartialKey key = partial_key(box);
  const auto partial = partial_view(state, product, tile, std::move(box));
  if (!partial) return std::unexpected(partial.error());
  walk.partials[std::move(key)].emplace_back(tile, *partial);

  const auto weights = weights_for(state, product, walk, tile, columns, inner);
  if (!weights) return std::unexpected(weights.error());

  bool first_block = true;
  for (std::uint32_t block_start = inner.start; block_start < inner.physical_end;) {
    const auto block_end = pavo_support::checked_add(block_start, product.inner_block);
    if (!block_end) return id_overflow();
    const ElementRange block{block_start, *block_end};
    const auto panels = block_panels(state, product, walk, tile, block, columns, *weights);
    if (!panels) return std::unexpected(panels.error());
    const Lowered runs =
        add_block_runs(state, product, walk, tile, *resident, block, first_block, columns, *panels, *weights, *partial);
    if (!runs) return runs;
    first_block = false;
    block_start = *block_end;
  }
  return {};
}

// ---- Preparation ------------------------------------------------------------------

// Where the partials' batch axes come from. A kernel run folds the batch
// axes of its partial into the rows it computes, which holds for batches of
// the left operand only: each output batch axis is the left operand's axis at
// the same distance from the end when that axis has the output's length, and
// has length 1 otherwise. Weights that vary along a batch axis (more than one
// element over the right operand's batch axes) have no such reading:
// InvalidOperatorPlan.
std::expected<std::vector<std::optional<std::size_t>>, LowLoweringError> partial_batch_axes(
    const graph::TensorShape& left, const graph::TensorShape& right, const graph::TensorShape& output) {
  for (std::size_t axis = 0; axis + 2 < right.rank(); ++axis) {
    if (right[axis] != 1) return invalid_plan();
  }
  const std::size_t output_rank = output.rank();
  std::vector<std::optional<std::size_t>> sources;
  for (std::size_t axis = 0; axis + 2 < output_rank; ++axis) {
    const std::size_t from_end = output_rank - axis;
    if (from_end <= left.rank() && left[left.rank() - from_end] == output[axis]) {
      sources.push_back(left.rank() - from_end);
    } else if (output[axis] == 1) {
      sources.push_back(std::nullopt);
    } else {
      return invalid_plan();
    }
  }
  return sources;
}

std::expected<Product, LowLoweringError> prepare(const LoweringState& state, const mid::MidOperation& operation,
                                                 const mid::TileKernelSpec& initialize,
                                                 const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
                                                 std::uint32_t output_column_block, mid::GemmOrientation orientation,
                                                 std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                 const mid::OperatorRequirements& requirements) {
  if (requirements.inputs.size() < 2) return invalid_plan();
  const Roles roles = operand_roles(operation, requirements, orientation);

  auto left_shards = shard_list(state, roles.left);
  if (!left_shards) return std::unexpected(left_shards.error());
  auto right_shards = shard_list(state, roles.right);
  if (!right_shards) return std::unexpected(right_shards.error());
  auto output_shards = shard_list(state, roles.output);
  if (!output_shards) return std::unexpected(output_shards.error());

  const std::size_t left_rank = shard_at(state.shards, left_shards->front()).extents.size();
  const std::size_t right_rank = shard_at(state.shards, right_shards->front()).extents.size();
  const mid::TensorType& output_type = shard_at(state.shards, output_shards->front()).tensor_type;
  const std::size_t output_rank = shard_at(state.shards, output_shards->front()).extents.size();
  if (left_rank < 2 || right_rank < 2 || output_rank < 2 || left_rank + 2 < output_rank) return invalid_plan();
  if (output_type.shape.rank() != output_rank) return invalid_plan();
  const ReductionAxes axes = reduction_axes(orientation, left_rank, right_rank, output_rank);
  auto batch_axes = partial_batch_axes(shard_at(state.shards, left_shards->front()).tensor_type.shape,
                                       shard_at(state.shards, right_shards->front()).tensor_type.shape,
                                       output_type.shape);
  if (!batch_axes) return std::unexpected(batch_axes.error());

  const std::uint32_t logical_columns = output_type.shape[axes.output_column];
  const auto physical_columns =
      pavo_support::checked_mul(pavo_support::ceil_div(logical_columns, output_column_block), output_column_block);
  if (!physical_columns) return id_overflow();
  const auto panel_block = source_panel_block(*roles.right_requirement);
  if (!panel_block) return std::unexpected(panel_block.error());

  return Product{
      .operation = operation,
      .initialize = initialize,
      .accumulate = accumulate,
      .inner_block = inner_block,
      .output_column_block = output_column_block,
      .roles = roles,
      .axes = axes,
      .left_shards = std::move(*left_shards),
      .right_shards = std::move(*right_shards),
      .output_shards = std::move(*output_shards),
      .output_shape = output_type.shape,
      .batch_axes = std::move(*batch_axes),
      .logical_columns = logical_columns,
      .physical_columns = *physical_columns,
      .column_blocks = *physical_columns / output_column_block,
      .partial_type = partial_type(output_type, output_column_block, orientation, row_partitions, column_partitions),
      .panel_block = *panel_block,
      .kernel_requirements = kernel_requirements(requirements, orientation),
  };
}

// Appends the bulk phase, the gather copies and the product runs.
Lowered append_products(LoweringState& state, const Product& product, Walk& walk, std::span<TileWorkList> tiles) {
  const WorkProvenance provenance{product.operation.source, product.roles.right,
                                  WorkReason::OperatorInput{product.roles.right_input}};
  const Lowered phase = append_phase(state, std::move(walk.transfers), provenance, tiles);
  if (!phase) return phase;
  for (auto& [tile, copy] : walk.local_copies) {
    const Lowered appended = append_local_copy(state, tiles, tile, std::move(copy));
    if (!appended) return appended;
  }
  for (auto& [tile, run] : walk.gemm_runs) {
    const Lowered appended = append_kernel(state, tiles, tile, std::move(run));
    if (!appended) return appended;
  }
  return {};
}

}  // namespace

ReductionAxes reduction_axes(mid::GemmOrientation orientation, std::size_t left, std::size_t right,
                             std::size_t output) {
  pavo_support::expect(left >= 2 && right >= 2 && output >= 2, "matrix-product operands need two axes");
  if (orientation == mid::GemmOrientation::Normal) {
    return ReductionAxes{left - 2, left - 1, right - 2, right - 1, output - 2, output - 1};
  }
  return ReductionAxes{left - 1, left - 2, right - 1, right - 2, output - 1, output - 2};
}

mid::OperatorRequirements kernel_requirements(const mid::OperatorRequirements& requirements,
                                              mid::GemmOrientation orientation) {
  mid::OperatorRequirements ordered = requirements;
  if (orientation == mid::GemmOrientation::Swapped && ordered.inputs.size() >= 2) {
    std::swap(ordered.inputs[0], ordered.inputs[1]);
  }
  return ordered;
}

mid::TensorType partial_type(const mid::TensorType& output_type, std::uint32_t output_column_block,
                             mid::GemmOrientation orientation, std::uint16_t row_partitions,
                             std::uint16_t column_partitions) {
  const std::uint16_t tiles = pavo_support::saturating_mul(row_partitions, column_partitions);
  mid::TensorType type = output_type;
  type.format.layout =
      orientation == mid::GemmOrientation::Normal
          ? mid::Layout::engine_output_grid(output_column_block, tiles, row_partitions, column_partitions,
                                            mid::GridOrder::ColumnsFast)
          : mid::Layout::engine_transposed_output_grid(output_column_block, tiles, row_partitions, column_partitions);
  return type;
}

std::expected<std::uint32_t, LowLoweringError> source_panel_block(const mid::OperandRequirement& right_requirement) {
  const std::optional<mid::EngineOrder> engine = right_requirement.format.layout.order.engine();
  if (!engine || !engine->is_blocked()) return DEFAULT_PANEL_BLOCK;
  const std::uint16_t block = engine->block().value_or(0);
  if (block == 0) return invalid_plan();
  return block;
}

std::uint32_t owning_column_partition(std::uint32_t block, std::uint32_t column_blocks,
                                      std::uint16_t column_partitions) {
  pavo_support::expect(column_partitions > 0, "column blocks are dealt out to no column partition");
  const std::uint32_t short_blocks = column_blocks / column_partitions;
  const std::uint32_t long_partitions = column_blocks % column_partitions;
  const std::uint32_t long_length = pavo_support::saturating_add(short_blocks, 1U);
  const std::uint32_t long_region = pavo_support::saturating_mul(long_partitions, long_length);
  if (block < long_region) return block / long_length;
  return long_partitions + (block - long_region) / std::max(short_blocks, 1U);
}

std::expected<std::map<LowShardId, std::uint16_t>, LowLoweringError> replica_column_partitions(
    const LoweringState& state, std::span<const LowShardId> left_shards, std::uint16_t column_partitions) {
  std::map<PartialKey, std::vector<LowShardId>> groups;
  for (const LowShardId left : left_shards) groups[partial_key(shard_at(state.shards, left).extents)].push_back(left);
  std::map<LowShardId, std::uint16_t> columns;
  for (auto& [key, group] : groups) {
    if (group.size() != column_partitions) return invalid_plan();
    std::ranges::stable_sort(group, {}, [&](LowShardId id) { return shard_at(state.shards, id).tile; });
    for (std::uint16_t partition = 0; partition < column_partitions; ++partition) {
      columns.emplace(group[partition], partition);
    }
  }
  return columns;
}

std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, std::uint16_t row_partitions, std::uint16_t column_partitions,
    std::uint16_t inner_partitions, std::uint16_t reduction_fan_in, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 2) return invalid_plan();
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  if (inner_block == 0 || output_column_block == 0 || row_partitions == 0 || column_partitions == 0 ||
      inner_partitions < 2 || reduction_fan_in < 2) {
    return invalid_plan();
  }
  const auto product = prepare(state, operation, initialize, accumulate, inner_block, output_column_block, orientation,
                               row_partitions, column_partitions, requirements);
  if (!product) return std::unexpected(product.error());

  Walk walk;
  auto replica_columns = replica_column_partitions(state, product->left_shards, column_partitions);
  if (!replica_columns) return std::unexpected(replica_columns.error());
  walk.replica_columns = std::move(*replica_columns);

  for (std::uint32_t column_start = 0; column_start < product->physical_columns; column_start += output_column_block) {
    const ElementRange columns{column_start, column_start + output_column_block};
    const std::uint32_t owner =
        owning_column_partition(column_start / output_column_block, product->column_blocks, column_partitions);
    for (const LowShardId left : product->left_shards) {
      const Lowered lowered = lower_left_shard(state, *product, walk, left, columns, owner);
      if (!lowered) return lowered;
    }
  }

  PartialRows partials = std::move(walk.partials);
  const Lowered appended = append_products(state, *product, walk, tiles);
  if (!appended) return appended;
  const ReductionTarget target{product->roles.output, product->output_shards, operation.source, requirements};
  return reduce_partials(state, std::move(partials), target, reduction_fan_in, tiles);
}

std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, const mid::GemmDistribution::ParallelReduction& distribution,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  return lower_parallel_reduction_gemm(state, operation, std::move(initialize), std::move(accumulate), inner_block,
                                       output_column_block, orientation, distribution.row_partitions,
                                       distribution.column_partitions, distribution.inner_partitions,
                                       distribution.reduction_fan_in, requirements, tiles);
}

}  // namespace pavo_codegen::low
