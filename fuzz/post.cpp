// What a post builds from its caller's data before anything is sent: the header lines, the form body and
// the JSON body. Accepted header lines are one line each ("Name: value" with a token name and no
// control character but tab), every header the caller gave is among them under its canonical name, and
// a table with a bad name or value is refused whole. The form body decodes back to its parameters;
// the JSON body holds no raw <, > or & and reads back as the value it came from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "tool/http.h"

using fuzz::Check;

namespace {

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsPlainValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Canonical(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    out += upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)
                 : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    upper = c == '-';
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case digits only
}

// Decodes one query component as a server would; "\x01" marks a malformed escape.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '%') {
      return "\x01";
    } else {
      out += text[i];
    }
  }
  return out;
}

void CheckHeaders(const tool::HeaderTable& headers) {
  tool::Result<std::vector<std::string>> lines = tool::RequestHeaderLines(headers);
  bool acceptable = true;
  for (const auto& [name, value] : headers) acceptable &= IsToken(name) && IsPlainValue(value);
  Check(lines.ok() == acceptable, lines.ok() ? "a bad header was accepted" : "a good header was refused",
        lines.status.text());
  if (!lines.ok()) {
    Check(lines.status.text().starts_with("invalid header field "), "unexpected refusal",
          lines.status.text());
    return;
  }
  for (const std::string& line : lines.value) {
    Check(IsPlainValue(line), "a control character in a header line", line);
    const size_t end = line.find_first_of(":;");
    Check(end != std::string::npos && IsToken(std::string_view(line).substr(0, end)), "a line without a name",
          line);
  }
  for (const auto& [name, value] : headers) {
    const std::string expected = value.empty() ? Canonical(name) + ";" : Canonical(name) + ": " + value;
    bool found = false;
    for (const std::string& line : lines.value) found |= line == expected;
    Check(found, "a header is missing from the lines", expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);

  tool::HeaderTable headers;
  tool::FormParams params;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count; ++i) {
    std::string name = input.ConsumeRandomLengthString(24);
    std::string value = input.ConsumeRandomLengthString(64);
    params[name] = value;
    headers[std::move(name)] = std::move(value);
  }
  CheckHeaders(headers);

  // The form body: "name=value" pairs joined by "&" that decode back to the parameters.
  const std::string form = tool::makeRequestBodyForFormUpload(params);
  tool::FormParams decoded;
  size_t start = 0;
  while (!form.empty() && start <= form.size()) {
    size_t end = form.find('&', start);
    if (end == std::string::npos) end = form.size();
    const std::string_view pair = std::string_view(form).substr(start, end - start);
    const size_t equals = pair.find('=');
    Check(equals != std::string_view::npos, "a form pair without =", form);
    decoded[QueryUnescape(pair.substr(0, equals))] = QueryUnescape(pair.substr(equals + 1));
    start = end + 1;
  }
  Check(decoded == params, "the form body does not decode to its parameters", form);

  // The JSON body of whatever JSON the rest of the input holds.
  const std::string rest = input.ConsumeRemainingBytesAsString();
  nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
  if (value.is_discarded()) value = rest;  // as a string, valid UTF-8 or not
  tool::Result<std::string> body = tool::convertDataToJson(value);
  if (body.ok()) {
    Check(body.value.find_first_of("<>&") == std::string::npos, "raw markup in the JSON body", body.value);
    nlohmann::json back = nlohmann::json::parse(body.value, nullptr, false);
    Check(!back.is_discarded(), "the JSON body does not parse", body.value);
    bool valid_utf8 = true;
    try {
      (void)value.dump();
    } catch (const nlohmann::json::exception&) {
      valid_utf8 = false;  // replaced characters cannot read back the same
    }
    if (valid_utf8 && !value.is_null())
      Check(back == value, "the JSON body reads back differently", body.value);
  }
  return 0;
}
