// The batch download through the fake engine, with originals from a loopback HTTP server and the cache
// and target folders on the real disk: what it saves and where, its queue and summary, hostile names and
// folders, picture dates, a nearly full disk, its cap on transfers and the ends of its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache_fixture.h"
#include "client/batch/batch_download.h"
#include "client/batch/batch_fetches.h"
#include "client/batch/saved_records.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::EndedPid;
using testing::Exists;
using testing::FakeEngine;
using testing::NamesIn;
using testing::Originals;
using testing::SmallDisk;
using testing::Stored;
using testing::WaitFor;
using testkit::ReadFileText;

TEST_F(CacheTest, BatchSavesStructureFromCacheAndNetworkAndCountsFailures) {
  SetFiles({{"a/", "one.jpg", 1}, {"a/b/", "two.jpg", 2}, {"a/b/", "bad.jpg", 3}, {"c/", "three.jpg", 1004}},
           "a/", {"b"});
  originals_.Fail(3);
  // File 1 is in the cache already (known to the walk).
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
  ASSERT_TRUE(testkit::WriteFileText(CacheFile(1), "cached one"));
  app_->cache.SetCachedCopy(0, CacheFile(1));
  // A file the client did not save at a saved path is kept: the original goes beside it.
  ASSERT_TRUE(tool::CheckDir(Target() + "/b").ok());
  ASSERT_TRUE(testkit::WriteFileText(Target() + "/b/two.jpg", std::string(1 << 20, 'z')));
  Download("file://" + Target(), R"({"Dir":["0"],"FILE":["0","3"]})");
  EXPECT_EQ(ReadFileText(Target() + "/one.jpg"), "cached one");
  EXPECT_EQ(ReadFileText(Target() + "/b/two.jpg"), std::string(1 << 20, 'z'));
  EXPECT_EQ(ReadFileText(Target() + "/b/two (2).jpg"), Originals::Body(2));
  EXPECT_FALSE(Exists(Target() + "/b/bad.jpg"));
  // A file outside the current folder keeps its whole path.
  EXPECT_EQ(ReadFileText(Target() + "/c/three.jpg"), Originals::Body(1004));
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：3个文件;失败：1个；详情查下日志");
  EXPECT_EQ(engine_->ElementWithId("downnum")->styles["display"], "block");
  EXPECT_EQ(Attribute("download", "border"), "1px solid #ccc;");
  EXPECT_EQ(app_->download_flags.tempPause.load(), 0);
  // Fetched files landed in the cache; the batch does not record them for the walk.
  EXPECT_EQ(ReadFileText(CacheFile(2)), Originals::Body(2));
  EXPECT_EQ(app_->cache.CachedCopyOf(1), "");
  const std::string log = Log();
  for (const char* line : {"文件保存目录：", "开始下载文件：a/b/two.jpg",
                           "下载到临时目录失败；download failed", "文件下载失败："}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("文件保存目录：" + Target()), std::string::npos);
}

TEST_F(CacheTest, UploadPrefixCollisionsAndContainment) {
  SetFiles({{"", "x.jpg", 1, 1, 5},
            {"", "x.jpg", 2, 1, 6},
            {"../", "evil.jpg", 3},
            {"a\\..\\..\\", "evil.jpg", 4},
            {"", "../evil.jpg", 5},
            {"/tmp/", "evil.jpg", 6},
            {"", "x (2).jpg", 7}});
  // Two uploads, no prefix: both kept, the later as "x (2).jpg"; the file named so takes "(2) (2)".
  Download(Target(), R"({"file":["0","1","2","3","4","5","6","0"]})");
  EXPECT_EQ(ReadFileText(Target() + "/x.jpg"), Originals::Body(1));
  EXPECT_EQ(ReadFileText(Target() + "/x (2).jpg"), Originals::Body(2));
  EXPECT_EQ(ReadFileText(Target() + "/x (2) (2).jpg"), Originals::Body(7));
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：4个文件;失败：4个；详情查下日志");
  EXPECT_FALSE(Exists(dir_.Sub("evil.jpg")));
  EXPECT_FALSE(Exists("/tmp/evil.jpg"));
  EXPECT_NE(Log().find("同名文件已在本次下载中保存，改存为：" + Target() + "/x (2).jpg"), std::string::npos);
  EXPECT_NE(Log().find("拒绝保存到目标目录之外：../evil.jpg"), std::string::npos);
  // With the prefix the uploads part by name.
  app_->browse.mutilUploadId = true;
  Download(Target() + "/p", R"({"file":["0","1"]})");
  EXPECT_EQ(ReadFileText(Target() + "/p/5_x.jpg"), Originals::Body(1));
  EXPECT_EQ(ReadFileText(Target() + "/p/6_x.jpg"), Originals::Body(2));
}

