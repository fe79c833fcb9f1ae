// Redirects of posts and downloads against a loopback server that sends answers as the test writes
// them: the URL followed is the one libcurl reads from the answer (the first Location header), a 304
// is never followed, and a post's headers and body never reach another origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"
#include "tool/http.h"

namespace {

namespace fs = std::filesystem;
using httptest::RawRequest;
using httptest::ScriptedServer;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The Host header's value: the origin the request was sent to.
std::string HostOf(const RawRequest& request) {
  const size_t at = request.head.find("\r\nHost: ");
  if (at == std::string::npos) return {};
  const size_t begin = at + 8;
  return request.head.substr(begin, request.head.find("\r\n", begin) - begin);
}

// Two origins: `first`, where every exchange starts, and `other`, a different port. The first origin
// answers /start with the case's answer ("{self}" and "{other}" stand for the two origins' URLs), /hop
// with a 307 to the other origin, /unreadable with a 302 whose Location libcurl cannot read (and the body
// "bad"), /loop with a 302 to itself and /target with "answer"; the other origin
// answers everything with "elsewhere".
class Origins {
 public:
  explicit Origins(std::string start_answer)
      : other_([](const RawRequest&) { return Ok("elsewhere"); }),
        first_([this, start = std::move(start_answer)](const RawRequest& request) {
          const std::string self = "http://" + HostOf(request);
          if (request.target == "/start") {
            return Replace(Replace(start, "{self}", self), "{other}", other_.Url(""));
          }
          if (request.target == "/hop") {
            return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other_.Url("/target") +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          }
          if (request.target == "/unreadable") {
            return std::string("HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 3\r\n\r\nbad");
          }
          if (request.target == "/loop") {
            return std::string("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
          }
          return Ok("answer");
        }) {}

  std::string StartUrl() const { return first_.Url("/start"); }
  std::vector<RawRequest> AtFirst() const { return first_.Requests(); }
  std::vector<RawRequest> AtOther() const { return other_.Requests(); }
  // The requests that reached the first origin's /target.
  std::vector<RawRequest> TargetHits() const {
    std::vector<RawRequest> hits;
    for (const RawRequest& request : first_.Requests()) {
      if (request.target == "/target") hits.push_back(request);
    }
    return hits;
  }

 private:
  ScriptedServer other_;  // made first: the first origin's answers name it
  ScriptedServer first_;
};

std::string Redirect(int code, const std::vector<std::string>& locations, const std::string& body = "") {
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " Moved\r\n";
  for (const std::string& location : locations) answer += "Location: " + location + "\r\n";
  return answer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A post's headers (the login token) and body belong to its origin. Whatever the shape of the answer,
// the other origin never receives a request; where the redirect stays on the origin it is followed with
// the method libcurl uses (307, 308 and 300 keep the POST and its body; 301, 302 and 303 turn into a GET).
TEST(RedirectByHand, PostsFollowOnlyWhatStaysOnTheirOrigin) {
  const std::string kJson = R"({"login_key":"k"})";
  const struct Case {
    const char* label;
    std::string answer;  // of /start
    bool ok;
    std::string value;   // the post's answer text
    const char* method;  // of the request that reached /target; nullptr when none did
  } cases[] = {
      {"two Locations, the other origin first", Redirect(307, {"{other}/target", "/target"}), false, "",
       nullptr},
      {"two Locations, the origin first", Redirect(307, {"/target", "{other}/target"}), true, "answer",
       "POST"},
      {"two Locations, the origin first, as a GET", Redirect(302, {"{self}/target", "{other}/target"}), true,
       "answer", "GET"},
      {"304 with a Location elsewhere", "HTTP/1.1 304 Not Modified\r\nLocation: {other}/target\r\n\r\n", true,
       "", nullptr},
      {"304 with a Location on the origin", "HTTP/1.1 304 Not Modified\r\nLocation: /target\r\n\r\n", true,
       "", nullptr},
      {"302 without a Location", Redirect(302, {}, "moved"), true, "moved", nullptr},
      {"307 without a Location", Redirect(307, {}, "stay"), true, "stay", nullptr},
      {"307 keeps the POST", Redirect(307, {"/target"}), true, "answer", "POST"},
      {"308 keeps the POST", Redirect(308, {"{self}/target"}), true, "answer", "POST"},
      {"300 keeps the POST", Redirect(300, {"/target"}), true, "answer", "POST"},
      {"301 turns into a GET", Redirect(301, {"/target"}), true, "answer", "GET"},
      {"302 turns into a GET", Redirect(302, {"/target"}, "moved"), true, "answer", "GET"},
      {"303 turns into a GET", Redirect(303, {"/target"}), true, "answer", "GET"},
      {"to the other origin", Redirect(302, {"{other}/target"}), false, "", nullptr},
      {"to the other origin, lower-case header", "HTTP/1.1 308 X\r\nlocation: {other}/t\r\n\r\n", false, "",
       nullptr},
      {"on the origin, then elsewhere", Redirect(307, {"/hop"}), false, "", nullptr},
      {"to file://", Redirect(302, {"file:///etc/passwd"}), false, "", nullptr},
      {"on the origin, then a Location that cannot be read", Redirect(307, {"/unreadable"}), false, "",
       nullptr},
      {"to ftp://", Redirect(307, {"ftp://127.0.0.1/x"}), false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Origins origins(c.answer);
    const tool::Result<std::string> answer = tool::Post(
        origins.StartUrl(), {{"login_key", "k"}}, {{"CUSTOMER-ID", "7"}, {"TOKEN", "secret-token"}}, {});
    EXPECT_EQ(answer.ok(), c.ok) << answer.status.text();
    if (!c.ok) {
      EXPECT_TRUE(answer.status.text().starts_with("redirect refused: ")) << answer.status.text();
    }
    EXPECT_EQ(answer.value, c.value);
    EXPECT_TRUE(origins.AtOther().empty()) << origins.AtOther().front().head;
    // Only the hops of the case: a URL of an earlier hop is never taken for a later one's.
    EXPECT_LE(origins.AtFirst().size(), 2u);
    const std::vector<RawRequest> hits = origins.TargetHits();
    if (c.method == nullptr) {
      EXPECT_TRUE(hits.empty());
      continue;
    }
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].method, c.method);
    EXPECT_TRUE(hits[0].HasHeader("Token", "secret-token")) << hits[0].head;
    EXPECT_EQ(hits[0].body, hits[0].method == "POST" ? kJson : "");
  }
}

// At most ten redirects are followed, by posts and downloads alike: the eleventh fails the call.
TEST(RedirectByHand, EndlessRedirectsStopAfterTen) {
  testkit::TempDir dir;
  Origins origins(Redirect(302, {"/loop"}));
  const tool::Result<std::string> answer = tool::Post(origins.StartUrl(), nullptr, {}, {});
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.value, "");
  EXPECT_EQ(origins.AtFirst().size(), 11u);  // the first request and ten redirects
  const tool::Status down = tool::DownFile(origins.StartUrl(), dir.path(), "loop");
  EXPECT_FALSE(down.ok());
  EXPECT_EQ(origins.AtFirst().size(), 22u);
  EXPECT_FALSE(fs::exists(dir.Sub("loop")));
}

// A download may follow a redirect to another origin (a CDN's link), but only the URL libcurl reads
// from the answer, never a 304, and only the final answer's body lands in the file.
TEST(RedirectByHand, DownloadsSaveOnlyTheFinalAnswer) {
  const struct Case {
    const char* label;
    std::string answer;   // of /start
    std::string saved;    // the file's content; empty when the download fails and leaves no file
    const char* failure;  // part of the failure's text
  } cases[] = {
      {"two Locations, the other origin first", Redirect(302, {"{other}/f", "/target"}, "moved"), "elsewhere",
       ""},
      {"two Locations, the origin first", Redirect(307, {"/target", "{other}/f"}), "answer", ""},
      {"to another origin", Redirect(301, {"{other}/f"}, "a redirect's own body"), "elsewhere", ""},
      {"on the origin", Redirect(308, {"/target"}), "answer", ""},
      {"on the origin, then elsewhere", Redirect(303, {"/hop"}), "elsewhere", ""},
      {"304 with a Location", "HTTP/1.1 304 Not Modified\r\nLocation: /target\r\n\r\n", "",
       "HTTP status 304"},
      {"302 without a Location", Redirect(302, {}, "moved"), "", "HTTP status 302"},
      {"to file://", Redirect(302, {"file:///etc/passwd"}), "", "redirect refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Origins origins(c.answer);
    const tool::Status status = tool::DownFile(origins.StartUrl(), dir.path(), "saved");
    if (c.saved.empty()) {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.text().find(c.failure), std::string::npos) << status.text();
      EXPECT_FALSE(fs::exists(dir.Sub("saved")));
      EXPECT_TRUE(origins.TargetHits().empty());
      EXPECT_TRUE(origins.AtOther().empty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(testkit::ReadFileText(dir.Sub("saved")), c.saved);
    for (const RawRequest& request : origins.AtFirst()) EXPECT_EQ(request.method, "GET");
  }
}

}  // namespace
