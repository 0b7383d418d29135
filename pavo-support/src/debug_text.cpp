/*
 * Renders strings, characters and floating-point values as debug text. Text is quoted and escaped.
 * Floats are reduced to their shortest round-trip digits and then written either positionally or
 * in exponent form. Both float writers first call write_special. It writes NaN and the infinities
 * outright, and for every other value it writes the sign, negative zero included, before the
 * magnitude is formatted from fabs.
 */
#include "pavo_support/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

namespace pavo_support {

namespace {

void write_escaped(std::string& out, char c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == quote) {
    out += '\\';
    out += c;
    return;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
    out += buffer;
    return;
  }
  out += c;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.d1d2d3... * 10^(exponent + 1), i.e. d1.d2d3... * 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double value, bool single_precision) {
  char buffer[64];
  std::to_chars_result result{};
  if (single_precision) {
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                           std::chars_format::scientific);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  }
  const std::string text(buffer, result.ptr);
  const auto e = text.find('e');
  Decimal decimal;
  // Parses the scientific output: 1234.5 gives "1.2345e+03", so the digits are "12345" and the
  // exponent is 3. Trailing zeros are stripped down to one digit, so 100 keeps the digits "1" and
  // the exponent 2.
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] >= '0' && text[i] <= '9') decimal.digits += text[i];
  }
  decimal.exponent = std::stoi(text.substr(e + 1));
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
  return decimal;
}

// Plain positional notation of the digits; `force_fraction` appends ".0" to integers.
void write_positional(std::string& out, const Decimal& decimal, bool force_fraction) {
  // Examples: digits "12345" with exponent 3 give point 4 and "1234.5". Digits "15" with exponent
  // -3 give point -2 and "0.0015". Digits "12" with exponent 4 give "12000", plus ".0" when
  // forced.
  const int point = decimal.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(decimal.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += decimal.digits;
  } else if (point >= count) {
    out += decimal.digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(decimal.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(decimal.digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

bool write_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    return false;
  }
  return false;
}

}  // namespace

void write_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) write_escaped(out, c, '"');
  out += '"';
}

void write_debug_char(std::string& out, char c) {
  out += '\'';
  write_escaped(out, c, '\'');
  out += '\'';
}

void write_debug_float(std::string& out, double value, bool single_precision) {
  if (write_special(out, value)) return;
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const Decimal decimal = shortest_decimal(std::fabs(value), single_precision);
  // Exponents below -4, or from 16 up, switch to exponent form: 0.00001 becomes 1e-5 and 1.5e20
  // becomes 1.5e20. Values from 1e-4 up to below 1e16 stay positional.
  if (decimal.exponent < -4 || decimal.exponent >= 16) {
    out += decimal.digits.substr(0, 1);
    if (decimal.digits.size() > 1) {
      out += '.';
      out += decimal.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(decimal.exponent);
    return;
  }
  write_positional(out, decimal, true);
}

// Unlike the debug writer, this never uses exponent form and adds no ".0" to integers, so 2.0 is
// written as 2.
void write_display_float(std::string& out, double value, bool single_precision) {
  if (write_special(out, value)) return;
  if (value == 0.0) {
    out += "0";
    return;
  }
  write_positional(out, shortest_decimal(std::fabs(value), single_precision), false);
}

}  // namespace pavo_support