TEST_F(CacheTest, ASecondRequestIsQueuedAndTheFlagsStayUpUntilTheLastEnds) {
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}});
  originals_.Hold(1);
  engine_->CallHost("fileDownload", {Value::Text(Target() + "/one"), Value::Text(R"({"file":["0"]})")});
  EXPECT_EQ(engine_->CallHost("getDownStatus").AsInteger(), 1);
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1) == 1; }));
  engine_->CallHost("fileDownload", {Value::Text(Target() + "/two"), Value::Text(R"({"file":["1"]})")});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(originals_.Requests(2), 0);  // queued, not side by side
  EXPECT_EQ(app_->download_flags.tempPause.load(), 1);
  originals_.Release();
  // The first batch's summary shows while the second runs; flags stay up until the second has ended.
  ASSERT_TRUE(WaitFor([&] { return Exists(Target() + "/one/a.jpg"); }));
  ASSERT_TRUE(WaitFor([&] { return engine_->CallHost("getDownStatus").AsInteger() == 0; }));
  EXPECT_TRUE(Exists(Target() + "/two/b.jpg"));
  EXPECT_EQ(app_->download_flags.tempPause.load(), 0);
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：1个文件;");
  // A batch of nothing shows its summary at once and clears the flags.
  SetFiles({});
  Download(Target(), "not json");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：0个文件;");
  EXPECT_EQ(app_->download_flags.downloading.load(), 0);
}

TEST_F(CacheTest, TheBatchEndsOnlyOnceThePageHasItsSummary) {
  // The real page carries out element writes later, on its own thread: the batch waits for the page
  // (Flush) after writing its summary, and only then lets getDownStatus turn 0.
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}});
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> at_flush;  // getDownStatus and #downnum at each flush
  engine_->OnFlush([&] {
    const int64_t status = engine_->CallHost("getDownStatus").AsInteger();
    std::lock_guard lock(mu);
    at_flush.emplace_back(status, Content("downnum"));
  });
  Download(Target(), R"({"file":["0","1"]})");
  std::lock_guard lock(mu);
  ASSERT_FALSE(at_flush.empty());
  EXPECT_EQ(at_flush.back(), std::make_pair(int64_t{1}, std::string("全部下载完成，下载成功：2个文件;")));
}

TEST_F(CacheTest, ABatchAndThePrefetchNeverFetchOneFileTwice) {
  SetFiles({{"", "a.jpg", 1001}, {"", "b.jpg", 1002}, {"", "c.jpg", 1003}});
  originals_.Hold(1001);
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1001) == 1; }));
  // The batch asks for the file the walk is fetching, and for the rest.
  engine_->CallHost("fileDownload", {Value::Text(Target()), Value::Text("{}")});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  originals_.Release();
  ASSERT_TRUE(WaitFor([&] { return app_->download_flags.downloading.load() == 0; }));
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  for (int id : {1001, 1002, 1003}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(originals_.Requests(id), 1);
    EXPECT_EQ(ReadFileText(CacheFile(id)), Originals::Body(id));
  }
  EXPECT_EQ(ReadFileText(Target() + "/a.jpg"), Originals::Body(1001));
  EXPECT_EQ(ReadFileText(Target() + "/c.jpg"), Originals::Body(1003));
  // The walk resumed after the batch and found the rest cached.
  EXPECT_EQ(app_->cache.CachedCopyOf(2), CacheFile(1003));
}

TEST_F(CacheTest, AFolderSwappedForALinkWhileTheFileIsFetchedIsNotFollowed) {
  // In a shared target another user replaces "sub" with a link to a folder of the user's own while the
  // original is on its way: the file must land in the folder that was checked, never through the link.
  SetFiles({{"sub/", "a.jpg", 1}, {"sub/", "b.jpg", 2}});
  testkit::TempDir private_dir;
  originals_.Hold(1);
  engine_->CallHost("fileDownload", {Value::Text(Target()), Value::Text(R"({"file":["0","1"]})")});
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1) == 1; }));
  // The batch's fetches run ahead of its copies: the copy opens "sub" while its original is held.
  ASSERT_TRUE(WaitFor([&] { return Exists(Target() + "/sub"); }));
  ASSERT_EQ(::rename((Target() + "/sub").c_str(), (Target() + "/sub.old").c_str()), 0);
  ASSERT_EQ(::symlink(private_dir.path().c_str(), (Target() + "/sub").c_str()), 0);
  originals_.Release();
  ASSERT_TRUE(WaitFor([&] { return app_->download_flags.downloading.load() == 0 && app_->tasks.Running() == 0; }));
  EXPECT_EQ(NamesIn(private_dir.path()), std::vector<std::string>{});
  EXPECT_EQ(ReadFileText(Target() + "/sub.old/a.jpg"), Originals::Body(1));
}

