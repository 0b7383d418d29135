// Random graphs carried through every stage of the compiler. What planning
// accepts, the later stages compile, or refuse only where a limit the system
// states holds, which the test checks on the graph or program; nothing
// throws, and a second run gives the same result at every stage. What the
// stages made is checked by meaning: no two live shards of a tile share a
// byte, and every exchange phase delivers exactly on the fabric model. A
// floor keeps the test from passing with nothing compiled: graphs drawn
// within reach of the catalogue and the kernel library must plan, at least
// half of what planning accepts compiles through emission, and in every seed
// row a graph holding a repeat does. Also the smallest graphs of faults met so
// far, as named cases that state where they end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fixtures/exchange_delivery.hpp"
#include "fixtures/placement_overlaps.hpp"
#include "fixtures/random_pipeline_fixtures.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/tile/exchange_row_layout.hpp"
#include "place/placement_steps.hpp"

namespace {

using namespace pavo_codegen;
using tests::automatic;
using tests::built;
using tests::DrawnGraph;
using tests::PipelineRun;
using tests::product;
using tests::Stage;

// ---- the graph behind a refusal ---------------------------------------------------

// An operation of the graph or of a repeat body, with the shapes of the
// values around it.
struct FoundOperation {
  const graph::Operation* operation = nullptr;
  const std::map<graph::ValueId, graph::TensorShape>* shapes = nullptr;  // the graph's or the body's
};

FoundOperation find_operation(const graph::ComputeGraph& graph, graph::OperationId id) {
  const auto find = [&](const auto& self, const std::vector<graph::Operation>& operations,
                        const std::map<graph::ValueId, graph::TensorShape>& shapes) -> FoundOperation {
    for (const graph::Operation& operation : operations) {
      if (operation.id == id) return {&operation, &shapes};
      if (const auto* repeat = operation.kind.get_if<graph::Repeat>()) {
        if (const FoundOperation found = self(self, repeat->body.operations, repeat->body.value_shapes);
            found.operation != nullptr) {
          return found;
        }
      }
    }
    return {};
  };
  return find(find, graph.operations(), graph.value_shapes());
}

std::size_t rank_of(const graph::ComputeGraph& graph, const FoundOperation& found, graph::ValueId value) {
  if (const auto at = found.shapes->find(value); at != found.shapes->end()) return at->second.rank();
  const graph::TensorShape* shape = graph.value_shape(value);
  return shape == nullptr ? 0 : shape->rank();
}

// ---- conditions under which a refusal is expected ---------------------------------
//
// Each takes the refusal and the results of the stages before it, and tells
// whether the graph or program shows the limit the refusal names.

// Planning: an operation the default catalogue states it has no plan for
// (a product with a transposed operand or a batched right operand, a causal
// or explicitly scaled attention, an addition with an operand of rank 1),
// or every expansion rejected for memory with the smallest rejected peak
// indeed past the budget.
bool planning_refusal_is_stated(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                                const mid::LoweringError& error) {
  if (const auto* memory = error.get_if<mid::LoweringError::InsufficientMemory>()) {
    const mid::MemoryPeaks peak{.standard = memory->standard,
                                .interleaved = memory->interleaved,
                                .total = memory->total,
                                .standard_contiguous_overflow = memory->standard_contiguous_overflow};
    return !peak.fits_pavo21_with_budget(config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes);
  }
  if (const auto* batching = error.get_if<mid::LoweringError::UnsupportedGemmBatching>()) {
    const FoundOperation found = find_operation(graph, batching->operation);
    return found.operation != nullptr && found.operation->kind.get_if<graph::GemmOptions>() != nullptr &&
           rank_of(graph, found, found.operation->inputs[1]) > 2;
  }
  const auto* none = error.get_if<mid::LoweringError::NoCandidate>();
  if (none == nullptr) return false;
  const FoundOperation found = find_operation(graph, none->operation);
  if (found.operation == nullptr) return false;
  const graph::OperationKind& kind = found.operation->kind;
  if (const auto* gemm = kind.get_if<graph::GemmOptions>()) return gemm->transpose_left || gemm->transpose_right;
  if (const auto* attention = kind.get_if<graph::AttentionOptions>()) {
    return attention->causal || !attention->scale.is_inverse_sqrt_query_width();
  }
  if (kind.get_if<graph::AddOptions>() != nullptr) {
    return std::ranges::any_of(found.operation->inputs,
                               [&](graph::ValueId input) { return rank_of(graph, found, input) == 1; });
  }
  return false;
}

// Whether `value` can live in `argument`'s storage within `operations`: it
// is the argument, or an operator whose plan lets it write its output over
// an input made it from a value that can.
bool can_live_in(mid::MidValueId value, mid::MidValueId argument, std::span<const mid::MidOperation> operations) {
  if (value == argument) return true;
  for (const mid::MidOperation& operation : operations) {
    if (std::ranges::find(operation.results, value) == operation.results.end()) continue;
    if (!operation.operator_plan) return false;
    const mid::OutputAliasing& aliasing = operation.operator_plan->requirements.output_aliasing;
    std::vector<std::uint16_t> positions(aliasing.may_alias_inputs().begin(), aliasing.may_alias_inputs().end());
    if (const auto must = aliasing.must_alias_input()) positions.push_back(*must);
    return std::ranges::any_of(positions, [&](std::uint16_t position) {
      return position < operation.inputs.size() && can_live_in(operation.inputs[position], argument, operations);
    });
  }
  return false;
}

// Where `argument` is read around the producer of `value`: by the producer
// itself, by an operation after it. A read of a conversion of the argument
// counts as a read of the argument (a conversion may be streamed into its
// consumer, which then reads the argument as it runs).
struct ReadsAround {
  bool produced = false;  // some operation produces the value
  bool by_producer = false;
  bool later = false;
};

ReadsAround reads_around(mid::MidValueId value, mid::MidValueId argument,
                         std::span<const mid::MidOperation> operations) {
  std::set<mid::MidValueId> reads{argument};
  ReadsAround around;
  for (const mid::MidOperation& operation : operations) {
    const bool reads_argument =
        std::ranges::any_of(operation.inputs, [&](mid::MidValueId input) { return reads.contains(input); });
    if (reads_argument && operation.conversion_plan) reads.insert(operation.results.begin(), operation.results.end());
    if (around.produced) {
      around.later = around.later || reads_argument;
    } else if (std::ranges::find(operation.results, value) != operation.results.end()) {
      around.produced = true;
      around.by_producer = reads_argument;
    }
  }
  return around;
}

// Whether the yield `value` can take the storage of its carried `argument`:
// it is the argument, or it is made after every other read of the argument
// and either its producer does not read the argument or can write its
// output over it.
bool yield_can_take_argument_storage(mid::MidValueId value, mid::MidValueId argument,
                                     std::span<const mid::MidOperation> operations) {
  if (value == argument) return true;
  const ReadsAround around = reads_around(value, argument, operations);
  return around.produced && !around.later && (!around.by_producer || can_live_in(value, argument, operations));
}

// Tile lowering's RepeatRequiresInPlace(i): some planned repeat's yield at
// carried position i can neither be written over its carried argument nor
// be made after the argument's last read; a yield that is another body
// argument, or was yielded at an earlier position, has that storage taken
// already.
bool yield_cannot_take_its_argument_storage(const mid::MidGraph& planned, const low::LowLoweringError& error) {
  const auto* refused = error.get_if<low::LowLoweringError::RepeatRequiresInPlace>();
  if (refused == nullptr) return false;
  const std::size_t i = refused->carried;
  const auto search = [&](const auto& self, std::span<const mid::MidOperation> operations) -> bool {
    for (const mid::MidOperation& operation : operations) {
      const auto* repeat = operation.kind.get_if<mid::MidRepeat>();
      if (repeat == nullptr) continue;
      const mid::MidRegion& body = repeat->body;
      if (self(self, body.operations)) return true;
      if (i >= repeat->carried_inputs || i >= body.yields.size() || i >= body.arguments.size()) continue;
      const mid::MidValueId yield = body.yields[i];
      const mid::MidValueId argument = body.arguments[i];
      const std::span<const mid::MidValueId> earlier_yields = std::span(body.yields).first(i);
      const bool taken = (yield != argument && std::ranges::find(body.arguments, yield) != body.arguments.end()) ||
                         std::ranges::find(earlier_yields, yield) != earlier_yields.end();
      if (taken || !yield_can_take_argument_storage(yield, argument, body.operations)) return true;
    }
    return false;
  };
  return search(search, planned.operations);
}

// Placement's IteratedOverlap: a repeat of the graph iterates one sequence
// twice, or a sequence that lists one value twice.
bool iterates_one_value_twice(const graph::ComputeGraph& graph) {
  const auto twice = [](auto values) {
    std::ranges::sort(values);
    return std::ranges::adjacent_find(values) != values.end();
  };
  const auto search = [&](const auto& self, const std::vector<graph::Operation>& operations) -> bool {
    return std::ranges::any_of(operations, [&](const graph::Operation& operation) {
      const auto* repeat = operation.kind.get_if<graph::Repeat>();
      if (repeat == nullptr) return false;
      if (twice(repeat->iterated_inputs) || self(self, repeat->body.operations)) return true;
      return std::ranges::any_of(repeat->iterated_inputs, [&](graph::ValueSequenceId sequence) {
        return sequence.index() < graph.sequences().size() && twice(graph.sequences()[sequence.index()].values);
      });
    });
  };
  return search(search, graph.operations());
}

// Placement's OutOfMemory: planning counted the program within the tile's
// budget, and the refused request within planning's peak of its memory
// class: the bytes fit, their packing does not (fragmentation, which
// planning does not model).
bool out_of_memory_though_counted_within_budget(const mid::MidGraph& planned, const mid::PipelineConfig& config,
                                                const place::PlacementError& error) {
  const auto* refused = error.get_if<place::PlacementError::OutOfMemory>();
  if (refused == nullptr) return false;
  const mid::MemoryPeaks& peaks = planned.peak_memory;
  const std::uint64_t counted =
      refused->memory_class == mid::MemoryClass::Pavo21Interleaved ? peaks.interleaved : peaks.standard;
  return peaks.fits_pavo21_with_budget(config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes) &&
         refused->bytes <= counted;
}

// The kernel build plan's Unavailable: the refused kernel is one a kernel
// run of the program calls and the call convention lists as Required.
bool kernel_listed_unavailable(const low::LowProgram& program, const kernel::KernelAbiError& error) {
  const auto* refused = error.get_if<kernel::KernelAbiError::Unavailable>();
  if (refused == nullptr) return false;
  return std::ranges::any_of(program.kernel_runs, [&](const low::KernelRun& run) {
    const auto* planned = run.kernel().get_if<low::TileKernel::Planned>();
    if (planned == nullptr || planned->spec != refused->kernel) return false;
    const auto abi = kernel::tile_kernel_abi(planned->spec, run.requirements());
    return abi && abi->availability == kernel::KernelAvailability::Required;
  });
}

// Tile-program lowering's ExchangeCodeMemory: the exchange code laid out
// from the base on some tile ends past the room below the data, which ends
// at 0x80000 or at the lowest placed shard whose storage ends above the
// base (at the base itself when that shard starts below it).
bool exchange_code_exceeds_the_room_below_the_data(const low::LowProgram& program, const place::Placement& placement,
                                                   std::span<const exchange::PhysicalExchangePhase> phases,
                                                   const tile::TileLoweringError& error) {
  if (!error.is<tile::TileLoweringError::ExchangeCodeMemory>()) return false;
  constexpr std::uint32_t BASE = tests::EXCHANGE_CODE_BASE;
  std::uint64_t room = 0x80000;
  for (const auto& [shard, address] : placement.shard_addresses) {
    const auto bytes = storage::shard_storage_bytes(program.shards[shard.index()]);
    if (bytes && std::uint64_t{address} + *bytes > BASE) room = std::min<std::uint64_t>(room, std::max(address, BASE));
  }
  for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
    const auto layout = tile::layout_exchange_rows(phases, tile, program.tile_count, BASE);
    if (layout && layout->end > room) return true;
  }
  return false;
}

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

