// The prefetch's workers, its check of the disk's reserve and its quiet indicator on the page.
#include "client/cache/prefetch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/browse/browse_lookups.h"
#include "client/browse/service_text.h"
#include "client/cache/cache_download.h"
#include "client/cache/cache_folder.h"
#include "client/cache/transfer_settings.h"
#include "client/tasks/task_group.h"
#include "tool/cache_reserve.h"
#include "tool/log.h"

namespace client {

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
// (the last fetch failed), "full" (stopped to keep the disk's reserve), "unavailable" (the cache folder
// cannot be made or written: a read-only home, a file in its place) or "done". Written when the state
// changes and otherwise at most twice a second.
// With "offline", "reason" says in a few words why the last fetch failed (FailureWords; absent when
// it names no network cause).
class PrefetchIndicator {
 public:
  PrefetchIndicator(Engine& win, size_t total) : win_(win), total_(total) {}
  void Show(const char* state, size_t cached, tool::NetFailure reason = tool::NetFailure::kNone) {
    const auto now = std::chrono::steady_clock::now();
    const std::string_view words = std::string_view(state) == "offline"       ? FailureWords(reason)
                                   : std::string_view(state) == "unavailable" ? "缓存文件夹无法创建或写入"
                                                                               : "";
    if (state == last_state_ && words == last_words_ && now - last_ < std::chrono::milliseconds(500) &&
        cached != total_) {
      return;
    }
    last_state_ = state;
    last_words_ = words;
    last_ = now;
    std::string json = "{\"cached\":" + std::to_string(cached) + ",\"total\":" + std::to_string(total_) +
                       ",\"state\":\"" + state + "\"";
    if (!words.empty()) json += ",\"reason\":\"" + std::string(words) + "\"";  // fixed words, no escapes
    win_.SetAttribute(ElementRef::ById("cache-state"), "data-cache", json + "}");
  }

