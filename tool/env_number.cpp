#include "tool/env_number.h"

#include <charconv>
#include <cstdlib>
#include <limits>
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

namespace {

// `name` read as a whole number from `low` to `high`; a refusal is logged with `range` ("from 1",
// "from 1 to 16") and gives nothing.
std::optional<uint64_t> ReadNumber(const char* name, uint64_t low, uint64_t high, const std::string& range) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::optional<uint64_t> value = ParseWholeNumber(text, low);
  if (value && *value > high) value.reset();
  if (!value) {
    Log(std::string(name) + " ignored, the built-in value stays: not a whole number " + range + ": \"" + text +
        "\"");
  }
  return value;
}

}  // namespace

std::optional<uint64_t> NumberFromEnv(const char* name, uint64_t min) {
  return ReadNumber(name, min, std::numeric_limits<uint64_t>::max(), "from " + std::to_string(min));
}

uint64_t NumberFromEnvWithin(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
  return ReadNumber(name, low, high, "from " + std::to_string(low) + " to " + std::to_string(high))
      .value_or(fallback);
}

}  // namespace tool