// ---- what a stage may refuse -------------------------------------------------------

// A refusal that a stage after planning may give a graph that planning
// accepted: a limit the system states. `kind` is matched against the
// refusal's outermost variants; `holds` must find the limit in the run.
struct AllowedRefusal {
  Stage stage;
  std::string_view kind;
  bool (*holds)(const DrawnGraph&, const PipelineRun&);
};

const std::vector<AllowedRefusal> ALLOWED_REFUSALS{
    // low::lower_to_tiles, repeat lowering: a carried value whose yield can
    // share its argument's storage neither as an in-place result nor as a
    // value produced after the argument's last read (also a value yielded at
    // two carried positions).
    {Stage::TileLowering, "RepeatRequiresInPlace",
     [](const DrawnGraph&, const PipelineRun& run) {
       return yield_cannot_take_its_argument_storage(*run.planned, std::get<low::LowLoweringError>(run.error));
     }},
    // place::place, the overlap check of iterated groups: two shards of one
    // tile's iterated inputs in one storage class (a sequence listing one
    // value twice, or one sequence iterated twice in one format).
    {Stage::Placement, "IteratedOverlap",
     [](const DrawnGraph& drawn, const PipelineRun&) { return iterates_one_value_twice(drawn.graph); }},
    // place::place, per-tile allocation: a request that the tile's free
    // ranges cannot hold, fragmentation being a limit planning does not model.
    {Stage::Placement, "OutOfMemory",
     [](const DrawnGraph& drawn, const PipelineRun& run) {
       return out_of_memory_though_counted_within_budget(*run.planned, drawn.config,
                                                         std::get<place::PlacementError>(run.error));
     }},
    // kernel::KernelBuildPlan::from_program refuses a run whose kernel the
    // call convention (kernel::tile_kernel_abi) marks KernelAvailability::
    // Required: addition, casts, general rearrangements, F8 products, GELU
    // without an F16 form, attention whose inputs are not F16 or whose
    // output is not F32.
    {Stage::KernelBuildPlan, "Unavailable",
     [](const DrawnGraph&, const PipelineRun& run) {
       return kernel_listed_unavailable(*run.program, std::get<kernel::KernelAbiError>(run.error));
     }},
    // kernel::KernelBuildPlan::from_program (check_stages_share_one_compilation
    // in kernel_build_plan.cpp): blocked-attention stages that cannot share
    // the one attention compilation of a program.
    {Stage::KernelBuildPlan, "RequirementMismatch",
     [](const DrawnGraph&, const PipelineRun& run) {
       return attention_stages_cannot_share_one_compilation(*run.program);
     }},
    // tile::TileProgramLowering::create: the exchange code, laid out from
    // its base, would pass the interleaved region or meet placed data.
    {Stage::TileProgramLowering, "ExchangeCodeMemory",
     [](const DrawnGraph&, const PipelineRun& run) {
       return exchange_code_exceeds_the_room_below_the_data(*run.program, *run.placement, *run.phases,
                                                            std::get<tile::TileLoweringError>(run.error));
     }},
};

