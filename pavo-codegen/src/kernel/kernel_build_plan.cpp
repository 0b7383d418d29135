// The kernel build plan. Collection walks every work item of every tile once
// (a repeat body once, not once per iteration), validates each kernel run
// against its convention and gathers the specialisations into ordered sets;
// the plan then emits one family of compilations after another, each family
// iterating its own set in ascending order, so a program needs time linear in
// its work items plus n log n in its distinct specialisations, and one
// compilation serves every tile that uses a specialisation. The only list
// kept in first-seen order is that of the blocked-attention stages, which is
// searched linearly for duplicates: a program holds a handful of distinct
// stages.

#include "pavo_codegen/kernel/kernel_build_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>

#include "pavo_support/checked.hpp"
#include "pavo_support/format.hpp"

namespace pavo_codegen::kernel {

namespace {

using Error = KernelAbiError;
using mid::TileKernelSpec;

// Shared failure for collected stages or keys the plan cannot compile.
std::unexpected<Error> mismatch() { return std::unexpected<Error>(Error::RequirementMismatch{}); }

// The run must hold a Planned kernel; std::get throws std::bad_variant_access otherwise.
const TileKernelSpec& spec_of(const low::KernelRun& run) {
  return std::get<low::TileKernel::Planned>(run.kernel().value()).spec;
}

// "-DNAME=value", the value in its display form (decimal for numbers).
template <typename Value>
std::string define(std::string_view name, const Value& value) {
  // For example, define("GEMM_SMALL_ROWS", 16) gives -DGEMM_SMALL_ROWS=16.
  return pavo_support::format_text("-D{}={}", name, value);
}

// ---- collection ---------------------------------------------------------

bool is_engine(mid::ElementOrder order, mid::EngineOrder::Kind kind) {
  // False for orders that are not engine orders.
  const auto engine = order.engine();
  return engine && engine->kind() == kind;
}

// The key comes from run_rearrangement_specialization. The ordered set keeps one copy of equal
// keys, so each distinct key is compiled once.
std::expected<void, Error> add_rearrangement(const low::KernelRun& run, mid::EngineOrder target,
                                             KernelCollection& collection) {
  const auto key = run_rearrangement_specialization(run, target);
  if (!key) return std::unexpected(key.error());
  collection.rearrangements.insert(*key);
  return {};
}

// Records each validated, Implemented run into the collection by spec kind. It borrows both the
// run and the collection, so neither may end before the visit does.
struct Collector {
  const low::KernelRun& run;
  KernelCollection& collection;

  // Rows are grouped by multiply precision, weight load, inner block and output columns. The
  // kernel mode is not part of the family, so initialising and accumulating runs share one row
  // set.
  std::expected<void, Error> operator()(const TileKernelSpec::Gemm& gemm) const {
    const auto rows = gemm_rows(run);
    if (!rows) return std::unexpected(rows.error());
    collection.gemm_rows[GemmFamily{gemm.multiply, gemm.weights, gemm.inner_block, gemm.output_columns}].insert(*rows);
    return {};
  }
  std::expected<void, Error> operator()(const TileKernelSpec::Gelu&) const {
    // Only presence matters: one compilation serves every GELU.
    collection.gelu = true;
    return {};
  }
  std::expected<void, Error> operator()(const TileKernelSpec::ReductionSum&) const {
    // Only presence matters: one compilation holds all three reduction symbols.
    collection.reduction = true;
    return {};
  }
  std::expected<void, Error> operator()(const TileKernelSpec::Rearrange& rearrange) const {
    const mid::ElementOrder source = rearrange.from.order;
    const mid::ElementOrder target = rearrange.to.order;
    // Any rearrangement reaching here is Implemented, which the catalogue allows only for F16
    // output and one of these two order pairs.
    if (source.is_row_major() && (is_engine(target, mid::EngineOrder::Kind::Left) ||
                                  is_engine(target, mid::EngineOrder::Kind::TransposedRight) ||
                                  is_engine(target, mid::EngineOrder::Kind::RightBlocked))) {
      return add_rearrangement(run, *target.engine(), collection);
    }
    if (is_engine(source, mid::EngineOrder::Kind::Output) && target.is_row_major()) {
      // Unpack compilations are keyed by the physical column count of the input matrix.
      const auto columns = input_matrix_extent(run, ExtentEnd::Physical, MatrixAxis::Columns);
      if (!columns) return std::unexpected(columns.error());
      collection.unpack_columns.insert(*columns);
    }
    return {};
  }
  std::expected<void, Error> operator()(const TileKernelSpec::FlashAttention&) const {
    // Flash-attention shapes go into an ordered set, one compilation per distinct shape.
    const auto shape = attention_shape(run);
    if (!shape) return std::unexpected(shape.error());
    collection.attention_shapes.insert(*shape);
    return {};
  }
  // Both stage kinds share one first-seen list, which the blocked-attention family folds into a
  // single compilation.
  std::expected<void, Error> operator()(const TileKernelSpec::AttentionSoftmax&) const { return add_stage(); }
  std::expected<void, Error> operator()(const TileKernelSpec::AttentionMerge&) const { return add_stage(); }
  std::expected<void, Error> operator()(const TileKernelSpec::Add&) const { return {}; }
  std::expected<void, Error> operator()(const TileKernelSpec::Cast&) const { return {}; }

