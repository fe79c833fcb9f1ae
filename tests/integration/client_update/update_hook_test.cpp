// The client's update hook through the fake engine, with stand-in updaters (small shell scripts named
// `update`) in a private program folder: what reaches the page and the log, which updater runs, in which
// folder and with which arguments, and the pending updater put in place.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client/desktop/update_hook.h"
#include "fake_engine.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/process.h"
#include "tool/settings.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testkit::ReadFileText;
using testkit::WriteFileText;

// Every stand-in first records its working folder and arguments, one per line, in "seen" beside it.
std::string StandIn(const std::string& body) {
  return "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"$(dirname \"$0\")/seen\"\n" + body;
}

void WriteProgram(const std::string& path, const std::string& text, mode_t mode = 0755) {
  ASSERT_TRUE(WriteFileText(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// What the check passes on its command line, after the updater's own path.
std::vector<std::string> CheckArguments() {
  return {"checkupdatedown", std::string(tool::settings::AppCode()),
          std::string(tool::settings::ClientVersion()), std::string(tool::settings::ApiId()),
          std::string(tool::settings::AppSecret())};
}

class UpdateHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(elsewhere_);
    ASSERT_TRUE(tool::InitLog(log_));
    engine_->SetPageFunction("readyUpdate", [this](const std::vector<Value>& args) {
      std::lock_guard lock(mu_);
      ++ready_calls_;
      EXPECT_TRUE(args.empty());
      return tool::Result<Value>{};
    });
    engine_->SetPageFunction("alert", [this](const std::vector<Value>& args) {
      std::lock_guard lock(mu_);
      alerts_.push_back(args.empty() ? "(no argument)" : args[0].AsText());
      return tool::Result<Value>{};
    });
  }

  int ReadyCalls() {
    std::lock_guard lock(mu_);
    return ready_calls_;
  }
  std::vector<std::string> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // The log's text, with line feeds inside messages (which the log may write as "\n") as line feeds.
  std::string Log() {
    std::string text = ReadFileText(log_);
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) {
      text.replace(at, 2, "\n");
    }
    return text;
  }
  std::string Updater() { return folder_ + "/update"; }
  std::string Pending() { return folder_ + "/update.tmp"; }
  std::vector<std::string> Seen() { return Lines(ReadFileText(folder_ + "/seen")); }

  // Resets what one case leaves behind.
  void Forget() {
    std::filesystem::remove(folder_ + "/seen");
    ASSERT_TRUE(WriteFileText(log_, ""));
    std::lock_guard lock(mu_);
    ready_calls_ = 0;
    alerts_.clear();
  }

  // Runs the update-check task as the client does, as a background task, and waits for its end.
  void RunCheckTask() {
    TaskGroup tasks;
    ASSERT_TRUE(
        tasks.Start("checkUpdate", [this](std::stop_token stop) { checkUpdate(*engine_, folder_, stop); }));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tasks.Running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tasks.Running(), 0) << "the update check did not end";
  }

  testkit::TempDir dir_;
  std::string folder_ = dir_.Sub("program");       // the client's program folder
  std::string elsewhere_ = dir_.Sub("elsewhere");  // another folder, e.g. the one the client started from
  std::string log_ = dir_.Sub("client.log");
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();

  std::mutex mu_;
  int ready_calls_ = 0;              // guarded by mu_
  std::vector<std::string> alerts_;  // guarded by mu_
  std::atomic<bool> notice_shown_{false};
};

