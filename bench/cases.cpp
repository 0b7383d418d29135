// The benchmark's graph builders. Every input is F16 and chosen in layout by
// planning (the runner configures that); the builders fix only shapes,
// operations and outputs. Unless a case says otherwise it runs on 1472 tiles.

#include "cases.hpp"

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/graph.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_bench {

namespace {

using pavo_codegen::graph::ComputeGraph;
using pavo_codegen::graph::GraphError;
using pavo_codegen::graph::RegionBuilder;
using pavo_codegen::graph::RepeatArguments;
using pavo_codegen::graph::RepeatYields;
using pavo_codegen::graph::TensorShape;
using pavo_codegen::graph::ValueId;

constexpr std::uint16_t ALL_TILES = 1472;
constexpr std::uint32_t MODEL_WIDTH = 768;
constexpr std::uint32_t MLP_WIDTH = 3072;
constexpr std::uint32_t HEADS = 12;
constexpr std::uint32_t HEAD_WIDTH = 64;

// The value of a builder call; its error ends the case as a graph error.
template <typename T>
T ok(std::expected<T, GraphError> result) {
  if (!result) throw std::runtime_error(pavo_support::debug_text(result.error()));
  return std::move(*result);
}

void ok(const std::expected<void, GraphError>& result) {
  if (!result) throw std::runtime_error(pavo_support::debug_text(result.error()));
}

// `prefix` followed by `number` ("w" and 3 give "w3").
std::string numbered(std::string_view prefix, std::uint32_t number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

// `count` blocks on x [1, sequence, 768]. A block: Q, K, V = x × three
// [768, 768] parameters, split into 12 heads; flash attention of the three;
// its result × a [64, 768] parameter, kept as an output; an MLP on x
// (× [768, 3072], GELU, × [3072, 768]) whose result, plus x when `residual`,
// is the next block's x. Outputs: each block's projection, then the last x.
BenchGraph blocks(std::uint32_t count, std::uint32_t sequence, std::uint16_t tiles, bool residual) {
  ComputeGraph graph;
  ValueId x = ok(graph.host_input("x", {1, sequence, MODEL_WIDTH}));
  std::vector<ValueId> outputs;
  for (std::uint32_t block = 0; block < count; ++block) {
    const std::string prefix = numbered("block", block) + ".";
    const auto weight = [&](const char* name, std::uint32_t rows, std::uint32_t columns) {
      return ok(graph.parameter(prefix + name, {rows, columns}));
    };
    const ValueId wq = weight("wq", MODEL_WIDTH, MODEL_WIDTH);
    const ValueId wk = weight("wk", MODEL_WIDTH, MODEL_WIDTH);
    const ValueId wv = weight("wv", MODEL_WIDTH, MODEL_WIDTH);
    const ValueId wo = weight("wo", HEAD_WIDTH, MODEL_WIDTH);
    const ValueId w1 = weight("w1", MODEL_WIDTH, MLP_WIDTH);
    const ValueId w2 = weight("w2", MLP_WIDTH, MODEL_WIDTH);

    const ValueId q = ok(graph.split_heads(ok(graph.gemm(x, wq)), HEADS));
    const ValueId k = ok(graph.split_heads(ok(graph.gemm(x, wk)), HEADS));
    const ValueId v = ok(graph.split_heads(ok(graph.gemm(x, wv)), HEADS));
    outputs.push_back(ok(graph.gemm(ok(graph.flash_attention(q, k, v)), wo)));
    const ValueId mlp = ok(graph.gemm(ok(graph.gelu(ok(graph.gemm(x, w1)))), w2));
    x = residual ? ok(graph.add(x, mlp)) : mlp;
  }
  outputs.push_back(x);
  ok(graph.set_outputs(outputs));
  return {std::move(graph), tiles};
}

// x [256, 768] × `count` [768, 768] parameters, each result × the next; the
// last product is the output.
BenchGraph chain(std::uint32_t count) {
  ComputeGraph graph;
  ValueId x = ok(graph.host_input("x", {256, MODEL_WIDTH}));
  for (std::uint32_t link = 0; link < count; ++link) {
    x = ok(graph.gemm(x, ok(graph.parameter(numbered("w", link), {MODEL_WIDTH, MODEL_WIDTH}))));
  }
  ok(graph.set_outputs({x}));
  return {std::move(graph), ALL_TILES};
}

// One product: a host input [rows, inner] × a parameter [inner, columns].
BenchGraph product(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
  ComputeGraph graph;
  const ValueId left = ok(graph.host_input("left", {rows, inner}));
  const ValueId right = ok(graph.parameter("right", {inner, columns}));
  ok(graph.set_outputs({ok(graph.gemm(left, right))}));
  return {std::move(graph), ALL_TILES};
}

// Host inputs a [208, 8], b [8, 96], c [96, 64]; a × b and b × c; then
// repeat(3) carrying `carried` host inputs [31, 224] with an invariant host
// input w [224, 224], the body multiplying each carried value by w. Outputs:
// the two products, then the repeat's results. On 512 tiles.
BenchGraph products_and_repeat(std::uint32_t carried) {
  ComputeGraph graph;
  const ValueId a = ok(graph.host_input("a", {208, 8}));
  const ValueId b = ok(graph.host_input("b", {8, 96}));
  const ValueId c = ok(graph.host_input("c", {96, 64}));
  const ValueId ab = ok(graph.gemm(a, b));
  const ValueId bc = ok(graph.gemm(b, c));
  std::vector<ValueId> states;
  for (std::uint32_t state = 0; state < carried; ++state) {
    states.push_back(ok(graph.host_input(numbered("s", state), {31, 224})));
  }
  const ValueId w = ok(graph.host_input("w", {224, 224}));
  const auto body = [](RegionBuilder& region, const RepeatArguments& arguments) -> RepeatYields {
    std::vector<ValueId> yields;
    for (const ValueId state : arguments.carried) {
      auto next = region.gemm(state, arguments.invariants[0]);
      if (!next) return std::unexpected(next.error());
      yields.push_back(*next);
    }
    return yields;
  };
  std::vector<ValueId> outputs{ab, bc};
  for (const ValueId result : ok(graph.repeat(3, states, {w}, {}, body))) outputs.push_back(result);
  ok(graph.set_outputs(outputs));
  return {std::move(graph), 512};
}

constexpr std::uint32_t MLP_LAYERS = 12;

// Twelve layers on x [1, 256, 768]: x × W1[i] [768, 3072] × W2[i]
// [3072, 768], no GELU, each layer feeding the next; the last is the output.
BenchGraph mlp_unrolled() {
  ComputeGraph graph;
  ValueId x = ok(graph.host_input("x", {1, 256, MODEL_WIDTH}));
  for (std::uint32_t layer = 0; layer < MLP_LAYERS; ++layer) {
    const ValueId w1 = ok(graph.parameter(numbered("w1_", layer), {MODEL_WIDTH, MLP_WIDTH}));
    const ValueId w2 = ok(graph.parameter(numbered("w2_", layer), {MLP_WIDTH, MODEL_WIDTH}));
    x = ok(graph.gemm(ok(graph.gemm(x, w1)), w2));
  }
  ok(graph.set_outputs({x}));
  return {std::move(graph), ALL_TILES};
}

// The same twelve layers as one repeat: x carried, W1 and W2 iterated as
// value sequences of parameters.
BenchGraph mlp_repeat() {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {1, 256, MODEL_WIDTH}));
  std::vector<ValueId> w1;
  std::vector<ValueId> w2;
  for (std::uint32_t layer = 0; layer < MLP_LAYERS; ++layer) {
    w1.push_back(ok(graph.parameter(numbered("w1_", layer), {MODEL_WIDTH, MLP_WIDTH})));
    w2.push_back(ok(graph.parameter(numbered("w2_", layer), {MLP_WIDTH, MODEL_WIDTH})));
  }
  const auto first = ok(graph.value_sequence("w1", w1));
  const auto second = ok(graph.value_sequence("w2", w2));
  const auto body = [](RegionBuilder& region, const RepeatArguments& arguments) -> RepeatYields {
    auto hidden = region.gemm(arguments.carried[0], arguments.iterated[0]);
    if (!hidden) return std::unexpected(hidden.error());
    auto layer = region.gemm(*hidden, arguments.iterated[1]);
    if (!layer) return std::unexpected(layer.error());
    return std::vector<ValueId>{*layer};
  };
  ok(graph.set_outputs(ok(graph.repeat(MLP_LAYERS, {x}, {}, {first, second}, body))));
  return {std::move(graph), ALL_TILES};
}

// On 1000 tiles, every input F32, with a checkpoint after each operation and
// every conversion streamed: flash attention of the 2-head splits of x0, x1,
// x2 [1, 240, 128]; x3 [7, 1471] x p4 [1471, 31]; x5 [1, 240, 1472] x p6
// [1472, 1472]; p6 x p7 [1472, 1000]; x8 [17, 64] x x9 [64, 24]. Outputs:
// the five results in that order.
BenchGraph mixed_t1000() {
  ComputeGraph graph;
  std::vector<ValueId> heads;
  for (const char* name : {"x0", "x1", "x2"}) {
    heads.push_back(ok(graph.split_heads(ok(graph.host_input(name, {1, 240, 128})), 2)));
  }
  const ValueId x3 = ok(graph.host_input("x3", {7, 1471}));
  const ValueId p4 = ok(graph.parameter("p4", {1471, 31}));
  const ValueId x5 = ok(graph.host_input("x5", {1, 240, 1472}));
  const ValueId p6 = ok(graph.parameter("p6", {1472, 1472}));
  const ValueId p7 = ok(graph.parameter("p7", {1472, 1000}));
  const ValueId x8 = ok(graph.host_input("x8", {17, 64}));
  const ValueId x9 = ok(graph.host_input("x9", {64, 24}));
  ok(graph.set_outputs({ok(graph.flash_attention(heads[0], heads[1], heads[2])), ok(graph.gemm(x3, p4)),
                        ok(graph.gemm(x5, p6)), ok(graph.gemm(p6, p7)), ok(graph.gemm(x8, x9))}));
  BenchGraph built{std::move(graph), 1000, {}};
  built.configure = [](const ComputeGraph& inputs_of, pavo_codegen::mid::PipelineConfig& config) {
    for (const pavo_codegen::graph::GraphInput& input : inputs_of.inputs()) {
      config = std::move(config).with_automatic_input(input.value, pavo_codegen::mid::Precision::F32());
    }
    config.diagnostic_checkpoints = true;
    config.conversion_streaming = pavo_codegen::mid::ConversionStreamingPolicy::Always;
  };
  return built;
}

std::string gemm_summary(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
  return "one product: host input [" + std::to_string(rows) + ", " + std::to_string(inner) + "] x parameter [" +
         std::to_string(inner) + ", " + std::to_string(columns) + "]";
}

}  // namespace