// A JPEG whose APP1 Exif segment carries the DateTimeOriginal `date` and the OffsetTimeOriginal
// `offset`, which is all that a saved copy's date is read from.
std::string JpegTakenAt(const std::string& date, const std::string& offset) {
  auto u16 = [](unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; };
  auto u32 = [&](unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  const std::pair<unsigned, std::string> texts[] = {{0x9003, date + '\0'}, {0x9011, offset + '\0'}};
  const unsigned exif_ifd = 8 + 2 + 12 + 4;
  const unsigned data_at = exif_ifd + 2 + 12 * 2 + 4;
  std::string tiff = std::string("II*\0", 4) + u32(8) + u16(1) + u16(0x8769) + u16(4) + u32(1) + u32(exif_ifd) + u32(0);
  std::string entries, data;
  for (const auto& [tag, text] : texts) {
    entries += u16(tag) + u16(2) + u32(unsigned(text.size())) + u32(data_at + unsigned(data.size()));
    data += text;
  }
  tiff += u16(2) + entries + u32(0) + data;
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  const size_t length = app1.size() + 2;
  return std::string("\xFF\xD8\xFF\xE1", 4) + char(length >> 8) + char(length & 0xFF) + app1 + "\xFF\xD9";
}

std::time_t ModifiedAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

TEST_F(CacheTest, APictureDateIsSetOnTheCopyNeverThroughALink) {
  // "sub" is swapped for a link to a folder of the user's own while the original is on its way, and
  // the other saved name is a link to a file of theirs: the date goes on the copies the batch wrote,
  // and the files the links lead to keep their time.
  const std::time_t taken = 1563060605;  // 2019:07:14 08:30:05 +09:00
  const std::string picture = JpegTakenAt("2019:07:14 08:30:05", "+09:00");
  originals_.Serve(1, picture);
  originals_.Serve(2, picture);
  SetFiles({{"sub/", "a.jpg", 1}, {"", "b.jpg", 2}});
  testkit::TempDir private_dir;
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"a.jpg", "b.jpg"}) {
    ASSERT_TRUE(testkit::WriteFileText(private_dir.Sub(name), "mine"));
    ASSERT_EQ(::utimensat(AT_FDCWD, private_dir.Sub(name).c_str(), old_times, 0), 0);
  }
  ASSERT_TRUE(tool::CheckDir(Target()).ok());
  ASSERT_EQ(::symlink(private_dir.Sub("b.jpg").c_str(), (Target() + "/b.jpg").c_str()), 0);
  originals_.Hold(1);
  engine_->CallHost("fileDownload", {Value::Text(Target()), Value::Text(R"({"file":["0","1"]})")});
  ASSERT_TRUE(WaitFor([&] { return originals_.Requests(1) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Exists(Target() + "/sub"); }));
  ASSERT_EQ(::rename((Target() + "/sub").c_str(), (Target() + "/sub.old").c_str()), 0);
  ASSERT_EQ(::symlink(private_dir.path().c_str(), (Target() + "/sub").c_str()), 0);
  originals_.Release();
  ASSERT_TRUE(WaitFor([&] { return app_->download_flags.downloading.load() == 0 && app_->tasks.Running() == 0; }));
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：2个文件;");
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileText(private_dir.Sub(name)), "mine");
    EXPECT_EQ(ModifiedAt(private_dir.Sub(name)), 1000000000);
  }
  EXPECT_EQ(ReadFileText(Target() + "/sub.old/a.jpg"), picture);
  EXPECT_EQ(ModifiedAt(Target() + "/sub.old/a.jpg"), taken);
  EXPECT_EQ(ReadFileText(Target() + "/b.jpg"), picture);
  EXPECT_EQ(ModifiedAt(Target() + "/b.jpg"), taken);  // lstat: the copy itself, no link any more
}

