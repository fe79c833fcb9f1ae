// Fetching a customer's original into the cache over a network that drops, stalls, throttles and lets
// signed links expire: the partial file is kept and continued, transient failures are tried again
// after a growing wait, and an expired link is replaced by a fresh one from the file list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud/cloud_records.h"
#include "tool/status.h"

namespace client {

struct App;

// Fresh original URLs from a new file list, for fetches whose link has expired. A refresh fetches the
// whole list; it happens at most once per `min_interval`, and fetches that wait for one at the same
// time share it. Thread-safe.
class LinkRefresher {
 public:
  using Clock = std::chrono::steady_clock;
  // Fetches the file list anew; an empty list counts as a failed call.
  using ListFetch = std::function<std::vector<FileData>()>;

  struct Fresh {
    tool::Status status;  // an error when the list could not be had or no longer holds the file
    std::string url;
    int generation = 0;   // the refresh the URL came from
  };

  // The OriUrl of file `file_id` from a refresh newer than `seen` (0: the list the fetch began with):
  // one made already, else one made now by this caller or another waiting at the same time, once the
  // least interval since the last has passed. A stop while waiting gives the error "stopped".
  Fresh FreshUrl(std::int64_t file_id, int seen, const ListFetch& fetch, std::stop_token stop);
  // The URL of `file_id` from the newest refresh, if there was one and it holds the file.
  std::optional<Fresh> Known(std::int64_t file_id) const;
  // How many refreshes were made (for tests).
  int refreshes() const;

  // A minute; $VOSTREL_LINK_REFRESH_MS (milliseconds) shortens it for tests. Set before any fetch.
  std::chrono::milliseconds min_interval{DefaultInterval()};
  static std::chrono::milliseconds DefaultInterval();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  int generation_ = 0;                         // guarded by mu_
  bool refreshing_ = false;                    // guarded by mu_
  std::optional<Clock::time_point> last_;      // guarded by mu_
  std::map<std::int64_t, std::string> urls_;   // guarded by mu_
  tool::Status last_status_;                   // guarded by mu_
};

// How many transfers run at once: of a batch ($VOSTREL_BATCH_TRANSFERS, default 4) and of the
// prefetch ($VOSTREL_PREFETCH_TRANSFERS, default 2); each from 1 to 16.
int BatchTransfers();
int PrefetchTransfers();

// Fetches `file`'s original into "<dir>/<partial_name>" and renames it to "<dir>/<final_name>" once
// whole. A partial file that an earlier fetch (of this run, or of an ended process) left is continued;
// one that another running client writes is left to it, and this fetch writes a private one. Retries
// transient failures up to 4 times, and refreshes an expired link (403, 410). Logs each retry and
// each failure ("文件下载失败：" and the reason). Blocks; background tasks only.
tool::Status FetchOriginal(App& app, const FileData& file, const std::string& dir,
                           const std::string& final_name, std::stop_token stop);

// The fetches of a batch: the files of `keys` that the cache lacks are fetched into it ahead of the
// copies, BatchTransfers() at a time, in the batch's order, so that the copies (one after the other,
// in order) mostly wait for none. Destroying it stops and joins its fetches.
class BatchFetches {
 public:
  BatchFetches(App& app, std::vector<std::int64_t> keys, std::stop_token stop);
  ~BatchFetches();
  BatchFetches(const BatchFetches&) = delete;
  BatchFetches& operator=(const BatchFetches&) = delete;

  // The cached copy of file `file` (K its key), once its fetch has ended: as downloadOneFileToTemp
  // gives it. A stop while waiting gives the error "stopped".
  tool::Result<std::string> Take(const FileData& file, std::stop_token stop);

 private:
  void Work(std::stop_token stop);

  App& app_;
  const std::vector<std::int64_t> keys_;
  std::stop_source stopping_;
  std::stop_callback<std::function<void()>> forward_;
  std::mutex mu_;
  std::condition_variable_any landed_;
  size_t next_ = 0;                                             // guarded by mu_
  std::map<std::int64_t, tool::Result<std::string>> outcomes_;  // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace client
