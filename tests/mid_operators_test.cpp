// Unit tests of the mid module's planning vocabulary: planned operators,
// dispatches, tile kernels (whose texts are calibration keys),
// operand requirements and operator candidates.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixtures/mid_fixtures.hpp"
#include "pavo_codegen/graph/operation.hpp"
#include "pavo_codegen/graph/options.hpp"
#include "pavo_codegen/graph/tensor_shape.hpp"
#include "pavo_codegen/mid/operator/candidates.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/operator/dispatch.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/format/layout.hpp"
#include "pavo_codegen/mid/operator/mid_operator.hpp"
#include "pavo_codegen/mid/format/precision.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/record.hpp"

namespace {

using namespace pavo_codegen::mid;
using namespace pavo_codegen::mid::fixtures;

// Builds a GEMM planned operator from the multiply and accumulation precisions. The graph options
// are value-initialized unless passed, so both transpose flags stay false. Tests that vary only
// the precisions rely on this to keep the options equal.
MidOperator gemm(Precision multiply, AccumulationPrecision accumulate, graph::GemmOptions options = {}) {
  return MidOperator::Gemm{.options = options, .multiply = multiply, .accumulate = accumulate};
}

// Pairs F16 elements with a row-sharded layout over the given number of tiles. A tile count of 0
// yields a layout that the requirement tests expect to be refused for any alignment.
TensorFormat f16_rows(std::uint16_t tiles) { return TensorFormat{Precision::F16(), Layout::row_sharded(tiles)}; }

// Expected text of the initialize kernel in the default F16-by-F32 GEMM dispatch. It is shared
// with BlockedGemmDispatchNestsItsKernels, so both tests pin the same calibration key.
const std::string DEFAULT_F16_INITIALIZE =
    "Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Standard, inner_block: 64, "
    "output_columns: 64 }";

// ---- tile kernels and dispatches -----------------------------------------

TEST(KernelSpecTest, DefaultGemmInitializeKernelPrintsTheCalibrationKey) {
  // A GEMM's default dispatch is expected to take the BlockedGemm form. The ASSERT below ends the
  // test otherwise, so no later dereference sees a null pointer.
  const OperatorDispatch dispatch = default_dispatch(gemm(Precision::F16(), AccumulationPrecision::F32));
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(debug_text(blocked->initialize), DEFAULT_F16_INITIALIZE);

  // The calibrated model takes the text before ", inner_block:" as the kernel
  // family: it must occur exactly once, right after the weights field.
  const std::string text = debug_text(blocked->accumulate);
  // Finds the separator that ends the kernel family in the accumulate kernel's text.
  const std::size_t at = text.find(", inner_block:");
  ASSERT_NE(at, std::string::npos);
  // Searching again from one character past the first hit checks that there is no second
  // occurrence. A repeat would make the family prefix ambiguous.
  EXPECT_EQ(text.find(", inner_block:", at + 1), std::string::npos);
  // The accumulate kernel's family differs from the initialize kernel's only in its mode field.
  EXPECT_EQ(text.substr(0, at),
            "Gemm { multiply: F16, accumulate: F32, mode: Accumulate, weights: Standard");
}

// The default matrix-product kernel's text keys calibration records: pin it
// character for character, built field by field rather than through the
// dispatch catalogue.
TEST(KernelSpecTest, DefaultGemmKernelTextIsPinned) {
  // The aggregate fields are positional: multiply, accumulate, mode, weights, inner_block,
  // output_columns. The expected text prints them in the same order, so reordering them changes
  // the calibration key.
  const TileKernelSpec::Gemm spec{Precision::F16(), AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                  GemmWeightLoad::Standard, 64, 64};
  EXPECT_EQ(debug_text(spec),
            "Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Standard, inner_block: 64, "
            "output_columns: 64 }");
  // Wrapping the Gemm alternative in the TileKernelSpec variant adds no wrapper name. The variant
  // prints exactly as its alternative.
  EXPECT_EQ(debug_text(TileKernelSpec(spec)), debug_text(spec));

  // Equal kernels hash equal; the hash follows every field.
  TileKernelSpec::Gemm same = spec;
  // A field-by-field copy must hash the same as the original.
  EXPECT_EQ(pavo_support::hash_value(spec), pavo_support::hash_value(same));
  // Changing only output_columns must make the two kernels unequal.
  same.output_columns = 128;
  EXPECT_NE(spec, same);
  // The set holds spec twice and same once. It keeps 2 entries only if RecordHash and equality
  // agree on the duplicate and tell the changed kernel apart.
  const std::unordered_set<TileKernelSpec::Gemm, pavo_support::RecordHash> kernels = {spec, spec, same};
  EXPECT_EQ(kernels.size(), 2u);
  // Pins the full nested layouts of a Rearrange kernel. row_sharded(2) tiles one axis in the
  // Pavo21Standard class. engine_output(2) adds a second axis with block_size 64 and Zero padding,
  // in the Pavo21Interleaved class.
  EXPECT_EQ(debug_text(TileKernelSpec(TileKernelSpec::Rearrange{Layout::row_sharded(2), Layout::engine_output(2)})),
            "Rearrange { from: Layout { order: RowMajor, tiling: TensorTiling { tile_count: 2, replicas: 1, axes: "
            "[AxisTiling { axis: FromEnd(2), partitions: 2, block_size: 1, padding: Reject, tile_stride: None }] }, "
            "memory_class: Pavo21Standard }, to: Layout { order: Engine(Output), tiling: TensorTiling { tile_count: "
            "2, replicas: 1, axes: [AxisTiling { axis: FromEnd(2), partitions: 2, block_size: 1, padding: Reject, "
            "tile_stride: None }, AxisTiling { axis: FromEnd(1), partitions: 1, block_size: 64, padding: Zero, "
            "tile_stride: None }] }, memory_class: Pavo21Interleaved } }");
}

// A negative scale exponent must survive into both the kernel text and the kernel's precision
// field.
TEST(KernelSpecTest, F8F143KernelKeepsItsNegativeScaleExponent) {
  // An F8F143 multiply is paired with F16 accumulation, as gemm_accumulation_precision returns for
  // it in CatalogueHelpers.
  const OperatorDispatch dispatch = default_dispatch(gemm(Precision::F8F143(-2), AccumulationPrecision::F16));
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(debug_text(blocked->initialize),
            "Gemm { multiply: F8F143 { scale_exponent: -2 }, accumulate: F16, mode: Initialize, weights: Standard, "
            "inner_block: 64, output_columns: 64 }");
  // The accumulate kernel carries the same multiply precision, including the exponent -2, as the
  // initialize kernel.
  EXPECT_EQ(blocked->accumulate.get_if<TileKernelSpec::Gemm>()->multiply, Precision::F8F143(-2));
}

TEST(KernelSpecTest, BlockedGemmDispatchNestsItsKernels) {
  const OperatorDispatch dispatch = default_dispatch(gemm(Precision::F16(), AccumulationPrecision::F32));
  // The dispatch text nests both kernel texts, then its own fields. The default blocks are 64 and
  // 64, with Normal orientation and an OutputStationary distribution.
  EXPECT_EQ(debug_text(dispatch),
            "BlockedGemm { initialize: " + DEFAULT_F16_INITIALIZE +
                ", accumulate: Gemm { multiply: F16, accumulate: F32, mode: Accumulate, weights: Standard, "
                "inner_block: 64, output_columns: 64 }, inner_block: 64, output_column_block: 64, "
                "orientation: Normal, distribution: OutputStationary }");
}

// Table-driven test: each case pairs a produced text with its expected text. All cases are built
// first so that every mismatch gets reported.
TEST(KernelSpecTest, StructuralTextsOfTheOtherForms) {
  // The scale is left value-initialized, and the FlashAttention case expects it to print as
  // InverseSqrtQueryWidth.
  const graph::AttentionOptions causal{.causal = true, .scale = {}};
  struct Case {
    std::string actual;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {debug_text(gemm(Precision::F32(), AccumulationPrecision::F32, {.transpose_left = true})),
       "Gemm { options: GemmOptions { transpose_left: true, transpose_right: false }, multiply: F32, accumulate: F32 }"},
      {debug_text(MidOperator(MidOperator::Add{})), "Add(AddOptions { broadcasting: Numpy })"},
      {debug_text(MidOperator(MidOperator::SplitHeads{{.heads = 4}})), "SplitHeads(SplitHeadsOptions { heads: 4 })"},
      {debug_text(MidOperator(MidOperator::FlashAttention{causal, AccumulationPrecision::F16})),
       "FlashAttention { options: AttentionOptions { causal: true, scale: InverseSqrtQueryWidth }, accumulate: F16 }"},
      {debug_text(default_dispatch(MidOperator::Gelu{})), "Pointwise { kernel: Gelu, input_mapping: TileLocal }"},
      {debug_text(default_dispatch(MidOperator::SplitHeads{{.heads = 2}})), "SplitHeads"},
      {debug_text(TileKernelSpec(TileKernelSpec::ReductionSum{3})), "ReductionSum { inputs: 3 }"},
      {debug_text(TileKernelSpec(TileKernelSpec::AttentionMerge{64, 64, 32, true, false})),
       "AttentionMerge { value_dimension: 64, padded_value_dimension: 64, key_block_columns: 32, initial: true, "
       "final_block: false }"},
      {debug_text(TileKernelSpec(TileKernelSpec::Cast{Precision::F32(), Precision::F16()})),
       "Cast { from: F32, to: F16 }"},
      {debug_text(GemmDistribution(GemmDistribution::ParallelReduction{2, 3, 4, 5})),
       "ParallelReduction { row_partitions: 2, column_partitions: 3, inner_partitions: 4, reduction_fan_in: 5 }"},
      {debug_text(DeferredOutputPlan{1, DeferredTransform::SplitLastAxisIntoLeading(4), 77}),
       "DeferredOutputPlan { source_input: 1, transform: SplitLastAxisIntoLeading { parts: 4 }, unfused_cycles: 77 }"},
  };
  // EXPECT rather than ASSERT, so a failing case does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Expected default dispatch of each operator other than GEMM. Add maps its inputs
// BroadcastToOutput, while Gelu and FlashAttention map them TileLocal. SplitHeads gets its own
// form, and the heads count does not appear in it.
TEST(DispatchTest, DefaultDispatchOfEveryOperator) {
  const graph::AttentionOptions causal{.causal = true, .scale = {}};
  // Add's inputs may have other shapes than its output, as in the broadcast case of
  // ResolvedOutputAliasingKeepsCompatibleInputsInOrder.
  EXPECT_EQ(default_dispatch(MidOperator::Add{}),
            OperatorDispatch(OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::BroadcastToOutput}));
  EXPECT_EQ(default_dispatch(MidOperator::Gelu{}),
            OperatorDispatch(OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal}));
  EXPECT_EQ(default_dispatch(MidOperator::SplitHeads{{.heads = 8}}), OperatorDispatch(OperatorDispatch::SplitHeads{}));
  EXPECT_EQ(default_dispatch(MidOperator::FlashAttention{causal, AccumulationPrecision::F32}),
            OperatorDispatch(OperatorDispatch::Pointwise{
                TileKernelSpec::FlashAttention{causal, AccumulationPrecision::F32}, PointwiseInputMapping::TileLocal}));
}

