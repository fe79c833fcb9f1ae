// Post, JsonPost and FormPost against real loopback servers.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <string>

#include "client/cloud/cloud_post.h"
#include "raw_server.h"
#include "test_util.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "tool/http.h"

namespace {

using httptest::Received;
using namespace std::chrono_literals;

// Sends posts through tool::Post, tool::PostStreamed and the client's JsonPost and FormPost to
// loopback servers, then checks both the returned result and the request as the server saw it. In
// the fixture, handlers store what they receive in a shared recorder, which a test reads once its
// call has returned. A gate holds back answers that are meant to come too late. The client
// functions take only a path, so their tests first point VOSTREL_CLOUD_URL at the server. Tests
// about certificates, origins, streaming and the size cap set up servers of their own.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  // The order in which headers arrive is not under test, so names and values are compared sorted.
  // Duplicates stay, which lets a test see a header sent twice.
  std::sort(names.begin(), names.end());
  return names;
}

// The handlers use the recorder and the gate through `this`. Keep server_ the last member, so that
// it is destroyed before the two objects its handlers work on.
class PostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler for all the recorded routes. /echo takes it for GET as well, because a 302 turns
    // the post into a GET and the recorded method has to show that.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      recorder_.Add(req);
      res.set_content("answer", "text/plain");
    };
    server_.http().Post("/echo", record);
    server_.http().Get("/echo", record);
    server_.http().Post("/api/login", record);
    server_.http().Post("/list", record);
    server_.http().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"code\":500,\"msg\":\"broken\"}", "application/json");
    });
    // The wait of 15 s is three times the post's limit, so a test that ends sooner was ended by
    // the client.
    server_.http().Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait(15s);
      res.set_content("too late", "text/plain");
    });
    // The query names the status and the Location, so each case can script its own redirect. These
    // requests are not recorded: the recorder counts only what arrives at a final target.
    server_.http().Post("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("Location", req.get_param_value("to"));
    });
    // Only GET is needed, as the 302 that leads here has already turned the post into a GET.
    server_.http().Get(
        "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    ASSERT_TRUE(server_.Start().ok());
  }
  // Frees a /slow handler whose client has long given up, instead of leaving it to wait out its 15
  // s.
  void TearDown() override { gate_.Open(); }

  // The one request the server received; fails the test when there is not exactly one.
  Received Only() {
    const std::vector<Received> all = recorder_.All();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not leave the function, so an empty list has to be handled here; front() on
    // it would be undefined behaviour.
    return all.empty() ? Received{} : all.front();
  }

  httptest::Recorder recorder_;
  httptest::Gate gate_;
  testkit::LoopbackServer server_;
};

TEST_F(PostTest, JsonBodyGoesOutWithNoHeaderOfItsOwn) {
  // Large enough that an HTTP client would normally ask "Expect: 100-continue".
  const std::string big(2 * 1024 * 1024, 'a');
  // Without a Content-Type header the data goes out as JSON and the form parameters are dropped,
  // so "ignored" must not appear in the body.
  const tool::Result<std::string> answer =
      tool::Post(server_.Url("/echo"), {{"b", big}, {"a", "<&>"}}, {}, {{"ignored", "x"}});
  ASSERT_TRUE(answer.ok()) << answer.status.text();
  EXPECT_EQ(answer.value, "answer");
  const Received got = Only();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"a":"\u003c\u0026\u003e","b":")" + big + "\"}");
  // The list is complete on purpose: libcurl would by itself add an Accept header and a form
  // Content-Type to a post, and neither may show up here.
  EXPECT_EQ(Sorted(got.Names()), (std::vector<std::string>{"Content-Length", "Host"}));
}

