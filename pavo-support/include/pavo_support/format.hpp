#pragma once
// Small text formatting: "{}" takes an argument's display form, "{:?}" its
// structural form. Used for messages with placeholders such as
// "random case {}" and the fixed display texts of error values.
//
// Display form: numbers in decimal, strings as they are, and types that
// declare `void write_display(std::string&, const T&)` (found by
// argument-dependent lookup) or a member `write_display(std::string&) const`;
// any other type falls back to its structural form.

#include <string>
#include <string_view>
#include <type_traits>

#include "pavo_support/debug_text.hpp"

namespace pavo_support {

namespace detail {
template <typename T>
concept HasMemberDisplay = requires(const T& v, std::string& out) { v.write_display(out); };
template <typename T>
concept HasAdlDisplay = requires(const T& v, std::string& out) { write_display(out, v); };
}  // namespace detail

template <typename T>
void write_display_value(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasMemberDisplay<U>) {
    value.write_display(out);
  } else if constexpr (detail::HasAdlDisplay<U>) {
    write_display(out, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += value;
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<U, float>) {
    write_display_float(out, value, true);
  } else if constexpr (std::is_same_v<U, double>) {
    write_display_float(out, value, false);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(value);
  } else {
    write_debug_value(out, value);
  }
}

template <typename T>
[[nodiscard]] std::string display_text(const T& value) {
  std::string out;
  write_display_value(out, value);
  return out;
}

namespace detail {
using ArgWriter = void (*)(std::string&, const void*, bool debug);

template <typename T>
void write_arg(std::string& out, const void* arg, bool debug) {
  const T& value = *static_cast<const T*>(arg);
  if (debug) {
    write_debug_value(out, value);
  } else {
    write_display_value(out, value);
  }
}

struct FormatArg {
  const void* value;
  ArgWriter writer;
};

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count);
}  // namespace detail

// Fills "{}" and "{:?}" placeholders in order. "{{" and "}}" stand for braces.
// Placeholders beyond the arguments stay as written; extra arguments are ignored.
template <typename... Args>
[[nodiscard]] std::string format_text(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::format_args(pattern, nullptr, 0);
  } else {
    const detail::FormatArg packed[] = {
        detail::FormatArg{static_cast<const void*>(&args), &detail::write_arg<Args>}...};
    return detail::format_args(pattern, packed, sizeof...(Args));
  }
}

}  // namespace pavo_support
