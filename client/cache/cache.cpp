#include "client/cache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/browse/browse.h"
#include "client/desktop/loader.h"
#include "client/preview/preview_facts.h"
#include "tool/digest.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/private_dir.h"
#include "tool/settings.h"

namespace client {

namespace {}  // namespace

// FileCache -------------------------------------------------------------------------------------------

std::string FileCache::CachedCopyOf(std::int64_t key) const {
  tool::MutexLock lock(&mu_);
  auto found = copies_.find(key);
  return found == copies_.end() ? std::string() : found->second;
}

void FileCache::SetCachedCopy(std::int64_t key, std::string path) {
  tool::MutexLock lock(&mu_);
  copies_[key] = std::move(path);
}

tool::Status FileCache::FetchOnce(const std::string& path, const std::function<tool::Status()>& fetch,
                                  std::stop_token stop) {
  std::shared_ptr<Flight> flight;
  {
    tool::MutexLock lock(&mu_);
    auto found = flights_.find(path);
    if (found != flights_.end()) {
      // Another task fetches this file: its outcome is ours.
      std::shared_ptr<Flight> other = found->second;
      landed_.Wait(mu_, stop, [&] { return other->done; });
      if (!other->done) return tool::Status::Error("stopped");
      return other->status;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(path, flight);
  }
  tool::Status status = fetch();
  {
    tool::MutexLock lock(&mu_);
    flight->done = true;
    flight->status = status;
    flights_.erase(path);
  }
  landed_.NotifyAll();
  return status;
}

bool FileCache::SharedId(const std::shared_ptr<const std::vector<FileData>>& list, std::int64_t file_id) {
  if (!list) return false;
  tool::MutexLock lock(&mu_);
  if (ids_of_ != list.get()) {
    // The full list never changes once held: counted once.
    id_counts_.clear();
    for (const FileData& file : *list) ++id_counts_[file.FileId];
    ids_of_ = list.get();
  }
  auto found = id_counts_.find(file_id);
  return found != id_counts_.end() && found->second > 1;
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
    if (tool::Status made = tool::MakePrivateDir(path, "cache folder"); !made.ok()) return made;
  }
  return {};
}

TempFileName getTempFile(const LoginSession& session, std::int64_t file_id) {
  const std::int64_t customerId = CurrentCredentials(session).customerId;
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

std::string CachedName::Path() const {
  return tool::JoinPath({dir, name});
}

bool CachedName::Exists() const {
  struct stat info {};
  return ::lstat(Path().c_str(), &info) == 0;
}

bool CachedName::Holds(const FileData& file) const {
  return IsWholeCopy(Path(), file);
}

bool IsWholeCopy(const std::string& path, const FileData& file) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return file.Size <= 0 || info.st_size == file.Size;
}

CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file) {
  CachedName cached;
  if (file.FileId <= 0) {
    // A text, a fraction or a missing id all read as 0: such records would share one cached copy.
    cached.status =
        tool::Status::Error("the file's id is not a positive number: " + file.Path + file.FileName);
    return cached;
  }
  TempFileName name = getTempFile(fetch.session, file.FileId);
  cached.dir = std::move(name.savePath);
  cached.name = std::move(name.file_name);
  cached.status = std::move(name.status);
  if (!cached.status.ok()) return cached;
  if (fetch.cache.SharedId(FullFileList(fetch.browse), file.FileId)) {
    // Records that share an id are told apart by what the service says of each.
    const std::string digest = tool::Sha1Hex(RecordTraits(file));
    cached.name = std::to_string(file.FileId) + "-" + digest.substr(0, 16) + ".tmp";
  }
  return cached;
}

namespace {

// downloadOneFileToTemp for a file whose cached name is known already.
tool::Result<std::string> FetchToCache(const CacheFetch& fetch, const FileData& file, const CachedName& name,
                                       std::stop_token stop, DiskRoom::Promise* promised) {
  if (file.FileId <= 0) tool::Log("文件下载失败：", name.status.text());
  if (!name.status.ok()) return {std::string(), name.status};
  const std::string full = name.Path();
  if (name.Holds(file)) return {full, {}};
  if (name.Exists()) {
    tool::Log("the cached copy " + full + " does not have the file's " + std::to_string(file.Size) +
              " bytes; fetching it again");
  }

  tool::Status status = fetch.cache.FetchOnce(
      full,
      [&]() -> tool::Status {
        // A fetch that waited for another may find the file in place by now.
        if (name.Holds(file)) return {};
        return FetchOriginal(fetch, file, name.dir, name.name, stop, promised);
      },
      stop);
  return {full, status};
}

}  // namespace

tool::Result<std::string> downloadOneFileToTemp(const CacheFetch& fetch, const FileData& file,
                                                std::stop_token stop, DiskRoom::Promise* promised) {
  return FetchToCache(fetch, file, CachedNameOf(fetch, file), stop, promised);
}

// The prefetch task -----------------------------------------------------------------------------------