TEST_F(PostTest, HeaderNamesGoOutCanonical) {
  // Each part between hyphens goes out with a capital first letter and the rest in lower case, so
  // ACCESS-TOKEN becomes Access-Token. "X-Dup" and "x-dup" are separate keys of the table that end
  // up with the same name, and both values are sent.
  const tool::HeaderTable headers = {{"TOKEN", "t1"},      {"ACCESS-TOKEN", "a2"},
                                     {"customer-id", "7"}, {"Content-Type", "application/json"},
                                     {"X-Dup", "1"},       {"x-dup", "2"}};
  ASSERT_TRUE(tool::Post(server_.Url("/echo"), nullptr, headers, {}).ok());
  const Received got = Only();
  EXPECT_EQ(Sorted(got.Names()),
            (std::vector<std::string>{"Access-Token", "Content-Length", "Content-Type", "Customer-Id", "Host",
                                      "Token", "X-Dup", "X-Dup"}));
  EXPECT_EQ(got.Values("Token"), std::vector<std::string>{"t1"});
  EXPECT_EQ(got.Values("Access-Token"), std::vector<std::string>{"a2"});
  EXPECT_EQ(got.Values("Customer-Id"), std::vector<std::string>{"7"});
  EXPECT_EQ(got.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(Sorted(got.Values("X-Dup")), (std::vector<std::string>{"1", "2"}));
  // Null data is sent as an empty JSON object, not as "null" or an empty body.
  EXPECT_EQ(got.body, "{}");
}

// A Content-Type of exactly "application/json" selects the data as JSON; any other value given
// here selects the form parameters, even JSON with a charset. Parameters are sorted by key and
// escaped: "1.0 beta" becomes 1.0+beta, and "v&w" becomes v%26w.
TEST_F(PostTest, BodyChosenByContentType) {
  struct Case {
    const char* name;
    tool::HeaderTable headers;
    nlohmann::json data;
    tool::FormParams params;
    const char* body;
  } cases[] = {
      {"form",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       {{"unused", 1}},
       {{"version", "1.0 beta"}, {"app_code", "7"}},
       "app_code=7&version=1.0+beta"},
      {"json with charset counts as form",
       {{"Content-Type", "application/json; charset=utf-8"}},
       {{"unused", 1}},
       {{"k", "v&w"}},
       "k=v%26w"},
      {"form without parameters", {{"Content-Type", "text/plain"}}, nullptr, {}, ""},
      {"json",
       {{"Content-Type", "application/json"}},
       {{"random", "r"}},
       {{"unused", "x"}},
       R"({"random":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tool::Post(server_.Url("/echo"), c.data, c.headers, c.params).ok());
    const std::vector<Received> all = recorder_.All();
    ASSERT_FALSE(all.empty());
    // The recorder keeps the requests of earlier cases too, so the latest one is this case's.
    EXPECT_EQ(all.back().body, c.body);
    EXPECT_EQ(all.back().Values("Content-Type"), std::vector<std::string>{c.headers.at("Content-Type")});
    // Exactly one Content-Length, also for the form without parameters, where it must be 0 and not
    // be left out.
    EXPECT_EQ(all.back().Values("Content-Length"), std::vector<std::string>{std::to_string(strlen(c.body))});
  }
}

// An HTTP error status is no failure for Post: the result is ok and carries the error's body. A
// caller has to look into the body to learn that the server refused.
TEST_F(PostTest, ErrorStatusReturnsItsBody) {
  const tool::Result<std::string> answer = tool::Post(server_.Url("/fail"), nullptr, {}, {});
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.value, "{\"code\":500,\"msg\":\"broken\"}");
}

// The lower bound shows that the call really waited for its limit and did not fail early for
// another reason; the upper one stays well below the handler's 15 s.
TEST_F(PostTest, FiveSecondLimitEndsASlowExchange) {
  const auto start = std::chrono::steady_clock::now();
  const tool::Result<std::string> answer = tool::Post(server_.Url("/slow"), nullptr, {}, {});
  const double seconds = httptest::SecondsSince(start);
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.value, "");
  EXPECT_GT(seconds, 4.5);
  EXPECT_LT(seconds, 9.0);
}

