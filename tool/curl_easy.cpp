#include "tool/curl_easy.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "tool/proxy.h"
#include "tool/settings.h"

namespace tool::curl_internal {
namespace {

constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr long kMaxRedirects = 10;
// The most bytes of a redirect's own body that are read (and dropped) before the transfer ends.
constexpr size_t kMaxRedirectBody = 1024 * 1024;
// The most connections the shared cache keeps, those in use included. libcurl's own bound (5) is
// below the transfers the client runs at once (six page pictures beside the prefetch and a batch):
// each transfer that ended beyond it closed a connection, so that nearly every next one opened a new
// one, with its TCP and TLS handshakes, instead of taking an idle one.
constexpr long kMaxSharedConnections = 64;

// The process-wide share of connections, DNS answers and TLS sessions, with one mutex per kind of
// shared data as libcurl asks. Created once and kept for the life of the process.
class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return index < CURL_LOCK_DATA_LAST ? index : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

CURLSH* SharedState() {
  // Never destroyed: transfers on other threads may still use it while the process ends.
  static Share* share = new Share();
  return share->get();
}

Status ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot read the CA file " + path);
  out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return {};
}

// The system's bundle followed by the extra PEM file, so that the extra authorities add to the trust
// rather than replace it. Empty when there is no extra file (curl then uses the system's store).
Result<std::string> TrustBundle() {
  Result<std::string> bundle;
  const std::string extra = settings::ExtraCaFile();
  if (extra.empty()) return bundle;
  // A missing system bundle leaves only the extra authorities, which is still verified TLS.
  (void)ReadWholeFile(kSystemCaBundle, bundle.value);
  bundle.value += '\n';
  bundle.status = ReadWholeFile(extra, bundle.value);
  return bundle;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Scheme, host and port of a URL, the port filled in from the scheme when the URL names none.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  std::string Text() const { return scheme + "://" + host + ":" + port; }
  bool SameHost(const Origin& other) const { return strcasecmp(host.c_str(), other.host.c_str()) == 0; }
};

std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// The origin of the absolute URL `text`; empty when it cannot be read.
std::optional<Origin> OriginOf(const std::string& text) {
  UrlPtr url(curl_url());
  if (!url) return std::nullopt;
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  Origin origin{Part(url.get(), CURLUPART_SCHEME), Part(url.get(), CURLUPART_HOST),
                Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : origin.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (origin.scheme.empty()) return std::nullopt;
  return origin;
}

// The handle of this thread's last transfer, reset, for its next one; cleaned up when the thread ends.
struct IdleEasy {
  CURL* easy = nullptr;
  ~IdleEasy() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};
thread_local IdleEasy idle_easy;

CURL* TakeEasy() {
  CURL* easy = idle_easy.easy;
  if (easy == nullptr) return curl_easy_init();
  idle_easy.easy = nullptr;
  curl_easy_reset(easy);
  return easy;
}

}  // namespace

void EasyDeleter::operator()(CURL* easy) const {
  if (idle_easy.easy == nullptr) {
    idle_easy.easy = easy;
  } else {
    curl_easy_cleanup(easy);
  }
}

Result<EasyPtr> NewEasy(const std::string& url, char* error_buffer) {
  Result<EasyPtr> result;
  CURLSH* share = SharedState();
  Result<std::string> trust = TrustBundle();
  if (!trust.ok()) {
    result.status = trust.status;
    return result;
  }
  EasyPtr easy(TakeEasy());
  if (!easy) {
    result.status = Status::Error("cannot start an HTTP transfer");
    return result;
  }
  CURL* e = easy.get();
  error_buffer[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kMaxSharedConnections);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by ResponseHead::Perform, which checks the very URL it requests next.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.value.empty()) {
    curl_blob blob{trust.value.data(), trust.value.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  // The proxy of the one rule (tool/proxy.h), never libcurl's own reading of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, ProxyFor(url).c_str());
  const CURLcode code = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (code != CURLE_OK) {
    result.status = Status::Error(ErrorText(code, error_buffer));
    return result;
  }
  result.value = std::move(easy);
  return result;
}

std::string ProxyRefusal(CURL* easy, long final_status) {
  long connect_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (final_status == 407 || connect_status == 407) {
    return "the proxy refused the request: it asks for credentials (HTTP status 407)";
  }
  if (connect_status >= 300) {
    return "the proxy refused the connection (HTTP status " + std::to_string(connect_status) + ")";
  }
  return {};
}

std::string ErrorText(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

ResponseHead::ResponseHead(std::string first_url, RedirectScope scope)
    : first_url_(std::move(first_url)), scope_(scope) {}

void ResponseHead::Install(CURL* easy, curl_write_callback write, void* data) {
  easy_ = easy;
  write_ = write;
  write_data_ = data;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseHead::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ResponseHead::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

size_t ResponseHead::OnHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<ResponseHead*>(self)->OnLine(std::string(data, size * count));
  return size * count;
}

size_t ResponseHead::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* head = static_cast<ResponseHead*>(self);
  if (!head->redirect_) return head->write_(data, size, count, head->write_data_);
  head->dropped_ += size * count;
  if (head->dropped_ <= kMaxRedirectBody) return size * count;
  head->refusal_ = "redirect refused: its body is larger than " + std::to_string(kMaxRedirectBody) + " bytes";
  return 0;  // ends the transfer
}

void ResponseHead::OnLine(const std::string& line) {
  if (line.starts_with("HTTP/")) {  // a new answer begins
    const size_t space = line.find(' ');
    status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    has_location_ = false;
    redirect_ = false;
    final_arrived_ = false;
    return;
  }
  if (line.size() >= 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    has_location_ = true;
    return;
  }
  if (line != "\r\n" && line != "\n") return;
  if (status_ < 200) return;  // an interim answer; the real one follows
  // A 304 is an answer about a cached copy, never a redirect, whatever headers it carries.
  redirect_ = status_ >= 300 && status_ < 400 && status_ != 304 && has_location_;
  final_arrived_ = !redirect_;
}

CURLcode ResponseHead::Perform(long time_limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  std::string url = first_url_;
  for (long hops = 0;; ++hops) {
    if (time_limit_ms > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // At least a millisecond, so that a limit spent on earlier hops ends in curl's own time-out.
      const long left = std::max(1L, time_limit_ms - static_cast<long>(spent.count()));
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, left);
    }
    redirect_ = false;
    dropped_ = 0;
    const CURLcode code = curl_easy_perform(easy_);
    // The final answer, a failure on the way to one, or a redirect that broke off.
    if (!redirect_ || code != CURLE_OK || !refusal_.empty()) return code;
    // The URL libcurl reads from this answer: its first Location, resolved against this hop's URL.
    char* next = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
      refusal_ = "redirect refused: its address cannot be read";
      return CURLE_ABORTED_BY_CALLBACK;
    }
    const std::string to = next;
    if (hops >= kMaxRedirects) {
      refusal_ = "redirect refused: more than " + std::to_string(kMaxRedirects) + " redirects";
      return CURLE_TOO_MANY_REDIRECTS;
    }
    refusal_ = CheckRedirect(url, to);
    if (!refusal_.empty()) return CURLE_ABORTED_BY_CALLBACK;
    // As libcurl follows: 301, 302 and 303 turn a POST into a GET; any other keeps the request whole.
    char* method = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_METHOD, &method);
    const bool to_get = status_ == 301 || status_ == 302 || status_ == 303;
    if (to_get && method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    url = to;
    curl_easy_setopt(easy_, CURLOPT_PROXY, ProxyFor(url).c_str());
    const CURLcode set = curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (set != CURLE_OK) return set;
  }
}

std::string ResponseHead::CheckRedirect(const std::string& from_url, const std::string& to_url) const {
  const std::optional<Origin> first = OriginOf(first_url_);
  const std::optional<Origin> from = OriginOf(from_url);
  const std::optional<Origin> to = OriginOf(to_url);
  if (!first || !from || !to) return "redirect refused: its address cannot be read";
  if (to->scheme != "http" && to->scheme != "https") {
    return "redirect refused: " + from->Text() + " leads to a " + to->scheme + " address";
  }
  if (from->scheme == "https" && to->scheme == "http") {
    return "redirect refused: " + from->Text() + " leads to plain " + to->Text();
  }
  if (scope_ == RedirectScope::kSameOrigin) {
    const bool same = to->SameHost(*first) && to->scheme == first->scheme && to->port == first->port;
    const bool upgrade = to->SameHost(*first) && first->scheme == "http" && to->scheme == "https";
    if (!same && !upgrade) {
      return "redirect refused: the request for " + first->Text() + " would go on to another origin, " +
             to->Text();
    }
  }
  return {};
}

}  // namespace tool::curl_internal
