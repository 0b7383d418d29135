// Unit tests of the kernel call conventions, the kernel build plan and
// kernel call resolution, on hand-built requirements, runs and programs.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/kernel/kernel.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/place.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/debug_text.hpp"

namespace {

using namespace pavo_codegen;
using kernel::KernelAbi;
using kernel::KernelAbiError;
using kernel::KernelAvailability;
using kernel::KernelBuildPlan;
using kernel::KernelCompilation;
using kernel::KernelMaterializationError;
using kernel::KernelSymbols;
using kernel::ScalarArgument;
using low::LowShardId;
using mid::Precision;
using mid::TileKernelSpec;
using pavo_support::debug_text;
using Strings = std::vector<std::string>;

// ---- fixtures -----------------------------------------------------------------

mid::Layout replicated_row_major() { return mid::Layout::row_major(mid::TensorTiling::replicated(1)); }

// Builds a layout whose element order is the given matrix-engine order, with the same replicated
// tiling of 1 and Pavo21Standard memory class that the rearrangement fixtures use, so layouts
// differ only in their order.
mid::Layout engine_layout(mid::EngineOrder order) {
  return mid::Layout{mid::ElementOrder::Engine(order), mid::TensorTiling::replicated(1),
                     mid::MemoryClass::Pavo21Standard};
}

// Every operand requirement in these tests shares the second argument 8; only precision and layout
// vary, and the layout defaults to replicated row-major so that equal-layout kernels such as the
// plain F16 GELU are selected.
mid::OperandRequirement requirement(Precision precision, mid::Layout layout = replicated_row_major()) {
  return mid::OperandRequirement(mid::TensorFormat{precision, std::move(layout)}, 8);
}

// Operator requirements always use fresh output aliasing and an empty last field, so the kernel
// catalogue sees only the operand formats the test supplies.
low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output) {
  return low::KernelRequirements::Operator{
      mid::OperatorRequirements{std::move(inputs), std::move(output), mid::OutputAliasing::Fresh(), {}}};
}

// Conversion requirements carry exactly one input and one output; the catalogue refuses a matrix
// product under them and falls back to the unsupported GELU symbol.
low::KernelRequirements conversion_requirements(mid::OperandRequirement input, mid::OperandRequirement output) {
  return low::KernelRequirements::Conversion{std::move(input), std::move(output)};
}

// `count` F16 row-major inputs and an F16 row-major output.
low::KernelRequirements f16_operator(std::size_t count) {
  // The vector holds `count` copies of the same F16 requirement; the reduction cases use `count`
  // to pick the reduce_sum_N symbol, so f16_operator(4) gives four inputs in registers 3 to 6.
  return operator_requirements(std::vector<mid::OperandRequirement>(count, requirement(Precision::F16())),
                               requirement(Precision::F16()));
}

// F16 inputs and an F16 output in matrix-engine Output order: a matrix product's requirements.
low::KernelRequirements gemm_requirements(Precision multiply = Precision::F16()) {
  // Both inputs take the multiply precision, but the output is always F32 in engine Output order
  // whatever that precision is; the F32 interleaved and F8 cases still pass the default F16 inputs
  // and rely on the kernel spec alone.
  return operator_requirements({requirement(multiply), requirement(multiply)},
                               requirement(Precision::F32(), engine_layout(mid::EngineOrder::Output())));
}

// The Gemm spec takes the inner block before the output columns while this helper takes output
// columns first, so gemm_kernel(F32, Initialize, Standard, 128) yields 128 output columns with
// inner block 64, named c128 and k64 in the plan.
TileKernelSpec gemm_kernel(Precision multiply, mid::GemmKernelMode mode, mid::GemmWeightLoad weights,
                           std::uint32_t output_columns = 64, std::uint32_t inner_block = 64) {
  return TileKernelSpec::Gemm{multiply, mid::AccumulationPrecision::F32, mode, weights, inner_block, output_columns};
}

// Defaults to an F16 product in Initialize mode with standard weight loads, 64 output columns and
// inner block 64: the family gemm_f16_k64_c64 in the build-plan tests.
TileKernelSpec f16_gemm(mid::GemmKernelMode mode = mid::GemmKernelMode::Initialize,
                        mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard) {
  return gemm_kernel(Precision::F16(), mode, weights);
}

// The first option is false; attention_shape refuses the spec when it is true. A default scale
// makes the shape derive its scale bits from the query dimension, as the 48-column case shows.
TileKernelSpec attention_kernel(graph::AttentionScale scale = {}) {
  return TileKernelSpec::FlashAttention{graph::AttentionOptions{false, scale}, mid::AccumulationPrecision::F32};
}

// Three F16 inputs and an F32 output are the one combination the catalogue marks Implemented for
// flash attention; any F32 input or an F16 output turns it into Required.
low::KernelRequirements attention_requirements() {
  return operator_requirements(
      {requirement(Precision::F16()), requirement(Precision::F16()), requirement(Precision::F16())},
      requirement(Precision::F32()));
}

// The two layouts share tiling and memory class, so the rearrangement is defined by the pair of
// element orders alone.
TileKernelSpec rearrange_kernel(mid::ElementOrder from, mid::ElementOrder to) {
  return TileKernelSpec::Rearrange{
      mid::Layout{from, mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard},
      mid::Layout{to, mid::TensorTiling::replicated(1), mid::MemoryClass::Pavo21Standard}};
}

// The output precision is selectable so the unpack case can show that an F32 target falls back to
// the generic, Required pavo_stack_rearrange symbol.
low::KernelRequirements rearrange_requirements(Precision output = Precision::F16()) {
  return conversion_requirements(requirement(Precision::F16()), requirement(output));
}

// A stage spec holds the head dimension and the key block columns; the plan groups stages by these
// values and refuses a program whose softmax stages use two head dimensions.
TileKernelSpec softmax_stage(std::uint32_t head_dimension, std::uint32_t key_block_columns) {
  return TileKernelSpec::AttentionSoftmax{head_dimension, key_block_columns};
}

// The middle values 48 and 64 are fixed; the default value dimension 40 matches the 40 head
// dimension the stage tests use, and a merge of 64 next to one of 40 is refused as two value
// dimensions.
TileKernelSpec merge_stage(bool initial, bool final_block, std::uint32_t value_dimension = 40) {
  return TileKernelSpec::AttentionMerge{value_dimension, 48, 64, initial, final_block};
}

// One axis of a shard view: elements from start to logical_end are real, and those up to
// physical_end are padding the kernels still cover.
struct Extent {
  std::uint32_t start;
  std::uint32_t logical_end;
  std::uint32_t physical_end;
};

// A view of shard `shard`; axes are numbered in order.
low::ShardView view(std::uint32_t shard, std::initializer_list<Extent> extents) {
  // The shard id is taken from the index, and the extents list starts empty and is filled in axis
  // order.
  low::ShardView result{LowShardId::from_index(shard), {}};
  // Axes are numbered from 0 in the order the extents are listed, so the first extent is axis 0;
  // the counter is 16 bits wide, matching the ShardExtent axis field.
  std::uint16_t axis = 0;
  for (const Extent& extent : extents) {
    // For example view(1, {{0, 1, 1}, {0, 3, 4}}) describes one row of 3 logical and 4 physical
    // columns, which validation counts as 4 elements.
    result.extents.push_back(low::ShardExtent{axis++, extent.start, extent.logical_end, extent.physical_end});
  }
  return result;
}

// A full box of the given widths (logical = physical).
low::ShardView box(std::uint32_t shard, std::initializer_list<std::uint32_t> widths) {
  // Like view, but each axis spans 0 to its width with no padding; box(s, {}) gives a view with no
  // extents, which element_count treats as one element.
  low::ShardView result{LowShardId::from_index(shard), {}};
  std::uint16_t axis = 0;
  // Logical and physical ends are equal, so padded-count rules and unpadded-count rules agree on a
  // box.
  for (const std::uint32_t width : widths) result.extents.push_back(low::ShardExtent{axis++, 0, width, width});
  return result;
}

// Each input view becomes its own single-view operand; an operand holding more than one view is
// what validation reports as FragmentedOperand.
low::KernelRun run_of(TileKernelSpec kernel, low::KernelRequirements requirements, std::vector<low::ShardView> inputs,
                      low::ShardView output) {
  std::vector<low::KernelOperand> operands;
  // Views are moved out of the by-value vector, so the caller's list is left untouched.
  for (low::ShardView& input : inputs) operands.push_back(low::KernelOperand{{std::move(input)}});
  // Provenance names no source node or value and gives the OperatorKernel reason; the kernel is
  // wrapped as Planned, which is what the ABI and plan code inspect.
  return low::KernelRun(low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}},
                        low::TileKernel::Planned{std::move(kernel)}, std::move(operands), std::move(output),
                        std::move(requirements));
}

// A matrix-product run producing `rows` rows of 64 columns.
low::KernelRun gemm_run(std::uint32_t rows, TileKernelSpec kernel = f16_gemm()) {
  // Shard 0 holds rows x 64 of the left operand, shard 1 a 64 x 64 right operand and shard 2 the
  // rows x 64 output; gemm_rows reads the row count from the output view, so gemm_run(8) plans
  // rows 8.
  return run_of(std::move(kernel), gemm_requirements(), {box(0, {rows, 64}), box(1, {64, 64})}, box(2, {rows, 64}));
}

low::KernelRun gelu_run(std::uint32_t rows, std::uint32_t columns) {
  // One F16 input and output of rows x columns elements; gelu_run(3, 8) is 24 elements and
  // gelu_run(1, 3) is 3, which fails the divisor-2 rule of the equal-layout GELU.
  return run_of(TileKernelSpec::Gelu{}, f16_operator(1), {box(0, {rows, columns})}, box(1, {rows, columns}));
}

// Two matrices of query 64 x d, key 128 x d and value 128 x 64 into a 2 x 64 x 64 output, giving
// the shape {2, 64, 128, d, 64, scale bits}; d defaults to 64.
low::KernelRun attention_run(graph::AttentionScale scale = {}, std::uint32_t query_dimension = 64) {
  return run_of(attention_kernel(scale), attention_requirements(),
                {box(0, {2, 64, query_dimension}), box(1, {2, 128, query_dimension}), box(2, {2, 128, 64})},
                box(3, {2, 64, 64}));
}

// The view is always rows x 64; only the row count and the stage spec's head dimension and key
// block columns decide which stage symbol a softmax maps to.
low::KernelRun softmax_run(std::uint32_t rows, std::uint32_t head_dimension, std::uint32_t key_block_columns) {
  return run_of(softmax_stage(head_dimension, key_block_columns), f16_operator(1), {box(0, {rows, 64})},
                box(1, {rows, 64}));
}

// Merge stages take two inputs, so the operator requirements hold two F16 operands to keep the
// catalogue entry Implemented.
low::KernelRun merge_run(std::uint32_t rows, bool initial, bool final_block, std::uint32_t value_dimension = 40) {
  return run_of(merge_stage(initial, final_block, value_dimension), f16_operator(2),
                {box(0, {rows, 64}), box(1, {rows, 64})}, box(2, {rows, 64}));
}