  // Stages are keyed by spec and row count. An equal stage already listed is not added again, and
  // it is found by linear search.
  std::expected<void, Error> add_stage() const {
    const auto rows = gemm_rows(run);
    if (!rows) return std::unexpected(rows.error());
    AttentionStage stage{spec_of(run), *rows};
    auto& stages = collection.attention_stages;
    if (std::find(stages.begin(), stages.end(), stage) == stages.end()) stages.push_back(std::move(stage));
    return {};
  }
};

// Validation runs first. Anything not Implemented, such as every Add and Cast, stops the whole
// collection with Unavailable naming the spec.
std::expected<void, Error> collect_run(const low::KernelRun& run, KernelCollection& collection) {
  const auto abi = validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  if (abi->availability != KernelAvailability::Implemented) return std::unexpected(Error::Unavailable{spec_of(run)});
  return std::visit(Collector{run, collection}, spec_of(run).value());
}

// ---- compilation families -----------------------------------------------

void add_unpack_compilations(const KernelCollection& collection, KernelBuildPlan& plan) {
  // One compilation per distinct column count, in ascending order. 64 columns give the suffix c64,
  // the wrapper unit unpack_engine_output_f16_wrapper_c64 and the symbol
  // pavo_stack_rearrange_engine_output_to_row_major_f16_c64, which is recorded for lookup by
  // column count.
  for (const std::uint32_t columns : collection.unpack_columns) {
    const std::string suffix = pavo_support::format_text("c{}", columns);
    std::string symbol = "pavo_stack_rearrange_engine_output_to_row_major_f16_" + suffix;
    plan.compilations.push_back(
        KernelCompilation{"unpack_engine_output_f16.S",
                          "unpack_engine_output_f16_wrapper_" + suffix,
                          {define("UNPACK_CALL_SYMBOL", symbol), define("UNPACK_COLUMNS", columns)},
                          {symbol}});
    plan.unpack_output_symbols.emplace(columns, std::move(symbol));
  }
}

// The row counts of one family in consecutive pairs from the smallest; an
// odd count leaves a single last pair whose small and large counts agree.
void add_gemm_family(const GemmFamily& family, const std::set<std::uint32_t>& row_set, KernelBuildPlan& plan) {
  std::string_view source;
  std::string_view precision_word;
  switch (family.multiply.kind()) {
    case mid::Precision::Kind::F16:
      source = "gemm_f16_engine.S";
      precision_word = "f16";
      break;
    case mid::Precision::Kind::F32:
      source = "gemm_f32_64_engine.S";
      precision_word = "f32";
      break;
    case mid::Precision::Kind::F8F143: return;  // never Implemented, so never collected
  }
  const bool interleaved = family.weights == mid::GemmWeightLoad::Interleaved;
  const std::string_view weight_suffix = interleaved ? "_interleaved" : "";
  // The ordered set gives the rows in ascending order, so pairs run from the smallest.
  const std::vector<std::uint32_t> rows(row_set.begin(), row_set.end());

  // Rows {8, 16, 32} give the pairs (8, 16) and (32, 32), the second marked single.
  for (std::size_t first = 0; first < rows.size(); first += 2) {
    const bool single = first + 1 == rows.size();
    const std::uint32_t small = rows[first];
    const std::uint32_t large = single ? small : rows[first + 1];
    // All four names share the pair's small and large counts; only the mode and size word differ.
    auto symbol = [&](mid::GemmKernelMode mode, std::string_view size) {
      return specialized_gemm_symbol(precision_word, mode, weight_suffix, family.inner_block, family.output_columns,
                                     size, small, large);
    };
    const std::string init_small = symbol(mid::GemmKernelMode::Initialize, "small");
    const std::string init_large = symbol(mid::GemmKernelMode::Initialize, "large");
    const std::string accumulate_small = symbol(mid::GemmKernelMode::Accumulate, "small");
    const std::string accumulate_large = symbol(mid::GemmKernelMode::Accumulate, "large");

    // Each row count maps to the symbols compiled for it. In a single pair only the small keys are
    // bound, since small and large are the same count.
    plan.gemm_symbols.emplace(GemmSymbolKey{family, mid::GemmKernelMode::Initialize, small}, init_small);
    plan.gemm_symbols.emplace(GemmSymbolKey{family, mid::GemmKernelMode::Accumulate, small}, accumulate_small);
    if (!single) {
      plan.gemm_symbols.emplace(GemmSymbolKey{family, mid::GemmKernelMode::Initialize, large}, init_large);
      plan.gemm_symbols.emplace(GemmSymbolKey{family, mid::GemmKernelMode::Accumulate, large}, accumulate_large);
    }

    // The large names are still defined in a single pair, though only the small ones are bound and
    // retained.
    std::vector<std::string> flags = {define("GEMM_SMALL_ROWS", small),
                                      define("GEMM_LARGE_ROWS", large),
                                      define("GEMM_OUTPUT_COLUMNS", family.output_columns),
                                      define("GEMM_INNER_BLOCK_DIMENSION", family.inner_block),
                                      define("GEMM_INIT_SMALL_SYMBOL", init_small),
                                      define("GEMM_INIT_LARGE_SYMBOL", init_large),
                                      define("GEMM_ACCUMULATE_SMALL_SYMBOL", accumulate_small),
                                      define("GEMM_ACCUMULATE_LARGE_SYMBOL", accumulate_large)};
    // GEMM_SINGLE_ROWS marks a pair whose small and large counts agree; GEMM_INTERLEAVED_WEIGHTS
    // marks the interleaved load.
    if (single) flags.push_back(define("GEMM_SINGLE_ROWS", 1));
    if (interleaved) flags.push_back(define("GEMM_INTERLEAVED_WEIGHTS", 1));
    // The retained symbols match the keys bound above: two for a single pair, four otherwise.
    std::vector<std::string> retained =
        single ? std::vector<std::string>{init_small, accumulate_small}
               : std::vector<std::string>{init_small, init_large, accumulate_small, accumulate_large};
    // The unit name carries the family and the pair, e.g. gemm_f16_interleaved_k16_c32_r8_r16.
    plan.compilations.push_back(
        KernelCompilation{source,
                          pavo_support::format_text("gemm_{}{}_k{}_c{}_r{}_r{}", precision_word, weight_suffix,
                                                    family.inner_block, family.output_columns, small, large),
                          std::move(flags), std::move(retained)});
  }
  // The family's full ascending row list, one entry per distinct count.
  plan.gemm_rows.emplace(family, rows);
}

void add_gelu_compilation(KernelBuildPlan& plan) {
  // Both GELU symbols come from one unit with no flags.
  plan.compilations.push_back(KernelCompilation{
      "gelu_f16.S", "gelu_f16", {}, {"pavo_stack_gelu_exact_f16", "pavo_stack_gelu_output_to_left_f16"}});
}

void add_reduction_compilation(KernelBuildPlan& plan) {
  // One unit serves the 2-, 3- and 4-input reductions.
  plan.compilations.push_back(
      KernelCompilation{"reduce_add_f16.S",
                        "reduce_add_f16",
                        {},
                        {"pavo_stack_reduce_sum_2_f16", "pavo_stack_reduce_sum_3_f16", "pavo_stack_reduce_sum_4_f16"}});
}

// Numeric code for the target order, used in the symbol suffix and as REARRANGE_TARGET_ORDER;
// other orders have none.
std::optional<std::uint32_t> rearrangement_order_index(mid::EngineOrder order) {
  switch (order.kind()) {
    case mid::EngineOrder::Kind::Left: return 0;
    case mid::EngineOrder::Kind::TransposedRight: return 1;
    case mid::EngineOrder::Kind::RightBlocked: return 2;
    default: return std::nullopt;
  }
}

std::expected<void, Error> add_rearrangement_compilations(const KernelCollection& collection, KernelBuildPlan& plan) {
  for (const RearrangementKey& key : collection.rearrangements) {
    const auto order_index = rearrangement_order_index(key.order);
    // A key whose order has no code fails the whole plan.
    if (!order_index) return mismatch();
    // Left with 30 logical and 32 physical rows and 16 logical and physical columns gives
    // o0_r30_p32_c16_p16.
    const std::string suffix = pavo_support::format_text("o{}_r{}_p{}_c{}_p{}", *order_index, key.logical_rows,
                                                         key.physical_rows, key.logical_columns, key.physical_columns);
    const std::string routine = "RearrangeRowMajorToEngineF16_" + suffix;
    const std::string body = "__runBody_" + routine;
    std::string symbol = "pavo_stack_rearrange_row_major_to_engine_f16_" + suffix;

    // Only the exact 64 by 16 TransposedRight tile, with no padding, uses the dedicated assembly
    // unit. Every other key gets a C++ body plus an assembly wrapper.
    const bool full_transposed_tile = key.order.kind() == mid::EngineOrder::Kind::TransposedRight &&
                                      key.logical_rows == 64 && key.physical_rows == 64 && key.logical_columns == 16 &&
                                      key.physical_columns == 16;
    if (full_transposed_tile) {
      plan.compilations.push_back(KernelCompilation{"rearrange_transposed_right_f16.S",
                                                    "rearrange_transposed_right_f16_" + suffix,
                                                    {define("REARRANGE_CALL_SYMBOL", symbol)},
                                                    {symbol}});
    } else {
      // The body unit retains nothing itself. Its routine is reached through the wrapper, which
      // receives __runBody_ plus the routine name as REARRANGE_BODY_SYMBOL.
      plan.compilations.push_back(KernelCompilation{
          "rearrange_f16.cpp",
          "rearrange_f16_body_" + suffix,
          {"-O2", define("REARRANGE_TARGET_ORDER", *order_index), define("REARRANGE_LOGICAL_ROWS", key.logical_rows),
           define("REARRANGE_PHYSICAL_ROWS", key.physical_rows),
           define("REARRANGE_LOGICAL_COLUMNS", key.logical_columns),
           define("REARRANGE_PHYSICAL_COLUMNS", key.physical_columns), define("REARRANGE_INNER_DIMENSION", 16),
           define("REARRANGE_ROUTINE_NAME", routine)},
          {}});
      plan.compilations.push_back(
          KernelCompilation{"rearrange_f16.S",
                            "rearrange_f16_wrapper_" + suffix,
                            {define("REARRANGE_CALL_SYMBOL", symbol), define("REARRANGE_BODY_SYMBOL", body)},
                            {symbol}});
    }
    // Either path binds the key to the same call symbol.
    plan.rearrange_symbols.emplace(key, std::move(symbol));
  }
  return {};
}

// Added once when any rearrangement or attention kernel is present, and retains no symbols.
void add_worker_support_compilation(KernelBuildPlan& plan) {
  plan.compilations.push_back(KernelCompilation{"worker_support.S", "worker_support", {}, {}});
}

// The scale as the shortest decimal text that reads back as the same 32-bit
// float, positional, an integral value without fraction digits: "0.125", "1".
std::string scale_text(std::uint32_t bits) { return pavo_support::display_text(std::bit_cast<float>(bits)); }

// Eight lowercase hex digits, most significant first and zero-padded: 0x1a2b gives 00001a2b.
std::string hex8(std::uint32_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(8, '0');
  // Digit d takes the d-th lowest nibble and fills position 7 - d, counted from the left.
  for (std::size_t digit = 0; digit < 8; ++digit) text[7 - digit] = DIGITS[(value >> (4 * digit)) & 0xF];
  return text;
}

void add_online_attention_compilations(const KernelCollection& collection, KernelBuildPlan& plan) {
  // One body unit and one wrapper unit per distinct shape. The suffix ends in the raw scale bits,
  // so shapes differing only in scale still compile apart.
  for (const AttentionKernelShape& shape : collection.attention_shapes) {
    const std::string suffix =
        pavo_support::format_text("m{}_q{}_k{}_d{}_v{}_{}", shape.matrices, shape.query_rows, shape.key_rows,
                                  shape.query_dimension, shape.value_dimension, hex8(shape.scale_bits));
    std::string symbol = "pavo_stack_flash_attention_online_f16_" + suffix;
    const std::string routine = "FlashAttentionOnlineF16_" + suffix;
    const std::string body = "__runBody_" + routine;

    // The scale is passed as decimal text of the float, while the names use its bit pattern.
    std::vector<std::string> body_flags = {define("ATTENTION_MATRICES", shape.matrices),
                                           define("ATTENTION_QUERY_ROWS", shape.query_rows),
                                           define("ATTENTION_KEY_ROWS", shape.key_rows),
                                           define("ATTENTION_QUERY_DIMENSION", shape.query_dimension),
                                           define("ATTENTION_VALUE_DIMENSION", shape.value_dimension),
                                           define("ATTENTION_SCALE", scale_text(shape.scale_bits)),
                                           define("ATTENTION_ROUTINE_NAME", routine)};
    // The body unit retains nothing; the wrapper exports the call symbol and reaches the body
    // through ATTENTION_BODY_SYMBOL.
    plan.compilations.push_back(KernelCompilation{
        "flash_attention_online_f16.cpp", "flash_attention_body_" + suffix, std::move(body_flags), {}});
    plan.compilations.push_back(
        KernelCompilation{"flash_attention_online_f16.S",
                          "flash_attention_wrapper_" + suffix,
                          {define("ATTENTION_CALL_SYMBOL", symbol), define("ATTENTION_BODY_SYMBOL", body)},
                          {symbol}});
    plan.attention_symbols.emplace(shape, std::move(symbol));
  }
}

// The blocked-attention configuration folded over the stages.
struct BlockedAttentionConfiguration {
  // Zero until a softmax stage supplies it.
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  // Merge stages supply both value dimensions; zero if none is seen.
  std::uint32_t padded_value_dimension = 0;
  // Used unchanged when no merge stage is seen.
  std::uint32_t key_block_columns = 64;
};

// Every stage kernel is compiled once for the whole program, for one small
// and one large query row count and one small and one large key row count,
// one head dimension and one value configuration. Stages that would need
// more than that (for example those of two attentions of different sizes)
// cannot share the compilation: they are refused rather than bound to a
// kernel compiled for other sizes.
std::expected<void, Error> check_stages_share_one_compilation(const std::vector<AttentionStage>& stages,
                                                              const std::set<std::uint32_t>& query_rows,
                                                              const std::set<std::uint32_t>& key_rows) {
  // A small and a large variant cover at most two distinct counts, so a third query or key row
  // count cannot be served.
  if (query_rows.size() > 2 || key_rows.size() > 2) return mismatch();
  const TileKernelSpec::AttentionSoftmax* first_softmax = nullptr;
  const TileKernelSpec::AttentionMerge* first_merge = nullptr;
  for (const AttentionStage& stage : stages) {
    if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
      if (first_softmax == nullptr) first_softmax = softmax;
      // Every softmax must share the first one's head dimension, and every merge must share the
      // first merge's value dimension, padding and key block width.
      if (softmax->head_dimension != first_softmax->head_dimension) return mismatch();
    } else if (const auto* merge = stage.kernel.get_if<TileKernelSpec::AttentionMerge>()) {
      if (first_merge == nullptr) first_merge = merge;
      if (merge->value_dimension != first_merge->value_dimension ||
          merge->padded_value_dimension != first_merge->padded_value_dimension ||
          merge->key_block_columns != first_merge->key_block_columns) {
        return mismatch();
      }
    }
  }
  return {};
}

std::expected<void, Error> add_blocked_attention_compilations(const KernelCollection& collection,
                                                              KernelBuildPlan& plan) {
  const std::vector<AttentionStage>& stages = collection.attention_stages;
  std::set<std::uint32_t> query_rows;
  std::set<std::uint32_t> key_rows;
  std::optional<BlockedAttentionConfiguration> folded;
  // The fold: the first softmax sets the head dimension, and each merge replaces the value
  // configuration while keeping the head dimension seen so far, which is zero if no softmax came
  // before it.
  for (const AttentionStage& stage : stages) {
    query_rows.insert(stage.rows);
    if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
      // Key row counts come only from the softmax stages' key block widths.
      key_rows.insert(softmax->key_block_columns);
      if (!folded) folded = BlockedAttentionConfiguration{softmax->head_dimension, 0, 0, 64};
    } else if (const auto* merge = stage.kernel.get_if<TileKernelSpec::AttentionMerge>()) {
      const std::uint32_t head_dimension = folded ? folded->head_dimension : 0;
      folded = BlockedAttentionConfiguration{head_dimension, merge->value_dimension, merge->padded_value_dimension,
                                             merge->key_block_columns};
    }
  }
  // A list holding only merge stages has no key rows and is refused.
  if (query_rows.empty() || key_rows.empty()) return mismatch();
  if (auto shared = check_stages_share_one_compilation(stages, query_rows, key_rows); !shared) return shared;