// With a block of 128, only the output column block and each kernel's output_columns become 128.
// The inner block stays 64, and orientation and distribution keep their defaults.
TEST(DispatchTest, BlockedGemmDispatchWithBlock128) {
  // The transpose_right option is set, yet the orientation is still expected to be Normal.
  const OperatorDispatch dispatch =
      blocked_gemm_dispatch(gemm(Precision::F16(), AccumulationPrecision::F16, {.transpose_right = true}), 128);
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->output_column_block, 128u);
  EXPECT_EQ(blocked->inner_block, 64u);
  EXPECT_EQ(blocked->orientation, GemmOrientation::Normal);
  EXPECT_EQ(blocked->distribution, GemmDistribution(GemmDistribution::OutputStationary{}));
  // Both kernels must carry identical block sizes and weight loading. The assertions after the
  // loop show they differ only in mode.
  for (const TileKernelSpec* kernel : {&blocked->initialize, &blocked->accumulate}) {
    const auto* gemm_kernel = kernel->get_if<TileKernelSpec::Gemm>();
    ASSERT_NE(gemm_kernel, nullptr);
    EXPECT_EQ(gemm_kernel->output_columns, 128u);
    EXPECT_EQ(gemm_kernel->inner_block, 64u);
    EXPECT_EQ(gemm_kernel->weights, GemmWeightLoad::Standard);
  }
  EXPECT_EQ(blocked->initialize.get_if<TileKernelSpec::Gemm>()->mode, GemmKernelMode::Initialize);
  EXPECT_EQ(blocked->accumulate.get_if<TileKernelSpec::Gemm>()->mode, GemmKernelMode::Accumulate);

  // Block 64 is exactly the default dispatch.
  EXPECT_EQ(blocked_gemm_dispatch(gemm(Precision::F32(), AccumulationPrecision::F32), 64),
            default_dispatch(gemm(Precision::F32(), AccumulationPrecision::F32)));
}

