// The records of saved files on the real disk: the verdict on what lies at a saved name, the record
// file written atomically and kept to its folder, damaged records, and the bound on record files.
#include "client/batch/saved_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

using testkit::ReadFileText;
using testkit::WriteFileText;

// lstat describes a link itself, not what it points to. A failure is reported without ending the
// test, since ASSERT cannot be used in a function that returns a value; the result is then all
// zeros.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

FileData Listed(std::int64_t id, std::int64_t size) {
  FileData file;
  file.FileId = id;
  file.SetFileName("x.jpg");
  file.Size = size;
  return file;
}

// The record the client keeps of `path` as it is now, saved for `file`.
SavedCopy RecordOf(const std::string& path, const FileData& file) {
  // The stat values and the digest come from the file as it lies there now, so a call after a
  // change gives a different record from one made before it.
  SavedCopy copy = CopyOfStat(StatOf(path));
  copy.identity = SavedIdentity(file);
  tool::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  copy.digest = DigestOfOpenFile(fd.get(), path).value;
  return copy;
}

// Each case starts from a file "hello" with a matching record and listing, applies its change and
// asks JudgeSaved for the verdict. Comparing the file with the record shows a change on disk;
// comparing the listing with the record shows one in the cloud.
TEST(SavedRecords, WhatLiesAtASavedNameIsJudgedAgainstTheRecord) {
  // utimensat takes the access time first, then the modification time. Setting both to the past
  // makes the file's stat differ from the record while its bytes stay equal.
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct Case {
    const char* what;
    // Makes the folder's "x.jpg" (saved as "hello" for file 1 of 5 bytes, recorded in `record`) as
    // the case needs it; `listed` is the file list's record the batch saves now.
    std::function<void(const std::string& path, std::optional<SavedCopy>& record, FileData& listed)> change;
    SavedVerdict verdict;
    // Whether JudgeSaved hands back a new record, as it does when the time or inode no longer
    // matches but the bytes still do.
    bool refreshed;
  } cases[] = {
      {"nothing there", [](const std::string& path, auto&, auto&) { ::unlink(path.c_str()); }, SavedVerdict::kAbsent,
       false},
      {"a link", [](const std::string& path, auto&, auto&) {
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
       }, SavedVerdict::kNotAFile, false},
      {"untouched", [](auto&, auto&, auto&) {}, SavedVerdict::kCurrent, false},
      {"touched, same bytes",
       [&](const std::string& path, auto&, auto&) { ::utimensat(AT_FDCWD, path.c_str(), long_ago, 0); },
       SavedVerdict::kCurrent, true},
      {"copied back (another inode), same bytes", [](const std::string& path, auto&, auto&) {
         // The replacement is written beside the old file and renamed over it: while both exist
         // they cannot share an inode number, so the new file surely has another one.
         ASSERT_TRUE(WriteFileText(path + ".new", "hello"));
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }, SavedVerdict::kCurrent, true},
      {"edited, same length", [](const std::string& path, auto&, auto&) { ASSERT_TRUE(WriteFileText(path, "HELLO")); },
       SavedVerdict::kKept, false},
      {"edited, other length", [](const std::string& path, auto&, auto&) { ASSERT_TRUE(WriteFileText(path, "hi")); },
       SavedVerdict::kKept, false},
      {"uploaded anew (another id)", [](auto&, auto&, FileData& listed) { listed = Listed(2, 5); },
       SavedVerdict::kCloudChanged, false},
      {"uploaded anew (another size)", [](auto&, auto&, FileData& listed) { listed = Listed(1, 6); },
       SavedVerdict::kCloudChanged, false},
      {"no record, the listed size", [](auto&, std::optional<SavedCopy>& record, auto&) { record.reset(); },
       SavedVerdict::kUnrecorded, false},
      {"no record, the size unknown", [](auto&, std::optional<SavedCopy>& record, FileData& listed) {
         record.reset();
         // A listed size of 0 means unknown, so the 5 bytes on disk do not contradict it.
         listed = Listed(1, 0);
       }, SavedVerdict::kUnrecorded, false},
      {"no record, another size", [](auto&, std::optional<SavedCopy>& record, FileData& listed) {
         record.reset();
         // The list says 9 bytes and the disk has 5. With no record to consult, the differing size
         // is enough for the file to be kept.
         listed = Listed(1, 9);
       }, SavedVerdict::kKept, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const std::string path = dir.Sub("x.jpg");
    ASSERT_TRUE(WriteFileText(path, "hello"));
    FileData listed = Listed(1, 5);
    std::optional<SavedCopy> record = RecordOf(path, listed);
    c.change(path, record, listed);
    tool::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<SavedCopy> refreshed;
    EXPECT_EQ(JudgeSaved(folder.get(), dir.path(), "x.jpg", record ? &*record : nullptr, listed, refreshed),
              c.verdict);
    ASSERT_EQ(refreshed.has_value(), c.refreshed);
    if (refreshed) {
      // The new record must describe the file as it is now, still with the identity of file 1 at 5
      // bytes, which neither of the refreshing cases changes.
      EXPECT_EQ(*refreshed, RecordOf(path, Listed(1, 5)));
    }
  }
}

TEST(SavedRecords, SameBytesComparesWholeFilesAndDigestsThem) {
  testkit::TempDir dir;
  const std::string big(700 * 1024, 'b');  // more than one piece
  // The second pair differs in length by one byte. The third has equal lengths and differs only in
  // the last byte, so a comparison that stopped after the first piece would wrongly call it the
  // same.
  const struct Case {
    std::string a, b;
    bool same;
  } cases[] = {{big, big, true}, {big, big + "!", false}, {big, big.substr(1) + "c", false}, {"", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.size());
    ASSERT_TRUE(WriteFileText(dir.Sub("a"), c.a));
    ASSERT_TRUE(WriteFileText(dir.Sub("b"), c.b));
    tool::Fd a(::open(dir.Sub("a").c_str(), O_RDONLY | O_CLOEXEC));
    tool::Fd b(::open(dir.Sub("b").c_str(), O_RDONLY | O_CLOEXEC));
    std::string digest;
    tool::Result<bool> same = SameBytes(a.get(), b.get(), "a", digest);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value, c.same);
    if (c.same) {
      // SameBytes has already read this descriptor, so the read position it leaves must not cut
      // the digest short.
      EXPECT_EQ(digest, DigestOfOpenFile(a.get(), "a").value);
    }
  }
  // The last case above left "a" empty, so this digest is that of zero bytes and can be checked
  // against a known value.
  tool::Fd empty(::open(dir.Sub("a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(DigestOfOpenFile(empty.get(), "a").value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // SHA-256 of nothing
}

// Points the cache at a temporary folder, so that the records of the user running the tests stay
// out of it. dir_ must be declared before env_, whose initializer uses it; in reverse order, the
// variable is restored before the folder goes.
class SavedFolderTest : public ::testing::Test {
 public:
  SavedFolderTest() { EXPECT_TRUE(tool::InitLog(dir_.Sub("log.txt"))); }
  std::string Records() const { return dir_.Sub("cache/pelicora/saved"); }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"XDG_CACHE_HOME", dir_.Sub("cache")};
};

TEST_F(SavedFolderTest, RecordsAreStoredAtomicallyPrivatelyAndBelongToTheirFolder) {
  EXPECT_EQ(SavedRecordsDir(), Records());
  const std::string folder = dir_.Sub("target");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The folder's stat goes in along with its path, because the path alone cannot tell a folder
  // from a later one of the same name. Loading before anything was stored gives an empty set with
  // nothing to write.
  SavedFolder records = SavedFolder::Load(Records(), folder, StatOf(folder));
  EXPECT_EQ(records.size(), 0u);
  EXPECT_FALSE(records.dirty());
  // The long number is above 2^53, so it comes back exact only if it is stored as an integer and
  // not as a floating-point value.
  const SavedCopy copy{"id", 5, 1234567890123456789, 42, std::string(64, 'd')};
  // The line break, tab, quote and backslash would each break the JSON record file if they were
  // written unescaped.
  const std::string odd_name = "a\nb\t\"c\\ (2).jpg";
  records.Put("x.jpg", copy);
  records.Put(odd_name, copy);
  ASSERT_TRUE(records.Store().ok());
  EXPECT_FALSE(records.dirty());
  // One file per folder, named by the digest of the folder's path, private to the user, nothing left
  // under a temporary name.
  EXPECT_EQ(SavedFolder::FileFor(Records(), folder).rfind(Records() + "/", 0), 0u);
  EXPECT_EQ(StatOf(Records()).st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Records())) names.push_back(entry.path().string());
  EXPECT_EQ(names, std::vector<std::string>{SavedFolder::FileFor(Records(), folder)});
  const SavedFolder again = SavedFolder::Load(Records(), folder, StatOf(folder));
  ASSERT_NE(again.Find("x.jpg"), nullptr);
  EXPECT_EQ(*again.Find("x.jpg"), copy);
  ASSERT_NE(again.Find(odd_name), nullptr);
  EXPECT_EQ(again.Find("y.jpg"), nullptr);
  // A folder removed and made again under the same path has none of the old folder's records.
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  // The old folder was renamed rather than removed, so it still holds its inode and the new one
  // must get a different number. After a removal the file system could hand out the same number
  // again.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(SavedFolder::Load(Records(), folder, StatOf(folder)).size(), 0u);
  // A damaged record file gives no records and says so.
  for (const char* damaged : {"{\"format\":1,\"files\":{\"x\":[1]}}", "{\"format\":\"1\",\"device\":[]}", "[", ""}) {
    SCOPED_TRACE(damaged);
    // The texts are an entry of the wrong shape, fields of the wrong type, JSON cut short and an
    // empty file. Each must load as no records and not throw.
    ASSERT_TRUE(WriteFileText(SavedFolder::FileFor(Records(), folder), damaged));
    EXPECT_EQ(SavedFolder::Load(Records(), folder, StatOf(folder)).size(), 0u);
  }
  EXPECT_NE(ReadFileText(dir_.Sub("log.txt")).find("保存记录已损坏，按内容比较："), std::string::npos);
}

TEST_F(SavedFolderTest, AtMostSoManyFoldersKeepRecordsTheLeastRecentlyWrittenGoFirst) {
  const std::string folder = dir_.Sub("target");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::filesystem::create_directories(Records());
  // Record files of other folders, the first written longest ago.
  for (size_t i = 0; i < SavedFolder::kMaxFolders; ++i) {
    const std::string name = Records() + "/old-" + std::to_string(i) + ".json";
    ASSERT_TRUE(WriteFileText(name, "{}"));
    // The times are set by hand, one second apart, because files written in quick succession could
    // carry equal times and leave the order of removal open.
    const timespec when[2] = {{time_t(1000000 + i), 0}, {time_t(1000000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), when, 0), 0);
  }
  SavedFolder records = SavedFolder::Load(Records(), folder, StatOf(folder));
  // The folder already holds kMaxFolders files, so storing this one makes one too many and the
  // oldest, old-0, has to go. The new file has the latest time and stays.
  records.Put("x.jpg", SavedCopy{"id", 1, 1, 1, "d"});
  ASSERT_TRUE(records.Store().ok());
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Records())) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, SavedFolder::kMaxFolders);
  EXPECT_FALSE(std::filesystem::exists(Records() + "/old-0.json"));
  EXPECT_TRUE(std::filesystem::exists(Records() + "/old-1.json"));
  EXPECT_TRUE(std::filesystem::exists(SavedFolder::FileFor(Records(), folder)));
}

}  // namespace
}  // namespace client