// ---- what the stages made ----------------------------------------------------------
//
// Each takes one stage's result and returns its faults; empty when it is sound.

// Placement: no two shards of one tile share a byte while both are live.
// Storage classes and lifetimes are placement's own tables; a shard's
// storage ends after its stored size and its access tail.
std::vector<std::string> placement_faults(const low::LowProgram& program, const place::Placement& placement) {
  const auto tables = place::prepare_tables(program);
  if (!tables) return {"placement's tables fail after placement: " + pavo_support::debug_text(tables.error())};
  std::vector<place::overlaps::PlacedStorage> placed;
  for (std::size_t i = 0; i < program.shards.size(); ++i) {
    const low::LowShard& shard = program.shards[i];
    const auto address = placement.shard_addresses.find(shard.id);
    const auto bytes = storage::shard_storage_bytes(shard);
    if (address == placement.shard_addresses.end() || !bytes) continue;
    const std::size_t root = tables->root_of_member[i];
    placed.push_back({i, shard.tile, shard.tensor_type.format.layout.memory_class, root,
                      tables->classes.at(root).lifetime, address->second,
                      std::uint64_t{address->second} + *bytes + tables->requirements[i].access_tail});
  }
  return place::overlaps::live_overlaps(std::move(placed));
}

// Exchange lowering: every phase, run on the fabric model, leaves every
// destination byte holding its source byte and nothing else changed.
std::vector<std::string> delivery_faults(const low::LowProgram& program, const place::Placement& placement,
                                         std::span<const exchange::PhysicalExchangePhase> phases) {
  std::vector<std::string> faults;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    for (const std::string& fault :
         exchange::delivery::phase_delivery_faults(program, placement, pavo_exchange::Topology::k480(), phase)) {
      faults.push_back(pavo_support::debug_text(phase.id) + ": " + fault);
    }
  }
  return faults;
}

