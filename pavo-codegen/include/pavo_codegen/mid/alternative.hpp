#pragma once
// A small trait for the sum types of the mid module: they wrap a std::variant
// of small records and convert implicitly from any one of them.

#include <type_traits>
#include <variant>

namespace pavo_codegen::mid::detail {

template <typename T, typename Variant>
struct is_alternative_of : std::false_type {};

template <typename T, typename... Alternatives>
struct is_alternative_of<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

// True when T (without cv-ref qualifiers) is one of the variant's alternatives.
template <typename T, typename Variant>
concept AlternativeOf = is_alternative_of<std::remove_cvref_t<T>, Variant>::value;

}  // namespace pavo_codegen::mid::detail
