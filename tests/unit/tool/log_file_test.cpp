// Where the log file lives: beside the program for a copy of the user's own, in the user's state folder
// for an installed copy, private in both places; the copies of this test program placed in such
// folders report what they see.
#include "tool/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/installation.h"

namespace {

namespace fs = std::filesystem;
using testkit::ReadFileText;
using testkit::WriteFileText;

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[16];
  std::strftime(name, sizeof name, "%Y%m%d", &local);
  return name;
}

TEST(GetLogFilename, TodaysFileBesideTheProgramKeptAcrossCalls) {
  const std::string path = tool::GetLogFilename();
  EXPECT_EQ(path, tool::GetRootPath() + "logs/" + Today() + ".log");
  ASSERT_TRUE(fs::is_regular_file(path));
  const std::string content = ReadFileText(path);
  EXPECT_EQ(tool::GetLogFilename(), path);
  EXPECT_EQ(ReadFileText(path), content);
}

// Run inside a copy of this test program (see the test below): writes what the copy sees.
TEST(GetLogFilenameProbe, Report) {
  const char* out = std::getenv("VOSTREL_TEST_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run by GetLogFilename.FileNamedLogsInTheWay";
  const std::string path = tool::GetLogFilename();
  ASSERT_TRUE(WriteFileText(out, tool::GetRootPath() + "\n" + path));
}

TEST(GetLogFilename, FileNamedLogsInTheWay) {
  testkit::TempDir dir;
  const std::string program = dir.Sub("prog");
  fs::copy_file("/proc/self/exe", program);
  ASSERT_TRUE(WriteFileText(dir.Sub("logs"), "not a folder"));
  const std::string command = "VOSTREL_TEST_PROBE_OUT='" + dir.Sub("out") + "' '" + program +
                              "' --gtest_filter=GetLogFilenameProbe.Report >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFileText(dir.Sub("out")), dir.path() + "/\n" + dir.path() + "/logs/" + Today() + ".log");
  EXPECT_EQ(ReadFileText(dir.Sub("logs")), "not a folder");
}

// A program folder this user cannot write (an installed copy) logs into the user's state folder. Run in a
// copy of this program in a read-only folder; as root (who may write anywhere) the copy runs as nobody.
TEST(GetLogFilename, InTheUsersStateFolderWhenTheProgramFolderIsNotWritable) {
  testkit::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string bin = dir.Sub("bin");
  const std::string home = dir.Sub("home");
  fs::create_directories(bin);
  fs::create_directories(home);
  fs::permissions(home, fs::perms::all);
  fs::copy_file("/proc/self/exe", bin + "/prog");
  fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  struct Case {
    const char* name;
    std::string state_env;  // the XDG_STATE_HOME setting, "-u" to unset it
    std::string folder;     // where the log goes
  } cases[] = {
      {"absolute XDG_STATE_HOME", "XDG_STATE_HOME=" + home + "/state", home + "/state/pelicora/logs"},
      {"relative XDG_STATE_HOME", "XDG_STATE_HOME=state", home + "/.local/state/pelicora/logs"},
      {"no XDG_STATE_HOME", "-u XDG_STATE_HOME", home + "/.local/state/pelicora/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = home + "/out";
    fs::remove(out);
    const std::string command = "env " + c.state_env + " HOME='" + home + "' VOSTREL_TEST_PROBE_OUT='" + out +
                                "' " + as_user + "'" + bin +
                                "/prog' --gtest_filter=GetLogFilenameProbe.Report " + ">/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string path = c.folder + "/" + Today() + ".log";
    EXPECT_EQ(ReadFileText(out), bin + "/\n" + path);
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  EXPECT_FALSE(fs::exists(bin + "/logs"));
  fs::permissions(bin, fs::perms::owner_all);
}

// A packaged copy carries a marker beside its programs: whoever runs it (root, who may write the folder,
// included), it logs into the user's state folder, privately, and writes nothing beside the programs.
TEST(GetLogFilename, InTheUsersStateFolderWhenThePackageMarkerIsBesideTheProgram) {
  testkit::TempDir dir;
  const std::string bin = dir.Sub("bin");
  const std::string state = dir.Sub("state");
  fs::create_directories(bin);
  fs::copy_file("/proc/self/exe", bin + "/prog");
  ASSERT_TRUE(WriteFileText(bin + "/" + tool::kPackageMarkerFile, "managed"));
  const std::string out = dir.Sub("out");
  const std::string command = "env XDG_STATE_HOME='" + state + "' VOSTREL_TEST_PROBE_OUT='" + out + "' '" + bin +
                              "/prog' --gtest_filter=GetLogFilenameProbe.Report >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string folder = state + "/pelicora/logs";
  const std::string path = folder + "/" + Today() + ".log";
  EXPECT_EQ(ReadFileText(out), bin + "/\n" + path);
  EXPECT_FALSE(fs::exists(bin + "/logs"));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
