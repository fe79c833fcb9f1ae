// The fetch of an original into the cache, from loopback servers that cut, stall, fail, redirect to web
// pages and change versions: nothing cut short or foreign is kept, partial files are continued only when
// safe, failures make a bounded number of requests, and expired links are refreshed by record.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/cache/cache_download.h"
#include "client/cache/fetch_original.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::CloseDelimited;
using testing::Exists;
using testing::NamesIn;
using testing::Originals;
using testing::Stored;
using testing::WaitFor;
using testkit::ReadFileText;

// A proxy's or portal's error page answered with success never stands for a picture or a video in the
// cache; a stored file that is not one may be a web page.
TEST_F(CacheTest, AnErrorPageIsNoPictureOrVideo) {
  const struct Case {
    int id;
    int type;
    const char* body;
    bool cached;
  } cases[] = {
      {1, 1, "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", false},
      {2, 1, "\xEF\xBB\xBF \r\n\t<HTML><head><title>Login</title></head></HTML>", false},
      {3, 2, "<html>", false},
      {4, 3, "<!doctype html><p>a page the customer stored</p>", true},
      {5, 1, "\x89PNG\r\n\x1a\n<html>", true},
      {6, 1, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
  };
  std::vector<Stored> files;
  for (const Case& c : cases) {
    files.push_back({"", "f" + std::to_string(c.id), c.id, c.type});
    originals_.Serve(c.id, c.body);
  }
  SetFiles(files);
  app_->browse.readyToDown = 1;
  app_->tasks.Start("prefetch", [this](std::stop_token stop) { downloadToTemp(app_->ForPrefetch(), stop); });
  ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Exists(CacheFile(c.id)), c.cached);
    EXPECT_FALSE(Exists(CacheFile(c.id) + ".t"));
    if (c.cached) {
      EXPECT_EQ(ReadFileText(CacheFile(c.id)), c.body);
    }
  }
  EXPECT_NE(Log().find("文件下载失败：download failed: an HTML page came instead of the picture or video"),
            std::string::npos);
}

// Nothing cut short or foreign carries a final name: a body ended by a closing connection without an
// announced length, an empty body, records sharing an id (each keeps its own bytes) and ids that are
// no positive number.
TEST_F(CacheTest, NothingCutShortOrForeignIsKeptOrSaved) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "5");
  CloseDelimited cut(std::string(280, 'x'));
  originals_.Serve(2, "");
  originals_.Serve(3, "the first file with id 3");
  originals_.Serve(30, "the second file with id 3");
  SetFiles({{"", "cut.png", 1, 1, 0, cut.Url()},
            {"", "empty.png", 2},
            {"", "same-id-a.png", 3},
            {"", "same-id-b.png", 3, 1, 0, originals_.Url(30)},
            {"", "text-id.png", 0}});
  Download("file://" + Target(), R"({"Dir":[],"File":[]})");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：2个文件;失败：3个；详情查下日志");
  EXPECT_FALSE(Exists(Target() + "/cut.png"));
  EXPECT_FALSE(Exists(Target() + "/empty.png"));
  EXPECT_FALSE(Exists(Target() + "/text-id.png"));
  EXPECT_EQ(ReadFileText(Target() + "/same-id-a.png"), "the first file with id 3");
  EXPECT_EQ(ReadFileText(Target() + "/same-id-b.png"), "the second file with id 3");
  // Nothing under "1.tmp", "2.tmp", "0.tmp" or the shared "3.tmp".
  for (int id : {0, 1, 2, 3}) EXPECT_FALSE(Exists(CacheFile(id))) << id;
  const std::string log = Log();
  EXPECT_NE(log.find("announced no length and ended when the connection closed"), std::string::npos);
  EXPECT_NE(log.find("the answer had no body"), std::string::npos);
  EXPECT_NE(log.find("the file's id is not a positive number: text-id.png"), std::string::npos);
}

