// The prefetch cache, the preview and the batch download through the fake engine, with originals from a
// loopback HTTP server and the cache and target folders on the real disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "client/batch/batch_download.h"
#include "client/app/bridge.h"
#include "client/browse/browse.h"
#include "client/batch/batch_fetches.h"
#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "client/cache/cache_download.h"
#include "client/cache/cache_folder.h"
#include "client/cache/disk_room.h"
#include "client/cache/file_cache.h"
#include "client/cache/link_refresher.h"
#include "client/cache/prefetch.h"
#include "client/preview/preview.h"
#include "client_fixture.h"
#include "fake_engine.h"
#include "fake_opener.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client {
namespace {

using testing::ClientFixture;
using testing::FakeEngine;
using testing::WaitFor;
using testkit::ReadFileText;

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Originals on a loopback server: GET /o/<id> answers "bytes of <id>" (a longer body for ids above
// 1000), counts the requests per id, answers 404 for failing ids (a final failure, not tried again), and
// holds ids while they are held. An id may be given a script that answers its requests instead; the file-list
// call of the cloud service answers the list the test sets.
class Originals {
 public:
  // Answers the n-th request (from 0) of an id.
  using Script = std::function<void(int n, const httplib::Request& req, httplib::Response& res)>;

  Originals() {
    server_.http().Get(R"(/o/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int id = std::stoi(req.matches[1]);
      Script script;
      int n = 0;
      {
        std::unique_lock lock(mu_);
        n = requests_[id]++;
        arrivals_[id].push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.contains(id); });
        if (failing_.contains(id)) {
          res.status = 404;
          res.set_content("broken", "text/plain");
          return;
        }
        ranges_[id].push_back(req.get_header_value("Range"));
        if_ranges_[id].push_back(req.get_header_value("If-Range"));
        if (auto found = scripts_.find(id); found != scripts_.end()) script = found->second;
      }
      if (script) {
        script(n, req, res);
        return;
      }
      std::lock_guard lock(mu_);
      auto served = bodies_.find(id);
      const std::string body = served == bodies_.end() ? Body(id) : served->second;
      res.set_header("ETag", "\"v1\"");
      if (dropping_.erase(id) > 0) {
        // Half the body, then the connection closes: the announced length is never reached.
        auto shared = std::make_shared<std::string>(body);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= shared->size() / 2) return false;
                                   return sink.write(shared->data() + offset, shared->size() / 2 - offset);
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    server_.http().Post("/mobile/Manage/getOssAllFile",
                        [this](const httplib::Request&, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          ++list_calls_;
                          res.set_content(list_, "application/json");
                        });
    EXPECT_TRUE(server_.Start().ok());
  }
  ~Originals() {
    Release();
    server_.Stop();
  }
  static std::string Body(int id) {
    std::string body = "bytes of " + std::to_string(id);
    if (id > 1000) body.append(300 * 1024, char('a' + id % 26));
    return body;
  }
  std::string Url(int id) const { return server_.Url("/o/" + std::to_string(id)); }
  // The cloud service's base URL (for the file-list call).
  std::string Root() const { return server_.Url(); }
  // Answers the requests of `id` by `script` from now on.
  void SetScript(int id, Script script) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(script);
  }
  // The file list's answer: `files` as the service lists them.
  void SetList(const std::vector<FileData>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const FileData& file : files) {
      list.push_back({{"upload_id", file.UploadId},
                      {"file_id", file.FileId},
                      {"file_name", file.FileName},
                      {"file_type", file.FileType},
                      {"ori_url", file.OriUrl},
                      {"size", file.Size},
                      {"path", file.Path},
                      {"thumb_url", file.ThumbUrl}});
    }
    std::lock_guard lock(mu_);
    list_ = nlohmann::json{{"code", 200}, {"msg", "ok"}, {"data", {{"size", "1"}, {"ImgArr", list}}}}.dump();
  }
  int ListCalls() {
    std::lock_guard lock(mu_);
    return list_calls_;
  }
  // When each request for `id` arrived.
  std::vector<std::chrono::steady_clock::time_point> Arrivals(int id) {
    std::lock_guard lock(mu_);
    return arrivals_[id];
  }
  // The If-Range header of each request for `id` ("" for none).
  std::vector<std::string> IfRanges(int id) {
    std::lock_guard lock(mu_);
    return if_ranges_[id];
  }
  int Requests(int id) {
    std::lock_guard lock(mu_);
    return requests_[id];
  }
  void Fail(int id) {
    std::lock_guard lock(mu_);
    failing_.insert(id);
  }
  // Answers `body` with success for `id` from now on.
  void Serve(int id, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[id] = std::move(body);
  }
  // The next answer for `id` breaks off half-way.
  void DropOnce(int id) {
    std::lock_guard lock(mu_);
    dropping_.insert(id);
  }
  // The Range header of each request for `id` ("" for none).
  std::vector<std::string> Ranges(int id) {
    std::lock_guard lock(mu_);
    return ranges_[id];
  }
  void Hold(int id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    changed_.notify_all();
  }

 private:
  testkit::LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, int> requests_;
  std::set<int> failing_;
  std::set<int> held_;
  std::map<int, std::string> bodies_;
  std::set<int> dropping_;
  std::map<int, std::vector<std::string>> ranges_;
  std::map<int, std::vector<std::string>> if_ranges_;
  std::map<int, std::vector<std::chrono::steady_clock::time_point>> arrivals_;
  std::map<int, Script> scripts_;
  std::string list_;
  int list_calls_ = 0;
};

