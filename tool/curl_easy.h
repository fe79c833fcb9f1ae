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
// - only http and https, for the first URL and for every redirect; up to 10 redirects are followed;
// - TLS peers are always verified, against the system's CA store plus settings::ExtraCaFile() when set;
// - `error_buffer` (CURL_ERROR_SIZE bytes, alive until the transfer ends) receives curl's detail.
// Fails when curl cannot start or the extra CA file cannot be read. Thread-safe.
Result<EasyPtr> NewEasy(const std::string& url, char* error_buffer);

// Text of a failed transfer: curl's detailed message when it has one, else the code's description.
std::string ErrorText(CURLcode code, const char* error_buffer);

// Follows the header blocks of an exchange (interim answers and redirects included) to tell when the
// head of the answer that curl will hand over as the body has arrived, and its status.
// Install with Install(); the object must outlive the transfer.
class ResponseHead {
 public:
  void Install(CURL* easy);
  // True once the last answer's head is complete and it is not a redirect that curl goes on to follow.
  bool final_arrived() const { return final_arrived_; }
  // Status code of the last answer whose status line arrived; 0 before any.
  long status() const { return status_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  void OnLine(const std::string& line);

  long status_ = 0;
  bool has_location_ = false;
  bool final_arrived_ = false;
};

}  // namespace tool::curl_internal