  const BlockedAttentionConfiguration configuration = folded.value_or(BlockedAttentionConfiguration{});
  // With a single distinct count the small and large values coincide.
  const std::uint32_t small_query = *query_rows.begin();
  const std::uint32_t large_query = *query_rows.rbegin();
  const std::uint32_t small_key = *key_rows.begin();
  const std::uint32_t large_key = *key_rows.rbegin();
  // The padded head dimension passed below is this sum cut down to a multiple of 16: 72 + 15 = 87,
  // and 87 / 16 * 16 = 80. An overflowing sum reports ElementCountOverflow.
  const auto padded_head = pavo_support::checked_add<std::uint32_t>(configuration.head_dimension, 15);
  if (!padded_head) return std::unexpected(Error::ElementCountOverflow{});

  // One body unit for all stages, retaining nothing; its name and flags carry the program-wide row
  // counts and dimensions.
  plan.compilations.push_back(KernelCompilation{
      "flash_attention_f16.cpp",
      pavo_support::format_text("flash_attention_blocks_q{}_q{}_d{}_v{}", small_query, large_query,
                                configuration.head_dimension, configuration.value_dimension),
      {"-Os", define("ATTENTION_HEAD_DIMENSION", configuration.head_dimension),
       define("ATTENTION_PADDED_HEAD_DIMENSION", *padded_head / 16 * 16),
       define("ATTENTION_VALUE_DIMENSION", configuration.value_dimension),
       define("ATTENTION_PADDED_VALUE_DIMENSION", configuration.padded_value_dimension),
       define("ATTENTION_KEY_BLOCK_COLUMNS", configuration.key_block_columns),
       define("ATTENTION_SMALL_QUERY_ROWS", small_query), define("ATTENTION_LARGE_QUERY_ROWS", large_query),
       define("ATTENTION_SMALL_KEY_ROWS", small_key), define("ATTENTION_LARGE_KEY_ROWS", large_key)},
      {}});

