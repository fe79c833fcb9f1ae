// Room promised on a small disk: claims of all needs or none, promises that shrink as files grow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/cache/disk_room.h"

namespace client {
namespace {

using testing::SmallDisk;

// Room promised on a small disk: a need that the free space less the promises under way cannot hold is
// refused (all needs of a claim or none), a tracked file's promise shrinks as it is written, and a
// promise given back frees its room.
TEST(DiskRoomTest, PromisesCountWhatIsStillToBeWritten) {
  testkit::TempDir dir;
  SmallDisk disk(dir.Sub("disk"), "size=1m,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (mounting needs the right to)";
  const std::string folder = dir.Sub("disk");
  constexpr std::uint64_t kBlock = 4096;
  DiskRoom room;
  DiskRoom::Granted first = room.Claim({{folder, 600000}});
  ASSERT_TRUE(first.status.ok()) << first.status.text();
  const std::uint64_t promised = (600000 + kBlock - 1) / kBlock * kBlock + kBlock;
  EXPECT_EQ(room.Promised(folder), promised);
  // Half the free space is promised: another 600000 bytes do not fit, nor does a claim holding them.
  DiskRoom::Granted second = room.Claim({{folder, 600000}});
  EXPECT_NE(second.status.text().find("not enough room in " + folder), std::string::npos) << second.status.text();
  EXPECT_FALSE(room.Claim({{folder, 1000}, {folder, 600000}}).status.ok());
  EXPECT_EQ(room.Promised(folder), promised);
  // A folder whose disk cannot be read is promised without a check.
  EXPECT_TRUE(room.Claim({{folder + "/missing", 1u << 30}}).status.ok());
  // The file the first promise is for grows: what it still needs shrinks.
  const int fd = ::open((folder + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  first.promise.Track(0, fd);
  const std::string bytes(300000, 'x');
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  EXPECT_EQ(room.Promised(folder), promised - bytes.size());
  EXPECT_TRUE(room.Claim({{folder, 300000}}).status.ok());  // given back at once
  first.promise.Release(0);
  ::close(fd);
  EXPECT_EQ(room.Promised(folder), 0u);
  EXPECT_TRUE(room.Claim({{folder, 600000}}).status.ok());
}

// Many promises on one disk, some tracked, given back in any order: what is promised is always the sum
// of what each still needs, however the promises came and went; two folders of one disk share its room.
TEST(DiskRoomTest, TheSumOfManyPromisesFollowsEachOne) {
  testkit::TempDir dir;
  SmallDisk disk(dir.Sub("disk"), "size=4m,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (mounting needs the right to)";
  const std::string folder = dir.Sub("disk");
  const std::string other = folder + "/sub";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  constexpr std::uint64_t kBlock = 4096;
  auto rounded = [](std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock + kBlock; };
  DiskRoom room;
  std::vector<DiskRoom::Promise> promises;
  std::uint64_t expected = 0;
  for (int i = 0; i < 40; ++i) {
    DiskRoom::Granted granted = room.Claim({{i % 2 ? folder : other, 10000}, {folder, 0}});
    ASSERT_TRUE(granted.status.ok()) << granted.status.text();
    promises.push_back(std::move(granted.promise));
    expected += rounded(10000) + rounded(0);
  }
  EXPECT_EQ(room.Promised(folder), expected);
  EXPECT_EQ(room.Promised(other), expected);
  // Three files grow under their promises; one of them had bytes before it was tracked.
  std::vector<int> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(::open((folder + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(files.back(), 0);
  }
  const std::string bytes(5000, 'x');
  ASSERT_EQ(::write(files[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  for (int i = 0; i < 3; ++i) promises[size_t(i) * 7].Track(0, files[size_t(i)]);
  ASSERT_EQ(::write(files[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  expected -= 2 * bytes.size();
  EXPECT_EQ(room.Promised(folder), expected);
  // Given back out of order, tracked and untracked needs alike.
  for (const size_t i : {7u, 3u, 0u, 39u, 14u, 20u}) {
    const std::uint64_t written = i == 0 || i == 7 ? bytes.size() : 0;
    promises[i].Release(0);
    expected -= rounded(10000) - written;
    EXPECT_EQ(room.Promised(folder), expected) << "after promise " << i;
  }
  promises.clear();
  EXPECT_EQ(room.Promised(folder), 0u);
  for (const int fd : files) ::close(fd);
  // The room of the disk is whole again: a claim of nearly all of it holds.
  EXPECT_TRUE(room.Claim({{folder, 3u << 20}}).status.ok());
}

}  // namespace
}  // namespace client
