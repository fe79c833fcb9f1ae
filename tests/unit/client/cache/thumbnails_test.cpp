// The page's pictures from the network: thumbnails fetched by the client, kept on disk within a bound,
// least recently used out first, and the login's QR image; all reached through the page's local URLs.
#include "client/cache/thumbnails.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "cache_fixture.h"
#include "client/desktop/loader.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::FakeEngine;

void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ThumbCacheTest, TheLeastRecentlyUsedGoFirstAlsoInTheNextRun) {
  testkit::TempDir dir;
  testkit::ScopedEnv cache_home{"XDG_CACHE_HOME", dir.path()};
  const std::string folder = dir.Sub("thumbs");
  {
    ThumbCache cache(folder, 30);
    for (const char* name : {"7-1", "7-2", "7-3"}) ASSERT_TRUE(cache.Store(name, std::string(10, name[2])).ok());
    EXPECT_EQ(cache.HeldBytes(), 30u);
    ASSERT_TRUE(cache.Read("7-1").has_value());  // 7-2 is now the least recently used
    ASSERT_TRUE(cache.Store("7-4", std::string(10, '4')).ok());
    EXPECT_FALSE(cache.Read("7-2").has_value());
    EXPECT_FALSE(std::filesystem::exists(folder + "/7-2"));
    EXPECT_EQ(cache.Read("7-1"), std::string(10, '1'));
    EXPECT_EQ(cache.HeldBytes(), 30u);
    // Larger than the whole bound: not kept, nothing else removed for it.
    EXPECT_FALSE(cache.Store("7-5", std::string(31, '5')).ok());
    EXPECT_EQ(cache.HeldBytes(), 30u);
  }
  // The next run takes the order of use from the files' times: 7-4 used last, 7-3 first.
  SetModified(folder + "/7-3", 1000);
  SetModified(folder + "/7-1", 2000);
  SetModified(folder + "/7-4", 3000);
  ASSERT_TRUE(testkit::WriteFileText(folder + "/7-9.part", "left by an ended run"));
  ThumbCache next(folder, 30);
  EXPECT_EQ(next.HeldBytes(), 30u);
  EXPECT_FALSE(std::filesystem::exists(folder + "/7-9.part"));
  ASSERT_TRUE(next.Store("7-6", std::string(10, '6')).ok());
  EXPECT_FALSE(std::filesystem::exists(folder + "/7-3"));
  for (const char* kept : {"7-1", "7-4", "7-6"}) EXPECT_TRUE(next.Read(kept).has_value()) << kept;
}

TEST(ThumbNameTest, TheRecordsIdentityNeverItsUrl) {
  FileData file;
  file.FileId = 42;
  file.SetThumbUrl("https://t.example/42?sig=abc&expires=1");
  FileData other_link = file;
  other_link.SetThumbUrl("https://t.example/42?sig=def&expires=2");
  EXPECT_EQ(ThumbName(7, file, false), "7-42");
  EXPECT_EQ(ThumbName(7, other_link, false), "7-42");
  FileData twin = file;
  twin.SetFileName("twin.jpg");
  const std::string shared = ThumbName(7, file, true);
  EXPECT_TRUE(shared.starts_with("7-42-")) << shared;
  EXPECT_NE(shared, ThumbName(7, twin, true));
  EXPECT_TRUE(IsThumbName(shared));
  file.FileId = 0;
  EXPECT_EQ(ThumbName(7, file, false), "");
  for (const char* bad : {"", "../7-1", "7-1/x", "7-1?x", "7-A"}) EXPECT_FALSE(IsThumbName(bad)) << bad;
}

// Thumbnails of a loopback service reached by the page's local URLs through the loader.
class PageImagesTest : public CacheTest {
 public:
  PageImagesTest() {
    server_.http().Get(R"(/thumb/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int id = std::stoi(req.matches[1]);
      int hit = 0;
      {
        std::lock_guard lock(hits_mu_);
        hit = ++hits_[id];
      }
      if (id == 4) return void(res.status = 404);
      if (id == 3 && hit == 1) return void(res.status = 503);  // a passing failure: tried again
      res.set_content("thumb " + std::to_string(id), "image/png");
    });
    server_.http().Get("/index/tools/qrcode", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(hits_mu_);
        ++hits_[0];
      }
      res.set_content("qr " + req.get_param_value("data"), "image/png");
    });
    EXPECT_TRUE(server_.Start().ok());
    SetFiles({{"", "a.jpg", 1}, {"", "b.jpg", 2}, {"", "c.jpg", 3}, {"", "d.jpg", 4}});
    std::vector<FileData> list = *FullFileList(app_->browse);
    for (FileData& file : list) file.SetThumbUrl(server_.Url("/thumb/" + std::to_string(file.FileId)));
    {
      tool::MutexLock lock(&app_->browse.mu);
      app_->browse.allFileList = std::make_shared<const std::vector<FileData>>(std::move(list));
    }
    engine_->SetLoadDataHandler([this](std::unique_ptr<Request> request) {
      return customOnLoadData(app_->local_scope, app_->local_reads, app_->tasks, std::move(request),
                              &app_->images);
    });
  }
  int Hits(int id) {
    std::lock_guard lock(hits_mu_);
    return hits_[id];
  }
  FakeEngine::Offered Offer(const std::string& url) {
    return engine_->OfferRequest(url, Request::Type::kGet, Request::DataType::kImage);
  }

  testkit::ScopedEnv retry_{"VOSTREL_RETRY_BASE_MS", "1"};
  testkit::LoopbackServer server_;
  std::mutex hits_mu_;
  std::map<int, int> hits_;
};

