// DownFile against real loopback servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "test_util.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "tool/download.h"
#include "tool/http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFileText;

// Serves files from handlers on a loopback server, fetches them with tool::DownFile and compares
// both the returned status and what is left on disk. Most tests share a fixture whose routes each
// play one kind of answer; its handlers run while DownFile waits and work on the fixture's own
// counter, gate and sample data. Tests that need certificates build their own servers instead.
// Limits and the extra authority come from environment variables, so a test sets them before the
// call they are meant to govern.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // 7919 is odd, so each run of 256 bytes holds every byte value once, zero bytes and line breaks
  // included. A lost or repeated piece of 100000 bytes would shift the pattern by 160 (100000 %
  // 256) and show up in the comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7919 % 256);
  return data;
}

// The handlers capture `this`, so the members they use must outlive the server. Keep server_ the
// last member: it is then destroyed first, while big_, hits_, gate_ and dir_ still exist.
class DownFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Sent in pieces with no length announced, as a large file from a CDN may be.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The 3145733 bytes leave as 31 full pieces and a last
                                         // one of 45733, the offset telling how much has gone out
                                         // already.
                                         const size_t piece = std::min<size_t>(100000, big_.size() - offset);
                                         sink.write(big_.data() + offset, piece);
                                         // With no length announced, done() is what marks the end
                                         // of the body for the client.
                                         if (offset + piece == big_.size()) sink.done();
                                         return true;
                                       });
    });
    server_.http().Get("/small", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("small file", "text/plain");
    });
    server_.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.http().Get("/expired", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
      res.set_content("<html>link expired</html>", "text/html");
    });
    server_.http().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // Does not raise hits_ itself; the /small request that follows it does.
    server_.http().Get(
        "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/small", 302); });
    server_.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The first call sends three bytes. The second blocks on
                                         // the gate and then returns false, which breaks the
                                         // answer off without a proper end.
                                         if (offset == 0) return sink.write("abc", 3);
                                         gate_.Wait(15s);  // then nothing more comes
                                         return false;
                                       });
    });
    server_.http().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // 20 bytes every 100 ms for up to 20 s: never a stall, but far below any useful speed.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The wait is both the pace and the way out: 4000 bytes
                                         // at 20 a turn make 200 turns of 100 ms, and an opened
                                         // gate ends the answer early.
                                         if (offset >= 4000 || gate_.Wait(100ms)) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write("twenty bytes a time.", 20);
                                       });
    });
    // Comes after all routes are in place. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(server_.Start().ok());
  }
  // Lets a handler still waiting in /stall or /trickle finish at once; otherwise it could occupy a
  // server thread for up to 15 s after the test.
  void TearDown() override { gate_.Open(); }

  // Five bytes over 3 MiB, so the size is no multiple of a usual buffer size and the last piece is
  // a short one.
  const std::string big_ = Pattern(3 * 1024 * 1024 + 5);
  // Atomic because handlers raise it on the server's threads while the test reads it on its own.
  std::atomic<int> hits_{0};
  httptest::Gate gate_;
  testkit::TempDir dir_;
  testkit::LoopbackServer server_;
};

TEST_F(DownFileTest, SavesTheBody) {
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/big", big_},
      {"/small", "small file"},
      {"/empty", ""},
      {"/moved", "small file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An older, longer file of that name is replaced, not overwritten in part.
    ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("out.bin"), std::string(4 * 1024 * 1024, 'z')));
    const tool::Status status = tool::DownFile(server_.Url(c.path), dir_.path(), "out.bin");
    ASSERT_TRUE(status.ok()) << status.text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data. The
    // old file's 4 MiB exceed even /big, so a missing truncation would leave a tail of z's.
    EXPECT_TRUE(ReadFileText(dir_.Sub("out.bin")) == c.expected);
  }
}