TEST_F(CacheTest, OpenSaveFolderOpensTheFolderTheBatchUsed) {
  // A target typed with ".." after a folder that does not exist: the batch saves into the folder the
  // cleaned path names, and "打开文件夹" opens that one.
  testing::FakeOpener opener;
  testkit::ScopedEnv path("PATH", opener.Folder());
  SetFiles({{"", "a.jpg", 1}});
  Download(Target() + "/new/../kept/", R"({"file":["0"]})");
  ASSERT_EQ(ReadFileText(Target() + "/kept/a.jpg"), Originals::Body(1));
  EXPECT_FALSE(Exists(Target() + "/new"));
  engine_->CallHost("openSaveFolder");
  // The opener is waited for before the worker ends.
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0 && !opener.Starts().empty(); })) << Log();
  EXPECT_EQ(opener.Starts(), std::vector<std::string>{"absolute " + Target() + "/kept"});
}

TEST_F(CacheTest, NamesHoldingNulOrBadBytesAreSavedUnderOneRule) {
  // Two names that differ only after a NUL: both are kept, under the names the rule gives them.
  SetFiles({{"", std::string("n.png\0one", 9), 1}, {"", std::string("n.png\0two", 9), 2}});
  Download(Target(), R"({"file":["0","1"]})");
  std::vector<std::string> names = NamesIn(Target());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  std::set<std::string> bodies;
  for (const std::string& name : names) bodies.insert(ReadFileText(Target() + "/" + name));
  EXPECT_EQ(bodies, (std::set<std::string>{Originals::Body(1), Originals::Body(2)}));
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：2个文件;");
}

TEST_F(CacheTest, AUserFileNamedLikeAHiddenCopyIsNeverRemoved) {
  // Files of the account named like the copies this client writes, with the id of a process that has
  // ended: saved by one batch, they must survive the next batch into that folder.
  const std::string ended = std::to_string(EndedPid());
  const std::string names[] = {".vostrel-" + ended + "-1.part", ".vostrel-copy.part-" + ended + "-1"};
  SetFiles({{"", names[0], 1}, {"", names[1], 2}, {"", "b.jpg", 3}});
  Download(Target(), R"({"file":["0","1"]})");
  ASSERT_EQ(ReadFileText(Target() + "/" + names[0]), Originals::Body(1));
  ASSERT_EQ(ReadFileText(Target() + "/" + names[1]), Originals::Body(2));
  Download(Target(), R"({"file":["2"]})");
  EXPECT_EQ(ReadFileText(Target() + "/" + names[0]), Originals::Body(1));
  EXPECT_EQ(ReadFileText(Target() + "/" + names[1]), Originals::Body(2));
  EXPECT_EQ(ReadFileText(Target() + "/b.jpg"), Originals::Body(3));
}

// On a disk with room for some of a batch's files (each needs room twice: in the cache and its copy),
// the batch saves as many whole files as fit and fails the rest, whether it fetches one file at a time
// or several ahead of the copies; nothing partial stays in the cache to hold room, and a later batch
// with room saves every file.
TEST_F(CacheTest, ABatchOnANearlyFullDiskSavesTheFilesThatFit) {
  const std::int64_t size = std::int64_t(Originals::Body(1001).size());
  const struct Case {
    const char* transfers;
    double leave;  // free bytes when the batch starts, in files
    int saved;
  } cases[] = {
      {"1", 2.5, 1},
      {"4", 2.5, 1},
      {"4", 4.4, 2},  // room for all four in the cache, but then none for their copies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transfers) + " transfers, room for " + std::to_string(c.leave) + " files");
    SmallDisk disk(dir_.Sub("cache"), "size=3m,mode=0700");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (mounting needs the right to)";
    testkit::ScopedEnv transfers("VOSTREL_BATCH_TRANSFERS", c.transfers);
    SetFiles({{"", "p1.jpg", 1001, 1, 0, "", size},
              {"", "p2.jpg", 1002, 1, 0, "", size},
              {"", "p3.jpg", 1003, 1, 0, "", size},
              {"", "p4.jpg", 1004, 1, 0, "", size}});
    const std::string target = dir_.Sub("cache") + "/target";
    disk.Fill(std::uint64_t(c.leave * double(size)));
    Download("file://" + target, "{}");
    int saved = 0;
    for (int id : {1001, 1002, 1003, 1004}) {
      const std::string name = target + "/p" + std::to_string(id - 1000) + ".jpg";
      if (!Exists(name)) continue;
      ++saved;
      EXPECT_TRUE(ReadFileText(name) == Originals::Body(id)) << name << " is not the whole original";
    }
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：" + std::to_string(c.saved) + "个文件;失败：" +
                                      std::to_string(4 - c.saved) + "个；详情查下日志");
    if (Exists(dir_.Sub("cache/pelicora/files/7"))) {
      for (const std::string& name : NamesIn(dir_.Sub("cache/pelicora/files/7"))) {
        EXPECT_TRUE(name.ends_with(".tmp")) << name << " holds room";
      }
    }
    EXPECT_NE(Log().find("下载到临时目录失败；"), std::string::npos);
    EXPECT_EQ(app_->cache.room.Promised(target), 0u);
    // With room again, the next batch saves every file.
    ASSERT_EQ(::unlink(disk.Filler().c_str()), 0);
    Download("file://" + target, "{}");
    EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：4个文件;") << Log();
    for (int id : {1001, 1002, 1003, 1004}) {
      EXPECT_TRUE(ReadFileText(target + "/p" + std::to_string(id - 1000) + ".jpg") == Originals::Body(id)) << id;
    }
  }
}