// A fetch that broke off half-way keeps its bytes and asks for the rest; the cached and saved copies
// are the original's bytes.
TEST_F(CacheTest, ABrokenFetchContinuesWithARangeRequest) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "5");
  SetFiles({{"", "big.jpg", 1001}});
  originals_.DropOnce(1001);
  Download("file://" + Target(), R"({"Dir":[],"File":[]})");
  EXPECT_EQ(Content("downnum"), "全部下载完成，下载成功：1个文件;");
  EXPECT_EQ(ReadFileText(CacheFile(1001)), Originals::Body(1001));
  EXPECT_EQ(ReadFileText(Target() + "/big.jpg"), Originals::Body(1001));
  const std::string half = std::to_string(Originals::Body(1001).size() / 2);
  EXPECT_EQ(originals_.Ranges(1001), (std::vector<std::string>{"", "bytes=" + half + "-"}));
  EXPECT_FALSE(Exists(CacheFile(1001) + ".t"));
  EXPECT_FALSE(Exists(CacheFile(1001) + ".t.head"));
  EXPECT_NE(Log().find("下载重试："), std::string::npos);
}

// A partial file that an ended run left is continued when its head says what it is, and fetched anew
// when the server's answer does not continue it.
TEST_F(CacheTest, APartialFileOfAnEndedRunIsTakenOver) {
  const std::string body = Originals::Body(1002);
  const struct Case {
    const char* what;
    std::string head;
    std::vector<std::string> ranges;  // of the requests this fetch made
  } cases[] = {
      {"continued", "total " + std::to_string(body.size()) + "\nvalidator \"v1\"\n", {"bytes=1000-"}},
      {"the answer's total differs: fetched whole",
       "total " + std::to_string(body.size() + 1) + "\nvalidator \"v1\"\n", {"bytes=1000-", ""}},
      {"a head shorter than the partial: fetched whole", "total 5\nvalidator \"v1\"\n", {""}},
      {"no head: fetched whole", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string partial = CacheFile(1002) + ".t";
    ::unlink(CacheFile(1002).c_str());
    ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
    ASSERT_TRUE(testkit::WriteFileText(partial, body.substr(0, 1000)));
    if (!c.head.empty()) {
      ASSERT_TRUE(testkit::WriteFileText(partial + ".head", c.head));
    } else {
      ::unlink((partial + ".head").c_str());
    }
    SetFiles({{"", "v.mp4", 1002, 2}});
    const size_t before = originals_.Ranges(1002).size();
    tool::Result<std::string> cached = downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, 0));
    ASSERT_TRUE(cached.ok()) << cached.status.text();
    EXPECT_EQ(ReadFileText(CacheFile(1002)), body);
    const std::vector<std::string> ranges = originals_.Ranges(1002);
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + std::ptrdiff_t(before), ranges.end()), c.ranges);
    EXPECT_FALSE(Exists(partial + ".head"));
    EXPECT_FALSE(Exists(partial));
  }
}

// A body of `length` bytes announced, of which `sent` come before the connection closes.
void CutAnswer(httplib::Response& res, std::string body, size_t length, size_t sent) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(
      length, "application/octet-stream", [shared, sent](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= sent) return false;
        return sink.write(shared->data() + offset, std::min(sent, shared->size()) - offset);
      });
}

// Records that share a FileId (two uploads of one file), the first one's link expired: after the
// refresh each keeps its own bytes, and a record the new list holds renamed is another record, whose
// bytes never go under the old name.
void RefreshOfRecordsSharingAnId(CacheTest& test, Originals& originals, App& app, bool renamed) {
  testkit::ScopedEnv one("VOSTREL_BATCH_TRANSFERS", "1");  // the first record's refresh comes first
  app.cache.links.min_interval = std::chrono::milliseconds(1);
  originals.Serve(30, "the second file with id 3");
  originals.SetScript(3, [](int n, const httplib::Request&, httplib::Response& res) {
    if (n == 0) {
      res.status = 403;  // the signed link expired
      return;
    }
    res.set_content("the first file with id 3", "application/octet-stream");
  });
  const std::vector<Stored> stored = {{"", "a.png", 3, 1, 1}, {"", "b.png", 3, 1, 2, originals.Url(30)}};
  test.SetFiles(stored);
  std::vector<FileData> fresh = *FullFileList(app.browse);
  if (renamed) fresh[0].SetFileName("a2.png");
  originals.SetList(fresh);
  test.Download("file://" + test.Target(), "{}");
  EXPECT_EQ(originals.ListCalls(), 1);
  EXPECT_EQ(ReadFileText(test.Target() + "/b.png"), "the second file with id 3");
  if (renamed) {
    EXPECT_FALSE(Exists(test.Target() + "/a.png"));
    EXPECT_EQ(test.Content("downnum"), "全部下载完成，下载成功：1个文件;失败：1个；详情查下日志");
    EXPECT_NE(test.Log().find("the file is no longer in the file list"), std::string::npos);
  } else {
    EXPECT_EQ(ReadFileText(test.Target() + "/a.png"), "the first file with id 3");
    EXPECT_EQ(test.Content("downnum"), "全部下载完成，下载成功：2个文件;");
  }
}