  std::vector<std::string> retained;
  for (const AttentionStage& stage : stages) {
    // A stage whose rows equal the smallest count is small, and any other is large; with one count
    // everything is small.
    const std::string_view size = stage.rows == small_query ? "small" : "large";
    std::string symbol;
    if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
      const std::string_view key_size = softmax->key_block_columns == small_key ? "small" : "large";
      symbol = pavo_support::format_text("pavo_stack_attention_softmax_{}_query_{}_key_f16", size, key_size);
    } else if (stage.kernel.is<TileKernelSpec::AttentionMerge>()) {
      symbol = pavo_support::format_text("pavo_stack_attention_merge_{}_query_f16", size);
    } else {
      return mismatch();
    }
    // Stages sharing a symbol retain it once, but each stage still gets its own binding entry, in
    // first-seen order.
    if (std::find(retained.begin(), retained.end(), symbol) == retained.end()) retained.push_back(symbol);
    plan.attention_stage_symbols.push_back(AttentionStageSymbol{stage.kernel, stage.rows, std::move(symbol)});
  }
  // The wrapper unit exports every distinct stage symbol.
  plan.compilations.push_back(
      KernelCompilation{"flash_attention_f16.S", "flash_attention_blocks_wrapper", {}, std::move(retained)});
  return {};
}

}  // namespace

