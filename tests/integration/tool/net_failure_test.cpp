// Failed transfers carry what they ran into: real posts and fetches against loopback servers that
// refuse, present an untrusted certificate or answer with an error, and the table of libcurl's codes.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "testkit/http_server.h"
#include "testkit/loopback_socket.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "tool/download.h"
#include "tool/files.h"
#include "tool/http.h"
#include "tool/net_failure.h"

namespace {

using tool::NetFailure;

// A loopback port nothing listens on: bound, then closed.
int ClosedPort() {
  int port = 0;
  const int fd = testkit::ListenOnLoopback(1, port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

tool::Status PostTo(const std::string& url) {
  return tool::Post(url, nlohmann::json::object(), {}, {}).status;
}

tool::Status DownFrom(const std::string& url, const testkit::TempDir& dir) {
  return tool::DownFile(url, dir.path(), "down", {});
}

tool::Status FetchFrom(const std::string& url, const testkit::TempDir& dir) {
  tool::Fd file(::open(dir.Sub("partial").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  tool::PartialFile partial;
  partial.fd = file.get();
  return tool::FetchInto(url, partial).status;
}

TEST(NetFailure, RealTransfersTellWhatTheyRanInto) {
  testkit::TempDir dir;
  const tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(dir.path());
  ASSERT_TRUE(tls.ok()) << tls.status.text();
  testkit::LoopbackServer secure(tls.value), plain;
  for (testkit::LoopbackServer* server : {&secure, &plain}) {
    server->http().Post("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server->http().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server->http().Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  }
  ASSERT_TRUE(secure.Start().ok());
  ASSERT_TRUE(plain.Start().ok());
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  testkit::ScopedEnv no_extra_ca("VOSTREL_EXTRA_CA_FILE", nullptr);
  const struct Case {
    const char* what;
    std::function<tool::Status()> transfer;
    NetFailure kind;
  } cases[] = {
      {"post, nobody listens", [&] { return PostTo(closed); }, NetFailure::kNoConnection},
      {"post, certificate of an authority not handed over", [&] { return PostTo(secure.Url("/ok")); },
       NetFailure::kCertificate},
      {"fetch, nobody listens", [&] { return FetchFrom(closed, dir); }, NetFailure::kNoConnection},
      {"fetch, certificate of an authority not handed over",
       [&] { return FetchFrom(secure.Url("/gone"), dir); }, NetFailure::kCertificate},
      {"fetch, 404", [&] { return FetchFrom(plain.Url("/gone"), dir); }, NetFailure::kServiceError},
      {"fetch, 500", [&] { return FetchFrom(plain.Url("/busy"), dir); }, NetFailure::kServiceError},
      {"download, nobody listens", [&] { return DownFrom(closed, dir); }, NetFailure::kNoConnection},
      {"download, certificate of an authority not handed over",
       [&] { return DownFrom(secure.Url("/gone"), dir); }, NetFailure::kCertificate},
      {"download, 404", [&] { return DownFrom(plain.Url("/gone"), dir); }, NetFailure::kServiceError},
      {"download, 500", [&] { return DownFrom(plain.Url("/busy"), dir); }, NetFailure::kServiceError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tool::Status status = c.transfer();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(tool::NetFailureName(status.net_failure()), tool::NetFailureName(c.kind)) << status.text();
  }
  // The same post, trusted now: no failure, no kind.
  testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", tls.value.ca_cert);
  const tool::Status trusted = PostTo(secure.Url("/ok"));
  EXPECT_TRUE(trusted.ok()) << trusted.text();
  EXPECT_EQ(trusted.net_failure(), NetFailure::kNone);
}

TEST(NetFailure, LibcurlCodesAndStatuses) {
  const struct Case {
    CURLcode code;
    NetFailure kind;
  } codes[] = {
      {CURLE_OK, NetFailure::kNone},
      {CURLE_COULDNT_RESOLVE_HOST, NetFailure::kNameNotFound},
      {CURLE_COULDNT_RESOLVE_PROXY, NetFailure::kProxy},
      {CURLE_PROXY, NetFailure::kProxy},
      {CURLE_COULDNT_CONNECT, NetFailure::kNoConnection},
      {CURLE_RECV_ERROR, NetFailure::kNoConnection},
      {CURLE_PARTIAL_FILE, NetFailure::kNoConnection},
      {CURLE_GOT_NOTHING, NetFailure::kNoConnection},
      {CURLE_OPERATION_TIMEDOUT, NetFailure::kTimeout},
      {CURLE_PEER_FAILED_VERIFICATION, NetFailure::kCertificate},
      {CURLE_SSL_CACERT_BADFILE, NetFailure::kCertificate},
      {CURLE_WRITE_ERROR, NetFailure::kNone},
      {CURLE_ABORTED_BY_CALLBACK, NetFailure::kNone},
  };
  for (const Case& c : codes) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(tool::NetFailureOfCurl(c.code), c.kind);
  }
  const struct Status {
    long status;
    NetFailure kind;
  } statuses[] = {{200, NetFailure::kNone},
                  {206, NetFailure::kNone},
                  {304, NetFailure::kNone},
                  {403, NetFailure::kServiceError},
                  {404, NetFailure::kServiceError},
                  {503, NetFailure::kServiceError},
                  {0, NetFailure::kNone}};
  for (const Status& s : statuses) {
    SCOPED_TRACE(s.status);
    EXPECT_EQ(tool::NetFailureOfHttpStatus(s.status), s.kind);
  }
  EXPECT_EQ(tool::NetFailureOfProxyRefusal(
                "the proxy refused the request: it asks for credentials (HTTP status 407)"),
            NetFailure::kProxyAuth);
  EXPECT_EQ(tool::NetFailureOfProxyRefusal("the proxy refused the connection (HTTP status 403)"),
            NetFailure::kProxy);
  // Every kind but none has a few words of its own to lead a message with.
  std::set<std::string_view> reasons;
  for (NetFailure kind : {NetFailure::kNoConnection, NetFailure::kNameNotFound, NetFailure::kTimeout,
                          NetFailure::kCertificate, NetFailure::kProxy, NetFailure::kProxyAuth,
                          NetFailure::kServiceError}) {
    SCOPED_TRACE(tool::NetFailureName(kind));
    EXPECT_FALSE(tool::NetFailureReason(kind).empty());
    EXPECT_TRUE(reasons.insert(tool::NetFailureReason(kind)).second);
  }
  EXPECT_EQ(tool::NetFailureReason(NetFailure::kNone), "");
}

}  // namespace
