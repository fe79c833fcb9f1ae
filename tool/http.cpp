#include "tool/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "tool/curl_easy.h"
#include "tool/env_number.h"
#include "tool/json_writer.h"
#include "tool/net_failure.h"

namespace tool {
namespace {

constexpr long kPostTimeLimitMs = 5000;
// Largest answer body a post keeps: a file list of 100,000 files is about 50 MB.
constexpr size_t kDefaultMaxAnswerBytes = 256u * 1024 * 1024;

// The cap on an answer's body; VOSTREL_POST_MAX_BYTES (a positive number of bytes) lowers it for tests.
size_t MaxAnswerBytes() {
  const std::optional<uint64_t> bytes = NumberFromEnv("VOSTREL_POST_MAX_BYTES", 1);
  return bytes ? static_cast<size_t>(std::min<uint64_t>(*bytes, std::numeric_limits<size_t>::max()))
               : kDefaultMaxAnswerBytes;
}

// "CUSTOMER-ID" -> "Customer-Id": upper case at the start and after each hyphen, lower case elsewhere.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A header name is an HTTP token; anything else could break the request's framing.
bool ValidHeaderName(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A value must not hold line breaks or other control characters: they would inject headers.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// The lines of RequestHeaderLines as libcurl's list.
Result<curl_internal::SlistPtr> BuildHeaderList(const HeaderTable& headers) {
  Result<curl_internal::SlistPtr> result;
  Result<std::vector<std::string>> lines = RequestHeaderLines(headers);
  if (!lines.ok()) {
    result.status = lines.status;
    return result;
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines.value) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      result.status = Status::Error("out of memory building the request headers");
      return result;
    }
    list = grown;
  }
  result.value.reset(list);
  return result;
}

// The answer's body as it arrives, up to a cap; past it the transfer ends. An answer that announces
// its length gets its room at once (and some spare, which a parser reading the text in place needs
// after its end): a list of tens of MB then never grows by doubling, which holds the old and the new
// copy at once.
struct AnswerBody {
  static constexpr size_t kSpare = 64;

  std::string* text;
  size_t limit;
  CURL* easy = nullptr;
  bool too_large = false;

  static size_t Append(char* data, size_t size, size_t count, void* self) {
    auto* body = static_cast<AnswerBody*>(self);
    const size_t bytes = size * count;
    if (bytes > body->limit - body->text->size()) {
      body->too_large = true;
      return 0;  // ends the transfer
    }
    if (body->text->empty()) body->Reserve();
    body->text->append(data, bytes);
    return bytes;
  }

  void Reserve() {
    curl_off_t announced = -1;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        announced <= 0 || static_cast<uint64_t>(announced) > limit) {
      return;
    }
    text->reserve(static_cast<size_t>(announced) + kSpare);
  }
};

}  // namespace

Result<std::vector<std::string>> RequestHeaderLines(const HeaderTable& headers) {
  Result<std::vector<std::string>> result;
  bool has_content_type = false, has_expect = false, has_accept = false;
  for (const auto& [key, value] : headers) {
    if (!ValidHeaderName(key) || !ValidHeaderValue(value)) {
      result.value.clear();
      result.status = Status::Error("invalid header field " + CanonicalHeaderName(key));
      return result;
    }
    const std::string name = CanonicalHeaderName(key);
    has_content_type |= name == "Content-Type";
    has_expect |= name == "Expect";
    has_accept |= name == "Accept";
    // "Name;" is curl's way of sending a header with an empty value; "Name:" would remove it.
    result.value.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) result.value.push_back("Content-Type:");
  if (!has_expect) result.value.push_back("Expect:");
  if (!has_accept) result.value.push_back("Accept:");
  return result;
}

bool isJsonHttp(const HeaderTable& headers) {
  const auto it = headers.find("Content-Type");
  return it == headers.end() || it->second == "application/json";
}

