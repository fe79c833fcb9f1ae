#include "tool/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tool/log.h"
#include "tool/path.h"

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

TEST(GetRootPath, IsTheExecutablesFolderWithSeparator) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string root = tool::GetRootPath();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  EXPECT_EQ(root, exe.substr(0, exe.rfind('/') + 1));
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

TEST(CheckDir, Cases) {
  testkit::TempDir dir;
  // An existing folder is left as it is.
  ASSERT_TRUE(WriteFileText(dir.Sub("keep"), "x"));
  EXPECT_TRUE(tool::CheckDir(dir.path()).ok());
  EXPECT_EQ(ReadFileText(dir.Sub("keep")), "x");
  // Three missing levels are all made.
  const std::string deep = dir.Sub("a/b/c");
  EXPECT_TRUE(tool::CheckDir(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(tool::CheckDir(deep + "/").ok());
  // An ordinary file in the way, itself or as a parent, makes it fail with the system's text.
  for (const std::string& blocked : {dir.Sub("keep"), dir.Sub("keep/below")}) {
    SCOPED_TRACE(blocked);
    const tool::Status status = tool::CheckDir(blocked);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.text().find("Not a directory"), std::string::npos) << status.text();
  }
  EXPECT_EQ(ReadFileText(dir.Sub("keep")), "x");
}

TEST(CopyFile, CopiesExactlyTheSourcesBytes) {
  testkit::TempDir dir;
  std::string big(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    const char* name;
    std::string source;
    std::string old_dest;  // empty: no destination before
  } cases[] = {
      {"new", "hello", ""},
      {"longer dest", "abc", "0123456789 much longer than the source"},
      {"empty source", "", "old"},
      {"bigger than the buffer", big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir.Sub("src");
    const std::string dest = dir.Sub("dest");
    fs::remove(dest);
    ASSERT_TRUE(WriteFileText(source, c.source));
    if (!c.old_dest.empty()) {
      ASSERT_TRUE(WriteFileText(dest, c.old_dest));
    }
    const tool::Status status = tool::CopyFile(source, dest);
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(ReadFileText(dest), c.source);
    EXPECT_EQ(ReadFileText(source), c.source);
  }
}

TEST(CopyFile, OntoItselfKeepsTheFile) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("f"), "precious"));
  EXPECT_TRUE(tool::CopyFile(dir.Sub("f"), dir.Sub("./f")).ok());
  EXPECT_EQ(ReadFileText(dir.Sub("f")), "precious");
}

TEST(CopyFile, FailureTexts) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("src"), "data"));
  struct Case {
    const char* name;
    std::string source;
    std::string dest;
    const char* lead;
    const char* system_text;
  } cases[] = {
      {"missing source", dir.Sub("missing"), dir.Sub("d1"),
       "Couldn't open source file: ", "No such file or directory"},
      {"source is a folder", dir.path(), dir.Sub("d2"), "Couldn't open source file: ", "Is a directory"},
      {"dest folder missing", dir.Sub("src"), dir.Sub("nowhere/d3"),
       "Couldn't open dest file: ", "No such file or directory"},
      {"dest is a folder", dir.Sub("src"), dir.path(), "Couldn't open dest file: ", "Is a directory"},
      {"device full", dir.Sub("src"), "/dev/full",
       "Writing to output file failed: ", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Status status = tool::CopyFile(c.source, c.dest);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.text().starts_with(c.lead)) << status.text();
    EXPECT_NE(status.text().find(c.system_text), std::string::npos) << status.text();
  }
  // A failed open of the source creates no destination.
  EXPECT_FALSE(fs::exists(dir.Sub("d1")));
  EXPECT_FALSE(fs::exists(dir.Sub("d2")));
  EXPECT_EQ(ReadFileText(dir.Sub("src")), "data");
}

TEST(InArray, SortsInPlaceAndFinds) {
  struct Case {
    const char* target;
    std::vector<std::string> list;
    bool found;
    std::vector<std::string> sorted;
  } cases[] = {
      {"a", {"b", "a", "c"}, true, {"a", "b", "c"}},
      {"x", {"a", "B"}, false, {"B", "a"}},
      {"a", {}, false, {}},
      {"ab", {"abc", "a"}, false, {"a", "abc"}},
      {"abc", {"abc", "ab"}, true, {"ab", "abc"}},
      {"", {"x", ""}, true, {"", "x"}},
      {"z", {"y"}, false, {"y"}},
      {"é", {"f", "é", "E"}, true, {"E", "f", "é"}},  // byte order: UTF-8 lead bytes sort last
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(tool::InArray(c.target, c.list), c.found);
    EXPECT_EQ(c.list, c.sorted);
  }
}

TEST(RandChar, SizeAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(tool::RandChar(0), "");
  EXPECT_EQ(tool::RandChar(-5), "");
  const std::string text = tool::RandChar(32);
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
}

TEST(RandChar, QuickSuccessiveCallsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(tool::RandChar(16));
  EXPECT_EQ(seen.size(), 2000u);
  // Over many draws every character of the alphabet turns up.
  std::set<char> chars;
  for (const std::string& s : seen) chars.insert(s.begin(), s.end());
  EXPECT_EQ(chars.size(), 62u);
}

}  // namespace
