// The local resource loader: which requests it takes over and how it answers them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/app/app.h"
#include "client/desktop/loader.h"
#include "client_fixture.h"
#include "fake_engine.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

using testing::ClientFixture;
using testing::FakeEngine;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The tests below compare the result with an exact number, which a plain find() could
// not do: it would pass as well if a failure were logged twice.
int CountOccurrences(const std::string& text, const std::string& part) {
  int count = 0;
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
      {"file://../etc/passwd", "/opt/etc/passwd"},
      {"file:///opt/app/source/../../x", "/opt/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LocalPathOfUrl(c.url, "/opt/app/"), c.path);
  }
}

// The ".." steps must be folded before the folders are compared, or "/opt/app/../app-evil/x.png"
// would pass by its beginning. The comparison must also end at a folder boundary:
// "/opt/app-evil/x.png" starts with the characters "/opt/app" and is still refused. A refusal is
// an empty path.
TEST(LocalFileInScopeTest, OnlyTheProgramAndCacheFoldersAreServed) {
  const LocalScope scope{"/opt/app/", "/home/u/.cache/pelicora/files"};
  struct Case {
    const char* url;
    const char* path;  // "" when refused
  };
  const Case cases[] = {
      {"file://source/img/dir.png", "/opt/app/source/img/dir.png"},
      {"file:///opt/app/source/js/main.js", "/opt/app/source/js/main.js"},
      {"file:///home/u/.cache/pelicora/files/7/42.tmp", "/home/u/.cache/pelicora/files/7/42.tmp"},
      {"file://../secret.txt", ""},
      {"file://source/../../secret.txt", ""},
      {"file:///etc/passwd", ""},
      {"file:///opt/app-evil/x.png", ""},
      {"file:///opt/app/../app-evil/x.png", ""},
      {"file:///home/u/.cache/pelicora/files/../other/x", ""},
      {"file:///home/u/.cache/pelicora/filesx/1.tmp", ""},
      {"file://", "/opt/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LocalFileInScope(c.url, scope), c.path);
  }
  // Without a cache folder only the program's folder counts.
  EXPECT_EQ(LocalFileInScope("file:///home/u/x", {"/opt/app/", ""}), "");
  // An unset folder must match nothing. Taken as a plain prefix, an empty string would match every
  // path.
  EXPECT_EQ(LocalFileInScope("file:///x", {"", ""}), "");
}

// The order of the fields matters: log_ is built from dir_, and engine_ and app_ are references
// into client_, so each must be declared after what it uses. Since members are destroyed in
// reverse, client_ also goes before the folder that holds the log and the served files.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tool::InitLog(log_));
    // Makes the temporary folder the cache folder, so that files the tests put there are in scope.
    app_.local_scope.cache_dir = dir_.path();
    // The handler captures this and passes on parts of app_ by reference, so it may run only while
    // the fixture lives. The request is moved along: from here on the loader owns it.
    engine_->SetLoadDataHandler(
        [this](std::unique_ptr<Request> request) { return customOnLoadData(app_.local_scope, app_.local_reads, app_.tasks, std::move(request)); });
  }
  // Reads the file afresh at each call, so it shows only what has been logged by then. Tests that
  // expect a line from a worker shut the tasks down first.
  std::string LogText() { return testkit::ReadFileText(log_); }
  FakeEngine::Offered OfferImage(const std::string& url) {
    return engine_->OfferRequest(url, Request::Type::kGet, Request::DataType::kImage);
  }

  testkit::TempDir dir_;
  std::string log_ = dir_.Sub("client.log");
  ClientFixture client_;
  std::shared_ptr<FakeEngine>& engine_ = client_.engine;
  App& app_ = *client_.app;
};

TEST_F(LoaderTest, LeavesEverythingButFileImagesToTheEngine) {
  struct Case {
    const char* url;
    Request::Type type;
    Request::DataType data_type;
  };
  const Case cases[] = {
      {"https://cdn.example/a.png", Request::Type::kGet, Request::DataType::kImage},
      {"file://source/css/main.css", Request::Type::kGet, Request::DataType::kOther},
      {"file://source/img/dir.png", Request::Type::kOther, Request::DataType::kImage},
      {"file:/", Request::Type::kGet, Request::DataType::kImage},
      {"FILE://source/img/dir.png", Request::Type::kGet, Request::DataType::kImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeEngine::Offered offered = engine_->OfferRequest(c.url, c.type, c.data_type);
    EXPECT_FALSE(offered.taken);
    // Left to the engine, which answers it: the client must not have answered it too.
    EXPECT_EQ(offered.answer->Answers(), 0);
  }
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
}

TEST_F(LoaderTest, ServesAbsoluteAndRelativePaths) {
  std::string absolute = dir_.Sub("picture.png");
  // The length is given because the bytes hold a zero: without it the string would end after the
  // first 4 of its 9 bytes. The same 9 must come back, which shows that the content is not handled
  // as C text.
  ASSERT_TRUE(testkit::WriteFileText(absolute, std::string("\x89PNG\0data", 9)));
  // A file beside the test program, named for this process alone.
  std::string name = "loader-test-" + std::to_string(getpid()) + ".png";
  // The name is appended without a separator, so the root path has to end in a slash.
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
    FakeEngine::Offered offered = OfferImage(c.url);
    EXPECT_TRUE(offered.taken);
    EXPECT_EQ(offered.answer->WaitForStatus(), 200);
    EXPECT_EQ(offered.answer->Bytes(), c.bytes);
  }
  // This file lies outside dir_, so the test removes it itself.
  unlink(beside.c_str());
  EXPECT_EQ(LogText(), "");
}

