#pragma once
// The scenario harness: selects scenarios from a table by name filters and
// options, runs each selected one on a worker thread of its own named after
// it, captures its output, and reports one line per scenario and a summary.
//
// Command line: [FILTER...] [--exact] [--skip PATTERN]...
//               [--ignored|--include-ignored] [--threads N] [--list] [-h|--help]
// A value may also follow its option after '=' (--threads=4). Any other
// argument starting with '-' is refused. --list prints the selected names,
// one per line. An empty thread-count override counts as unset.
//
// A scenario marked ignored is selected and listed like the others but not
// run: its line reads `scenario NAME ... ignored` (`, MESSAGE` appended when
// it has one) and the summary adds `, I ignored` when I is not zero.
// --ignored selects only the ignored scenarios and runs them; --include-ignored
// runs them together with the rest. A scenario marked to fail passes when it
// fails (with its expected text in the message, if it has one) and fails when
// it returns.
//
// Exit status: 0 when every selected scenario passes or is ignored (also when
// none is selected); 101 when one fails or the command line is rejected.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pavo_support/scenario.hpp"

namespace pavo_support {

inline constexpr int kHarnessFailureStatus = 101;
inline constexpr std::string_view kThreadsEnvironmentVariable = "PAVO_SELFCHECK_THREADS";

struct HarnessSettings {
  std::ostream* out = nullptr;  // report; standard output when null
  std::ostream* err = nullptr;  // usage messages; standard error when null
  // Value of the thread-count environment override, if set.
  std::optional<std::string> threads_environment;
  // How long a scenario may run before it is reported as running long.
  std::chrono::milliseconds long_running_threshold{std::chrono::seconds(60)};
};

// Runs the harness over `table` with the command-line arguments (program name
// excluded) and returns the exit status.
[[nodiscard]] int run_harness(std::span<const Scenario* const> table,
                              std::span<const std::string_view> arguments,
                              const HarnessSettings& settings = {});

// Process entry: reads argv and the environment override, runs the harness
// and returns the exit status for main.
[[nodiscard]] int run_harness_main(std::span<const Scenario* const> table, int argc,
                                   const char* const* argv);

}  // namespace pavo_support
