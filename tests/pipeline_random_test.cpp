// Random graphs carried through every stage of the compiler. What planning
// accepts, the later stages compile, or refuse only with a limit the system
// states; nothing throws, and a second run gives the same result at every
// stage. Also the smallest graphs of the faults known today, as named cases.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/random_pipeline_fixtures.hpp"

namespace {

using namespace pavo_codegen;
using tests::DrawnGraph;
using tests::PipelineRun;
using tests::Stage;

// ---- blocked attention ------------------------------------------------------------

// Whether the program's blocked-attention stages cannot share one compilation:
// more than two distinct query row counts or key block widths, softmax stages
// of two head sizes, or merge stages of two value sizes or key blocks.
bool attention_stages_cannot_share_one_compilation(const low::LowProgram& program) {
  std::set<std::uint32_t> query_rows;
  std::set<std::uint32_t> key_rows;
  std::set<std::uint32_t> head_sizes;
  std::set<std::vector<std::uint32_t>> merges;
  const auto visit = [&](const auto& self, const low::TileWorkList& list) -> void {
    for (const low::TileWorkRef item : program.work(list)) {
      if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) self(self, repeat->run.body);
      const auto* kernel = item.get_if<low::TileWorkRef::Kernel>();
      if (kernel == nullptr) continue;
      const auto* planned = kernel->run.kernel().get_if<low::TileKernel::Planned>();
      if (planned == nullptr) continue;
      const auto* softmax = planned->spec.get_if<mid::TileKernelSpec::AttentionSoftmax>();
      const auto* merge = planned->spec.get_if<mid::TileKernelSpec::AttentionMerge>();
      if (softmax == nullptr && merge == nullptr) continue;
      if (const auto rows = kernel::gemm_rows(kernel->run)) query_rows.insert(*rows);
      if (softmax != nullptr) {
        key_rows.insert(softmax->key_block_columns);
        head_sizes.insert(softmax->head_dimension);
      } else {
        merges.insert({merge->value_dimension, merge->padded_value_dimension, merge->key_block_columns});
      }
    }
  };
  for (const low::TileWorkList& list : program.tiles) visit(visit, list);
  return query_rows.size() > 2 || key_rows.size() > 2 || head_sizes.size() > 1 || merges.size() > 1;
}

// ---- what a later stage may refuse -------------------------------------------------

// A refusal that a stage after planning may give a graph that planning
// accepted: a limit the system states. `kind` is matched against the
// refusal's outermost variants; `applies`, when set, must hold as well.
struct AllowedRefusal {
  Stage stage;
  std::string_view kind;
  bool (*applies)(const low::LowProgram&) = nullptr;
};

const std::vector<AllowedRefusal> ALLOWED_REFUSALS{
    // kernel::KernelBuildPlan::from_program refuses a run whose kernel the
    // call convention (kernel::tile_kernel_abi) marks KernelAvailability::
    // Required: addition, casts, general rearrangements, F8 products, GELU
    // without an F16 form, attention whose inputs are not F16 or whose
    // output is not F32.
    {Stage::KernelBuildPlan, "Unavailable"},
    // kernel::KernelBuildPlan::from_program (check_stages_share_one_compilation
    // in kernel_build_plan.cpp): blocked-attention stages that cannot share
    // the one attention compilation of a program.
    {Stage::KernelBuildPlan, "RequirementMismatch", attention_stages_cannot_share_one_compilation},
    // low::lower_to_tiles, repeat lowering: a carried value whose yield can
    // share its argument's storage neither as an in-place result nor as a
    // value produced after the argument's last read (also a value yielded at
    // two carried positions).
    {Stage::TileLowering, "RepeatRequiresInPlace"},
    // place::place, the overlap check of iterated groups: two shards of one
    // tile's iterated inputs in one storage class (a sequence listing one
    // value twice, or one sequence iterated twice in one format).
    {Stage::Placement, "IteratedOverlap"},
    // place::place, per-tile allocation: a request that the tile's free
    // ranges cannot hold, fragmentation being a limit planning does not model.
    {Stage::Placement, "OutOfMemory"},
    // tile::TileProgramLowering::create: the exchange code, laid out from
    // its base, would pass the interleaved region or meet placed data.
    {Stage::TileProgramLowering, "ExchangeCodeMemory"},
};

// ---- known faults ------------------------------------------------------------------