// A streamed answer (the file list) keeps the 5 s limit for its head only: a long list whose bytes keep
// coming arrives whole however long it takes, and one that never begins still ends at the limit.
TEST(PostStreamedTest, TheLimitHoldsUntilTheHeadAndTheBodyMayTakeLonger) {
  testkit::LoopbackServer server;
  server.http().Post("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts bytes sent, one per turn. Eight turns of 900 ms take about 7.2 s, which
      // is past the five-second limit.
      if (offset >= 8) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(900ms);
      sink.write("x", 1);
      return true;
    });
  });
  httptest::Gate gate;
  server.http().Post("/never", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait(15s);
    res.set_content("too late", "text/plain");
  });
  ASSERT_TRUE(server.Start().ok());
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  // The pieces are joined before the comparison, so the test does not depend on how the transfer
  // splits the body.
  const tool::Status streamed = tool::PostStreamed(server.Url("/long"), nullptr, {}, {}, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  EXPECT_TRUE(streamed.ok()) << streamed.text();
  EXPECT_EQ(body, "xxxxxxxx");
  EXPECT_GT(httptest::SecondsSince(start), 5.5) << "the body outlived the limit of the head";

  const auto second = std::chrono::steady_clock::now();
  const tool::Status never = tool::PostStreamed(server.Url("/never"), nullptr, {}, {}, [](std::string_view) { return true; });
  // Lets the handler go at once instead of holding it for the rest of its 15 s.
  gate.Open();
  EXPECT_FALSE(never.ok());
  // A post that ignored the limit would need about 15 s, until the handler's own wait ran out.
  EXPECT_LT(httptest::SecondsSince(second), 9.0);
}

// JsonPost returns only text, so its caller cannot tell a timeout from an empty answer.
TEST_F(PostTest, JsonPostGivesEmptyTextOnTimeout) {
  testkit::ScopedEnv cloud("VOSTREL_CLOUD_URL", server_.Url());
  EXPECT_EQ(client::JsonPost("/slow", {{"a", 1}}), "");
}

TEST_F(PostTest, RedirectsFollowedOverHttpOnly) {
  struct Case {
    const char* name;
    std::string to;
    int code;
    bool ok;
    const char* method;  // of the request that reached /echo; nullptr when none did
  } cases[] = {
      {"307 keeps the POST", "/echo", 307, true, "POST"},
      {"302 turns into GET", server_.Url("/echo"), 302, true, "GET"},
      {"to file://", "file:///etc/passwd", 302, false, nullptr},
      {"to ftp://", "ftp://127.0.0.1/x", 307, false, nullptr},
      {"endless", "/loop", 302, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder runs on across the cases, so each one compares with the count before its own
    // post.
    const size_t before = recorder_.All().size();
    // The target is escaped because its own colons and slashes, and any ? or &, must not mix with
    // the outer query.
    const std::string url =
        server_.Url("/redirect?code=" + std::to_string(c.code) + "&to=" + tool::QueryEscape(c.to));
    const tool::Result<std::string> answer = tool::Post(url, {{"k", "v"}}, {}, {});
    EXPECT_EQ(answer.ok(), c.ok) << answer.status.text();
    EXPECT_EQ(answer.value, c.ok ? "answer" : "");
    const std::vector<Received> all = recorder_.All();
    if (c.method != nullptr) {
      // /redirect and /loop are not recorded, so exactly one more entry means that the final
      // target was reached once.
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().method, c.method);
    } else {
      EXPECT_EQ(all.size(), before);
    }
  }
}

