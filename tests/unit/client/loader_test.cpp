// The local resource loader: which requests it takes over and how it answers them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/app.h"
#include "client/loader.h"
#include "fake_engine.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

using testing::FakeEngine;
using testing::FakeRequest;

// Checks how file URLs become local paths, which requests the load-data handler takes, and what it
// answers. The fixture registers customOnLoadData with a fake engine; each test offers requests
// through that engine and keeps a shared pointer to them, so it can wait for the status and bytes
// after the handler has taken over. Tests that count answers or failure lines in the log first
// shut down app_.tasks, because work may still be running when the first answer arrives.
std::shared_ptr<FakeRequest> ImageRequest(const std::string& url) {
  return std::make_shared<FakeRequest>(url, Request::Type::kGet, Request::DataType::kImage);
}

int CountOccurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LocalPathOfUrlTest, RelativeJoinsTheProgramFolderAbsoluteStays) {
  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"file://source/img/dir.png", "/opt/app/source/img/dir.png"},
      {"file://./source//img/dir.png", "/opt/app/source/img/dir.png"},
      {"file:///home/u/.cache/pelicora/files/7/42.tmp", "/home/u/.cache/pelicora/files/7/42.tmp"},
      {"file://source/img/a%20b.png", "/opt/app/source/img/a%20b.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LocalPathOfUrl(c.url, "/opt/app/"), c.path);
  }
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here keeps the test body from running, so no test reads a log that was never set
    // up.
    ASSERT_TRUE(tool::InitLog(log_));
    engine_->SetLoadDataHandler(
        [this](std::shared_ptr<Request> request) { return customOnLoadData(app_, std::move(request)); });
  }
  std::string LogText() { return testkit::ReadFileText(log_); }

  // The order of these members matters: log_ is built from dir_ and app_ from engine_. Destruction
  // runs backwards, so app_ goes while the engine and the log's folder still exist.
  testkit::TempDir dir_;
  std::string log_ = dir_.Sub("client.log");
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  App app_{engine_};
};

TEST_F(LoaderTest, LeavesEverythingButFileImagesToTheEngine) {
  const std::shared_ptr<FakeRequest> requests[] = {
      std::make_shared<FakeRequest>("https://cdn.example/a.png", Request::Type::kGet,
                                    Request::DataType::kImage),
      std::make_shared<FakeRequest>("file://source/css/main.css", Request::Type::kGet,
                                    Request::DataType::kOther),
      std::make_shared<FakeRequest>("file://source/img/dir.png", Request::Type::kOther,
                                    Request::DataType::kImage),
      std::make_shared<FakeRequest>("file:/", Request::Type::kGet, Request::DataType::kImage),
      std::make_shared<FakeRequest>("FILE://source/img/dir.png", Request::Type::kGet,
                                    Request::DataType::kImage),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request->Url());
    EXPECT_FALSE(engine_->OfferRequest(request));
    // A request left to the engine must not have been answered by the client as well.
    EXPECT_EQ(request->Answers(), 0);
  }
}

TEST_F(LoaderTest, ServesAbsoluteAndRelativePaths) {
  std::string absolute = dir_.Sub("picture.png");
  // The length 9 is needed because the data holds a zero byte; without it the string would end
  // after 4 bytes, and the test would not notice a loader that stops at a zero.
  ASSERT_TRUE(testkit::WriteFileText(absolute, std::string("\x89PNG\0data", 9)));
  // A file beside the test program, named for this process alone.
  std::string name = "loader-test-" + std::to_string(getpid()) + ".png";
  // The name is appended with no separator, so this relies on GetRootPath ending in a slash. The
  // relative URLs below must lead to this same file.
  std::string beside = tool::GetRootPath() + name;
  ASSERT_TRUE(testkit::WriteFileText(beside, "relative"));
  struct Case {
    std::string url;
    std::string bytes;
  };
  const Case cases[] = {
      {"file://" + absolute, std::string("\x89PNG\0data", 9)},
      {"file://" + name, "relative"},
      {"file://./" + name, "relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = ImageRequest(c.url);
    EXPECT_TRUE(engine_->OfferRequest(request));
    EXPECT_EQ(request->WaitForStatus(), 200);
    EXPECT_EQ(request->Bytes(), c.bytes);
  }
  // This file lies outside dir_, so the test removes it itself.
  unlink(beside.c_str());
  EXPECT_EQ(LogText(), "");
}

TEST_F(LoaderTest, FailuresAreAnsweredAndLoggedOnce) {
  // A name with a space exists; the URL's "%20" must not find it.
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("a b.png"), "space"));
  // A folder opens but cannot be read as a file.
  ASSERT_EQ(mkdir(dir_.Sub("folder.png").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int status;
    std::string logged;
  };
  // The status tells the two failures apart: 404 when the file cannot be opened, 500 when it opens
  // but reading fails.
  const Case cases[] = {
      {dir_.Sub("missing.png"), 404, "open local file fail:"},
      {dir_.Sub("a%20b.png"), 404, "open local file fail:"},
      {dir_.Sub("folder.png"), 500, "load local file fail:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = ImageRequest("file://" + c.path);
    EXPECT_TRUE(engine_->OfferRequest(request));
    EXPECT_EQ(request->WaitForStatus(), c.status);
    EXPECT_EQ(request->Bytes(), "");
  }
  // The answer can reach the test before its task has finished, so the tasks are ended first and
  // the log is complete when it is counted.
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The "\n" requires the line to end right after the path, and the count of 1 rules out both a
    // missing and a repeated message.
    EXPECT_EQ(CountOccurrences(LogText(), c.logged + c.path + "\n"), 1) << LogText();
  }
}

TEST_F(LoaderTest, ManyRequestsAtOnceAreEachAnsweredOnce) {
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("one.png"), "1"));
  std::vector<std::shared_ptr<FakeRequest>> requests;
  for (int i = 0; i < 50; ++i) {
    // Even requests ask for the existing file and odd ones for a missing one, so 25 successes and
    // 25 failures run side by side, and an answer sent to the wrong request is likely to show as a
    // wrong status.
    requests.push_back(ImageRequest("file://" + dir_.Sub(i % 2 == 0 ? "one.png" : "none.png")));
    EXPECT_TRUE(engine_->OfferRequest(requests.back()));
  }
  for (size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i]->WaitForStatus(), i % 2 == 0 ? 200 : 404);
  // WaitForStatus returns at the first answer. Ending the tasks before the count below lets a late
  // second answer show up as 2.
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  for (const auto& request : requests) EXPECT_EQ(request->Answers(), 1);
}

}  // namespace
}  // namespace client