// A refusal given today to graphs that planning accepted, by a fault that is
// being mended. Each is an expected failure until its mend lands: delete its
// line from KNOWN_FAULTS then (and point its named cases at nullptr).
struct KnownFault {
  Stage stage;
  std::string_view kind;
  std::string_view cause;
};

// The known faults a random graph may meet, one line each (none today).
const std::vector<const KnownFault*> KNOWN_FAULTS{};

// ---- judging a run -----------------------------------------------------------------

enum class Verdict { Compiled, PlanningRefused, Allowed, KnownFault, Failed };

struct Judgement {
  Verdict verdict;
  std::string label;  // "stage: kind", or the stage alone for Done
};

Judgement judge(const PipelineRun& run) {
  if (run.stopped == Stage::Done) return {Verdict::Compiled, "compiled through emission"};
  const std::vector<std::string> kind = tests::refusal_kind(run.refusal);
  const std::string label = std::string(tests::stage_name(run.stopped)) + ": " + tests::kind_text(kind);
  if (run.stopped == Stage::Planning) return {Verdict::PlanningRefused, label};
  for (const AllowedRefusal& allowed : ALLOWED_REFUSALS) {
    if (allowed.stage != run.stopped || !tests::kind_matches(kind, allowed.kind)) continue;
    if (allowed.applies == nullptr || (run.program && allowed.applies(*run.program))) return {Verdict::Allowed, label};
  }
  for (const KnownFault* fault : KNOWN_FAULTS) {
    if (fault->stage == run.stopped && tests::kind_matches(kind, fault->kind)) {
      return {Verdict::KnownFault, label + " (known fault: " + std::string(fault->cause) + ")"};
    }
  }
  return {Verdict::Failed, label};
}

// The first stage whose result differs between two runs, or nothing.
std::string first_difference(const PipelineRun& first, const PipelineRun& second) {
  const std::size_t common = std::min(first.results.size(), second.results.size());
  for (std::size_t stage = 0; stage < common; ++stage) {
    if (first.results[stage] != second.results[stage]) {
      return std::string(tests::stage_name(static_cast<Stage>(stage)));
    }
  }
  if (first.stopped != second.stopped || first.refusal != second.refusal) {
    return "the refusal: " + first.refusal + " against " + second.refusal;
  }
  return "";
}

// ---- random graphs -----------------------------------------------------------------

// The kind of the first operation a planning refusal names ("OperationId(7)"),
// looked up in the graph and its repeat bodies; empty when it names none.
std::string named_operation_kind(const graph::ComputeGraph& graph, std::string_view refusal) {
  constexpr std::string_view MARK = "OperationId(";
  const std::size_t at = refusal.find(MARK);
  if (at == std::string_view::npos) return "";
  const std::uint32_t index = static_cast<std::uint32_t>(std::stoul(std::string(refusal.substr(at + MARK.size()))));
  const auto find = [&](const auto& self, const std::vector<graph::Operation>& operations) -> std::string {
    for (const graph::Operation& operation : operations) {
      if (operation.id.index() == index) return tests::refusal_kind(pavo_support::debug_text(operation.kind)).front();
      if (const auto* repeat = operation.kind.get_if<graph::Repeat>()) {
        if (std::string found = self(self, repeat->body.operations); !found.empty()) return found;
      }
    }
    return "";
  };
  return find(find, graph.operations());
}

// Each seed draws GRAPHS_PER_SEED graphs in turn.
constexpr std::uint32_t GRAPHS_PER_SEED = 8;

