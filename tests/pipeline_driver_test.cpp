// The pipeline driver: which stages run, in which order, and where a failed
// or missing result stops the stages that read it; the tiles it lowers and
// emits; and a symbol table of every runtime routine and retained symbol,
// with which emission takes every tile, strided local copies included.

#include "pavo_pipeline/pipeline_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/random_pipeline_fixtures.hpp"
#include "pavo_codegen/graph/compute_graph.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/mid/program/pipeline_config.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace {

using namespace pavo_codegen;
using pavo_pipeline::PipelineOptions;
using pavo_pipeline::PipelineResults;
using pavo_pipeline::Stage;

// The pipeline order of the seven stages. The outcome string that the cases expect lists its words
// in this order, and the observer's `later >= stage` check assumes that comparing Stage values
// follows it too.
constexpr std::array<Stage, 7> STAGES{Stage::Planning,        Stage::TileLowering,     Stage::Placement,
                                      Stage::KernelBuildPlan, Stage::ExchangeLowering, Stage::TileProgramLowering,
                                      Stage::Emission};

using Compiled = tests::DrawnGraph;
using tests::automatic;
using tests::built;
using tests::product;

// A [64, 64] by [64, 64] product on 4 tiles in F16, which compiles through emission, so it gives
// four tile programs and four emitted tiles.
Compiled small_product() { return product({64, 64}, {64, 64}, 4, mid::Precision::F16()); }

// x [8, 8] plus a row [8]: the default catalogue has no plan for it.
Compiled rank_one_addition() {
  Compiled made;
  const graph::ValueId x = built(made.graph.host_input("x", {8, 8}));
  const graph::ValueId row = built(made.graph.host_input("row", {8}));
  built(made.graph.set_outputs({built(made.graph.add(x, row))}));
  made.config = automatic(made.graph, 2, mid::Precision::F16());
  return made;
}

// A repeat of one trip carrying state [2, 208] over a sequence of one member
// [208, 208], the member read again after the loop, on one tile: planning
// counts the bytes, placement cannot pack them (OutOfMemory).
Compiled member_read_after_repeat() {
  Compiled made;
  graph::ComputeGraph& graph = made.graph;
  const graph::ValueId state = built(graph.parameter("state", {2, 208}));
  const graph::ValueId member = built(graph.parameter("member", {208, 208}));
  const graph::ValueSequenceId members = built(graph.value_sequence("members", {member}));
  // The repeat body multiplies the carried state by the iterated member. If that product fails,
  // the body returns the error, so the repeat itself is not built.
  const auto body = [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
    auto next = region.gemm(arguments.carried[0], arguments.iterated[0]);
    if (!next) return std::unexpected(next.error());
    return std::vector<graph::ValueId>{*next};
  };
  std::vector<graph::ValueId> outputs = built(graph.repeat(1, {state}, {}, {members}, body));
  // This second product reads the member after the loop, which keeps its storage live past the
  // repeat.
  outputs.push_back(built(graph.gemm(member, built(graph.host_input("x", {208, 240})))));
  built(graph.set_outputs(outputs));
  made.config = automatic(graph, 1, mid::Precision::F16());
  return made;
}

// x [3, 8, 2] left to planning times w [2, 128] given replicated on all 7
// tiles: tile programs copy rows of x with the strided copy routine.
Compiled strided_copies() {
  Compiled made;
  const graph::ValueId x = built(made.graph.parameter("x", {3, 8, 2}));
  const graph::ValueId w = built(made.graph.parameter("w", {2, 128}));
  built(made.graph.set_outputs({built(made.graph.gemm(x, w))}));
  // Seven tiles, with x left to planning in F16, while w has a fixed F16 row-major format
  // replicated over all 7 tiles.
  made.config = mid::PipelineConfig(7)
                    .with_automatic_input(x, mid::Precision::F16())
                    .with_input(w, mid::TensorFormat{mid::Precision::F16(),
                                                     mid::Layout::row_major(mid::TensorTiling::replicated(7))});
  return made;
}

// The retained symbols alone.
SymbolTable retained_only(const kernel::KernelBuildPlan& plan) {
  SymbolTable symbols;
  // The address grows by 4 before each insert, so the first retained symbol gets 0x50004 and the
  // next 0x50008. A repeated symbol keeps its first address, but the counter still advances. No
  // runtime routine is added, and the "emission keeps its error" case expects emission to fail
  // with this table.
  std::uint32_t address = 0x50000;
  for (const std::string_view symbol : plan.retained_symbols()) symbols.emplace(std::string(symbol), address += 4);
  return symbols;
}

