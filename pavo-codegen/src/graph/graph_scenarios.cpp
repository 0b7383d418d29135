// Self-checks of the graph builder's shape inference on randomly drawn shapes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graph/graph_scenario_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::graph::tests {

using pavo_support::SeededRng;
using pavo_support::seed_from_tag;

namespace {

// Each scenario draws this many cases from one seeded generator, so a failing case number
// reproduces the same shapes.
constexpr std::size_t kCases = 256;

// Takes the batch by value, so the caller's vector is left unchanged and can be extended again
// with other extents.
std::vector<std::uint32_t> followed_by(std::vector<std::uint32_t> batch, std::uint32_t first,
                                       std::uint32_t second) {
  batch.push_back(first);
  batch.push_back(second);
  return batch;
}

}  // namespace

// Never 0, so no drawn operand is empty.
std::uint32_t dimension(SeededRng& rng) { return rng.inclusive<std::uint32_t>(1, 128); }

// For example, a rank-2 draw with d = 6 and then 9, where the side selector gives 1 and then 2,
// yields left [1, 9], right [6, 1] and expected [6, 9].
BatchTriple broadcast_batch(SeededRng& rng) {
  BatchTriple triple;
  // Rank 0 is included, which tests matrices with no batch axes at all.
  const std::size_t rank = rng.inclusive<std::size_t>(0, 4);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint32_t d = dimension(rng);
    std::uint32_t left = d;
    std::uint32_t right = d;
    // Cases 1 and 2 put a 1 on one side; any other draw keeps d on both sides.
    switch (rng.range<std::uint8_t>(0, 3)) {
      case 1:
        left = 1;
        break;
      case 2:
        right = 1;
        break;
      default:
        break;
    }
    triple.left.push_back(left);
    triple.right.push_back(right);
    triple.expected.push_back(d);
  }
  return triple;
}

// Checks that the batch broadcasts and that the product is rows by columns whatever the transpose
// flags. For example, a left operand of [2, 3, 5] times a right operand of [5, 7] must give [2, 3,
// 7].
PAVO_SCENARIO("graph", randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch) {
  SeededRng rng(seed_from_tag("jemm"));
  for (std::size_t random_case = 0; random_case < kCases; ++random_case) {
    BatchTriple batch = broadcast_batch(rng);
    const std::uint32_t rows = dimension(rng);
    const std::uint32_t inner = dimension(rng);
    const std::uint32_t columns = dimension(rng);
    const bool transpose_left = rng.boolean();
    const bool transpose_right = rng.boolean();

    // With a left transpose the operand is stored as inner by rows, so inference must read its
    // last two axes swapped to recover rows. For example, rows 3 and inner 5 store [..., 5, 3].
    const TensorShape left_shape(transpose_left ? followed_by(batch.left, inner, rows)
                                                : followed_by(batch.left, rows, inner));
    const TensorShape right_shape(transpose_right ? followed_by(batch.right, columns, inner)
                                                  : followed_by(batch.right, inner, columns));
    ComputeGraph graph;
    // The left operand is a host input and the right one a parameter, so both input kinds feed
    // gemm.
    const ValueId left = pavo_support::expect_ok(graph.host_input("left", left_shape), "random case {}", random_case);
    const ValueId right =
        pavo_support::expect_ok(graph.parameter("right", right_shape), "random case {}", random_case);
    const ValueId product = pavo_support::expect_ok(
        graph.gemm_with_options(left, right, GemmOptions{transpose_left, transpose_right}), "random case {}",
        random_case);

    const TensorShape* shape = graph.value_shape(product);
    pavo_support::check(shape != nullptr, "random case {}", random_case);
    // Only the broadcast batch and the untransposed rows and columns appear in the result.
    pavo_support::check_eq(*shape, TensorShape(followed_by(std::move(batch.expected), rows, columns)),
                           "random case {}", random_case);
  }
}