// A row-major to TransposedRight rearrangement of the given row and column extents.
low::KernelRun transposed_right_run(std::uint32_t logical_rows, std::uint32_t physical_rows, std::uint32_t columns) {
  // Input and output share the same padded row extent and unpadded columns;
  // transposed_right_run(40, 64, 16) is a partial tile whose rows are padded from 40 to 64.
  return run_of(
      rearrange_kernel(mid::ElementOrder::RowMajor(), mid::ElementOrder::Engine(mid::EngineOrder::TransposedRight())),
      rearrange_requirements(), {view(0, {{0, logical_rows, physical_rows}, {0, columns, columns}})},
      view(1, {{0, logical_rows, physical_rows}, {0, columns, columns}}));
}

low::KernelRun unpack_run(std::uint32_t columns) {
  // Unpacks two matrices of 8 rows each; the planned call passes flat_physical_rows as 2 x 8 = 16,
  // and the column count picks the unpack compilation.
  return run_of(rearrange_kernel(mid::ElementOrder::Engine(mid::EngineOrder::Output()), mid::ElementOrder::RowMajor()),
                rearrange_requirements(), {box(0, {2, 8, columns})}, box(1, {2, 8, columns}));
}

// A program of `tiles` tiles whose work lists hold the given runs in order.
class ProgramBuilder {
 public:
  // Creates one empty work list per tile, numbered 0 to tiles - 1, so run and repeat can index
  // tiles directly by tile number.
  explicit ProgramBuilder(std::uint16_t tiles) {
    program_.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) program_.tiles.push_back(low::TileWorkList{tile, {}});
  }

  // The run is appended to the program-wide kernel_runs list, so run ids follow the order of calls
  // across all tiles: the placed-program test relies on runs 0 and 1 being tile 0's and 2 and 3
  // tile 1's.
  ProgramBuilder& run(std::uint16_t tile, low::KernelRun run) {
    program_.tiles[tile].work.push_back(add_run(std::move(run)));
    return *this;
  }

  // A repeat run on `tile` whose body holds the runs.
  ProgramBuilder& repeat(std::uint16_t tile, std::vector<low::KernelRun> body_runs) {
    // Body runs are added to kernel_runs before the repeat itself, and the body work list carries
    // the same tile as the caller's list.
    low::TileWorkList body{tile, {}};
    for (low::KernelRun& body_run : body_runs) body.work.push_back(add_run(std::move(body_run)));
    // The id is the current repeat_runs size taken before the push, so the first repeat gets id 0
    // and each later one the next index.
    const auto id = low::RepeatRunId::from_index(static_cast<std::uint32_t>(program_.repeat_runs.size()));
    // The repeat count is 4 with empty middle fields and a Repeat work reason; the plan still has
    // to walk the body to find its runs.
    program_.repeat_runs.push_back(low::RepeatRun{
        low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, 4, {}, {}, {}, std::move(body)});
    // The tile's work refers to the repeat only by id; a plan that skipped repeat bodies would
    // miss the addition that the RefusesRequiredKernelsAnywhere case hides there.
    program_.tiles[tile].work.push_back(low::TileWork::Repeat(id));
    return *this;
  }

  // Appends a shard of `tensor_type` whose box is the whole tensor.
  ProgramBuilder& shard(std::uint16_t tile, mid::TensorType tensor_type) {
    // Shard ids follow insertion order, so the n-th shard added has id n regardless of tile.
    const auto id = LowShardId::from_index(static_cast<std::uint32_t>(program_.shards.size()));
    std::vector<low::ShardExtent> extents;
    std::uint16_t axis = 0;
    // Every axis spans the whole tensor with logical end equal to physical end, so the shard's box
    // is the tensor's shape.
    for (const std::uint32_t extent : tensor_type.shape.extents()) {
      extents.push_back(low::ShardExtent{axis++, 0, extent, extent});
    }
    // Each shard is defined by the mid value whose index equals the shard's index.
    program_.shards.push_back(low::LowShard{id, tile, std::move(tensor_type), std::move(extents),
                                            low::ShardDefinition::Value{mid::MidValueId::from_index(id.index())}});
    return *this;
  }

  [[nodiscard]] const low::LowProgram& program() const { return program_; }

 private:
  // Returns the work item that refers to the run by its index in kernel_runs, taken before the
  // push.
  low::TileWork add_run(low::KernelRun run) {
    const auto id = low::KernelRunId::from_index(static_cast<std::uint32_t>(program_.kernel_runs.size()));
    program_.kernel_runs.push_back(std::move(run));
    return low::TileWork::Kernel(id);
  }

  low::LowProgram program_;
};

// Planning failure records a non-fatal test failure with the error text, then returns an empty
// plan so the caller's later comparisons fail rather than dereferencing an error.
KernelBuildPlan plan_of(const low::LowProgram& program) {
  auto plan = KernelBuildPlan::from_program(program);
  EXPECT_TRUE(plan.has_value()) << debug_text(plan.error());
  // Moves the value out of the expected instead of copying it, since the local is not used
  // afterwards.
  return plan ? *std::move(plan) : KernelBuildPlan{};
}

// The value's or the error's structural text.
template <typename T, typename E>
std::string result_text(const std::expected<T, E>& result) {
  // Renders success and failure in one string so EXPECT_EQ on two results prints both sides as
  // structural text; an error becomes Err(...) so it can never equal a value's text.
  return result ? debug_text(*result) : "Err(" + debug_text(result.error()) + ")";
}

template <typename T, typename E>
std::string error_text(const std::expected<T, E>& result) {
  // Successful results map to the fixed string <ok>, which the case tables use as their expected
  // text.
  return result ? std::string("<ok>") : debug_text(result.error());
}

Strings names_of(const KernelBuildPlan& plan) {
  Strings names;
  // Names are collected in compilation order, which is the order the plan builds families in, so
  // these comparisons check ordering as well as membership.
  for (const KernelCompilation& compilation : plan.compilations) names.push_back(compilation.name);
  return names;
}

// Registers are consecutive from first_register: arguments(5, {a, b, c}) gives a in 5, b in 6 and
// c in 7, following the input pointer registers 3 and 4.
std::vector<ScalarArgument> arguments(std::uint8_t first_register, std::initializer_list<std::string_view> names) {
  std::vector<ScalarArgument> result;
  // The names are string views of the caller's literals, so the arguments must not outlive them;
  // every call here passes string literals.
  for (const std::string_view name : names) result.push_back(ScalarArgument{first_register++, name});
  return result;
}

KernelAbi abi(KernelSymbols symbols, KernelAvailability availability, std::vector<std::uint8_t> inputs,
              std::vector<ScalarArgument> scalars = {}) {
  // The second and last ABI fields are fixed at 2 and 10 for every expected entry; only symbols,
  // availability, input registers and scalar arguments vary between cases.
  return KernelAbi{std::move(symbols), availability, 2, std::move(inputs), std::move(scalars), 10};
}

// Short names for the two availabilities: Implemented kernels can be planned, while Required ones
// pass the catalogue and validation but make the build plan fail with Unavailable.
constexpr auto Implemented = KernelAvailability::Implemented;
constexpr auto Required = KernelAvailability::Required;
constexpr auto Initialize = mid::GemmKernelMode::Initialize;
constexpr auto Accumulate = mid::GemmKernelMode::Accumulate;
constexpr auto Standard = mid::GemmWeightLoad::Standard;
constexpr auto Interleaved = mid::GemmWeightLoad::Interleaved;

// The bare RequirementMismatch error that the catalogue, shape and call code return when a spec
// and its requirements or views do not fit.
const KernelAbiError kMismatch = KernelAbiError::RequirementMismatch{};

// ---- call conventions ---------------------------------------------------------------