// The most original requests a batch has at the server at once: never more than its cap
// (VOSTREL_BATCH_TRANSFERS), and the cap is reached. The first requests are held until the cap is
// reached and a little longer, time for any request beyond it to arrive.
TEST_F(CacheTest, ABatchNeverRunsMoreTransfersThanItsCap) {
  for (const int cap : {1, 3}) {
    SCOPED_TRACE(cap);
    testkit::ScopedEnv transfers("VOSTREL_BATCH_TRANSFERS", std::to_string(cap));
    struct Count {
      std::mutex mu;
      std::condition_variable changed;
      int now = 0;
      int most = 0;
      std::optional<std::chrono::steady_clock::time_point> reached;
    };
    auto count = std::make_shared<Count>();
    std::vector<Stored> stored;
    const int first = 100 + 10 * cap;
    for (int id = first; id < first + 2 * cap + 2; ++id) {
      stored.push_back({"", std::to_string(id) + ".jpg", id});
      originals_.SetScript(id, [count, cap, id](int, const httplib::Request&, httplib::Response& res) {
        {
          std::unique_lock lock(count->mu);
          count->most = std::max(count->most, ++count->now);
          if (count->now >= cap && !count->reached) count->reached = std::chrono::steady_clock::now();
          count->changed.notify_all();
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          for (auto now = std::chrono::steady_clock::now(); now < give_up;
               now = std::chrono::steady_clock::now()) {
            if (!count->reached) {
              count->changed.wait_until(lock, give_up);
              continue;
            }
            const auto open = *count->reached + std::chrono::milliseconds(200);
            if (now >= open) break;
            count->changed.wait_until(lock, open);
          }
          --count->now;
        }
        count->changed.notify_all();
        res.set_content(Originals::Body(id), "image/jpeg");
      });
    }
    SetFiles(stored);
    Download("file://" + Target() + "/" + std::to_string(cap), "{}");
    EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：" + std::to_string(stored.size()) + "个文件;");
    std::lock_guard lock(count->mu);
    EXPECT_EQ(count->most, cap);
  }
}

// A file whose server asks to come back in 300 s: the cancel, and the window's closing, end the
// batch's wait at once; the next file never starts.
void LongRetryAfterWaitEnds(CacheTest& test, Originals& originals, App& app, FakeEngine& engine, bool close) {
  testkit::ScopedEnv one("VOSTREL_BATCH_TRANSFERS", "1");
  originals.SetScript(90, [](int, const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "300");
  });
  test.SetFiles({{"", "slow.jpg", 90}, {"", "next.jpg", 91}});
  engine.CallHost("fileDownload", {Value::Text(test.Target()), Value::Text("{}")});
  ASSERT_TRUE(WaitFor([&] { return test.Log().find("retry 1 of 4 in 300.0 s") != std::string::npos; }));
  const auto asked = std::chrono::steady_clock::now();
  if (close) {
    EXPECT_TRUE(app.tasks.Shutdown(std::chrono::seconds(30)));
  } else {
    engine.CallHost("cancelDownload");
    EXPECT_TRUE(
        WaitFor([&] { return app.download_flags.downloading.load() == 0 && app.tasks.Running() == 0; },
                std::chrono::seconds(30)));
    EXPECT_EQ(test.Content("downnum"), "下载已取消，下载成功：0个文件;未下载：2个");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(originals.Requests(90), 1);
  EXPECT_EQ(originals.Requests(91), 0);
}

TEST_F(CacheTest, CancelEndsALongRetryAfterWaitAtOnce) {
  LongRetryAfterWaitEnds(*this, originals_, *app_, *engine_, false);
}

