// A TCP server on 127.0.0.1 that answers every request with bytes a function of the test chooses, for
// answers no HTTP server library would send (two Location headers, a 304 with a Location), and records
// what arrived. Each answer ends its connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// One request as it arrived.
struct RawRequest {
  std::string method;
  std::string target;  // path and query
  std::string head;    // the request line and headers, as sent
  std::string body;    // Content-Length bytes after the head

  // True when the head holds a header line "name: value" (name without regard to case).
  bool HasHeader(const std::string& name, const std::string& value) const;
};

class ScriptedServer {
 public:
  // `answer` gets each request and gives the bytes to send back; it runs on the server's thread.
  explicit ScriptedServer(std::function<std::string(const RawRequest&)> answer);
  ~ScriptedServer();  // stops accepting and joins the thread
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  std::vector<RawRequest> Requests() const;

 private:
  void Serve();
  void Answer(int fd);

  std::function<std::string(const RawRequest&)> answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace httptest
