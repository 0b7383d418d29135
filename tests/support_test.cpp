// The platform layer: harness, seeded generator, structural text, diagnostics
// and checked arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "pavo_support/address_range.hpp"
#include "pavo_support/bulk_allocator.hpp"
#include "pavo_support/checked.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/harness.hpp"
#include "pavo_support/identifier.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"
#include "pavo_support/small_vector.hpp"
#include "pavo_support/sum_type.hpp"

namespace {

using namespace pavo_support;

// ---------------------------------------------------------------- harness

std::atomic<int> passing_runs{0};

// Writes to the captured scenario output and bumps a shared counter. The text must never appear in
// the report, since this scenario passes, and the counter lets later tests tell whether the
// harness actually ran it or only listed it.
void passing() {
  scenario_output() << "quiet output\n";
  ++passing_runs;
}
// Writes output before failing, so the report has to carry what was captured ahead of the failure.
// The template "random case {}" with argument 7 must come out as "random case 7", followed by the
// compared values 2 and 3.
void failing_expectation() {
  scenario_output() << "captured before failure\n";
  check_eq(1 + 1, 3, "random case {}", 7);
}
// Has no message template, so the report falls back to the default assertion text, with both
// vectors in their structural form.
void failing_plain_check() { check_eq(std::vector<int>{1}, std::vector<int>{2}); }
// Raises a library invariant failure instead of a check failure; the harness must still mark the
// scenario FAILED and show the library's message.
void throwing_library() { pavo_support::expect(false, "broken invariant in library"); }
// Sleeps 300 ms, three times the 100 ms threshold that run() sets, so the harness must print a
// long-running notice and still report the scenario as ok.
void slow() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The names share the prefixes alpha, beta and gamma and the infix "tests", so the filter cases
// below can select by substring, by several patterns or by an exact name.
const Scenario kPass{"alpha::tests::passes", "a.cpp", 1, 1, 1, &passing};
const Scenario kFail{"alpha::tests::fails", "a.cpp", 2, 1, 1, &failing_expectation};
const Scenario kThrow{"beta::tests::throws", "b.cpp", 3, 1, 1, &throwing_library};
const Scenario kSlow{"gamma::tests::slow", "c.cpp", 4, 1, 1, &slow};
const Scenario kPlain{"gamma::tests::plain", "c.cpp", 5, 1, 1, &failing_plain_check};
// The one table that every run() call hands to the harness, holding two passing and three failing
// scenarios.
const Scenario* const kTable[] = {&kFail, &kPass, &kThrow, &kPlain, &kSlow};

// Exit status and the full text the harness wrote to each stream during one run.
struct HarnessRun {
  int status;
  std::string out;
  std::string err;
};

// Routes both harness streams into string streams so the tests can compare exact text. The
// optional environment value is what the harness reads as a thread count when no --threads option
// is given. The 100 ms threshold is what makes the 300 ms scenario count as long-running.
HarnessRun run(std::vector<std::string_view> arguments, std::optional<std::string> environment = {}) {
  std::ostringstream out;
  std::ostringstream err;
  HarnessSettings settings;
  settings.out = &out;
  settings.err = &err;
  settings.threads_environment = std::move(environment);
  settings.long_running_threshold = std::chrono::milliseconds(100);
  const int status = run_harness(kTable, arguments, settings);
  return {status, out.str(), err.str()};
}

// Substring test used by the report checks; the report is checked piece by piece because scenarios
// running on several threads can finish in any order.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Runs the whole table once with four threads and once with one; both runs must give the same
// report lines, the same summary and status 101, which the harness returns once any scenario
// fails.
TEST(Harness, ReportsEachOutcomeAndFailsOverall) {
  for (const char* threads : {"4", "1"}) {
    SCOPED_TRACE(threads);
    const auto result = run({"--threads", threads});
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(contains(result.out, "scenario alpha::tests::passes ... ok\n"));
    EXPECT_TRUE(contains(result.out, "scenario alpha::tests::fails ... FAILED\n"));
    EXPECT_TRUE(contains(result.out, "scenario beta::tests::throws ... FAILED\n"));
    EXPECT_TRUE(contains(result.out, "scenario gamma::tests::slow ... ok\n"));
    // The notice names the threshold given in run(), so a change to that threshold changes this
    // text.
    EXPECT_TRUE(contains(result.out, "scenario gamma::tests::slow has been running for over 100 milliseconds"));
    // Failure messages: the filled template with both values, and the library's fixed message.
    EXPECT_TRUE(contains(result.out, "random case 7\n  left: 2\n right: 3"));
    EXPECT_TRUE(contains(result.out, "broken invariant in library"));
    // Default message of a check without a template: the vectors are printed as "[1]" and "[2]".
    EXPECT_TRUE(contains(result.out, "assertion `left == right` failed\n  left: [1]\n right: [2]"));
    // Output is shown only for failures.
    EXPECT_TRUE(contains(result.out, "captured before failure"));
    // Output captured from a passing scenario is dropped, while the failing scenario's output
    // above is kept.
    EXPECT_FALSE(contains(result.out, "quiet output"));
    // The summary is the last line. Passed: passes and slow. Failed: fails, throws and plain.
    EXPECT_TRUE(result.out.ends_with("scenarios: 2 passed, 3 failed\n"));
  }
}

// Positional arguments select every scenario whose name contains any of them, --skip removes those
// that contain its value, and --exact needs the whole name. Selecting nothing is not an error:
// status 0 with a zero summary. Example: "gamma --skip plain" keeps only gamma::tests::slow, while
// "alpha::tests beta" selects fails, passes and throws, giving 1 passed, 2 failed and status 101.
TEST(Harness, SelectsByFilters) {
  const struct {
    std::vector<std::string_view> arguments;
    int status;
    std::string_view summary;
  } cases[] = {
      {{"gamma", "--skip", "plain"}, 0, "scenarios: 1 passed, 0 failed\n"},
      {{"nothing-matches-this"}, 0, "scenarios: 0 passed, 0 failed\n"},
      {{"--exact", "alpha::tests::passes"}, 0, "scenarios: 1 passed, 0 failed\n"},
      {{"--exact", "alpha::tests"}, 0, "scenarios: 0 passed, 0 failed\n"},
      {{"alpha", "--skip", "fails"}, 0, "scenarios: 1 passed, 0 failed\n"},
      {{"alpha::tests", "beta"}, 101, "scenarios: 1 passed, 2 failed\n"},
      {{"slow", "--threads", "1"}, 0, "scenarios: 1 passed, 0 failed\n"},
  };
  // The report is streamed into the failure message, so a mismatch shows what the harness actually
  // printed.
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_TRUE(result.out.ends_with(c.summary)) << result.out;
  }
}

