// The batch's target folder reached by descriptor: no link below it is followed, and the hidden copies
// that ended clients left are removed, never a user's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache_fixture.h"
#include "client/batch/save_target.h"
#include "tool/files.h"

namespace client {
namespace {

using testing::EndedPid;
using testing::Exists;
using testkit::ReadFileText;

TEST(SaveFolderTest, NoLinkBelowTheTargetIsFollowed) {
  testkit::TempDir dir;
  const std::string target = dir.Sub("t");
  const std::string outside = dir.Sub("outside");
  ASSERT_TRUE(tool::CheckDir(target).ok());
  ASSERT_TRUE(tool::CheckDir(outside + "/deep").ok());
  ASSERT_TRUE(tool::CheckDir(target + "/inner").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (target + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((target + "/inner").c_str(), (target + "/in").c_str()), 0);
  struct Case {
    std::string dir;
    bool ok;
  };
  const Case cases[] = {
      {target + "/a/b", true},        {target + "/in/x", false},        {target + "/out", false},
      {target + "/out/deep", false},  {target + "/out/new/er", false},  {target, true},
      {target + "/../outside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(MakeSaveFolder(target, c.dir).ok(), c.ok);
  }
  EXPECT_FALSE(Exists(outside + "/new"));
  EXPECT_FALSE(Exists(target + "/inner/x"));
  // A target that does not exist yet is made; a target that is itself a link is the user's choice.
  EXPECT_TRUE(MakeSaveFolder(dir.Sub("fresh"), dir.Sub("fresh") + "/a").ok());
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub("chosen").c_str()), 0);
  EXPECT_TRUE(MakeSaveFolder(dir.Sub("chosen"), dir.Sub("chosen") + "/c").ok());
  EXPECT_TRUE(Exists(target + "/c"));
}

TEST(SaveCopyTest, CopiesLeftByEndedClientsAreRemovedAndLogged) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("log.txt")));
  ASSERT_TRUE(tool::CheckDir(dir.Sub("out")).ok());
  const std::string ended = std::to_string(EndedPid());
  const std::string copy = dir.Sub("out/.vostrel-copy.part-" + ended + "-3");
  ASSERT_TRUE(testkit::WriteFileText(copy, "bytes"));
  ASSERT_EQ(::setxattr(copy.c_str(), "user.vostrel.copy", ended.data(), ended.size(), 0), 0);
  ASSERT_TRUE(testkit::WriteFileText(dir.Sub("out/.vostrel-copy.part-" + ended + "-4"), "a user's"));
  tool::Fd folder(::open(dir.Sub("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RemoveCopiesOfEndedClients(folder.get(), dir.Sub("out"));
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(Exists(dir.Sub("out/.vostrel-copy.part-" + ended + "-4")));
  EXPECT_NE(ReadFileText(dir.Sub("log.txt")).find("removed the copy a closed client left unfinished: " + copy),
            std::string::npos);
}

// Hidden batch copies in `folder`.
std::vector<std::string> HiddenCopies(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(tool::kCopyPrefix)) names.push_back(name);
  }
  return names;
}

// The copy mark of the file `path`; "" for none.
std::string CopyMark(const std::string& path) {
  char mark[32];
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
  ASSERT_TRUE(tool::CheckDir(out).ok());
  tool::Fd folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // Just before the rename the copy lies under its hidden name, marked as this process's.
  std::vector<std::string> hidden;
  std::string mark;
  tool::CopyOptions look;
  look.before_rename = [&](int) {
    hidden = HiddenCopies(out);
    mark = hidden.size() == 1 ? CopyMark(out + "/" + hidden[0]) : "";
  };
  ASSERT_TRUE(tool::ReplaceWithCopy(source, folder.get(), out, "a.jpg", look).ok());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(mark, std::to_string(::getpid()));
  EXPECT_EQ(CopyMark(out + "/a.jpg"), "");
  EXPECT_TRUE(HiddenCopies(out).empty());
  // A client killed at the rename.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tool::CopyOptions killed;
    killed.before_rename = [](int) { ::_exit(0); };
    (void)tool::ReplaceWithCopy(source, folder.get(), out, "b.jpg", killed);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not reach the rename";
  hidden = HiddenCopies(out);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(CopyMark(out + "/" + hidden[0]), std::to_string(child));
  EXPECT_FALSE(std::filesystem::exists(out + "/b.jpg"));
  // The next batch into the folder.
  RemoveCopiesOfEndedClients(folder.get(), out);
  EXPECT_TRUE(HiddenCopies(out).empty());
  std::ifstream saved(out + "/a.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "bytes of the picture");
}

}  // namespace
}  // namespace client
