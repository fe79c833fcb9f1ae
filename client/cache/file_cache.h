// The local cache of the customer's files for the life of the run: the cached copies by file key, the
// fetches under way, the fresh links and the room promised; and what a fetch into the cache reaches.
//
//
// A cached file "<FileId>.tmp" is complete: it is fetched as "<FileId>.tmp.t" and renamed once the
// fetch has ended well. One fetch per file at a time: a second caller asking for a file that is being
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/app/app_state.h"
#include "client/cache/disk_room.h"
#include "client/cache/fetch_progress.h"
#include "client/cache/link_refresher.h"
#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// What the cache knows for the life of the run: the cached copy of each file key the prefetch reached,
// and the fetches under way. Thread-safe; one mutex guards its maps and is never held across a fetch.
class FileCache {
 public:
  // The path of the cached copy of file `key` as the prefetch task recorded it; "" when not (yet) known.
  std::string CachedCopyOf(std::int64_t key) const EXCLUDES(mu_);
  // Records the cached copy of file `key` (the prefetch task alone calls it).
  void SetCachedCopy(std::int64_t key, std::string path) EXCLUDES(mu_);

  // Runs `fetch` for `path` unless a fetch of that same path is under way; then waits for it (or for
  // `stop`) and returns its outcome. A stop while waiting gives the error "stopped".
  tool::Status FetchOnce(const std::string& path, const std::function<tool::Status()>& fetch,
                         std::stop_token stop) EXCLUDES(mu_);

  // Whether `file_id` names more than one record of `list` (such records never share a cached copy).
  bool SharedId(const std::shared_ptr<const std::vector<FileData>>& list, std::int64_t file_id) EXCLUDES(mu_);

  // Fresh links for originals whose signed link expired.
  LinkRefresher links;

  // Room promised to the fetches and batch copies under way.
  DiskRoom room;

  // The bytes the fetches of originals under way hold so far, for the batch's progress.
  FetchProgress progress;

  // The period of the prefetch task's waits (readyToDown, tempPause); tests shorten it before any
  // task starts.
  std::chrono::milliseconds poll_period{1000};

 private:
  // A fetch under way; its fields are read and written with mu_ held.
  struct Flight {
    bool done = false;
    tool::Status status;
  };
  mutable tool::Mutex mu_;
  tool::CondVar landed_;
  std::unordered_map<std::int64_t, std::string> copies_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  // The list id_counts_ counts the ids of.
  const std::vector<FileData>* ids_of_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<std::int64_t, int> id_counts_ GUARDED_BY(mu_);
};

// What a fetch into the cache reaches: the cache (its copies, the fetches under way, fresh links), the
// login whose customer's folder it uses, the full list of the folder view, and the fetch of the file
// list anew that a refresh of an expired link makes (the file-list call under the login).
struct CacheFetch {
  FileCache& cache;
  const LoginSession& session;
  const BrowseState& browse;
  LinkRefresher::ListFetch list;
};

}  // namespace client
