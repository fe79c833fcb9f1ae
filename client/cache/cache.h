// The local cache of the customer's files and the preview. The prefetch task (downloadToTemp) fetches
// every file of the full list into "<CacheRootDir()>/<customerId>", one at a time; the batch download
// takes its copies from there; the preview shows a cached picture from its path.
//
// A cached file "<FileId>.tmp" is complete: it is fetched as "<FileId>.tmp.t" and renamed once the
// fetch has ended well. One fetch per file at a time: a second caller asking for a file that is being
// fetched waits for that fetch and takes its outcome, so two fetches never write the same partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "client/app/app_state.h"
#include "client/cloud/cloud_records.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "client/cache/transfer.h"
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

// The cache folder of `customerId`: "<CacheRootDir()>/<customerId>"; "" when the user's cache folder
// is unknown.
std::string CustomerCacheDir(std::int64_t customerId);

// Makes sure `dir` (a folder below the user's cache folder) exists with every missing parent below
// `base`, each private to the user (tool::MakePrivateDir: made 0700; a link, another user's folder,
// one others may write into or anything not a folder on the way below `base` is refused; a folder of
// ours readable by others is made private).
tool::Status MakePrivateDirs(const std::string& base, const std::string& dir);

// The cache folder of the logged-in customer, made if missing, and the cached name "<file_id>.tmp".
// (A record whose FileId other records share is cached under a name of its own: see
// downloadOneFileToTemp.)
// When the folder cannot be made: logs "创建临时文件夹失败：" and the error, and returns the folder,
// an empty name and the error.
struct TempFileName {
  std::string savePath;
  std::string file_name;
  tool::Status status;
};
TempFileName getTempFile(const LoginSession& session, std::int64_t file_id);

// Where `file`'s cached copy lives: the cache folder (made if missing, as getTempFile does) and the
// cached name ("<FileId>.tmp", or "<FileId>-<digest of its folder, name, size and upload>.tmp" for a
// record whose FileId other records of the full list share). An error for a FileId that is no positive
// number, or a cache folder that cannot be made (logged as getTempFile does).
struct CachedName {
  std::string dir;
  std::string name;
  tool::Status status;

  std::string Path() const;
  // Whether the cache holds the file under its final name.
  bool Exists() const;
  // Whether the cache holds `file` whole under its final name: a file there of another length than
  // `file.Size` (when above 0) is no copy of it.
  bool Holds(const FileData& file) const;
};

// Whether `path` is a whole copy of `file`: a regular file of `file.Size` bytes (any length when the
// size is unknown, 0).
bool IsWholeCopy(const std::string& path, const FileData& file);
CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file);

// The full path of `file`'s cached copy, fetched first (as "<name>.t", renamed when complete; see
// FetchOriginal) when the cache does not hold it. A failed fetch is logged ("文件下载失败：" and the
// error) and leaves nothing under the final name. A record whose FileId is not a positive number fails
// with a log line; one whose FileId other records of the full list share is cached as
// "<FileId>-<digest of its folder, name, size and upload>.tmp", so each keeps its own bytes. Blocks
// on the network; background tasks only. `promised`: room the caller has promised for the fetch (see
// FetchOriginal).
tool::Result<std::string> downloadOneFileToTemp(const CacheFetch& fetch, const FileData& file,
                                                std::stop_token stop = {}, DiskRoom::Promise* promised = nullptr);

// The prefetch task: waits until a rendering has ended with a full list that holds files, then walks
// it in order, PrefetchTransfers() files at a time, waiting between files while tempPause is 1, and
// records each cached copy, showing how far it got in #cache-state. Returns after one walk, or when
// `stop` is requested. It reaches the page, the cache and what a fetch into it needs, and the download
// flags.
struct Prefetch {
  Engine& win;
  CacheFetch fetch;
  const DownloadFlags& flags;
};
void downloadToTemp(const Prefetch& prefetch, std::stop_token stop);

// Script function getFileByKey: shows file `key` in #preview-img from a background task: a cached
// picture from "file://" and its path, anything else from its thumbnail URL, a key outside the list
// as an empty "src". Main thread; returns at once. It reaches the page, the full list, the cache's
// copies and the one thread the preview runs on (App::preview_task, a thread of the group).
struct Preview {
  Engine& win;
  const BrowseState& browse;
  const FileCache& cache;
  LatestTask& task;
  TaskGroup& tasks;
};
void getFileByKey(const Preview& preview, std::int64_t key);

}  // namespace client
