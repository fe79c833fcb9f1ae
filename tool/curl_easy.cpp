#include "tool/curl_easy.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "tool/settings.h"

namespace tool::curl_internal {
namespace {

constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr long kMaxRedirects = 10;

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

bool IsHttpsUrl(std::string_view url) {
  return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0;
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

// The origin of `location` read against `base` (a relative location takes the rest from it), as curl
// reads it when it follows; empty when either cannot be read.
std::optional<Origin> OriginOf(const std::string& base, const std::string& location) {
  UrlPtr url(curl_url());
  if (!url) return std::nullopt;
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  if (!location.empty() && curl_url_set(url.get(), CURLUPART_URL, location.c_str(), kFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin{Part(url.get(), CURLUPART_SCHEME), Part(url.get(), CURLUPART_HOST),
                Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : origin.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (origin.scheme.empty()) return std::nullopt;
  return origin;
}

}  // namespace

Result<EasyPtr> NewEasy(const std::string& url, char* error_buffer) {
  Result<EasyPtr> result;
  CURLSH* share = SharedState();
  Result<std::string> trust = TrustBundle();
  if (!trust.ok()) {
    result.status = trust.status;
    return result;
  }
  EasyPtr easy(curl_easy_init());
  if (!easy) {
    result.status = Status::Error("cannot start an HTTP transfer");
    return result;
  }
  CURL* e = easy.get();
  error_buffer[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // From https, every hop stays encrypted (ResponseHead says so in its own words first).
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsUrl(url) ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.value.empty()) {
    curl_blob blob{trust.value.data(), trust.value.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode code = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (code != CURLE_OK) {
    result.status = Status::Error(ErrorText(code, error_buffer));
    return result;
  }
  result.value = std::move(easy);
  return result;
}

std::string ErrorText(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

ResponseHead::ResponseHead(std::string first_url, RedirectScope scope)
    : first_url_(std::move(first_url)), scope_(scope) {}

void ResponseHead::Install(CURL* easy) {
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseHead::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
}

size_t ResponseHead::OnHeader(char* data, size_t size, size_t count, void* self) {
  // Any other count than the one given ends the transfer.
  return static_cast<ResponseHead*>(self)->OnLine(std::string(data, size * count)) ? size * count : 0;
}

bool ResponseHead::OnLine(const std::string& line) {
  if (line.starts_with("HTTP/")) {  // a new answer begins
    const size_t space = line.find(' ');
    status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    location_.clear();
    final_arrived_ = false;
    return true;
  }
  if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    const size_t begin = line.find_first_not_of(" \t", 9);
    const size_t end = line.find_last_not_of(" \t\r\n");
    location_ =
        begin == std::string::npos || end < begin ? std::string() : line.substr(begin, end - begin + 1);
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    const bool interim = status_ < 200;
    const bool followed = status_ >= 300 && status_ < 400 && status_ != 304 && !location_.empty();
    if (followed) {
      refusal_ = CheckRedirect();
      return refusal_.empty();
    }
    if (!interim) final_arrived_ = true;
  }
  return true;
}

std::string ResponseHead::CheckRedirect() const {
  char* current = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
  const std::string from_url = current != nullptr ? current : first_url_;
  const std::optional<Origin> first = OriginOf(first_url_, "");
  const std::optional<Origin> from = OriginOf(from_url, "");
  const std::optional<Origin> to = OriginOf(from_url, location_);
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