// The counter must grow by exactly one, and the other alpha scenario must not even be named in the
// output.
TEST(Harness, ExactSelectionRunsOnlyThatScenario) {
  const int before = passing_runs.load();
  const auto result = run({"--exact", "alpha::tests::passes"});
  EXPECT_EQ(passing_runs.load(), before + 1);
  EXPECT_FALSE(contains(result.out, "fails"));
}

// --list prints the matching names one per line, runs nothing (the counter stays put) and exits
// with 0.
TEST(Harness, ListsWithoutRunning) {
  const int before = passing_runs.load();
  const auto result = run({"--list", "alpha"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "alpha::tests::fails\nalpha::tests::passes\n");
  EXPECT_EQ(passing_runs.load(), before);
}

// The cases are a non-numeric count, a zero count, --threads or --skip without a value, an unknown
// option, and a bad environment value with no option. Each must fail with status 101, a usage text
// on the error stream and nothing on the output stream.
TEST(Harness, RejectsBadCommandLines) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> environment;
  } cases[] = {
      {{"--threads", "x"}, {}},
      {{"--threads", "0"}, {}},
      {{"--threads"}, {}},
      {{"--bogus"}, {}},
      {{"--skip"}, {}},
      {{}, "many"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments, c.environment);
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(contains(result.err, "usage:")) << result.err;
    EXPECT_TRUE(result.out.empty());
  }
  // A valid option overrides a bad environment value.
  EXPECT_EQ(run({"--threads", "2", "passes"}, "many").status, 0);
  // A valid numeric environment value is accepted when no option overrides it.
  EXPECT_EQ(run({"passes"}, "3").status, 0);
}

// ---------------------------------------------------------------- generator

TEST(SeededRng, StaysWithinBounds) {
  // Each of the 20000 rounds draws from every bounded helper and checks its range. range()
  // excludes its upper bound, inclusive() and i8_inclusive() include both bounds, and unit_f32()
  // lies in [0, 1).
  SeededRng rng(seed_from_tag("bound"));
  std::set<std::uint8_t> small;
  bool saw_low = false;
  bool saw_high = false;
  for (int i = 0; i < 20000; ++i) {
    const auto half_open = rng.range<std::uint8_t>(0, 3);
    ASSERT_LT(half_open, 3);
    small.insert(half_open);
    const auto inclusive = rng.inclusive<std::uint32_t>(1, 128);
    ASSERT_GE(inclusive, 1U);
    ASSERT_LE(inclusive, 128U);
    saw_low |= inclusive == 1;
    saw_high |= inclusive == 128;
    const auto signed_value = rng.i8_inclusive(-16, 16);
    ASSERT_GE(signed_value, -16);
    ASSERT_LE(signed_value, 16);
    const float unit = rng.unit_f32();
    ASSERT_GE(unit, 0.0F);
    ASSERT_LT(unit, 1.0F);
    // A one-value inclusive range always yields that value, and so does a half-open range of width
    // one.
    ASSERT_EQ(rng.inclusive<std::uint16_t>(9, 9), 9);
    ASSERT_EQ(rng.range<std::size_t>(41, 42), 41U);
  }
  // Every value of the three-value range must show up, so the draws cover the range and do not
  // merely stay inside it.
  EXPECT_EQ(small.size(), 3U);
  // Both inclusive endpoints must actually be drawn, which catches a generator that treats the
  // upper bound as exclusive.
  EXPECT_TRUE(saw_low && saw_high);
  // The whole u64 range, inclusive, is accepted and draws large values.
  std::uint64_t largest = 0;
  // Here the span holds 2^64 values, a count that does not fit in 64 bits, so it cannot be handled
  // as width plus one. Each draw exceeds 2^62 with probability 3/4, so all 64 draws staying at or
  // below it has probability (1/4)^64.
  for (int i = 0; i < 64; ++i) {
    largest = std::max(largest, rng.inclusive<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()));
  }
  EXPECT_GT(largest, std::uint64_t{1} << 62);
  // An empty half-open range is a broken precondition and throws rather than returning a value.
  EXPECT_THROW(rng.range<std::uint32_t>(5, 5), InvariantViolation);
}

