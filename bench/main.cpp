// pavo_codegen_bench: compiles the benchmark's graphs (cases.hpp) through
// every stage it can, in pipeline order (building the graph, then the stages
// of the pipeline driver, pavo_pipeline/pipeline_driver.hpp, which runs each
// one measured through CaseRun), and prints per stage the wall time
// and the memory the stage added; with --digest also a 64-bit FNV-1a digest
// of the stage's result (or error) in structural text, so that a change meant
// to keep results can be shown to keep them.
//
// Memory: before each stage the process's high-water mark is reset (writing
// "5" to /proc/self/clear_refs sets VmHWM to the current VmRSS); after it,
// VmHWM is read. "added" is that mark minus VmRSS before the stage, "peak" the
// mark itself. Freed heap is returned to the system before each stage, so
// that what earlier stages (or digests) freed does not hide what a stage adds.
// "kept" is VmRSS after the stage, with freed heap returned again, minus VmRSS
// before it: the size of what the stage returns, as the process holds it.
// Digests are computed outside the timed and measured region.
//
// A stage runs when the results it reads exist: a failed kernel build plan
// stops tile-program lowering and emission, not exchange lowering. Graph
// errors are results: the program exits 0 whatever the graphs do, 2 on a
// command-line error and 1 when a streamed digest disagrees with its text's
// (digest.hpp).

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "digest.hpp"
#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/kernel/kernel.hpp"
#include "pavo_codegen/mid/mid.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_pipeline/pipeline_driver.hpp"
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

// The pipeline driver's stages are the benchmark's after the graph, in the
// same order.
constexpr Stage bench_stage(pavo_pipeline::Stage stage) {
  return static_cast<Stage>(static_cast<std::size_t>(stage) + 1);
}
constexpr pavo_pipeline::Stage driver_stage(Stage stage) {
  return static_cast<pavo_pipeline::Stage>(static_cast<std::size_t>(stage) - 1);
}
static_assert(bench_stage(pavo_pipeline::Stage::Planning) == Stage::Plan);
static_assert(bench_stage(pavo_pipeline::Stage::KernelBuildPlan) == Stage::Kernels);
static_assert(bench_stage(pavo_pipeline::Stage::ExchangeLowering) == Stage::Exchange);
static_assert(bench_stage(pavo_pipeline::Stage::Emission) == Stage::Emit);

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
  std::int64_t kept_kib = 0;
};

struct Options {
  bool digest = false;
  Stage until = Stage::Emit;
};

// A stage's figures, and the text of an exception it threw ("exception:
// WHAT"), if it threw one.
struct Measured {
  Figures figures;
  std::optional<std::string> thrown;
};

// Runs each stage measured and prints its line as it finishes: the figures,
// then, when digests are on, the digest of its result or of its error, then
// the error. The pipeline driver's stages come through `stage`.
class CaseRun final : public pavo_pipeline::StageObserver {
 public:
  explicit CaseRun(const Options& options) : options_(options) {}

  [[nodiscard]] bool wanted(Stage stage) const { return stage <= options_.until; }
  [[nodiscard]] const std::optional<Stage>& stopped() const { return stopped_; }
  [[nodiscard]] bool peak_reset_failed() const { return peak_reset_failed_; }

  // The graph stage: builds the case's graph.
  std::optional<BenchGraph> graph(const BenchCase& bench_case) {
    std::optional<BenchGraph> built;
    const Measured measured = measure([&] { built.emplace(bench_case.build()); });
    if (built) {
      print_result(Stage::Graph, measured, [&] { return digest_of(built->graph); });
    } else {
      print_failure(Stage::Graph, measured, *measured.thrown, *measured.thrown);
    }
    return built;
  }

  void stage(pavo_pipeline::Stage stage, const std::function<void()>& run,
             const pavo_pipeline::PipelineResults& results) override {
    const Measured measured = measure(run);
    pavo_pipeline::visit_outcome(results, stage, [&](const auto& outcome) {
      if (!outcome) {
        print_failure(bench_stage(stage), measured, *measured.thrown, *measured.thrown);
      } else if (!*outcome) {
        print_failure(bench_stage(stage), measured, pavo_support::display_text(outcome->error()),
                      pavo_support::debug_text(outcome->error()));
      } else {
        print_result(bench_stage(stage), measured, [&] { return stage_digest(**outcome); });
      }
    });
  }

  // A stage that cannot run because a result it reads is missing.
  void skipped(Stage stage, std::string_view missing) {
    if (!wanted(stage)) return;
    std::printf("%-14s skipped: no %.*s\n", std::string(stage_name(stage)).c_str(), static_cast<int>(missing.size()),
                missing.data());
  }

 private:
  // Runs `run` with the high-water mark reset before it; an exception it
  // throws becomes `thrown`.
  template <typename Run>
  Measured measure(const Run& run) {
    malloc_trim(0);
    const std::uint64_t rss_before = status_kib("VmRSS");
    if (!reset_high_water_mark()) peak_reset_failed_ = true;
    const auto start = std::chrono::steady_clock::now();
    Measured measured;
    try {
      run();
    } catch (const std::exception& thrown) {
      measured.thrown = std::string("exception: ") + thrown.what();
    }
    measured.figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.figures.peak_kib = status_kib("VmHWM");
    measured.figures.added_kib =
        static_cast<std::int64_t>(measured.figures.peak_kib) - static_cast<std::int64_t>(rss_before);
    malloc_trim(0);
    measured.figures.kept_kib =
        static_cast<std::int64_t>(status_kib("VmRSS")) - static_cast<std::int64_t>(rss_before);
    return measured;
  }