TEST_F(UpdateHookTest, TheUpdatersOutputDecidesBetweenSilenceTheLogAndThePage) {
  const std::string secret(tool::settings::AppSecret());
  struct Case {
    const char* label;
    std::string program;  // the updater's text; empty: no updater at all
    mode_t mode;
    bool ready;          // readyUpdate called once
    std::string logged;  // the log's message after its source position; empty: nothing logged
  };
  const Case cases[] = {
      {"JSON answer", StandIn("printf '{\"new_id\":\"42\"}\\n'\n"), 0755, true, ""},
      {"answer shorter than five bytes", StandIn("printf 'ERRO'\n"), 0755, true, ""},
      {"error line and exit code 1", StandIn("echo 'ERROR:Wait time out'\nexit 1\n"), 0755, false,
       "检查升级时出现错误：ERROR:Wait time out\n"},
      {"error on standard error", StandIn("echo 'ERROR:on stderr' >&2\n"), 0755, false,
       "检查升级时出现错误：ERROR:on stderr\n"},
      {"both streams, in the order written",
       StandIn("echo 'ERROR:first'\nsleep 0.1\necho second >&2\nsleep 0.1\necho third\n"), 0755, false,
       "检查升级时出现错误：ERROR:first\nsecond\nthird\n"},
      {"error that repeats its arguments", StandIn("echo \"ERROR:bad values: $*\"\n"), 0755, false,
       "检查升级时出现错误：ERROR:bad values: checkupdatedown " + CheckArguments()[1] + " " +
           CheckArguments()[2] + " " + CheckArguments()[3] + " ***\n"},
      {"nothing printed", StandIn("exit 0\n"), 0755, false, ""},
      {"nothing printed, exit code 1", StandIn("exit 1\n"), 0755, false, ""},
      {"updater missing", "", 0, false, ""},
      {"updater not executable", StandIn("echo '{}'\n"), 0644, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Forget();
    std::filesystem::remove(Updater());
    if (!c.program.empty()) WriteProgram(Updater(), c.program, c.mode);
    RunUpdateCheck(*engine_, folder_);
    EXPECT_EQ(ReadyCalls(), c.ready ? 1 : 0);
    const std::string log = Log();
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(": " + c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_TRUE(Alerts().empty());
    if (c.mode == 0755) {
      std::vector<std::string> expected = {folder_};
      for (const std::string& arg : CheckArguments()) expected.push_back(arg);
      EXPECT_EQ(Seen(), expected);
    }
  }
}

TEST_F(UpdateHookTest, OnlyTheUpdaterOfTheProgramFolderRunsWhateverTheWorkingFolderAndPath) {
  // An `update` in the folder the client was started from and one on PATH must never run.
  const std::string path_dir = dir_.Sub("on-path");
  std::filesystem::create_directories(path_dir);
  for (const std::string& stranger : {elsewhere_ + "/update", path_dir + "/update"}) {
    WriteProgram(stranger, "#!/bin/sh\ntouch \"" + dir_.Sub("stranger-ran") + "\"\necho '{}'\n");
  }
  const std::string old_cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(elsewhere_);
  testkit::ScopedEnv path("PATH", path_dir + ":/usr/bin:/bin");
  for (const bool with_updater : {true, false}) {
    SCOPED_TRACE(with_updater ? "updater in the program folder" : "no updater in the program folder");
    Forget();
    std::filesystem::remove(Updater());
    if (with_updater) WriteProgram(Updater(), StandIn("exit 0\n"));
    RunUpdateCheck(*engine_, folder_);
    bool ended = false;
    HandOverToUpdater(*engine_, folder_, [&] { ended = true; }, notice_shown_);
    std::this_thread::sleep_for(300ms);  // time for a wrongly started program to leave its mark
    EXPECT_FALSE(Exists(dir_.Sub("stranger-ran")));
    EXPECT_EQ(ReadyCalls(), 0);
    EXPECT_EQ(ended, with_updater);
    EXPECT_EQ(Alerts().size(), with_updater ? 0u : 1u);
  }
  std::filesystem::current_path(old_cwd);
  // Nothing was written to the folder the client started from.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere_), {}), 1);
}

TEST_F(UpdateHookTest, HandOverStartsTheInstallationInTheProgramFolderAndEndsTheClient) {
  const std::string old_cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(elsewhere_);
  // The stand-in outlives the call: it leaves its mark only once this process could have ended.
  WriteProgram(Updater(), StandIn("sleep 0.2\ntouch \"$(dirname \"$0\")/done\"\n"));
  bool ended = false;
  const Value result = HandOverToUpdater(
      *engine_, folder_,
      [&] {
        ended = true;
        EXPECT_FALSE(Exists(folder_ + "/done"));  // not waited for
      },
      notice_shown_);
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(result.is_null());
  EXPECT_TRUE(Alerts().empty());
  for (int i = 0; i < 500 && !Exists(folder_ + "/done"); ++i) std::this_thread::sleep_for(10ms);
  const std::vector<std::string> expected = {folder_, "doupdate", std::to_string(::getpid()),
                                             tool::OwnProgramName()};
  EXPECT_EQ(Seen(), expected);
  EXPECT_FALSE(tool::OwnProgramName().empty());
  EXPECT_EQ(tool::OwnProgramName().find('/'), std::string::npos);
}

TEST_F(UpdateHookTest, HandOverThatCannotStartAlertsAndTheClientStays) {
  struct Case {
    const char* label;
    std::string program;
    mode_t mode;
  } const cases[] = {
      {"updater missing", "", 0},
      {"updater not executable", StandIn(""), 0644},
      {"updater is a folder", "-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Forget();
    std::filesystem::remove_all(Updater());
    if (c.program == "-") {
      std::filesystem::create_directories(Updater());
    } else if (!c.program.empty()) {
      WriteProgram(Updater(), c.program, c.mode);
    }
    bool ended = false;
    const Value result = HandOverToUpdater(*engine_, folder_, [&] { ended = true; }, notice_shown_);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(result.is_null());
    const std::vector<std::string> alerts = Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with(kStartInstallFailed)) << alerts[0];
    EXPECT_GT(alerts[0].size(), kStartInstallFailed.size()) << "the reason follows the message";
  }
  std::filesystem::remove_all(Updater());
}

TEST_F(UpdateHookTest, WhileTheFailureAlertIsUpFurtherCallsAreRefused) {
  std::filesystem::remove_all(Updater());
  bool ended = false;
  notice_shown_ = true;  // the page still shows the alert of an earlier call
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(HandOverToUpdater(*engine_, folder_, [&] { ended = true; }, notice_shown_).is_null());
  EXPECT_TRUE(Alerts().empty());
  EXPECT_NE(Log().find("doUpdate refused: the page still shows that the updater could not be started"),
            std::string::npos);
  // Once the user has closed it, the next call tries again and alerts again.
  notice_shown_ = false;
  (void)HandOverToUpdater(*engine_, folder_, [&] { ended = true; }, notice_shown_);
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(notice_shown_.load()) << "the alert's end clears the mark";
}

TEST_F(UpdateHookTest, DoUpdateOfThePageAlertsWhenNoUpdaterLiesBesideTheClient) {
  // The test program's folder holds no updater, as a client folder without one.
  ASSERT_FALSE(Exists(tool::GetRootPath() + "update"));
  App app(engine_);
  defFunc(app);
  EXPECT_TRUE(engine_->CallHost("doUpdate", {Value::Text("ignored")}).is_null());
  const std::vector<std::string> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].starts_with(kStartInstallFailed)) << alerts[0];
}