// A server on loopback that answers every connection with a body of no announced length, ended by
// closing the connection, as an answer cut short by a broken connection also ends.
class CloseDelimited {
 public:
  explicit CloseDelimited(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + body_;
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~CloseDelimited() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o/1"; }

 private:
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

struct Stored {
  std::string path;
  std::string name;
  int id = 0;
  int type = 1;
  int upload = 0;
  std::string url{};  // the original's URL; empty: Originals' URL of `id`
  std::int64_t size = 0;  // the size the list announces; 0: unknown
};

// An App on the fake engine with the elements the cache and the download write, its cache below a
// private folder, and a full list made from `Stored` records whose originals come from Originals.
class CacheTest : public ::testing::Test {
 public:
  CacheTest() {
    app_->cache.poll_period = std::chrono::milliseconds(5);
    EXPECT_TRUE(tool::InitLog(dir_.Sub("log.txt")));
    defFunc(*app_);
    tool::MutexLock lock(&app_->session.mu);
    app_->session.customerId = 7;
  }

  void SetFiles(const std::vector<Stored>& files, const std::string& folder = "",
                const std::vector<std::string>& dirs = {}) {
    std::vector<FileData> list;
    for (const Stored& s : files) {
      FileData file;
      file.Path = s.path;
      file.FileName = s.name;
      file.FileId = s.id;
      file.FileType = s.type;
      file.UploadId = s.upload;
      file.OriUrl = s.url.empty() ? originals_.Url(s.id) : s.url;
      file.Size = s.size;
      file.ThumbUrl = "https://t.example/" + std::to_string(s.id);
      list.push_back(file);
    }
    tool::MutexLock lock(&app_->browse.mu);
    app_->browse.allFileList = std::make_shared<const std::vector<FileData>>(std::move(list));
    app_->browse.listPath = folder;
    app_->browse.dir_list_path = folder;
    app_->browse.dirList = dirs;
  }
  std::string CacheFile(int id) const {
    return dir_.Sub("cache") + "/pelicora/files/7/" + std::to_string(id) + ".tmp";
  }
  std::string Target() const { return dir_.Sub("target"); }
  std::string Content(const std::string& id) const { return client_.Content(id); }
  std::string Attribute(const std::string& id, const std::string& name) const { return client_.Attribute(id, name); }
  // Calls fileDownload as the page does and waits until every batch has ended.
  void Download(const std::string& target, const std::string& choice) {
    engine_->CallHost("fileDownload", {Value::Text(target), Value::Text(choice)});
    EXPECT_TRUE(WaitFor([&] { return app_->download_flags.downloading.load() == 0 && app_->tasks.Running() == 0; }));
  }
  std::string Log() const { return ReadFileText(dir_.Sub("log.txt")); }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"XDG_CACHE_HOME", dir_.Sub("cache")};
  testkit::ScopedEnv reserve_{"VOSTREL_CACHE_RESERVE_BYTES", "0"};  // whatever the disk holds, the walk may fill it
  Originals originals_;
  testkit::ScopedEnv cloud_{"VOSTREL_CLOUD_URL", originals_.Root()};  // the file list, for fresh links
  ClientFixture client_{ClientFixture::WithIds({"preview-img", "download", "downnum", "list_con"})};
  std::shared_ptr<FakeEngine>& engine_ = client_.engine;
  std::unique_ptr<App>& app_ = client_.app;
};

// Target text -----------------------------------------------------------------------------------------

TEST(DecodeTargetTest, QueryComponentThenFileScheme) {
  struct Case {
    const char* text;
    const char* target;
  };
  const Case cases[] = {
      {"file:///home/u/pics", "/home/u/pics"},
      {"file%3A%2F%2F%2Fhome%2Fu%2Fpics", "/home/u/pics"},
      {"/home/u/pics", "/home/u/pics"},
      {"/home/u/my+pics", "/home/u/my pics"},
      {"%2Fhome%2F%E7%94%A8%E6%88%B7", "/home/用户"},
      {"file:/", "file:/"},        // shorter than seven characters: used whole
      {"FILE:///x", "FILE:///x"},  // the prefix is matched exactly
      {"/a%zzb", ""},              // an escape that does not decode
      {"/a%2", ""},
      {"file://file:///x", "file:///x"},  // removed once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeTarget(c.text), c.target);
  }
}

// Names and paths ---------------------------------------------------------------------------------------

TEST(SavedNameTest, NumberedNamesAndPrefix) {
  struct Case {
    const char* name;
    int n;
    const char* numbered;
  };
  const Case cases[] = {
      {"x.jpg", 2, "x (2).jpg"},       {"x.tar.gz", 3, "x.tar (3).gz"}, {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"}, {"a.b.c", 10, "a.b (10).c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberedName(c.name, c.n), c.numbered);
  }
  FileData file;
  file.FileName = "x.jpg";
  file.UploadId = 12;
  EXPECT_EQ(SavedName(file, false), "x.jpg");
  EXPECT_EQ(SavedName(file, true), "12_x.jpg");
  EXPECT_EQ(RelativeFolder("a/b/", "a/"), "b/");
  EXPECT_EQ(RelativeFolder("a/b/", ""), "a/b/");
  EXPECT_EQ(RelativeFolder("c/", "a/"), "c/");
  EXPECT_EQ(RelativeFolder("./", ""), "./");
}

TEST(SavedPathInsideTest, ContainmentPayloads) {
  struct Case {
    const char* relative;
    const char* name;
    const char* saved;  // "" when refused
  };
  const Case cases[] = {
      {"a/b/", "x.jpg", "/t/a/b/x.jpg"},
      {"", "x.jpg", "/t/x.jpg"},
      {"./", "x.jpg", "/t/x.jpg"},
      {"a/./b//", "x.jpg", "/t/a/b/x.jpg"},
      {"a..b/", "..x.jpg", "/t/a..b/..x.jpg"},  // dots inside names are names
      {"../", "x.jpg", ""},
      {"a/../../", "x.jpg", ""},
      {"a/../", "x.jpg", ""},  // stays inside, but a ".." segment is refused all the same
      {"..\\", "x.jpg", ""},
      {"a\\..\\..\\", "x.jpg", ""},
      {"/etc/", "passwd", ""},
      {"\\etc\\", "passwd", ""},
      {"", "..", ""},
      {"", ".", ""},
      {"", "", ""},
      {"", "../x.jpg", ""},
      {"", "a/x.jpg", ""},
      {"", "..\\x.jpg", ""},
      {"a/", "..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " | " + c.name);
    tool::Result<std::string> saved = SavedPathInside("/t", c.relative, c.name);
    if (c.saved[0] == '\0') {
      EXPECT_FALSE(saved.ok()) << saved.value;
    } else {
      ASSERT_TRUE(saved.ok()) << saved.status.text();
      EXPECT_EQ(saved.value, c.saved);
    }
  }
  EXPECT_FALSE(SavedPathInside("", "a/", "x").ok());
  EXPECT_FALSE(SavedPathInside("relative/t", "a/", "x").ok());
  EXPECT_EQ(SavedPathInside("/t/", "a", "x").value, "/t/a/x");
  EXPECT_EQ(SavedPathInside("/", "a", "x").value, "/a/x");
}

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

// The id of a process that has ended and been reaped.
int EndedPid() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, envp) != 0) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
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

