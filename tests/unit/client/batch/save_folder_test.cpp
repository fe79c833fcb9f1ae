// The checks a batch makes of its save folder before it starts, the home-folder shorthand, the folder
// the folder chooser opens in, and the byte counts its messages show.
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

#include "client/batch/save_folder.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"

namespace client {
namespace {

// A tilde is expanded only when it is the whole text or a slash follows it at the start. Another
// user's home, "~other/x", and a tilde later in the path stay as typed.
TEST(SaveFolderTest, HomeShorthand) {
  testkit::ScopedEnv home("HOME", "/home/user");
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

// An empty string means that the folder can be used; otherwise the text must hold both the cause
// and the path.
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
  // The last case asks for 1 << 62 bytes, 4 EiB, so the space check fails on an ordinary disk
  // without filling it.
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
      // For "a-file/below" it is enough that the message names "a-file", the file in the way. For
      // the other targets find gives npos, and substr then keeps the whole path.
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
  // The home folder comes before the two inside it because mkdir makes one level at a time.
  // ~/Pictures is left out, since its presence is itself a case.
  for (const std::string& folder : {home, config, last, pictures}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  }
  const std::string a_file = dir.Sub("home/a-file");
  std::ofstream(a_file) << "x";
  testkit::ScopedEnv home_env("HOME", home);
  testkit::ScopedEnv config_env("XDG_CONFIG_HOME", config);
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the chooser looks for it. Opening truncates, so nothing of the previous case remains.
  const auto user_dirs = [&](const std::string& text) { std::ofstream(config + "/user-dirs.dirs") << text; };

  struct Case {
    const char* what;
    std::string user_dirs;  // the desktop's user-dirs.dirs
    bool default_pictures;  // ~/Pictures exists
    std::string last;       // the page's suggestion
    std::string opens;
  };
  const std::string pictures_line = "# written by xdg-user-dirs\nXDG_PICTURES_DIR=\"$HOME/图片\"\n";
  // A missing folder can give way to its parent, as "saved/new" opens "saved", but the search does
  // not climb to just any ancestor that exists: "gone/deeper" has the temporary folder above it
  // and still opens the pictures folder.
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
    // The folder is removed again after the check, or the next case would find it and not fall
    // through to the home folder. Where it was not made, rmdir merely fails.
    if (c.default_pictures) {
      ASSERT_EQ(::mkdir(default_pictures.c_str(), 0755), 0);
    }
    EXPECT_EQ(ChooserStartFolder(c.last), c.opens);
    ::rmdir(default_pictures.c_str());
  }
}

// Units step by 1024 and three significant digits are kept: 1536 / 1024 gives 1.50 KB, and 12 <<
// 20 bytes give 12.0 MB. Plain bytes have no decimals.
TEST(SaveFolderTest, ByteText) {
  EXPECT_EQ(ByteText(512), "512 B");
  EXPECT_EQ(ByteText(1536), "1.50 KB");
  EXPECT_EQ(ByteText(uint64_t(12) << 20), "12.0 MB");
  EXPECT_EQ(ByteText(uint64_t(300) << 30), "300 GB");
}

}  // namespace
}  // namespace client