TEST(KernelCatalogue, OneRowPerSpecification) {
  // Each case pairs a kernel spec and its requirements with the full expected ABI or error from
  // tile_kernel_abi.
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    low::KernelRequirements requirements;
    std::expected<KernelAbi, KernelAbiError> expected;
  };
  // Shortens engine element orders in the table below.
  const auto engine = [](mid::EngineOrder order) { return mid::ElementOrder::Engine(order); };
  // Builds single-input F16 GELU requirements between two layouts; the layout pair decides between
  // the exact, output-to-left and unsupported GELU symbols.
  const auto f16_gelu_between = [](mid::Layout input, mid::Layout output) {
    return operator_requirements({requirement(Precision::F16(), std::move(input))},
                                 requirement(Precision::F16(), std::move(output)));
  };
  // The table shows the catalogue's rules: unsupported GELU and F8 addition still return an ABI,
  // marked Required, under an unsupported symbol rather than an error, while interleaved F32 or F8
  // products, reductions outside 2 to 4 inputs, F32 reduction output and products under conversion
  // requirements return RequirementMismatch; input registers start at 3 and scalar registers
  // follow the last input.
  const std::vector<Case> cases{
      {"F16 standard product: the row-specialised families", f16_gemm(), gemm_requirements(),
       abi(KernelSymbols::RowSpecialized{"pavo_stack_gemm_f16_init_small_rows_c64",
                                         "pavo_stack_gemm_f16_init_large_rows_c64"},
           Implemented, {3, 4})},
      {"F16 interleaved accumulation names the interleaved families",
       gemm_kernel(Precision::F16(), Accumulate, Interleaved, 64), gemm_requirements(),
       abi(KernelSymbols::RowSpecialized{"pavo_stack_gemm_f16_accumulate_small_rows_interleaved_c64",
                                         "pavo_stack_gemm_f16_accumulate_large_rows_interleaved_c64"},
           Implemented, {3, 4})},
      {"F32 product of 128 columns", gemm_kernel(Precision::F32(), Initialize, Standard, 128),
       gemm_requirements(Precision::F32()),
       abi(KernelSymbols::RowSpecialized{"pavo_stack_gemm_f32_init_small_rows_c128",
                                         "pavo_stack_gemm_f32_init_large_rows_c128"},
           Implemented, {3, 4})},
      {"F32 interleaved product", gemm_kernel(Precision::F32(), Initialize, Interleaved), gemm_requirements(),
       std::unexpected(kMismatch)},
      {"F8 standard product: fixed, required, with its scale exponent",
       gemm_kernel(Precision::F8F143(-3), Accumulate, Standard), gemm_requirements(),
       abi(KernelSymbols::Exact{"pavo_stack_gemm_f8_accumulate"}, Required, {3, 4}, arguments(5, {"scale_exponent"}))},
      {"F8 interleaved product", gemm_kernel(Precision::F8F143(0), Initialize, Interleaved), gemm_requirements(),
       std::unexpected(kMismatch)},
      {"product under conversion requirements", f16_gemm(),
       conversion_requirements(requirement(Precision::F16()), requirement(Precision::F16())),
       std::unexpected(kMismatch)},
      {"GELU between equal F16 layouts", TileKernelSpec::Gelu{}, f16_operator(1),
       abi(KernelSymbols::Exact{"pavo_stack_gelu_exact_f16"}, Implemented, {3}, arguments(4, {"element_count"}))},
      {"GELU from engine output to engine left", TileKernelSpec::Gelu{},
       f16_gelu_between(mid::Layout::engine_output(4), mid::Layout::engine_left(64, 4)),
       abi(KernelSymbols::Exact{"pavo_stack_gelu_output_to_left_f16"}, Implemented, {3},
           arguments(4, {"element_count"}))},
      {"GELU from row-major to engine left has no kernel", TileKernelSpec::Gelu{},
       f16_gelu_between(mid::Layout::row_sharded(4), mid::Layout::engine_left(64, 4)),
       abi(KernelSymbols::Exact{"pavo_stack_unsupported_gelu"}, Required, {3}, arguments(4, {"element_count"}))},
      {"GELU between equal F32 layouts has no kernel", TileKernelSpec::Gelu{},
       operator_requirements({requirement(Precision::F32())}, requirement(Precision::F32())),
       abi(KernelSymbols::Exact{"pavo_stack_unsupported_gelu"}, Required, {3}, arguments(4, {"element_count"}))},
      {"GELU under conversion requirements has no kernel", TileKernelSpec::Gelu{},
       conversion_requirements(requirement(Precision::F16()), requirement(Precision::F16())),
       abi(KernelSymbols::Exact{"pavo_stack_unsupported_gelu"}, Required, {3}, arguments(4, {"element_count"}))},
      {"reduction of four", TileKernelSpec::ReductionSum{4}, f16_operator(4),
       abi(KernelSymbols::Exact{"pavo_stack_reduce_sum_4_f16"}, Implemented, {3, 4, 5, 6},
           arguments(7, {"element_count"}))},
      {"reduction of two", TileKernelSpec::ReductionSum{2}, f16_operator(2),
       abi(KernelSymbols::Exact{"pavo_stack_reduce_sum_2_f16"}, Implemented, {3, 4}, arguments(5, {"element_count"}))},
      {"reduction of one", TileKernelSpec::ReductionSum{1}, f16_operator(1), std::unexpected(kMismatch)},
      {"reduction of five", TileKernelSpec::ReductionSum{5}, f16_operator(5), std::unexpected(kMismatch)},
      {"reduction into F32", TileKernelSpec::ReductionSum{3},
       operator_requirements({requirement(Precision::F16())}, requirement(Precision::F32())),
       std::unexpected(kMismatch)},
      {"F16 addition", TileKernelSpec::Add{}, f16_operator(2),
       abi(KernelSymbols::Exact{"pavo_stack_add_f16"}, Required, {3, 4},
           arguments(5, {"element_count", "left_broadcast_stride", "right_broadcast_stride"}))},
      {"F32 addition", TileKernelSpec::Add{},
       operator_requirements({requirement(Precision::F32()), requirement(Precision::F32())},
                             requirement(Precision::F32())),
       abi(KernelSymbols::Exact{"pavo_stack_add_f32"}, Required, {3, 4},
           arguments(5, {"element_count", "left_broadcast_stride", "right_broadcast_stride"}))},
      {"F8 addition", TileKernelSpec::Add{},
       operator_requirements({requirement(Precision::F8F143(1))}, requirement(Precision::F8F143(1))),
       abi(KernelSymbols::Exact{"pavo_stack_unsupported_f8_kernel"}, Required, {3, 4},
           arguments(5, {"element_count", "left_broadcast_stride", "right_broadcast_stride"}))},
      {"flash attention of F16 inputs into F32", attention_kernel(), attention_requirements(),
       abi(KernelSymbols::AttentionSpecialized{}, Implemented, {3, 4, 5})},
      {"flash attention with an F32 input", attention_kernel(),
       operator_requirements(
           {requirement(Precision::F16()), requirement(Precision::F32()), requirement(Precision::F16())},
           requirement(Precision::F32())),
       abi(KernelSymbols::AttentionSpecialized{}, Required, {3, 4, 5})},
      {"flash attention into F16", attention_kernel(), f16_operator(3),
       abi(KernelSymbols::AttentionSpecialized{}, Required, {3, 4, 5})},
      {"flash attention under conversion requirements", attention_kernel(),
       conversion_requirements(requirement(Precision::F16()), requirement(Precision::F32())),
       abi(KernelSymbols::AttentionSpecialized{}, Required, {3, 4, 5})},
      {"softmax stage", softmax_stage(64, 64), f16_operator(1),
       abi(KernelSymbols::AttentionStageSpecialized{}, Implemented, {3})},
      {"merge stage", merge_stage(true, false), f16_operator(2),
       abi(KernelSymbols::AttentionStageSpecialized{}, Implemented, {3, 4},
           arguments(5, {"initial_block", "final_block"}))},
      {"cast between F8 of different exponents is the identity",
       TileKernelSpec::Cast{Precision::F8F143(-1), Precision::F8F143(2)}, rearrange_requirements(),
       abi(KernelSymbols::Exact{"pavo_stack_cast_identity"}, Required, {3}, arguments(4, {"element_count"}))},
      {"cast from F16 to F32", TileKernelSpec::Cast{Precision::F16(), Precision::F32()}, rearrange_requirements(),
       abi(KernelSymbols::Exact{"pavo_stack_cast_f16_f32"}, Required, {3}, arguments(4, {"element_count"}))},
      {"unpacking engine output to row-major",
       rearrange_kernel(engine(mid::EngineOrder::Output()), mid::ElementOrder::RowMajor()), rearrange_requirements(),
       abi(KernelSymbols::EngineOutputToRowMajorSpecialized{}, Implemented, {3}, arguments(4, {"flat_physical_rows"}))},
      {"row-major to engine left", rearrange_kernel(mid::ElementOrder::RowMajor(), engine(mid::EngineOrder::Left())),
       rearrange_requirements(),
       abi(KernelSymbols::RearrangeSpecialized{}, Implemented, {3},
           arguments(4, {"logical_rows", "physical_rows", "target_order", "logical_columns", "physical_columns"}))},
      {"row-major to blocked right of any block",
       rearrange_kernel(mid::ElementOrder::RowMajor(), engine(mid::EngineOrder::RightBlocked(32))),
       rearrange_requirements(),
       abi(KernelSymbols::RearrangeSpecialized{}, Implemented, {3},
           arguments(4, {"logical_rows", "physical_rows", "target_order", "logical_columns", "physical_columns"}))},
      {"row-major to plain right is generic",
       rearrange_kernel(mid::ElementOrder::RowMajor(), engine(mid::EngineOrder::Right())), rearrange_requirements(),
       abi(KernelSymbols::Exact{"pavo_stack_rearrange"}, Required, {3})},
      {"unpacking into F32 is generic",
       rearrange_kernel(engine(mid::EngineOrder::Output()), mid::ElementOrder::RowMajor()),
       rearrange_requirements(Precision::F32()), abi(KernelSymbols::Exact{"pavo_stack_rearrange"}, Required, {3})},
      {"engine output to engine left is generic",
       rearrange_kernel(engine(mid::EngineOrder::Output()), engine(mid::EngineOrder::Left())), rearrange_requirements(),
       abi(KernelSymbols::Exact{"pavo_stack_rearrange"}, Required, {3})},
  };
  // Each case is checked twice: the text comparison prints a readable difference, and the equality
  // check catches any difference the text does not show.
  for (const Case& c : cases) {
    // Text is compared on both sides so a failure prints expected and actual ABIs or errors side
    // by side.
    EXPECT_EQ(result_text(kernel::tile_kernel_abi(c.kernel, c.requirements)), result_text(c.expected)) << c.name;
    EXPECT_TRUE(kernel::tile_kernel_abi(c.kernel, c.requirements) == c.expected) << c.name;
  }
}

// Cast symbols depend only on the precision variant, so F8 with any scale exponent selects the
// same name as any other F8.
TEST(KernelCatalogue, CastSymbolsCompareVariantsOnly) {
  // The three precisions index the table's rows as the source and its columns as the target.
  const std::vector<Precision> precisions = {Precision::F8F143(-2), Precision::F16(), Precision::F32()};
  // The diagonal is the identity cast; each off-diagonal entry names its source then target, such
  // as f16_f32 for row F16 and column F32.
  const std::vector<std::vector<std::string_view>> table = {
      {"pavo_stack_cast_identity", "pavo_stack_cast_f8_f16", "pavo_stack_cast_f8_f32"},
      {"pavo_stack_cast_f16_f8", "pavo_stack_cast_identity", "pavo_stack_cast_f16_f32"},
      {"pavo_stack_cast_f32_f8", "pavo_stack_cast_f32_f16", "pavo_stack_cast_identity"},
  };
  // Covers all nine ordered pairs, including the three identities.
  for (std::size_t from = 0; from < 3; ++from) {
    for (std::size_t to = 0; to < 3; ++to) {
      EXPECT_EQ(kernel::cast_symbol(precisions[from], precisions[to]), table[from][to]) << from << " " << to;
    }
  }
  // Two F8 precisions of different scale exponents still map to the identity cast, since the
  // exponent is not compared.
  EXPECT_EQ(kernel::cast_symbol(Precision::F8F143(3), Precision::F8F143(-4)), "pavo_stack_cast_identity");
}

// Fixes the structural text of error variants that other tests compare as strings, so a change in
// formatting shows up here first.
TEST(KernelCatalogue, ErrorsShowTheirStructuralText) {
  EXPECT_EQ(debug_text(KernelAbiError(KernelAbiError::PointerArity{2, 1})), "PointerArity { expected: 2, actual: 1 }");
  EXPECT_EQ(debug_text(KernelAbiError(KernelAbiError::Unavailable{TileKernelSpec::Add{}})), "Unavailable(Add)");
  EXPECT_EQ(debug_text(KernelAbiError(KernelAbiError::UnsupportedElementCount{"pavo_stack_gelu_exact_f16", 3, 2})),
            "UnsupportedElementCount { symbol: \"pavo_stack_gelu_exact_f16\", count: 3, divisor: 2 }");
  // An ABI error inside a materialisation error is printed wrapped as Abi(...), as the
  // materialisation cases later expect.
  EXPECT_EQ(debug_text(KernelMaterializationError(KernelAbiError::UnplannedGemmRows{5})), "Abi(UnplannedGemmRows(5))");
  EXPECT_EQ(debug_text(KernelMaterializationError(KernelMaterializationError::FragmentedView{3, 2})),
            "FragmentedView { shard: 3, spans: 2 }");
}

