// Internal to the tool library: what posts and downloads share of libcurl: the set-up of a transfer, its
// error texts, and the redirects followed by hand within their scope. Not for other callers.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "tool/status.h"

namespace tool::curl_internal {

// Gives a transfer handle back: it is kept, reset, for the next NewEasy of the same thread (one per
// thread), so that a thread's transfers one after the other reuse one handle and what libcurl keeps
// with it (its wake-up pipe, its buffers); a second one is cleaned up.
struct EasyDeleter {
  void operator()(CURL* easy) const;
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A transfer handle for `url` with the settings every request shares:
// - connections, DNS answers and TLS sessions are shared process-wide, so that calls from any thread
//   reuse an open connection to the same host;
// - only http and https; libcurl follows no redirect by itself (ResponseHead::Perform does, checking each);
// - TLS peers are always verified, against the system's CA store plus settings::ExtraCaFile() when set;
// - `error_buffer` (CURL_ERROR_SIZE bytes, alive until the transfer ends) receives curl's detail.
// Fails when curl cannot start or the extra CA file cannot be read. Thread-safe. The handle may be one
// an earlier transfer of this thread used, reset (curl_easy_reset) before these settings are made.
Result<EasyPtr> NewEasy(const std::string& url, char* error_buffer);

// Why the proxy refused the transfer on `easy` (an answer of `final_status` 407 from an HTTP proxy, or a
// tunnel that a proxy would not open): "the proxy refused the request: it asks for credentials (HTTP
// status 407)", "the proxy refused the connection (HTTP status N)"; "" when it did not refuse.
std::string ProxyRefusal(CURL* easy, long final_status);

// Text of a failed transfer: curl's detailed message when it has one, else the code's description.
std::string ErrorText(CURLcode code, const char* error_buffer);

// Which redirects a transfer may follow. Whatever the scope, a redirect leads only to http or https,
// and never from https to plain http.
enum class RedirectScope {
  // The request's headers (logins, signatures) and body belong to its own origin: a redirect stays on
  // the first URL's scheme, host and port, or moves from http to https on the same host.
  kSameOrigin,
  // A plain GET without headers of the caller's: a redirect may lead to any host (a CDN's signed link).
  kAnyOrigin,
};

// Runs a transfer and follows its redirects by hand, one request per hop, so that the URL checked is the
// URL requested. After each answer, its status and the URL libcurl reads from it (CURLINFO_REDIRECT_URL:
// the first Location header resolved against that hop's URL) decide the next request: any 3xx but 304
// with a Location is a redirect, and one whose Location libcurl cannot read is refused; a 304 and a 3xx
// without a Location are the final answer. Each redirect must satisfy `scope` and lead to http or
// https, never from https to plain http; at most 10 are followed. 301, 302 and 303 turn a POST into a
// GET without a body, as libcurl does; every other redirect repeats the request as it was (a POST with
// its body). A redirect's own body is read and dropped (at most 1 MB), never handed to the writer.
// Meanwhile follows the header blocks of each answer (interim answers included) to tell when the head
// of the final answer has arrived, and its status.
class ResponseHead {
 public:
  // `first_url`: the URL the transfer starts with, whose origin the redirects are measured against.
  ResponseHead(std::string first_url, RedirectScope scope);
  // Installs the header and body callbacks on `easy`; the object must outlive the transfer. The final
  // answer's body goes to `write` with `data`, as CURLOPT_WRITEFUNCTION would (which the caller must not
  // set itself).
  void Install(CURL* easy, curl_write_callback write, void* data);
  // Performs the transfer set up on the installed handle, with its redirects. `time_limit_ms`, when
  // positive, bounds the whole exchange, every hop included. Returns the last hop's result; a refused
  // redirect ends it with refusal() set.
  CURLcode Perform(long time_limit_ms = 0);
  // True once the final answer's head is complete.
  bool final_arrived() const { return final_arrived_; }
  // Status code of the last answer whose status line arrived; 0 before any.
  long status() const { return status_; }
  // One line that says which redirect was refused, when the transfer ended at one; else empty.
  const std::string& refusal() const { return refusal_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  void OnLine(const std::string& line);
  // Empty when the transfer may go on from `from_url` to `to_url`; else why not.
  std::string CheckRedirect(const std::string& from_url, const std::string& to_url) const;

  std::string first_url_;
  RedirectScope scope_;
  CURL* easy_ = nullptr;
  curl_write_callback write_ = nullptr;
  void* write_data_ = nullptr;
  long status_ = 0;
  bool has_location_ = false;  // the current answer has a Location header
  bool redirect_ = false;      // the current answer's head is complete and it is a redirect
  size_t dropped_ = 0;         // bytes of the redirect's body read and dropped
  bool final_arrived_ = false;
  std::string refusal_;
};

}  // namespace tool::curl_internal
