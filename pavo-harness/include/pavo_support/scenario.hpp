#pragma once
// Self-check scenarios: their descriptors and the expectations they state.
//
// A scenario is a function without arguments or result. It passes by
// returning and fails at its first failed expectation, which throws
// ScenarioFailure; the harness catches it and reports the message.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_support {

// How the harness treats a scenario. The default is a plain scenario: it runs,
// and passes by returning.
struct ScenarioFlags {
  // Selected, listed and reported as usual, but run only when the command line
  // asks for ignored scenarios; the message says why, if given.
  bool ignored = false;
  std::optional<std::string_view> ignore_message = std::nullopt;
  // Passes by failing and fails by returning; with a message, only a failure
  // whose message contains that text counts.
  bool should_fail = false;
  std::optional<std::string_view> expected_failure = std::nullopt;
};

struct Scenario {
  std::string_view name;       // registered name: module::tests::function
  std::string_view file;       // source file, relative to the project root
  std::uint32_t line;          // line of the scenario function's declaration
  std::uint32_t first_column;  // 1-based columns of the function's name on that line
  std::uint32_t last_column;
  void (*entry)();
  ScenarioFlags flags = {};
};

namespace scenario_detail {

// Column of the function's name in a declaration that starts at `column` and
// reads `HEAD"prefix", function)` in the canonical spacing: `head` is the
// macro's name and opening parenthesis, `prefix` the prefix as written.
consteval std::uint32_t name_first_column(std::uint_least32_t column, std::string_view head, std::string_view prefix) {
  return static_cast<std::uint32_t>(column + head.size() + prefix.size() + std::string_view(", ").size());
}

consteval std::uint32_t name_last_column(std::uint_least32_t column, std::string_view head, std::string_view prefix,
                                         std::string_view function) {
  return static_cast<std::uint32_t>(name_first_column(column, head, prefix) + function.size() - 1);
}

}  // namespace scenario_detail

// Declares a plain scenario function together with its descriptor
// `function_scenario`. `prefix` is the registered name's module part ("graph")
// or empty for the root. The name's columns assume the canonical spacing
// `PAVO_SCENARIO("module", function)`, wherever on its line the macro starts;
// the self-check table test confirms them against the sources.
#define PAVO_SCENARIO(prefix, function) PAVO_SCENARIO_DESCRIPTOR_("PAVO_SCENARIO(", prefix, function)

// Declares a scenario with flags given as designated initialisers of
// ScenarioFlags: PAVO_FLAGGED_SCENARIO("module", function, .ignored = true).
#define PAVO_FLAGGED_SCENARIO(prefix, function, ...) \
  PAVO_SCENARIO_DESCRIPTOR_("PAVO_FLAGGED_SCENARIO(", prefix, function, __VA_ARGS__)

// The source location is that of the outermost macro invocation, so its column
// is where the declaring macro's name starts.
#define PAVO_SCENARIO_DESCRIPTOR_(head, prefix, function, ...)                                                     \
  void function();                                                                                                 \
  extern const ::pavo_support::Scenario function##_scenario;                                                       \
  const ::pavo_support::Scenario function##_scenario{                                                              \
      (sizeof(prefix) > 1 ? prefix "::tests::" #function : "tests::" #function),                                   \
      __FILE__,                                                                                                    \
      __LINE__,                                                                                                    \
      ::pavo_support::scenario_detail::name_first_column(std::source_location::current().column(), head, #prefix), \
      ::pavo_support::scenario_detail::name_last_column(std::source_location::current().column(), head, #prefix,   \
                                                        #function),                                                \
      &function,                                                                                                   \
      ::pavo_support::ScenarioFlags{__VA_ARGS__}};                                                                 \
  void function()

// A failed expectation of a scenario.
class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running scenario's output capture (standard output outside the harness).
[[nodiscard]] std::ostream& scenario_output();

[[noreturn]] void fail_scenario(std::string message);

// Fails the scenario with the formatted message.
template <typename... Args>
[[noreturn]] void fail(std::string_view pattern, const Args&... args) {
  fail_scenario(format_text(pattern, args...));
}

// Fails the scenario with the formatted message unless `condition` holds.
template <typename... Args>
void check(bool condition, std::string_view pattern, const Args&... args) {
  if (!condition) fail_scenario(format_text(pattern, args...));
}

// Expectation without a message of its own.
inline void check(bool condition) {
  if (!condition) fail_scenario("assertion failed");
}

// Equality expectation without a message of its own.
template <typename Left, typename Right>
void check_eq(const Left& left, const Right& right) {
  if (left == right) return;
  fail_scenario("assertion `left == right` failed\n  left: " + debug_text(left) + "\n right: " + debug_text(right));
}

// Equality expectation reporting both values in their structural form.
template <typename Left, typename Right, typename... Args>
void check_eq(const Left& left, const Right& right, std::string_view pattern, const Args&... args) {
  if (left == right) return;
  fail_scenario("assertion `left == right` failed: " + format_text(pattern, args...) +
                "\n  left: " + debug_text(left) + "\n right: " + debug_text(right));
}

// Inequality expectation reporting both values in their structural form.
template <typename Left, typename Right, typename... Args>
void check_ne(const Left& left, const Right& right, std::string_view pattern, const Args&... args) {
  if (!(left == right)) return;
  fail_scenario("assertion `left != right` failed: " + format_text(pattern, args...) +
                "\n  left: " + debug_text(left) + "\n right: " + debug_text(right));
}

// Unwraps a stage result the scenario relies on; an error ends the scenario
// with the error's structural text.
template <typename T, typename E, typename... Args>
T expect_ok(std::expected<T, E> result, std::string_view pattern, const Args&... args) {
  if (!result) {
    fail_scenario(format_text(pattern, args...) + ": unexpected error " + debug_text(result.error()));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename T, typename E>
T expect_ok(std::expected<T, E> result) {
  return expect_ok(std::move(result), "stage call failed");
}

// Unwraps an error the scenario expects; success ends the scenario.
template <typename T, typename E, typename... Args>
E expect_err(std::expected<T, E> result, std::string_view pattern, const Args&... args) {
  if (result) fail_scenario(format_text(pattern, args...) + ": expected an error, got success");
  return std::move(result.error());
}

}  // namespace pavo_support
