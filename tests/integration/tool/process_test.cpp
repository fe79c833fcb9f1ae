#include "tool/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

namespace {

using testkit::WriteFileText;

void WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  ASSERT_TRUE(WriteFileText(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), mode);
}

// Sets the working folder and PATH for one test and puts them back afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path().string();
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    std::filesystem::create_directories(cwd_);
    std::filesystem::create_directories(bin_);
    std::filesystem::current_path(cwd_);
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  testkit::TempDir dir_;
  std::string cwd_ = dir_.Sub("cwd");
  std::string bin_ = dir_.Sub("bin");
  std::string old_cwd_;
  std::string old_path_;
};

TEST(CheckPid, RunningEndedAndInvalidIds) {
  EXPECT_TRUE(tool::CheckPid(::getpid()));
  const pid_t child = update_test::StartChild({"/bin/sleep", "30"});
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tool::CheckPid(child));
  ::kill(child, SIGKILL);
  // Killed but not yet reaped: a zombie, which counts as ended.
  for (int i = 0; i < 200 && tool::CheckPid(child); ++i) ::usleep(10000);
  EXPECT_FALSE(tool::CheckPid(child));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(tool::CheckPid(child));
  EXPECT_FALSE(tool::CheckPid(0));
  EXPECT_FALSE(tool::CheckPid(-1));
  EXPECT_FALSE(tool::CheckPid(2147483647));
}

TEST_F(ProcessTest, FindProgramLooksInTheWorkingFolderFirstThenAlongPath) {
  WriteScript(cwd_ + "/here-and-path", "");
  WriteScript(bin_ + "/here-and-path", "");
  WriteScript(cwd_ + "/not-executable", "", 0644);
  WriteScript(bin_ + "/not-executable", "");
  std::filesystem::create_directories(cwd_ + "/a-folder");
  WriteScript(bin_ + "/a-folder", "");

  struct Case {
    const char* name;
    std::string found;  // empty: not found
  } const cases[] = {
      {"here-and-path", cwd_ + "/here-and-path"},
      {"not-executable", bin_ + "/not-executable"},
      {"a-folder", bin_ + "/a-folder"},
      {"sh", "/usr/bin/sh"},
      {"nowhere-at-all", ""},
      {"", ""},
      {"./here-and-path", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Result<std::string> found = tool::FindProgram(c.name);
    if (c.found.empty()) {
      EXPECT_FALSE(found.ok()) << found.value;
      EXPECT_FALSE(found.status.text().empty());
    } else {
      ASSERT_TRUE(found.ok()) << found.status.text();
      EXPECT_EQ(found.value, c.found);
    }
  }
}

TEST_F(ProcessTest, RunProgramCollectsBothStreamsInOrderAndTheExitCode) {
  WriteScript(cwd_ + "/talk", "echo one\necho two >&2\necho \"$1\"\nexit 3\n");
  const tool::Result<tool::ProgramRun> run = tool::RunProgram("talk", {"three & four"});
  ASSERT_TRUE(run.ok()) << run.status.text();
  EXPECT_EQ(run.value.output, "one\ntwo\nthree & four\n");
  EXPECT_EQ(run.value.exit_code, 3);
  const tool::Result<tool::ProgramRun> missing = tool::RunProgram("no-such-program", {});
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.value.output.empty());
}

TEST_F(ProcessTest, StartProgramRunsInANewSessionWithOnlyTheStandardStreams) {
  // A descriptor this process leaves open across exec must not reach the started program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string mark = cwd_ + "/mark";
  WriteScript(cwd_ + "/starter",
              "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
              "if [ -e /proc/$$/fd/" +
                  std::to_string(leaked) +
                  " ]; then fd=open; else fd=closed; fi\n"
                  "echo \"$$ $sid $fd $1\" > mark.part && mv mark.part mark\n");
  ASSERT_TRUE(tool::StartProgram("starter", {"arg"}).ok());
  ASSERT_TRUE(update_test::WaitForFile(mark, 10));
  ::close(leaked);
  std::istringstream fields(testkit::ReadFileText(mark));
  std::string pid, sid, fd, arg;
  fields >> pid >> sid >> fd >> arg;
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(fd, "closed");
  EXPECT_EQ(arg, "arg");
  // Reap the started program, a child of this process, once it has ended.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(ProcessTest, StartProgramFailsForAMissingProgram) {
  const tool::Status status = tool::StartProgram("no-such-program", {});
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.text().find("no-such-program"), std::string::npos);
}

TEST_F(ProcessTest, ProgramsByPathRunInTheGivenFolderWithoutLookup) {
  // The working folder and PATH hold programs of the same name that must not run.
  const std::string there = dir_.Sub("there");
  std::filesystem::create_directories(there);
  for (const std::string& stranger : {cwd_ + "/prog", bin_ + "/prog"})
    WriteScript(stranger, "echo stranger\n");
  WriteScript(there + "/prog", "echo \"$0|$PWD|$1\"\necho err >&2\nexit 4\n");
  const tool::Result<tool::ProgramRun> run = tool::RunProgramAt(there + "/prog", {"a b"}, there);
  ASSERT_TRUE(run.ok()) << run.status.text();
  EXPECT_EQ(run.value.output, there + "/prog|" + there + "|a b\nerr\n");
  EXPECT_EQ(run.value.exit_code, 4);

  const std::string mark = there + "/mark";
  WriteScript(there + "/starter", "echo \"$PWD $1\" > mark.part && mv mark.part mark\n");
  ASSERT_TRUE(tool::StartProgramAt(there + "/starter", {"arg"}, there).ok());
  ASSERT_TRUE(update_test::WaitForFile(mark, 10));
  EXPECT_EQ(testkit::ReadFileText(mark), there + " arg\n");
  EXPECT_FALSE(std::filesystem::exists(cwd_ + "/mark"));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  struct Case {
    const char* label;
    std::string path, folder, reason;  // reason: a piece of the failure's text
  } const cases[] = {
      {"relative path", "prog", there, "not an absolute program path"},
      {"missing program", there + "/none", there, "No such file"},
      {"not executable", there + "/plain", there, "Permission denied"},
      {"missing working folder", there + "/prog", there + "/gone", "No such file"},
  };
  WriteScript(there + "/plain", "", 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const tool::Result<tool::ProgramRun> failed = tool::RunProgramAt(c.path, {}, c.folder);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.value.output, "");
    EXPECT_NE(failed.status.text().find(c.reason), std::string::npos) << failed.status.text();
    const tool::Status not_started = tool::StartProgramAt(c.path, {}, c.folder);
    EXPECT_FALSE(not_started.ok());
    EXPECT_NE(not_started.text().find(c.reason), std::string::npos) << not_started.text();
  }
}

TEST(OwnProgram, NameIsTheLastPieceOfThePath) {
  const std::string path = tool::OwnProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.rfind('/') + 1), tool::OwnProgramName());
}

}  // namespace
