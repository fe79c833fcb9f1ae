// Internal to the tool library: the libcurl set-up that Post and DownFile share. Not for other callers.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "tool/status.h"

namespace tool::curl_internal {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A transfer handle for `url` with the settings every request shares:
// - connections, DNS answers and TLS sessions are shared process-wide, so that calls from any thread
//   reuse an open connection to the same host;
// - only http and https, for the first URL and for every redirect (https only from an https URL); up to
//   10 redirects are followed, within the limits that ResponseHead puts on them;
// - TLS peers are always verified, against the system's CA store plus settings::ExtraCaFile() when set;
// - `error_buffer` (CURL_ERROR_SIZE bytes, alive until the transfer ends) receives curl's detail.
// Fails when curl cannot start or the extra CA file cannot be read. Thread-safe.
Result<EasyPtr> NewEasy(const std::string& url, char* error_buffer);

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

// Follows the header blocks of an exchange (interim answers and redirects included) to tell when the
// head of the answer that curl will hand over as the body has arrived, and its status. Checks each
// redirect before curl follows it, and ends the transfer at one that `scope` does not allow.
// Install with Install(); the object must outlive the transfer.
class ResponseHead {
 public:
  // `first_url`: the URL the transfer starts with, whose origin the redirects are measured against.
  ResponseHead(std::string first_url, RedirectScope scope);
  void Install(CURL* easy);
  // True once the last answer's head is complete and it is not a redirect that curl goes on to follow.
  bool final_arrived() const { return final_arrived_; }
  // Status code of the last answer whose status line arrived; 0 before any.
  long status() const { return status_; }
  // One line that says which redirect was refused, when the transfer ended at one; else empty.
  const std::string& refusal() const { return refusal_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  // False when the transfer must end here (a refused redirect).
  bool OnLine(const std::string& line);
  // Empty when curl may follow `location_` from the URL it is at; else why not.
  std::string CheckRedirect() const;

  std::string first_url_;
  RedirectScope scope_;
  CURL* easy_ = nullptr;
  long status_ = 0;
  std::string location_;  // of the current answer; empty when it has none
  bool final_arrived_ = false;
  std::string refusal_;
};

}  // namespace tool::curl_internal