TEST(SeededRng, SameSeedSameSequence) {
  SeededRng a(0x6174746E);
  SeededRng b(seed_from_tag("attn"));
  SeededRng c(seed_from_tag("attm"));
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const auto x = a.next_u64();
    ASSERT_EQ(x, b.next_u64());
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
  // Fair coin: both faces appear in roughly equal share.
  int heads = 0;
  // With 10000 fair flips the standard deviation is 50 heads, so the bounds 4500 to 5500 sit ten
  // deviations from the mean.
  for (int i = 0; i < 10000; ++i) heads += a.boolean() ? 1 : 0;
  EXPECT_GT(heads, 4500);
  EXPECT_LT(heads, 5500);
}

// Seeds depend only on the tag's characters and their order, so any test can name a reproducible
// stream by a short tag.
TEST(SeededRng, TagsSpellBigEndianSeeds) {
  EXPECT_EQ(seed_from_tag("attn"), 0x6174746EULL);
  EXPECT_EQ(seed_from_tag("tile"), 0x74696C65ULL);
  EXPECT_EQ(seed_from_tag(""), 0ULL);
}

// ---------------------------------------------------------------- structural text

struct Sample {
  // Printed as a plain number. The optional prints as None or Some(value), as the two cases below
  // show.
  std::uint32_t count;
  std::optional<std::uint16_t> tile;
  // The builder writes the struct name, each field as "name: value" in call order, and closes the
  // braces in finish().
  void write_debug(std::string& out) const { DebugStruct(out, "Sample").field("count", count).field("tile", tile).finish(); }
};

// A struct with no fields: finish() without any field() prints the bare name with no braces.
struct Marker {
  void write_debug(std::string& out) const { DebugStruct(out, "Marker").finish(); }
};