// Prefetch ------------------------------------------------------------------------------------------------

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

TEST(FetchOnceTest, ASecondCallerWaitsForTheFetchUnderWayAndTakesItsOutcome) {
  FileCache cache;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  int calls = 0;
  auto fetch = [&]() -> tool::Status {
    std::unique_lock lock(mu);
    ++calls;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return tool::Status::Error("gone");
  };
  tool::Status first;
  std::thread one([&] { first = cache.FetchOnce("/c/1.tmp", fetch, {}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  tool::Status second;
  std::thread two([&] { second = cache.FetchOnce("/c/1.tmp", fetch, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  one.join();
  two.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.text(), "gone");
  EXPECT_EQ(second.text(), "gone");
  // Once ended, a new call fetches again.
  int again = 0;
  EXPECT_TRUE(cache.FetchOnce("/c/1.tmp", [&again] { ++again; return tool::Status(); }, {}).ok());
  EXPECT_EQ(again, 1);
}

// Preview ------------------------------------------------------------------------------------------------

TEST_F(CacheTest, PreviewFromTheCacheOrTheThumbnail) {
  SetFiles({{"", "a.jpg", 1}, {"", "doc.pdf", 2, 0}, {"", "b.jpg", 3}});
  app_->cache.SetCachedCopy(0, "/c/用户 x/1.tmp");
  app_->cache.SetCachedCopy(1, "/c/2.tmp");
  struct Case {
    Value key;
    std::string src;
  };
  const Case cases[] = {
      {Value::Integer(0), "file:///c/用户 x/1.tmp"},
      {Value::Text("0"), "file:///c/用户 x/1.tmp"},
      {Value::Integer(1), "https://t.example/2"},  // cached, but not a picture
      {Value::Integer(2), "https://t.example/3"},  // a picture not cached yet
      {Value::Integer(3), ""},
      {Value::Integer(-1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    engine_->CallHost("getFileByKey", {c.key});
    ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
    EXPECT_EQ(Attribute("preview-img", "src"), c.src);
  }
  EXPECT_NE(Log().find("getFileByKey is image/c/用户 x/1.tmp"), std::string::npos);
  EXPECT_NE(Log().find("getFileByKey is not imagehttps://t.example/2"), std::string::npos);
}

// Batch download ------------------------------------------------------------------------------------------

TEST_F(CacheTest, DownloadListOrderTwoFoldersThenFiles) {
  SetFiles({{"b/", "1", 1}, {"a/", "2", 2}, {"", "3", 3}, {"a/s/", "4", 4}, {"b/", "5", 5}, {"c/", "6", 6}},
           "", {"a", "b", "c"});
  struct Case {
    SelFile choice;
    std::vector<std::int64_t> keys;
  };
  const Case cases[] = {
      {{{"1", "0"}, {"2", "5"}}, {0, 4, 1, 3, 2, 5}},
      {{{}, {"2", "2"}}, {2, 2}},             // a file chosen twice is saved twice
      {{{"0"}, {"3"}}, {1, 3, 3}},            // a folder and a file in it
      {{{}, {}}, {0, 1, 2, 3, 4, 5}},         // nothing chosen: the folder and below
      {{{"7", "x"}, {"6", "-1", "1"}}, {1}},  // keys out of range skipped
      {{{"9"}, {}}, {}},                      // only bad keys: nothing, not everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    EXPECT_EQ(DownloadList(app_->browse, c.choice, "", {"a", "b", "c"}), c.keys);
  }
  // From a sub-folder: its own folders by key, and everything below it when nothing is chosen.
  EXPECT_EQ(DownloadList(app_->browse, {{"0"}, {}}, "a/", {"s"}), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(DownloadList(app_->browse, {{}, {}}, "a/", {"s"}), (std::vector<std::int64_t>{1, 3}));
  EXPECT_NE(Log().find("下载的文件夹序号不在当前目录中，跳过：7"), std::string::npos);
  EXPECT_NE(Log().find("下载的文件序号不在文件列表中，跳过：6"), std::string::npos);
}

TEST_F(CacheTest, BatchSavesStructureFromCacheAndNetworkAndCountsFailures) {
  SetFiles({{"a/", "one.jpg", 1}, {"a/b/", "two.jpg", 2}, {"a/b/", "bad.jpg", 3}, {"c/", "three.jpg", 1004}},
           "a/", {"b"});
  originals_.Fail(3);
  // File 1 is in the cache already (known to the walk).
  ASSERT_TRUE(tool::CheckDir(dir_.Sub("cache/pelicora/files/7")).ok());
  ASSERT_TRUE(testkit::WriteFileText(CacheFile(1), "cached one"));
  app_->cache.SetCachedCopy(0, CacheFile(1));
  // An existing file at a saved path is overwritten.
  ASSERT_TRUE(tool::CheckDir(Target() + "/b").ok());
  ASSERT_TRUE(testkit::WriteFileText(Target() + "/b/two.jpg", std::string(1 << 20, 'z')));
  Download("file://" + Target(), R"({"Dir":["0"],"FILE":["0","3"]})");
  EXPECT_EQ(ReadFileText(Target() + "/one.jpg"), "cached one");
  EXPECT_EQ(ReadFileText(Target() + "/b/two.jpg"), Originals::Body(2));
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


// Hostile names and folders ----------------------------------------------------------------------------

// The names directly in `folder`, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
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

}  // namespace
}  // namespace client

namespace client {
namespace {

// A record of the file list with id `id` and nothing else set.
FileData Record(std::int64_t id) {
  FileData file;
  file.FileId = id;
  return file;
}

// Fresh links: waiting fetches share one refresh, refreshes keep the least interval between them, a
// fetch never refreshes twice for one refresh, and a record gone from the new list fails.
TEST(LinkRefresherTest, OneSharedRefreshAtATimeAndAtMostOnePerInterval) {
  LinkRefresher links;
  links.min_interval = std::chrono::milliseconds(300);
  std::atomic<int> calls{0};
  std::atomic<int> round{0};
  auto fetch = [&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others arrive meanwhile
    FileData file;
    file.FileId = 5;
    file.OriUrl = "https://cdn.example/5?round=" + std::to_string(++round);
    return std::vector<FileData>{file};
  };
  // Four fetches find their link expired at once: one refresh serves them all.
  std::vector<LinkRefresher::Fresh> got(4);
  {
    std::vector<std::jthread> waiting;
    for (auto& fresh : got) {
      waiting.emplace_back([&] { fresh = links.FreshUrl(Record(5), 0, fetch, {}); });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  for (const auto& fresh : got) {
    EXPECT_TRUE(fresh.status.ok());
    EXPECT_EQ(fresh.url, "https://cdn.example/5?round=1");
    EXPECT_EQ(fresh.generation, 1);
  }
  // A fetch that starts with an old link takes the newest one without a refresh.
  EXPECT_EQ(links.FreshUrl(Record(5), 0, fetch, {}).url, "https://cdn.example/5?round=1");
  ASSERT_TRUE(links.Known(Record(5)).has_value());
  EXPECT_FALSE(links.Known(Record(6)).has_value());
  EXPECT_EQ(calls.load(), 1);
  // The fresh link expired too: the next refresh waits for the interval.
  const auto asked = std::chrono::steady_clock::now();
  LinkRefresher::Fresh second = links.FreshUrl(Record(5), 1, fetch, {});
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
  EXPECT_EQ(second.url, "https://cdn.example/5?round=2");
  EXPECT_EQ(calls.load(), 2);
  // A file the new list no longer holds fails, and so does every file when the list cannot be had.
  LinkRefresher::Fresh gone = links.FreshUrl(Record(9), 0, fetch, {});
  EXPECT_FALSE(gone.status.ok());
  EXPECT_NE(gone.status.text().find("no longer in the file list"), std::string::npos);
  EXPECT_EQ(calls.load(), 2);
  LinkRefresher::Fresh failed = links.FreshUrl(Record(5), 2,
                                               [&] {
                                                 ++calls;
                                                 return std::vector<FileData>{};
                                               },
                                               {});
  EXPECT_FALSE(failed.status.ok());
  EXPECT_EQ(calls.load(), 3);
  // A stop ends a wait for the interval at once.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  links.min_interval = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(links.FreshUrl(Record(5), 3, fetch, stop.get_token()).status.text(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace client

namespace client {
namespace {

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

// A small disk (a tmpfs; mounting needs the right to) holding both the cache and the target folder,
// filled by another program up to `leave` free bytes; unmounted when the test ends.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const char* options) : folder_(folder) {
    ::mkdir(folder.c_str(), 0700);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::uint64_t Free() const {
    struct statvfs fs {};
    return ::statvfs(folder_.c_str(), &fs) == 0 ? std::uint64_t(fs.f_bavail) * fs.f_frsize : 0;
  }
  std::string Filler() const { return folder_ + "/filler"; }
  void Fill(std::uint64_t leave) {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, '\0');
    while (Free() > leave) {
      const size_t put = size_t(std::min<std::uint64_t>(chunk.size(), Free() - leave));
      if (::write(fd, chunk.data(), put) <= 0) break;
    }
    ::close(fd);
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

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

namespace client {
namespace {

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
  if (renamed) fresh[0].FileName = "a2.png";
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

}  // namespace
}  // namespace client