// The order of checks matters: pointer arity first, then fragmented operands, then element-count
// divisibility, with catalogue errors passed through unchanged.
TEST(ValidateKernelRun, ChecksArityOperandsThenElementBlocks) {
  // Engine output to engine left selects the output-to-left GELU, whose element count must be a
  // multiple of 16: 24 elements fail and 32 pass.
  const low::KernelRequirements output_to_left =
      operator_requirements({requirement(Precision::F16(), mid::Layout::engine_output(1))},
                            requirement(Precision::F16(), mid::Layout::engine_left(64, 1)));
  // Twelve elements alone would fail the reduction's divisor-8 rule, so giving the second input
  // two views shows fragmentation is reported before divisibility.
  low::KernelRun two_view_reduction =
      run_of(TileKernelSpec::ReductionSum{2}, f16_operator(2), {box(0, {3, 4}), box(1, {3, 4})}, box(2, {3, 4}));
  // Operands are copied out of the run and one gains a second view from shard 3.
  std::vector<low::KernelOperand> fragmented = two_view_reduction.inputs();
  fragmented[1].views.push_back(box(3, {3, 4}));
  // Rebuilds the run from its metadata with the altered inputs and the original output, since the
  // operand lists are not changed in place.
  two_view_reduction = low::KernelRun(two_view_reduction.metadata(), fragmented, two_view_reduction.output());

  // Each case names a run and the text validate_kernel_run yields: an error's debug text or <ok>.
  struct Case {
    const char* name;
    low::KernelRun run;
    // The output view has 3 logical but 4 physical columns; validation passes, so the GELU count
    // is not the odd logical 3; gelu_run(65536, 65536) yields 2^32 elements, past a 32-bit count,
    // and reports ElementCountOverflow; a Required addition still validates.
    std::string expected;  // the error's text, or "<ok>"
  };
  const std::vector<Case> cases{
      {"GELU with two inputs",
       run_of(TileKernelSpec::Gelu{}, f16_operator(1), {box(0, {2, 2}), box(1, {2, 2})}, box(2, {2, 2})),
       "PointerArity { expected: 1, actual: 2 }"},
      {"a second input of two views is reported before an unsupported element count", two_view_reduction,
       "FragmentedOperand(1)"},
      {"output-to-left GELU of 24 elements",
       run_of(TileKernelSpec::Gelu{}, output_to_left, {box(0, {3, 8})}, box(1, {3, 8})),
       "UnsupportedElementCount { symbol: \"pavo_stack_gelu_output_to_left_f16\", count: 24, divisor: 16 }"},
      {"output-to-left GELU of 32 elements",
       run_of(TileKernelSpec::Gelu{}, output_to_left, {box(0, {4, 8})}, box(1, {4, 8})), "<ok>"},
      {"same-layout GELU of 24 elements", gelu_run(3, 8), "<ok>"},
      {"same-layout GELU of 3 elements", gelu_run(1, 3),
       "UnsupportedElementCount { symbol: \"pavo_stack_gelu_exact_f16\", count: 3, divisor: 2 }"},
      {"GELU counts padded elements",
       run_of(TileKernelSpec::Gelu{}, f16_operator(1), {box(0, {1, 4})}, view(1, {{0, 1, 1}, {0, 3, 4}})), "<ok>"},
      {"reduction of 12 elements",
       run_of(TileKernelSpec::ReductionSum{2}, f16_operator(2), {box(0, {3, 4}), box(1, {3, 4})}, box(2, {3, 4})),
       "UnsupportedElementCount { symbol: \"pavo_stack_reduce_sum_f16\", count: 12, divisor: 8 }"},
      {"GELU whose element count overflows", gelu_run(65536, 65536), "ElementCountOverflow"},
      {"a required addition validates",
       run_of(TileKernelSpec::Add{}, f16_operator(2), {box(0, {3}), box(1, {3})}, box(2, {3})), "<ok>"},
      {"a convention error is returned unchanged",
       run_of(TileKernelSpec::ReductionSum{1}, f16_operator(1), {box(0, {8})}, box(1, {8})), "RequirementMismatch"},
  };
  // Each run goes through validation alone, without a plan, so Required kernels such as addition
  // are not refused here.
  for (const Case& c : cases) EXPECT_EQ(error_text(kernel::validate_kernel_run(c.run)), c.expected) << c.name;
}

// A view with no extents is an empty product of widths, so the count is 1 and not 0.
TEST(ValidateKernelRun, ElementCountOfAViewWithoutExtentsIsOne) {
  // All three views have no extents, so the inputs and the output agree on one element.
  const low::KernelRun scalar = run_of(TileKernelSpec::Add{}, f16_operator(2), {box(0, {}), box(1, {})}, box(2, {}));
  EXPECT_EQ(kernel::element_count(scalar), 1U);
}

// ---- run geometry -------------------------------------------------------------------

TEST(RunGeometry, GemmRowsSkipTheColumnAxis) {
  // With engine TransposedOutput order the column axis is the second-to-last, not the last.
  const auto transposed_output =
      operator_requirements({requirement(Precision::F16()), requirement(Precision::F16())},
                            requirement(Precision::F32(), engine_layout(mid::EngineOrder::TransposedOutput())));
  // For a row-major output of 2 x 3(4) x 64 the rows are 2 x 4 = 8: physical extents of every axis
  // but the last, so padding counts.
  EXPECT_EQ(kernel::gemm_rows(run_of(f16_gemm(), gemm_requirements(), {box(0, {1}), box(1, {1})},
                                     view(2, {{0, 2, 2}, {0, 3, 4}, {0, 64, 64}}))),
            8U);
  // For a transposed output of 2 x 64 x 4 the skipped axis is the 64 in the middle, so rows are 2
  // x 4 = 8 again.
  EXPECT_EQ(kernel::gemm_rows(run_of(f16_gemm(), transposed_output, {box(0, {1}), box(1, {1})}, box(2, {2, 64, 4}))),
            8U);
  // A single-axis output has no row axes left once the column axis is skipped, so rows are
  // missing.
  EXPECT_EQ(kernel::gemm_rows(run_of(f16_gemm(), transposed_output, {box(0, {1}), box(1, {1})}, box(2, {64}))),
            std::unexpected(KernelAbiError(KernelAbiError::MissingGemmRows{})));
  // Zero rows are reported as MissingGemmRows rather than planned.
  EXPECT_EQ(kernel::gemm_rows(run_of(f16_gemm(), gemm_requirements(), {box(0, {1}), box(1, {1})}, box(2, {0, 64}))),
            std::unexpected(KernelAbiError(KernelAbiError::MissingGemmRows{})));
  // 65536 x 65536 rows overflow 32 bits and also yield MissingGemmRows, not an overflow error.
  EXPECT_EQ(kernel::gemm_rows(
                run_of(f16_gemm(), gemm_requirements(), {box(0, {1}), box(1, {1})}, box(2, {65536, 65536, 64}))),
            std::unexpected(KernelAbiError(KernelAbiError::MissingGemmRows{})));
  // A product under conversion requirements fails the catalogue first, so the generic mismatch is
  // returned before any row count is read.
  EXPECT_EQ(
      kernel::gemm_rows(run_of(f16_gemm(), rearrange_requirements(), {box(0, {1}), box(1, {1})}, box(2, {4, 64}))),
      std::unexpected(kMismatch));
}

// Arguments are the target order, logical rows, physical rows, logical columns and physical
// columns; partial tiles of physical 64 rows in right-side orders drop their logical values to 0
// so they share one compiled kernel.
TEST(RunGeometry, PartialRightTilesShareOneRearrangementKey) {
  using kernel::RearrangementKey;
  const auto transposed = mid::EngineOrder::TransposedRight();
  const auto blocked = mid::EngineOrder::RightBlocked(16);
  const auto left = mid::EngineOrder::Left();
  // 40 logical of 64 physical rows in TransposedRight becomes {0, 64, 0, 16}: both logical values
  // are zeroed, so 10 logical columns no longer appear.
  EXPECT_EQ(kernel::rearrangement_specialization(transposed, 40, 64, 10, 16),
            (RearrangementKey{transposed, 0, 64, 0, 16}));
  // RightBlocked behaves the same: one row of 64 with full 16 columns still maps to the zeroed
  // key.
  EXPECT_EQ(kernel::rearrangement_specialization(blocked, 1, 64, 16, 16), (RearrangementKey{blocked, 0, 64, 0, 16}));
  // A full tile of 64 of 64 rows keeps its logical values, so full and partial tiles get distinct
  // keys.
  EXPECT_EQ(kernel::rearrangement_specialization(transposed, 64, 64, 10, 16),
            (RearrangementKey{transposed, 64, 64, 10, 16}));
  // With 128 physical rows the key is kept unchanged, so the shared key applies only to the
  // physical-64 case shown.
  EXPECT_EQ(kernel::rearrangement_specialization(transposed, 40, 128, 10, 16),
            (RearrangementKey{transposed, 40, 128, 10, 16}));
  // The Left order never has its logical values zeroed.
  EXPECT_EQ(kernel::rearrangement_specialization(left, 40, 64, 10, 16), (RearrangementKey{left, 40, 64, 10, 16}));
}

// The shape holds matrices, query rows, key rows, query dimension, value dimension and 32-bit
// float scale bits, read from views that must agree with each other.
TEST(RunGeometry, AttentionShapeReadsAgreeingViewsAndAFloatScale) {
  // A default scale with query dimension 64 gives the bits the build-plan test pairs with its
  // 0.125 scale flag; an explicit 1.0f gives the bits printed as scale 1.
  EXPECT_EQ(kernel::attention_shape(attention_run()), (kernel::AttentionKernelShape{2, 64, 128, 64, 64, 0x3e000000}));
  EXPECT_EQ(kernel::attention_shape(attention_run(graph::AttentionScale::value(1.0f))),
            (kernel::AttentionKernelShape{2, 64, 128, 64, 64, 0x3f800000}));
  // 1 / sqrt(48) in 32-bit float.
  EXPECT_EQ(kernel::attention_shape(attention_run({}, 48)).value().scale_bits, 0x3e13cd3aU);

  // Runs the shape reader on the given inputs with a fixed 64 x 64 output, so only the spec and
  // inputs decide acceptance.
  const auto refused = [](TileKernelSpec kernel, std::vector<low::ShardView> inputs) {
    return kernel::attention_shape(
        run_of(std::move(kernel), attention_requirements(), std::move(inputs), box(3, {64, 64})));
  };
  // Rank-2 views with no leading matrix axis read as one matrix; key and value share 128 rows and
  // query and key share 64 columns.
  const std::vector<low::ShardView> agreeing = {box(0, {64, 64}), box(1, {128, 64}), box(2, {128, 32})};
  EXPECT_EQ(refused(attention_kernel(), agreeing).value().matrices, 1U);
  // Setting the first attention option to true, or accumulating in F16, is refused even with
  // agreeing views.
  EXPECT_EQ(refused(TileKernelSpec::FlashAttention{graph::AttentionOptions{true, {}}, mid::AccumulationPrecision::F32},
                    agreeing),
            std::unexpected(kMismatch));
  EXPECT_EQ(refused(TileKernelSpec::FlashAttention{{}, mid::AccumulationPrecision::F16}, agreeing),
            std::unexpected(kMismatch));
  // Key columns of 48 against query columns of 64 disagree, so the query dimension is ambiguous
  // and the shape is refused.
  EXPECT_EQ(refused(attention_kernel(), {box(0, {64, 64}), box(1, {128, 48}), box(2, {128, 32})}),
            std::unexpected(kMismatch));
  // Value rows of 96 differ from key rows of 128 and are refused.
  EXPECT_EQ(refused(attention_kernel(), {box(0, {64, 64}), box(1, {128, 64}), box(2, {96, 32})}),
            std::unexpected(kMismatch));
  // Inputs with 2 and 3 matrices disagree on the matrix count.
  EXPECT_EQ(refused(attention_kernel(), {box(0, {2, 64, 64}), box(1, {3, 128, 64}), box(2, {2, 128, 32})}),
            std::unexpected(kMismatch));
  // Rank-1 views and a run with only two inputs are both refused as mismatches.
  EXPECT_EQ(refused(attention_kernel(), {box(0, {64}), box(1, {64}), box(2, {64})}), std::unexpected(kMismatch));
  EXPECT_EQ(refused(attention_kernel(), {box(0, {64, 64}), box(1, {128, 64})}), std::unexpected(kMismatch));
  // 65536 x 65536 matrices overflow a 32-bit count, which is reported as ElementCountOverflow
  // rather than a mismatch.
  EXPECT_EQ(refused(attention_kernel(),
                    {box(0, {65536, 65536, 1, 64}), box(1, {65536, 65536, 2, 64}), box(2, {65536, 65536, 2, 8})}),
            std::unexpected(KernelAbiError(KernelAbiError::ElementCountOverflow{})));
}

// ---- build plan ---------------------------------------------------------------------