Result<std::string> convertDataToJson(const nlohmann::json& data) {
  Result<std::string> result;
  result.status = WriteJson(data, result.value);
  if (!result.ok()) {
    result.value.clear();
    return result;
  }
  if (result.value.empty() || result.value == "null") result.value = "{}";
  return result;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string makeRequestBodyForFormUpload(const FormParams& params) {
  // The table is ordered by name in byte order already. Escaped text holds no white space to trim.
  std::string body;
  for (const auto& [name, value] : params) {
    if (!body.empty()) body += '&';
    body += QueryEscape(name);
    body += '=';
    body += QueryEscape(value);
  }
  return body;
}

namespace {

// One post, its answer's body going to `write` with `write_data`; `*easy_slot`, when given, gets the
// transfer's handle before it starts. `body_refused` tells, after the transfer, whether the writer ended
// it on purpose (what that means is the caller's). Fails as Post does.
// The time rule of a streamed answer (a file list of hundreds of megabytes): the 5 s limit holds until the
// answer's head has come; after it the body may take as long as its bytes keep coming, and ends once none
// has come for kStreamStallMs.
constexpr long kStreamStallMs = 30000;

struct StreamClock {
  const curl_internal::ResponseHead* head = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_byte = start;
  curl_off_t received = 0;
  std::string expired;  // why the transfer was ended; "" while it runs

  static int OnProgress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto* clock = static_cast<StreamClock*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (!clock->head->final_arrived()) {
      if (now - clock->start < std::chrono::milliseconds(kPostTimeLimitMs)) return 0;
      clock->expired = "no answer within " + std::to_string(kPostTimeLimitMs / 1000) + " s";
      return 1;
    }
    if (now_received != clock->received) {
      clock->received = now_received;
      clock->last_byte = now;
      return 0;
    }
    if (now - clock->last_byte < std::chrono::milliseconds(kStreamStallMs)) return 0;
    clock->expired = "the answer stalled: no byte for " + std::to_string(kStreamStallMs / 1000) + " s";
    return 1;
  }
};

Status PerformPost(const std::string& urlstr, const nlohmann::json& data, const HeaderTable& headers,
                   const FormParams& bodyParams, curl_write_callback write, void* write_data, CURL** easy_slot,
                   const bool& body_refused, bool streamed = false) {
  std::string body;
  if (isJsonHttp(headers)) {
    Result<std::string> json = convertDataToJson(data);
    if (!json.ok()) return json.status;
    body = std::move(json.value);
  } else {
    body = makeRequestBodyForFormUpload(bodyParams);
  }

  char error_buffer[CURL_ERROR_SIZE];
  Result<curl_internal::EasyPtr> easy = curl_internal::NewEasy(urlstr, error_buffer);
  if (!easy.ok()) return easy.status;
  Result<curl_internal::SlistPtr> header_list = BuildHeaderList(headers);
  if (!header_list.ok()) return header_list.status;
  CURL* e = easy.value.get();
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.value.get());
  if (easy_slot != nullptr) *easy_slot = e;
  // The headers and the body are meant for this origin alone.
  curl_internal::ResponseHead head(urlstr, curl_internal::RedirectScope::kSameOrigin);
  head.Install(e, write, write_data);
  StreamClock clock;
  clock.head = &head;
  if (streamed) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &StreamClock::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &clock);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = head.Perform(streamed ? 0 : kPostTimeLimitMs);
  if (!clock.expired.empty() && !head.final_arrived()) {
    return Status::NetError(NetFailure::kTimeout, "post failed: " + clock.expired);
  }
  // Once the answer's head is in, a body that breaks off (the time limit included) counts as it
  // arrived, with no failure; before that, nothing counts as an answer. A refused redirect is a failure.
  if (body_refused) return {};
  if (!head.refusal().empty()) return Status::Error(head.refusal());
  if (std::string proxy = curl_internal::ProxyRefusal(e, head.final_arrived() ? head.status() : 0);
      !proxy.empty()) {
    const NetFailure kind = NetFailureOfProxyRefusal(proxy);
    return Status::NetError(kind, std::move(proxy));
  }
  if (code != CURLE_OK && !head.final_arrived()) {
    return Status::NetError(NetFailureOfCurl(code), curl_internal::ErrorText(code, error_buffer));
  }
  return {};
}

// Hands the answer's body to an AnswerSink.
struct StreamedBody {
  const AnswerSink* sink;
  bool stopped = false;

  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* body = static_cast<StreamedBody*>(self);
    const size_t bytes = size * count;
    if (bytes == 0) return 0;
    if (!(*body->sink)(std::string_view(data, bytes))) {
      body->stopped = true;
      return 0;  // ends the transfer
    }
    return bytes;
  }
};

}  // namespace

Result<std::string> Post(const std::string& urlstr, const nlohmann::json& data, const HeaderTable& headers,
                         const FormParams& bodyParams) {
  Result<std::string> result;
  AnswerBody answer{&result.value, MaxAnswerBytes()};
  result.status = PerformPost(urlstr, data, headers, bodyParams, &AnswerBody::Append, &answer, &answer.easy,
                              answer.too_large);
  if (answer.too_large) {
    result.status =
        Status::Error("answer refused: its body is larger than " + std::to_string(answer.limit) + " bytes");
  }
  if (!result.ok()) result.value.clear();
  return result;
}

Status PostStreamed(const std::string& urlstr, const nlohmann::json& data, const HeaderTable& headers,
                    const FormParams& bodyParams, const AnswerSink& sink) {
  StreamedBody body{&sink};
  return PerformPost(urlstr, data, headers, bodyParams, &StreamedBody::Write, &body, nullptr, body.stopped,
                     /*streamed=*/true);
}

}  // namespace tool
