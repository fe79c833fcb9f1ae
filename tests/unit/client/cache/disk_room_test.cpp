// Room promised on a small disk: claims of all needs or none, promises that shrink as files grow.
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

}  // namespace
}  // namespace client