TEST_F(CacheTest, RecordsSharingAnIdKeepTheirOwnBytesAfterALinkRefresh) {
  RefreshOfRecordsSharingAnId(*this, originals_, *app_, false);
}

TEST_F(CacheTest, ARecordRenamedInTheFreshListIsAnotherRecord) {
  RefreshOfRecordsSharingAnId(*this, originals_, *app_, true);
}

// A fetch cut at 500 of 1,000 bytes is continued only when its first answer gave a strong ETag, the
// request carries it (If-Range) and the 206 gives the same one back; a server or proxy that ignores
// If-Range and sends the rest of a new version, or a partial without a strong validator, ends with
// the whole file fetched anew, never two versions spliced.
TEST_F(CacheTest, AResumeNeedsTheSameStrongValidator) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "5");
  const std::string v1(1000, '1');
  const std::string v2(1000, '2');
  const struct Case {
    const char* what;
    const char* first_header;  // of the cut first answer: a validator, or "" for none
    const char* first_value;
    bool changed;            // the resource is v2 after the cut
    const char* later_etag;  // of the later answers ("" for none)
    std::vector<std::string> ranges;
    std::vector<std::string> if_ranges;
  } cases[] = {
      {"same version: continued", "ETag", "\"v1\"", false, "\"v1\"", {"", "bytes=500-"}, {"", "\"v1\""}},
      {"new version, If-Range ignored: whole",
       "ETag",
       "\"v1\"",
       true,
       "\"v2\"",
       {"", "bytes=500-", ""},
       {"", "\"v1\"", ""}},
      {"a 206 without ETag: whole", "ETag", "\"v1\"", true, "", {"", "bytes=500-", ""}, {"", "\"v1\"", ""}},
      {"a weak ETag: never continued", "ETag", "W/\"v1\"", true, "W/\"v2\"", {"", ""}, {"", ""}},
      {"Last-Modified only: never continued",
       "Last-Modified",
       "Wed, 21 Oct 2015 07:28:00 GMT",
       true,
       "",
       {"", ""},
       {"", ""}},
      {"no validator: never continued", "", "", true, "", {"", ""}, {"", ""}},
  };
  std::vector<Stored> stored;
  int id = 60;
  for (const Case& c : cases) {
    stored.push_back({"", std::to_string(id) + ".jpg", id, 1, 0, "", 1000});
    originals_.SetScript(id, [&c, &v1, &v2](int n, const httplib::Request&, httplib::Response& res) {
      if (n == 0) {
        if (c.first_header[0] != '\0') res.set_header(c.first_header, c.first_value);
        CutAnswer(res, v1, 1000, 500);
        return;
      }
      if (c.later_etag[0] != '\0') res.set_header("ETag", c.later_etag);
      res.set_content(c.changed ? v2 : v1, "application/octet-stream");  // a 206 of it when asked for a range
    });
    ++id;
  }
  SetFiles(stored);
  id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tool::Result<std::string> cached =
        downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, id - 60));
    ASSERT_TRUE(cached.ok()) << cached.status.text();
    EXPECT_TRUE(ReadFileText(CacheFile(id)) == (c.changed ? v2 : v1)) << "two versions spliced";
    EXPECT_EQ(originals_.Ranges(id), c.ranges);
    EXPECT_EQ(originals_.IfRanges(id), c.if_ranges);
    ++id;
  }
}

