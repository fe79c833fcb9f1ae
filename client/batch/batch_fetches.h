// The fetches of a batch into the cache, running ahead of its copies with room promised in the batch's
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/cache/disk_room.h"
#include "client/cache/file_cache.h"
#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// The fetches of a batch: the files of `keys` that the cache lacks are fetched into it ahead of the
// copies, BatchTransfers() at a time, in the batch's order, so that the copies (one after the other,
// in order) mostly wait for none. Room for each file's copy below `target` (and for its fetch into
// the cache) is promised in the batch's order before the file is fetched, so that fetches running
// ahead never take the room an earlier file's copy needs. A file without room waits while earlier
// files of the batch still hold room (their copies give it back), and fails without being fetched
// once none do. Destroying it stops and joins its fetches.
class BatchFetches {
 public:
  BatchFetches(const CacheFetch& fetch, std::vector<std::int64_t> keys, std::string target,
               std::stop_token stop);
  ~BatchFetches();
  BatchFetches(const BatchFetches&) = delete;
  BatchFetches& operator=(const BatchFetches&) = delete;

  // The cached copy of file `file` (K its key), once its fetch has ended: as downloadOneFileToTemp
  // gives it. A stop while waiting gives the error "stopped".
  tool::Result<std::string> Take(const FileData& file, std::stop_token stop) EXCLUDES(mu_);
  // The copy of the batch's file at `position` (in `keys`) is done, failed or will not be made: the
  // room promised for it is given back.
  void Copied(size_t position) EXCLUDES(mu_);

 private:
  void Work(std::stop_token stop) EXCLUDES(mu_);
  // With the turn to claim: claims the next files, landing the outcomes of those that need no fetch,
  // up to the first that does (fetched, the turn passed on first) or the end; false when stopped.
  bool ClaimUntilAFetch(std::stop_token stop) EXCLUDES(mu_);
  // Fetches the file at `position` into the cache with the room promised for it, and lands its outcome.
  void Fetch(size_t position, std::int64_t key, const FileData& file, std::stop_token stop) EXCLUDES(mu_);

  const CacheFetch fetch_;
  const std::vector<std::int64_t> keys_;
  const std::string target_;
  std::stop_source stopping_;
  std::stop_callback<std::function<void()>> forward_;
  tool::Mutex mu_;
  // Each wait has its own condition and one waiter at most, woken only when what it waits for came:
  tool::CondVar landed_;     // the outcome Take waits for (awaited_) landed
  tool::CondVar room_back_;  // a copy gave its room back while the claim waits for it (room_waiting_)
  tool::CondVar turn_;       // claiming_ went false: one waiting worker takes the next claim
  std::optional<std::int64_t> awaited_ GUARDED_BY(mu_);  // the key Take waits for
  bool room_waiting_ GUARDED_BY(mu_) = false;
  size_t next_ GUARDED_BY(mu_) = 0;
  bool claiming_ GUARDED_BY(mu_) = false;  // a worker claims room for the latest position taken
  std::map<std::int64_t, tool::Result<std::string>> outcomes_ GUARDED_BY(mu_);
  std::map<size_t, DiskRoom::Promise> copies_ GUARDED_BY(mu_);  // room by position in keys_
  std::set<size_t> fetching_ GUARDED_BY(mu_);                    // positions whose fetch runs
  std::set<size_t> copied_ GUARDED_BY(mu_);                      // of those, the copies ended already
  // The cache folder made and checked for this batch: touched only by the worker that claims.
  std::string cache_made_;
  std::vector<std::jthread> workers_;
};

}  // namespace client