PipelineOptions every_tile_options() {
  PipelineOptions options;
  options.symbols = tests::symbol_table;  // every runtime routine and retained symbol
  return options;
}

// Records the stages it is handed and checks that each outcome appears
// exactly when the stage runs; leaves `unrun` without running it, as when it
// catches the stage's exception.
class RecordingObserver final : public pavo_pipeline::StageObserver {
 public:
  // With nullopt, every stage handed to the observer is run.
  explicit RecordingObserver(std::optional<Stage> unrun) : unrun_(unrun) {}

  // The observer checks that neither this stage nor any later stage has an outcome before it runs.
  // It then runs the stage, unless the stage is the one left unrun, and checks that an outcome
  // appears exactly when the stage ran.
  void stage(Stage stage, const std::function<void()>& run, const PipelineResults& results) override {
    seen.push_back(stage);
    const auto present = [&](Stage of) {
      // An outcome is an optional holding a success or an error. Only whether the optional is
      // present matters here, not which of the two it holds.
      return pavo_pipeline::visit_outcome(results, of, [](const auto& outcome) { return outcome.has_value(); });
    };
    for (const Stage later : STAGES) {
      if (later >= stage && present(later)) ADD_FAILURE() << "an outcome exists before its stage ran";
    }
    // Skipping `run` leaves the stage without an outcome. The driver must then stop the stages
    // that read that outcome, as the "x" cases expect.
    if (stage != unrun_) run();
    EXPECT_EQ(present(stage), stage != unrun_) << "the stage's outcome, right after it ran";
  }

  // The stages in the order the driver handed them over. The test checks that this list is sorted
  // and holds no stage twice.
  std::vector<Stage> seen;

 private:
  std::optional<Stage> unrun_;
};