TEST_F(PostTest, NoAnswerFails) {
  // Started and then stopped, to get a URL whose port nobody listens on any more: the connection
  // is refused at once, with no timeout to wait for.
  testkit::LoopbackServer stopped;
  ASSERT_TRUE(stopped.Start().ok());
  stopped.Stop();
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"refused", stopped.Url("/echo")},
      {"malformed", "http://[::1"},
      {"empty", ""},
      {"scheme not allowed", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Result<std::string> answer = tool::Post(c.url, nullptr, {}, {});
    EXPECT_FALSE(answer.ok());
    // A failure always has to explain itself, also for URLs that are turned down before any
    // connection is made.
    EXPECT_FALSE(answer.status.text().empty());
    EXPECT_EQ(answer.value, "");
  }
  // Through the client functions the same failure arrives as empty text, with no status.
  testkit::ScopedEnv cloud("VOSTREL_CLOUD_URL", stopped.Url());
  tool::HeaderTable headers;
  EXPECT_EQ(client::FormPost("/list", nullptr, headers), "");
  EXPECT_EQ(client::JsonPost("/api/login", nullptr), "");
}

// CR LF inside a value would end the header and start another one, here X-Injected. The post must
// fail before it sends anything, so the recorder stays empty.
TEST_F(PostTest, HeaderValueWithLineBreakIsRefused) {
  const tool::Result<std::string> answer =
      tool::Post(server_.Url("/echo"), nullptr, {{"Token", "t\r\nX-Injected: 1"}}, {});
  EXPECT_FALSE(answer.ok());
  EXPECT_TRUE(recorder_.All().empty());
}

// An ok result does not promise a whole body: once the head has arrived, Post returns what came
// before the connection closed or the time ran out. Compare the slow exchange above, which fails
// because no head ever came.
TEST_F(PostTest, BodyCutShortReturnsWhatArrived) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;  // how long the server stays silent before closing
  } cases[] = {
      {"connection closed", 0ms},
      {"time limit runs out in the body", 8000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw bytes are needed to announce 100 bytes and send only the 7 of "partial". In the second
    // case the server stays silent for 8 s, so ending before 7 s shows that the client's own limit
    // was at work.
    httptest::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", c.hold);
    const auto start = std::chrono::steady_clock::now();
    const tool::Result<std::string> answer = tool::Post(raw.Url("/x"), nullptr, {}, {});
    EXPECT_TRUE(answer.ok()) << answer.status.text();
    EXPECT_EQ(answer.value, "partial");
    EXPECT_LT(httptest::SecondsSince(start), 7.0);
  }
}