// Covers every shape of structural text: struct, unit struct, tuple struct, sequences (including
// empty ones), strings, booleans, small signed integers, maps, sets, pairs and tuples.
TEST(DebugText, DerivedForms) {
  EXPECT_EQ(debug_text(Sample{3, std::nullopt}), "Sample { count: 3, tile: None }");
  EXPECT_EQ(debug_text(Sample{0, std::uint16_t{7}}), "Sample { count: 0, tile: Some(7) }");
  EXPECT_EQ(debug_text(Marker{}), "Marker");
  std::string tuple;
  DebugTuple(tuple, "Tile").field(1472U).finish();
  EXPECT_EQ(tuple, "Tile(1472)");
  EXPECT_EQ(debug_text(std::vector<std::uint32_t>{2, 3}), "[2, 3]");
  EXPECT_EQ(debug_text(std::vector<std::uint32_t>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<Sample>{{1, {}}}), "[Sample { count: 1, tile: None }]");
  // Inside strings, quotes, backslashes, newline and tab are written as escapes.
  EXPECT_EQ(debug_text(std::string("say \"hi\"\\\n\t")), R"("say \"hi\"\\\n\t")");
  EXPECT_EQ(debug_text(std::string("\x01")), R"("\u{1}")");
  EXPECT_EQ(debug_text(true), "true");
  EXPECT_EQ(debug_text(std::int8_t{-3}), "-3");
  EXPECT_EQ(debug_text(std::map<int, bool>{{1, true}, {2, false}}), "{1: true, 2: false}");
  // Sets and maps print in their own iteration order, so the set given as {3, 1} prints ascending.
  EXPECT_EQ(debug_text(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(debug_text(std::pair<int, std::string>{1, "a"}), R"((1, "a"))");
  EXPECT_EQ(debug_text(std::tuple<int, int, int>{1, 2, 3}), "(1, 2, 3)");
}

// Debug text always marks a float as one: a fraction (1.0) or an exponent (1.5e16, 1e-5). Display
// text writes plain decimals (1, 15000000000000000, 0.00001).
TEST(DebugText, Floats) {
  const struct {
    double value;
    bool single;
    std::string_view debug;
    std::string_view display;
  } cases[] = {
      {1.0, false, "1.0", "1"},
      {0.1, false, "0.1", "0.1"},
      {0.1F, true, "0.1", "0.1"},
      {-0.0, false, "-0.0", "-0"},
      {1.5e16, false, "1.5e16", "15000000000000000"},
      {1e-5, false, "1e-5", "0.00001"},
      {0.0001, false, "0.0001", "0.0001"},
      {123456.75, false, "123456.75", "123456.75"},
      {std::numeric_limits<double>::infinity(), false, "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), false, "-inf", "-inf"},
      {std::nan(""), false, "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    std::string debug;
    std::string display;
    write_debug_float(debug, c.value, c.single);
    write_display_float(display, c.value, c.single);
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(display, c.display);
  }
}

// "{}" takes the next argument's display text, and "{:?}" its structural text, hence the quotes
// around b. "{{" and "}}" are literal braces. A placeholder left without an argument stays as
// written, and extra arguments are ignored.
TEST(Format, FillsPlaceholders) {
  EXPECT_EQ(format_text("random case {}", 4), "random case 4");
  EXPECT_EQ(format_text("{} of {:?}", std::string("a"), std::string("b")), R"(a of "b")");
  EXPECT_EQ(format_text("{{}} {}", 1), "{} 1");
  EXPECT_EQ(format_text("{} and {}", 1), "1 and {}");
  EXPECT_EQ(format_text("no placeholders", 1), "no placeholders");
}

// ---------------------------------------------------------------- diagnostics

TEST(Diagnostics, CollectorSeesEventsAndSpans) {
  // The recorder keeps only what is at Debug level or finer-than-Debug excluded, so the Trace
  // event below must be dropped. The ScopedCollector installs it until the closing brace, which
  // also ends the span.
  diag::RecordingCollector recorder(diag::Level::Debug);
  {
    diag::ScopedCollector scope(recorder);
    diag::Span span(diag::Level::Info, "pavo_test", "pavo_test.stage",
                    [] { return diag::Fields{diag::field("tiles", 4)}; });
    // The span is active because a collector that takes Info is installed when it is made.
    EXPECT_TRUE(span.active());
    // Fields are built by a callback only once the event passes the level check. debug_field
    // stores the structural text of the value, so an empty optional is recorded as "None".
    diag::event(diag::Level::Debug, "pavo_test", "planned",
                [] { return diag::Fields{diag::field("cycles", 12U), diag::debug_field("phase", std::optional<int>{})}; });
    diag::event(diag::Level::Trace, "pavo_test", "too fine", [] { return diag::Fields{}; });
  }
  // One event, not two: the Trace event was filtered out.
  ASSERT_EQ(recorder.events.size(), 1U);
  const auto& event = recorder.events[0];
  EXPECT_EQ(event.message, "planned");
  EXPECT_EQ(event.target, "pavo_test");
  // Field values are stored as text, so the number 12U is compared as "12".
  EXPECT_EQ(*event.find("cycles"), "12");
  EXPECT_EQ(*event.find("phase"), "None");
  EXPECT_EQ(event.find("missing"), nullptr);
  // An event records the names of the spans open when it fires, here the one enclosing span.
  EXPECT_EQ(event.spans, std::vector<std::string>{"pavo_test.stage"});
  ASSERT_EQ(recorder.entered_spans.size(), 1U);
  // A span's fields are recorded when it is entered. Its exit is recorded when it is destroyed at
  // the end of the scope.
  EXPECT_EQ(recorder.entered_spans[0].fields, (diag::Fields{{"tiles", "4"}}));
  EXPECT_EQ(recorder.exited_spans.size(), 1U);
}

// Nothing is installed on this thread, so neither field callback may run, the span stays inactive
// and no level is enabled.
TEST(Diagnostics, NothingIsComputedWithoutACollector) {
  int computed = 0;
  diag::event(diag::Level::Error, "pavo_test", "unseen", [&] {
    ++computed;
    return diag::Fields{};
  });
  diag::Span span(diag::Level::Info, "pavo_test", "unseen", [&] {
    ++computed;
    return diag::Fields{};
  });
  EXPECT_EQ(computed, 0);
  EXPECT_FALSE(span.active());
  EXPECT_FALSE(diag::enabled(diag::Level::Error, "pavo_test"));
  // A collector installed on another thread is invisible here.
  diag::RecordingCollector recorder;
  std::thread other([&] {
    diag::ScopedCollector scope(recorder);
    diag::event(diag::Level::Info, "pavo_test", "other thread");
  });
  other.join();
  diag::event(diag::Level::Info, "pavo_test", "this thread");
  // The event fired here, after join, finds no collector on this thread and is lost.
  ASSERT_EQ(recorder.events.size(), 1U);
  EXPECT_EQ(recorder.events[0].message, "other thread");
}

// ---------------------------------------------------------------- arithmetic

TEST(Checked, ArithmeticAtTheEdges) {
  // Each checked operation returns nullopt exactly when the true result leaves the type: max + 1,
  // 256 × 256 = 65536 in 16 bits, 0 − 1 in unsigned, and 65536 cast to 16 bits. One below each
  // limit still succeeds.
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(u32_max - 1, 1), u32_max);
  EXPECT_EQ(checked_add<std::uint32_t>(u32_max, 1), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint16_t>(256, 256), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint64_t>(0, 1), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint32_t{65536}), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint32_t{65535}), 65535);
  // The saturating forms clamp to the maximum instead: (max / 2) × 3 exceeds max and yields max,
  // while 6 × 7 stays exact.
  EXPECT_EQ(saturating_add_u64(u64_max, 1), u64_max);
  EXPECT_EQ(saturating_mul_u64(u64_max / 2, 3), u64_max);
  EXPECT_EQ(saturating_mul_u64(6, 7), 42U);
  // floor_sub clamps at zero instead of wrapping.
  EXPECT_EQ(floor_sub<std::uint64_t>(3, 5), 0U);
  // ceil_div rounds up: 10 / 4 is 2.5 and becomes 3.
  EXPECT_EQ(ceil_div<std::uint64_t>(10, 4), 3U);
  // u64 max is odd, so halving it rounds up to max / 2 + 1. The case sits at the top of the range,
  // where adding the divisor to the dividend would overflow.
  EXPECT_EQ(ceil_div<std::uint64_t>(u64_max, 2), u64_max / 2 + 1);
}

// align_up returns the smallest multiple of a power-of-two alignment that is at or above the
// value, and nullopt when that multiple leaves the type or the alignment is not a power of two.
// Example: 0x12345 rounded to 0x8000 gives 0x18000, and 0xFFFFFFF0 rounded to 0x100 would need
// 0x100000000.
TEST(Checked, AlignUpRoundsToPowersOfTwoOnly) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {0x12345, 0x8000, 0x18000},
      {0x18000, 0x8000, 0x18000},
      {7, 1, 7},
      {0, 4, 0},
      {0xFFFFFFF0, 0x10, 0xFFFFFFF0},
      {0xFFFFFFF0, 0x100, std::nullopt},  // leaves 32 bits
      {8, 12, std::nullopt},              // not a power of two
      {7, 0, std::nullopt},               // 0 is not a power of two
      {1, 0x80000000, 0x80000000},
  };
  for (const Case& c : cases) EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  // In 16 bits, 0xFFF1 rounded to 16 would be 0x10000, one past the type.
  EXPECT_EQ(align_up<std::uint16_t>(0xFFF1, 0x10), std::nullopt);
  EXPECT_EQ(align_up<std::uint16_t>(0x11, 0x10), std::uint16_t{0x20});
  // align_up is usable in constant expressions.
  static_assert(align_up<std::uint64_t>(65, 64) == 128U);
}

