// The scenario runner's command line, as its users type it: option forms,
// refused arguments, the listing fed back to --exact, the thread override;
// scenarios marked ignored or expected to fail, and the descriptors' source
// positions.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/scenario_source_fixtures.hpp"
#include "pavo_support/harness.hpp"
#include "pavo_support/scenario.hpp"

#ifndef PAVO_PROJECT_DIR
#error "PAVO_PROJECT_DIR must name the project's root folder"
#endif

namespace {

using namespace pavo_support;

// Returning normally is what the harness reports as "ok".
void passing() {}
// The message given to fail is what a failure report carries; the delta scenarios below compare
// their expected text against messages like this one.
void failing() { fail("broken on purpose"); }

// Filters match parts of these names, so "alpha" selects the first two descriptors and "beta" only
// the third.
const Scenario kPass{"alpha::tests::passes", "a.cpp", 1, 1, 1, &passing};
const Scenario kFail{"alpha::tests::fails", "a.cpp", 2, 1, 1, &failing};
const Scenario kOther{"beta::tests::passes_too", "b.cpp", 3, 1, 1, &passing};
// Every listing expected in HarnessCommandLine comes from this table, and
// ListedNamesSelectThemselvesExactly checks its line count against this table's size, so a new
// entry here changes both.
const Scenario* const kTable[] = {&kFail, &kPass, &kOther};

// Flagged scenarios, declared as a module declares its own. The ignored one
// with a reason fails whenever it runs, so a run that should skip it shows it.
PAVO_FLAGGED_SCENARIO("gamma", ignored_quietly, .ignored = true) {}
// This body fails whenever it runs, so a plain run must report it as "ignored, needs a device",
// while --ignored and --include-ignored report it as FAILED with this message.
PAVO_FLAGGED_SCENARIO("gamma", ignored_with_reason, .ignored = true, .ignore_message = "needs a device") {
  fail("ran although ignored");
}
// With should_fail, a failure counts as a pass, so this is reported "ok".
PAVO_FLAGGED_SCENARIO("delta", fails_as_expected, .should_fail = true) { fail("broken on purpose"); }
// The failure passes only if its message contains the expected_failure text, which "broken on
// purpose" does.
PAVO_FLAGGED_SCENARIO("delta", fails_with_expected_text, .should_fail = true, .expected_failure = "on purpose") {
  fail("broken on purpose");
}
// The message lacks "on purpose", so this fails even though it was expected to fail; the report
// quotes the expected text and the actual message.
PAVO_FLAGGED_SCENARIO("delta", fails_with_other_text, .should_fail = true, .expected_failure = "on purpose") {
  fail("broken by accident");
}
// Returning normally while a failure is expected is itself a failure.
PAVO_FLAGGED_SCENARIO("delta", returns_despite_expected_failure, .should_fail = true) {}
// Throwing a non-standard value still passes here, because the harness's message for an unknown
// exception contains "unknown exception".
PAVO_FLAGGED_SCENARIO("delta", throws_something_else, .should_fail = true, .expected_failure = "unknown exception") {
  throw 7;
}
// The empty module makes the registered name just "tests::declared_plainly". This scenario is in
// no table, so only its descriptor fields are checked.
PAVO_SCENARIO("", declared_plainly) {}

// With all eight selected, kPass and fails_as_expected, fails_with_expected_text and
// throws_something_else pass (4), fails_with_other_text and returns_despite_expected_failure fail
// (2), and the two gamma ones are ignored (2). That gives the summary the last HarnessFlags case
// expects.
const Scenario* const kFlaggedTable[] = {
    &kPass,
    &fails_as_expected_scenario,
    &fails_with_expected_text_scenario,
    &fails_with_other_text_scenario,
    &returns_despite_expected_failure_scenario,
    &throws_something_else_scenario,
    &ignored_quietly_scenario,
    &ignored_with_reason_scenario,
};

// One harness run as its caller sees it: the exit status and everything written to each stream.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each call gets fresh string streams, so nothing reaches the console and no run sees another's
// output. The environment argument is the thread override; leaving it empty means no override at
// all, whereas an empty string is a set but empty override.
Outcome run(const std::vector<std::string_view>& arguments, std::optional<std::string> environment = {},
            std::span<const Scenario* const> table = kTable) {
  std::ostringstream out;
  std::ostringstream err;
  HarnessSettings settings;
  settings.out = &out;
  settings.err = &err;
  settings.threads_environment = std::move(environment);
  const int status = run_harness(table, arguments, settings);
  return {status, out.str(), err.str()};
}

// An empty part always matches, because find of an empty string returns 0; this is what lets
// HarnessFlags leave mentions empty.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Table-driven: each row gives the arguments, an optional thread override, the expected status,
// and what standard output must hold. Every run uses kTable.
TEST(HarnessCommandLine, Cases) {
  // Rows are told apart by comparing out with this text, so no row can expect the literal output
  // "refused".
  constexpr std::string_view kRefused = "refused";  // usage on standard error, nothing on standard output
  const struct Case {
    const char* name;
    std::vector<std::string_view> arguments;
    std::optional<std::string> environment;
    int status;
    // The whole standard output, or kRefused; a value ending in "..." is a prefix.
    std::string_view out;
  } cases[] = {
      {"--list prints bare names", {"--list"}, {}, 0, "alpha::tests::fails\nalpha::tests::passes\nbeta::tests::passes_too\n"},
      {"--threads=N like --threads N", {"--threads=1", "--list", "alpha"}, {}, 0,
       "alpha::tests::fails\nalpha::tests::passes\n"},
      {"--threads N", {"--threads", "2", "--exact", "alpha::tests::passes"}, {}, 0,
       "running 1 scenario\nscenario alpha::tests::passes ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"--skip=PATTERN like --skip PATTERN", {"--skip=fails", "alpha"}, {}, 0,
       "running 1 scenario\nscenario alpha::tests::passes ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"a selection matching nothing runs nothing", {"--threads=3", "nothing"}, {}, 0,
       "running 0 scenarios\nscenarios: 0 passed, 0 failed\n"},
      {"a failure is status 101", {"--exact", "alpha::tests::fails"}, {}, 101, "running 1 scenario\n..."},
      {"a short option that does not exist", {"-v"}, {}, 101, kRefused},
      {"a lone dash", {"-"}, {}, 101, kRefused},
      {"an unknown option among filters", {"alpha", "-x", "beta"}, {}, 101, kRefused},
      {"an unknown long option", {"--bogus"}, {}, 101, kRefused},
      {"an unknown long option with a value", {"--bogus=1"}, {}, 101, kRefused},
      {"an option that takes no value", {"--list=yes"}, {}, 101, kRefused},
      {"--threads= without a value", {"--threads="}, {}, 101, kRefused},
      {"--threads=0", {"--threads=0"}, {}, 101, kRefused},
      {"--threads=x", {"--threads=x"}, {}, 101, kRefused},
      {"--threads without a value", {"--threads"}, {}, 101, kRefused},
      {"-h is help", {"-h"}, {}, 0, "usage: ..."},
      {"--help is help", {"--help"}, {}, 0, "usage: ..."},
      {"an empty thread override counts as unset", {"--list", "beta"}, "", 0, "beta::tests::passes_too\n"},
      {"an empty thread override still runs", {"beta"}, "", 0,
       "running 1 scenario\nscenario beta::tests::passes_too ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"a bad thread override", {"beta"}, "many", 101, kRefused},
      {"--threads wins over a bad override", {"--threads=2", "beta"}, "many", 0, "running 1 scenario\n..."},
  };
  // SCOPED_TRACE puts the row's name on any failed expectation inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.arguments, c.environment);
    EXPECT_EQ(outcome.status, c.status);
    // A refused command line must print usage on standard error, print nothing on standard output,
    // and end with status 101.
    if (c.out == kRefused) {
      EXPECT_TRUE(outcome.out.empty()) << outcome.out;
      EXPECT_TRUE(contains(outcome.err, "usage:")) << outcome.err;
    } else if (c.out.ends_with("...")) {
      // The three dots are cut off and the rest is treated as a prefix; for example, "usage: ..."
      // only requires the output to start with "usage: ".
      EXPECT_TRUE(outcome.out.starts_with(c.out.substr(0, c.out.size() - 3))) << outcome.out;
      EXPECT_TRUE(outcome.err.empty()) << outcome.err;
    } else {
      EXPECT_EQ(outcome.out, c.out);
      // Standard error stays empty for every accepted command line, including runs that fail with
      // status 101.
      EXPECT_TRUE(outcome.err.empty()) << outcome.err;
    }
  }
}

// Help goes to standard output with status 0, names both spellings of help and the --threads N
// form, and is the same text whichever spelling asks for it.
TEST(HarnessCommandLine, HelpNamesBothSpellings) {
  const Outcome help = run({"--help"});
  EXPECT_TRUE(contains(help.out, "-h, --help")) << help.out;
  EXPECT_TRUE(contains(help.out, "--threads N")) << help.out;
  EXPECT_EQ(run({"-h"}).out, help.out);
}

// Round trip: each name printed by --list, passed back with --exact, must select exactly itself;
// with kTable that is 3 names and 3 runs.
TEST(HarnessCommandLine, ListedNamesSelectThemselvesExactly) {
  const Outcome listed = run({"--list"});
  std::istringstream lines(listed.out);
  std::size_t count = 0;
  for (std::string name; std::getline(lines, name); ++count) {
    // Putting --list after the filter shows that options may follow filter arguments.
    EXPECT_EQ(run({"--exact", name, "--list"}).out, name + "\n");
  }
  // Counting the lines catches a listing that drops names, which the loop alone would pass.
  EXPECT_EQ(count, std::size(kTable));
}

// Same scheme as HarnessCommandLine.Cases, but against kFlaggedTable and never with a thread
// override.
TEST(HarnessFlags, Cases) {
  constexpr std::string_view kRefused = "refused";  // usage on standard error, nothing on standard output
  const struct Case {
    const char* name;
    std::vector<std::string_view> arguments;
    // Refused rows leave mentions unchecked, since standard output must be empty for them.
    int status;
    // The whole standard output, or kRefused; a value ending in "..." is a prefix.
    std::string_view out;
    // Text that must appear somewhere in the output, if not empty.
    std::string_view mentions = {};
  } cases[] = {
      {"ignored scenarios are reported in their turn, not run",
       {"--threads=1", "alpha", "gamma"},
       0,
       "running 3 scenarios\nscenario alpha::tests::passes ... ok\n"
       "scenario gamma::tests::ignored_quietly ... ignored\n"
       "scenario gamma::tests::ignored_with_reason ... ignored, needs a device\n"
       "scenarios: 1 passed, 0 failed, 2 ignored\n"},
      {"--list lists ignored scenarios as usual",
       {"--list", "gamma"},
       0,
       "gamma::tests::ignored_quietly\ngamma::tests::ignored_with_reason\n"},
      {"--ignored runs only the ignored ones",
       {"--ignored", "--threads=1"},
       101,
       "running 2 scenarios\nscenario gamma::tests::ignored_quietly ... ok\n"
       "scenario gamma::tests::ignored_with_reason ... FAILED\n...",
       "ran although ignored"},
      {"--ignored selects only the ignored ones for --list",
       {"--list", "--ignored"},
       0,
       "gamma::tests::ignored_quietly\ngamma::tests::ignored_with_reason\n"},
      {"--ignored with no ignored scenario selected runs nothing",
       {"--ignored", "alpha"},
       0,
       "running 0 scenarios\nscenarios: 0 passed, 0 failed\n"},
      {"--include-ignored runs them with the rest",
       {"--include-ignored", "--threads=1", "--skip=delta"},
       101,
       "running 3 scenarios\nscenario alpha::tests::passes ... ok\nscenario gamma::tests::ignored_quietly ... ok\n"
       "scenario gamma::tests::ignored_with_reason ... FAILED\n...",
       "\nscenarios: 2 passed, 1 failed\n"},
      {"an ignored scenario run on request counts as run",
       {"--include-ignored", "ignored_quietly"},
       0,
       "running 1 scenario\nscenario gamma::tests::ignored_quietly ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"--ignored and --include-ignored together", {"--ignored", "--include-ignored"}, 101, kRefused},
      {"--ignored takes no value", {"--ignored=yes"}, 101, kRefused},
      {"--include-ignored takes no value", {"--include-ignored=1"}, 101, kRefused},
      {"a scenario expected to fail passes by failing",
       {"--exact", "delta::tests::fails_as_expected"},
       0,
       "running 1 scenario\nscenario delta::tests::fails_as_expected ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"a failure carrying the expected text passes",
       {"--exact", "delta::tests::fails_with_expected_text"},
       0,
       "running 1 scenario\nscenario delta::tests::fails_with_expected_text ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"a failure without the expected text fails",
       {"--exact", "delta::tests::fails_with_other_text"},
       101,
       "running 1 scenario\nscenario delta::tests::fails_with_other_text ... FAILED\n...",
       "does not contain \"on purpose\":\nbroken by accident\n"},
      {"the expected text is looked for in an unknown exception's message too",
       {"--exact", "delta::tests::throws_something_else"},
       0,
       "running 1 scenario\nscenario delta::tests::throws_something_else ... ok\nscenarios: 1 passed, 0 failed\n"},
      {"returning when a failure is expected fails",
       {"--exact", "delta::tests::returns_despite_expected_failure"},
       101,
       "running 1 scenario\nscenario delta::tests::returns_despite_expected_failure ... FAILED\n...",
       "---- delta::tests::returns_despite_expected_failure (tests/harness_test.cpp:"},
      {"every outcome counts in the summary",
       {"--threads=3"},
       101,
       "running 8 scenarios\n...",
       "\nscenarios: 4 passed, 2 failed, 2 ignored\n"},
  };
  // Rows that list several scenarios in order pass --threads=1; the eight-scenario row with three
  // threads checks only a prefix plus the summary through mentions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.arguments, {}, kFlaggedTable);
    EXPECT_EQ(outcome.status, c.status);
    if (c.out == kRefused) {
      EXPECT_TRUE(outcome.out.empty()) << outcome.out;
      EXPECT_TRUE(contains(outcome.err, "usage:")) << outcome.err;
      // Continuing here skips the mentions check and the empty-error check, neither of which
      // applies to a refused command line.
      continue;
    }
    if (c.out.ends_with("...")) {
      EXPECT_TRUE(outcome.out.starts_with(c.out.substr(0, c.out.size() - 3))) << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, c.out);
    }
    // Failure details are looked for on standard output, where the harness writes them; standard
    // error must stay empty even for a failing run.
    EXPECT_TRUE(contains(outcome.out, c.mentions)) << outcome.out;
    EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  }
}