TEST(PipelineRandomGraphs, LaterStagesCompileWhatPlanningAcceptsOrRefuseWithAStatedLimit) {
  // Sized to run in well under a minute sanitized: the seeds "graphs",
  // "stages" and "tiles" draw graphs that take many seconds to lower and
  // compare twice (one of 1472 tiles, half a minute), and are left out.
  const std::vector<std::uint64_t> seeds{
      pavo_support::seed_from_tag("random"),   pavo_support::seed_from_tag("refusal"),
      pavo_support::seed_from_tag("planned"),  pavo_support::seed_from_tag("placed"),
      pavo_support::seed_from_tag("emitted"),  pavo_support::seed_from_tag("lowered"),
      pavo_support::seed_from_tag("exchange"), pavo_support::seed_from_tag("kernels"),
      pavo_support::seed_from_tag("repeats"),
  };
  std::map<std::string, std::uint32_t> ended;
  for (const std::uint64_t seed : seeds) {
    tests::GraphDrawer drawer(seed);
    for (std::uint32_t index = 0; index < GRAPHS_PER_SEED; ++index) {
      const DrawnGraph drawn = drawer.draw();
      SCOPED_TRACE(pavo_support::format_text("seed {}, graph {}:{}", seed, index, drawn.description));
      try {
        const PipelineRun first = tests::run_pipeline(drawn.graph, drawn.config);
        const PipelineRun second = tests::run_pipeline(drawn.graph, drawn.config);
        const std::string difference = first_difference(first, second);
        EXPECT_TRUE(difference.empty()) << "a second run differs at " << difference;
        const Judgement judgement = judge(first);
        const std::string operation = named_operation_kind(drawn.graph, first.refusal);
        ++ended[operation.empty() || first.stopped != Stage::Planning ? judgement.label
                                                                      : judgement.label + " at " + operation];
        EXPECT_NE(judgement.verdict, Verdict::Failed) << "refused after planning: " << first.refusal;
      } catch (const std::exception& error) {
        ADD_FAILURE() << "threw: " << error.what();
      }
    }
  }
  std::cout << "graphs by the stage and refusal they ended with:\n";
  for (const auto& [label, count] : ended) std::cout << "  " << count << "  " << label << "\n";
}

// ---- named cases -------------------------------------------------------------------

template <typename T>
T built(std::expected<T, graph::GraphError> result) {
  if (!result) throw std::logic_error("invalid named graph: " + pavo_support::debug_text(result.error()));
  return *std::move(result);
}

// Every input of `graph` left to planning in `precision`.
mid::PipelineConfig automatic(const graph::ComputeGraph& graph, std::uint16_t tiles, mid::Precision precision) {
  mid::PipelineConfig config(tiles);
  for (const graph::GraphInput& input : graph.inputs()) {
    config = std::move(config).with_automatic_input(input.value, precision);
  }
  return config;
}

// A host input x times a parameter w.
DrawnGraph product(graph::TensorShape x, graph::TensorShape w, std::uint16_t tiles, mid::Precision precision) {
  DrawnGraph drawn;
  const graph::ValueId left = built(drawn.graph.host_input("x", std::move(x)));
  const graph::ValueId right = built(drawn.graph.parameter("w", std::move(w)));
  built(drawn.graph.set_outputs({built(drawn.graph.gemm(left, right))}));
  drawn.config = automatic(drawn.graph, tiles, precision);
  return drawn;
}

// Parameters state [2, 208] and member [208, 208]; a repeat of one trip
// carrying state over the sequence of member, whose body multiplies the
// carried value by the member; with `reread`, also a host input x
// [208, 240] and member x as a second output (the member read after the loop).
DrawnGraph state_member_repeat(std::uint16_t tiles, bool reread) {
  DrawnGraph drawn;
  graph::ComputeGraph& graph = drawn.graph;
  const graph::ValueId state = built(graph.parameter("state", {2, 208}));
  const graph::ValueId member = built(graph.parameter("member", {208, 208}));
  const graph::ValueSequenceId members = built(graph.value_sequence("members", {member}));
  const auto body = [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments) -> graph::RepeatYields {
    auto product = region.gemm(arguments.carried[0], arguments.iterated[0]);
    if (!product) return std::unexpected(product.error());
    return std::vector<graph::ValueId>{*product};
  };
  std::vector<graph::ValueId> outputs = built(graph.repeat(1, {state}, {}, {members}, body));
  if (reread) outputs.push_back(built(graph.gemm(member, built(graph.host_input("x", {208, 240})))));
  built(graph.set_outputs(outputs));
  drawn.config = automatic(graph, tiles, mid::Precision::F16());
  return drawn;
}

// The left operand [8, 8] left to planning, the right [8, 53] given row
// sharded over 8 tiles.
DrawnGraph row_sharded_right_product() {
  DrawnGraph drawn = product({8, 8}, {8, 53}, 8, mid::Precision::F16());
  const graph::ValueId right = drawn.graph.inputs()[1].value;
  drawn.config =
      std::move(drawn.config).with_input(right, mid::TensorFormat{mid::Precision::F16(), mid::Layout::row_sharded(8)});
  return drawn;
}

