// The installation of a package over a program folder, with the unpacked files on the folder's own
// file system (moved into the new folder) and on another one (copied).
#include "update/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

namespace {

using testkit::ReadFileText;
using testkit::WriteFileText;

// A private folder on the memory file system, removed with what it holds.
class MemoryDir {
 public:
  MemoryDir() {
    std::string pattern = "/dev/shm/vostrel-install-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~MemoryDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool Executable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// Whatever file system the package was unpacked on, the folder holds the package's files with their
// executable bits, keeps the files the package lacks, and nothing of the installation stays beside it.
TEST(InstallPackage, InstallsFromTheSameAndFromAnotherFileSystem) {
  testkit::TempDir dir;
  MemoryDir memory;
  struct Case {
    const char* label;
    std::string package_folder;
  };
  const Case cases[] = {{"unpacked beside the folder", dir.Sub("packages")},
                        {"unpacked on another file system", memory.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.package_folder.empty()) GTEST_SKIP() << "no folder can be made in /dev/shm";
    std::filesystem::create_directories(c.package_folder);
    const std::string target = dir.Sub("app");
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target + "/lib");
    ASSERT_TRUE(WriteFileText(target + "/run", "old program"));
    ASSERT_TRUE(WriteFileText(target + "/lib/old.so", "old library"));
    ASSERT_TRUE(WriteFileText(target + "/notes.txt", "the user's notes"));
    const std::string package = c.package_folder + "/package.zip";
    ASSERT_TRUE(update_test::WriteZip(package, {{"run", "new program", false, 0100755},
                                                {"lib", "", true},
                                                {"lib/new.so", "new library", false, 0100644},
                                                {"lib/deep/data.txt", "data"}}));
    const update::InstallOutcome installed = update::InstallPackage(package, target);
    ASSERT_TRUE(installed.status.ok()) << installed.status.text();
    EXPECT_EQ(ReadFileText(target + "/run"), "new program");
    EXPECT_TRUE(Executable(target + "/run"));
    EXPECT_EQ(ReadFileText(target + "/lib/new.so"), "new library");
    EXPECT_FALSE(Executable(target + "/lib/new.so"));
    EXPECT_EQ(ReadFileText(target + "/lib/deep/data.txt"), "data");
    EXPECT_EQ(ReadFileText(target + "/lib/old.so"), "old library");
    EXPECT_EQ(ReadFileText(target + "/notes.txt"), "the user's notes");
    for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".vostrel-update-")) << item.path();
    }
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // the installation entered the new folder
  }
}

}  // namespace