// carve_free_range removes `taken` from the free range at `position`. It keeps only the non-empty
// remainders below and above it, then sorts the list by start without merging adjacent ranges.
// Ranges are half-open: carving [0x80, 0x100) from [0, 0x100) leaves [0, 0x80).
TEST(AddressRange, CarveKeepsTheNonEmptyRestsAndSorts) {
  using Ranges = std::vector<AddressRange>;
  struct Case {
    const char* name;
    Ranges free;
    std::size_t position;
    AddressRange taken;
    Ranges expected;
  };
  const Case cases[] = {
      {"a middle carve leaves both rests", {{0, 0x100}}, 0, {0x10, 0x20}, {{0, 0x10}, {0x20, 0x100}}},
      {"a carve at the start leaves the top", {{0, 0x100}}, 0, {0, 0x20}, {{0x20, 0x100}}},
      {"a carve at the end leaves the bottom", {{0, 0x100}}, 0, {0x80, 0x100}, {{0, 0x80}}},
      {"a whole carve removes the range", {{0, 0x10}, {0x20, 0x30}}, 1, {0x20, 0x30}, {{0, 0x10}}},
      {"an unsorted list comes back sorted and unmerged",
       {{0x90, 0xA0}, {0x40, 0x80}, {0x80, 0x90}},
       1,
       {0x50, 0x60},
       {{0x40, 0x50}, {0x60, 0x80}, {0x80, 0x90}, {0x90, 0xA0}}},
      {"an empty carve splits the range in two", {{0, 0x100}}, 0, {0x40, 0x40}, {{0, 0x40}, {0x40, 0x100}}},
  };
  for (const Case& c : cases) {
    Ranges free = c.free;
    carve_free_range(free, c.position, c.taken);
    EXPECT_EQ(free, c.expected) << c.name;
  }

  Ranges free{{0x10, 0x20}};
  // `taken` starts below the range at `position`, so the carve is refused.
  EXPECT_THROW(carve_free_range(free, 0, {0x8, 0x18}), InvariantViolation);
  // A position past the end of the list is refused.
  EXPECT_THROW(carve_free_range(free, 1, {0x10, 0x18}), InvariantViolation);
  // Neither refused carve changed the list.
  EXPECT_EQ(free, (Ranges{{0x10, 0x20}}));
  // An AddressRange prints as a pair of decimal numbers.
  EXPECT_EQ(debug_text(free), "[(16, 32)]");
}

// ---------------------------------------------------------------- sum types and identifiers

class Shape {
 public:
  // Point carries no data. It declares its comparisons so that Shape's defaulted equality and
  // ordering compile.
  struct Point {
    friend bool operator==(const Point&, const Point&) = default;
    friend std::strong_ordering operator<=>(const Point&, const Point&) = default;
  };
  struct Line {
    std::uint32_t length = 0;
    friend bool operator==(const Line&, const Line&) = default;
    friend std::strong_ordering operator<=>(const Line&, const Line&) = default;
  };
  // The tests below rely on the macro giving implicit conversion from each alternative, along with
  // is<>(), get_if<>() and value(), whose index follows the declared order.
  PAVO_SUM_TYPE(Shape, Point, Line)

  friend bool operator==(const Shape&, const Shape&) = default;
  friend std::strong_ordering operator<=>(const Shape&, const Shape&) = default;
};

// Alternatives convert implicitly, but a bare payload type such as the length does not.
static_assert(std::is_convertible_v<Shape::Line, Shape>);
static_assert(!std::is_convertible_v<std::uint32_t, Shape>);

TEST(SumType, ConvertsFromAlternativesAndInspects) {
  Shape line = Shape::Line{3};
  const Shape point = Shape::Point{};
  EXPECT_TRUE(line.is<Shape::Line>());
  EXPECT_FALSE(line.is<Shape::Point>());
  ASSERT_NE(line.get_if<Shape::Line>(), nullptr);
  EXPECT_EQ(line.get_if<Shape::Line>()->length, 3U);
  EXPECT_EQ(line.get_if<Shape::Point>(), nullptr);
  // Point is listed first, so its index is 0.
  EXPECT_EQ(point.value().index(), 0U);
  EXPECT_NE(point.get_if<Shape::Point>(), nullptr);

  // get_if returns a mutable pointer, so writing through it changes the shape itself.
  line.get_if<Shape::Line>()->length = 5;
  EXPECT_EQ(line, Shape(Shape::Line{5}));
  EXPECT_NE(line, Shape(Shape::Line{3}));
  EXPECT_NE(line, point);
  // By alternative position first, then by payload.
  EXPECT_LT(point, Shape(Shape::Line{0}));
  EXPECT_LT(Shape(Shape::Line{2}), Shape(Shape::Line{5}));
}

// The tag's name is what the identifier prints before its index, as in "WidgetId(7)".
struct WidgetIdTag {
  static constexpr std::string_view name = "WidgetId";
};
using WidgetId = Identifier<WidgetIdTag>;
struct GadgetIdTag {
  static constexpr std::string_view name = "GadgetId";
};
using GadgetId = Identifier<GadgetIdTag>;

// Identifiers with different tags are different types and do not convert into each other.
static_assert(!std::is_convertible_v<WidgetId, GadgetId>, "identifier kinds are distinct types");

