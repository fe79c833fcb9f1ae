// The stand-in's HTTP endpoints: the cloud service's calls, the files, the phone's scan page and the
// fault control endpoint.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "standin/catalog.h"
#include "standin/faults.h"
#include "standin/logins.h"
#include "standin/options.h"
#include "tool/status.h"

namespace standin {

// Writes one line to standard output and flushes it. Serialised, so lines of concurrent requests never
// mix. Thread-safe.
void PrintLine(const std::string& line);

class Service {
 public:
  // `listen_url` ("http://127.0.0.1:PORT") is the base of file URLs when a request carries no usable
  // Host header.
  Service(const Options& options, Catalog catalog, std::string listen_url);

  // Parses every fault_text and adds them all, or none when one is bad. Thread-safe.
  tool::Status AddFaults(const std::vector<std::string>& faults);
  // Registers every endpoint and the request log on `server`. Call once, before the server listens.
  void Register(httplib::Server& server);
  // Cuts injected delays short so that the server can stop at once. Thread-safe.
  void Shutdown() { faults_.Shutdown(); }

 private:
  // How a fault cuts or holds up the body of an answer: with `drop` above 0 the body is sent up to that
  // percentage of the whole and the connection closed; with `stall` above 0 its second half waits that
  // long.
  struct BodyPlan {
    int drop = 0;
    std::chrono::milliseconds stall{0};
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const BodyPlan& plan)>;

  // Runs `handler` under the faults in force for `endpoint`.
  void WithFaults(const char* endpoint, const httplib::Request& req, httplib::Response& res,
                  const Handler& handler);
  // The base URL ("scheme://host:port") by which the client reached us.
  std::string BaseUrl(const httplib::Request& req) const;

  void GetLoginQrcode(const httplib::Request& req, httplib::Response& res);
  void QrImage(const httplib::Request& req, httplib::Response& res);
  void QueryLoginRes(const httplib::Request& req, httplib::Response& res);
  void GetOssAllFile(const httplib::Request& req, httplib::Response& res);
  void ServeFile(const httplib::Request& req, httplib::Response& res, bool thumbnail, const BodyPlan& plan);
  // Serves `size` bytes read by `read` (offset, buffer, bytes wanted; what it gives, 0 or less on
  // failure) under `plan`.
  using BodyReader = std::function<long long(size_t offset, char* buffer, size_t want)>;
  void ProvideBody(httplib::Response& res, size_t size, const std::string& type, BodyReader read,
                   const BodyPlan& plan);
  void ScanPage(const httplib::Request& req, httplib::Response& res, bool confirm);
  void FaultControl(const httplib::Request& req, httplib::Response& res);

  // The query that signs an original's URL for `file_id` until `expires_ms` (Unix time in ms).
  std::string LinkQuery(long long file_id, long long expires_ms) const;
  // Whether the request for original `file_id` carries a signed link that has not expired.
  bool LinkValid(const httplib::Request& req, long long file_id) const;

  const bool https_;
  const std::chrono::milliseconds latency_;
  const long long link_lifetime_ms_;
  const std::string link_secret_;
  const std::string public_url_;
  const std::string listen_url_;
  const Catalog catalog_;
  const std::string icon_png_;  // thumbnail of files that are not pictures
  LoginBook logins_;
  FaultBook faults_;
  std::atomic<unsigned long long> sent_bytes_{0};  // body bytes of files written to clients
};

}  // namespace standin
