// The cloud service's texts escaped for the page and masked and cut for the log.
#include "client/browse/service_text.h"

#include <cstdio>

namespace client {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when `text` holds "token" with its quotes, in any letter case, at `at`.
bool TokenKeyAt(std::string_view text, size_t at) {
  static constexpr std::string_view kKey = "\"token\"";
  if (text.size() - at < kKey.size()) return false;
  for (size_t i = 0; i < kKey.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

// The end of the JSON value that starts at `at`: past the closing quote of a string (escapes
// skipped), else at the next ',' '}' ']' or the end of the text.
size_t ValueEnd(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '"') {
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  while (i > at && IsBlank(text[i - 1])) --i;
  return i;
}

void AppendVisible(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
    return;
  }
  out += c;
}

// The largest length up to `keep` at which `text` can be cut without splitting a UTF-8 character.
size_t Utf8Boundary(const std::string& text, size_t keep) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t lead = keep;
  while (lead > 0 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  if (lead == 0) return keep;
  --lead;  // the byte that starts the last character
  const unsigned char first = byte(lead);
  size_t length = 1;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
  }
  return lead + length <= keep ? keep : lead;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

std::string QuoteAnswerForLog(std::string_view answer) {
  std::string out;
  size_t i = 0;  // source bytes consumed; what is left when the quote is full is cut off
  while (i < answer.size() && out.size() < kLogQuoteLimit) {
    if (answer[i] == '"' && TokenKeyAt(answer, i)) {
      out.append(answer.substr(i, 7));
      i += 7;
      while (i < answer.size() && IsBlank(answer[i])) ++i;
      if (i < answer.size() && answer[i] == ':') {
        out += ':';
        ++i;
        while (i < answer.size() && IsBlank(answer[i])) ++i;
        const size_t end = ValueEnd(answer, i);
        if (end > i) out += answer[i] == '"' ? "\"***\"" : "***";
        i = end;
      }
      continue;
    }
    AppendVisible(out, answer[i]);
    ++i;
  }
  if (i >= answer.size()) return out;
  out.resize(Utf8Boundary(out, out.size() < kLogQuoteLimit ? out.size() : kLogQuoteLimit));
  out += " ...[cut, " + std::to_string(answer.size()) + " bytes in all]";
  return out;
}

std::string_view FailureSentence(tool::NetFailure kind) {
  switch (kind) {
    case tool::NetFailure::kNone:
      return "";
    case tool::NetFailure::kNoConnection:
      return "连不上服务器：网络中断，或服务器没有回应。";
    case tool::NetFailure::kNameNotFound:
      return "找不到服务器的地址（域名无法解析），请检查网络连接和 DNS 设置。";
    case tool::NetFailure::kTimeout:
      return "服务器在限定时间内没有回应，网络可能很慢或不稳定。";
    case tool::NetFailure::kCertificate:
      return "服务器的证书不受信任（或属于其他网站、已过期），为安全起见已拒绝连接。"
             "请检查系统时间，或请网络管理员提供公司的根证书。";
    case tool::NetFailure::kProxy:
      return "代理服务器拒绝了连接，请检查代理设置。";
    case tool::NetFailure::kProxyAuth:
      return "代理服务器要求身份验证（用户名和密码），请检查代理设置。";
    case tool::NetFailure::kServiceError:
      return "服务器返回了错误，服务可能暂时不可用。";
  }
  return "";
}

std::string_view FailureWords(tool::NetFailure kind) {
  switch (kind) {
    case tool::NetFailure::kNone:
      return "";
    case tool::NetFailure::kNoConnection:
      return "网络中断";
    case tool::NetFailure::kNameNotFound:
      return "找不到服务器地址";
    case tool::NetFailure::kTimeout:
      return "服务器没有及时回应";
    case tool::NetFailure::kCertificate:
      return "服务器证书不受信任";
    case tool::NetFailure::kProxy:
      return "代理服务器拒绝连接";
    case tool::NetFailure::kProxyAuth:
      return "代理服务器要求身份验证";
    case tool::NetFailure::kServiceError:
      return "服务器返回错误";
  }
  return "";
}

}  // namespace client