// The meaning checks of every stage a run passed.
void expect_sound_stages(const PipelineRun& run) {
  if (run.program && run.placement) {
    EXPECT_EQ(placement_faults(*run.program, *run.placement), std::vector<std::string>{});
  }
  if (run.program && run.placement && run.phases) {
    const std::vector<std::string> faults = delivery_faults(*run.program, *run.placement, *run.phases);
    EXPECT_TRUE(faults.empty()) << faults.size() << " delivery faults, the first: " << faults.front();
  }
}

// ---- known faults ------------------------------------------------------------------

// A refusal given today to graphs that planning accepted, by a fault that is
// being mended. Each is an expected failure until its mend lands: delete its
// line from KNOWN_FAULTS then.
struct KnownFault {
  Stage stage;
  std::string_view kind;
  std::string_view cause;
};

// The known faults a random graph may meet, one line each (none today).
const std::vector<const KnownFault*> KNOWN_FAULTS{};

// ---- judging a run -----------------------------------------------------------------

// Compiled: through emission. Stated: refused where a stated condition
// holds. Counted: a graph drawn from every operator refused by planning for
// no stated reason, which only the floor judges (a graph drawn within reach
// is Failed then). KnownFault, Failed: refused otherwise.
enum class Verdict { Compiled, Stated, Counted, KnownFault, Failed };

