// The one proxy rule of both programs: the environment in either letter case, no_proxy, and the
// requests of the client's calls and downloads sent through a loopback proxy.
#include "tool/proxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"
#include "tool/http.h"

namespace tool {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears every proxy variable for the test, then sets `set` ({name, value} pairs).
class ProxyEnv {
 public:
  using Pairs = std::vector<std::pair<const char*, const char*>>;
  explicit ProxyEnv(const Pairs& set) {
    for (const char* name : kProxyVariables) cleared_.emplace_back(std::make_unique<testkit::ScopedEnv>(name, nullptr));
    for (const auto& [name, value] : set) cleared_.emplace_back(std::make_unique<testkit::ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<testkit::ScopedEnv>> cleared_;
};

TEST(ProxyRule, TheEnvironmentInEitherCase) {
  const struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {"all_proxy alone", {{"all_proxy", "http://127.0.0.1:3130"}}, "http://a.example/x", "http://127.0.0.1:3130"},
      {"ALL_PROXY alone, https", {{"ALL_PROXY", "127.0.0.1:3130"}}, "https://a.example/", "http://127.0.0.1:3130"},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "http://127.0.0.1:3128"}}, "http://update.example/api",
       "http://127.0.0.1:3128"},
      {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", "http://127.0.0.1:3129"}}, "https://cloud.example/",
       "http://127.0.0.1:3129"},
      {"lower case wins", {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       "http://a.example/", "http://lower:1"},
      {"the scheme's own before all_proxy",
       {{"https_proxy", "http://tls:1"}, {"all_proxy", "socks5://any:2"}}, "https://a.example/", "http://tls:1"},
      {"all_proxy for the other scheme", {{"https_proxy", "http://tls:1"}, {"all_proxy", "socks5://any:2"}},
       "http://a.example/", "socks5://any:2"},
      {"http_proxy only: https goes direct", {{"http_proxy", "http://plain:1"}}, "https://a.example/", ""},
      {"no_proxy by name", {{"all_proxy", "http://p:1"}, {"no_proxy", "a.example"}}, "http://a.example/", ""},
      {"no_proxy by suffix", {{"all_proxy", "http://p:1"}, {"NO_PROXY", ".example"}}, "http://b.a.example/", ""},
      {"no_proxy suffix needs a dot", {{"all_proxy", "http://p:1"}, {"no_proxy", "example"}},
       "http://notexample/", "http://p:1"},
      {"no_proxy by address and port", {{"all_proxy", "http://p:1"}, {"no_proxy", "10.0.0.1, 10.1.2.3:8080"}},
       "http://10.1.2.3:8080/x", ""},
      {"no_proxy other port", {{"all_proxy", "http://p:1"}, {"no_proxy", "10.1.2.3:8080"}},
       "http://10.1.2.3:9090/x", "http://p:1"},
      {"no_proxy star", {{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https://a.example/", ""},
      {"no_proxy, letter case", {{"all_proxy", "http://p:1"}, {"no_proxy", "A.Example"}}, "http://a.EXAMPLE/", ""},
      {"loopback is direct", {{"all_proxy", "http://p:1"}}, "http://127.0.0.1:8080/x", ""},
      {"localhost is direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    ProxyEnv env(test.env);
    EXPECT_EQ(ProxyFor(test.url), test.proxy);
  }
}

// A loopback HTTP proxy: answers every request itself and keeps the request targets it saw (a proxy
// gets the whole URL as the target).
class CountingProxy {
 public:
  explicit CountingProxy(int status = 200) {
    auto answer = [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
      }
      res.status = status;
      if (status == 407) res.set_header("Proxy-Authenticate", "Basic realm=\"company\"");
      res.set_content(status == 200 ? "{\"code\":200}" : "auth", "application/json");
    };
    server_.http().Get(".*", answer);
    server_.http().Post(".*", answer);
    EXPECT_TRUE(server_.Start().ok());
  }
  std::string Url() const { return server_.Url(); }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  testkit::LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// The client's calls and downloads, and the updater's (the same routines), go through the proxy that
// the environment names, in either letter case; a host the proxy serves need not resolve here.
TEST(ProxyRoute, CallsAndDownloadsGoThroughTheNamedProxy) {
  for (const char* variable : {"all_proxy", "HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    CountingProxy proxy;
    ProxyEnv env(ProxyEnv::Pairs{{variable, proxy.Url().c_str()}});
    const Result<std::string> answer = Post("http://update.invalid/api/check", nullptr, {}, {});
    ASSERT_TRUE(answer.ok()) << answer.status.text();
    EXPECT_EQ(answer.value, "{\"code\":200}");
    testkit::TempDir dir;
    const Status down = DownFile("http://cdn.invalid/files/1.jpg", dir.path(), "one");
    ASSERT_TRUE(down.ok()) << down.text();
    EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{"http://update.invalid/api/check",
                                                         "http://cdn.invalid/files/1.jpg"}));
  }
}

// This machine's own services go direct whatever the environment names.
TEST(ProxyRoute, LoopbackGoesDirect) {
  CountingProxy proxy;
  testkit::LoopbackServer origin;
  origin.http().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  ASSERT_TRUE(origin.Start().ok());
  ProxyEnv env(ProxyEnv::Pairs{{"ALL_PROXY", proxy.Url().c_str()}, {"HTTP_PROXY", proxy.Url().c_str()}});
  testkit::TempDir dir;
  ASSERT_TRUE(DownFile(origin.Url("/x"), dir.path(), "x").ok());
  EXPECT_EQ(testkit::ReadFileText(dir.Sub("x")), "direct");
  EXPECT_TRUE(proxy.Targets().empty());
}

// A proxy that wants credentials is a failure that says so, for a call and a download alike.
TEST(ProxyRoute, AProxyAskingForCredentialsSaysSo) {
  CountingProxy proxy(407);
  ProxyEnv env(ProxyEnv::Pairs{{"http_proxy", proxy.Url().c_str()}});
  const Result<std::string> answer = Post("http://update.invalid/api/check", nullptr, {}, {});
  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.status.text().find("asks for credentials"), std::string::npos) << answer.status.text();
  testkit::TempDir dir;
  const Status down = DownFile("http://cdn.invalid/files/1.jpg", dir.path(), "one");
  EXPECT_NE(down.text().find("asks for credentials"), std::string::npos) << down.text();
  PartialFile partial;
  testkit::TempDir scratch;
  const std::string path = scratch.Sub("p");
  partial.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const FetchAttempt attempt = FetchInto("http://cdn.invalid/files/2.jpg", partial);
  ::close(partial.fd);
  EXPECT_FALSE(attempt.transient) << "credentials do not come by trying again";
  EXPECT_NE(attempt.status.text().find("asks for credentials"), std::string::npos) << attempt.status.text();
}

}  // namespace
}  // namespace tool