// A file that fails for good makes exactly 5 requests (the first and 4 retries): an answer the server
// keeps failing, and a body that is empty, cut short or of another length than the list's size
// (however long the answer says it is), which are tried again like any other transient failure.
// Nothing is kept under the final name.
TEST_F(CacheTest, AFileFailingForGoodMakesFiveRequests) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  const struct Case {
    const char* what;
    std::function<void(httplib::Response&)> answer;
    const char* reason;
  } cases[] = {
      {"503 every time", [](httplib::Response& res) { res.status = 503; }, "HTTP status 503"},
      {"an empty 200", [](httplib::Response& res) { res.set_content("", "image/jpeg"); }, "40000"},
      {"cut short", [](httplib::Response& res) { CutAnswer(res, std::string(40000, 'c'), 40000, 100); },
       "39900 bytes remaining"},
      {"whole, but shorter than the list says",
       [](httplib::Response& res) { res.set_content(std::string(30000, 's'), "image/jpeg"); },
       "the answer announces 30000 bytes, the file has 40000"},
      {"announcing a tebibyte",
       [](httplib::Response& res) { CutAnswer(res, std::string(4096, 't'), size_t(1) << 40, 4096); },
       "the answer announces 1099511627776 bytes, the file has 40000"},
  };
  std::vector<Stored> stored;
  int id = 70;
  for (const Case& c : cases) {
    stored.push_back({"", std::to_string(id) + ".jpg", id, 1, 0, "", 40000});
    originals_.SetScript(id, [&c](int, const httplib::Request&, httplib::Response& res) { c.answer(res); });
    ++id;
  }
  SetFiles(stored);
  id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tool::Result<std::string> cached =
        downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, id - 70));
    EXPECT_FALSE(cached.ok());
    EXPECT_NE(cached.status.text().find(c.reason), std::string::npos) << cached.status.text();
    EXPECT_EQ(originals_.Requests(id), 5);
    EXPECT_FALSE(Exists(CacheFile(id)));
    ++id;
  }
  EXPECT_NE(Log().find("retry 4 of 4"), std::string::npos);
  EXPECT_EQ(app_->cache.room.Promised(dir_.Sub("cache")), 0u);
}

// An answer announcing 2^40 bytes for a file the list gives no size: the room is asked for before any
// byte is written, refused at once with a message, and nothing is kept or promised.
TEST_F(CacheTest, AnAnswerAnnouncingATebibyteIsRefusedCleanly) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache")).ok());
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir_.Sub("cache").c_str(), &fs), 0);
  if (std::uint64_t(fs.f_bavail) * fs.f_frsize > (std::uint64_t(1) << 40))
    GTEST_SKIP() << "a disk this large";
  originals_.SetScript(80, [](int, const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"big\"");
    CutAnswer(res, std::string(65536, 'b'), size_t(1) << 40, 65536);
  });
  SetFiles({{"", "big.mp4", 80, 2}});
  tool::Result<std::string> cached =
      downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, 0));
  EXPECT_FALSE(cached.ok());
  EXPECT_NE(cached.status.text().find(
                "download refused: the answer announces 1099511627776 bytes: not enough room"),
            std::string::npos)
      << cached.status.text();
  EXPECT_EQ(originals_.Requests(80), 1);
  EXPECT_EQ(app_->cache.room.Promised(dir_.Sub("cache")), 0u);
  EXPECT_EQ(NamesIn(dir_.Sub("cache/pelicora/files/7")), std::vector<std::string>{});
}