// Asking for a blocked GEMM dispatch from a non-GEMM operator must throw InvariantViolation.
TEST(DispatchTest, BlockedGemmDispatchOfAnotherOperatorBreaksAnInvariant) {
  for (const MidOperator& op : {MidOperator(MidOperator::Gelu{}), MidOperator(MidOperator::Add{})}) {
    // A try/catch is used instead of EXPECT_THROW so the message text can be checked as well.
    try {
      (void)blocked_gemm_dispatch(op, 128);
      // This line is reached only when no exception was thrown.
      ADD_FAILURE() << "expected an invariant violation for " << debug_text(op);
    } catch (const pavo_support::InvariantViolation& violation) {
      // The exact message is compared, so rewording it fails this test.
      EXPECT_STREQ(violation.what(), "blocked GEMM dispatch requires a GEMM operator");
    }
  }
}

// Of the dispatches shown, only Add's Pointwise dispatch skips empty output shards. SplitHeads,
// BlockedGemm and BlockedAttention reject them.
TEST(DispatchTest, EmptyOutputShardPolicy) {
  const TileKernelSpec gelu = TileKernelSpec::Gelu{};
  EXPECT_EQ(default_dispatch(MidOperator::Add{}).empty_output_shard_policy(), EmptyOutputShardPolicy::Skip);
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::SplitHeads{}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Reject);
  EXPECT_EQ(default_dispatch(gemm(Precision::F16(), AccumulationPrecision::F16)).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Reject);
  // BlockedAttention is built with the Gelu kernel in both kernel slots and four block sizes of
  // 64. Only its shard policy is asserted.
  EXPECT_EQ(OperatorDispatch(OperatorDispatch::BlockedAttention{gelu, gelu, 64, 64, 64, 64}).empty_output_shard_policy(),
            EmptyOutputShardPolicy::Reject);
}

