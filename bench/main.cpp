// pavo_codegen_bench: compiles the benchmark's graphs (cases.hpp) through
// every stage it can, in pipeline order, and prints per stage the wall time
// and the memory the stage added; with --digest also a 64-bit FNV-1a digest
// of the stage's result (or error) in structural text, so that a change meant
// to keep results can be shown to keep them.
//
// Memory: before each stage the process's high-water mark is reset (writing
// "5" to /proc/self/clear_refs sets VmHWM to the current VmRSS); after it,
// VmHWM is read. "added" is that mark minus VmRSS before the stage, "peak" the
// mark itself. Freed heap is returned to the system before each stage, so
// that what earlier stages (or digests) freed does not hide what a stage adds.
// Digests are computed outside the timed and measured region.
//
// A stage runs when the results it reads exist: a failed kernel build plan
// stops tile-program lowering and emission, not exchange lowering. Graph
// errors are results: the program exits 0 whatever the graphs do, 2 on a
// command-line error and 1 when a streamed digest disagrees with its text's
// (digest.hpp).

#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "digest.hpp"
#include "pavo_codegen/cost/cost.hpp"
#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/exchange/exchange.hpp"
#include "pavo_codegen/kernel/kernel.hpp"
#include "pavo_codegen/low/low.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/place/place.hpp"
#include "pavo_codegen/tile/tile.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"

namespace pavo_bench {

namespace {

namespace pc = pavo_codegen;

// Where every tile's exchange rows start.
constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;
// Emission's code address and the addresses handed out to symbols; emission
// only computes branch targets from them.
constexpr std::uint32_t CODE_ADDRESS = 0x40000;
constexpr std::uint32_t SYMBOL_BASE = 0x10000;
constexpr std::uint32_t SYMBOL_STRIDE = 16;

// The runtime and copy routines that emitted code may call besides kernels.
constexpr std::array<std::string_view, 10> RUNTIME_ROUTINES{
    "pavo_stack_static_complete",       "pavo_stack_static_worker_barrier", "pavo_stack_static_host_run",
    "pavo_stack_static_repeat_call",    "pavo_stack_static_sample_cycle",   "pavo_stack_static_patch_word",
    "pavo_stack_static_patch_row",      "pavo_stack_static_copy_u16",       "pavo_stack_static_copy_u32",
    "pavo_stack_copy_u64",
};

enum class Stage : std::uint8_t { Graph, Plan, Tiles, Place, Kernels, Exchange, TilePrograms, Emit };

constexpr std::array<std::string_view, 8> STAGE_NAMES{"graph",    "plan",     "tiles",         "place",
                                                       "kernels", "exchange", "tile-programs", "emit"};

std::string_view stage_name(Stage stage) { return STAGE_NAMES[static_cast<std::size_t>(stage)]; }

std::optional<Stage> stage_named(std::string_view name) {
  for (std::size_t at = 0; at < STAGE_NAMES.size(); ++at) {
    if (STAGE_NAMES[at] == name) return static_cast<Stage>(at);
  }
  return std::nullopt;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0 if absent.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Sets VmHWM to the current VmRSS; false when the kernel refuses.
bool reset_high_water_mark() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

struct Figures {
  double seconds = 0;
  std::int64_t added_kib = 0;
  std::uint64_t peak_kib = 0;
};

struct Options {
  bool digest = false;
  Stage until = Stage::Emit;
};

// A stage's outcome: its value, or the display and structural texts of its
// error (or of an exception it threw).
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error_display;
  std::string error_debug;
};

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Prints one case's stages as they finish.
class CaseRun {
 public:
  explicit CaseRun(const Options& options) : options_(options) {}

  [[nodiscard]] bool wanted(Stage stage) const { return stage <= options_.until; }
  [[nodiscard]] const std::optional<Stage>& stopped() const { return stopped_; }

  // Runs `run` (returning a value or a std::expected) measured as `stage`,
  // prints its figures and, when digests are on, `digest(value)` or the
  // error's digest. Nothing when the stage lies beyond --until.
  template <typename Run, typename Digest>
  auto stage(Stage stage, Run&& run, Digest&& digest) {
    using Result = std::invoke_result_t<Run&>;
    using Value = typename std::conditional_t<is_expected<Result>::value, Result, std::optional<Result>>::value_type;
    if (!wanted(stage)) return std::optional<Value>{};

    malloc_trim(0);
    const std::uint64_t rss_before = status_kib("VmRSS");
    if (!reset_high_water_mark()) peak_reset_failed_ = true;
    const auto start = std::chrono::steady_clock::now();
    Outcome<Value> outcome;
    try {
      Result result = run();
      if constexpr (is_expected<Result>::value) {
        if (result) {
          outcome.value.emplace(std::move(*result));
        } else {
          outcome.error_display = pavo_support::display_text(result.error());
          outcome.error_debug = pavo_support::debug_text(result.error());
        }
      } else {
        outcome.value.emplace(std::move(result));
      }
    } catch (const std::exception& thrown) {
      outcome.error_display = std::string("exception: ") + thrown.what();
      outcome.error_debug = outcome.error_display;
    }
    Figures figures;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_kib = status_kib("VmHWM");
    figures.added_kib = static_cast<std::int64_t>(figures.peak_kib) - static_cast<std::int64_t>(rss_before);

    print_figures(stage, figures);
    if (outcome.value) {
      if (options_.digest) std::printf("  %016llx", static_cast<unsigned long long>(digest(*outcome.value)));
      std::printf("\n");
    } else {
      if (options_.digest) {
        Fnv1a error_digest;
        error_digest.add(outcome.error_debug);
        std::printf("  %016llx", static_cast<unsigned long long>(error_digest.value()));
      }
      std::printf("  error: %s\n", outcome.error_display.c_str());
      if (outcome.error_debug != outcome.error_display) std::printf("    debug: %s\n", outcome.error_debug.c_str());
      if (!stopped_) stopped_ = stage;
    }
    std::fflush(stdout);
    return std::move(outcome.value);
  }

