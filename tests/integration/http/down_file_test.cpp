// DownFile against real loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "test_util.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "tool/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFileText;

// Byte i is i * 7919 mod 256, so the data runs 0, 239, 222 and so on and repeats after 256 bytes.
// A piece of 100000 bytes ends 160 bytes into a repeat, so pieces that are swapped or shifted
// change the content even where the length still fits.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7919 % 256);
  return data;
}

class DownFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Sent in pieces with no length announced, as a large file from a CDN may be.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         const size_t piece = std::min<size_t>(100000, big_.size() - offset);
                                         sink.write(big_.data() + offset, piece);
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
    server_.http().Get(
        "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/small", 302); });
    server_.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("abc", 3);
                                         gate_.Wait(15s);  // then nothing more comes
                                         return false;
                                       });
    });
    ASSERT_TRUE(server_.Start().ok());
  }
  void TearDown() override { gate_.Open(); }

  const std::string big_ = Pattern(3 * 1024 * 1024 + 5);
  std::atomic<int> hits_{0};
  httptest::Gate gate_;
  testkit::TempDir dir_;
  // Declared last so that it is destroyed first: the handlers use big_, hits_ and gate_ through
  // this fixture, and those must outlive the server.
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
  // All cases write to the same name, so each starts from a 4 MiB file, longer than any of the
  // bodies. For /empty the result must be a file of zero bytes, not the old content.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An older, longer file of that name is replaced, not overwritten in part.
    ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("out.bin"), std::string(4 * 1024 * 1024, 'z')));
    const tool::Status status = tool::DownFile(server_.Url(c.path), dir_.path(), "out.bin");
    ASSERT_TRUE(status.ok()) << status.text();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(ReadFileText(dir_.Sub("out.bin")) == c.expected);
  }
}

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
    // An empty expected text is found at position 0 of any string, so those cases check only the
    // failure and the absent file.
    EXPECT_NE(status.text().find(c.text), std::string::npos) << status.text();
    EXPECT_FALSE(fs::exists(dir_.Sub("picture.jpg")));
  }
}

// The hit count pins the order of work: the request is made first and the target is opened
// afterwards, so a bad folder still costs one request. The missing parents are not created either.
TEST_F(DownFileTest, MissingFolderFailsAfterTheRequest) {
  const tool::Status status = tool::DownFile(server_.Url("/small"), dir_.Sub("no/such"), "f.txt");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.text().find("No such file or directory"), std::string::npos) << status.text();
  EXPECT_EQ(hits_, 1);
  EXPECT_FALSE(fs::exists(dir_.Sub("no")));
}

TEST_F(DownFileTest, StalledDownloadFails) {
  testkit::ScopedEnv stall("VOSTREL_DOWNLOAD_STALL_SECONDS", "1");
  const auto start = std::chrono::steady_clock::now();
  const tool::Status status = tool::DownFile(server_.Url("/stall"), dir_.path(), "part.bin");
  EXPECT_FALSE(status.ok());
  // The handler holds the connection for up to 15 s, so finishing within 8 s shows that the
  // one-second stall limit ended the download and not the server.
  EXPECT_LT(httptest::SecondsSince(start), 8.0);  // far below the default minute
  // What arrived before the stall stays in place.
  EXPECT_EQ(ReadFileText(dir_.Sub("part.bin")), "abc");
}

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
    // With the variable unset, the test's own authority is unknown and the handshake must fail
    // before any file is made.
    testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", nullptr);
    EXPECT_FALSE(tool::DownFile(server.Url("/f"), dir.path(), "untrusted").ok());
    EXPECT_FALSE(fs::exists(dir.Sub("untrusted")));
  }
  // The same server is now accepted in the same process, so the setting has to take effect for
  // later calls and not just the first.
  testkit::ScopedEnv ca("VOSTREL_EXTRA_CA_FILE", trusted.value.ca_cert);
  const tool::Status status = tool::DownFile(server.Url("/f"), dir.path(), "trusted");
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(ReadFileText(dir.Sub("trusted")), "over tls");
}

}  // namespace