TEST_F(CacheTest, ClosingEndsALongRetryAfterWaitAtOnce) {
  LongRetryAfterWaitEnds(*this, originals_, *app_, *engine_, true);
}

// The strip's bytes count a file while it arrives: with half of a file in, held there by the server,
// the batch's progress shows bytes done above 0 and below the total, before the file is whole.
TEST_F(CacheTest, TheStripCountsTheBytesOfAFileInFlight) {
  constexpr size_t kSize = 200000;
  auto body = std::make_shared<const std::string>(kSize, 'p');
  auto release = std::make_shared<std::atomic<bool>>(false);
  originals_.SetScript(51, [body, release](int, const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [body, release](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= kSize / 2 && !release->load()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return true;  // asked again: the rest waits for the test
                               }
                               const size_t until = release->load() ? kSize : kSize / 2;
                               return sink.write(body->data() + offset, until - offset);
                             });
  });
  SetFiles({{"", "slow.bin", 51, 3, 0, "", std::int64_t(kSize)}});
  engine_->CallHost("fileDownload", {Value::Text("file://" + Target()), Value::Text(R"({"file":["0"]})")});
  std::int64_t done = -1;
  const bool moved = WaitFor([&] {
    const nlohmann::json progress =
        nlohmann::json::parse(Attribute("down-info", "data-progress"), nullptr, false);
    if (!progress.is_object() || progress.value("state", "") != "running") return false;
    done = progress.value("done", std::int64_t(-1));
    return done > 0;
  });
  release->store(true);
  EXPECT_TRUE(moved) << Attribute("down-info", "data-progress");
  EXPECT_GE(done, std::int64_t(kSize / 2) - 100000);  // what had arrived of the held half, at least a piece
  EXPECT_LE(done, std::int64_t(kSize / 2));
  EXPECT_TRUE(
      WaitFor([&] { return app_->download_flags.downloading.load() == 0 && app_->tasks.Running() == 0; }));
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：1个文件;");
  EXPECT_EQ(nlohmann::json::parse(Attribute("down-info", "data-progress")).value("done", 0), int(kSize));
}

// A file whose fetch failed for a passing cause (its connection broke every time) is tried once more
// at the end of the batch, before the summary; a file the service refuses (404) is not.
TEST_F(CacheTest, ABatchTriesItsFailedFilesOnceMoreAtItsEnd) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  originals_.SetScript(52, [](int n, const httplib::Request&, httplib::Response& res) {
    if (n >= 5) {
      res.set_content("whole at last", "application/octet-stream");
      return;
    }
    // 13 bytes announced, 4 sent, then the connection closes: no try gets further than the first.
    res.set_content_provider(13, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 4) return false;
                               return sink.write("whol", 4 - offset);
                             });
  });
  originals_.Fail(53);
  SetFiles({{"", "flaky.bin", 52, 3, 0, "", 13}, {"", "gone.bin", 53, 3}});
  Download("file://" + Target(), R"({"file":["0","1"]})");
  EXPECT_EQ(ReadFileText(Target() + "/flaky.bin"), "whole at last");
  EXPECT_EQ(originals_.Requests(52), 6);
  EXPECT_EQ(originals_.Requests(53), 1);
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：1个文件;失败：1个；详情查下日志");
  EXPECT_NE(Log().find("再次下载失败的文件：flaky.bin"), std::string::npos);
}

// What tells a rewritten file from one left alone: a rename gives another inode, any write or rename
// a new change time.
struct Stamp {
  ino_t inode = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, std::int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec,
          std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::map<std::string, Stamp> StampsBelow(const std::string& folder) {
  std::map<std::string, Stamp> stamps;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) stamps[entry.path().string()] = StampOf(entry.path().string());
  }
  return stamps;
}

// A batch's later runs into one target: what is current is skipped, what changed is written.
class IncrementalTest : public CacheTest {
 public:
  // The batch's progress as the page reads it.
  nlohmann::json Progress() const {
    return nlohmann::json::parse(Attribute("down-info", "data-progress"), nullptr, false);
  }
  // Forgets the cached copies: a file the batch would copy again must be fetched again.
  void EmptyCache() {
    std::filesystem::remove_all(dir_.Sub("cache/pelicora/files/7"));
  }
  int AllRequests(std::initializer_list<int> ids) {
    int sum = 0;
    for (int id : ids) sum += originals_.Requests(id);
    return sum;
  }
};