// Unlike a post, a download treats an HTTP error status as a failure, and the error page must not
// end up under the picture's name.
TEST_F(DownFileTest, FailsAndCreatesNoFile) {
  struct Case {
    const char* name;
    std::string url;
    const char* text;  // part of the failure's text
  } cases[] = {
      {"error page", server_.Url("/expired"), "404"},
      {"error without body", server_.Url("/broken"), "500"},
      {"redirect to file://", server_.Url("/to-file"), ""},
      {"malformed URL", "http://[::1", ""},
      {"scheme not allowed", "file:///etc/passwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Status status = tool::DownFile(c.url, dir_.path(), "picture.jpg");
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.text().find(c.text), std::string::npos) << status.text();
    EXPECT_FALSE(fs::exists(dir_.Sub("picture.jpg")));
  }
}

// The folder is only found missing once the server has answered, hence the one hit. DownFile does
// not create missing parents either: "no" is still absent afterwards.
TEST_F(DownFileTest, MissingFolderFailsAfterTheRequest) {
  const tool::Status status = tool::DownFile(server_.Url("/small"), dir_.Sub("no/such"), "f.txt");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.text().find("No such file or directory"), std::string::npos) << status.text();
  EXPECT_EQ(hits_, 1);
  EXPECT_FALSE(fs::exists(dir_.Sub("no")));
}

TEST_F(DownFileTest, StalledDownloadFails) {
  // One second without data is now too long. The handler would stay silent for 15 s, so ending
  // within 8 s shows that the client gave up, not the server.
  testkit::ScopedEnv stall("VOSTREL_DOWNLOAD_STALL_SECONDS", "1");
  const auto start = std::chrono::steady_clock::now();
  const tool::Status status = tool::DownFile(server_.Url("/stall"), dir_.path(), "part.bin");
  EXPECT_FALSE(status.ok());
  EXPECT_LT(httptest::SecondsSince(start), 8.0);  // far below the default minute
  // What arrived before the stall stays in place.
  EXPECT_EQ(ReadFileText(dir_.Sub("part.bin")), "abc");
}

// A trickle that always beats the stall limit still ends once a whole window averages below the
// minimum speed.
TEST_F(DownFileTest, TrickleBelowTheMinimumSpeedFails) {
  // The trickle brings about 200 bytes a second, some 400 per two-second window where 2000 are
  // required. Left alone it would run for 20 s, so the 8 s bound below proves the cut.
  testkit::ScopedEnv speed("VOSTREL_DOWNLOAD_MIN_SPEED", "1000");
  testkit::ScopedEnv window("VOSTREL_DOWNLOAD_SPEED_WINDOW", "2");
  const auto start = std::chrono::steady_clock::now();
  const tool::Status status = tool::DownFile(server_.Url("/trickle"), dir_.path(), "slow.bin");
  EXPECT_LT(httptest::SecondsSince(start), 8.0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "download too slow: less than 1000 bytes a second over the last 2 s");
  // A download that keeps the pace is not touched by the same settings.
  ASSERT_TRUE(tool::DownFile(server_.Url("/big"), dir_.path(), "fast.bin").ok());
  EXPECT_TRUE(ReadFileText(dir_.Sub("fast.bin")) == big_);
}

// /big announces no length, so the cap has to be enforced by counting bytes as they arrive. What
// was written before the refusal stays on disk, but never more than the cap.
TEST_F(DownFileTest, BodyBeyondTheCapFails) {
  const tool::Status status =
      tool::DownFile(server_.Url("/big"), dir_.path(), "capped.bin", {.max_bytes = 1000000});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "download refused: larger than 1000000 bytes");
  EXPECT_LE(fs::file_size(dir_.Sub("capped.bin")), 1000000u);
  // The cap is inclusive: a body of exactly max_bytes is accepted.
  const tool::Status exact =
      tool::DownFile(server_.Url("/big"), dir_.path(), "exact.bin", {.max_bytes = big_.size()});
  ASSERT_TRUE(exact.ok()) << exact.text();
  EXPECT_TRUE(ReadFileText(dir_.Sub("exact.bin")) == big_);
}

