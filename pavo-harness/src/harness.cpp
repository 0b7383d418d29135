/*
 * Runs the self-check scenarios in a table and reports on them. parse_options turns the arguments
 * into Options, selected filters the table, and should_run decides which chosen scenarios actually
 * execute. run_harness starts up to the thread limit of workers, each running run_one, which
 * points the thread-local capture at its own stream, judges the outcome against the scenario's
 * flags, and records it in its Run under the shared mutex. The main thread waits on the condition
 * variable, joins finished workers, prints each one's line as it finds it, warns once about long
 * runs, and ends with the failure details and a summary.
 */
#include "pavo_support/harness.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace pavo_support {

namespace {

// Set by run_one for the life of a worker's scenario; while it is null, scenario_output writes to
// std::cout, so a scenario called outside the harness still prints.
thread_local std::ostream* current_capture = nullptr;

constexpr std::string_view kUsage =
    "usage: pavo_codegen_selfcheck [FILTER...] [--exact] [--skip PATTERN]... "
    "[--ignored|--include-ignored] [--threads N] [--list] [-h|--help]\n"
    "  FILTER             run scenarios whose name contains any filter (all when none)\n"
    "  --exact            filters must match whole names\n"
    "  --skip PATTERN     drop scenarios whose name contains PATTERN (repeatable)\n"
    "  --ignored          select only the scenarios marked ignored, and run them\n"
    "  --include-ignored  run the scenarios marked ignored as well\n"
    "  --threads N        run at most N scenarios at once (default: $PAVO_SELFCHECK_THREADS,\n"
    "                     else the number of processors)\n"
    "  --list             print the selected scenario names, one per line, and exit\n"
    "  -h, --help         print this message\n"
    "Scenarios marked ignored are selected and reported as ignored without running,\n"
    "unless --ignored or --include-ignored asks for them.\n"
    "An option's value may also follow an equals sign: --threads=N, --skip=PATTERN.\n";

// What happens to the scenarios marked ignored.
enum class IgnoredScenarios {
  Report,   // selected and reported as ignored, not run
  RunOnly,  // the only ones selected, and run
  RunToo,   // run like the others
};

struct Options {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  IgnoredScenarios ignored = IgnoredScenarios::Report;
  std::optional<std::size_t> threads;
};

// The whole text must be decimal digits: "12" gives 12, while "4x" stops early (ptr != end), and "
// 4", "+4" and "0" are refused, so a count is always at least 1.
std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value == 0) return std::nullopt;
  return value;
}

// Parses the command line; on rejection returns the reason. A value follows
// its option as the next argument or after an equals sign (--threads=4).
// Every other argument that starts with '-' is an unknown option: no scenario
// name starts with one, so it would only select nothing.
std::variant<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with('-')) {
      options.filters.push_back(argument);
      continue;
    }
    // Only long options are split at '=': "--threads=4" gives option "--threads" and value "4",
    // while "-h=1" stays whole and falls through to an unknown option. An inline value may be
    // empty, as in "--skip=".
    const std::size_t equals = argument.starts_with("--") ? argument.find('=') : std::string_view::npos;
    const std::string_view option = argument.substr(0, equals);
    std::optional<std::string_view> inline_value;
    if (equals != std::string_view::npos) inline_value = argument.substr(equals + 1);

    if (option == "--skip" || option == "--threads") {
      if (!inline_value && i + 1 >= arguments.size()) return std::string(option) + " needs a value";
      // The next argument is taken as the value even if it starts with '-', so "--skip --exact"
      // skips names containing "--exact".
      const std::string_view value = inline_value ? *inline_value : arguments[++i];
      if (option == "--skip") {
        options.skips.push_back(value);
      } else {
        // A later --threads replaces an earlier one.
        options.threads = parse_thread_count(value);
        if (!options.threads) return "invalid thread count '" + std::string(value) + "'";
      }
    } else if (option == "--exact" || option == "--list" || option == "--help" || option == "-h" ||
               option == "--ignored" || option == "--include-ignored") {
      if (inline_value) return std::string(option) + " takes no value";
      if (option == "--exact") {
        options.exact = true;
      } else if (option == "--list") {
        options.list = true;
      } else if (option == "--ignored" || option == "--include-ignored") {
        const auto mode = option == "--ignored" ? IgnoredScenarios::RunOnly : IgnoredScenarios::RunToo;
        // Repeating the same flag is accepted; only mixing the two modes is refused.
        if (options.ignored != IgnoredScenarios::Report && options.ignored != mode) {
          return "--ignored and --include-ignored exclude each other";
        }
        options.ignored = mode;
      } else {
        options.help = true;
      }
    } else {
      return "unknown option '" + std::string(argument) + "'";
    }
  }
  return options;
}

