// A cloud service on a real loopback HTTP server for the client's login and browsing tests: the
// QR-code request, the login-result query and the file-list call, with answers the test scripts and a
// record of what arrived when. Thread-safe: handlers run on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_server.h"

namespace client::testing {

class FakeCloud {
 public:
  using Clock = std::chrono::steady_clock;
  // The answer to the n-th query (from 0) of a login key, and how long to wait before giving it.
  struct Reply {
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using LoginScript = std::function<Reply(const std::string& key, int n)>;

  struct Query {
    std::string key;
    Clock::time_point start;  // when it arrived
    Clock::time_point end;    // when it was answered
  };

  FakeCloud();
  ~FakeCloud();

  // "http://127.0.0.1:PORT", the client's cloud URL.
  std::string Url() const { return server_.Url(); }
  void Stop() { server_.Stop(); }

  // Code requests get login keys "key1", "key2", ... with the scan URL "https://scan.example/s k&/KEY"
  // (it holds a space, "&" and "/"), or `answer` when set; after `delay`.
  void SetCodeAnswer(std::string answer, std::chrono::milliseconds delay = {});
  void SetCodeDelays(std::vector<std::chrono::milliseconds> delays);  // per request, in order
  void SetLoginScript(LoginScript script);
  // The file-list answer; counts the calls and keeps their CUSTOMER-ID and TOKEN headers.
  void SetFileList(std::string answer);

  std::vector<Query> Queries() const;
  int QueriesOf(const std::string& key) const;
  // Waits up to `limit` until `count` queries of `key` have been answered.
  bool WaitForQueries(const std::string& key, int count, std::chrono::milliseconds limit);
  int CodeRequests() const;
  int FileListCalls() const;
  std::pair<std::string, std::string> LastFileListHeaders() const;

  // Answer texts.
  static std::string Status(int status);
  static std::string Confirmed(long long customerId, const std::string& token);
  static std::string Failure(int code, const std::string& msg);

 private:
  testkit::LoopbackServer server_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::string code_answer_;
  std::chrono::milliseconds code_delay_{0};
  std::vector<std::chrono::milliseconds> code_delays_;
  int code_requests_ = 0;
  LoginScript login_script_;
  std::vector<Query> queries_;
  std::map<std::string, int> per_key_;
  std::string file_list_;
  int file_list_calls_ = 0;
  std::pair<std::string, std::string> file_list_headers_;
};

}  // namespace client::testing