// Checks that attention results take the query's row count and the value's column count over the
// broadcast batch.
PAVO_SCENARIO("graph", randomized_attention_preserves_query_and_value_axes) {
  SeededRng rng(seed_from_tag("attn"));
  for (std::size_t random_case = 0; random_case < kCases; ++random_case) {
    BatchTriple batch = broadcast_batch(rng);
    const std::uint32_t query_rows = dimension(rng);
    const std::uint32_t key_rows = dimension(rng);
    const std::uint32_t key_columns = dimension(rng);
    const std::uint32_t value_columns = dimension(rng);
    const bool causal = rng.boolean();
    // Adding 0.01 means a draw of exactly 0 still gives a positive explicit scale.
    const AttentionScale scale =
        rng.boolean() ? AttentionScale::inverse_sqrt_query_width() : AttentionScale::value(rng.unit_f32() + 0.01F);

    ComputeGraph graph;
    const auto input = [&](const char* name, TensorShape shape) {
      return pavo_support::expect_ok(graph.host_input(name, std::move(shape)), "random case {}", random_case);
    };
    // q and k share key_columns as the head width, while k and v share key_rows and the right
    // batch; only q uses the left batch, so the batch must broadcast between query and key/value.
    const ValueId q = input("q", TensorShape(followed_by(batch.left, query_rows, key_columns)));
    const ValueId k = input("k", TensorShape(followed_by(batch.right, key_rows, key_columns)));
    const ValueId v = input("v", TensorShape(followed_by(batch.right, key_rows, value_columns)));
    const ValueId attention = pavo_support::expect_ok(
        graph.flash_attention_with_options(q, k, v, AttentionOptions{causal, scale}), "random case {}",
        random_case);

    const TensorShape* shape = graph.value_shape(attention);
    pavo_support::check(shape != nullptr, "random case {}", random_case);
    pavo_support::check_eq(*shape, TensorShape(followed_by(std::move(batch.expected), query_rows, value_columns)),
                           "random case {}", random_case);
  }
}

// Checks that split_heads moves heads into the batch axis without losing elements.
PAVO_SCENARIO("graph", randomized_split_heads_preserves_every_projection_element) {
  SeededRng rng(seed_from_tag("split_hd"));
  for (std::size_t random_case = 0; random_case < kCases; ++random_case) {
    const std::uint32_t batch = rng.inclusive<std::uint32_t>(1, 8);
    const std::uint32_t rows = rng.inclusive<std::uint32_t>(1, 256);
    const std::uint32_t heads = rng.inclusive<std::uint32_t>(1, 32);
    const std::uint32_t head_width = rng.inclusive<std::uint32_t>(1, 128);
    // The product is at most 32 · 128 = 4096.
    const auto channels = pavo_support::checked_mul<std::uint32_t>(heads, head_width);
    pavo_support::check(channels.has_value(), "projection channel count overflowed");

    ComputeGraph graph;
    const ValueId projection = pavo_support::expect_ok(graph.host_input("projection", {batch, rows, *channels}));
    const ValueId split = pavo_support::expect_ok(graph.split_heads(projection, heads));

    const TensorShape* shape = graph.value_shape(split);
    pavo_support::check(shape != nullptr, "split result has no stored shape");
    // For example, batch 2, heads 4 and head width 16 give channels 64, and [2, rows, 64] becomes
    // [8, rows, 16].
    pavo_support::check_eq(*shape, TensorShape{batch * heads, rows, head_width}, "split result shape");
    pavo_support::check_eq(shape->elements(), graph.value_shape(projection)->elements(), "split element count");
  }
}

// Every drawn scale is zero, negative, infinite or built from a fixed bit pattern, and each must
// make attention fail.
PAVO_SCENARIO("graph", randomized_attention_rejects_nonpositive_or_nonfinite_scales) {
  SeededRng rng(seed_from_tag("scal"));
  for (std::size_t random_case = 0; random_case < kCases; ++random_case) {
    float scale = 0.0F;
    switch (rng.range<std::uint8_t>(0, 4)) {
      case 0:
        scale = 0.0F;
        break;
      case 1:
        // If unit_f32 returns 0 this gives -0.0, which still fails the greater-than-zero test.
        scale = -rng.unit_f32();
        break;
      case 2:
        scale = std::numeric_limits<float>::infinity();
        break;
      default:
        scale = std::bit_cast<float>(std::uint32_t{0x7FC00000});
        break;
    }
    ComputeGraph graph;
    const ValueId q = pavo_support::expect_ok(graph.host_input("q", {4, 8}), "random case {}", random_case);
    const ValueId k = pavo_support::expect_ok(graph.host_input("k", {4, 8}), "random case {}", random_case);
    const ValueId v = pavo_support::expect_ok(graph.host_input("v", {4, 8}), "random case {}", random_case);
    const bool causal = rng.boolean();
    const auto attention =
        graph.flash_attention_with_options(q, k, v, AttentionOptions{causal, AttentionScale::value(scale)});
    // Only the failure itself is checked, not which error is returned.
    pavo_support::check(!attention.has_value(), "random case {}, scale {}", random_case, scale);
  }
}

}  // namespace pavo_codegen::graph::tests