TEST(KernelBuildPlan, AProgramWithoutKernelRunsHasAnEmptyPlan) {
  // Two tiles with empty work lists give a plan equal to the default-constructed one: no
  // compilations and no symbol maps.
  EXPECT_EQ(plan_of(ProgramBuilder(2).program()), KernelBuildPlan{});
}

// Row counts are collected per family across all tiles and modes, sorted and paired: 4 and 8 form
// one compilation with small rows 4 and large rows 8, and 12 is left alone.
TEST(KernelBuildPlan, PairsTheRowCountsOfAMatrixProductFamily) {
  // Initialize and Accumulate runs of one precision, weight load and size share a family, so their
  // rows pool together.
  const low::LowProgram program = ProgramBuilder(3)
                                      .run(0, gemm_run(8))
                                      .run(0, gemm_run(8, f16_gemm(Accumulate)))
                                      .run(1, gemm_run(12))
                                      .run(2, gemm_run(4, f16_gemm(Accumulate)))
                                      .run(2, gemm_run(4))
                                      .program();
  const KernelBuildPlan plan = plan_of(program);
  // The lone 12 gets r12_r12 with the extra GEMM_SINGLE_ROWS flag and retains only its small-row
  // symbols, since its large-row symbols would duplicate them.
  const std::vector<KernelCompilation> expected{
      {"gemm_f16_engine.S",
       "gemm_f16_k64_c64_r4_r8",
       {"-DGEMM_SMALL_ROWS=4", "-DGEMM_LARGE_ROWS=8", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_INNER_BLOCK_DIMENSION=64",
        "-DGEMM_INIT_SMALL_SYMBOL=pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8",
        "-DGEMM_INIT_LARGE_SYMBOL=pavo_stack_gemm_f16_init_large_rows_k64_c64_r4_r8",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r4_r8",
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r4_r8"},
       {"pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8", "pavo_stack_gemm_f16_init_large_rows_k64_c64_r4_r8",
        "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r4_r8",
        "pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r4_r8"}},
      {"gemm_f16_engine.S",
       "gemm_f16_k64_c64_r12_r12",
       {"-DGEMM_SMALL_ROWS=12", "-DGEMM_LARGE_ROWS=12", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_INNER_BLOCK_DIMENSION=64",
        "-DGEMM_INIT_SMALL_SYMBOL=pavo_stack_gemm_f16_init_small_rows_k64_c64_r12_r12",
        "-DGEMM_INIT_LARGE_SYMBOL=pavo_stack_gemm_f16_init_large_rows_k64_c64_r12_r12",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r12_r12",
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r12_r12",
        "-DGEMM_SINGLE_ROWS=1"},
       {"pavo_stack_gemm_f16_init_small_rows_k64_c64_r12_r12",
        "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r12_r12"}},
  };
  EXPECT_EQ(plan.compilations, expected);

  // The family key holds precision, weight load and two 64-element sizes; the mode is not part of
  // it.
  const kernel::GemmFamily family{Precision::F16(), Standard, 64, 64};
  EXPECT_EQ(plan.gemm_rows, (std::map<kernel::GemmFamily, std::vector<std::uint32_t>>{{family, {4, 8, 12}}}));
  // Each symbol key adds mode and row count, so each of rows 4, 8 and 12 resolves in both modes;
  // 12 maps to the small-row names of its single-row compilation.
  const std::map<kernel::GemmSymbolKey, std::string> symbols{
      {{family, Initialize, 4}, "pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8"},
      {{family, Initialize, 8}, "pavo_stack_gemm_f16_init_large_rows_k64_c64_r4_r8"},
      {{family, Initialize, 12}, "pavo_stack_gemm_f16_init_small_rows_k64_c64_r12_r12"},
      {{family, Accumulate, 4}, "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r4_r8"},
      {{family, Accumulate, 8}, "pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r4_r8"},
      {{family, Accumulate, 12}, "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r12_r12"},
  };
  EXPECT_EQ(plan.gemm_symbols, symbols);
  // Initialize keys sort before Accumulate keys, and the smallest row count first, so the map
  // begins with Initialize 4.
  EXPECT_EQ(plan.gemm_symbols.begin()->second, "pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8");
  // Retained symbols are the compilations' retained lists concatenated in compilation order.
  EXPECT_EQ(plan.retained_symbols(),
            (std::vector<std::string_view>{"pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8",
                                           "pavo_stack_gemm_f16_init_large_rows_k64_c64_r4_r8",
                                           "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r4_r8",
                                           "pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r4_r8",
                                           "pavo_stack_gemm_f16_init_small_rows_k64_c64_r12_r12",
                                           "pavo_stack_gemm_f16_accumulate_small_rows_k64_c64_r12_r12"}));
  // A program of matrix products alone fills no attention, stage, rearrangement or unpack maps.
  EXPECT_TRUE(plan.attention_symbols.empty() && plan.attention_stage_symbols.empty() &&
              plan.rearrange_symbols.empty() && plan.unpack_output_symbols.empty());
  // The same program always gives the same plan.
  EXPECT_EQ(plan_of(program), plan);
}

// Families are ordered by precision, then standard before interleaved weights, then by size,
// whatever order the runs appear in.
TEST(KernelBuildPlan, OrdersFamiliesByPrecisionWeightsAndSizes) {
  const low::LowProgram program = ProgramBuilder(1)
                                      .run(0, gemm_run(16, gemm_kernel(Precision::F32(), Initialize, Standard)))
                                      .run(0, gemm_run(16, f16_gemm(Initialize, Interleaved)))
                                      .run(0, gemm_run(16, gemm_kernel(Precision::F16(), Initialize, Standard, 128)))
                                      .run(0, gemm_run(16, f16_gemm()))
                                      .program();
  // F16 sorts before F32, so the F32 family is last despite being the first run.
  const KernelBuildPlan plan = plan_of(program);
  EXPECT_EQ(names_of(plan), (Strings{"gemm_f16_k64_c64_r16_r16", "gemm_f16_k64_c128_r16_r16",
                                     "gemm_f16_interleaved_k64_c64_r16_r16", "gemm_f32_k64_c64_r16_r16"}));
  // The interleaved family is third: after both standard F16 families and before F32.
  const KernelCompilation& interleaved = plan.compilations[2];
  EXPECT_EQ(interleaved.source, "gemm_f16_engine.S");
  // Flags 0 to 3 hold the row counts, columns and inner block; flag 4 is the init small-rows
  // symbol and flag 7 the accumulate large-rows symbol, each with the interleaved infix.
  EXPECT_EQ(interleaved.flags.at(4),
            "-DGEMM_INIT_SMALL_SYMBOL=pavo_stack_gemm_f16_init_small_rows_interleaved_k64_c64_r16_r16");
  EXPECT_EQ(interleaved.flags.at(7),
            "-DGEMM_ACCUMULATE_LARGE_SYMBOL=pavo_stack_gemm_f16_accumulate_large_rows_interleaved_k64_c64_r16_r16");
  // A single-row interleaved compilation ends with the single-rows flag followed by the
  // interleaved-weights flag.
  EXPECT_EQ((Strings{interleaved.flags.end() - 2, interleaved.flags.end()}),
            (Strings{"-DGEMM_SINGLE_ROWS=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"}));
  // F32 products compile from a different source than F16 ones.
  EXPECT_EQ(plan.compilations[3].source, "gemm_f32_64_engine.S");
}

TEST(KernelBuildPlan, InterleavedPairsCarryTheWeightFlagLast) {
  // Rows 2 and 6 come from different modes yet still pair, since the mode is not part of the
  // family.
  const KernelBuildPlan plan = plan_of(ProgramBuilder(1)
                                           .run(0, gemm_run(2, f16_gemm(Initialize, Interleaved)))
                                           .run(0, gemm_run(6, f16_gemm(Accumulate, Interleaved)))
                                           .program());
  ASSERT_EQ(plan.compilations.size(), 1U);
  EXPECT_EQ(plan.compilations[0].name, "gemm_f16_interleaved_k64_c64_r2_r6");
  EXPECT_EQ(plan.compilations[0].flags.back(), "-DGEMM_INTERLEAVED_WEIGHTS=1");
  // Nine flags are the eight standard ones plus the interleaved flag; a pair gets no single-rows
  // flag.
  EXPECT_EQ(plan.compilations[0].flags.size(), 9U);
  // A paired interleaved compilation retains all four init and accumulate symbols.
  EXPECT_EQ(plan.compilations[0].retained_symbols,
            (Strings{"pavo_stack_gemm_f16_init_small_rows_interleaved_k64_c64_r2_r6",
                     "pavo_stack_gemm_f16_init_large_rows_interleaved_k64_c64_r2_r6",
                     "pavo_stack_gemm_f16_accumulate_small_rows_interleaved_k64_c64_r2_r6",
                     "pavo_stack_gemm_f16_accumulate_large_rows_interleaved_k64_c64_r2_r6"}));
}

TEST(KernelBuildPlan, GeluAloneNeedsOneCompilationAndNoWorkerSupport) {
  // Two GELU runs on different tiles need only one compilation.
  const KernelBuildPlan plan = plan_of(ProgramBuilder(2).run(0, gelu_run(2, 8)).run(1, gelu_run(4, 8)).program());
  // The one GELU compilation has no flags, retains both GELU symbols whichever is used, and brings
  // no worker_support entry.
  EXPECT_EQ(plan.compilations,
            (std::vector<KernelCompilation>{
                {"gelu_f16.S", "gelu_f16", {}, {"pavo_stack_gelu_exact_f16", "pavo_stack_gelu_output_to_left_f16"}}}));
}

TEST(KernelBuildPlan, ReductionsShareOneCompilation) {
  // A three-input reduction used on two tiles; three inputs sit between the two and four the
  // catalogue accepts.
  const low::KernelRun reduction =
      run_of(TileKernelSpec::ReductionSum{3}, f16_operator(3), {box(0, {8}), box(1, {8}), box(2, {8})}, box(3, {8}));
  const KernelBuildPlan plan = plan_of(ProgramBuilder(2).run(0, reduction).run(1, reduction).program());
  // Reductions compile once and retain the 2-, 3- and 4-input symbols regardless of which counts
  // appear.
  EXPECT_EQ(plan.compilations,
            (std::vector<KernelCompilation>{
                {"reduce_add_f16.S",
                 "reduce_add_f16",
                 {},
                 {"pavo_stack_reduce_sum_2_f16", "pavo_stack_reduce_sum_3_f16", "pavo_stack_reduce_sum_4_f16"}}}));
}

TEST(KernelBuildPlan, PartialTransposedRightTilesCompileBodyAndWrapper) {
  // 40 of 64 rows makes a partial tile, so the key drops logical rows and columns, giving suffix
  // o1_r0_p64_c0_p16.
  const KernelBuildPlan plan = plan_of(ProgramBuilder(1).run(0, transposed_right_run(40, 64, 16)).program());
  // o1 is the target-order value passed for TransposedRight; the Left rearrangement in the
  // fixed-order test uses o0.
  const std::string suffix = "o1_r0_p64_c0_p16";
  const std::string symbol = "pavo_stack_rearrange_row_major_to_engine_f16_" + suffix;
  // A partial tile compiles a C++ body at -O2 plus an assembly wrapper that calls it through
  // __runBody_ and the routine name; the body retains nothing and the wrapper retains the call
  // symbol, and worker_support follows.
  const std::vector<KernelCompilation> expected{
      {"rearrange_f16.cpp",
       "rearrange_f16_body_" + suffix,
       {"-O2", "-DREARRANGE_TARGET_ORDER=1", "-DREARRANGE_LOGICAL_ROWS=0", "-DREARRANGE_PHYSICAL_ROWS=64",
        "-DREARRANGE_LOGICAL_COLUMNS=0", "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROUTINE_NAME=RearrangeRowMajorToEngineF16_" + suffix},
       {}},
      {"rearrange_f16.S",
       "rearrange_f16_wrapper_" + suffix,
       {"-DREARRANGE_CALL_SYMBOL=" + symbol,
        "-DREARRANGE_BODY_SYMBOL=__runBody_RearrangeRowMajorToEngineF16_" + suffix},
       {symbol}},
      {"worker_support.S", "worker_support", {}, {}},
  };
  EXPECT_EQ(plan.compilations, expected);
  // The rearrangement map has one entry under the zeroed key, so every partial transposed-right
  // tile of the same physical size resolves to this symbol.
  EXPECT_EQ(plan.rearrange_symbols,
            (std::map<kernel::RearrangementKey, std::string>{
                {kernel::RearrangementKey{mid::EngineOrder::TransposedRight(), 0, 64, 0, 16}, symbol}}));
}

TEST(KernelBuildPlan, FullTransposedRightTilesUseTheDedicatedKernel) {
  // A full 64 of 64 row tile keeps its logical values in the key and uses a single dedicated
  // assembly kernel in place of the body and wrapper pair.
  const KernelBuildPlan plan = plan_of(ProgramBuilder(1).run(0, transposed_right_run(64, 64, 16)).program());
  const std::string symbol = "pavo_stack_rearrange_row_major_to_engine_f16_o1_r64_p64_c16_p16";
  EXPECT_EQ(plan.compilations, (std::vector<KernelCompilation>{{"rearrange_transposed_right_f16.S",
                                                                "rearrange_transposed_right_f16_o1_r64_p64_c16_p16",
                                                                {"-DREARRANGE_CALL_SYMBOL=" + symbol},
                                                                {symbol}},
                                                               {"worker_support.S", "worker_support", {}, {}}}));
}

TEST(KernelBuildPlan, BuildsFamiliesInTheirFixedOrder) {
  // Left order keeps its logical values, so 8 of 16 rows and 50 of 64 columns give suffix
  // o0_r8_p16_c50_p64.
  const low::KernelRun left =
      run_of(rearrange_kernel(mid::ElementOrder::RowMajor(), mid::ElementOrder::Engine(mid::EngineOrder::Left())),
             rearrange_requirements(), {box(0, {8, 64})}, view(1, {{0, 8, 16}, {0, 50, 64}}));
  // Runs are deliberately out of family order, with attention on tile 0 first, to show that
  // compilation order does not follow the program.
  const low::LowProgram program =
      ProgramBuilder(2)
          .run(0, attention_run())
          .run(0, softmax_run(64, 64, 64))
          .run(0, merge_run(64, true, true))
          .run(0, left)
          .run(1, gelu_run(2, 8))
          .run(1, run_of(TileKernelSpec::ReductionSum{2}, f16_operator(2), {box(0, {8}), box(1, {8})}, box(2, {8})))
          .run(1, gemm_run(4))
          .run(1, unpack_run(64))
          .run(1, unpack_run(32))
          .program();
  const KernelBuildPlan plan = plan_of(program);
  // The fixed order is unpack by ascending column count, products, GELU, reductions,
  // rearrangements, worker_support, online attention, then blocked attention stages.
  EXPECT_EQ(names_of(plan), (Strings{"unpack_engine_output_f16_wrapper_c32", "unpack_engine_output_f16_wrapper_c64",
                                     "gemm_f16_k64_c64_r4_r4", "gelu_f16", "reduce_add_f16",
                                     "rearrange_f16_body_o0_r8_p16_c50_p64", "rearrange_f16_wrapper_o0_r8_p16_c50_p64",
                                     "worker_support", "flash_attention_body_m2_q64_k128_d64_v64_3e000000",
                                     "flash_attention_wrapper_m2_q64_k128_d64_v64_3e000000",
                                     "flash_attention_blocks_q64_q64_d64_v40", "flash_attention_blocks_wrapper"}));
  // An unpack compilation passes its call symbol and column count as flags and retains the call
  // symbol.
  EXPECT_EQ(plan.compilations[0],
            (KernelCompilation{
                "unpack_engine_output_f16.S",
                "unpack_engine_output_f16_wrapper_c32",
                {"-DUNPACK_CALL_SYMBOL=pavo_stack_rearrange_engine_output_to_row_major_f16_c32", "-DUNPACK_COLUMNS=32"},
                {"pavo_stack_rearrange_engine_output_to_row_major_f16_c32"}}));
  // Unpack symbols are keyed by column count alone, so unpack_run(32) and unpack_run(64) each get
  // one entry.
  EXPECT_EQ(plan.unpack_output_symbols,
            (std::map<std::uint32_t, std::string>{{32, "pavo_stack_rearrange_engine_output_to_row_major_f16_c32"},
                                                  {64, "pavo_stack_rearrange_engine_output_to_row_major_f16_c64"}}));
}

TEST(KernelBuildPlan, OnlineAttentionCompilationsNameTheScaleBits) {
  // The same attention shape with two scales yields two distinct specialisations.
  const low::LowProgram program =
      ProgramBuilder(2).run(0, attention_run()).run(1, attention_run(graph::AttentionScale::value(1.0f))).program();
  const KernelBuildPlan plan = plan_of(program);
  // Each online attention specialisation is a C++ body whose flags give matrices, rows,
  // dimensions, scale and routine name, plus an assembly wrapper retaining the call symbol.
  const auto pair_for = [](const std::string& suffix, const std::string& scale) {
    const std::string symbol = "pavo_stack_flash_attention_online_f16_" + suffix;
    const std::string routine = "FlashAttentionOnlineF16_" + suffix;
    return std::vector<KernelCompilation>{
        {"flash_attention_online_f16.cpp",
         "flash_attention_body_" + suffix,
         {"-DATTENTION_MATRICES=2", "-DATTENTION_QUERY_ROWS=64", "-DATTENTION_KEY_ROWS=128",
          "-DATTENTION_QUERY_DIMENSION=64", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=" + scale,
          "-DATTENTION_ROUTINE_NAME=" + routine},
         {}},
        {"flash_attention_online_f16.S",
         "flash_attention_wrapper_" + suffix,
         {"-DATTENTION_CALL_SYMBOL=" + symbol, "-DATTENTION_BODY_SYMBOL=__runBody_" + routine},
         {symbol}},
    };
  };
  // With no rearrangement, worker_support comes first and the attention pairs follow in key order.
  std::vector<KernelCompilation> expected{{"worker_support.S", "worker_support", {}, {}}};
  // The suffix ends with the scale bits in hex; the flag prints the scale as decimal text.
  for (auto& compilation : pair_for("m2_q64_k128_d64_v64_3e000000", "0.125")) expected.push_back(compilation);
  for (auto& compilation : pair_for("m2_q64_k128_d64_v64_3f800000", "1")) expected.push_back(compilation);
  EXPECT_EQ(plan.compilations, expected);
  // One attention symbol per specialisation, ordered so the 0.125 scale comes first.
  EXPECT_EQ(plan.attention_symbols.size(), 2U);
  EXPECT_EQ(plan.attention_symbols.begin()->second,
            "pavo_stack_flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000");
}

TEST(KernelBuildPlan, AttentionScalesPrintAsShortestPositionalText) {
  // Compilation 0 is worker_support and 1 the attention body, whose sixth flag is the scale.
  const auto scale_flag = [](graph::AttentionScale scale, std::uint32_t query_dimension) {
    const KernelBuildPlan plan = plan_of(ProgramBuilder(1).run(0, attention_run(scale, query_dimension)).program());
    return plan.compilations.at(1).flags.at(5);
  };
  EXPECT_EQ(scale_flag({}, 64), "-DATTENTION_SCALE=0.125");
  // Query dimension 48 with a default scale prints the shortest decimal text of its 32-bit float
  // scale.
  EXPECT_EQ(scale_flag({}, 48), "-DATTENTION_SCALE=0.14433756");
  EXPECT_EQ(scale_flag(graph::AttentionScale::value(3.0f), 64), "-DATTENTION_SCALE=3");
  EXPECT_EQ(scale_flag(graph::AttentionScale::value(0.0001f), 64), "-DATTENTION_SCALE=0.0001");
  // Large scales print positionally, never in exponent form: 2.5e10 becomes 25000000000.
  EXPECT_EQ(scale_flag(graph::AttentionScale::value(2.5e10f), 64), "-DATTENTION_SCALE=25000000000");
}

TEST(KernelBuildPlan, OneBlockedAttentionSharesOneStageCompilation) {
  // Tile 0 holds full 64-row query blocks, tile 1 a partial 16-row block;
  // both see a full 64-column and a partial 32-column key block.
  ProgramBuilder builder(2);
  // Both tiles run the same softmax, merge, softmax, merge sequence, differing only in query rows
  // 64 and 16.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1}}) {
    // Tile 0 supplies the large query row count and tile 1 the small one; key block columns 64 and
    // 32 likewise become large and small key rows.
    const std::uint32_t rows = tile == 0 ? 64 : 16;
    builder.run(tile, softmax_run(rows, 40, 64))
        .run(tile, merge_run(rows, true, false))
        .run(tile, softmax_run(rows, 40, 32))
        .run(tile, merge_run(rows, false, true));
  }
  const KernelBuildPlan plan = plan_of(builder.program());
  // One C++ stage body at -Os carries the head and value dimension 40 with padded 48 and both row
  // pairs, and one wrapper retains six symbols in order of first use; merges need no key variant,
  // so initial and final merges share a symbol.
  const std::vector<KernelCompilation> expected{
      {"worker_support.S", "worker_support", {}, {}},
      {"flash_attention_f16.cpp",
       "flash_attention_blocks_q16_q64_d40_v40",
       {"-Os", "-DATTENTION_HEAD_DIMENSION=40", "-DATTENTION_PADDED_HEAD_DIMENSION=48",
        "-DATTENTION_VALUE_DIMENSION=40", "-DATTENTION_PADDED_VALUE_DIMENSION=48", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
        "-DATTENTION_SMALL_QUERY_ROWS=16", "-DATTENTION_LARGE_QUERY_ROWS=64", "-DATTENTION_SMALL_KEY_ROWS=32",
        "-DATTENTION_LARGE_KEY_ROWS=64"},
       {}},
      {"flash_attention_f16.S",
       "flash_attention_blocks_wrapper",
       {},
       {"pavo_stack_attention_softmax_large_query_large_key_f16", "pavo_stack_attention_merge_large_query_f16",
        "pavo_stack_attention_softmax_large_query_small_key_f16",
        "pavo_stack_attention_softmax_small_query_large_key_f16", "pavo_stack_attention_merge_small_query_f16",
        "pavo_stack_attention_softmax_small_query_small_key_f16"}},
  };
  EXPECT_EQ(plan.compilations, expected);
  // One stage symbol entry per stage run, eight in all, in run order across tiles.
  ASSERT_EQ(plan.attention_stage_symbols.size(), 8U);
  // Entry 3 is tile 0's fourth run, the final merge, resolving to the large-query merge.
  EXPECT_EQ(plan.attention_stage_symbols[3],
            (kernel::AttentionStageSymbol{merge_stage(false, true), 64, "pavo_stack_attention_merge_large_query_f16"}));
  // Entry 6 is tile 1's third run, the 32-column softmax on 16 rows: small query and small key.
  EXPECT_EQ(plan.attention_stage_symbols[6],
            (kernel::AttentionStageSymbol{softmax_stage(40, 32), 16,
                                          "pavo_stack_attention_softmax_small_query_small_key_f16"}));
}