  // A stage that cannot run because a result it reads is missing.
  void skipped(Stage stage, std::string_view missing) {
    if (!wanted(stage)) return;
    std::printf("%-14s skipped: no %.*s\n", std::string(stage_name(stage)).c_str(), static_cast<int>(missing.size()),
                missing.data());
  }

  [[nodiscard]] bool peak_reset_failed() const { return peak_reset_failed_; }

 private:
  void print_figures(Stage stage, const Figures& figures) const {
    std::printf("%-14s %9.3f %10.1f %9.1f", std::string(stage_name(stage)).c_str(), figures.seconds,
                static_cast<double>(figures.added_kib) / 1024.0, static_cast<double>(figures.peak_kib) / 1024.0);
  }

  const Options& options_;
  std::optional<Stage> stopped_;
  bool peak_reset_failed_ = false;
};

// Every input of `graph` F16 with its layout left to planning.
pc::mid::PipelineConfig configuration(const BenchGraph& built) {
  pc::mid::PipelineConfig config(built.tiles);
  for (const pc::graph::GraphInput& input : built.graph.inputs()) {
    config = std::move(config).with_automatic_input(input.value, pc::mid::Precision::F16());
  }
  if (built.configure) built.configure(built.graph, config);
  return config;
}

// Every symbol the build plan retains and every runtime routine, at distinct
// addresses in name order.
pc::SymbolTable symbol_table(const pc::kernel::KernelBuildPlan& kernels) {
  std::set<std::string, std::less<>> names(RUNTIME_ROUTINES.begin(), RUNTIME_ROUTINES.end());
  for (const std::string_view symbol : kernels.retained_symbols()) names.emplace(symbol);
  pc::SymbolTable table;
  std::uint32_t address = SYMBOL_BASE;
  for (const std::string& name : names) {
    table.emplace(name, address);
    address += SYMBOL_STRIDE;
  }
  return table;
}

// Compiles one case, stage after stage, the pipeline in one straight line.
void compile(CaseRun& run, const BenchCase& bench_case) {
  const auto text_digest = [](const auto& value) { return digest_of(value); };

  const std::optional<BenchGraph> built =
      run.stage(Stage::Graph, bench_case.build, [](const BenchGraph& graph) { return digest_of(graph.graph); });
  if (!built) return;
  const pc::mid::PipelineConfig config = configuration(*built);

  const auto planned = run.stage(
      Stage::Plan, [&] { return pc::mid::lower(built->graph, config, pc::cost::Pavo21CostModel{}); }, text_digest);
  if (!planned) return;
  const auto program = run.stage(Stage::Tiles, [&] { return pc::low::lower_to_tiles(*planned, config); }, text_digest);
  if (!program) return;
  const auto placement = run.stage(Stage::Place, [&] { return pc::place::place(*program); }, text_digest);
  if (!placement) return;
  const auto kernels =
      run.stage(Stage::Kernels, [&] { return pc::kernel::KernelBuildPlan::from_program(*program); }, text_digest);
  const auto phases = run.stage(
      Stage::Exchange,
      [&] {
        return pc::exchange::lower_exchanges(*program, *placement, pavo_exchange::Topology::k480(),
                                             pc::exchange::ExchangeLoweringOptions{});
      },
      text_digest);
  if (!kernels || !phases) {
    run.skipped(Stage::TilePrograms, kernels ? "exchange phases" : "kernel build plan");
    run.skipped(Stage::Emit, "tile programs");
    return;
  }

  using TilePrograms = std::vector<pc::TileProgram>;
  const auto tile_programs = run.stage(
      Stage::TilePrograms,
      [&]() -> std::expected<TilePrograms, pc::tile::TileLoweringError> {
        const auto lowering = pc::tile::TileProgramLowering::create(*program, *placement, *phases, *kernels,
                                                                    EXCHANGE_CODE_BASE, program->tile_count);
        if (!lowering) return std::unexpected(lowering.error());
        TilePrograms lowered;
        lowered.reserve(program->tile_count);
        for (std::uint16_t tile = 0; tile < program->tile_count; ++tile) {
          auto tile_program = lowering->lower_tile(tile);
          if (!tile_program) return std::unexpected(tile_program.error());
          lowered.push_back(std::move(*tile_program));
        }
        return lowered;
      },
      text_digest);
  if (!tile_programs) return;

  const pc::SymbolTable symbols = symbol_table(*kernels);
  pc::CodegenOptions code_options;
  code_options.code_address = CODE_ADDRESS;
  (void)run.stage(
      Stage::Emit, [&] { return pc::emit(tile_programs->front(), symbols, pc::HostProgram{}, code_options); }, text_digest);
}

// Prints one case's header, stages and where it stopped; false when the
// high-water mark could not be reset.
bool run_case(const BenchCase& bench_case, const Options& options) {
  std::printf("case %s: %s\n", bench_case.name.c_str(), bench_case.summary.c_str());
  std::printf("%-14s %9s %10s %9s%s\n", "stage", "time_s", "added_MiB", "peak_MiB", options.digest ? "  digest" : "");
  CaseRun run(options);
  compile(run, bench_case);
  if (run.stopped()) {
    std::printf("result: stopped at %s\n\n", std::string(stage_name(*run.stopped())).c_str());
  } else {
    std::printf("result: every stage run passed\n\n");
  }
  return !run.peak_reset_failed();
}

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pavo_codegen_bench [CASE|FILTER...] [--digest] [--until STAGE] [--list] [-h|--help]\n"
               "\n"
               "Compiles benchmark graphs stage by stage and prints per stage the wall time and memory.\n"
               "  CASE|FILTER    a case's exact name selects that case; any other text selects the cases\n"
               "                 whose names contain it; none selects every case\n"
               "  --digest       also print a 64-bit FNV-1a digest of each stage's result (or error) as\n"
               "                 structural text; computed outside the measured region\n"
               "  --until STAGE  run no stage after STAGE: graph, plan, tiles, place, kernels, exchange,\n"
               "                 tile-programs, emit (the default)\n"
               "  --list         print the case names and what each graph is, then stop\n");
}