TEST_F(LoaderTest, FailuresAreAnsweredAndLoggedOnce) {
  // A name with a space exists; the URL's "%20" must not find it (the engine decodes escapes).
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("a b.png"), "space"));
  // A folder opens but cannot be read as a file; a named pipe must not hold the task.
  ASSERT_EQ(mkdir(dir_.Sub("folder.png").c_str(), 0700), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. A loader that opened it that way would never answer.
  ASSERT_EQ(mkfifo(dir_.Sub("pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int status;
    std::string logged;
  };
  // The status tells the two stages apart: 404 when nothing could be opened under that name, 500
  // when something is there but cannot be read as a file.
  const Case cases[] = {
      {dir_.Sub("missing.png"), 404, "open local file fail:"},
      {dir_.Sub("a%20b.png"), 404, "open local file fail:"},
      {dir_.Sub("folder.png"), 500, "load local file fail:"},
      {dir_.Sub("pipe.png"), 500, "load local file fail:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeEngine::Offered offered = OfferImage("file://" + c.path);
    EXPECT_TRUE(offered.taken);
    EXPECT_EQ(offered.answer->WaitForStatus(), c.status);
    EXPECT_EQ(offered.answer->Bytes(), "");
  }
  // An answer that has arrived does not show that its worker is done, so the tasks are ended
  // before log lines are counted.
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The newline is part of the searched text, so the logged path must end exactly there.
    EXPECT_EQ(CountOccurrences(LogText(), c.logged + c.path + "\n"), 1) << LogText();
  }
}

TEST_F(LoaderTest, FilesOutsideTheScopeAreRefused) {
  // The test program's folder is the program folder; the temporary folder is the cache. A file in a
  // sibling folder of the cache, and one reached by climbing out of the program folder, are refused.
  testkit::TempDir elsewhere;
  ASSERT_TRUE(testkit::WriteFileText(elsewhere.Sub("secret.png"), "secret"));
  std::string parent = dir_.path().substr(0, dir_.path().rfind('/'));
  // The second URL below is built from this shared parent, so both temporary folders must lie side
  // by side in it.
  ASSERT_TRUE(elsewhere.path().starts_with(parent + "/"));
  // With the folders /tmp/a and /tmp/b the second URL reads /tmp/a/../b/secret.png, which starts
  // inside the cache folder but folds to /tmp/b/secret.png. The third climbs from the program
  // folder; ".." steps beyond the root have no effect.
  const std::string urls[] = {
      "file://" + elsewhere.Sub("secret.png"),
      "file://" + dir_.path() + "/.." + elsewhere.path().substr(parent.size()) + "/secret.png",
      "file://../../../../../../../../" + elsewhere.Sub("secret.png"),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    FakeEngine::Offered offered = OfferImage(url);
    EXPECT_TRUE(offered.taken);
    // The same status as for a missing file: only the log tells a refusal apart.
    EXPECT_EQ(offered.answer->WaitForStatus(), 404);
    EXPECT_EQ(offered.answer->Bytes(), "");
  }
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(CountOccurrences(LogText(), "local file outside the program and cache folders refused: "), 3);
}

// As text, these paths all lie inside the cache folder, so comparing names cannot refuse them; the
// links have to be noticed when the file is opened. The cases cover a link as the last part of the
// path and one as a folder on the way.
TEST_F(LoaderTest, LinksLeadingOutOfTheScopeAreRefused) {
  testkit::TempDir elsewhere;
  ASSERT_TRUE(testkit::WriteFileText(elsewhere.Sub("secret.png"), "secret"));
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("own.png"), "own"));
  ASSERT_EQ(symlink(elsewhere.Sub("secret.png").c_str(), dir_.Sub("link.png").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir_.Sub("linked-folder").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Sub("own.png").c_str(), dir_.Sub("inner-link.png").c_str()), 0);
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {dir_.Sub("link.png"), 404},
      {dir_.Sub("linked-folder/secret.png"), 404},
      {dir_.Sub("inner-link.png"), 404},  // no link below the folder is followed, wherever it leads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeEngine::Offered offered = OfferImage("file://" + c.path);
    EXPECT_EQ(offered.answer->WaitForStatus(), c.status);
    EXPECT_NE(offered.answer->Bytes(), "secret");
  }
}

