/*
 * Turns a nlohmann::json tree into text by walking it recursively and appending to one string that
 * the caller owns. AppendJson picks the form by the value's type and calls itself for array items
 * and object members; strings, keys and floating-point numbers go through the helpers above it.
 * The first failure is returned through all levels at once, leaving what was appended so far.
 */
#include "tool/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tool/utf8.h"

namespace tool {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(unsigned code, std::string& out) {
  out += "\\u";
  // Takes four bits at a time, highest first: 0x2028 gives 2, 0, 2, 8. Bits above the low 16 would
  // be dropped, so `code` must not exceed 0xFFFF.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte such as 0xE2 would be negative, miss the test for 0x80 and pass
    // for a control character.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for one stray byte
        // Only one byte is skipped, so the next one is tried as the start of a sequence of its
        // own.
        ++i;
      } else if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // Line and paragraph separators end a line in a script.
        AppendUnicodeEscape(text[i + 2] == '\xA8' ? 0x2028 : 0x2029, out);
        i += 3;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      // The branches above have already moved `i` past the sequence; the ++i at the end is for
      // single bytes.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(c, out);
        break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(c, out);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendJsonInteger(long long number, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminating zero, hence the append up to result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

Status AppendJsonDouble(double number, std::string& out) {
  if (!std::isfinite(number)) {
    return Status::Error("json: unsupported value: " + std::string(std::isnan(number) ? "NaN" : "Inf"));
  }
  char buffer[32];
  // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 becomes
  // "0.1" and 1.0 becomes "1", without a fraction.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
  return {};
}

Status AppendJson(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      AppendJsonInteger(value.get<std::int64_t>(), out);
      return {};
    // Kept apart from the signed case: as a long long, 18446744073709551615 would come out as -1.
    case Type::number_unsigned: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
      out.append(buffer, result.ptr);
      return {};
    }
    case Type::number_float:
      return AppendJsonDouble(value.get<double>(), out);
    case Type::string:
      AppendJsonString(value.get_ref<const std::string&>(), out);
      return {};
    case Type::binary:
      return Status::Error("json: unsupported value: binary data");
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (Status status = AppendJson(item, out); !status.ok()) return status;
      }
      out += ']';
      return {};
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(key, out);
        out += ':';
        if (Status status = AppendJson(item, out); !status.ok()) return status;
      }
      out += '}';
      return {};
    }
  }
  return Status::Error("json: unsupported value");
}

Status WriteJson(const nlohmann::json& value, std::string& out) {
  out.clear();
  return AppendJson(value, out);
}

}  // namespace tool