TEST(KernelBuildPlan, RefusesRequiredKernelsAnywhere) {
  struct Case {
    const char* name;
    low::LowProgram program;
    std::string expected;
  };
  // A Required addition; the plan refuses it even after a valid Implemented product in the same
  // tile.
  const low::KernelRun add = run_of(TileKernelSpec::Add{}, f16_operator(2), {box(0, {8}), box(1, {8})}, box(2, {8}));
  const low::KernelRun cast = run_of(TileKernelSpec::Cast{Precision::F16(), Precision::F32()}, rearrange_requirements(),
                                     {box(0, {8})}, box(1, {8}));
  // Row-major to plain Right has only the generic Required rearrangement.
  const low::KernelRun generic =
      run_of(rearrange_kernel(mid::ElementOrder::RowMajor(), mid::ElementOrder::Engine(mid::EngineOrder::Right())),
             rearrange_requirements(), {box(0, {8, 8})}, box(1, {8, 8}));
  // F32 GELU maps to the unsupported symbol and is Required, so the plan refuses it.
  const low::KernelRun unsupported_gelu = run_of(
      TileKernelSpec::Gelu{}, operator_requirements({requirement(Precision::F32())}, requirement(Precision::F32())),
      {box(0, {8})}, box(1, {8}));
  // Expected texts are prefixes, since Rearrange and Gemm specs print long structural text; the
  // repeat case places the addition only in a repeat body, and validation errors pass through the
  // plan unchanged.
  const std::vector<Case> cases{
      {"an addition", ProgramBuilder(1).run(0, gemm_run(4)).run(0, add).program(), "Unavailable(Add)"},
      {"a cast", ProgramBuilder(1).run(0, cast).program(), "Unavailable(Cast { from: F16, to: F32 })"},
      {"a generic rearrangement", ProgramBuilder(1).run(0, generic).program(), "Unavailable(Rearrange { from: "},
      {"an F8 product",
       ProgramBuilder(1).run(0, gemm_run(4, gemm_kernel(Precision::F8F143(-3), Initialize, Standard))).program(),
       "Unavailable(Gemm { multiply: F8F143 { scale_exponent: -3 }"},
      {"an unsupported GELU", ProgramBuilder(1).run(0, unsupported_gelu).program(), "Unavailable(Gelu)"},
      {"an addition in a repeat body",
       ProgramBuilder(2).run(0, gelu_run(2, 2)).repeat(1, {gelu_run(2, 2), add}).program(), "Unavailable(Add)"},
      {"a validation error", ProgramBuilder(1).run(0, gelu_run(1, 3)).program(),
       "UnsupportedElementCount { symbol: \"pavo_stack_gelu_exact_f16\", count: 3, divisor: 2 }"},
  };
  // Plans are built directly, not through plan_of, because these programs must fail.
  for (const Case& c : cases) {
    const std::string text = error_text(KernelBuildPlan::from_program(c.program));
    // The full text is printed on failure to show which part of the prefix differed.
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
  }
}

