// The prefetch task through the fake engine: it walks the list once into the cache, stops at the disk's
// reserve and waits for a rendering with files, pausing while a batch runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "cache_fixture.h"
#include "client/cache/prefetch.h"
#include "testkit/scoped_env.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::Exists;
using testing::Originals;
using testing::WaitFor;
using testkit::ReadFileText;

TEST_F(CacheTest, PrefetchWalksTheListOnceAndKeepsCompleteFilesOnly) {
  SetFiles({{"", "a.jpg", 1}, {"x/", "b.jpg", 2}, {"x/", "c.jpg", 3}, {"", "d.jpg", 4}});
  // Cached in an earlier run: not fetched again.
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
  ASSERT_TRUE(testkit::WriteFileText(CacheFile(4), "from before"));
  originals_.Fail(3);
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReadFileText(CacheFile(id)), Originals::Body(id));
    EXPECT_EQ(originals_.Requests(id), 1);
    EXPECT_EQ(app_->cache.CachedCopyOf(id - 1), CacheFile(id));
  }
  EXPECT_EQ(originals_.Requests(3), 1);
  EXPECT_FALSE(Exists(CacheFile(3)));
  EXPECT_FALSE(Exists(CacheFile(3) + ".t"));
  EXPECT_EQ(app_->cache.CachedCopyOf(2), "");
  EXPECT_EQ(originals_.Requests(4), 0);
  EXPECT_EQ(app_->cache.CachedCopyOf(3), CacheFile(4));
  EXPECT_EQ(ReadFileText(CacheFile(4)), "from before");
  EXPECT_NE(Log().find("文件下载失败：download failed: HTTP status 404"), std::string::npos);
  // Every folder from pelicora down is the user's alone.
  for (const std::string sub : {"pelicora", "pelicora/files", "pelicora/files/7"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir_.Sub("cache/" + sub).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
}

// A cache folder that cannot be made (a read-only home; here a file in its place) caches nothing, and the
// page is told that the cache is unavailable and why, not that everything is cached.
TEST_F(CacheTest, PrefetchWithoutACacheFolderSaysTheCacheIsUnavailable) {
  engine_->AddElement(testing::FakeElement::WithId("cache-state"));
  std::filesystem::remove_all(dir_.Sub("cache/pelicora"));
  std::filesystem::create_directories(dir_.Sub("cache"));
  ASSERT_TRUE(testkit::WriteFileText(dir_.Sub("cache/pelicora"), "a file where the folder belongs"));
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}});
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  const nlohmann::json state = nlohmann::json::parse(Attribute("cache-state", "data-cache"), nullptr, false);
  EXPECT_EQ(state["state"], "unavailable") << state.dump();
  EXPECT_EQ(state["cached"], 0);
  EXPECT_EQ(state["reason"], "缓存文件夹无法创建或写入");
  EXPECT_NE(Log().find("the cache is unavailable: "), std::string::npos) << Log();
  EXPECT_EQ(originals_.Requests(1), 0);
}

// The walk makes the cache folder once; when it goes away under the walk (here while the first file
// arrives), it is made again: the file whose fetch it broke is fetched once more, and the next is cached.
TEST_F(CacheTest, PrefetchMakesAgainACacheFolderThatWentAway) {
  testkit::ScopedEnv one("VOSTREL_PREFETCH_TRANSFERS", "1");
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}});
  originals_.Hold(1);
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1) == 1; }));
  std::filesystem::remove_all(dir_.Sub("cache/pelicora/files/7"));
  originals_.Release();
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReadFileText(CacheFile(id)), Originals::Body(id));
    EXPECT_EQ(app_->cache.CachedCopyOf(id - 1), CacheFile(id));
  }
  EXPECT_EQ(originals_.Requests(1), 2);
  EXPECT_EQ(originals_.Requests(2), 1);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.Sub("cache/pelicora/files/7").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CacheTest, PrefetchStopsAtTheReserveAndABatchStillSaves) {
  // A reserve larger than any disk: the walk fetches nothing, keeps what was cached, and says why.
  testkit::ScopedEnv reserve("VOSTREL_CACHE_RESERVE_BYTES", "18446744073709551615");
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}});
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
  ASSERT_TRUE(testkit::WriteFileText(CacheFile(1), "from before"));
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  EXPECT_EQ(originals_.Requests(1), 0);
  EXPECT_EQ(originals_.Requests(2), 0);
  EXPECT_EQ(ReadFileText(CacheFile(1)), "from before");
  EXPECT_EQ(app_->cache.CachedCopyOf(0), CacheFile(1));
  EXPECT_NE(Log().find("the prefetch stops: fetching file 2 (0 bytes) would leave less than"),
            std::string::npos)
      << Log();
  // The batch download still fetches what it needs.
  Download(Target(), "");
  EXPECT_EQ(ReadFileText(Target() + "/a.jpg"), "from before");
  EXPECT_EQ(ReadFileText(Target() + "/b.jpg"), Originals::Body(2));
}

TEST_F(CacheTest, PrefetchWaitsForARenderingWithFilesAndPausesBetweenFiles) {
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  // A rendering ended with nothing (its fetch failed): the walk waits on.
  app_->browse.readyToDown = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app_->tasks.Running(), 1);
  // A batch runs: the walk completes the files under way (two at once by default) and then waits.
  originals_.Hold(1);
  originals_.Hold(2);
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}, {"", "c.jpg", 3}});
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1) == 1 && originals_.Requests(2) == 1; }));
  app_->download_flags.tempPause = 1;
  originals_.Release();
  ASSERT_TRUE(WaitFor([&] { return Exists(CacheFile(1)) && Exists(CacheFile(2)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(originals_.Requests(3), 0);
  app_->download_flags.tempPause = 0;
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  for (int id : {1, 2, 3}) EXPECT_EQ(originals_.Requests(id), 1) << id;
}

}  // namespace
}  // namespace client
