// The page's opens of the save folder and the log: which opener runs, and that a burst of presses holds
// one thread and opens each path once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client/desktop/desktop_open.h"
#include "client_fixture.h"
#include "fake_opener.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/log.h"
#include "tool/log_file.h"
#include "tool/process.h"

namespace client {
namespace {

using testing::ClientFixture;
using testing::FakeOpener;
using testing::WaitFor;

// Runs in `folder` as its working folder for its life.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : old_(tool::WorkingFolder()) { EXPECT_EQ(::chdir(folder.c_str()), 0); }
  ~InFolder() { EXPECT_EQ(::chdir(old_.c_str()), 0); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string old_;
};

// An opener in a folder that PATH names relatively ("." or "bin", or an empty entry, all meaning the
// working folder or below it) never runs: whoever can write there would run a program of theirs.
TEST(DesktopOpenTest, TheOpenerComesOnlyFromAbsoluteFoldersOfPath) {
  testkit::TempDir work;
  const std::string target = work.path();
  struct Case {
    const char* what;
    const char* opener;     // the one in an absolute folder: xdg-open, gio or none
    std::string path;       // PATH, "ABS" standing for that folder
    std::string started;    // the start noted; "" for none
    std::string failure;    // the start of the failure's text; "" on success
  };
  const Case cases[] = {
      {"relative entries first", "xdg-open", ".:bin::ABS", "absolute " + target, ""},
      {"gio when xdg-open is only relative", "gio", "bin:ABS", "absolute open " + target, ""},
      {"only relative openers", nullptr, ".:bin:", "", "neither xdg-open nor gio is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOpener opener(c.opener != nullptr ? c.opener : "unused");
    testkit::TempDir cwd;
    InFolder in(cwd.path());
    for (const char* name : {"xdg-open", "gio"}) {
      opener.Install(cwd.path(), name, "dot");
      opener.Install(cwd.Sub("bin"), name, "relative");
    }
    std::string path = c.path;
    if (const size_t abs = path.find("ABS"); abs != std::string::npos) path.replace(abs, 3, opener.Folder());
    testkit::ScopedEnv env("PATH", path);
    const tool::Status opened = OpenOnDesktop(target);
    if (c.failure.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.text();
    } else {
      EXPECT_TRUE(opened.text().starts_with(c.failure)) << opened.text();
    }
    // The opener is waited for: what it noted is there when the open returns.
    EXPECT_EQ(opener.Starts(), c.started.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.started});
  }
}

TEST(DesktopOpenTest, ABurstOfPressesHoldsOneThreadAndOpensEachPathOnce) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  FakeOpener opener;
  testkit::ScopedEnv env("PATH", opener.Folder());
  ClientFixture client;
  defFunc(*client.app);
  client.app->downloads.SetLastTarget(dir.path());
  const std::string log = tool::GetLogFilename();
  // The first opener waits to be released, as a slow desktop does: every press comes while both
  // paths wait or are being opened.
  opener.Hold();
  int most = 0;
  for (int i = 0; i < 1000; ++i) {
    client.engine->CallHost(i % 2 == 0 ? "openSaveFolder" : "openLog");
    // Only these calls start threads, so the count right after each is the most there were.
    most = std::max(most, client.app->tasks.Running());
  }
  ASSERT_TRUE(WaitFor([&] { return !opener.Starts().empty(); }));
  opener.Release();
  // The worker ends once both openers have ended and been waited for.
  ASSERT_TRUE(WaitFor([&] { return client.app->tasks.Running() == 0; }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(opener.Starts(), (std::vector<std::string>{"absolute " + dir.path(), "absolute " + log}));
  // Pressed again once the window is up, the folder opens again.
  client.engine->CallHost("openSaveFolder");
  ASSERT_TRUE(WaitFor([&] { return client.app->tasks.Running() == 0; }));
  EXPECT_EQ(opener.Starts().size(), 3u);
  EXPECT_EQ(opener.Starts().back(), "absolute " + dir.path());
}

TEST(DesktopOpenTest, AnOpenerThatFailsOrAFolderThatIsGoneIsLogged) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  FakeOpener opener;
  testkit::WriteFileText(opener.Folder() + "/xdg-open", "#!/bin/sh\nexit 4\n");
  testkit::ScopedEnv env("PATH", opener.Folder());
  EXPECT_EQ(OpenOnDesktop(dir.path()).text(),
            opener.Folder() + "/xdg-open could not open \"" + dir.path() + "\" (it ended with code 4)");
  ClientFixture client;
  defFunc(*client.app);
  // No batch has run: there is no folder to open.
  client.engine->CallHost("openSaveFolder");
  ASSERT_TRUE(WaitFor([&] { return client.app->tasks.Running() == 0; }));
  EXPECT_NE(testkit::ReadFileText(dir.Sub("client.log")).find("cannot open on the desktop: nothing to open at \"\""),
            std::string::npos);
}

}  // namespace
}  // namespace client