 private:
  Engine& win_;
  size_t total_;
  std::string last_state_;
  std::string_view last_words_;
  std::chrono::steady_clock::time_point last_{};
};

// Whether a file that failed for `kind` is worth coming back to: the link, the name service, a proxy
// or a certificate that failed may be mended by time or another network. A service's own error answer
// (a 404, a 503 already retried as it asked) and failures of no network cause (an error page instead
// of a picture, the disk) stay as they are.
bool ComesBack(tool::NetFailure kind) {
  return kind != tool::NetFailure::kNone && kind != tool::NetFailure::kServiceError;
}

// The pauses before the prefetch comes back to the files that failed: 10 times the retry base (10 s),
// doubled each round up to 300 times it (5 minutes).
std::chrono::milliseconds ComeBackPause(int round) {
  const std::chrono::milliseconds base = RetryBase();
  std::chrono::milliseconds pause = base * 10;
  for (int i = 1; i < round && pause < base * 300; ++i) pause *= 2;
  return std::min(pause, base * 300);
}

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
  // What the last fetch ran into (kNone when it succeeded), and the positions that failed: the walk
  // comes back to those once it has reached the end.
  std::atomic<bool> failed_last{false};
  std::atomic<tool::NetFailure> last_reason{tool::NetFailure::kNone};
  // The cache folder could not be made or written: nothing can be cached, and the page says so.
  std::atomic<bool> no_cache{false};
  std::vector<size_t> failed;  // guarded by indicator_mu
  auto show = [&indicator, &indicator_mu, &cached_files, &last_reason](const char* state) {
    std::lock_guard lock(indicator_mu);
    indicator.Show(state, cached_files.load(), last_reason.load());
  };
  // Fetches the file at `k`; true when it is cached (or the walk must end: a full disk), else
  // `reason` says what the fetch ran into.
  // `made`: the cache folder this walker made and checked already (each walker keeps its own); a failed
  // fetch forgets it, so that a folder removed meanwhile is made again for the next file.
  auto fetch_one = [&prefetch, &cache, &all, &full, &cached_files, &failed_last, &last_reason, &no_cache, &show](
                       size_t k, std::stop_token until, tool::NetFailure& reason, std::string& made) {
    FileData file = (*all)[k];
    file.K = static_cast<std::int64_t>(k);
    // The cache folder is checked (and made) once per walker, for the room and the fetches alike.
    const CachedName name = CachedNameOf(prefetch.fetch, file, made);
    if (!name.status.ok() && file.FileId > 0) {
      // Not this file's fault: no file can be cached (said once in the log, and on the page).
      if (!no_cache.exchange(true)) tool::Log("the cache is unavailable: ", name.status.text());
      show("unavailable");
      reason = tool::NetFailure::kNone;
      return false;
    }
    if (!RoomForFile(file, name)) {
      full = true;
      show("full");
      return true;
    }
    show(failed_last.load() ? "offline" : "running");
    tool::Result<std::string> cached = FetchToCache(prefetch.fetch, file, name, until, nullptr);
    if (!cached.ok()) {
      made.clear();
      struct stat folder {};
      if (!until.stop_requested() && ::stat(name.dir.c_str(), &folder) != 0 && errno == ENOENT) {
        // The cache folder went away under the walk: made again, and the file fetched into it anew.
        tool::Log("the cache folder " + name.dir + " went away; it is made again");
        const CachedName again = CachedNameOf(prefetch.fetch, file, made);
        if (again.status.ok()) cached = FetchToCache(prefetch.fetch, file, again, until, nullptr);
      }
    }
    failed_last = !cached.ok();
    reason = cached.status.net_failure();
    last_reason = reason;
    if (!cached.ok()) {
      made.clear();
      return false;
    }
    ++cached_files;
    cache.SetCachedCopy(static_cast<std::int64_t>(k), std::move(cached.value));
    return true;
  };
  // Waits while a batch runs; false once `until` is requested.
  auto wait_for_batches = [&prefetch, &cache, &show](std::stop_token until) {
    while (prefetch.flags.tempPause.load() == 1) {
      show("paused");
      if (!PauseTask(cache.poll_period, until)) return false;
    }
    return !until.stop_requested();
  };
  auto walk = [&all, &next, &full, &fetch_one, &wait_for_batches, &failed,
               &indicator_mu](std::stop_token until) {
    std::string made;
    while (!full.load()) {
      if (!wait_for_batches(until)) return;
      const size_t k = next.fetch_add(1);
      if (k >= all->size()) return;
      tool::NetFailure reason = tool::NetFailure::kNone;
      if (!fetch_one(k, until, reason, made) && !until.stop_requested() && ComesBack(reason)) {
        std::lock_guard lock(indicator_mu);
        failed.push_back(k);
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (int n = 1; n < PrefetchTransfers(); ++n) {
    helpers.emplace_back([&walk, stop](std::stop_token) { walk(stop); });
  }
  walk(stop);
  helpers.clear();  // joins them: each ends with the list, a stop or a full disk
  // The files that failed are tried again, one at a time, after growing pauses, until each is cached,
  // the disk is full or the window closes.
  for (int round = 1; !failed.empty() && !full.load() && !stop.stop_requested(); ++round) {
    const std::chrono::milliseconds pause = ComeBackPause(round);
    tool::Log("the prefetch comes back to " + std::to_string(failed.size()) + " files that failed in " +
              std::to_string(pause.count() / 1000) + " s");
    show("offline");
    if (!PauseTask(pause, stop)) return;
    std::vector<size_t> again;
    std::string made;
    for (size_t k : failed) {
      if (!wait_for_batches(stop)) return;
      tool::NetFailure reason = tool::NetFailure::kNone;
      if (!fetch_one(k, stop, reason, made) && !stop.stop_requested() && ComesBack(reason)) again.push_back(k);
      if (full.load()) break;
    }
    failed = std::move(again);
  }
  if (!full.load() && !stop.stop_requested()) show(no_cache.load() ? "unavailable" : "done");
}

}  // namespace client