// The order matters: in RunOnly mode, a scenario that is not ignored is dropped first, then any
// skip match drops a scenario even when a filter would select it. With no filters, everything left
// is selected. An empty skip pattern is found in every name.
bool selected(const Options& options, const Scenario& scenario) {
  if (options.ignored == IgnoredScenarios::RunOnly && !scenario.flags.ignored) return false;
  const std::string_view name = scenario.name;
  for (const auto skip : options.skips) {
    if (name.find(skip) != std::string_view::npos) return false;
  }
  if (options.filters.empty()) return true;
  return std::any_of(options.filters.begin(), options.filters.end(), [&](std::string_view filter) {
    return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
  });
}

// In RunOnly mode, selected has already kept only ignored scenarios, so this reports only whether
// an ignored scenario runs, and it runs in either non-Report mode.
bool should_run(const Options& options, const Scenario& scenario) {
  return !scenario.flags.ignored || options.ignored != IgnoredScenarios::Report;
}

void name_current_thread(std::string_view name) {
  // Linux limits thread names to 15 bytes plus the terminator.
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

// Whole seconds read as seconds: 60000 ms gives "60 seconds" and 1500 ms gives "1500
// milliseconds".
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " milliseconds";
}

// A scenario's outcome against what its flags expect: whether it passed, and
// the message reported when it did not.
struct Verdict {
  bool passed = false;
  std::string message;
};

// With should_fail and expected_failure "bad index", a failure reading "bad index 7" passes,
// "overflow" fails with both texts, and a normal return fails.
Verdict judge(const ScenarioFlags& flags, std::optional<std::string> failure) {
  if (!flags.should_fail) {
    if (!failure) return {true, {}};
    return {false, std::move(*failure)};
  }
  if (!failure) {
    std::string message = "scenario returned normally but was expected to fail";
    if (flags.expected_failure) message += " with a message containing \"" + std::string(*flags.expected_failure) + '"';
    return {false, std::move(message)};
  }
  if (flags.expected_failure && failure->find(*flags.expected_failure) == std::string::npos) {
    return {false, "scenario failed as expected, but its message does not contain \"" +
                       std::string(*flags.expected_failure) + "\":\n" + *failure};
  }
  return {true, {}};
}

// The worker writes finished, passed, message and output under the mutex. Only the main thread
// touches started and reported_long. A joinable thread marks a run that was launched and not yet
// joined.
struct Run {
  const Scenario* scenario = nullptr;
  std::thread thread;
  std::chrono::steady_clock::time_point started;
  bool finished = false;
  bool reported_long = false;
  bool passed = false;
  std::string message;
  std::string output;
};

// ScenarioFailure derives from std::runtime_error, so failed expectations land in the first catch
// with their message from what().
void run_one(Run& run, std::mutex& mutex, std::condition_variable& done) {
  name_current_thread(run.scenario->name);
  std::ostringstream capture;
  current_capture = &capture;
  std::optional<std::string> failure;
  try {
    run.scenario->entry();
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "scenario ended with an unknown exception";
  }
  // Cleared before the capture stream is destroyed at the end of this function, so scenario_output
  // on this thread never refers to it afterwards.
  current_capture = nullptr;
  Verdict verdict = judge(run.scenario->flags, std::move(failure));
  {
    const std::lock_guard lock(mutex);
    run.passed = verdict.passed;
    run.message = std::move(verdict.message);
    run.output = capture.str();
    run.finished = true;
  }
  // Called after the lock_guard's scope ends, so the woken main thread can take the mutex at once.
  done.notify_all();
}

}  // namespace

std::ostream& scenario_output() { return current_capture != nullptr ? *current_capture : std::cout; }

void fail_scenario(std::string message) { throw ScenarioFailure(std::move(message)); }