TEST(KernelBuildPlan, CollectsRepeatBodiesOnce) {
  // Rows 4 outside the repeat and 8 inside it pool into one pair, so the body is visited once and
  // its rows join the same family.
  const KernelBuildPlan plan = plan_of(ProgramBuilder(1).run(0, gemm_run(4)).repeat(0, {gemm_run(8)}).program());
  EXPECT_EQ(names_of(plan), Strings{"gemm_f16_k64_c64_r4_r8"});
}

// Stages share one compilation only with at most two query row counts, two key row counts, one
// head dimension and one value dimension, and merges need a softmax to take dimensions from.
TEST(KernelBuildPlan, RefusesBlockedAttentionStagesThatCannotShareOneCompilation) {
  struct Case {
    const char* name;
    std::vector<low::KernelRun> runs;
  };
  const std::vector<Case> cases{
      {"three query row counts",
       {softmax_run(64, 40, 64), softmax_run(32, 40, 64), softmax_run(16, 40, 64), merge_run(64, true, true)}},
      {"three key row counts",
       {softmax_run(64, 40, 64), softmax_run(64, 40, 32), softmax_run(64, 40, 16), merge_run(64, true, true)}},
      {"two head dimensions", {softmax_run(64, 40, 64), merge_run(64, true, true), softmax_run(64, 64, 64)}},
      {"two value dimensions", {softmax_run(64, 40, 64), merge_run(64, true, true), merge_run(64, true, true, 64)}},
      {"merges without a softmax", {merge_run(64, true, true)}},
  };
  // Every case fails with the bare RequirementMismatch.
  for (const Case& c : cases) {
    ProgramBuilder builder(1);
    for (const low::KernelRun& run : c.runs) builder.run(0, run);
    EXPECT_EQ(error_text(KernelBuildPlan::from_program(builder.program())), "RequirementMismatch") << c.name;
  }
}

// ---- call resolution ----------------------------------------------------------------

TEST(KernelCall, ResolvesSpecialisedSymbolsAndArguments) {
  // The call cases resolve against a plan built from this program, so runs outside it, such as
  // rows 12, are unplanned.
  const low::KernelRun partial_transposed = transposed_right_run(40, 64, 16);
  const low::KernelRun merge = merge_run(16, true, false);
  // Tile 0 plans rows 4 and 8 in one pair; tile 1 plans one unpack width, one attention scale and
  // 16-row stages only.
  const low::LowProgram program = ProgramBuilder(2)
                                      .run(0, gemm_run(4))
                                      .run(0, gemm_run(8, f16_gemm(Accumulate)))
                                      .run(0, partial_transposed)
                                      .run(1, unpack_run(64))
                                      .run(1, attention_run())
                                      .run(1, softmax_run(16, 40, 64))
                                      .run(1, merge)
                                      .program();
  const KernelBuildPlan plan = plan_of(program);
  struct Case {
    const char* name;
    low::KernelRun run;
    std::expected<kernel::PlannedKernelCall, KernelAbiError> expected;
  };
  // Calls return the symbol and scalar values in argument order: the partial rearrangement gives
  // logical rows 40, physical rows 64, target order 1 and columns 16 and 16; an unplanned family
  // reports its rows; a stage of one row count resolves to its small symbol; a full transposed
  // tile, another unpack width, another scale or 64-row stage are mismatches.
  const std::vector<Case> cases{
      {"a large-row accumulation", gemm_run(8, f16_gemm(Accumulate)),
       kernel::PlannedKernelCall{"pavo_stack_gemm_f16_accumulate_large_rows_k64_c64_r4_r8", {}}},
      {"a small-row initialisation", gemm_run(4),
       kernel::PlannedKernelCall{"pavo_stack_gemm_f16_init_small_rows_k64_c64_r4_r8", {}}},
      {"an unplanned row count", gemm_run(12), std::unexpected(KernelAbiError(KernelAbiError::UnplannedGemmRows{12}))},
      {"an unplanned family", gemm_run(4, gemm_kernel(Precision::F16(), Initialize, Standard, 128)),
       std::unexpected(KernelAbiError(KernelAbiError::UnplannedGemmRows{4}))},
      {"a partial transposed-right rearrangement", partial_transposed,
       kernel::PlannedKernelCall{"pavo_stack_rearrange_row_major_to_engine_f16_o1_r0_p64_c0_p16", {40, 64, 1, 16, 16}}},
      {"a full transposed-right rearrangement is not planned", transposed_right_run(64, 64, 16),
       std::unexpected(kMismatch)},
      {"an unpacking of 8 rows in 2 matrices", unpack_run(64),
       kernel::PlannedKernelCall{"pavo_stack_rearrange_engine_output_to_row_major_f16_c64", {16}}},
      {"an unpacking of an unplanned width", unpack_run(32), std::unexpected(kMismatch)},
      {"an online attention", attention_run(),
       kernel::PlannedKernelCall{"pavo_stack_flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000", {}}},
      {"an online attention of another scale", attention_run(graph::AttentionScale::value(0.5f)),
       std::unexpected(kMismatch)},
      {"a merge stage with initial set and final clear", merge,
       kernel::PlannedKernelCall{"pavo_stack_attention_merge_small_query_f16", {1, 0}}},
      {"a softmax stage", softmax_run(16, 40, 64),
       kernel::PlannedKernelCall{"pavo_stack_attention_softmax_small_query_small_key_f16", {}}},
      {"a stage of rows not collected", softmax_run(64, 40, 64), std::unexpected(kMismatch)},
      {"a cast",
       run_of(TileKernelSpec::Cast{Precision::F16(), Precision::F32()}, rearrange_requirements(), {box(0, {8})},
              box(1, {8})),
       std::unexpected(
           KernelAbiError(KernelAbiError::Unavailable{TileKernelSpec::Cast{Precision::F16(), Precision::F32()}}))},
      {"a GELU", gelu_run(2, 8), kernel::PlannedKernelCall{"pavo_stack_gelu_exact_f16", {16}}},
  };
  // Calls are compared as text so a differing symbol or scalar list prints readably.
  for (const Case& c : cases) EXPECT_EQ(result_text(plan.call(c.run)), result_text(c.expected)) << c.name;
}

TEST(KernelCall, ScalarValuesFollowTheirNames) {
  // An F8 product with scale exponent -3; its ABI declares one scale_exponent scalar.
  const low::KernelRun f8_product = gemm_run(4, gemm_kernel(Precision::F8F143(-3), Initialize, Standard));
  const KernelAbi f8_abi =
      *kernel::tile_kernel_abi(gemm_kernel(Precision::F8F143(-3), Initialize, Standard), gemm_requirements());
  // The exponent -3 is passed as its 32-bit two's complement, 0xFFFFFFFD.
  EXPECT_EQ(kernel::scalar_values(f8_product, f8_abi), (std::vector<std::uint32_t>{0xFFFFFFFD}));

  // The scale exponent is only an F8 product's; strides have no value rule.
  const low::KernelRun gelu = gelu_run(2, 8);
  // Starts from GELU's validated ABI and swaps in argument names whose values GELU cannot supply.
  KernelAbi misnamed = *kernel::validate_kernel_run(gelu);
  misnamed.scalar_arguments = {ScalarArgument{4, "scale_exponent"}};
  // scale_exponent needs an F8 product, initial_block a merge stage and target_order a
  // rearrangement, so each is refused on a GELU.
  EXPECT_EQ(kernel::scalar_values(gelu, misnamed), std::unexpected(kMismatch));
  misnamed.scalar_arguments = {ScalarArgument{4, "initial_block"}};
  EXPECT_EQ(kernel::scalar_values(gelu, misnamed), std::unexpected(kMismatch));
  misnamed.scalar_arguments = {ScalarArgument{4, "target_order"}};
  EXPECT_EQ(kernel::scalar_values(gelu, misnamed), std::unexpected(kMismatch));
  const low::KernelRun add = run_of(TileKernelSpec::Add{}, f16_operator(2), {box(0, {8}), box(1, {8})}, box(2, {8}));
  // An addition's ABI names broadcast strides, which have no value rule, so scalar values fail
  // even for its own ABI.
  EXPECT_EQ(kernel::scalar_values(add, *kernel::validate_kernel_run(add)), std::unexpected(kMismatch));

  // The element count comes first, even when no argument needs it.
  const low::KernelRun huge =
      run_of(f16_gemm(), gemm_requirements(), {box(0, {1}), box(1, {1})}, box(2, {65536, 65536, 64}));
  // The ABI has no scalars, yet the 65536 x 65536 x 64 output still overflows the element count,
  // which is computed before any argument.
  EXPECT_EQ(kernel::scalar_values(huge, KernelAbi{KernelSymbols::Exact{"x"}, Implemented, 2, {3, 4}, {}, 10}),
            std::unexpected(KernelAbiError(KernelAbiError::ElementCountOverflow{})));
}

