// The scenario runner's command line, as its users type it: option forms,
// refused arguments, the listing fed back to --exact, the thread override.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pavo_support/harness.hpp"
#include "pavo_support/scenario.hpp"

namespace {

using namespace pavo_support;

void passing() {}
void failing() { fail("broken on purpose"); }

const Scenario kPass{"alpha::tests::passes", "a.cpp", 1, &passing};
const Scenario kFail{"alpha::tests::fails", "a.cpp", 2, &failing};
const Scenario kOther{"beta::tests::passes_too", "b.cpp", 3, &passing};
const Scenario* const kTable[] = {&kFail, &kPass, &kOther};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string_view>& arguments, std::optional<std::string> environment = {}) {
  std::ostringstream out;
  std::ostringstream err;
  HarnessSettings settings;
  settings.out = &out;
  settings.err = &err;
  settings.threads_environment = std::move(environment);
  const int status = run_harness(kTable, arguments, settings);
  return {status, out.str(), err.str()};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(HarnessCommandLine, Cases) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.arguments, c.environment);
    EXPECT_EQ(outcome.status, c.status);
    if (c.out == kRefused) {
      EXPECT_TRUE(outcome.out.empty()) << outcome.out;
      EXPECT_TRUE(contains(outcome.err, "usage:")) << outcome.err;
    } else if (c.out.ends_with("...")) {
      EXPECT_TRUE(outcome.out.starts_with(c.out.substr(0, c.out.size() - 3))) << outcome.out;
      EXPECT_TRUE(outcome.err.empty()) << outcome.err;
    } else {
      EXPECT_EQ(outcome.out, c.out);
      EXPECT_TRUE(outcome.err.empty()) << outcome.err;
    }
  }
}

TEST(HarnessCommandLine, HelpNamesBothSpellings) {
  const Outcome help = run({"--help"});
  EXPECT_TRUE(contains(help.out, "-h, --help")) << help.out;
  EXPECT_TRUE(contains(help.out, "--threads N")) << help.out;
  EXPECT_EQ(run({"-h"}).out, help.out);
}

TEST(HarnessCommandLine, ListedNamesSelectThemselvesExactly) {
  const Outcome listed = run({"--list"});
  std::istringstream lines(listed.out);
  std::size_t count = 0;
  for (std::string name; std::getline(lines, name); ++count) {
    EXPECT_EQ(run({"--exact", name, "--list"}).out, name + "\n");
  }
  EXPECT_EQ(count, std::size(kTable));
}

}  // namespace