int run_harness(std::span<const Scenario* const> table, std::span<const std::string_view> arguments,
                const HarnessSettings& settings) {
  std::ostream& out = settings.out != nullptr ? *settings.out : std::cout;
  std::ostream& err = settings.err != nullptr ? *settings.err : std::cerr;

  auto parsed = parse_options(arguments);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    err << "error: " << *reason << '\n' << kUsage;
    return kHarnessFailureStatus;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    out << kUsage;
    return 0;
  }

  // The command line wins over the environment, and the environment over the processor count.
  // hardware_concurrency may return 0, hence the floor of 1.
  std::size_t threads = 0;
  if (options.threads) {
    threads = *options.threads;
  } else if (settings.threads_environment && !settings.threads_environment->empty()) {
    // An empty override counts as unset.
    const auto value = parse_thread_count(*settings.threads_environment);
    if (!value) {
      err << "error: invalid " << kThreadsEnvironmentVariable << " value '"
          << *settings.threads_environment << "'\n"
          << kUsage;
      return kHarnessFailureStatus;
    }
    threads = *value;
  } else {
    threads = std::max(1U, std::thread::hardware_concurrency());
  }

  std::vector<const Scenario*> chosen;
  for (const Scenario* scenario : table) {
    if (selected(options, *scenario)) chosen.push_back(scenario);
  }
  // Listing returns before anything is launched or reported, and ignored scenarios are listed like
  // the rest.
  if (options.list) {
    // Bare names, one per line, each fit to be passed back with --exact.
    for (const Scenario* scenario : chosen) out << scenario->name << '\n';
    return 0;
  }

  out << "running " << chosen.size() << (chosen.size() == 1 ? " scenario" : " scenarios") << '\n';
  std::deque<Run> runs;  // stable addresses for the workers
  for (const Scenario* scenario : chosen) runs.push_back(Run{scenario, {}, {}, false, false, false, {}, {}});

  std::mutex mutex;
  std::condition_variable done;
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t reported = 0;
  std::vector<const Run*> failures;
  std::size_t passed = 0;
  std::size_t ignored = 0;

  // The main thread holds the mutex except while waiting and joining, so its reads of finished,
  // passed, message and output see what a worker stored under the same mutex.
  std::unique_lock lock(mutex);
  while (reported < runs.size()) {
    // Fills every free worker slot. Ignored scenarios are reported here and take no slot, so the
    // loop moves on to the next one.
    while (running < threads && next < runs.size()) {
      Run& run = runs[next++];
      if (!should_run(options, *run.scenario)) {
        // Reported in its turn, without taking a worker.
        out << "scenario " << run.scenario->name << " ... ignored";
        if (run.scenario->flags.ignore_message) out << ", " << *run.scenario->flags.ignore_message;
        out << '\n';
        ++ignored;
        ++reported;
        continue;
      }
      run.started = std::chrono::steady_clock::now();
      run.thread = std::thread(run_one, std::ref(run), std::ref(mutex), std::ref(done));
      ++running;
    }
    if (running == 0) break;  // all reported: whatever was left to launch was ignored
    // The wait is capped at 500 ms, so long-running checks happen even when no worker finishes. A
    // spurious or early wake-up is harmless because the scan below rechecks each run.
    done.wait_for(lock, std::min<std::chrono::milliseconds>(settings.long_running_threshold,
                                                            std::chrono::milliseconds(500)));
    const auto now = std::chrono::steady_clock::now();
    // Only indices below next were launched or reported. Ignored runs and runs already joined are
    // not joinable and are skipped.
    for (std::size_t i = 0; i < next; ++i) {
      Run& run = runs[i];
      if (!run.thread.joinable()) continue;
      if (run.finished) {
        // Unlocked during join so other workers that finish meanwhile can take the mutex to record
        // their results.
        lock.unlock();
        run.thread.join();
        lock.lock();
        --running;
        ++reported;
        out << "scenario " << run.scenario->name << " ... " << (run.passed ? "ok" : "FAILED") << '\n';
        if (run.passed) {
          ++passed;
        } else {
          failures.push_back(&run);
        }
      } else if (!run.reported_long && now - run.started > settings.long_running_threshold) {
        run.reported_long = true;
        out << "scenario " << run.scenario->name << " has been running for over "
            << describe_duration(settings.long_running_threshold) << '\n';
      }
    }
    out.flush();
  }

  // Failures appear in the order they were reported, which follows completion as found by the
  // scans, not table order.
  if (!failures.empty()) {
    out << "\nfailures:\n";
    for (const Run* run : failures) {
      out << "\n---- " << run->scenario->name << " (" << run->scenario->file << ':' << run->scenario->line
          << ") ----\n"
          << run->message << '\n';
      if (!run->output.empty()) out << "captured output:\n" << run->output;
      // Adds a closing newline if the captured output lacks one, so the next block starts on a
      // line of its own.
      if (!run->output.empty() && run->output.back() != '\n') out << '\n';
    }
    out << '\n';
  }
  out << "scenarios: " << passed << " passed, " << failures.size() << " failed";
  if (ignored > 0) out << ", " << ignored << " ignored";
  out << std::endl;
  // Ignored scenarios never affect the status; only a failure gives 101.
  return failures.empty() ? 0 : kHarnessFailureStatus;
}

// argv[0] is skipped, and the argument views point into argv. The environment variable is read
// once; when it is unset, threads_environment stays empty.
int run_harness_main(std::span<const Scenario* const> table, int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  HarnessSettings settings;
  if (const char* value = std::getenv(std::string(kThreadsEnvironmentVariable).c_str())) {
    settings.threads_environment = value;
  }
  return run_harness(table, arguments, settings);
}

}  // namespace pavo_support