TEST_F(PostTest, JsonPostSendsToTheCloudBaseUrl) {
  // The base URL ends in a slash and the path begins with one; the recorded path must still be
  // /api/login, without a doubled slash.
  testkit::ScopedEnv cloud("VOSTREL_CLOUD_URL", server_.Url("/"));
  EXPECT_EQ(client::JsonPost("/api/login", nullptr), "answer");
  EXPECT_EQ(client::JsonPost("/api/login", {{"random", "abc"}}), "answer");
  const std::vector<Received> all = recorder_.All();
  ASSERT_EQ(all.size(), 2u);
  // Null data becomes {} here too, as with Post itself.
  EXPECT_EQ(all[0].body, "{}");
  EXPECT_EQ(all[1].body, R"({"random":"abc"})");
  for (const Received& got : all) {
    EXPECT_EQ(got.path, "/api/login");
    EXPECT_EQ(got.Values("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

// FormPost ignores its data argument; the parameters travel in the path's query and the body stays
// empty. It also writes to the caller's header table: text/plain is replaced there by the form
// type, so a table used again afterwards carries the new value.
TEST_F(PostTest, FormPostSendsNoBodyAndSetsTheCallersContentType) {
  testkit::ScopedEnv cloud("VOSTREL_CLOUD_URL", server_.Url());
  tool::HeaderTable headers = {{"Token", "tk"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(client::FormPost("/list?customer-id=5&page=1", {{"not", "sent"}}, headers), "answer");
  EXPECT_EQ(headers.at("Content-Type"), "application/x-www-form-urlencoded");
  const Received got = Only();
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.query, "customer-id=5&page=1");
  EXPECT_EQ(got.Values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(got.Values("Token"), std::vector<std::string>{"tk"});
}

// HTTPS is verified against the system's store plus the extra authority file, never unverified.
TEST(PostTls, TrustsOnlyTheAddedAuthority) {
  // Two folders, so that the second set of certificates cannot replace the files of the first.
  testkit::TempDir trusted_dir, other_dir;
  const tool::Result<testkit::TlsFiles> trusted = testkit::MakeTestCertificates(trusted_dir.path());
  const tool::Result<testkit::TlsFiles> other = testkit::MakeTestCertificates(other_dir.path());
  ASSERT_TRUE(trusted.ok() && other.ok()) << trusted.status.text() << other.status.text();
  testkit::LoopbackServer good(trusted.value), bad(other.value);
  // Both servers get the same route, so only their certificates can make the outcomes differ.
  for (testkit::LoopbackServer* server : {&good, &bad}) {
    server->http().Post("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    ASSERT_TRUE(server->Start().ok());
  }
  {
    testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", trusted.value.ca_cert);
    const tool::Result<std::string> answer = tool::Post(good.Url("/x"), nullptr, {}, {});
    EXPECT_TRUE(answer.ok()) << answer.status.text();
    EXPECT_EQ(answer.value, "secure");
    // The certificate has to hold for the name localhost as well as for the address in Url().
    const std::string by_name = "https://localhost:" + std::to_string(good.port()) + "/x";
    EXPECT_TRUE(tool::Post(by_name, nullptr, {}, {}).ok());
    // Adding one authority must not open the door to another: this server's certificate comes from
    // the other set.
    EXPECT_FALSE(tool::Post(bad.Url("/x"), nullptr, {}, {}).ok());
  }
  {
    // The same server that was accepted above is refused without its authority, so the earlier
    // success came from the added file.
    testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", nullptr);
    EXPECT_FALSE(tool::Post(good.Url("/x"), nullptr, {}, {}).ok());
  }
  {
    // An authority file that does not exist must lead to a refusal, not to an unverified
    // connection.
    testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", trusted_dir.Sub("missing.pem"));
    EXPECT_FALSE(tool::Post(good.Url("/x"), nullptr, {}, {}).ok());
  }
}

// The caller's headers (logins, signatures) and body belong to the first URL's origin: a redirect to
// another host, port or scheme, and from https to plain http above all, fails before anything reaches
// the other server. Staying on the origin, or moving from http to https on the same host, is followed.
TEST(PostRedirect, HeadersNeverLeaveTheirOrigin) {
  testkit::TempDir dir;
  const tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(dir.path());
  ASSERT_TRUE(tls.ok()) << tls.status.text();
  testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", tls.value.ca_cert);
  // The two https servers share one certificate, so a refusal between them cannot be blamed on
  // TLS; only their ports differ.
  testkit::LoopbackServer secure(tls.value), other_secure(tls.value), plain;
  httptest::Recorder reached;  // requests that arrived at /target of any of the servers
  for (testkit::LoopbackServer* server : {&secure, &other_secure, &plain}) {
    // Registered for GET too, as a followed 302 arrives as a GET. If it were missing, a wrongly
    // followed redirect could go unnoticed.
    auto target = [&reached](const httplib::Request& req, httplib::Response& res) {
      reached.Add(req);
      res.set_content("answer", "text/plain");
    };
    server->http().Post("/target", target);
    server->http().Get("/target", target);
    server->http().Post("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("Location", req.get_param_value("to"));
    });
    ASSERT_TRUE(server->Start().ok());
  }
  const std::string plain_port = std::to_string(plain.port());
  const std::string secure_port = std::to_string(secure.port());
  const struct Case {
    const char* label;
    testkit::LoopbackServer* from;
    std::string to;
    int code;
    bool followed;
  } cases[] = {
      {"https to plain http on another host", &secure, "http://localhost:" + plain_port + "/target", 307,
       false},
      {"https to plain http on the same host", &secure, "http://127.0.0.1:" + plain_port + "/target", 307,
       false},
      {"https to another host name of the same server", &secure,
       "https://localhost:" + secure_port + "/target", 307, false},
      {"https to another port", &secure, other_secure.Url("/target"), 307, false},
      {"302 to another host, as a GET", &secure, "https://localhost:" + secure_port + "/target", 302, false},
      {"http to another host", &plain, "http://localhost:" + plain_port + "/target", 307, false},
      {"protocol-relative to another host", &secure, "//localhost:" + secure_port + "/target", 308, false},
      {"same origin, relative", &secure, "/target", 307, true},
      {"same origin, spelled whole", &secure, secure.Url("/target"), 302, true},
      {"http to https on the same host", &plain, "https://127.0.0.1:" + secure_port + "/target", 307, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One recorder serves all three servers, so the count also catches a request that went to the
    // wrong one.
    const size_t before = reached.All().size();
    const std::string url =
        c.from->Url("/redirect?code=" + std::to_string(c.code) + "&to=" + tool::QueryEscape(c.to));
    const tool::Result<std::string> answer =
        tool::Post(url, {{"login_key", "k"}}, {{"CUSTOMER-ID", "7"}, {"TOKEN", "secret-token"}}, {});
    const std::vector<Received> all = reached.All();
    if (c.followed) {
      ASSERT_TRUE(answer.ok()) << answer.status.text();
      EXPECT_EQ(answer.value, "answer");
      ASSERT_EQ(all.size(), before + 1);
      // On a permitted redirect the caller's headers go along, also for the case that becomes a
      // GET.
      EXPECT_EQ(all.back().Values("Token"), std::vector<std::string>{"secret-token"});
    } else {
      EXPECT_FALSE(answer.ok());
      EXPECT_TRUE(answer.status.text().starts_with("redirect refused: ")) << answer.status.text();
      // The failure's text has to stay on a single line.
      EXPECT_EQ(answer.status.text().find('\n'), std::string::npos);
      EXPECT_EQ(answer.value, "");
      EXPECT_EQ(all.size(), before);  // nothing reached the other origin, the token least of all
    }
  }
}

// An answer body beyond the cap fails the call at once instead of filling the memory.
TEST(PostCap, EndlessAnswerIsCutAtTheCap) {
  testkit::LoopbackServer endless;
  endless.http().Post("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      // Pieces of 65536 bytes: fifteen make 983040, still below the cap of 1000000, and the
      // sixteenth goes past it.
      static const std::string piece(64 * 1024, ' ');
      return sink.write(piece.data(), piece.size());  // false once the client has gone
    });
  });
  endless.http().Post("/fits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(900 * 1000, 'x'), "application/json");
  });
  ASSERT_TRUE(endless.Start().ok());
  // A low cap keeps the test quick, and stays set for both posts below.
  testkit::ScopedEnv cap("VOSTREL_POST_MAX_BYTES", "1000000");
  const auto start = std::chrono::steady_clock::now();
  const tool::Result<std::string> answer = tool::Post(endless.Url("/endless"), nullptr, {}, {});
  EXPECT_LT(httptest::SecondsSince(start), 4.0);  // well before the five-second limit
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.status.text(), "answer refused: its body is larger than 1000000 bytes");
  // Unlike a body cut short by the connection, one beyond the cap is dropped whole, including the
  // part that had already arrived.
  EXPECT_EQ(answer.value, "");
  // With the same cap, 900000 bytes pass untouched, so the refusal above depends on the size and
  // not on the setting being present.
  const tool::Result<std::string> fits = tool::Post(endless.Url("/fits"), nullptr, {}, {});
  ASSERT_TRUE(fits.ok()) << fits.status.text();
  EXPECT_EQ(fits.value.size(), 900u * 1000);
}

}  // namespace