struct Judgement {
  Verdict verdict;
  std::string label;  // "stage: kind", or "compiled through emission"
};

Judgement judge(const DrawnGraph& drawn, const PipelineRun& run) {
  if (run.stopped == Stage::Done) return {Verdict::Compiled, "compiled through emission"};
  const std::vector<std::string> kind = tests::refusal_kind(run.refusal);
  const std::string label = std::string(tests::stage_name(run.stopped)) + ": " + tests::kind_text(kind);
  if (run.stopped == Stage::Planning) {
    const bool stated = planning_refusal_is_stated(drawn.graph, drawn.config, std::get<mid::LoweringError>(run.error));
    return {stated ? Verdict::Stated : drawn.within_reach ? Verdict::Failed : Verdict::Counted, label};
  }
  for (const AllowedRefusal& allowed : ALLOWED_REFUSALS) {
    if (allowed.stage == run.stopped && tests::kind_matches(kind, allowed.kind) && allowed.holds(drawn, run)) {
      return {Verdict::Stated, label};
    }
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
  const FoundOperation found = find_operation(graph, graph::OperationId::from_index(index));
  return found.operation == nullptr ? "" : tests::refusal_kind(pavo_support::debug_text(found.operation->kind)).front();
}

// Each seed row draws GRAPHS_PER_SEED graphs from every operator, then
// WITHIN_REACH_PER_SEED graphs of what the catalogue plans and the kernel
// library provides, the first of them holding a repeat.
constexpr std::uint32_t GRAPHS_PER_SEED = 8;
constexpr std::uint32_t WITHIN_REACH_PER_SEED = 4;

// How far one seed row's graphs came.
struct RowReach {
  std::uint32_t planned = 0;          // P: accepted by planning
  std::uint32_t emitted = 0;          // S: compiled through emission
  std::uint32_t repeats_emitted = 0;  // R: of them, graphs holding a repeat
};

bool holds_repeat(const graph::ComputeGraph& graph) {
  return std::ranges::any_of(graph.operations(), [](const graph::Operation& operation) {
    return operation.kind.get_if<graph::Repeat>() != nullptr;
  });
}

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
  RowReach total;
  for (const std::uint64_t seed : seeds) {
    tests::GraphDrawer drawer(seed);
    RowReach row;
    for (std::uint32_t index = 0; index < GRAPHS_PER_SEED + WITHIN_REACH_PER_SEED; ++index) {
      const DrawnGraph drawn =
          index < GRAPHS_PER_SEED ? drawer.draw() : drawer.draw_within_reach(index == GRAPHS_PER_SEED);
      SCOPED_TRACE(pavo_support::format_text("seed {}, graph {}:{}", seed, index, drawn.description));
      try {
        const PipelineRun first = tests::run_pipeline(drawn.graph, drawn.config);
        const PipelineRun second = tests::run_pipeline(drawn.graph, drawn.config);
        const std::string difference = first_difference(first, second);
        EXPECT_TRUE(difference.empty()) << "a second run differs at " << difference;
        expect_sound_stages(first);
        const Judgement judgement = judge(drawn, first);
        const std::string operation = named_operation_kind(drawn.graph, first.refusal);
        ++ended[operation.empty() || first.stopped != Stage::Planning
                    ? judgement.label
                    : judgement.label + " at " + operation + (judgement.verdict == Verdict::Stated ? ", stated" : "")];
        EXPECT_NE(judgement.verdict, Verdict::Failed) << "refused where no stated limit holds: " << first.refusal;
        row.planned += first.stopped != Stage::Planning ? 1U : 0U;
        row.emitted += first.stopped == Stage::Done ? 1U : 0U;
        row.repeats_emitted += first.stopped == Stage::Done && holds_repeat(drawn.graph) ? 1U : 0U;
      } catch (const std::exception& error) {
        ADD_FAILURE() << "threw: " << error.what();
      }
    }
    EXPECT_GE(row.repeats_emitted, 1U) << "seed " << seed << ": no repeat graph compiled through emission";
    total.planned += row.planned;
    total.emitted += row.emitted;
    total.repeats_emitted += row.repeats_emitted;
  }
  std::cout << "graphs by the stage and refusal they ended with:\n";
  for (const auto& [label, count] : ended) std::cout << "  " << count << "  " << label << "\n";
  std::cout << "planned " << total.planned << ", compiled through emission " << total.emitted << " ("
            << total.repeats_emitted << " with a repeat)\n";
  // At least half of what planning accepts compiles through emission.
  EXPECT_GE(2 * total.emitted, total.planned);
}