// An exclusive download makes its file anew, for this user alone, and never writes through a link or
// into a file planted under its name.
TEST_F(DownFileTest, ExclusiveFileIsMadeAnewAndPrivate) {
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("victim"), "not to be touched"));
  // If the download followed this link, it would overwrite the victim's text, which is checked
  // below.
  ASSERT_EQ(::symlink(dir_.Sub("victim").c_str(), dir_.Sub("link").c_str()), 0);
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("planted"), "planted"));
  for (const char* name : {"link", "planted"}) {
    SCOPED_TRACE(name);
    const tool::Status status = tool::DownFile(server_.Url("/small"), dir_.path(), name, {.exclusive = true});
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.text().find("File exists"), std::string::npos) << status.text();
  }
  EXPECT_EQ(ReadFileText(dir_.Sub("victim")), "not to be touched");
  EXPECT_EQ(ReadFileText(dir_.Sub("planted")), "planted");
  ASSERT_TRUE(tool::DownFile(server_.Url("/small"), dir_.path(), "fresh", {.exclusive = true}).ok());
  EXPECT_EQ(ReadFileText(dir_.Sub("fresh")), "small file");
  // Compared for equality, so a single permission bit for group or others fails the test.
  EXPECT_EQ(fs::status(dir_.Sub("fresh")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// From https a redirect never leads to plain http; to another https host (a CDN) it may.
TEST(DownFileRedirect, NeverFromHttpsToPlainHttp) {
  testkit::TempDir dir;
  const tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(dir.path());
  ASSERT_TRUE(tls.ok()) << tls.status.text();
  // Needed for both halves: without the test authority the https request to /go would already
  // fail, before any redirect was read.
  testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", tls.value.ca_cert);
  testkit::LoopbackServer secure(tls.value), plain;
  std::atomic<int> plain_hits{0};
  plain.http().Get("/f", [&plain_hits](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("in clear", "text/plain");
  });
  secure.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  // The target comes from the query, so one route serves both the refused and the accepted
  // redirect.
  secure.http().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  ASSERT_TRUE(plain.Start().ok());
  ASSERT_TRUE(secure.Start().ok());
  // The target is itself a URL and must be escaped to travel as a single query value.
  auto via = [&](const std::string& to) { return secure.Url("/go?to=" + tool::QueryEscape(to)); };

  const tool::Status down = tool::DownFile(via(plain.Url("/f")), dir.path(), "clear");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.text().starts_with("redirect refused: ")) << down.text();
  // The refusal came before the plain server saw a request, not after its answer was thrown away.
  EXPECT_EQ(plain_hits, 0);
  EXPECT_FALSE(fs::exists(dir.Sub("clear")));

  // The same server and port under another name, which counts as a different host; the certificate
  // has to cover that name too.
  const std::string other_host = "https://localhost:" + std::to_string(secure.port()) + "/f";
  const tool::Status cdn = tool::DownFile(via(other_host), dir.path(), "cdn");
  ASSERT_TRUE(cdn.ok()) << cdn.text();
  EXPECT_EQ(ReadFileText(dir.Sub("cdn")), "over tls");
}

// The same server is tried twice in one process, first without and then with its authority. The
// second success shows that the variable's new value takes effect for later downloads.
TEST(DownFileTls, VerifiedAgainstTheAddedAuthority) {
  testkit::TempDir dir;
  const tool::Result<testkit::TlsFiles> trusted = testkit::MakeTestCertificates(dir.path());
  ASSERT_TRUE(trusted.ok()) << trusted.status.text();
  testkit::LoopbackServer server(trusted.value);
  server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  ASSERT_TRUE(server.Start().ok());
  {
    testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", nullptr);
    EXPECT_FALSE(tool::DownFile(server.Url("/f"), dir.path(), "untrusted").ok());
    // A failed handshake leaves no empty file behind.
    EXPECT_FALSE(fs::exists(dir.Sub("untrusted")));
  }
  testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", trusted.value.ca_cert);
  const tool::Status status = tool::DownFile(server.Url("/f"), dir.path(), "trusted");
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(ReadFileText(dir.Sub("trusted")), "over tls");
}

}  // namespace
