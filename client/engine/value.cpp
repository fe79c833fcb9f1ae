/*
 * Converts Value to and from JSON and reads it as text or integer. FromJson picks the kind;
 * whatever fits neither text nor int64_t is kept as JSON text in text_, which AsInteger and ToJson
 * parse again when asked.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "client/engine/engine.h"

namespace client {

Value Value::FromJson(const nlohmann::json& json) {
  if (json.is_null()) return Value();
  if (json.is_string()) return Text(json.get<std::string>());
  if (json.is_number_integer()) {
    // 9223372036854775808 is one above the int64_t maximum and would turn negative in the cast, so
    // it stays as JSON text.
    if (json.is_number_unsigned() && json.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Value(Kind::kOther, json.dump(), 0);
    }
    return Integer(json.get<int64_t>());
  }
  // The replace handler substitutes invalid UTF-8 inside nested strings, where the default one
  // would throw.
  return Value(Kind::kOther, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0);
}

std::string Value::AsText() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kInteger:
      return std::to_string(number_);
    case Kind::kText:
    case Kind::kOther:
      return text_;
  }
  return "";
}

namespace {

// A decimal integer with optional blanks around it; 0 when the text is not one.
int64_t ParseDecimal(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise spoil a good number.
  errno = 0;
  long long number = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // " 12 " gives 12, while "12px" stops at the p and gives 0.
  return *end == '\0' ? int64_t(number) : 0;
}

}  // namespace

int64_t Value::AsInteger() const {
  switch (kind_) {
    case Kind::kInteger:
      return number_;
    case Kind::kText:
      return ParseDecimal(text_);
    case Kind::kOther: {
      nlohmann::json json = nlohmann::json::parse(text_, nullptr, false);
      if (json.is_boolean()) return json.get<bool>() ? 1 : 0;
      if (json.is_number()) {
        double number = json.get<double>();
        // The bound lies just under 2^63, beyond which the cast is undefined; 1.5 gives 1 and -1.9
        // gives -1.
        if (std::isfinite(number) && std::fabs(number) < 9.2e18) return int64_t(number);
      }
      return 0;
    }
    case Kind::kNull:
      return 0;
  }
  return 0;
}

nlohmann::json Value::ToJson() const {
  switch (kind_) {
    case Kind::kNull:
      return nullptr;
    case Kind::kText:
      return text_;
    case Kind::kInteger:
      return number_;
    case Kind::kOther: {
      nlohmann::json json = nlohmann::json::parse(text_, nullptr, false);
      return json.is_discarded() ? nlohmann::json(nullptr) : json;
    }
  }
  return nullptr;
}

}  // namespace client