// ---- named cases -------------------------------------------------------------------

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

// On 15 tiles, F16 throughout with every input left to planning and every
// conversion streamed: x0 [96, 208] carried twice over p1, p2 [208, 208], and
// x4 [17, 112] twice over p5, p6 [112, 112], each repeat's body multiplying
// the carried value by the member; p1 x p3 [208, 240]; x4 x p7 [112, 24]; and
// the attention of p8, x9 and x10 [6, 7, 256], each split into two heads.
// The outputs are the repeats' results, both products and the attention.
// Placement puts shards of no bytes at the very end of tile memory, which
// tile-program lowering must accept.
DrawnGraph empty_shards_at_memory_end() {
  DrawnGraph drawn;
  graph::ComputeGraph& graph = drawn.graph;
  const auto multiply_by_member = [](graph::RegionBuilder& region,
                                     const graph::RepeatArguments& arguments) -> graph::RepeatYields {
    auto product = region.gemm(arguments.carried[0], arguments.iterated[0]);
    if (!product) return std::unexpected(product.error());
    return std::vector<graph::ValueId>{*product};
  };
  std::vector<graph::ValueId> outputs;
  const graph::ValueId x0 = built(graph.host_input("x0", {96, 208}));
  const graph::ValueId p1 = built(graph.parameter("p1", {208, 208}));
  const graph::ValueId p2 = built(graph.parameter("p2", {208, 208}));
  const graph::ValueId p3 = built(graph.parameter("p3", {208, 240}));
  const graph::ValueId x4 = built(graph.host_input("x4", {17, 112}));
  const graph::ValueId p5 = built(graph.parameter("p5", {112, 112}));
  const graph::ValueId p6 = built(graph.parameter("p6", {112, 112}));
  const graph::ValueId p7 = built(graph.parameter("p7", {112, 24}));
  const graph::ValueId p8 = built(graph.parameter("p8", {6, 7, 256}));
  const graph::ValueId x9 = built(graph.host_input("x9", {6, 7, 256}));
  const graph::ValueId x10 = built(graph.host_input("x10", {6, 7, 256}));
  const graph::ValueSequenceId first = built(graph.value_sequence("first", {p1, p2}));
  const graph::ValueSequenceId second = built(graph.value_sequence("second", {p5, p6}));
  outputs.push_back(built(graph.repeat(2, {x0}, {}, {first}, multiply_by_member)).front());
  outputs.push_back(built(graph.repeat(2, {x4}, {}, {second}, multiply_by_member)).front());
  outputs.push_back(built(graph.gemm(p1, p3)));
  outputs.push_back(built(graph.gemm(x4, p7)));
  outputs.push_back(built(graph.flash_attention(built(graph.split_heads(p8, 2)), built(graph.split_heads(x9, 2)),
                                                built(graph.split_heads(x10, 2)))));
  built(graph.set_outputs(outputs));
  drawn.config = automatic(graph, 15, mid::Precision::F16());
  drawn.config.conversion_streaming = mid::ConversionStreamingPolicy::Always;
  return drawn;
}

