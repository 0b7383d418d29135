#pragma once
// Digests of stage results: the 64-bit FNV-1a digest of a value's structural
// text (pavo_support/debug_text.hpp), computed without holding the whole text
// when the value is large. Lists, sets, maps and optionals are walked item by
// item, and the records that can grow to gigabytes of text (the low-level
// program, placement, exchange phases, the planned program) field by field,
// writing exactly the text their own writers would; everything else is
// written whole. The text of a large program is several times its size in
// memory, so writing it whole would distort the memory of every later stage.
//
// Cost: one pass over the text, one item's text held at a time. A result
// whose text is below CHECKED_TEXT_BYTES is also written whole and the two
// digests compared, so that a change to a record's fields that the streamed
// form does not follow shows up at once (InvariantViolation).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_bench {

// 64-bit FNV-1a over text fed in pieces: feeding a text in pieces gives the
// digest of the whole text.
class Fnv1a {
 public:
  void add(std::string_view text) {
    for (const char c : text) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001B3ULL;
    }
    bytes_ += text.size();
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
  std::uint64_t bytes_ = 0;
};

// The records written field by field: their names and field names, as their
// PAVO_RECORD lists them.
template <typename T>
struct StreamedRecord : std::false_type {};

template <>
struct StreamedRecord<pavo_codegen::low::LowProgram> : std::true_type {
  static constexpr std::string_view name = "LowProgram";
  static constexpr std::array<std::string_view, 10> fields{
      "tile_count",   "shards",      "exchange_phases", "inputs", "tiles",
      "kernel_runs", "local_copies", "repeat_runs",     "values", "outputs"};
};

template <>
struct StreamedRecord<pavo_codegen::place::Placement> : std::true_type {
  static constexpr std::string_view name = "Placement";
  static constexpr std::array<std::string_view, 2> fields{"shard_addresses", "tile_auxiliary_ranges"};
};

template <>
struct StreamedRecord<pavo_codegen::exchange::PhysicalExchangePhase> : std::true_type {
  static constexpr std::string_view name = "PhysicalExchangePhase";
  static constexpr std::array<std::string_view, 8> fields{
      "id", "active", "programs", "incoming_bases", "tile_event_cycles", "event_cycles", "activities", "repeat_patches"};
};

template <>
struct StreamedRecord<pavo_codegen::mid::MidGraph> : std::true_type {
  static constexpr std::string_view name = "MidGraph";
  static constexpr std::array<std::string_view, 6> fields{"inputs",  "values",          "operations",
                                                          "outputs", "estimated_cycles", "peak_memory"};
};

namespace detail {

template <typename T>
inline constexpr bool is_list = pavo_support::detail::is_vector<T>::value || pavo_support::detail::is_span<T>::value;

template <typename T>
void feed(Fnv1a& digest, const T& value);

template <typename Range>
void feed_items(Fnv1a& digest, const Range& range, std::string_view open, std::string_view close) {
  digest.add(open);
  bool first = true;
  for (const auto& item : range) {
    if (!first) digest.add(", ");
    first = false;
    feed(digest, item);
  }
  digest.add(close);
}

template <typename T>
void feed(Fnv1a& digest, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (StreamedRecord<U>::value) {
    digest.add(StreamedRecord<U>::name);
    std::size_t at = 0;
    std::apply(
        [&](const auto&... fields) {
          ((digest.add(at == 0 ? " { " : ", "), digest.add(StreamedRecord<U>::fields[at++]), digest.add(": "),
            feed(digest, fields)),
           ...);
        },
        value.pavo_fields());
    static_assert(StreamedRecord<U>::fields.size() == std::tuple_size_v<decltype(value.pavo_fields())>);
    if (at > 0) digest.add(" }");
  } else if constexpr (pavo_support::detail::HasMemberDebug<U> || pavo_support::detail::HasAdlDebug<U>) {
    digest.add(pavo_support::debug_text(value));
  } else if constexpr (is_list<U>) {
    feed_items(digest, value, "[", "]");
  } else if constexpr (pavo_support::detail::is_set<U>::value) {
    feed_items(digest, value, "{", "}");
  } else if constexpr (pavo_support::detail::is_map<U>::value) {
    digest.add("{");
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) digest.add(", ");
      first = false;
      feed(digest, key);
      digest.add(": ");
      feed(digest, item);
    }
    digest.add("}");
  } else if constexpr (pavo_support::detail::is_optional<U>::value) {
    if (value) {
      digest.add("Some(");
      feed(digest, *value);
      digest.add(")");
    } else {
      digest.add("None");
    }
  } else {
    digest.add(pavo_support::debug_text(value));
  }
}

}  // namespace detail

// Texts below this size are also digested whole, to check the streamed form.
inline constexpr std::uint64_t CHECKED_TEXT_BYTES = std::uint64_t{32} << 20;

// The FNV-1a digest of `value`'s structural text.
template <typename T>
[[nodiscard]] std::uint64_t digest_of(const T& value) {
  Fnv1a streamed;
  detail::feed(streamed, value);
  if (streamed.bytes() < CHECKED_TEXT_BYTES) {
    Fnv1a whole;
    whole.add(pavo_support::debug_text(value));
    pavo_support::expect(whole.value() == streamed.value(), "the streamed digest differs from the text's digest");
  }
  return streamed.value();
}

}  // namespace pavo_bench