  // Emission's digest is that of tile 0's code, the one tile emitted.
  static std::uint64_t stage_digest(const std::vector<pc::GeneratedProgram>& emitted) {
    return digest_of(emitted.front());
  }
  template <typename Value>
  static std::uint64_t stage_digest(const Value& value) {
    return digest_of(value);
  }

  template <typename Digest>
  void print_result(Stage stage, const Measured& measured, const Digest& digest) {
    print_figures(stage, measured.figures);
    if (options_.digest) std::printf("  %016llx", static_cast<unsigned long long>(digest()));
    std::printf("\n");
    std::fflush(stdout);
  }

  void print_failure(Stage stage, const Measured& measured, const std::string& display, const std::string& debug) {
    print_figures(stage, measured.figures);
    if (options_.digest) {
      Fnv1a error_digest;
      error_digest.add(debug);
      std::printf("  %016llx", static_cast<unsigned long long>(error_digest.value()));
    }
    std::printf("  error: %s\n", display.c_str());
    if (debug != display) std::printf("    debug: %s\n", debug.c_str());
    if (!stopped_) stopped_ = stage;
    std::fflush(stdout);
  }

  void print_figures(Stage stage, const Figures& figures) const {
    std::printf("%-14s %9.3f %10.1f %9.1f %9.1f", std::string(stage_name(stage)).c_str(), figures.seconds,
                static_cast<double>(figures.added_kib) / 1024.0, static_cast<double>(figures.peak_kib) / 1024.0,
                static_cast<double>(figures.kept_kib) / 1024.0);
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

// Routines the runtime gained after the benchmark's first digests; see
// symbol_table.
constexpr std::array<std::string_view, 1> LATER_ROUTINES{pc::COPY_STRIDED_U64_SYMBOL};

// Every symbol the build plan retains and every runtime routine, at distinct
// addresses: in name order, except that the routines of LATER_ROUTINES follow
// all others in their own order. A routine the runtime gains joins that list,
// so that adding it moves no other symbol and the code of a case that never
// calls it keeps its digest.
pc::SymbolTable symbol_table(const pc::kernel::KernelBuildPlan& kernels) {
  std::set<std::string, std::less<>> names;
  for (const std::string_view routine : pc::RUNTIME_ROUTINES) {
    if (std::ranges::find(LATER_ROUTINES, routine) == LATER_ROUTINES.end()) names.emplace(routine);
  }
  for (const std::string_view symbol : kernels.retained_symbols()) names.emplace(symbol);
  pc::SymbolTable table;
  std::uint32_t address = SYMBOL_BASE;
  const auto add = [&](std::string_view name) {
    if (table.emplace(std::string(name), address).second) address += SYMBOL_STRIDE;
  };
  for (const std::string& name : names) add(name);
  for (const std::string_view routine : LATER_ROUTINES) add(routine);
  return table;
}

// Compiles one case: its graph, then the pipeline driver's stages up to
// --until, tile programs for every tile and emission for tile 0.
void compile(CaseRun& run, const BenchCase& bench_case, const Options& options) {
  const std::optional<BenchGraph> built = run.graph(bench_case);
  if (!built || !run.wanted(Stage::Plan)) return;

  pavo_pipeline::PipelineOptions pipeline;
  pipeline.last = driver_stage(options.until);
  pipeline.exchange_code_base = EXCHANGE_CODE_BASE;
  pipeline.emitted_tiles = [](std::uint16_t) { return std::vector<std::uint16_t>{0}; };
  pipeline.symbols = symbol_table;
  pipeline.code.code_address = CODE_ADDRESS;
  const pavo_pipeline::PipelineResults results =
      pavo_pipeline::run_pipeline(built->graph, configuration(*built), pipeline, run);

  const auto succeeded = [](const auto& outcome) { return outcome && outcome->has_value(); };
  if (succeeded(results.placement) && !(succeeded(results.kernels) && succeeded(results.phases))) {
    run.skipped(Stage::TilePrograms, succeeded(results.kernels) ? "exchange phases" : "kernel build plan");
    run.skipped(Stage::Emit, "tile programs");
  }
}

// Prints one case's header, stages and where it stopped; false when the
// high-water mark could not be reset.
bool run_case(const BenchCase& bench_case, const Options& options) {
  std::printf("case %s: %s\n", bench_case.name.c_str(), bench_case.summary.c_str());
  std::printf("%-14s %9s %10s %9s %9s%s\n", "stage", "time_s", "added_MiB", "peak_MiB", "kept_MiB",
              options.digest ? "  digest" : "");
  CaseRun run(options);
  compile(run, bench_case, options);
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
      "peak_MiB: VmHWM after the stage (the high-water mark is reset before each stage); "
      "kept_MiB: VmRSS after the stage, freed heap returned, minus VmRSS before it: what the stage's result "
      "holds\n");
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