// Checks the catalogue lookups that the dispatch and candidate code draws on.
TEST(DispatchTest, CatalogueHelpers) {
  // GEMM accumulation precision: F32 accumulates in F32, while F16 and F8F143 accumulate in F16.
  EXPECT_EQ(gemm_accumulation_precision(Precision::F32()), AccumulationPrecision::F32);
  EXPECT_EQ(gemm_accumulation_precision(Precision::F16()), AccumulationPrecision::F16);
  // The F8F143 result stays F16 with scale exponent -7, just as with -2 in
  // F8F143KernelKeepsItsNegativeScaleExponent.
  EXPECT_EQ(gemm_accumulation_precision(Precision::F8F143(-7)), AccumulationPrecision::F16);

  // engine_output_column_blocks returns a range. It is copied into a vector so it can be compared,
  // in order, with an initializer list.
  const auto blocks = [](Precision precision) {
    const auto list = engine_output_column_blocks(precision);
    return std::vector<std::uint32_t>(list.begin(), list.end());
  };
  // Order matters: F16 offers 64 first, then 128, then 32. F32 and F8F143 offer only 64.
  EXPECT_EQ(blocks(Precision::F16()), (std::vector<std::uint32_t>{64, 128, 32}));
  EXPECT_EQ(blocks(Precision::F32()), (std::vector<std::uint32_t>{64}));
  EXPECT_EQ(blocks(Precision::F8F143(3)), (std::vector<std::uint32_t>{64}));

  // A resident placement compares equal to a sharded placement with one inner partition in the
  // same memory class.
  const EngineWeightPlacement resident = EngineWeightPlacement::resident(MemoryClass::Pavo21Interleaved);
  EXPECT_EQ(resident, EngineWeightPlacement::sharded(1, MemoryClass::Pavo21Interleaved));
  EXPECT_NE(resident, EngineWeightPlacement::sharded(2, MemoryClass::Pavo21Interleaved));
  // Sharding into 0 partitions keeps 0 as the inner partition count; it is not raised to 1.
  EXPECT_EQ(EngineWeightPlacement::sharded(0, MemoryClass::Pavo21Standard).inner_partitions(), 0u);
}

