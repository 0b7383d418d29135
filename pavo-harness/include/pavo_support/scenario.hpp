#pragma once
// Self-check scenarios: their descriptors and the expectations they state.
//
// A scenario is a function without arguments or result. It passes by
// returning and fails at its first failed expectation, which throws
// ScenarioFailure; the harness catches it and reports the message.

#include <cstdint>
#include <expected>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_support {

struct Scenario {
  std::string_view name;  // registered name: module::tests::function
  std::string_view file;  // source file, relative to the project root
  std::uint32_t line;     // line of the scenario function's declaration
  void (*entry)();
};

// Declares a scenario function together with its descriptor `function_scenario`.
// `prefix` is the registered name's module part ("graph") or empty for the root.
#define PAVO_SCENARIO(prefix, function)                                                    \
  void function();                                                                         \
  extern const ::pavo_support::Scenario function##_scenario;                               \
  const ::pavo_support::Scenario function##_scenario{                                      \
      (sizeof(prefix) > 1 ? prefix "::tests::" #function : "tests::" #function), __FILE__, \
      __LINE__, &function};                                                                \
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
