/*
 * Expands a pattern by substituting the arguments, in order, for each {} or {:?} placeholder; {:?}
 * asks the writer for debug form. A doubled {{ or }} writes a single brace.
 */
#include "pavo_support/format.hpp"

#include <string>

namespace pavo_support {

namespace detail {

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    if (c == '{') {
      const auto close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        const auto placeholder = pattern.substr(i + 1, close - i - 1);
        // Other placeholder text, or a placeholder past the last argument, is copied verbatim. For
        // example, "{x}" stays "{x}", and with one argument "{} {}" yields the argument, a space,
        // then "{}".
        if ((placeholder.empty() || placeholder == ":?") && next < count) {
          args[next].writer(out, args[next].value, placeholder == ":?");
          ++next;
          i = close;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

}  // namespace detail

}  // namespace pavo_support
