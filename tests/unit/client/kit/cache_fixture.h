// The cache and batch tests' fixture: originals on a loopback server (Originals, CloseDelimited), an App
// on the fake engine whose full list is made of `Stored` records (CacheTest), a small disk that fills up
// (SmallDisk), and the small file helpers those tests share.
#pragma once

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
#include "client/app/bridge.h"
#include "client/batch/batch_download.h"
#include "client/batch/batch_fetches.h"
#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "client/browse/browse.h"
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
#include "testkit/loopback_socket.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"

namespace client::testing {

using testkit::ReadFileText;

inline bool Exists(const std::string& path) {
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
                      {"file_name", file.FileName()},
                      {"file_type", file.FileType},
                      {"ori_url", file.OriUrl()},
                      {"size", file.Size},
                      {"path", file.Path()},
                      {"thumb_url", file.ThumbUrl()}});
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
    listener_ = testkit::ListenOnLoopback(8, port_);
    EXPECT_GE(listener_, 0);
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
      file.SetPath(s.path);
      file.SetFileName(s.name);
      file.FileId = s.id;
      file.FileType = s.type;
      file.UploadId = s.upload;
      file.SetOriUrl(s.url.empty() ? originals_.Url(s.id) : s.url);
      file.Size = s.size;
      file.SetThumbUrl("https://t.example/" + std::to_string(s.id));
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
  ClientFixture client_{
      ClientFixture::WithIds({"preview-img", "download", "downnum", "list_con", "down-info"})};
  std::shared_ptr<FakeEngine>& engine_ = client_.engine;
  std::unique_ptr<App>& app_ = client_.app;
};

// The id of a process that has ended and been reaped.
inline int EndedPid() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, envp) != 0) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The names directly in `folder`, sorted.
inline std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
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

}  // namespace client::testing
