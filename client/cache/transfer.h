// Fetching a customer's original into the cache over a network that drops, stalls, throttles and lets
// signed links expire: the partial file is kept and continued, transient failures are tried again
// after a growing wait, and an expired link is replaced by a fresh one from the file list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/app/app_state.h"
#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

class FileCache;

// What a fetch into the cache reaches: the cache (its copies, the fetches under way, fresh links), the
// login whose customer's folder and file list it uses, and the full list of the folder view.
struct CacheFetch {
  FileCache& cache;
  const LoginSession& session;
  const BrowseState& browse;
};

// What tells a record of the file list from the others that share its FileId (different uploads of
// one file): its upload, folder, name and size, as one text. The cached copy of such a record is named
// by it (CachedNameOf), and its fresh link is found by it with the FileId: a record whose folder, name
// or size changed is another record, with bytes of its own.
std::string RecordTraits(const FileData& file);

// Fresh original URLs from a new file list, for fetches whose link has expired, by record (FileId and
// RecordTraits: never another record's link, though it shares the FileId). A refresh fetches the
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

  // The OriUrl of the record `file` from a refresh newer than `seen` (0: the list the fetch began
  // with): one made already, else one made now by this caller or another waiting at the same time,
  // once the least interval since the last has passed. A list without that very record (same FileId
  // and RecordTraits) gives the error "the file is no longer in the file list". A stop while waiting
  // gives the error "stopped".
  Fresh FreshUrl(const FileData& file, int seen, const ListFetch& fetch, std::stop_token stop) EXCLUDES(mu_);
  // The URL of the record `file` from the newest refresh, if there was one and it holds the record.
  std::optional<Fresh> Known(const FileData& file) const EXCLUDES(mu_);
  // How many refreshes were made (for tests).
  int refreshes() const EXCLUDES(mu_);

  // A minute; $VOSTREL_LINK_REFRESH_MS (milliseconds) shortens it for tests. Set before any fetch.
  std::chrono::milliseconds min_interval{DefaultInterval()};
  static std::chrono::milliseconds DefaultInterval();

 private:
  mutable tool::Mutex mu_;
  tool::CondVar changed_;
  int generation_ GUARDED_BY(mu_) = 0;
  bool refreshing_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> last_ GUARDED_BY(mu_);
  using Key = std::pair<std::int64_t, std::string>;  // FileId, RecordTraits
  std::map<Key, std::string> urls_ GUARDED_BY(mu_);
  tool::Status last_status_ GUARDED_BY(mu_);
};

// Room on the disks the cache and the batches write to, promised to the writes under way. Fetches and
// copies that run at once would otherwise each count the same free bytes, all run out of room half-way
// and complete nothing; with promises, a write starts only when the free space, less what the writes
// under way still need, holds it, and the others fail at once without taking any room. Thread-safe.
class DiskRoom {
 public:
  // One write's need: `bytes` on the file system of the folder `dir`. With `fd` (the file the bytes
  // go into, open for as long as the promise holds), what is still needed shrinks as the file grows
  // towards `bytes`.
  struct Need {
    std::string dir;
    std::uint64_t bytes = 0;
    int fd = -1;
  };

  // Promised room, given back when destroyed (or need by need with Release). Move-only.
  class Promise {
   public:
    Promise() = default;
    Promise(Promise&& other) noexcept;
    Promise& operator=(Promise&& other) noexcept;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise();
    // From now on need `index` shrinks as the file `fd` grows (open until Release or destruction).
    void Track(size_t index, int fd);
    // Gives back need `index` (its bytes are written, or will not be).
    void Release(size_t index);

   private:
    friend class DiskRoom;
    DiskRoom* room_ = nullptr;
    std::vector<std::uint64_t> ids_;  // 0: given back
  };

  struct Granted {
    tool::Status status;  // an error naming the folder, the bytes needed and the bytes free when refused
    Promise promise;
  };

  // Promises every need of `needs` at once, or none. A folder whose file system cannot be read
  // (missing, not allowed) is promised without a check: the write itself will tell.
  Granted Claim(const std::vector<Need>& needs) EXCLUDES(mu_);

  // The bytes promised and not yet written on the file system of `dir` (for tests).
  std::uint64_t Promised(const std::string& dir) EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t bytes = 0;  // rounded up to whole blocks
    int fd = -1;
  };
  std::uint64_t OutstandingLocked(std::uint64_t device) const REQUIRES(mu_);
  void Release(std::uint64_t id) EXCLUDES(mu_);
  void Track(std::uint64_t id, int fd) EXCLUDES(mu_);

  mutable tool::Mutex mu_;
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

// How many transfers run at once: of a batch ($VOSTREL_BATCH_TRANSFERS, default 4) and of the
// prefetch ($VOSTREL_PREFETCH_TRANSFERS, default 2); each from 1 to 16.
int BatchTransfers();
int PrefetchTransfers();

// Fetches `file`'s original into "<dir>/<partial_name>" and renames it to "<dir>/<final_name>" once
// whole. A partial file that an earlier fetch (of this run, or of an ended process) left is continued
// when it is this user's and its bytes came with a strong validator (tool::FetchInto); one that
// another running client writes is left to it, and this fetch writes a private one. With `file.Size`
// above 0, nothing of another length is ever put under the final name. Retries transient failures
// (a body empty, cut short or of another length among them) up to 4 times, 5 requests in all, after
// the growing wait or the wait a Retry-After asks (up to 5 minutes), and refreshes an expired link
// (403, 410). `stop` ends every wait at once. Logs each retry and each failure ("文件下载失败：" and the
// reason). Blocks; background tasks only.
// The fetch first has the file's room promised (fetch.cache.room): by `promised` (its need 0 being this
// fetch's, on the cache's disk) when the caller claimed it already, else by a claim of its own. A fetch
// that finds no room, or runs out of it while writing, keeps no partial file: room is what the other
// files need, and the bytes are fetched again by a run that has room. A file of unknown size
// (`file.Size` 0) has the length its answer announces promised before the first byte is written; an
// answer announcing more than the disk holds is refused at once ("download refused: ...").
tool::Status FetchOriginal(const CacheFetch& fetch, const FileData& file, const std::string& dir,
                           const std::string& final_name, std::stop_token stop,
                           DiskRoom::Promise* promised = nullptr);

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

  const CacheFetch fetch_;
  const std::vector<std::int64_t> keys_;
  const std::string target_;
  std::stop_source stopping_;
  std::stop_callback<std::function<void()>> forward_;
  tool::Mutex mu_;
  tool::CondVar landed_;  // an outcome landed, or a copy gave its room back
  tool::CondVar turn_;    // claiming_ went false
  size_t next_ GUARDED_BY(mu_) = 0;
  bool claiming_ GUARDED_BY(mu_) = false;  // a worker claims room for the latest position taken
  std::map<std::int64_t, tool::Result<std::string>> outcomes_ GUARDED_BY(mu_);
  std::map<size_t, DiskRoom::Promise> copies_ GUARDED_BY(mu_);  // room by position in keys_
  std::set<size_t> fetching_ GUARDED_BY(mu_);                    // positions whose fetch runs
  std::set<size_t> copied_ GUARDED_BY(mu_);                      // of those, the copies ended already
  std::vector<std::jthread> workers_;
};

}  // namespace client