std::vector<BenchCase> bench_cases() {
  std::vector<BenchCase> cases;
  const auto block_case = [&](std::uint32_t sequence, std::uint16_t tiles) {
    cases.push_back({"block-s" + std::to_string(sequence) + "-t" + std::to_string(tiles),
                     "one block on x [1, " + std::to_string(sequence) + ", 768], " + std::to_string(tiles) + " tiles",
                     [=] { return blocks(1, sequence, tiles, false); }});
  };
  for (const std::uint32_t sequence : {64u, 128u, 256u, 512u, 1024u}) block_case(sequence, ALL_TILES);
  for (const std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{256}}) block_case(256, tiles);
  for (const std::uint32_t count : {2u, 4u}) {
    cases.push_back({"blocks-" + std::to_string(count),
                     std::to_string(count) + " blocks on x [1, 256, 768], each MLP result the next block's x",
                     [=] { return blocks(count, 256, ALL_TILES, false); }});
  }
  cases.push_back({"blocks-12-residual", "12 blocks on x [1, 256, 768], each block's result x + its MLP result",
                   [] { return blocks(12, 256, ALL_TILES, true); }});
  for (const std::uint32_t count : {2u, 4u, 8u, 16u, 32u, 64u}) {
    cases.push_back({"chain-" + std::to_string(count),
                     "x [256, 768] x " + std::to_string(count) + " [768, 768] parameters in a chain",
                     [=] { return chain(count); }});
  }
  cases.push_back({"repeat2-t512", "a x b, b x c, then repeat(3) carrying s0, s1 [31, 224] times w; 512 tiles",
                   [] { return products_and_repeat(2); }});
  cases.push_back({"repeat1-t512", "a x b, b x c, then repeat(3) carrying s0 [31, 224] times w; 512 tiles",
                   [] { return products_and_repeat(1); }});
  const auto gemm_case = [&](std::string name, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
    cases.push_back({std::move(name), gemm_summary(rows, inner, columns), [=] { return product(rows, inner, columns); }});
  };
  gemm_case("gemm-256x768x3072", 256, 768, 3072);
  gemm_case("gemm-1024", 1024, 1024, 1024);
  gemm_case("gemm-4096", 4096, 4096, 4096);
  cases.push_back({"mlp12-unrolled", "12 layers x [1, 256, 768] x W1[i] [768, 3072] x W2[i] [3072, 768], unrolled",
                   mlp_unrolled});
  cases.push_back({"mlp12-repeat", "the same 12 layers as one repeat iterating W1, W2 as value sequences",
                   mlp_repeat});
  cases.push_back({"mixed-t1000",
                   "attention of 2-head splits, four products of mixed shapes; 1000 tiles, F32, checkpoints, "
                   "conversions streamed",
                   mixed_t1000});
  return cases;
}

}  // namespace pavo_bench
