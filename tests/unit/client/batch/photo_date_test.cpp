// The EXIF date that a saved picture takes as its modification time.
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

#include "client/batch/photo_date.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

TEST(PhotoDateTest, ExifDates) {
  // Dates without a usable offset are read as local time, so the zone is fixed here; tzset then
  // makes the C library take up the new TZ.
  testkit::ScopedEnv zone("TZ", "Asia/Shanghai");
  ::tzset();
  // The offset is taken off to reach UTC: 08:30:05 at +09:00 is 23:30:05 UTC the day before,
  // 1563060605, and at -02:30 it is 11:00:05 UTC, 1563102005. An offset that cannot be read falls
  // back to the zone instead of losing the date.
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
    // Zero marks a refusal in the table, so the epoch itself cannot be an expected time here.
    if (c.expected == 0) {
      EXPECT_FALSE(got.has_value()) << c.date;
    } else {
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
  const int copy = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(copy, 0);
  // Neither a source without EXIF data nor one that does not exist may change the time of the
  // copy, which is handed over as an open descriptor.
  EXPECT_FALSE(KeepPhotoDate(source, copy));
  EXPECT_FALSE(KeepPhotoDate(dir.Sub("missing.jpg"), copy));
  ::close(copy);
  struct stat after {};
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

}  // namespace
}  // namespace client