// Each stage's outcome as one word: "-" not run, "x" run without an outcome,
// "ok" or "error".
std::string outcomes(const PipelineResults& results, const std::vector<Stage>& seen) {
  std::string text;
  for (const Stage stage : STAGES) {
    const std::string word = pavo_pipeline::visit_outcome(results, stage, [&](const auto& outcome) -> std::string {
      // A present outcome reads "ok" or "error" by the success or error it holds. An absent one
      // reads "x" if the observer saw the stage and "-" otherwise.
      if (outcome) return *outcome ? "ok" : "error";
      return std::find(seen.begin(), seen.end(), stage) != seen.end() ? "x" : "-";
    });
    // The words are joined by single spaces, one per stage, for example "ok ok x - - - -" when
    // placement ran without an outcome.
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

TEST(PipelineDriver, RunsTheStagesInOrderAndStopsThoseWhoseInputsAreMissing) {
  struct Case {
    const char* name;
    Compiled (*build)();
    std::function<void(PipelineOptions&)> adjust;
    std::optional<Stage> unrun;
    // planning, tile lowering, placement, kernel build plan, exchange
    // lowering, tile-program lowering, emission
    const char* outcomes;
  };
  // Kernel build plan and exchange lowering both run after placement whatever the other yields.
  // This is why a failed or missing kernel build plan still shows "ok" for exchange lowering.
  // Missing exchange lowering, on the other hand, stops the last two stages.
  const std::vector<Case> cases{
      {"a product runs through emission", small_product, nullptr, std::nullopt, "ok ok ok ok ok ok ok"},
      {"no stage runs after the last one asked for", small_product,
       [](PipelineOptions& options) { options.last = Stage::Placement; }, std::nullopt, "ok ok ok - - - -"},
      {"the last stage may be one of two that run whatever the other gives", small_product,
       [](PipelineOptions& options) { options.last = Stage::KernelBuildPlan; }, std::nullopt, "ok ok ok ok - - -"},
      {"a planning refusal stops every later stage", rank_one_addition, nullptr, std::nullopt, "error - - - - - -"},
      {"a placement refusal stops every later stage", member_read_after_repeat, nullptr, std::nullopt,
       "ok ok error - - - -"},
      {"a failed kernel build plan still lowers the exchanges, and stops the rest",
       [] {
         // The same F32 product on 2 tiles that the named cases expect to stop at the kernel build
         // plan with Unavailable(Cast).
         return product({1, 16, 64}, {64, 1}, 2, mid::Precision::F32());
       },
       nullptr, std::nullopt, "ok ok ok error ok - -"},
      {"a kernel build plan without an outcome does the same", small_product, nullptr, Stage::KernelBuildPlan,
       "ok ok ok x ok - -"},
      {"exchange lowering without an outcome stops tile-program lowering and emission", small_product, nullptr,
       Stage::ExchangeLowering, "ok ok ok ok x - -"},
      {"a placement without an outcome stops every later stage", small_product, nullptr, Stage::Placement,
       "ok ok x - - - -"},
      {"emission keeps its error", small_product, [](PipelineOptions& options) { options.symbols = retained_only; },
       std::nullopt, "ok ok ok ok ok ok error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Compiled made = c.build();
    PipelineOptions options = every_tile_options();
    // Only some cases change the options: they either cut the pipeline short at `last` or swap in
    // the retained-only symbol table.
    if (c.adjust) c.adjust(options);
    RecordingObserver observer(c.unrun);
    const PipelineResults results = pavo_pipeline::run_pipeline(made.graph, made.config, options, observer);
    EXPECT_EQ(outcomes(results, observer.seen), c.outcomes);
    // This relies on Stage comparison following pipeline order. Because the list is sorted, the
    // next line's adjacent_find is enough to find any stage handed over twice.
    EXPECT_TRUE(std::is_sorted(observer.seen.begin(), observer.seen.end())) << "stages out of pipeline order";
    EXPECT_EQ(std::adjacent_find(observer.seen.begin(), observer.seen.end()), observer.seen.end())
        << "a stage ran twice";
  }
}

TEST(PipelineDriver, LowersAndEmitsTheChosenTiles) {
  const Compiled made = small_product();
  PipelineOptions options = every_tile_options();
  // With the default options, every one of the 4 tiles is lowered and emitted, so the emitted list
  // can be indexed by tile.
  const PipelineResults every = pavo_pipeline::run_pipeline(made.graph, made.config, options);
  ASSERT_TRUE(every.emitted && every.emitted->has_value());
  ASSERT_EQ((*every.tile_programs)->size(), 4U);
  EXPECT_EQ((*every.emitted)->size(), 4U);

  // With 4 tiles this asks for tiles {3, 0, 2}. The check below expects the tile programs in that
  // exact order, not sorted.
  options.lowered_tiles = [](std::uint16_t tile_count) {
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(tile_count - 1), 0, 2};
  };
  // Emitting tiles 2 and 3 must give the same output as entries 2 and 3 of the full run, even
  // though the lowered order differs.
  options.emitted_tiles = [](std::uint16_t) { return std::vector<std::uint16_t>{2, 3}; };
  const PipelineResults chosen = pavo_pipeline::run_pipeline(made.graph, made.config, options);
  ASSERT_TRUE(chosen.emitted && chosen.emitted->has_value());
  std::vector<std::uint16_t> lowered;
  for (const TileProgram& program : **chosen.tile_programs) lowered.push_back(program.tile);
  EXPECT_EQ(lowered, (std::vector<std::uint16_t>{3, 0, 2}));
  ASSERT_EQ((*chosen.emitted)->size(), 2U);
  EXPECT_EQ((*chosen.emitted)->at(0), (*every.emitted)->at(2));
  EXPECT_EQ((*chosen.emitted)->at(1), (*every.emitted)->at(3));

  // Tile 1 was not lowered, so asking to emit it throws InvariantViolation instead of returning an
  // error outcome.
  options.emitted_tiles = [](std::uint16_t) { return std::vector<std::uint16_t>{1}; };
  EXPECT_THROW((void)pavo_pipeline::run_pipeline(made.graph, made.config, options), pavo_support::InvariantViolation);
}

TEST(PipelineDriver, EveryRuntimeRoutineLetsEmissionTakeStridedCopies) {
  const Compiled made = strided_copies();
  const PipelineResults results = pavo_pipeline::run_pipeline(made.graph, made.config, every_tile_options());
  ASSERT_TRUE(results.tile_programs && results.tile_programs->has_value());
  std::size_t strided_calls = 0;
  for (const TileProgram& program : **results.tile_programs) {
    for (const TileStep& step : program.steps) {
      const auto* compute = step.get_if<ComputeStep>();
      // Counts compute steps that call the strided copy routine. If the count is zero, the test
      // would pass without ever exercising that routine.
      if (compute != nullptr && compute->symbol == COPY_STRIDED_U64_SYMBOL) ++strided_calls;
    }
  }
  EXPECT_GT(strided_calls, 0U) << "the graph no longer makes strided copies";
  ASSERT_TRUE(results.emitted.has_value());
  // The full symbol table must let emission succeed. On failure, the message carries the emission
  // error's debug text.
  EXPECT_TRUE(results.emitted->has_value()) << pavo_support::debug_text(results.emitted->error());
}

}  // namespace