TEST_F(PageImagesTest, ThumbnailsAreFetchedOnceThenServedFromTheDisk) {
  struct Case {
    int id;
    int status;
    std::string bytes;
    int requests;  // at the service, after the first ask
  };
  const Case cases[] = {
      {1, 200, "thumb 1", 1},
      {2, 200, "thumb 2", 1},
      {3, 200, "thumb 3", 2},  // 503 first, then the retry
      {4, 502, "", 1},         // a refusal: the page shows the tile's fall-back
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.id) + " round " + std::to_string(round));
      const std::string url = std::string(kThumbUrlPrefix) + "7-" + std::to_string(c.id);
      FakeEngine::Offered offered = Offer(url);
      EXPECT_TRUE(offered.taken);
      EXPECT_EQ(offered.answer->WaitForStatus(), c.status);
      EXPECT_EQ(offered.answer->Bytes(), c.bytes);
      // The second round asks the service for nothing it answered with a picture.
      EXPECT_EQ(Hits(c.id), c.status == 200 ? c.requests : c.requests * (round + 1));
    }
  }
  EXPECT_EQ(app_->images.thumbs().HeldBytes(), 21u);
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("cache") + "/pelicora/thumbs/7-1"));
  EXPECT_NE(Log().find("图片下载重试："), std::string::npos) << Log();
  EXPECT_NE(Log().find("图片下载失败：thumbnail 7-4"), std::string::npos) << Log();
}

TEST_F(PageImagesTest, NamesOfNoRecordAndTheQrImage) {
  testkit::ScopedEnv cloud{"VOSTREL_CLOUD_URL", server_.Url()};
  struct Case {
    std::string url;
    int status;
    std::string bytes;
  };
  const Case cases[] = {
      {std::string(kThumbUrlPrefix) + "7-99", 404, ""},     // no such record in the list
      {std::string(kThumbUrlPrefix) + "8-1", 404, ""},      // another customer's
      {std::string(kThumbUrlPrefix) + "../7/1.tmp", 404, ""},
      {"file://cloud/index/tools/qrcode?data=https%3A%2F%2Fs%2Fk", 200, "qr https://s/k"},
      {"file://cloud/index/pc/getLoginQrcode", 404, ""},  // only the QR image: read as a local file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeEngine::Offered offered = Offer(c.url);
    EXPECT_TRUE(offered.taken);
    EXPECT_EQ(offered.answer->WaitForStatus(), c.status);
    EXPECT_EQ(offered.answer->Bytes(), c.bytes);
  }
  EXPECT_EQ(Hits(0), 1);
  EXPECT_EQ(Hits(1), 0);
}

TEST_F(PageImagesTest, TheTilesAndThePreviewNameTheLocalUrl) {
  EXPECT_EQ(app_->images.ThumbUrl(*FileRecord(app_->browse, 0)), "file://thumb/7-1");
  // Records that share an id keep apart: each name carries its own digest.
  std::vector<FileData> list = *FullFileList(app_->browse);
  list[1].FileId = 1;
  {
    tool::MutexLock lock(&app_->browse.mu);
    app_->browse.allFileList = std::make_shared<const std::vector<FileData>>(list);
  }
  const std::string first = app_->images.ThumbUrl(list[0]);
  const std::string second = app_->images.ThumbUrl(list[1]);
  EXPECT_TRUE(first.starts_with("file://thumb/7-1-")) << first;
  EXPECT_NE(first, second);
  FakeEngine::Offered offered = Offer(second);
  EXPECT_EQ(offered.answer->WaitForStatus(), 200);
  EXPECT_EQ(offered.answer->Bytes(), "thumb 2");  // the second record's own thumbnail
}

}  // namespace
}  // namespace client
