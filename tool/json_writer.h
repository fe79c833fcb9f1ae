// Compact JSON text as both programs send and print it: no blanks, object keys in the value's own order
// (sorted for nlohmann::json), and <, >, & escaped so the text can sit inside HTML or a script.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tool/status.h"

namespace tool {

// Replaces the content of `out` with the compact JSON text of `value`. Strings are written as by
// AppendJsonString. Fails, with `out` holding a partial text, for a value JSON cannot hold (NaN,
// infinity, binary data). Thread-safe.
Status WriteJson(const nlohmann::json& value, std::string& out);

// As WriteJson, but appends to `out`.
Status AppendJson(const nlohmann::json& value, std::string& out);

// Appends `text` as a quoted JSON string: ", \ and control characters escaped (\n, \r, \t, else \u00XX),
// <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, every other character as
// UTF-8. Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD. Never fails. Thread-safe.
void AppendJsonString(std::string_view text, std::string& out);

// Appends a JSON number for an integer.
void AppendJsonInteger(long long number, std::string& out);

// Appends a JSON number for `number`; fails, appending nothing, for NaN and infinities.
Status AppendJsonDouble(double number, std::string& out);

}  // namespace tool
