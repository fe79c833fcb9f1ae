#include "tool/proxy.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "tool/mutex.h"

namespace tool {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool PartsOf(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::string();
    std::string out = text;
    curl_free(text);
    return out;
  };
  parts.scheme = Lower(part(CURLUPART_SCHEME, 0));
  parts.host = Lower(part(CURLUPART_HOST, 0));
  parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return !parts.scheme.empty() && !parts.host.empty();
}

// The value of the variable `name` in lower case, else in upper case; "" when neither is set.
std::string EnvEitherCase(const char* lower) {
  if (const char* value = std::getenv(lower); value != nullptr && *value != '\0') return value;
  std::string upper(lower);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (const char* value = std::getenv(upper.c_str()); value != nullptr && *value != '\0') return value;
  return {};
}

std::string WithScheme(const std::string& proxy) {
  if (proxy.find("://") != std::string::npos) return proxy;
  return "http://" + proxy;
}

using Clock = std::chrono::steady_clock;

// GIO's answers, by scheme, host and port.
struct DesktopAnswers {
  struct Known {
    std::string proxy;
    Clock::time_point until;
  };
  Mutex mu;
  std::map<std::string, Known> known GUARDED_BY(mu);
};

// GIO's answer for `url`, kept for a while per scheme, host and port.
std::string DesktopProxyFor(const std::string& url, const UrlParts& parts) {
  // Never destroyed: a transfer of another thread may ask while the program ends.
  static DesktopAnswers& cache = *new DesktopAnswers;
  const std::string key = parts.scheme + "://" + parts.host + ":" + parts.port;
  // One lookup at a time, under the lock: GIO's resolvers are not all safe to call from several threads at
  // once, and a request that waits for another's lookup mostly finds the answer it needs when it ends.
  MutexLock lock(&cache.mu);
  if (auto found = cache.known.find(key); found != cache.known.end() && Clock::now() < found->second.until)
    return found->second.proxy;
  std::string proxy;
  GError* error = nullptr;
  gchar** answers = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  if (answers != nullptr) {
    for (gchar** answer = answers; *answer != nullptr; ++answer) {
      std::string candidate = *answer;
      if (candidate.starts_with("direct://")) break;
      // GIO names a SOCKS proxy of unknown version "socks://"; libcurl wants a version.
      if (candidate.starts_with("socks://")) candidate = "socks5://" + candidate.substr(8);
      if (candidate.starts_with("http://") || candidate.starts_with("https://") ||
          candidate.starts_with("socks4://") || candidate.starts_with("socks4a://") ||
          candidate.starts_with("socks5://")) {
        proxy = candidate;
        break;
      }
    }
    g_strfreev(answers);
  }
  if (error != nullptr) g_error_free(error);
  cache.known[key] = DesktopAnswers::Known{proxy, Clock::now() + std::chrono::seconds(30)};
  return proxy;
}

}  // namespace

bool ExcludedFromProxy(const std::string& list, const std::string& host, const std::string& port) {
  const std::string name = Lower(host);
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find_first_of(", \t", begin);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lower(list.substr(begin, end - begin));
    begin = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "host:port" (an IPv6 address only in brackets).
    std::string entry_port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry_port = entry.substr(entry.find(':') + 1);
      entry = entry.substr(0, entry.find(':'));
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.front() == '*' && entry.size() > 1 && entry[1] == '.') entry.erase(0, 2);
    if (name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ProxyFor(const std::string& url) {
  UrlParts parts;
  if (!PartsOf(url, parts)) return {};
  // This machine's own services are never reached through a proxy, which could not reach them.
  if (parts.host == "localhost" || parts.host.starts_with("127.") || parts.host == "::1") return {};
  if (ExcludedFromProxy(EnvEitherCase("no_proxy"), parts.host, parts.port)) return {};
  const std::string http_proxy = EnvEitherCase("http_proxy");
  const std::string https_proxy = EnvEitherCase("https_proxy");
  const std::string all_proxy = EnvEitherCase("all_proxy");
  // Once the environment names a proxy, it alone decides: an https request with only http_proxy set
  // goes direct, as with every other program that reads these variables.
  if (!http_proxy.empty() || !https_proxy.empty() || !all_proxy.empty()) {
    const std::string& scheme_proxy = parts.scheme == "https" ? https_proxy : http_proxy;
    const std::string& proxy = !scheme_proxy.empty() ? scheme_proxy : all_proxy;
    return proxy.empty() ? std::string() : WithScheme(proxy);
  }
  return DesktopProxyFor(url, parts);
}

}  // namespace tool
