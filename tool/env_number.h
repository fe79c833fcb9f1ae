// Whole numbers from environment variables: the limits and periods tests shorten (VOSTREL_POST_MAX_BYTES,
// VOSTREL_DOWNLOAD_STALL_SECONDS, ...). One reading for all of them: decimal digits only, so a text that
// does not read as such a number keeps the built-in value instead of changing it by surprise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tool {

// `text` as a whole number: one or more decimal digits and nothing else (no sign, space, exponent or
// trailing character), at least `min`, at most 2^64 - 1. Nothing otherwise.
std::optional<uint64_t> ParseWholeNumber(std::string_view text, uint64_t min = 0);

// The environment variable `name` read with ParseWholeNumber. Nothing when it is unset, and nothing
// with a log line naming the variable and its text when it is set to anything else than such a number
// (an empty text included): the caller keeps its default.
std::optional<uint64_t> NumberFromEnv(const char* name, uint64_t min = 0);

// The environment variable `name` as a whole number within [low, high], else `fallback`: unset gives
// `fallback` quietly; anything else than such a number (an empty text, a sign, a number out of the
// range) gives `fallback` with a log line naming the variable, its text and the range.
uint64_t NumberFromEnvWithin(const char* name, uint64_t fallback, uint64_t low, uint64_t high);

}  // namespace tool