namespace {

// Whether fetching `file` into the cache keeps the reserve free on the cache's file system. A file
// already cached needs no room. Logs when not.
bool RoomForFile(const FileData& file, const CachedName& name) {
  if (!name.status.ok()) return true;  // the fetch fails and logs by itself
  if (name.Holds(file)) return true;
  struct statvfs fs {};
  if (::statvfs(name.dir.c_str(), &fs) != 0) return true;
  const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
  const uint64_t reserve = tool::settings::CacheReserveBytes(uint64_t(fs.f_blocks) * fs.f_frsize);
  const uint64_t size = file.Size > 0 ? uint64_t(file.Size) : 0;
  if (free_bytes >= reserve && free_bytes - reserve >= size) return true;
  tool::Log("the prefetch stops: fetching file " + std::to_string(file.FileId) + " (" + std::to_string(size) +
            " bytes) would leave less than " + std::to_string(reserve) + " bytes free in " + name.dir + " (" +
            std::to_string(free_bytes) + " free); nothing cached is removed");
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
  PrefetchIndicator(Engine& win, size_t total) : win_(win), total_(total) {}
  void Show(const char* state, size_t cached) {
    const auto now = std::chrono::steady_clock::now();
    if (state == last_state_ && now - last_ < std::chrono::milliseconds(500) && cached != total_) return;
    last_state_ = state;
    last_ = now;
    win_.SetAttribute(ElementRef::ById("cache-state"), "data-cache",
                      "{\"cached\":" + std::to_string(cached) + ",\"total\":" + std::to_string(total_) +
                          ",\"state\":\"" + state + "\"}");
  }

 private:
  Engine& win_;
  size_t total_;
  std::string last_state_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void downloadToTemp(const Prefetch& prefetch, std::stop_token stop) {
  FileCache& cache = prefetch.fetch.cache;
  // Wait for a rendering that ended with files: when the first rendering's fetch failed, a later one
  // may still bring the list, and the walk then takes that one.
  std::shared_ptr<const std::vector<FileData>> all;
  while (true) {
    if (prefetch.fetch.browse.readyToDown.load() >= 1) {
      all = FullFileList(prefetch.fetch.browse);
      if (all && !all->empty()) break;
    }
    if (!PauseTask(cache.poll_period, stop)) return;
  }
  // Up to PrefetchTransfers() files at once, taken in list order; each worker waits between files
  // while a batch runs, and a file that would leave too little room stops them all. The quiet indicator
  // tells the page how far the cache got (one worker writes it at a time).
  PrefetchIndicator indicator(prefetch.win, all->size());
  std::mutex indicator_mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> full{false};
  std::atomic<size_t> cached_files{0};
  std::atomic<bool> failed_last{false};
  auto show = [&indicator, &indicator_mu, &cached_files](const char* state) {
    std::lock_guard lock(indicator_mu);
    indicator.Show(state, cached_files.load());
  };
  auto walk = [&prefetch, &cache, &all, &next, &full, &cached_files, &failed_last,
               &show](std::stop_token until) {
    while (!full.load()) {
      while (prefetch.flags.tempPause.load() == 1) {
        show("paused");
        if (!PauseTask(cache.poll_period, until)) return;
      }
      if (until.stop_requested()) return;
      const size_t k = next.fetch_add(1);
      if (k >= all->size()) return;
      FileData file = (*all)[k];
      file.K = static_cast<std::int64_t>(k);
      // The cache folder is checked (and made) once per file, for the room and the fetch alike.
      const CachedName name = CachedNameOf(prefetch.fetch, file);
      if (!RoomForFile(file, name)) {
        full = true;
        show("full");
        return;
      }
      show(failed_last.load() ? "offline" : "running");
      tool::Result<std::string> cached = FetchToCache(prefetch.fetch, file, name, until, nullptr);
      failed_last = !cached.ok();
      if (cached.ok()) {
        ++cached_files;
        cache.SetCachedCopy(static_cast<std::int64_t>(k), std::move(cached.value));
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (int n = 1; n < PrefetchTransfers(); ++n) {
    helpers.emplace_back([&walk, stop](std::stop_token) { walk(stop); });
  }
  walk(stop);
  helpers.clear();  // joins them: each ends with the list, a stop or a full disk
  if (!full.load() && !stop.stop_requested()) show("done");
}

// The preview ------------------------------------------------------------------------------------------

void getFileByKey(const Preview& preview, std::int64_t key) {
  FileData file;
  file.K = -1;  // no such file: the page's facts name no tile
  if (std::optional<FileData> found = FileRecord(preview.browse, key)) {
    file = std::move(*found);
    file.TempFile = preview.cache.CachedCopyOf(key);
  }
  preview.task.Run(preview.tasks, [&win = preview.win, file = std::move(file)](std::stop_token) {
    const ElementRef element = ElementRef::ById("preview-img");
    if (!file.TempFile.empty() && file.FileType == 1) {
      tool::Log("getFileByKey is image", file.TempFile);
      win.SetAttribute(element, "src", "file://" + file.TempFile);
    } else {
      tool::Log("getFileByKey is not image", file.ThumbUrl);
      win.SetAttribute(element, "src", file.ThumbUrl);
    }
    ShowPreviewFacts(win, file);
  });
}

}  // namespace client
