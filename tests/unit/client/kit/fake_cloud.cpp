// The fake cloud service's handlers on a loopback HTTP server, and its record of what arrived.
#include "fake_cloud.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace client::testing {

using nlohmann::json;

// The handlers are registered before the server starts, so no request can arrive ahead of its
// handler. They run on the server's threads while the test calls the setters and getters, hence
// mu_ around the shared members.
FakeCloud::FakeCloud() {
  login_script_ = [](const std::string&, int) { return Reply{Status(0)}; };
  server_.http().Post("/index/pc/getLoginQrcode", [this](const httplib::Request&, httplib::Response& res) {
    std::string answer;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      const int n = ++code_requests_;
      // Request n takes entry n - 1: with two delays set, the third request falls back to
      // code_delay_.
      delay = static_cast<size_t>(n - 1) < code_delays_.size() ? code_delays_[static_cast<size_t>(n - 1)]
                                                               : code_delay_;
      const std::string key = "key" + std::to_string(n);
      // A text set by the test is sent as it is; while it is empty, each request gets a fresh key:
      // key1, key2 and so on.
      answer = !code_answer_.empty()
                   ? code_answer_
                   : json{{"code", 200},
                          {"msg", "ok"},
                          {"data", {{"login_key", key}, {"scan_url", "https://scan.example/s k&/" + key}}}}
                         .dump();
    }
    // Sleeps after mu_ is released, so a slow answer does not block the other handlers or the
    // test.
    std::this_thread::sleep_for(delay);
    res.set_content(answer, "application/json");
  });
  server_.http().Post("/index/pc/queryLoginRes", [this](const httplib::Request& req, httplib::Response& res) {
    Query query;
    query.start = Clock::now();
    // With exceptions off, a body that is not JSON gives a discarded value that is no object; the
    // query is then counted under the empty key.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("login_key") && body["login_key"].is_string()) {
      query.key = body["login_key"].get<std::string>();
    }
    LoginScript script;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      // Copied so that it runs without mu_, which is not recursive; a script may therefore call
      // this object's own methods.
      script = login_script_;
      n = per_key_[query.key]++;
    }
    Reply reply = script(query.key, n);
    std::this_thread::sleep_for(reply.delay);
    res.set_content(reply.body, "application/json");
    // The query is recorded after its delay but before the handler returns, so a waiter can wake
    // before the client has the answer.
    query.end = Clock::now();
    std::lock_guard lock(mu_);
    queries_.push_back(query);
    answered_.notify_all();
  });
  server_.http().Post(
      "/mobile/Manage/getOssAllFile", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        ++file_list_calls_;
        file_list_headers_ = {req.get_header_value("CUSTOMER-ID"), req.get_header_value("TOKEN")};
        res.set_content(file_list_, "application/json");
      });
  // Ends the whole test program, not just one test.
  if (!server_.Start().ok()) std::abort();
}

FakeCloud::~FakeCloud() {
  server_.Stop();
}

void FakeCloud::SetCodeAnswer(std::string answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  code_answer_ = std::move(answer);
  code_delay_ = delay;
}

// Entries are matched to requests counted from construction, not from this call.
void FakeCloud::SetCodeDelays(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(mu_);
  code_delays_ = std::move(delays);
}

void FakeCloud::SetLoginScript(LoginScript script) {
  std::lock_guard lock(mu_);
  login_script_ = std::move(script);
}

void FakeCloud::SetFileList(std::string answer) {
  std::lock_guard lock(mu_);
  file_list_ = std::move(answer);
}

std::vector<FakeCloud::Query> FakeCloud::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

int FakeCloud::QueriesOf(const std::string& key) const {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const Query& query : queries_) count += query.key == key;
  return count;
}

// Counts queries since construction, so it returns at once if enough were already answered, and
// false when the limit passes first.
bool FakeCloud::WaitForQueries(const std::string& key, int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return answered_.wait_for(lock, limit, [&] {
    int seen = 0;
    for (const Query& query : queries_) seen += query.key == key;
    return seen >= count;
  });
}

int FakeCloud::CodeRequests() const {
  std::lock_guard lock(mu_);
  return code_requests_;
}

int FakeCloud::FileListCalls() const {
  std::lock_guard lock(mu_);
  return file_list_calls_;
}

// Both are empty until the first file-list call.
std::pair<std::string, std::string> FakeCloud::LastFileListHeaders() const {
  std::lock_guard lock(mu_);
  return file_list_headers_;
}

// The outer code stays 200 whatever the status; the login state is inside data.
std::string FakeCloud::Status(int status) {
  return json{{"code", 200}, {"msg", "ok"}, {"data", {{"status", status}}}}.dump();
}

std::string FakeCloud::Confirmed(long long customerId, const std::string& token) {
  return json{
      {"code", 200}, {"msg", "ok"}, {"data", {{"status", 2}, {"customer-id", customerId}, {"token", token}}}}
      .dump();
}

// Carries no data member at all.
std::string FakeCloud::Failure(int code, const std::string& msg) {
  return json{{"code", code}, {"msg", msg}}.dump();
}

}  // namespace client::testing