// The cases `filters` select, in case order, or the first filter that
// selects nothing.
std::expected<std::vector<BenchCase>, std::string> selected(std::vector<BenchCase> cases,
                                                            const std::vector<std::string>& filters) {
  if (filters.empty()) return cases;
  std::set<std::size_t> chosen;
  for (const std::string& filter : filters) {
    bool matched = false;
    for (std::size_t at = 0; at < cases.size(); ++at) {
      if (cases[at].name == filter) {
        chosen.insert(at);
        matched = true;
      }
    }
    if (matched) continue;
    for (std::size_t at = 0; at < cases.size(); ++at) {
      if (cases[at].name.find(filter) != std::string::npos) {
        chosen.insert(at);
        matched = true;
      }
    }
    if (!matched) return std::unexpected(filter);
  }
  std::vector<BenchCase> picked;
  for (const std::size_t at : chosen) picked.push_back(std::move(cases[at]));
  return picked;
}

int run(std::span<char*> arguments) {
  Options options;
  bool list = false;
  std::vector<std::string> filters;
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    if (argument == "-h" || argument == "--help") {
      print_usage(stdout);
      return 0;
    } else if (argument == "--list") {
      list = true;
    } else if (argument == "--digest") {
      options.digest = true;
    } else if (argument == "--until") {
      const std::optional<Stage> until = at + 1 < arguments.size() ? stage_named(arguments[at + 1]) : std::nullopt;
      if (!until) {
        std::fprintf(stderr, "error: --until needs a stage name\n");
        print_usage(stderr);
        return 2;
      }
      options.until = *until;
      ++at;
    } else if (argument.starts_with("-")) {
      std::fprintf(stderr, "error: unknown option %s\n", arguments[at]);
      print_usage(stderr);
      return 2;
    } else {
      filters.emplace_back(argument);
    }
  }

  auto cases = selected(bench_cases(), filters);
  if (!cases) {
    std::fprintf(stderr, "error: no case matches %s (see --list)\n", cases.error().c_str());
    return 2;
  }
  if (list) {
    for (const BenchCase& bench_case : *cases) {
      std::printf("%-20s %s\n", bench_case.name.c_str(), bench_case.summary.c_str());
    }
    return 0;
  }

  std::printf(
      "# time_s: wall time of the stage; added_MiB: VmHWM after the stage minus VmRSS before it; "
      "peak_MiB: VmHWM after the stage (the high-water mark is reset before each stage)\n");
  bool peaks_reset = true;
  try {
    for (const BenchCase& bench_case : *cases) {
      if (!run_case(bench_case, options)) peaks_reset = false;
      std::fflush(stdout);
    }
  } catch (const pavo_support::InvariantViolation& broken) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", broken.what());
    return 1;
  }
  if (!peaks_reset) {
    std::printf("# warning: /proc/self/clear_refs refused the reset; peaks are the process's since its start\n");
  }
  return 0;
}

}  // namespace

}  // namespace pavo_bench

int main(int argc, char** argv) {
  return pavo_bench::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