TEST(Identifier, NumbersOrdersHashesAndPrints) {
  // from_index and index() work at compile time. A default identifier has index 0.
  constexpr WidgetId seven = WidgetId::from_index(7);
  static_assert(seven.index() == 7);
  EXPECT_EQ(WidgetId().index(), 0U);
  EXPECT_EQ(seven, WidgetId::from_index(7));
  EXPECT_LT(WidgetId::from_index(2), seven);
  // The hash is that of the plain 32-bit index, so equal indices land together in unordered
  // containers, and the duplicate seven below collapses.
  EXPECT_EQ(std::hash<WidgetId>{}(seven), std::hash<std::uint32_t>{}(7U));
  const std::unordered_set<WidgetId> ids{seven, WidgetId::from_index(2), seven};
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(debug_text(seven), "WidgetId(7)");
  // The full 32-bit range prints in decimal, with no sign and no truncation.
  EXPECT_EQ(debug_text(GadgetId::from_index(4294967295U)), "GadgetId(4294967295)");
  EXPECT_EQ(debug_text(std::vector<WidgetId>{seven}), "[WidgetId(7)]");
}

}  // namespace

namespace record_fixture {
// Given text by the write_debug overload below, which the record's structural text uses for its
// kind field.
enum class Kind : std::uint8_t { Plain, Fancy };
struct Inner {
  std::uint32_t start;
  std::uint32_t end;
  // The field list given once here feeds the structural text, equality and hash that the test
  // below checks together.
  PAVO_RECORD(Inner, start, end)
};
struct Outer {
  Kind kind;
  std::vector<Inner> parts;
  std::optional<std::uint16_t> stride;
  // Fields are listed in declaration order, which is also the order they print and hash in.
  PAVO_RECORD(Outer, kind, parts, stride)
};
// Prints the enumerator's name. Any value other than Plain prints as "Fancy".
void write_debug(std::string& out, Kind kind) { out += kind == Kind::Plain ? "Plain" : "Fancy"; }
}  // namespace record_fixture

PAVO_STD_HASH(record_fixture::Outer)

TEST(Record, StructuralTextEqualityAndHashComeFromOneFieldList) {
  using record_fixture::Inner;
  using record_fixture::Kind;
  using record_fixture::Outer;
  // Combines an enum, a vector of nested records and an optional, so every kind of field goes
  // through the one list.
  const Outer a{Kind::Fancy, {Inner{1, 4}, Inner{4, 9}}, std::uint16_t{2}};
  EXPECT_EQ(pavo_support::debug_text(a),
            "Outer { kind: Fancy, parts: [Inner { start: 1, end: 4 }, Inner { start: 4, end: 9 }], stride: Some(2) }");
  Outer b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Outer>{}(a), std::hash<Outer>{}(b));
  // Changing one nested field must change both equality and hash.
  b.parts[1].end = 10;
  EXPECT_NE(a, b);
  EXPECT_NE(pavo_support::hash_value(a), pavo_support::hash_value(b));
  // Swapped field values hash apart: fields combine in order.
  EXPECT_NE(pavo_support::hash_value(Inner{1, 4}), pavo_support::hash_value(Inner{4, 1}));
  // The repeated `a` collapses, which needs hash and equality to agree.
  std::unordered_set<Outer> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

namespace {

// A small vector against std::vector over the same steps: sizes across the
// inline capacity of 3, copies and moves of inline and heap vectors.
// Lists below and above the size taken from the system, grown through it:
// every item written survives growth, the whole of a block can be written
// (a mapping cut short would fault), and storage is aligned for its items.
TEST(BulkAllocator, ListsKeepTheirItemsAcrossTheBulkSize) {
  // Number of 8-byte items in one bulk block. The counts run from empty through just under,
  // exactly at and over three blocks plus 5, so growth crosses the block size several times.
  constexpr std::size_t BULK_ITEMS = pavo_support::detail::BULK_BYTES / sizeof(std::uint64_t);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, BULK_ITEMS - 1, BULK_ITEMS, 3 * BULK_ITEMS + 5}) {
    SCOPED_TRACE(count);
    pavo_support::BulkVector<std::uint64_t> items;
    for (std::size_t index = 0; index < count; ++index) items.push_back(index * 7 + 1);
    ASSERT_EQ(items.size(), count);
    bool same = true;
    for (std::size_t index = 0; index < count; ++index) same = same && items[index] == index * 7 + 1;
    EXPECT_TRUE(same);
    // Storage must be aligned for its item type, whichever way this size is allocated.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items.data()) % alignof(std::uint64_t), 0u);

    // The copy owns its own storage: clearing the original and releasing its memory leaves every
    // item of the copy in place.
    pavo_support::BulkVector<std::uint64_t> copy = items;
    items.clear();
    items.shrink_to_fit();
    EXPECT_EQ(copy.size(), count);
    if (count > 0) {
      EXPECT_EQ(copy.back(), (count - 1) * 7 + 1);
    }
  }
}

