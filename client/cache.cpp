#include "client/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/app.h"
#include "client/browse.h"
#include "client/loader.h"
#include "tool/download.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/settings.h"

namespace client {

namespace {

tool::Status SystemError(std::string_view op, const std::string& path, int error) {
  return tool::Status::FromErrno(std::string(op) + " " + path, error);
}

// Sleeps `period`, or less when `stop` is requested meanwhile; false when stopped.
bool Pause(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

// Whether the file at `path` begins like a web page (after blanks and a byte-order mark): the error
// page of a proxy, a portal or the service, answered with a success status. A picture or a video never
// begins so, and such bytes kept under the final name would stand for the file in every later run.
bool BeginsLikeWebPage(const std::string& path) {
  char head[64] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string_view text(head, got > 0 ? size_t(got) : 0);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  std::string lower(text.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

}  // namespace

// FileCache -------------------------------------------------------------------------------------------

std::string FileCache::TempFileOf(std::int64_t key) const {
  std::lock_guard lock(mu_);
  auto found = temp_files_.find(key);
  return found == temp_files_.end() ? std::string() : found->second;
}

void FileCache::SetTempFile(std::int64_t key, std::string path) {
  std::lock_guard lock(mu_);
  temp_files_[key] = std::move(path);
}

tool::Status FileCache::FetchOnce(const std::string& path, const std::function<tool::Status()>& fetch,
                                  std::stop_token stop) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    auto found = flights_.find(path);
    if (found != flights_.end()) {
      // Another task fetches this file: its outcome is ours.
      std::shared_ptr<Flight> other = found->second;
      landed_.wait(lock, stop, [&] { return other->done; });
      if (!other->done) return tool::Status::Error("stopped");
      return other->status;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(path, flight);
    ++fetches_[path];
  }
  tool::Status status = fetch();
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->status = status;
    flights_.erase(path);
  }
  landed_.notify_all();
  return status;
}

int FileCache::FetchesOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto found = fetches_.find(path);
  return found == fetches_.end() ? 0 : found->second;
}

// The cache folder -----------------------------------------------------------------------------------

std::string CustomerCacheDir(std::int64_t customerId) {
  const std::string root = CacheRootDir();
  return root.empty() ? std::string() : tool::JoinPath({root, std::to_string(customerId)});
}

tool::Status MakePrivateDirs(const std::string& base, const std::string& dir) {
  if (base.empty() || !tool::IsInside(base, dir)) {
    return tool::Status::Error("cache folder " + dir + " is not inside " + base);
  }
  if (tool::Status made = tool::CheckDir(base); !made.ok()) return made;
  const std::string clean_base = tool::CleanPath(base);
  const std::string clean_dir = tool::CleanPath(dir);
  std::string path = clean_base;
  std::string_view rest = std::string_view(clean_dir).substr(clean_base.size());
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t end = rest.find('/');
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    path = tool::JoinPath({path, name});
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return SystemError("mkdir", path, errno);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return SystemError("stat", path, errno);
    if (!S_ISDIR(info.st_mode)) return SystemError("mkdir", path, ENOTDIR);  // a link or a file
    if (info.st_uid != ::geteuid()) {
      return tool::Status::Error("cache folder " + path + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
      return SystemError("chmod", path, errno);
    }
  }
  return {};
}

TempFileName getTempFile(App& app, std::int64_t file_id) {
  std::int64_t customerId = 0;
  {
    std::lock_guard lock(app.state.mu);
    customerId = app.state.customerId;
  }
  TempFileName result;
  result.savePath = CustomerCacheDir(customerId);
  const std::string user_cache = tool::UserCacheDir();
  result.status = result.savePath.empty() ? tool::Status::Error("the user's cache folder is unknown")
                                          : MakePrivateDirs(user_cache, result.savePath);
  if (!result.status.ok()) {
    tool::Log("创建临时文件夹失败：", result.status.text());
    return result;
  }
  result.file_name = std::to_string(file_id) + ".tmp";
  return result;
}

tool::Result<std::string> downloadOneFileToTemp(App& app, const FileData& file, std::stop_token stop) {
  TempFileName name = getTempFile(app, file.FileId);
  if (!name.status.ok()) return {std::string(), name.status};
  const std::string full = tool::JoinPath({name.savePath, name.file_name});
  struct stat info {};
  if (::lstat(full.c_str(), &info) == 0) return {full, {}};

  // Another client may fetch into this folder when the one-client lock could not be had: then each
  // process writes its own partial file, and only the rename makes a file complete.
  const std::string partial_name =
      name.file_name + ".t" + (app.sole_client ? "" : "." + std::to_string(::getpid()));
  const std::string partial = tool::JoinPath({name.savePath, partial_name});
  tool::Status status = app.cache.FetchOnce(
      full,
      [&]() -> tool::Status {
        // A fetch that waited for another may find the file in place by now.
        struct stat again {};
        if (::lstat(full.c_str(), &again) == 0) return {};
        // What an earlier, cut-off fetch left is replaced; the new partial file is made private, anew.
        ::unlink(partial.c_str());
        tool::DownOptions options;
        options.exclusive = true;
        tool::Status fetched = tool::DownFile(file.OriUrl, name.savePath, partial_name, options);
        if (fetched.ok() && (file.FileType == 1 || file.FileType == 2) && BeginsLikeWebPage(partial)) {
          fetched = tool::Status::Error("download failed: an HTML page came instead of the picture or video");
        }
        if (!fetched.ok()) {
          tool::Log("文件下载失败：", fetched.text());
          ::unlink(partial.c_str());
          return fetched;
        }
        if (::rename(partial.c_str(), full.c_str()) != 0) return SystemError("rename", partial, errno);
        return {};
      },
      stop);
  return {full, status};
}

// The prefetch task -----------------------------------------------------------------------------------

namespace {

// Whether fetching `file` into the cache keeps the reserve free on the cache's file system. A file
// already cached needs no room. Logs when not.
bool RoomForFile(App& app, const FileData& file) {
  TempFileName name = getTempFile(app, file.FileId);
  if (!name.status.ok()) return true;  // the fetch fails and logs by itself
  struct stat info {};
  if (::lstat(tool::JoinPath({name.savePath, name.file_name}).c_str(), &info) == 0) return true;
  struct statvfs fs {};
  if (::statvfs(name.savePath.c_str(), &fs) != 0) return true;
  const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
  const uint64_t reserve = tool::settings::CacheReserveBytes(uint64_t(fs.f_blocks) * fs.f_frsize);
  const uint64_t size = file.Size > 0 ? uint64_t(file.Size) : 0;
  if (free_bytes >= reserve && free_bytes - reserve >= size) return true;
  tool::Log("the prefetch stops: fetching file " + std::to_string(file.FileId) + " (" + std::to_string(size) +
            " bytes) would leave less than " + std::to_string(reserve) + " bytes free in " + name.savePath +
            " (" + std::to_string(free_bytes) + " free); nothing cached is removed");
  return false;
}

}  // namespace

namespace {

// The quiet indicator of the prefetch on the page: the attribute "data-cache" of #cache-state holds
// {"cached": k, "total": N, "state": S} with S "running", "paused" (a batch download runs), "offline"
// (the last fetch failed), "full" (stopped to keep the disk's reserve) or "done". Written when the state
// changes and otherwise at most twice a second.
class PrefetchIndicator {
 public:
  PrefetchIndicator(App& app, size_t total) : app_(app), total_(total) {}
  void Show(const char* state, size_t cached) {
    const auto now = std::chrono::steady_clock::now();
    if (state == last_state_ && now - last_ < std::chrono::milliseconds(500) && cached != total_) return;
    last_state_ = state;
    last_ = now;
    app_.win->SetAttribute(ElementRef::ById("cache-state"), "data-cache",
                           "{\"cached\":" + std::to_string(cached) + ",\"total\":" + std::to_string(total_) +
                               ",\"state\":\"" + state + "\"}");
  }