TEST_F(IncrementalTest, ASecondBatchRewritesNothingAndFetchesNothing) {
  const std::string picture = JpegTakenAt("2019:07:14 08:30:05", "+09:00");
  originals_.Serve(2, picture);
  SetFiles({{"", "a.jpg", 1}, {"sub/", "b.jpg", 2}, {"sub/deeper/", "c.jpg", 3}});
  Download(Target(), "{}");
  ASSERT_EQ(Content("downnum"), "全部下载完成，下载成功：3个文件;");
  EXPECT_EQ(Progress()["current"], 0);
  const std::map<std::string, Stamp> first = StampsBelow(Target());
  ASSERT_EQ(first.size(), 3u);
  EmptyCache();
  Download(Target(), "{}");
  EXPECT_EQ(StampsBelow(Target()), first);
  EXPECT_EQ(AllRequests({1, 2, 3}), 3);  // none fetched again
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：3个文件;");
  const nlohmann::json progress = Progress();
  EXPECT_EQ(progress["state"], "done");
  EXPECT_EQ(progress["saved"], 3);
  EXPECT_EQ(progress["current"], 3);
  EXPECT_EQ(progress["kept"], 0);
  EXPECT_NE(Log().find("已是最新，不再保存：3 of 3 files"), std::string::npos);
  // The records lie with the client's state, not in the user's folder, and hold the time the picture
  // was given (the copy's time as it is once dated), not the time of the copy.
  EXPECT_EQ(NamesIn(Target()), (std::vector<std::string>{"a.jpg", "sub"}));
  EXPECT_EQ(NamesIn(Target() + "/sub"), (std::vector<std::string>{"b.jpg", "deeper"}));
  struct stat folder {};
  ASSERT_EQ(::stat((Target() + "/sub").c_str(), &folder), 0);
  const SavedFolder records = SavedFolder::Load(SavedRecordsDir(), Target() + "/sub", folder);
  ASSERT_NE(records.Find("b.jpg"), nullptr);
  EXPECT_EQ(records.Find("b.jpg")->mtime_ns, std::int64_t{1563060605} * 1000000000);
  EXPECT_EQ(first.at(Target() + "/sub/b.jpg").mtime_ns, std::int64_t{1563060605} * 1000000000);
  EXPECT_TRUE(SavedRecordsDir().starts_with(dir_.Sub("cache") + "/pelicora/"));
}