// Walks a list in order and recurses into each repeat body once. The first failure stops the walk,
// leaving whatever was collected so far.
std::expected<void, KernelAbiError> collect_kernels(const low::LowProgram& program, const low::TileWorkList& list,
                                                    KernelCollection& collection) {
  for (const low::TileWorkRef item : program.work(list)) {
    if (const auto* kernel = item.get_if<low::TileWorkRef::Kernel>()) {
      if (auto collected = collect_run(kernel->run, collection); !collected) return collected;
    } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
      if (auto collected = collect_kernels(program, repeat->run.body, collection); !collected) return collected;
    }
  }
  return {};
}

// Collection over every tile comes first, so any failing run yields no plan. Families are then
// emitted in fixed order: unpack, gemm, GELU, reduction, rearrangement, worker support, online
// attention, blocked attention.
std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(const low::LowProgram& program) {
  KernelCollection collection;
  for (const low::TileWorkList& list : program.tiles) {
    if (auto collected = collect_kernels(program, list, collection); !collected) {
      return std::unexpected(collected.error());
    }
  }

  KernelBuildPlan plan;
  add_unpack_compilations(collection, plan);
  // Families come in the map's key order, each with its rows ascending.
  for (const auto& [family, rows] : collection.gemm_rows) add_gemm_family(family, rows, plan);
  if (collection.gelu) add_gelu_compilation(plan);
  if (collection.reduction) add_reduction_compilation(plan);
  if (auto added = add_rearrangement_compilations(collection, plan); !added) return std::unexpected(added.error());
  // Rearrangements and both attention kinds share the worker support unit, which is added at most
  // once.
  if (!collection.rearrangements.empty() || !collection.attention_shapes.empty() ||
      !collection.attention_stages.empty()) {
    add_worker_support_compilation(plan);
  }
  add_online_attention_compilations(collection, plan);
  if (!collection.attention_stages.empty()) {
    if (auto added = add_blocked_attention_compilations(collection, plan); !added) {
      return std::unexpected(added.error());
    }
  }
  return plan;
}

// Symbols come in compilation order. The views point into this plan's strings and stay valid only
// while the plan and its compilations are unchanged.
std::vector<std::string_view> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string_view> symbols;
  for (const KernelCompilation& compilation : compilations) {
    for (const std::string& symbol : compilation.retained_symbols) symbols.emplace_back(symbol);
  }
  return symbols;
}

}  // namespace pavo_codegen::kernel