// The system's blocks themselves, whichever way lists are routed in this
// build: a block is writable to its last byte, lies on a 2 MiB boundary
// where the system maps memory, and two blocks do not overlap.
TEST(BulkAllocator, SystemBlocksAreWholeAlignedAndApart) {
  // 2 MiB. The second size is three such pages plus 5 bytes, so its end is not on a page boundary
  // and the last page is only partly used.
  constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
  for (const std::size_t bytes : {pavo_support::detail::BULK_BYTES, 3 * LARGE_PAGE + 5}) {
    SCOPED_TRACE(bytes);
    auto* const first = static_cast<unsigned char*>(pavo_support::detail::bulk_obtain(bytes));
    auto* const second = static_cast<unsigned char*>(pavo_support::detail::bulk_obtain(bytes));
    // Every byte of both blocks is written, so a mapping shorter than the requested size would
    // fault. The second fill runs after the first, so overlapping blocks would show through as 2s
    // at the end of the first block.
    std::fill(first, first + bytes, static_cast<unsigned char>(1));
    std::fill(second, second + bytes, static_cast<unsigned char>(2));
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[bytes - 1], 1);
    EXPECT_EQ(second[bytes - 1], 2);
#if defined(__linux__)
    // Only on Linux are blocks expected to lie on a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % LARGE_PAGE, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % LARGE_PAGE, 0u);
#endif
    // Each block is released with the same byte count it was obtained with.
    pavo_support::detail::bulk_release(first, bytes);
    pavo_support::detail::bulk_release(second, bytes);
  }
}

// room(n) returns storage for n items. It reallocates only when n exceeds the capacity, so a
// smaller request returns the same pointer with its items still in place. After growing, the
// capacity equals the request exactly.
TEST(BulkAllocator, BufferGrowsOnlyWhenTheRoomIsTooSmall) {
  struct Entry {
    std::uint32_t address;
    std::uint32_t words;
  };
  constexpr std::size_t LARGE = pavo_support::detail::BULK_BYTES / sizeof(Entry) + 3;
  pavo_support::BulkBuffer<Entry> buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  Entry* const small = buffer.room(10);
  small[9] = {9, 1};
  EXPECT_EQ(buffer.room(4), small);  // fits: the same storage, items kept
  EXPECT_EQ(buffer.data()[9].address, 9u);

  // Three entries more than one bulk block holds, so this growth takes a block-sized allocation.
  Entry* const large = buffer.room(LARGE);
  EXPECT_EQ(buffer.capacity(), LARGE);
  for (std::size_t index = 0; index < LARGE; ++index) large[index] = {static_cast<std::uint32_t>(index), 2};
  EXPECT_EQ(large[LARGE - 1].address, LARGE - 1);

  // Moving hands over the storage pointer and the capacity. The source is left with capacity 0.
  pavo_support::BulkBuffer<Entry> moved = std::move(buffer);
  EXPECT_EQ(moved.data(), large);
  EXPECT_EQ(moved.capacity(), LARGE);
  EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  // A request below the inherited capacity reuses the moved storage.
  EXPECT_EQ(moved.room(LARGE - 1), large);
}