// ---- candidates and requirements ------------------------------------------

TEST(CandidateTest, OperatorMatchesComparesOptionsButNotPrecisions) {
  // operator_matches compares a graph operation kind's options with the operator's. GEMM
  // precisions and FlashAttention accumulation do not take part.
  const graph::GemmOptions plain{};
  const graph::GemmOptions transposed_left{.transpose_left = true};
  const graph::AttentionOptions causal{.causal = true, .scale = {}};
  const graph::AttentionOptions scaled{.causal = false, .scale = graph::AttentionScale::value(0.5F)};
  // Repeat is an operation kind that none of the listed operators matches.
  const graph::Repeat repeat{};

  struct Case {
    graph::OperationKind kind;
    MidOperator op;
    bool matches;
  };
  // Mismatches come from differing options: transpose flags, head counts or attention scale, or
  // from a wrong operator form.
  const std::vector<Case> cases = {
      {plain, gemm(Precision::F16(), AccumulationPrecision::F32), true},
      {plain, gemm(Precision::F8F143(-3), AccumulationPrecision::F16), true},
      {transposed_left, gemm(Precision::F16(), AccumulationPrecision::F32), false},
      {transposed_left, gemm(Precision::F32(), AccumulationPrecision::F32, transposed_left), true},
      {graph::Gelu{}, MidOperator::Gelu{}, true},
      {graph::Gelu{}, MidOperator::Add{}, false},
      {graph::AddOptions{}, MidOperator::Add{}, true},
      {graph::SplitHeadsOptions{.heads = 4}, MidOperator::SplitHeads{{.heads = 4}}, true},
      {graph::SplitHeadsOptions{.heads = 4}, MidOperator::SplitHeads{{.heads = 2}}, false},
      {causal, MidOperator::FlashAttention{causal, AccumulationPrecision::F16}, true},
      {causal, MidOperator::FlashAttention{causal, AccumulationPrecision::F32}, true},
      {scaled, MidOperator::FlashAttention{causal, AccumulationPrecision::F32}, false},
      {plain, MidOperator::Gelu{}, false},
      {repeat, MidOperator::Gelu{}, false},
      {repeat, gemm(Precision::F16(), AccumulationPrecision::F32), false},
  };
  // Indexed loop, so a failure message can name which case failed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The streamed message appears only on failure and names both sides by their debug text.
    EXPECT_EQ(operator_matches(cases[i].kind, cases[i].op), cases[i].matches)
        << "case " << i << ": " << debug_text(cases[i].kind) << " against " << debug_text(cases[i].op);
  }
}

// The alignment must be a nonzero power of two. 0, 3 and 24 are refused, while 1, 8 and 32 are
// accepted for the same format and shape.
TEST(RequirementTest, AlignmentMustBeAPowerOfTwo) {
  const TensorShape shape{4, 8};
  for (const std::uint32_t alignment : {0u, 3u, 24u}) {
    EXPECT_FALSE(valid_requirement(OperandRequirement(f16_rows(2), alignment), shape)) << alignment;
  }
  for (const std::uint32_t alignment : {1u, 8u, 32u}) {
    EXPECT_TRUE(valid_requirement(OperandRequirement(f16_rows(2), alignment), shape)) << alignment;
  }
  // A layout that does not apply to the shape refuses whatever the alignment.
  EXPECT_FALSE(valid_requirement(OperandRequirement(f16_rows(0), 8), shape));
  // The requirement accepted for the shape {4, 8} is refused for the one-dimensional shape {8}.
  EXPECT_FALSE(valid_requirement(OperandRequirement(f16_rows(2), 8), TensorShape{8}));
}

// Output is valid even with zero inputs. Input(i) is valid only when i is below the input count:
// Input(1) with 2 inputs passes, Input(2) with 2 inputs fails.
TEST(RequirementTest, MemoryOperandsWithinTheInputCount) {
  EXPECT_TRUE(valid_memory_operand(MemoryOperand::Output(), 0));
  EXPECT_TRUE(valid_memory_operand(MemoryOperand::Input(1), 2));
  EXPECT_FALSE(valid_memory_operand(MemoryOperand::Input(2), 2));
  EXPECT_FALSE(valid_memory_operand(MemoryOperand::Input(0), 0));
}