// ---- materialisation ------------------------------------------------------------------

class KernelMaterialization : public ::testing::Test {
 protected:
  // Shards 0 and 1: [8, 64] F16 row-major, the GELU's input and output.
  KernelMaterialization() {
    // Both shards live on tile 0 and are whole [8, 64] F16 boxes, defined by the mid values of
    // their own index.
    for (std::uint32_t index = 0; index < 2; ++index) {
      shards_.push_back(low::LowShard{LowShardId::from_index(index),
                                      0,
                                      mid::TensorType({8, 64}, Precision::F16(), replicated_row_major()),
                                      {low::ShardExtent{0, 0, 8, 8}, low::ShardExtent{1, 0, 64, 64}},
                                      low::ShardDefinition::Value{mid::MidValueId::from_index(index)}});
    }
    // The plan holds the GELU compilation, so GELU runs materialise while matrix products of any
    // row count are unplanned.
    plan_ = plan_of(ProgramBuilder(1).run(0, gelu_run(8, 64)).program());
  }

  // A GELU reading `input` of shard 0 into `output` of shard 1.
  static low::KernelRun gelu(low::ShardView input, low::ShardView output) {
    // Shard ids come from the views, so a view may name a shard that is not in shards_.
    return run_of(TileKernelSpec::Gelu{}, f16_operator(1), {std::move(input)}, std::move(output));
  }

  // Uses the fixture's shards and plan; overrides give some shards an address other than the
  // placed one.
  std::expected<ComputeStep, KernelMaterializationError> materialize(
      const low::KernelRun& run, const std::map<LowShardId, std::uint32_t>& addresses,
      const std::map<LowShardId, TileAddress>& overrides = {}) const {
    return kernel::materialize_kernel_run(run, shards_, addresses, plan_, overrides);
  }

  static LowShardId shard(std::uint32_t index) { return LowShardId::from_index(index); }

  std::vector<low::LowShard> shards_;
  KernelBuildPlan plan_;
};

TEST_F(KernelMaterialization, AddsSpanOffsetsToPlacedAndOverriddenAddresses) {
  // Rows 2 to 4 of the input lie 2 x 64 x 2 = 256 bytes into its shard; the
  // output's rows 6 to 8 lie 768 bytes into its shard.
  const low::KernelRun run = gelu(view(0, {{2, 4, 4}, {0, 64, 64}}), view(1, {{6, 8, 8}, {0, 64, 64}}));
  // Shard 0 is given only through the override, as a repeat pointer; its 256-byte row offset is
  // added to the pointer's 0x40.
  const auto step = materialize(run, {{shard(1), 0x60000}}, {{shard(0), TileAddress::RepeatPointer{1, 0x40}}});
  ASSERT_TRUE(step.has_value()) << debug_text(step.error());
  // The output becomes 0x60000 + 768 = 0x60300, the input pointer offset 0x40 + 0x100 = 0x140, and
  // the scalar 128 is the 2 x 64 element count.
  EXPECT_EQ(*step, (ComputeStep{"pavo_stack_gelu_exact_f16",
                                TileAddress::Absolute{0x60300},
                                {TileAddress::RepeatPointer{1, 0x140}},
                                {128},
                                StepProfile{}}));
  // An override wins over a placed address.
  const auto overridden =
      materialize(run, {{shard(0), 0x70000}, {shard(1), 0x60000}}, {{shard(0), TileAddress::Absolute{0x90000}}});
  EXPECT_EQ(overridden->input_addresses, (std::vector<TileAddress>{TileAddress::Absolute{0x90100}}));
}

TEST_F(KernelMaterialization, ReportsTheFirstFailureInOrder) {
  // Both views cover their whole shard, so any failure comes from the address map alone.
  const low::KernelRun whole = gelu(box(0, {8, 64}), box(1, {8, 64}));
  const std::map<LowShardId, std::uint32_t> both = {{shard(0), 0x60000}, {shard(1), 0x70000}};
  struct Case {
    const char* name;
    low::KernelRun run;
    std::map<LowShardId, std::uint32_t> addresses;
    std::string expected;
  };
  // Errors come in this order: ABI and plan errors before any shard is looked up, then view
  // fragmentation, then the output's address, the input's shard and address, then storage and
  // overflow; shards 7 and 9 do not exist, yet the unavailable cast is still reported first; the
  // fragmented view takes 32 of 64 columns over 2 rows, and 16 rows exceed the output's 8.
  const std::vector<Case> cases{
      {"an unavailable kernel fails before any address",
       run_of(TileKernelSpec::Cast{Precision::F16(), Precision::F32()}, rearrange_requirements(), {box(7, {8})},
              box(9, {8})),
       {},
       "Abi(Unavailable(Cast { from: F16, to: F32 }))"},
      {"a row count not in the plan", gemm_run(4), {}, "Abi(UnplannedGemmRows(4))"},
      {"a view covering two byte runs, even when unplaced",
       gelu(view(0, {{0, 2, 2}, {0, 32, 32}}), box(1, {8, 64})),
       {{shard(1), 0x70000}},
       "FragmentedView { shard: 0, spans: 2 }"},
      {"an output shard without an address hides an input shard beyond the list",
       gelu(box(5, {8, 64}), box(1, {8, 64})),
       {},
       "UnplacedShard(1)"},
      {"an input shard beyond the list", gelu(box(5, {8, 64}), box(1, {8, 64})), both, "UnplacedShard(5)"},
      {"an input shard without an address", whole, {{shard(1), 0x70000}}, "UnplacedShard(0)"},
      {"a view outside its shard", gelu(box(0, {8, 64}), box(1, {16, 64})), both, "Storage(InvalidView)"},
      // The output's 16 columns from column 16 lie 0x20 bytes into its shard.
      {"an address past 32 bits",
       gelu(view(0, {{0, 1, 1}, {0, 16, 16}}), view(1, {{0, 1, 1}, {16, 32, 32}})),
       {{shard(0), 0x60000}, {shard(1), 0xFFFFFFF0}},
       "AddressOverflow"},
  };
  // Only the address map varies per case; no overrides are given.
  for (const Case& c : cases) EXPECT_EQ(error_text(materialize(c.run, c.addresses)), c.expected) << c.name;
}

TEST(KernelMaterializationOfPlacedPrograms, ResolvesEveryRunWithThePlacedAddresses) {
  // Per tile t: shards 2t and 2t + 1 of [8, 64] F16; a GELU from the first
  // into the second, then one from the second half of the second back into
  // the first half of the first.
  ProgramBuilder builder(2);
  // Each tile adds two shards and two runs; shards 2t and 2t + 1 belong to tile t because ids
  // follow insertion order.
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    // Tile 0 uses shards 0 and 1, tile 1 shards 2 and 3.
    const std::uint32_t first = 2U * tile;
    builder.shard(tile, mid::TensorType({8, 64}, Precision::F16(), replicated_row_major()))
        .shard(tile, mid::TensorType({8, 64}, Precision::F16(), replicated_row_major()))
        .run(tile, run_of(TileKernelSpec::Gelu{}, f16_operator(1), {box(first, {8, 64})}, box(first + 1, {8, 64})))
        .run(tile, run_of(TileKernelSpec::Gelu{}, f16_operator(1), {view(first + 1, {{4, 8, 8}, {0, 64, 64}})},
                          view(first, {{0, 4, 4}, {0, 64, 64}})));
  }
  const low::LowProgram& program = builder.program();

  // Placement assigns every shard an address; the build plan is made from the same program so the
  // GELU symbol resolves.
  const auto placement = place::place(program);
  ASSERT_TRUE(placement.has_value()) << debug_text(placement.error());
  const KernelBuildPlan plan = plan_of(program);
  const std::map<LowShardId, std::uint32_t>& addresses = placement->shard_addresses;
  // Runs 0 and 1 belong to tile 0 and 2 and 3 to tile 1, in the order the builder added them.
  for (std::uint32_t run = 0; run < 4; ++run) {
    const std::uint32_t first = run < 2 ? 0 : 2;
    const auto step = kernel::materialize_kernel_run(program.kernel_runs[run], program.shards, addresses, plan, {});
    ASSERT_TRUE(step.has_value()) << debug_text(step.error());
    // Even runs read the tile's first shard and write its second; odd runs read the second and
    // write the first.
    const std::uint32_t input_base = addresses.at(LowShardId::from_index(run % 2 == 0 ? first : first + 1));
    const std::uint32_t output_base = addresses.at(LowShardId::from_index(run % 2 == 0 ? first + 1 : first));
    // Odd runs read rows 4 to 8, 4 x 64 x 2 = 512 bytes into the shard, and write rows 0 to 4 at
    // offset 0.
    const std::uint32_t input_offset = run % 2 == 0 ? 0 : 4 * 64 * 2;
    EXPECT_EQ(step->input_addresses, (std::vector<TileAddress>{TileAddress::Absolute{input_base + input_offset}}))
        << run;
    EXPECT_EQ(step->output_address, TileAddress(TileAddress::Absolute{output_base})) << run;
    // Every placed output lies at or above the data base the placer exports.
    EXPECT_GE(output_base, place::PAVO21_DATA_BASE);
  }
}

TEST(KernelAddressOffset, MovesAbsoluteAddressesAndPointerOffsets) {
  // An absolute address has the offset added directly: 0x60000 + 0x20 = 0x60020.
  EXPECT_EQ(kernel::add_address_offset(TileAddress::Absolute{0x60000}, 0x20),
            TileAddress(TileAddress::Absolute{0x60020}));
  // A repeat pointer keeps its index and has the offset added to its own offset.
  EXPECT_EQ(kernel::add_address_offset(TileAddress::RepeatPointer{3, 0x10}, 0x20),
            TileAddress(TileAddress::RepeatPointer{3, 0x30}));
  const auto overflow = std::unexpected(KernelMaterializationError(KernelMaterializationError::AddressOverflow{}));
  // Overflow past 32 bits is an error for absolute addresses and for pointer offsets alike:
  // 0xFFFFFFF0 + 0x20 and 0xFFFFFFFF + 1 both exceed the range.
  EXPECT_EQ(kernel::add_address_offset(TileAddress::Absolute{0xFFFFFFF0}, 0x20), overflow);
  EXPECT_EQ(kernel::add_address_offset(TileAddress::RepeatPointer{0, 0xFFFFFFFF}, 1), overflow);
}

}  // namespace
