// The checks a batch makes of its save folder before it starts, the home-folder shorthand, the folder
// the folder chooser opens in, and the EXIF date that a saved picture takes as its modification time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/batch/batch_download.h"
#include "client/batch/save_target.h"
#include "client/batch/photo_date.h"
#include "client/batch/save_folder.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

// Runs path and date helpers against tables of expected results, then works on real files in
// temporary folders. The folder tests build their tree and set HOME first, since the answers
// depend on what exists on disk. The date tests go from parsing EXIF text to KeepPhotoDate, which
// takes the picture's path and an open descriptor of the copy. The last test follows
// ReplaceWithCopy from the hidden, marked file to the renamed one, ends a child process in
// between, and lets RemoveCopiesOfEndedClients clear what is left.
TEST(SaveFolderTest, HomeShorthand) {
  testkit::ScopedEnv home("HOME", "/home/user");
  // A ~ is expanded when it stands alone or a slash follows it directly. "~/" keeps its slash,
  // while "~other/x" and "/abs/~" come back unchanged.
  const struct {
    const char* typed;
    const char* expanded;
  } cases[] = {
      {"~", "/home/user"},
      {"~/Pictures", "/home/user/Pictures"},
      {"~/", "/home/user/"},
      {"~other/x", "~other/x"},
      {"/abs/~", "/abs/~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandHome(c.typed), c.expanded) << c.typed;
}

TEST(SaveFolderTest, ProblemsNameTheFolder) {
  testkit::TempDir dir;
  const std::string file = dir.Sub("a-file");
  std::ofstream(file) << "x";
  const std::string folder = dir.Sub("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Case {
    std::string target;
    std::uint64_t bytes;
    const char* says;  // nullptr: no problem
  };
  // The sizes are bytes the batch would need: 1000 has to fit the test disk, and 1 << 62 (4 EiB)
  // is meant to exceed the free space of any. The two file cases differ in wording, as the second
  // target only has a file as its parent.
  const Case cases[] = {
      {folder, 1000, nullptr},
      {folder + "/new/deeper", 1000, nullptr},  // made by the batch below an existing folder
      {file, 10, "是一个文件，不是文件夹"},
      {file + "/below", 10, "它是一个文件"},
      {"relative/path", 10, "不是完整的文件夹路径"},
      {folder, std::uint64_t(1) << 62, "磁盘空间不足"},
  };
  for (const Case& c : cases) {
    const std::string problem = SaveFolderProblem(c.target, c.bytes);
    if (c.says == nullptr) {
      EXPECT_EQ(problem, "") << c.target;
    } else {
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.target << ": " << problem;
      // The message must name the folder at fault. For a-file/below that is a-file, so the target
      // is cut before "/below"; for the others find gives npos and substr keeps the whole target.
      EXPECT_NE(problem.find(c.target.substr(0, c.target.find("/below"))), std::string::npos) << problem;
    }
  }
}

// The chooser opens in the last save folder, else the desktop's pictures folder, else the home folder.
TEST(SaveFolderTest, ChooserStartFolder) {
  testkit::TempDir dir;
  const std::string home = dir.Sub("home");
  const std::string config = dir.Sub("config");
  const std::string last = dir.Sub("home/saved");
  const std::string pictures = dir.Sub("home/图片");
  const std::string default_pictures = dir.Sub("home/Pictures");
  // The order matters: home has to exist before saved and 图片 can be made inside it. ~/Pictures is
  // left out here, because one case needs it and makes it itself.
  for (const std::string& folder : {home, config, last, pictures}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  }
  const std::string a_file = dir.Sub("home/a-file");
  std::ofstream(a_file) << "x";
  testkit::ScopedEnv home_env("HOME", home);
  testkit::ScopedEnv config_env("XDG_CONFIG_HOME", config);
  // Opening the stream truncates the file, so each case replaces the text of the one before. The
  // temporary stream closes at the end of the statement, which puts the text on disk before
  // ChooserStartFolder is called.
  const auto user_dirs = [&](const std::string& text) { std::ofstream(config + "/user-dirs.dirs") << text; };

  struct Case {
    const char* what;
    std::string user_dirs;  // the desktop's user-dirs.dirs
    bool default_pictures;  // ~/Pictures exists
    std::string last;       // the page's suggestion
    std::string opens;
  };
  const std::string pictures_line = "# written by xdg-user-dirs\nXDG_PICTURES_DIR=\"$HOME/图片\"\n";
  // One missing level falls back to its parent: saved/new opens saved. With two missing levels, as
  // in gone/deeper, the suggestion is dropped for the pictures folder, and so is one that runs
  // through a file. A pictures entry equal to the home folder gives home.
  const Case cases[] = {
      {"the last save folder", pictures_line, false, last, last},
      {"the last one with a trailing slash", pictures_line, false, last + "/", last},
      {"typed with ~", pictures_line, false, "~/saved", last},
      {"a new folder below an existing one", pictures_line, false, last + "/new", last},
      {"a folder that is gone", pictures_line, false, dir.Sub("gone/deeper"), pictures},
      {"a file", pictures_line, false, a_file + "/x/y", pictures},
      {"a relative path", pictures_line, false, "saved", pictures},
      {"none yet", pictures_line, false, "", pictures},
      {"pictures as an absolute path", "XDG_PICTURES_DIR=\"" + pictures + "\"\n", false, "", pictures},
      {"pictures missing on disk", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", false, "", home},
      {"pictures set to the home folder (none)", "XDG_PICTURES_DIR=\"$HOME/\"\n", false, "", home},
      {"no user-dirs.dirs, ~/Pictures exists", "", true, "", default_pictures},
      {"no user-dirs.dirs, no ~/Pictures", "", false, "", home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_dirs(c.user_dirs);
    if (c.default_pictures) {
      // Made for this case alone and removed at the end of the round, so that the next case starts
      // without it. For the other cases that rmdir fails on a missing folder, which does no harm.
      ASSERT_EQ(::mkdir(default_pictures.c_str(), 0755), 0);
    }
    EXPECT_EQ(ChooserStartFolder(c.last), c.opens);
    ::rmdir(default_pictures.c_str());
  }
}

// Units step by 1024 and three significant digits are kept: 1536 / 1024 gives 1.50, 12 << 20 gives
// 12.0 and 300 << 30 gives 300. Plain bytes get no decimals.
TEST(SaveFolderTest, ByteText) {
  EXPECT_EQ(ByteText(512), "512 B");
  EXPECT_EQ(ByteText(1536), "1.50 KB");
  EXPECT_EQ(ByteText(uint64_t(12) << 20), "12.0 MB");
  EXPECT_EQ(ByteText(uint64_t(300) << 30), "300 GB");
}

TEST(PhotoDateTest, ExifDates) {
  // A date without a usable offset is read as local time, so the zone is fixed here; tzset makes
  // the C library take up the new TZ.
  testkit::ScopedEnv zone("TZ", "Asia/Shanghai");
  ::tzset();
  // 08:30:05 on that day read as UTC is 1563093005. An offset of +09:00 takes off 32400 seconds
  // and gives 1563060605, -02:30 adds 9000 and gives 1563102005, and local UTC+8 takes off 28800.
  // An unreadable offset counts as none, but an unreadable date gives no time at all.
  const struct {
    const char* date;
    const char* offset;
    std::time_t expected;  // 0: no date
  } cases[] = {
      {"2019:07:14 08:30:05", "+09:00", 1563060605},
      {"2019:07:14 08:30:05", "-02:30", 1563102005},
      {"2019:07:14 08:30:05", "", 1563064205},  // local time, UTC+8
      {"2019:07:14 08:30:05", "junk!!", 1563064205},
      {"0000:00:00 00:00:00", "", 0},
      {"2019-07-14 08:30:05", "", 0},
      {"2019:13:14 08:30:05", "", 0},
      {"", "", 0},
      {"2019:07:14", "", 0},
  };
  for (const auto& c : cases) {
    std::optional<std::time_t> got = ExifDateToTime(c.date, c.offset);
    if (c.expected == 0) {
      EXPECT_FALSE(got.has_value()) << c.date;
    } else {
      // Stops the test before the next line dereferences an empty optional.
      ASSERT_TRUE(got.has_value()) << c.date << " " << c.offset;
      EXPECT_EQ(*got, c.expected) << c.date << " " << c.offset;
    }
  }
}

TEST(PhotoDateTest, AFileWithoutExifKeepsItsTime) {
  testkit::TempDir dir;
  const std::string source = dir.Sub("plain.png");
  std::ofstream(source) << "\x89PNG not really";
  const std::string dest = dir.Sub("copy.png");
  std::ofstream(dest) << "copy";
  struct stat before {};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  // Opened without O_TRUNC, so the open itself leaves the content and the modification time alone,
  // and a changed time could only come from KeepPhotoDate.
  const int copy = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(copy, 0);
  EXPECT_FALSE(KeepPhotoDate(source, copy));
  EXPECT_FALSE(KeepPhotoDate(dir.Sub("missing.jpg"), copy));
  ::close(copy);
  struct stat after {};
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

// Hidden batch copies in `folder`.
std::vector<std::string> HiddenCopies(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The prefix comes from the copying code itself, so the test follows along if it changes.
    if (name.starts_with(tool::kCopyPrefix)) names.push_back(name);
  }
  return names;
}

// The copy mark of the file `path`; "" for none.
std::string CopyMark(const std::string& path) {
  char mark[32];
  // getxattr returns -1 on failure, such as a missing attribute, and writes no terminating zero,
  // so the string is built from the returned size. A process id in decimal fits well within the 32
  // bytes.
  const ssize_t size = ::getxattr(path.c_str(), "user.vostrel.copy", mark, sizeof mark);
  return size > 0 ? std::string(mark, static_cast<size_t>(size)) : "";
}

// A batch copy carries its mark up to its rename: a client killed there leaves a hidden copy that the
// next batch into the folder removes, never one that stays for good.
TEST(SaveCopyTest, ACopyKilledAtItsRenameIsMarkedAndTheNextBatchRemovesIt) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("log.txt")));
  const std::string source = dir.Sub("source.jpg");
  std::ofstream(source) << "bytes of the picture";
  const std::string out = dir.Sub("out");
  // Nothing else in the test makes this folder, so CheckDir must have left it in place for the
  // open below to succeed.
  ASSERT_TRUE(tool::CheckDir(out).ok());
  tool::Fd folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // Just before the rename the copy lies under its hidden name, marked as this process's.
  std::vector<std::string> hidden;
  std::string mark;
  tool::CopyOptions look;
  // Runs inside ReplaceWithCopy and stores what it sees for the checks after the call. The mark is
  // read only when exactly one hidden copy exists, which also keeps hidden[0] valid.
  look.before_rename = [&](int) {
    hidden = HiddenCopies(out);
    mark = hidden.size() == 1 ? CopyMark(out + "/" + hidden[0]) : "";
  };
  ASSERT_TRUE(tool::ReplaceWithCopy(source, folder.get(), out, "a.jpg", look).ok());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(mark, std::to_string(::getpid()));
  // The mark must not travel with the finished file: after the rename a.jpg has none and no hidden
  // name remains.
  EXPECT_EQ(CopyMark(out + "/a.jpg"), "");
  EXPECT_TRUE(HiddenCopies(out).empty());
  // A client killed at the rename.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tool::CopyOptions killed;
    // _exit ends the child on the spot, without destructors or exit handlers, so it neither tidies
    // up the copy nor runs the destructor of the TempDir it shares with the parent. Status 0 means
    // the hook was reached, 1 that ReplaceWithCopy returned.
    killed.before_rename = [](int) { ::_exit(0); };
    (void)tool::ReplaceWithCopy(source, folder.get(), out, "b.jpg", killed);
    ::_exit(1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then it would be a zombie whose process id still exists,
  // and the cleanup below is about clients that have ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not reach the rename";
  hidden = HiddenCopies(out);
  ASSERT_EQ(hidden.size(), 1u);
  // The mark holds the child's id, not the parent's: it names the process that made the copy.
  EXPECT_EQ(CopyMark(out + "/" + hidden[0]), std::to_string(child));
  EXPECT_FALSE(std::filesystem::exists(out + "/b.jpg"));
  // The next batch into the folder.
  RemoveCopiesOfEndedClients(folder.get(), out);
  EXPECT_TRUE(HiddenCopies(out).empty());
  // The cleanup must leave finished pictures alone, so a.jpg still has its full content.
  std::ifstream saved(out + "/a.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "bytes of the picture");
}

}  // namespace
}  // namespace client
