/*
 * Renders a value into its structural text by appending to a caller's string. write_debug_value
 * picks one branch at compile time: a type's member write_debug wins, then an argument-dependent
 * write_debug, then built-in scalars and strings, then the standard containers, which recurse item
 * by item; a type matching none fails to compile. debug_text wraps it to return a new string.
 * DebugStruct and DebugTuple let a type's own write_debug emit the `Name { ... }` and `Name(...)`
 * shapes one field at a time, closed by finish().
 */
#pragma once
// The structural ("debug") text of values: `Name`, `Name(value)`,
// `Name { field: value, ... }`, lists as `[a, b]`, maps as `{k: v}`, optionals
// as `Some(x)` / `None`, strings quoted and escaped. Some of these texts are
// lookup keys, so their shape is fixed character for character.
//
// A type joins by declaring, in its own namespace (found by argument-dependent
// lookup), `void write_debug(std::string& out, const T& value)`; or by having a
// member `void write_debug(std::string& out) const`.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_support/small_vector.hpp"

namespace pavo_support {

// Scalar writers used by the char, float and string branches below; the flag chooses single- or
// double-precision rendering.
void write_debug_string(std::string& out, std::string_view text);
void write_debug_char(std::string& out, char c);
void write_debug_float(std::string& out, double value, bool single_precision);
void write_display_float(std::string& out, double value, bool single_precision);

// Declared ahead so write_list and the branches below can call it for elements such as int, which
// argument-dependent lookup alone would not find.
template <typename T>
void write_debug_value(std::string& out, const T& value);

namespace detail {
// Each trait is false by default and true for one template whatever its allocator, comparator,
// deleter or extent, so the dispatch below can match the container kind.
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// A small vector reads, prints and hashes as the std::vector of its elements.
template <typename T, std::size_t N>
struct is_vector<SmallVector<T, N>> : std::true_type {};
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct is_set : std::false_type {};
template <typename K, typename C, typename A>
struct is_set<std::set<K, C, A>> : std::true_type {};
template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_unique_ptr : std::false_type {};
template <typename T, typename D>
struct is_unique_ptr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct is_tuple : std::false_type {};
template <typename... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
template <typename T>
struct is_variant : std::false_type {};
template <typename... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <typename T>
struct is_span : std::false_type {};
template <typename T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};

template <typename T>
concept HasMemberDebug = requires(const T& v, std::string& out) { v.write_debug(out); };
template <typename T>
concept HasAdlDebug = requires(const T& v, std::string& out) { write_debug(out, v); };

// `first` drops the separator before the first item: {1, 2, 3} gives `[1, 2, 3]`, and an empty
// range gives `[]`.
template <typename Range>
void write_list(std::string& out, const Range& range) {
  out += '[';
  bool first = true;
  for (const auto& item : range) {
    if (!first) out += ", ";
    first = false;
    write_debug_value(out, item);
  }
  out += ']';
}
}  // namespace detail

template <typename T>
void write_debug_value(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  // Order decides ties: a type with both a member and a free write_debug uses the member.
  if constexpr (detail::HasMemberDebug<U>) {
    value.write_debug(out);
  } else if constexpr (detail::HasAdlDebug<U>) {
    write_debug(out, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    write_debug_char(out, value);
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<U, float>) {
    write_debug_float(out, value, true);
  } else if constexpr (std::is_same_v<U, double>) {
    write_debug_float(out, value, false);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    write_debug_string(out, std::string_view(value));
  } else if constexpr (detail::is_optional<U>::value) {
    if (value) {
      out += "Some(";
      write_debug_value(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (detail::is_vector<U>::value || detail::is_span<U>::value) {
    detail::write_list(out, value);
  } else if constexpr (std::is_array_v<U>) {
    detail::write_list(out, value);
  } else if constexpr (detail::is_set<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_debug_value(out, item);
    }
    out += '}';
  } else if constexpr (detail::is_map<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      write_debug_value(out, key);
      out += ": ";
      write_debug_value(out, item);
    }
    out += '}';
  } else if constexpr (detail::is_shared_ptr<U>::value || detail::is_unique_ptr<U>::value) {
    if (value) {
      write_debug_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (detail::is_pair<U>::value) {
    out += '(';
    write_debug_value(out, value.first);
    out += ", ";
    write_debug_value(out, value.second);
    out += ')';
  } else if constexpr (detail::is_tuple<U>::value) {
    out += '(';
    // Each item is preceded by ", " except the first, so (1, true) gives `(1, true)` and an empty
    // tuple gives `()`.
    std::apply(
        [&](const auto&... items) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, write_debug_value(out, items)), ...);
        },
        value);
    out += ')';
  } else if constexpr (detail::is_variant<U>::value) {
    // Only the held alternative is printed, with no index, so variant<int, long> holding 5 and
    // holding 5L give the same text.
    std::visit([&](const auto& item) { write_debug_value(out, item); }, value);
  } else {
    // The condition depends on U, so this fires only for a type that reaches this branch.
    static_assert(sizeof(U) == 0, "type has no structural text: declare write_debug(std::string&, const T&)");
  }
}

template <typename T>
[[nodiscard]] std::string debug_text(const T& value) {
  std::string out;
  write_debug_value(out, value);
  return out;
}

// Builds `Name { a: 1, b: 2 }`; with no fields, just `Name`.
class DebugStruct {
 public:
  // Writes the name at once and keeps a reference to `out`, which must outlive the builder.
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <typename T>
  DebugStruct& field(std::string_view name, const T& value) {
    // field("a", 1).field("b", 2) then finish() gives `Name { a: 1, b: 2 }`.
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
    write_debug_value(out_, value);
    return *this;
  }
  // Without this call a builder that wrote fields leaves the closing brace off.
  void finish() {
    if (has_fields_) out_ += " }";
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// Builds `Name(a, b)`; with no fields, just `Name`.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <typename T>
  DebugTuple& field(const T& value) {
    // field(1).field(2) then finish() gives `Name(1, 2)`; with no fields, finish() adds nothing.
    out_ += has_fields_ ? ", " : "(";
    has_fields_ = true;
    write_debug_value(out_, value);
    return *this;
  }
  void finish() {
    if (has_fields_) out_ += ')';
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// Shorthand for a one-field tuple form: `Name(value)`.
template <typename T>
void write_debug_tuple1(std::string& out, std::string_view name, const T& value) {
  // write_debug_tuple1(out, "Id", 3) appends `Id(3)`.
  DebugTuple(out, name).field(value).finish();
}

}  // namespace pavo_support