// A product b [64, 64] x a [64, 64], then x [1, 1, 128] times w [128, 512]
// given in F32, replicated on one tile, the only output; 13 tiles. The first
// product's parameter moves where the second's shards lie.
DrawnGraph product_after_product() {
  DrawnGraph drawn;
  graph::ComputeGraph& graph = drawn.graph;
  const graph::ValueId b = built(graph.host_input("b", {64, 64}));
  const graph::ValueId a = built(graph.parameter("a", {64, 64}));
  built(graph.gemm(b, a));
  const graph::ValueId x = built(graph.host_input("x", {1, 1, 128}));
  const graph::ValueId w = built(graph.parameter("w", {128, 512}));
  built(graph.set_outputs({built(graph.gemm(x, w))}));
  drawn.config = automatic(graph, 13, mid::Precision::F16())
                     .with_input(w, mid::TensorFormat{mid::Precision::F32(),
                                                      mid::Layout::row_major(mid::TensorTiling::replicated(1))});
  return drawn;
}

// A small graph that showed a fault. `fault` is the known fault it meets
// today; once that is mended, set it to nullptr: the graph must then pass
// tile lowering, placement and exchange lowering (or be refused by planning),
// and a later stage may refuse it only as the random graphs allow.
struct NamedCase {
  const char* name;
  DrawnGraph (*build)();
  const KnownFault* fault;
};

const std::vector<NamedCase> NAMED_CASES{
    {"gemm(x [1, 16, 64], w [64, 1]), F32, 2 tiles",
     [] {
       return product({1, 16, 64}, {64, 1}, 2, mid::Precision::F32());
     },
     nullptr},
    {"gemm(x [2, 384, 64], w [64, 1]), F16, 2 tiles",
     [] {
       return product({2, 384, 64}, {64, 1}, 2, mid::Precision::F16());
     },
     nullptr},
    {"gemm(b [64, 64], a [64, 64]), then the output gemm(x [1, 1, 128], w [128, 512] given F32 on one tile), 13 tiles",
     product_after_product, nullptr},
    {"[8, 8] x [8, 53] given row_sharded(8), 8 tiles", row_sharded_right_product, nullptr},
    {"state/member repeat with the member read again, 1 tile", [] { return state_member_repeat(1, true); }, nullptr},
    {"state/member repeat, 64 tiles", [] { return state_member_repeat(64, false); }, nullptr},
};

TEST(PipelineNamedGraphs, KnownFaultsStayAsTheyAreUntilMended) {
  for (const NamedCase& named : NAMED_CASES) {
    SCOPED_TRACE(named.name);
    try {
      const DrawnGraph drawn = named.build();
      const PipelineRun run = tests::run_pipeline(drawn.graph, drawn.config);
      const Judgement judgement = judge(run);
      const bool labelled = judgement.verdict == Verdict::KnownFault || named.fault == nullptr;
      std::cout << named.name << ": " << judgement.label
                << (labelled ? "" : " (known fault: " + std::string(named.fault->cause) + ")") << "\n";
      if (named.fault != nullptr) {
        const bool meets_fault = run.stopped == named.fault->stage &&
                                 tests::kind_matches(tests::refusal_kind(run.refusal), named.fault->kind);
        EXPECT_TRUE(meets_fault) << "no longer meets its known fault (" << named.fault->cause
                                 << "); if mended, set its fault to nullptr. Now: " << judgement.label << " "
                                 << run.refusal;
        continue;
      }
      // Placement's OutOfMemory is the one refusal before the kernel build
      // plan that a mended case may still meet: planning counts every byte
      // placement allocates, but not how placement packs them.
      const bool out_of_memory = run.stopped == Stage::Placement &&
                                 tests::kind_matches(tests::refusal_kind(run.refusal), "OutOfMemory");
      const bool past_exchange_lowering = run.stopped == Stage::Planning || run.stopped >= Stage::KernelBuildPlan;
      EXPECT_TRUE(past_exchange_lowering || out_of_memory) << "refused: " << run.refusal;
      EXPECT_TRUE(judgement.verdict == Verdict::Compiled || judgement.verdict == Verdict::PlanningRefused ||
                  judgement.verdict == Verdict::Allowed)
          << "refused: " << run.refusal;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "threw: " << error.what();
    }
  }
}

}  // namespace