TEST_F(UpdateHookTest, APendingUpdaterIsPutInPlaceBeforeEveryCheck) {
  const std::string old_updater = StandIn("exit 0\n");
  const std::string new_updater = StandIn("echo '{\"new_id\":\"7\"}'\n");
  WriteProgram(Pending(), new_updater, 0644);  // as an archive without modes leaves it
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Forget();
    WriteProgram(Updater(), old_updater, 0750);
    RunCheckTask();
    EXPECT_EQ(ReadFileText(Updater()), new_updater);
    EXPECT_EQ(ModeOf(Updater()), 0750u);  // the old updater's permissions: still executable
    EXPECT_EQ(ReadFileText(Pending()), new_updater);
    EXPECT_EQ(ReadyCalls(), 1);  // the new updater answered
    EXPECT_EQ(Log(), "");
  }
  // Without an old updater the new one still becomes executable.
  std::filesystem::remove(Updater());
  Forget();
  RunCheckTask();
  EXPECT_EQ(ReadFileText(Updater()), new_updater);
  EXPECT_EQ(ModeOf(Updater()), 0755u);
  EXPECT_EQ(ReadyCalls(), 1);
  // Only the updater, its pending copy and the stand-in's record are left: no half-made copies.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 3);
}

TEST_F(UpdateHookTest, APendingFolderIsIgnoredAndAFailedCopyKeepsTheOldUpdater) {
  const std::string old_updater = StandIn("exit 0\n");
  // A folder of the pending name is no pending updater.
  std::filesystem::create_directories(Pending());
  WriteProgram(Updater(), old_updater);
  RunCheckTask();
  EXPECT_EQ(ReadFileText(Updater()), old_updater);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Seen().size(), 6u);  // the old updater ran
  std::filesystem::remove_all(Pending());

  // A pending updater that cannot take the updater's place (a folder is in the way) is logged.
  Forget();
  WriteProgram(Pending(), StandIn("echo '{}'\n"));
  std::filesystem::remove(Updater());
  std::filesystem::create_directories(Updater() + "/in-the-way");
  RunCheckTask();
  EXPECT_NE(Log().find(": 拷贝升级工具失败："), std::string::npos) << Log();
  EXPECT_EQ(ReadyCalls(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Updater() + "/in-the-way"));
  EXPECT_TRUE(Exists(Pending()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 2);  // no copy left behind
}

TEST_F(UpdateHookTest, ACheckStoppedDuringItsPauseRunsNoUpdater) {
  WriteProgram(Updater(), StandIn("echo '{}'\n"));
  WriteProgram(Pending(), StandIn("echo '{}'\n"));
  auto tasks = std::make_unique<TaskGroup>();
  ASSERT_TRUE(
      tasks->Start("checkUpdate", [this](std::stop_token stop) { checkUpdate(*engine_, folder_, stop); }));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tasks->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);  // the pause is cut short
  tasks.reset();
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(Exists(folder_ + "/seen"));
  EXPECT_EQ(ReadFileText(Updater()), StandIn("echo '{}'\n"));
  EXPECT_EQ(ReadyCalls(), 0);
}

TEST_F(UpdateHookTest, TheCheckWaitsOneSecondBeforeRunningTheUpdater) {
  WriteProgram(Updater(), StandIn("echo '{}'\n"));
  const auto start = std::chrono::steady_clock::now();
  RunCheckTask();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ReadyCalls(), 1);
}

}  // namespace
}  // namespace client
