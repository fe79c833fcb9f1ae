/*
 * Environment text is parsed strictly and as a whole, and rejected text is logged before the
 * caller falls back to its default.
 */
#include "tool/env_number.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "tool/log.h"

namespace tool {

std::optional<uint64_t> ParseWholeNumber(std::string_view text, uint64_t min) {
  // from_chars reads no sign, space or prefix; digits only is checked first so "0x10" cannot pass.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Digits alone can still overflow: 18446744073709551616 makes from_chars report an error, so it
  // yields nothing instead of a wrapped value.
  if (error != std::errc() || stop != end || value < min) return std::nullopt;
  return value;
}

std::optional<uint64_t> NumberFromEnv(const char* name, uint64_t min) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::optional<uint64_t> value = ParseWholeNumber(text, min);
  // This tests for presence, not for zero: "0" with min 0 is returned without a log line.
  if (!value) {
    Log(std::string(name) + " ignored, the built-in value stays: not a whole number from " +
        std::to_string(min) + ": \"" + text + "\"");
  }
  return value;
}

}  // namespace tool