// Prefaulting keeps what a range holds and faults in only its whole pages:
// a partial page at either end, and a range within one page, stay out.
TEST(BulkAllocator, PrefaultFaultsInTheWholePagesOfARangeOnly) {
#if defined(__linux__)
  // Maps 8 anonymous pages, which start out not resident. The byte written into page 3 makes that
  // page resident beforehand and lets the test check that prefaulting keeps what a range already
  // holds.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t PAGES = 8;
  void* const mapped = ::mmap(nullptr, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* const bytes = static_cast<unsigned char*>(mapped);
  bytes[3 * page + 5] = 7;
  // mincore sets the low bit of a page's entry when the page is resident.
  const auto resident = [&] {
    std::vector<unsigned char> pages(PAGES);
    EXPECT_EQ(::mincore(mapped, PAGES * page, pages.data()), 0);
    std::vector<bool> in(PAGES);
    for (std::size_t index = 0; index < PAGES; ++index) in[index] = (pages[index] & 1) != 0;
    return in;
  };
  // The range starts half a page in and spans six pages, ending half-way through page 6. Only
  // pages 1 to 5 lie wholly inside it. If the system cannot prefault, the mapping is released
  // before the test is skipped.
  if (!pavo_support::prefault_for_writing(bytes + page / 2, 6 * page)) {
    ::munmap(mapped, PAGES * page);
    GTEST_SKIP() << "this system does not prefault";
  }
  // A range inside page 7 covers no whole page, so nothing is faulted in, yet the call still
  // succeeds. A zero-length range succeeds as well.
  EXPECT_TRUE(pavo_support::prefault_for_writing(bytes + 7 * page + 1, page - 2));
  EXPECT_TRUE(pavo_support::prefault_for_writing(bytes, 0));
  // Pages 0 and 6, cut by the range ends, and page 7 stay out. Page 3 is resident both from the
  // earlier write and from the range.
  EXPECT_EQ(resident(), (std::vector<bool>{false, true, true, true, true, true, false, false}));
  EXPECT_EQ(bytes[3 * page + 5], 7);
  ::munmap(mapped, PAGES * page);
#else
  GTEST_SKIP() << "prefaulting is offered on Linux only";
#endif
}

// With an inline capacity of 3, sizes 0 to 7 put the vector in inline storage up to 3 elements and
// on the heap from 4. Each size is compared with std::vector after construction, copying, copy
// assignment into both storage kinds, and moves in both directions.
TEST(SmallVector, FollowsStdVectorAcrossInlineAndHeapStorage) {
  using Small = SmallVector<std::uint32_t, 3>;
  for (std::uint32_t size = 0; size <= 7; ++size) {
    SCOPED_TRACE(size);
    Small small;
    std::vector<std::uint32_t> reference;
    for (std::uint32_t i = 0; i < size; ++i) {
      small.push_back(10 * i);
      reference.push_back(10 * i);
    }
    EXPECT_EQ(small.is_inline(), size <= 3);
    EXPECT_EQ(small.to_vector(), reference);
    // Constructing from a std::vector gives the same elements.
    EXPECT_EQ(Small(reference).to_vector(), reference);

    const Small copy = small;
    EXPECT_EQ(copy, small);
    EXPECT_EQ(copy.is_inline(), size <= 3);
    // Assignment must work into a target already on the heap (five elements) and into one still
    // inline (two), whatever the source size.
    Small assigned{1, 2, 3, 4, 5};
    assigned = small;
    EXPECT_EQ(assigned.to_vector(), reference);
    Small inline_assigned{7, 8};
    inline_assigned = small;
    EXPECT_EQ(inline_assigned.to_vector(), reference);

    // The heap pointer is recorded before the move, so the test can tell whether the storage was
    // taken over or the elements were copied.
    const std::uint32_t* heap = small.data();
    Small moved = std::move(small);
    EXPECT_EQ(moved.to_vector(), reference);
    EXPECT_EQ(moved.data() == heap, size > 3);  // heap storage is taken over, inline elements copied
    EXPECT_TRUE(small.empty());                 // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(small.is_inline());
    // Move-assigning back into the emptied vector makes it usable again and empties `moved`.
    small = std::move(moved);
    EXPECT_EQ(small.to_vector(), reference);
    small.push_back(99);  // a moved-from vector is usable again
    EXPECT_EQ(moved.size(), 0u);
  }
  // A heap vector shrunk to fit inline is copied inline.
  Small shrunk{1, 2, 3, 4, 5};
  shrunk.erase(shrunk.begin() + 1, shrunk.end());
  EXPECT_FALSE(shrunk.is_inline());
  const Small shrunk_copy = shrunk;
  EXPECT_TRUE(shrunk_copy.is_inline());
  EXPECT_EQ(shrunk_copy, (Small{1}));
}

// Each case applies the same edit to a SmallVector and to a std::vector starting from the same
// elements, then compares the results. The self-referencing cases need the inserted value or range
// to be read before growth moves the storage.
TEST(SmallVector, EditsMatchStdVector) {
  using Small = SmallVector<std::uint32_t, 3>;
  using Reference = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    Reference start;
    void (*edit_small)(Small&);
    void (*edit_reference)(Reference&);
  };
  const Case cases[] = {
      {"insert at the front past the inline capacity", {1, 2, 3}, [](Small& v) { v.insert(v.begin(), 7); },
       [](Reference& v) { v.insert(v.begin(), 7); }},
      {"insert an element of the vector itself", {1, 2, 3}, [](Small& v) { v.insert(v.begin() + 1, v.back()); },
       [](Reference& v) { v.insert(v.begin() + 1, v.back()); }},
      {"insert a range of the vector itself", {1, 2, 3, 4},
       [](Small& v) { v.insert(v.end(), v.begin(), v.begin() + 3); },
       [](Reference& v) {
         // The standard does not allow inserting a range that points into the vector itself, so
         // the reference copies the first three elements before inserting them.
         const Reference head(v.begin(), v.begin() + 3);
         v.insert(v.end(), head.begin(), head.end());
       }},
      {"push back an element of the vector itself while growing", {1, 2, 3},
       [](Small& v) { v.push_back(v.front()); }, [](Reference& v) { v.push_back(v.front()); }},
      {"erase from the middle", {1, 2, 3, 4, 5}, [](Small& v) { v.erase(v.begin() + 1, v.begin() + 3); },
       [](Reference& v) { v.erase(v.begin() + 1, v.begin() + 3); }},
      {"resize up then down", {4},
       [](Small& v) {
         v.resize(6, 8);
         v.resize(2);
       },
       [](Reference& v) {
         v.resize(6, 8);
         v.resize(2);
       }},
      {"pop back and clear keep the storage usable", {1, 2, 3, 4},
       [](Small& v) {
         v.pop_back();
         v.clear();
         v.emplace_back(5u);
       },
       [](Reference& v) {
         v.pop_back();
         v.clear();
         v.emplace_back(5u);
       }},
      {"swap with a heap vector", {1},
       [](Small& v) {
         Small other{6, 7, 8, 9};
         // The free swap exchanges an inline vector with a heap one. `other` then holds the former
         // {1}, whose front is appended.
         swap(v, other);
         v.push_back(other.front());
       },
       [](Reference& v) { v = {6, 7, 8, 9, 1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Small small(c.start);
    Reference reference = c.start;
    c.edit_small(small);
    c.edit_reference(reference);
    EXPECT_EQ(small.to_vector(), reference);
  }
  // at() past the last element throws InvariantViolation rather than reading out of range.
  EXPECT_THROW((void)Small({1, 2}).at(2), InvariantViolation);
}

// Equality, ordering, structural text and hash are those of std::vector,
// whichever storage either side uses.
TEST(SmallVector, ComparesPrintsAndHashesAsStdVector) {
  using Small = SmallVector<std::uint32_t, 3>;
  // The values include prefixes, a same-length difference in the last element, and sizes on both
  // sides of the inline capacity, so every pair compares across the storage kinds.
  const std::vector<std::vector<std::uint32_t>> values = {
      {}, {1}, {1, 2, 3}, {1, 2, 3, 0}, {1, 2, 4}, {1, 2, 3, 4, 5}, {2}, {0, 9, 9, 9, 9},
  };
  for (const auto& a : values) {
    for (const auto& b : values) {
      EXPECT_EQ(Small(a) == Small(b), a == b);
      // Three-way comparison must give the same lexicographic result as std::vector.
      EXPECT_EQ(Small(a) <=> Small(b), a <=> b);
    }
    EXPECT_EQ(debug_text(Small(a)), debug_text(a));
    // The hash must equal std::vector's, so the same elements hash alike in either container.
    EXPECT_EQ(hash_value(Small(a)), hash_value(a));
  }
}

}  // namespace
