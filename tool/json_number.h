// The reading of one JSON number token by the rules of the lenient decoding (tool/json.h): what kind of
// number it is (an integer within 64 bits signed or unsigned, one beyond them, a fraction, one beyond the
// range of a double) and its value. Shared by the whole-text decoding, which rewrites the numbers its
// parser refuses, and the streamed decoding, which reads every number itself. Not for other callers.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

namespace tool::json_internal {

inline bool IsNumberDigit(char c) {
  return c >= '0' && c <= '9';
}

// One number token, read by the rules DecodeJson's parser and its repairs apply.
struct Number {
  enum Kind {
    kBad,       // not a JSON number
    kInteger,   // a 64-bit signed integer
    kUnsigned,  // an integer above the signed range that fits 64 bits unsigned
    kWide,      // an integer beyond both: `value` is its nearest double
    kFraction,  // with a fraction or an exponent: `value`
    kHuge,      // beyond the range of a double
  };
  Kind kind = kBad;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double value = 0;
};

inline Number ReadNumber(std::string_view token) {
  Number number;
  const size_t size = token.size();
  size_t i = 0;
  const bool negative = i < size && token[i] == '-';
  if (negative) ++i;
  const size_t int_begin = i;
  if (i >= size || !IsNumberDigit(token[i])) return number;
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < size && IsNumberDigit(token[i])) ++i;
  }
  const std::string_view int_part = token.substr(int_begin, i - int_begin);
  std::string_view fraction;
  bool has_exponent = false;
  long exponent = 0;  // its magnitude capped, which is all that telling the range apart needs
  if (i < size && token[i] == '.') {
    const size_t fraction_begin = ++i;
    while (i < size && IsNumberDigit(token[i])) ++i;
    fraction = token.substr(fraction_begin, i - fraction_begin);
    if (fraction.empty()) return number;
  }
  if (i < size && (token[i] == 'e' || token[i] == 'E')) {
    has_exponent = true;
    ++i;
    const bool negative_exponent = i < size && token[i] == '-';
    if (i < size && (token[i] == '-' || token[i] == '+')) ++i;
    const size_t exponent_begin = i;
    for (; i < size && IsNumberDigit(token[i]); ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (i == exponent_begin) return number;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != size) return number;

  if (fraction.empty() && !has_exponent) {
    if (int_part.size() <= 20) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char c : int_part) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
      }
      constexpr std::uint64_t kSignedMax =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!overflow && !negative && magnitude <= kSignedMax) {
        number.kind = Number::kInteger;
        number.integer = static_cast<std::int64_t>(magnitude);
        return number;
      }
      if (!overflow && negative && magnitude <= kSignedMax + 1) {
        number.kind = Number::kInteger;
        number.integer = magnitude == kSignedMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
        return number;
      }
      if (!overflow && !negative) {
        number.kind = Number::kUnsigned;
        number.unsigned_integer = magnitude;
        return number;
      }
    }
    number.kind = Number::kWide;
    std::from_chars(token.data(), token.data() + size, number.value);
    return number;
  }

  const std::from_chars_result read = std::from_chars(token.data(), token.data() + size, number.value);
  number.kind = Number::kFraction;
  if (read.ec != std::errc::result_out_of_range) return number;
  // Beyond the range of a double, or closer to zero than its smallest value, which is 0: the decimal
  // exponent of the first significant digit tells the two apart.
  long lead = 0;
  if (int_part != "0") {
    lead = static_cast<long>(int_part.size()) - 1;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    lead = first == std::string_view::npos ? -1000000 : -static_cast<long>(first) - 1;
  }
  if (lead + exponent > 0) {
    number.kind = Number::kHuge;
  } else {
    number.value = negative ? -0.0 : 0.0;
  }
  return number;
}

}  // namespace tool::json_internal