 private:
  App& app_;
  size_t total_;
  std::string last_state_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void downloadToTemp(App& app, std::stop_token stop) {
  // Wait for a rendering that ended with files: when the first rendering's fetch failed, a later one
  // may still bring the list, and the walk then takes that one.
  std::shared_ptr<const std::vector<FileData>> all;
  while (true) {
    if (app.state.readyToDown.load() >= 1) {
      all = FullFileList(app);
      if (all && !all->empty()) break;
    }
    if (!Pause(app.cache.poll_period, stop)) return;
  }
  PrefetchIndicator indicator(app, all->size());
  size_t cached_files = 0;
  bool failed_last = false;
  for (size_t k = 0; k < all->size(); ++k) {
    FileData file = (*all)[k];
    while (app.state.tempPause.load() == 1) {
      indicator.Show("paused", cached_files);
      if (!Pause(app.cache.poll_period, stop)) return;
    }
    if (stop.stop_requested()) return;
    if (!RoomForFile(app, file)) {
      indicator.Show("full", cached_files);
      return;
    }
    indicator.Show(failed_last ? "offline" : "running", cached_files);
    tool::Result<std::string> cached = downloadOneFileToTemp(app, file, stop);
    failed_last = !cached.ok();
    if (cached.ok()) {
      ++cached_files;
      app.cache.SetTempFile(static_cast<std::int64_t>(k), std::move(cached.value));
    }
  }
  indicator.Show("done", cached_files);
}

// The preview ------------------------------------------------------------------------------------------

void getFileByKey(App& app, std::int64_t key) {
  FileData file;
  if (std::optional<FileData> found = FileByKey(app, key)) {
    file = std::move(*found);
    file.TempFile = app.cache.TempFileOf(key);
  }
  app.tasks.Start("getFileByKey", [&app, file = std::move(file)](std::stop_token) {
    const ElementRef preview = ElementRef::ById("preview-img");
    if (!file.TempFile.empty() && file.FileType == 1) {
      tool::Log("getFileByKey is image", file.TempFile);
      app.win->SetAttribute(preview, "src", "file://" + file.TempFile);
    } else {
      tool::Log("getFileByKey is not image", file.ThumbUrl);
      app.win->SetAttribute(preview, "src", file.ThumbUrl);
    }
  });
}

}  // namespace client