// A small graph that showed a fault, with the stage it must end at (Done
// for one that compiles through emission) and the kind of its refusal there.
// Its run is judged as a random graph's: a refusal needs its stated limit.
struct NamedCase {
  const char* name;
  DrawnGraph (*build)();
  Stage ends_at;
  std::string_view refusal;  // as kind_text writes it; empty for Done
};

const std::vector<NamedCase> NAMED_CASES{
    {"gemm(x [1, 16, 64], w [64, 1]), F32, 2 tiles",
     [] {
       return product({1, 16, 64}, {64, 1}, 2, mid::Precision::F32());
     },
     Stage::KernelBuildPlan, "Unavailable(Cast)"},
    {"gemm(x [2, 384, 64], w [64, 1]), F16, 2 tiles",
     [] {
       return product({2, 384, 64}, {64, 1}, 2, mid::Precision::F16());
     },
     Stage::Done, ""},
    {"gemm(b [64, 64], a [64, 64]), then the output gemm(x [1, 1, 128], w [128, 512] given F32 on one tile), 13 tiles",
     product_after_product, Stage::KernelBuildPlan, "Unavailable(Cast)"},
    {"[8, 8] x [8, 53] given row_sharded(8), 8 tiles", row_sharded_right_product, Stage::KernelBuildPlan,
     "Unavailable(Cast)"},
    // Planning counts every byte placement holds around the loop; placement
    // packs them worse (see Lower.CountsEveryStandardBytePlacementHoldsAroundALoop).
    {"state/member repeat with the member read again, 1 tile", [] { return state_member_repeat(1, true); },
     Stage::Placement, "OutOfMemory"},
    {"state/member repeat, 64 tiles", [] { return state_member_repeat(64, false); }, Stage::Done, ""},
    {"two repeats of products, two products and a two-head attention, 15 tiles", empty_shards_at_memory_end,
     Stage::Done, ""},
};

TEST(PipelineNamedGraphs, EachEndsWhereItStates) {
  for (const NamedCase& named : NAMED_CASES) {
    SCOPED_TRACE(named.name);
    try {
      const DrawnGraph drawn = named.build();
      const PipelineRun run = tests::run_pipeline(drawn.graph, drawn.config);
      const Judgement judgement = judge(drawn, run);
      std::cout << named.name << ": " << judgement.label << "\n";
      EXPECT_EQ(tests::stage_name(run.stopped), tests::stage_name(named.ends_at)) << run.refusal;
      EXPECT_EQ(tests::kind_text(tests::refusal_kind(run.refusal)), named.refusal) << run.refusal;
      EXPECT_TRUE(judgement.verdict == Verdict::Compiled || judgement.verdict == Verdict::Stated)
          << "refused where no stated limit holds: " << run.refusal;
      expect_sound_stages(run);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "threw: " << error.what();
    }
  }
}

}  // namespace