// A partial file, or its head, that another user owns says nothing of the bytes: the file is fetched
// whole into a file of this user's own.
TEST_F(CacheTest, APartialFileOfAnotherUserIsNeverContinued) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string body = Originals::Body(1002);
  const std::string partial = CacheFile(1002) + ".t";
  const struct Case {
    const char* what;
    std::string owned;  // the file given to another user
  } cases[] = {
      {"the partial file", partial},
      {"its head", partial + ".head"},
  };
  SetFiles({{"", "v.mp4", 1002, 2}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(CacheFile(1002).c_str());
    ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
    ASSERT_TRUE(testkit::WriteFileText(partial, body.substr(0, 1000)));
    ASSERT_TRUE(testkit::WriteFileText(partial + ".head",
                                       "total " + std::to_string(body.size()) + "\nvalidator \"v1\"\n"));
    ASSERT_EQ(::chown(c.owned.c_str(), 65534, 65534), 0);
    const size_t before = originals_.Ranges(1002).size();
    tool::Result<std::string> cached =
        downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, 0));
    ASSERT_TRUE(cached.ok()) << cached.status.text();
    EXPECT_TRUE(ReadFileText(CacheFile(1002)) == body);
    const std::vector<std::string> ranges = originals_.Ranges(1002);
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + std::ptrdiff_t(before), ranges.end()),
              std::vector<std::string>{""});
    struct stat info {};
    ASSERT_EQ(::stat(CacheFile(1002).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

// Every answer of a file breaks off `piece` bytes after where it starts (an ETag and resumes honoured),
// and from answer `broken_from` on (counted from 0) the server only fails with 503.
void BreakingAnswer(int n, const httplib::Request& req, httplib::Response& res,
                    std::shared_ptr<const std::string> body, size_t piece, int broken_from) {
  if (n >= broken_from) {
    res.status = 503;
    return;
  }
  const std::string range = req.get_header_value("Range");
  const size_t from = range.starts_with("bytes=") ? std::stoul(range.substr(6)) : 0;
  res.set_header("ETag", "\"v1\"");
  res.set_content_provider(body->size(), "application/octet-stream",
                           [body, from, piece](size_t offset, size_t, httplib::DataSink& sink) {
                             const size_t until = std::min(body->size(), from + piece);
                             if (offset >= until) return false;
                             return sink.write(body->data() + offset, until - offset);
                           });
}

// Retries count only when they bring nothing: a file whose every try gets further arrives through
// more breaks than the retry budget, and one that stops advancing fails after 4 retries in a row that
// brought no new byte.
TEST_F(CacheTest, RetriesThatMoveTheFileForwardDoNotUseUpTheBudget) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  constexpr size_t kPiece = 8000;
  auto body = std::make_shared<const std::string>([] {
    std::string bytes;
    for (int i = 0; i < 80000; ++i) bytes += char('0' + i % 61);
    return bytes;
  }());
  const struct Case {
    const char* what;
    int id;
    int broken_from;  // answers from this one on fail
    bool cached;
    int requests;
  } cases[] = {
      {"ten pieces, each try one further", 81, 1000, true, 10},
      {"three pieces, then only 503", 82, 3, false, 3 + 4},
  };
  std::vector<Stored> stored;
  for (const Case& c : cases) {
    stored.push_back({"", std::to_string(c.id) + ".bin", c.id, 3, 0, "", std::int64_t(body->size())});
    originals_.SetScript(c.id, [body, c](int n, const httplib::Request& req, httplib::Response& res) {
      BreakingAnswer(n, req, res, body, kPiece, c.broken_from);
    });
  }
  SetFiles(stored);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    tool::Result<std::string> cached =
        downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, std::int64_t(k)));
    EXPECT_EQ(cached.ok(), c.cached) << cached.status.text();
    EXPECT_EQ(originals_.Requests(c.id), c.requests);
    if (c.cached) {
      EXPECT_EQ(ReadFileText(CacheFile(c.id)), *body);
      const std::vector<std::string> ranges = originals_.Ranges(c.id);
      ASSERT_EQ(ranges.size(), 10u);
      EXPECT_EQ(ranges[9], "bytes=72000-");
    } else {
      EXPECT_FALSE(Exists(CacheFile(c.id)));
      EXPECT_NE(cached.status.text().find("HTTP status 503"), std::string::npos);
    }
  }
  EXPECT_NE(Log().find("the retries count anew"), std::string::npos);
}

// A 503 or 429 with Retry-After: the retry waits what it asks (a second here), not the short backoff.
TEST_F(CacheTest, ARetryWaitsWhatRetryAfterAsks) {
  testkit::ScopedEnv quick("VOSTREL_RETRY_BASE_MS", "1");
  const int statuses[] = {503, 429};
  std::vector<Stored> stored;
  for (const int status : statuses) {
    stored.push_back({"", std::to_string(status) + ".jpg", status});
    originals_.SetScript(status, [status](int n, const httplib::Request&, httplib::Response& res) {
      if (n == 0) {
        res.status = status;
        res.set_header("Retry-After", "1");
        return;
      }
      res.set_content(Originals::Body(status), "image/jpeg");
    });
  }
  SetFiles(stored);
  for (size_t k = 0; k < stored.size(); ++k) {
    SCOPED_TRACE(statuses[k]);
    tool::Result<std::string> cached =
        downloadOneFileToTemp(app_->ForCacheFetch(), *FileRecord(app_->browse, std::int64_t(k)));
    ASSERT_TRUE(cached.ok()) << cached.status.text();
    const auto arrivals = originals_.Arrivals(statuses[k]);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(900));
  }
  EXPECT_NE(Log().find(" in 1.0 s after: download failed: HTTP status 503"), std::string::npos);
}

}  // namespace
}  // namespace client