TEST(HarnessFlags, ReturningWhenAFailureIsExpectedSaysSo) {
  // "returns_despite" is a filter matching part of one name, so only that scenario runs.
  const Outcome outcome = run({"returns_despite"}, {}, kFlaggedTable);
  EXPECT_TRUE(contains(outcome.out, "scenario returned normally but was expected to fail\n")) << outcome.out;
  const Outcome with_text = run({"--exact", "delta::tests::fails_with_other_text"}, {}, kFlaggedTable);
  // The quoted text is the part of the wrong-message report that does not depend on the expected
  // text itself.
  EXPECT_TRUE(contains(with_text.out, "failed as expected, but its message does not contain")) << with_text.out;
}

// Runs against kTable; the help text does not depend on which scenarios exist.
TEST(HarnessFlags, HelpNamesTheIgnoredOptions) {
  const Outcome help = run({"--help"});
  EXPECT_TRUE(contains(help.out, "[--ignored|--include-ignored]")) << help.out;
  EXPECT_TRUE(contains(help.out, "  --include-ignored  ")) << help.out;
}

// The macros record the flags they are given, plain by default, and the
// registered name, line and columns of the function they declare.
TEST(ScenarioDescriptor, MacrosRecordNamesFlagsAndPositions) {
  // Registered names are the module, then "tests::", then the function's name; an empty module
  // leaves just "tests::" in front.
  EXPECT_EQ(declared_plainly_scenario.name, "tests::declared_plainly");
  EXPECT_EQ(ignored_with_reason_scenario.name, "gamma::tests::ignored_with_reason");
  // The file is recorded relative to the project root, not as an absolute path.
  EXPECT_EQ(declared_plainly_scenario.file, "tests/harness_test.cpp");

  const ScenarioFlags plain = declared_plainly_scenario.flags;
  // A plain declaration leaves every flag false or unset, including both message fields.
  EXPECT_FALSE(plain.ignored || plain.should_fail || plain.ignore_message || plain.expected_failure);
  const ScenarioFlags ignored = ignored_with_reason_scenario.flags;
  // Setting only ignore_message beside ignored leaves the should_fail side untouched, and the
  // reverse holds for expecting below.
  EXPECT_TRUE(ignored.ignored && !ignored.should_fail && !ignored.expected_failure);
  EXPECT_EQ(ignored.ignore_message, "needs a device");
  const ScenarioFlags expecting = fails_with_expected_text_scenario.flags;
  EXPECT_TRUE(expecting.should_fail && !expecting.ignored && !expecting.ignore_message);
  EXPECT_EQ(expecting.expected_failure, "on purpose");

  // Only descriptors made by the macros are checked; the hand-built alpha and beta ones are left
  // out. The fixture helper resolves each recorded file under PAVO_PROJECT_DIR, which is why the
  // file refuses to compile without it.
  for (const Scenario* scenario : {&declared_plainly_scenario, &ignored_quietly_scenario, &ignored_with_reason_scenario,
                                   &fails_as_expected_scenario, &returns_despite_expected_failure_scenario}) {
    EXPECT_TRUE(fixtures::points_at_its_function(*scenario, PAVO_PROJECT_DIR));
  }
}

}  // namespace