TEST_F(IncrementalTest, APictureOfManyReadsIsDatedAndRecordedAsItsBytes) {
  // The date and the record's digest come from one read of the bytes copied: pictures of one piece and
  // of several (the date in the first, the digest over all) are dated, recorded as their bytes, and
  // found current next time.
  const std::string small = JpegTakenAt("2019:07:14 08:30:05", "+09:00");
  std::string large = small;
  for (size_t i = 0; large.size() < 700 * 1024; ++i) large += char((i * 131) >> 3);
  originals_.Serve(1, small);
  originals_.Serve(2, large);
  SetFiles({{"", "small.jpg", 1}, {"", "large.jpg", 2}});
  Download(Target(), "{}");
  ASSERT_EQ(Content("downnum"), "全部下载完成，下载成功：2个文件;");
  struct stat folder {};
  ASSERT_EQ(::stat(Target().c_str(), &folder), 0);
  const SavedFolder records = SavedFolder::Load(SavedRecordsDir(), Target(), folder);
  for (const auto& [name, body] : {std::pair{"small.jpg", small}, std::pair{"large.jpg", large}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileText(Target() + "/" + name), body);
    EXPECT_EQ(ModifiedAt(Target() + "/" + name), 1563060605);
    tool::Fd saved(::open((Target() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    const tool::Result<std::string> digest = DigestOfOpenFile(saved.get(), name);
    ASSERT_TRUE(digest.ok());
    ASSERT_NE(records.Find(name), nullptr);
    EXPECT_EQ(records.Find(name)->digest, digest.value);
    EXPECT_EQ(records.Find(name)->mtime_ns, std::int64_t{1563060605} * 1000000000);
  }
  EmptyCache();
  Download(Target(), "{}");
  EXPECT_EQ(Progress()["current"], 2);
  EXPECT_EQ(AllRequests({1, 2}), 2);
}

TEST_F(IncrementalTest, ACloudChangeIsWrittenAgainAndAUserEditIsKeptWithTheNewVersionBeside) {
  SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}, {"", "c.jpg", 3}, {"", "d.jpg", 4}, {"", "gone.jpg", 5}});
  Download(Target(), "{}");
  ASSERT_EQ(Content("downnum"), "全部下载完成，下载成功：5个文件;");
  // The user edits b.jpg and only touches d.jpg (its bytes stay); a.jpg is uploaded anew (another
  // id and size under the same name); gone.jpg leaves the cloud.
  ASSERT_TRUE(testkit::WriteFileText(Target() + "/b.jpg", "my own edit"));
  const timespec touched[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Target() + "/d.jpg").c_str(), touched, 0), 0);
  const std::map<std::string, Stamp> before = StampsBelow(Target());
  SetFiles({{"", "a.jpg", 1011}, {"", "b.jpg", 2}, {"", "c.jpg", 3}, {"", "d.jpg", 4}});
  EmptyCache();
  Download(Target(), "{}");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：4个文件;");
  EXPECT_EQ(ReadFileText(Target() + "/a.jpg"), Originals::Body(1011));
  EXPECT_NE(StampOf(Target() + "/a.jpg"), before.at(Target() + "/a.jpg"));
  EXPECT_EQ(ReadFileText(Target() + "/b.jpg"), "my own edit");
  EXPECT_EQ(StampOf(Target() + "/b.jpg"), before.at(Target() + "/b.jpg"));
  EXPECT_EQ(ReadFileText(Target() + "/b (2).jpg"), Originals::Body(2));
  for (const char* name : {"c.jpg", "d.jpg", "gone.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StampOf(Target() + "/" + name), before.at(Target() + "/" + name));
  }
  EXPECT_EQ(ReadFileText(Target() + "/gone.jpg"), Originals::Body(5));  // never removed
  EXPECT_EQ(AllRequests({3, 4}), 2);  // the current ones were not fetched again
  nlohmann::json progress = Progress();
  EXPECT_EQ(progress["current"], 2);
  EXPECT_EQ(progress["kept"], 1);
  EXPECT_NE(Log().find("新版本另存为：" + Target() + "/b (2).jpg"), std::string::npos);
  // Once more: everything is current, the version beside the user's edit included.
  const std::map<std::string, Stamp> second = StampsBelow(Target());
  EmptyCache();
  Download(Target(), "{}");
  EXPECT_EQ(StampsBelow(Target()), second);
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：4个文件;");
  progress = Progress();
  EXPECT_EQ(progress["current"], 4);
  EXPECT_EQ(progress["kept"], 0);
  EXPECT_EQ(AllRequests({1011, 2, 3, 4}), 5);  // b.jpg twice: once more for the version beside
}

TEST_F(IncrementalTest, WithoutARecordSavedFilesAreComparedByContentAndNeverOverwritten) {
  SetFiles({{"", "same.jpg", 1}, {"", "other.jpg", 2}, {"", "new.jpg", 3}});
  // Files already there that no record describes: one holds the original's bytes, one differs in a
  // byte at the same length.
  ASSERT_TRUE(tool::CheckDir(Target()).ok());
  ASSERT_TRUE(testkit::WriteFileText(Target() + "/same.jpg", Originals::Body(1)));
  std::string changed = Originals::Body(2);
  changed.back() = 'X';
  ASSERT_TRUE(testkit::WriteFileText(Target() + "/other.jpg", changed));
  const std::map<std::string, Stamp> before = StampsBelow(Target());
  Download(Target(), "{}");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：3个文件;");
  EXPECT_EQ(StampOf(Target() + "/same.jpg"), before.at(Target() + "/same.jpg"));
  EXPECT_EQ(StampOf(Target() + "/other.jpg"), before.at(Target() + "/other.jpg"));
  EXPECT_EQ(ReadFileText(Target() + "/other.jpg"), changed);
  EXPECT_EQ(ReadFileText(Target() + "/other (2).jpg"), Originals::Body(2));
  EXPECT_EQ(ReadFileText(Target() + "/new.jpg"), Originals::Body(3));
  nlohmann::json progress = Progress();
  EXPECT_EQ(progress["current"], 1);
  EXPECT_EQ(progress["kept"], 1);
  // The records lost (the cache folder cleared): everything is compared by content again, and the
  // copy beside the user's file is found, not made a third time.
  const std::map<std::string, Stamp> second = StampsBelow(Target());
  std::filesystem::remove_all(SavedRecordsDir());
  Download(Target(), "{}");
  EXPECT_EQ(StampsBelow(Target()), second);
  EXPECT_EQ(NamesIn(Target()), (std::vector<std::string>{"new.jpg", "other (2).jpg", "other.jpg", "same.jpg"}));
  progress = Progress();
  EXPECT_EQ(progress["current"], 3);
  EXPECT_EQ(progress["kept"], 0);
}

}  // namespace
}  // namespace client
