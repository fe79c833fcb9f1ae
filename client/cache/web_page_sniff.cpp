// The sniff of a fetched file's first bytes and of an answer's Content-Type for a web page.
#include "client/cache/web_page_sniff.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace client {

bool BeginsLikeWebPage(int fd) {
  char head[64] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  std::string_view text(head, got > 0 ? size_t(got) : 0);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  std::string lower(text.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

bool IsWebPageType(std::string_view type) {
  std::string lower(type.substr(0, 9));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower == "text/html";
}

}  // namespace client