// alias_compatible holds only when the index lies within both the requirements and the input
// types. The input's shape must also equal the output shape, and its format must equal the
// output's format.
TEST(RequirementTest, AliasCompatibleNeverReadsOutOfRange) {
  const TensorShape shape{4, 8};
  const OperandRequirement output(f16_rows(2), 8);
  const std::vector<OperandRequirement> requirements = {OperandRequirement(f16_rows(2), 8),
                                                        OperandRequirement(f16_rows(4), 8)};
  // There are two requirements but only one input type, so index 1 is inside the requirements yet
  // outside the types.
  const std::vector<TensorType> types = {TensorType(shape, Precision::F16(), Layout::row_sharded(2))};

  EXPECT_TRUE(alias_compatible(0, requirements, types, output, shape));
  EXPECT_FALSE(alias_compatible(1, requirements, types, output, shape));  // beyond the input types
  EXPECT_FALSE(alias_compatible(2, requirements, types, output, shape));  // beyond both
  EXPECT_FALSE(alias_compatible(0, {}, types, output, shape));            // beyond the requirements
  // The shapes {4, 8} and {4, 4} differ, so the check is refused even though the formats agree.
  EXPECT_FALSE(alias_compatible(0, requirements, types, output, TensorShape{4, 4}));
  // The output's format uses 4 row tiles, while input 0 uses 2, so the formats differ.
  EXPECT_FALSE(alias_compatible(0, requirements, types, OperandRequirement(f16_rows(4), 8), shape));
  // Only the format decides, not the alignment.
  EXPECT_TRUE(alias_compatible(0, requirements, types, OperandRequirement(f16_rows(2), 32), shape));
}

// resolved_output_aliasing filters a MayAliasInputs list through alias compatibility. It keeps the
// surviving indices in their given order.
TEST(CandidateTest, ResolvedOutputAliasingKeepsCompatibleInputsInOrder) {
  const TensorShape output_shape{4, 8};
  const OperatorCandidate base(MidOperator::Add{},
                               {OperandRequirement(f16_rows(2), 8), OperandRequirement(f16_rows(2), 8)},
                               OperandRequirement(f16_rows(2), 8));
  // Input 0 is broadcast (another shape); input 1 has the output's shape.
  const std::vector<TensorType> types = {TensorType({1, 8}, Precision::F16(), Layout::row_sharded(2)),
                                         TensorType(output_shape, Precision::F16(), Layout::row_sharded(2))};

  // Input 0 is dropped because its shape {1, 8} differs from the output's {4, 8}, leaving {1}.
  EXPECT_EQ(resolved_output_aliasing(base.with_output_aliasing(OutputAliasing::MayAliasInputs({0, 1})), types,
                                     output_shape),
            OutputAliasing::MayAliasInputs({1}));
  // For {7, 1, 0, 1}: 7 is out of range and 0 is incompatible, so both go. The duplicate 1 is kept
  // twice, giving {1, 1}.
  EXPECT_EQ(resolved_output_aliasing(base.with_output_aliasing(OutputAliasing::MayAliasInputs({7, 1, 0, 1})), types,
                                     output_shape),
            OutputAliasing::MayAliasInputs({1, 1}));
  // When no index survives, the result is an empty MayAliasInputs list, not Fresh.
  EXPECT_EQ(resolved_output_aliasing(base.with_output_aliasing(OutputAliasing::MayAliasInputs({0})), types,
                                     output_shape),
            OutputAliasing::MayAliasInputs({}));
  // MustAliasInput(0) comes back unchanged, even though input 0 fails the compatibility check
  // here.
  EXPECT_EQ(resolved_output_aliasing(base.with_output_aliasing(OutputAliasing::MustAliasInput(0)), types,
                                     output_shape),
            OutputAliasing::MustAliasInput(0));
  // A candidate with no aliasing set resolves to Fresh.
  EXPECT_EQ(resolved_output_aliasing(base, types, output_shape), OutputAliasing::Fresh());
}

