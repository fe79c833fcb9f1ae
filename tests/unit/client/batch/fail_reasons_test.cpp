// The main reason of a batch's failures, as the download strip shows it beside the summary: batches that
// fail for one cause each (a full disk, a folder that cannot be written, the network, the service) on
// the real disk and a loopback server, and a batch whose failures differ.
#include "client/batch/fail_reasons.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>
#include <string>
#include <vector>

#include "cache_fixture.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::SmallDisk;

// A loopback port with nothing listening: a connection to it is refused at once.
constexpr const char* kNobodyListens = "http://127.0.0.1:1/o/5";

std::string MainReason(const std::string& progress) {
  const nlohmann::json p = nlohmann::json::parse(progress, nullptr, false);
  return p.is_object() && p.contains("reason") ? p["reason"].get<std::string>() : "<no reason in " + progress + ">";
}

TEST_F(CacheTest, TheMainReasonOfTheFailuresIsShownBesideTheSummary) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  const auto size = std::int64_t(testing::Originals::Body(1001).size());
  struct Case {
    const char* name;
    std::function<bool(SmallDisk&, const std::string& target)> setup;  // false: skipped
    std::vector<testing::Stored> files;
    const char* summary;
    const char* reason;
  } cases[] = {
      {"the target's disk is full",
       [size](SmallDisk& disk, const std::string&) {
         disk.Fill(std::uint64_t(size) * 3 / 2);  // room for the first file only
         return disk.mounted();
       },
       {{"", "a.jpg", 1001, 1, 0, "", size}, {"", "b.jpg", 1002, 1, 0, "", size}, {"", "c.jpg", 1003, 1, 0, "", size}},
       "全部下载完成，下载成功：1个文件;失败：2个；详情查下日志",
       "主要原因：磁盘空间不足（2 个文件）"},
      {"a folder below the target cannot be written",
       [](SmallDisk& disk, const std::string& target) {
         if (!disk.mounted()) return false;
         const std::string folder = target + "/ro";
         EXPECT_TRUE(tool::CheckDir(folder).ok());
         // A read-only mount of the folder: refused even to the superuser, as a read-only medium is.
         return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       {{"ro/", "a.jpg", 1, 1, 0, "", 0}, {"ro/", "b.jpg", 2, 1, 0, "", 0}, {"", "c.jpg", 3, 1, 0, "", 0}},
       "全部下载完成，下载成功：1个文件;失败：2个；详情查下日志",
       "主要原因：保存文件夹不可写入（2 个文件）"},
      {"the network",
       [](SmallDisk&, const std::string&) { return true; },
       {{"", "a.jpg", 5, 1, 0, kNobodyListens, 0}, {"", "b.jpg", 6, 1, 0, "", 0}},
       "全部下载完成，下载成功：1个文件;失败：1个；详情查下日志",
       "主要原因：网络中断（1 个文件）"},
      {"errors of the service, and the network",
       [this](SmallDisk&, const std::string&) {
         originals_.Fail(7);
         originals_.Fail(8);
         return true;
       },
       {{"", "a.jpg", 7, 1, 0, "", 0}, {"", "b.jpg", 8, 1, 0, "", 0}, {"", "c.jpg", 9, 1, 0, kNobodyListens, 0}},
       "全部下载完成，下载成功：0个文件;失败：3个；详情查下日志",
       "主要原因：服务器返回错误（2 个文件）；另有 1 个文件因其他原因失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(dir_.Sub("disk"), "size=2m,mode=0700");
    const std::string target = dir_.Sub("disk") + "/target";
    ASSERT_TRUE(tool::CheckDir(target).ok());
    if (!c.setup(disk, target)) {
      ::umount2((target + "/ro").c_str(), MNT_DETACH);
      GTEST_SKIP() << "no file system can be mounted here (mounting needs the right to)";
    }
    SetFiles(c.files);
    Download("file://" + target, "{}");
    ::umount2((target + "/ro").c_str(), MNT_DETACH);
    EXPECT_EQ(Content("downnum"), c.summary) << Log();
    EXPECT_EQ(MainReason(Attribute("down-info", "data-progress")), c.reason);
  }
}

TEST_F(CacheTest, ABatchWithoutFailuresNamesNoReason) {
  SetFiles({{"", "a.jpg", 1}});
  Download("file://" + Target(), "{}");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：1个文件;");
  EXPECT_EQ(MainReason(Attribute("down-info", "data-progress")), "");
}

}  // namespace
}  // namespace client
