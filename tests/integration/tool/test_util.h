// Small pieces the HTTP integration tests share.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httptest {

// A request as the server received it: header names exactly as they came over the wire.
struct Received {
  std::string method;
  std::string path;
  std::string query;  // the raw target after "?"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Names of the headers the client sent (the server's own bookkeeping entries left out).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        names.push_back(name);
      }
    }
    return names;
  }
  // Values of the header `name` (exact case) in arrival order.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      if (n == name) values.push_back(v);
    }
    return values;
  }
};

// Collects the requests that handlers see on the server's threads.
class Recorder {
 public:
  void Add(const httplib::Request& request) {
    Received received{request.method, request.path, "", request.body, {}};
    const size_t mark = request.target.find('?');
    if (mark != std::string::npos) received.query = request.target.substr(mark + 1);
    for (const auto& header : request.headers) received.headers.push_back(header);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(received));
  }
  std::vector<Received> All() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
};

// A gate that slow handlers wait at, opened by the test when it is done, so that stopping the server
// never waits out a handler's whole delay.
class Gate {
 public:
  // Waits until the gate opens or `limit` passes; true when it opened.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace httptest
