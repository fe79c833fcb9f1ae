// A one-shot TCP server on 127.0.0.1 that answers with bytes the test chooses, for answers no HTTP
// server library would send (a body shorter than announced, a head followed by silence).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace httptest {

class RawServer {
 public:
  // Accepts one connection, reads the request's head, sends `answer`, then keeps the connection open
  // for `hold` (or until the object dies) before closing it.
  RawServer(std::string answer, std::chrono::milliseconds hold);
  ~RawServer();  // ends the hold early and joins the thread
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(const std::string& path) const;

 private:
  void Serve(std::string answer, std::chrono::milliseconds hold);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace httptest