TEST_F(LoaderTest, TooLargeAFileIsRefused) {
  std::string big = dir_.Sub("big.png");
  ASSERT_TRUE(testkit::WriteFileText(big, "x"));
  // One byte over the limit is the smallest size that must be refused.
  ASSERT_EQ(truncate(big.c_str(), kMaxLocalFileBytes + 1), 0);  // sparse: no disk used
  FakeEngine::Offered offered = OfferImage("file://" + big);
  EXPECT_EQ(offered.answer->WaitForStatus(), 413);
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  EXPECT_NE(LogText().find("local file too large to show: " + big), std::string::npos) << LogText();
}

TEST_F(LoaderTest, ManyRequestsAtOnceAreEachAnsweredOnce) {
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("one.png"), "1"));
  std::vector<FakeEngine::Offered> offered;
  for (int i = 0; i < 50; ++i) {
    offered.push_back(OfferImage("file://" + dir_.Sub(i % 2 == 0 ? "one.png" : "none.png")));
    EXPECT_TRUE(offered.back().taken);
  }
  // Even places asked for the existing file and odd ones for the missing file, so an answer given
  // to the wrong request shows up as a wrong status.
  for (size_t i = 0; i < offered.size(); ++i)
    EXPECT_EQ(offered[i].answer->WaitForStatus(), i % 2 == 0 ? 200 : 404);
  // Ends the workers before the answers are counted, so that a late second answer would be counted
  // too.
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  for (const auto& o : offered) EXPECT_EQ(o.answer->Answers(), 1);
}

TEST_F(LoaderTest, ABurstOfRequestsIsServedByAFewThreads) {
  // A megabyte per file keeps the workers busy for a while, so that requests pile up behind them.
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("big.png"), std::string(size_t(1) << 20, 'x')));
  std::vector<FakeEngine::Offered> offered;
  int most = 0;
  for (int i = 0; i < 300; ++i) {
    offered.push_back(OfferImage("file://" + dir_.Sub("big.png")));
    most = std::max(most, app_.tasks.Running());
  }
  for (const auto& o : offered) EXPECT_EQ(o.answer->WaitForStatus(), 200);
  // Four workers; one that found the queue empty may still be ending while the next starts.
  EXPECT_LE(most, 2 * 4);
  EXPECT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  for (const auto& o : offered) EXPECT_EQ(o.answer->Answers(), 1);
}

// Once the tasks are shut down no worker can serve the request, yet it has been taken from the
// engine, so the loader must still answer it. late.png does not exist: a 404 would mean that the
// file was looked for, while 500 shows that the request failed before that.
TEST_F(LoaderTest, ARequestTakenOverDuringShutdownIsStillAnswered) {
  ASSERT_TRUE(app_.tasks.Shutdown(std::chrono::seconds(5)));
  FakeEngine::Offered offered = OfferImage("file://" + dir_.Sub("late.png"));
  EXPECT_TRUE(offered.taken);
  EXPECT_EQ(offered.answer->WaitForStatus(), 500);
  EXPECT_EQ(offered.answer->Answers(), 1);
}


TEST_F(LoaderTest, AFolderSwappedForALinkAfterTheCheckIsRefused) {
  // The cache file passed the scope check; then its folder is replaced by a link to a folder outside.
  testkit::TempDir elsewhere;
  ASSERT_TRUE(testkit::WriteFileText(elsewhere.Sub("42.tmp"), "secret"));
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("7")).ok());
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("7/42.tmp"), "own"));
  const std::string url = "file://" + dir_.Sub("7/42.tmp");
  // Passes because the folder is still a real one at this point; the check holds only for this
  // moment.
  const std::string path = LocalFileInScope(url, app_.local_scope);
  ASSERT_EQ(path, dir_.Sub("7/42.tmp"));
  // The real folder has to move away first, since symlink() fails when the name is already taken.
  ASSERT_EQ(rename(dir_.Sub("7").c_str(), dir_.Sub("7.old").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir_.Sub("7").c_str()), 0);
  auto answer = std::make_shared<testing::FakeAnswer>();
  {
    testing::FakeRequest request(url, Request::Type::kGet, Request::DataType::kImage, answer);
    // Called directly instead of through the handler, so it runs on this thread and the log can be
    // read below without a shutdown. The path is the same as the one checked above, so only the
    // way the file is opened can reveal the swapped folder.
    ServeLocalFile(request, OpenLocalFile(url, app_.local_scope));
  }
  EXPECT_EQ(answer->WaitForStatus(), 404);
  EXPECT_EQ(answer->Bytes(), "");
  EXPECT_NE(LogText().find("local file outside the program and cache folders refused: " + url), std::string::npos);
}

}  // namespace
}  // namespace client
