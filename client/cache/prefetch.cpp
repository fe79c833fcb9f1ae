// The prefetch's workers, its check of the disk's reserve and its quiet indicator on the page.
#include "client/cache/prefetch.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/browse/browse_lookups.h"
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

}  // namespace client