// Checks the defaults of requirements and candidates, and that each with_ builder returns a
// changed copy.
TEST(CandidateTest, BuildersAndDefaults) {
  const OperandRequirement plain(f16_rows(2), 8);
  // By default a requirement has no access tail, Direct staging and Complete materialization.
  EXPECT_EQ(plain.access_tail_bytes, 0u);
  EXPECT_EQ(plain.local_staging, LocalOperandStaging::Direct);
  EXPECT_EQ(plain.materialization, OperandMaterialization::Complete);
  const OperandRequirement tuned = plain.with_access_tail(16)
                                       .with_local_staging(LocalOperandStaging::MatchRemote)
                                       .with_materialization(OperandMaterialization::DispatchSlices);
  // Compares only the suffix starting at "alignment", so the nested format text is left out of
  // this check.
  EXPECT_EQ(debug_text(tuned).substr(debug_text(tuned).find("alignment")),
            "alignment: 8, access_tail_bytes: 16, local_staging: MatchRemote, materialization: DispatchSlices }");
  EXPECT_EQ(plain.access_tail_bytes, 0u);  // builders leave the original alone

  const MidOperator op = gemm(Precision::F16(), AccumulationPrecision::F32);
  const std::vector<OperandRequirement> inputs = {plain, tuned};
  const OperatorCandidate candidate(op, inputs, plain);
  // Building from a span gives a candidate equal to one built from the same vector.
  EXPECT_EQ(candidate, OperatorCandidate(op, std::span<const OperandRequirement>(inputs), plain));
  // Unless with_dispatch is called, a candidate's dispatch is its operator's default dispatch.
  EXPECT_EQ(candidate.dispatch, default_dispatch(op));
  EXPECT_EQ(candidate.format_policy, OperatorFormatPolicy::Concrete());
  EXPECT_EQ(candidate.output_aliasing, OutputAliasing::Fresh());
  EXPECT_TRUE(candidate.memory_relations.empty());

  const MemoryRelation first = MemoryRelation::DistinctElements({MemoryOperand::Output(), MemoryOperand::Input(0)});
  const MemoryRelation second = MemoryRelation::DistinctElements({MemoryOperand::Input(1)});
  // with_memory_relation appends, so the relations appear in call order.
  const OperatorCandidate related = candidate.with_memory_relation(first).with_memory_relation(second);
  EXPECT_EQ(related.memory_relations, (std::vector<MemoryRelation>{first, second}));
  EXPECT_NE(related, candidate);
  EXPECT_EQ(debug_text(first), "DistinctElements([Output, Input(0)])");

  EXPECT_EQ(candidate.with_preserved_input_layout(1).format_policy, OperatorFormatPolicy::PreserveInputLayout(1));
  EXPECT_EQ(candidate.with_preserved_input_tiling(0).format_policy, OperatorFormatPolicy::PreserveInputTiling(0));
  // The two preserving policies with the same input index are distinct values.
  EXPECT_NE(OperatorFormatPolicy::PreserveInputLayout(0), OperatorFormatPolicy::PreserveInputTiling(0));
  // with_dispatch replaces the default dispatch with the one given.
  EXPECT_EQ(candidate.with_dispatch(blocked_gemm_dispatch(op, 128)).dispatch, blocked_gemm_dispatch(op, 128));

  // requirements() gathers the inputs, the output, the output aliasing and the memory relations
  // into one value.
  const OperatorRequirements requirements = related.requirements();
  EXPECT_EQ(requirements, (OperatorRequirements{inputs, plain, OutputAliasing::Fresh(), {first, second}}));
}

// The candidate's text must name every field, in order.
TEST(CandidateTest, CandidateTextNamesEveryField) {
  const OperatorCandidate candidate =
      OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(f16_rows(1), 8)}, OperandRequirement(f16_rows(1), 8))
          .with_output_aliasing(OutputAliasing::MustAliasInput(0))
          .with_preserved_input_layout(0);
  const std::string text = debug_text(candidate);
  // rfind with start position 0 returns 0 only when the text begins with the prefix, so this
  // checks how the text starts.
  EXPECT_EQ(text.rfind("OperatorCandidate { operator: Gelu, dispatch: Pointwise { kernel: Gelu, input_mapping: "
                       "TileLocal }, format_policy: PreserveInputLayout(0), inputs: [OperandRequirement { format: ",
                       0),
            0u)
      << text;
  // The end of the text is checked separately, so the nested requirement texts between the two
  // parts are not pinned.
  EXPECT_NE(text.find("output_aliasing: MustAliasInput(0), memory_relations: [] }"), std::string::npos) << text;
}

}  // namespace
