#pragma once
// Records whose fields are stated once. PAVO_RECORD, placed in a struct body
// after its fields, lists the record's name and its fields in declaration
// order; from that one list come the structural text, equality and the hash:
//
//   struct Interval {
//     std::uint32_t start;
//     std::uint32_t end;
//     PAVO_RECORD(Interval, start, end)
//   };
//
//   debug_text(Interval{1, 4}) == "Interval { start: 1, end: 4 }"
//   pavo_support::hash_value(Interval{1, 4})  // combines the fields in order
//
// A field left out of the list is left out of all three, so a record lists
// every field. PAVO_STD_HASH(ns::Interval), at global scope, lets the record
// key a std::unordered_map. `hash_value` also hashes the standard containers,
// optionals, variants, pairs, tuples, enumerations, sum types (position, then
// payload) and shared pointers (by pointee) field by field.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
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

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_support {

// Writes `name { a: v, b: w }` from the comma-separated field list (as the
// preprocessor spells it) and the tuple of field references.
template <typename Tuple>
void write_record_debug(std::string& out, std::string_view name, std::string_view field_list, const Tuple& fields) {
  DebugStruct text(out, name);
  std::apply(
      [&](const auto&... values) {
        auto next_name = [&field_list]() {
          const auto comma = field_list.find(',');
          std::string_view current = field_list.substr(0, comma);
          field_list = comma == std::string_view::npos ? std::string_view{} : field_list.substr(comma + 1);
          while (!current.empty() && current.front() == ' ') current.remove_prefix(1);
          while (!current.empty() && current.back() == ' ') current.remove_suffix(1);
          return current;
        };
        (text.field(next_name(), values), ...);
      },
      fields);
  text.finish();
}

template <typename T>
[[nodiscard]] std::size_t hash_value(const T& value);

namespace detail {
template <typename T>
concept HasRecordFields = requires(const T& v) { v.pavo_fields(); };
template <typename T>
concept HasSumValue = requires(const T& v) {
  typename T::Variant;
  { v.value() } -> std::same_as<const typename T::Variant&>;
};
template <typename T>
concept StdHashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
};

template <typename T>
void mix(std::size_t& seed, const T& value) {
  seed ^= hash_value(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

template <typename Range>
std::size_t hash_range(const Range& range) {
  std::size_t seed = 0;
  std::size_t count = 0;
  for (const auto& item : range) {
    mix(seed, item);
    ++count;
  }
  mix(seed, count);
  return seed;
}
}  // namespace detail

template <typename T>
[[nodiscard]] std::size_t hash_value(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasRecordFields<U>) {
    std::size_t seed = 0;
    std::apply([&](const auto&... fields) { (detail::mix(seed, fields), ...); }, value.pavo_fields());
    return seed;
  } else if constexpr (detail::HasSumValue<U>) {
    return hash_value(value.value());
  } else if constexpr (std::is_enum_v<U>) {
    return std::hash<std::underlying_type_t<U>>{}(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (detail::is_optional<U>::value) {
    std::size_t seed = value.has_value() ? 1 : 0;
    if (value) detail::mix(seed, *value);
    return seed;
  } else if constexpr (detail::is_variant<U>::value) {
    std::size_t seed = value.index();
    std::visit([&](const auto& item) { detail::mix(seed, item); }, value);
    return seed;
  } else if constexpr (detail::is_pair<U>::value) {
    std::size_t seed = 0;
    detail::mix(seed, value.first);
    detail::mix(seed, value.second);
    return seed;
  } else if constexpr (detail::is_tuple<U>::value) {
    std::size_t seed = 0;
    std::apply([&](const auto&... items) { (detail::mix(seed, items), ...); }, value);
    return seed;
  } else if constexpr (detail::is_shared_ptr<U>::value || detail::is_unique_ptr<U>::value) {
    return value ? hash_value(*value) : 0;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::hash<std::string_view>{}(value);
  } else if constexpr (detail::StdHashable<U>) {
    return std::hash<U>{}(value);
  } else if constexpr (detail::is_vector<U>::value || detail::is_span<U>::value || detail::is_set<U>::value ||
                       detail::is_map<U>::value || std::is_array_v<U>) {
    return detail::hash_range(value);
  } else {
    static_assert(sizeof(U) == 0, "type has no hash: list its fields with PAVO_RECORD");
  }
}

// A std::hash-shaped functor over hash_value, for unordered containers.
struct RecordHash {
  template <typename T>
  [[nodiscard]] std::size_t operator()(const T& value) const {
    return hash_value(value);
  }
};

}  // namespace pavo_support

// Declares, in record `Self` with the listed fields (declaration order):
// `pavo_fields()` (a tuple of references), `write_debug` giving
// `Self { field: value, ... }`, and defaulted equality.
#define PAVO_RECORD(Self, ...)                                                                     \
  [[nodiscard]] auto pavo_fields() const noexcept { return std::tie(__VA_ARGS__); }               \
  void write_debug(std::string& out) const {                                                       \
    ::pavo_support::write_record_debug(out, #Self, #__VA_ARGS__, pavo_fields());                   \
  }                                                                                                \
  friend bool operator==(const Self&, const Self&) = default;

// Specialises std::hash for a type that hash_value hashes; at global scope.
#define PAVO_STD_HASH(Type)                                                                        \
  template <>                                                                                      \
  struct std::hash<Type> {                                                                         \
    std::size_t operator()(const Type& value) const { return ::pavo_support::hash_value(value); } \
  };
