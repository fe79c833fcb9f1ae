// The page's pictures from the network, fetched by the client and never by the engine: the thumbnails
// of the tiles and the preview, kept on disk below the cache folder, and the login's QR image. The page
// names them by local URLs ("file://thumb/<name>", "file://cloud/index/tools/qrcode?data=..."), which
// reach the client's loader like every other "file://" load; the loader hands them here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/app/app_state.h"
#include "client/cache/file_cache.h"
#include "client/cloud/cloud_records.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// The page's URL of a thumbnail: this, then its name (ThumbName).
inline constexpr std::string_view kThumbUrlPrefix = "file://thumb/";
// The page's URL of a picture of the cloud service: this, then the picture's path and query below the
// service's base URL. Only the login's QR image is served so (kCloudImagePath).
inline constexpr std::string_view kCloudImagePrefix = "file://cloud";
inline constexpr std::string_view kCloudImagePath = "/index/tools/qrcode?data=";

// How many pictures are fetched at once: as many as the engine itself would fetch from one host, so
// that the first screen of thumbnails arrives in as few round trips as before.
inline constexpr int kPageImageTransfers = 6;

// The most bytes of one picture from the network; a larger one fails.
inline constexpr std::uint64_t kMaxPageImageBytes = std::uint64_t(16) << 20;

// How many bytes the thumbnails on disk may take together: $VOSTREL_THUMB_CACHE_BYTES, else 200 MiB.
std::uint64_t ThumbCacheBytes();

// The folder of the thumbnails: "<user cache folder>/pelicora/thumbs", beside the customers' copies
// (CacheRootDir()); "" when the user's cache folder is unknown.
std::string ThumbCacheDir();

// The name a record's thumbnail is kept under, the identity of the record and never its URL (whose
// signed query changes from list to list): "<customerId>-<FileId>", and for a record whose FileId
// other records of the full list share (`shared_id`) "-" and the digest of its folder, name, size and
// upload after it, as the cache names originals. "" for a FileId that is no positive number.
std::string ThumbName(std::int64_t customerId, const FileData& file, bool shared_id);

// Whether `name` could be a thumbnail's name: digits, "-" and lower-case hexadecimal digits only.
bool IsThumbName(std::string_view name);

// GETs `url` through the client's transfer layer (tool::FetchInto: the proxy and trust rules of every
// request), retrying a transient failure as originals are retried (tool::IsTransient, tool::RetryWait
// from RetryBase(), at most 4 retries), and returns the body (at most kMaxPageImageBytes). Failures are
// logged with `what` and the reason. `stop` ends the waits and the transfer. Any background thread.
tool::Result<std::string> FetchPageImage(const std::string& url, const std::string& what,
                                         std::stop_token stop = {});

// The thumbnails on disk: one file a name in one folder, together at most `max_bytes`; the least
// recently used go first. Use is remembered across runs by each file's modification time, which every
// read renews. Thread-safe; every call may touch the disk.
class ThumbCache {
 public:
  ThumbCache(std::string dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

  // The bytes kept under `name`, marked as just used; nothing when none are kept.
  std::optional<std::string> Read(const std::string& name) EXCLUDES(mu_);
  // Keeps `bytes` under `name` (written to a temporary name and renamed), then removes the least
  // recently used others until all fit the bound. A picture larger than the bound is not kept.
  tool::Status Store(const std::string& name, const std::string& bytes) EXCLUDES(mu_);
  // Bytes of the thumbnails kept now.
  std::uint64_t HeldBytes() EXCLUDES(mu_);

  const std::string& dir() const { return dir_; }

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t used = 0;  // order of use: higher is more recent
  };
  // Reads the folder once: each thumbnail's size and, from its modification time, its order of use.
  void LoadLocked() REQUIRES(mu_);
  void UseLocked(const std::string& name, std::uint64_t size) REQUIRES(mu_);
  void ForgetLocked(const std::string& name) REQUIRES(mu_);

  const std::string dir_;
  const std::uint64_t max_bytes_;
  tool::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::uint64_t clock_ GUARDED_BY(mu_) = 0;
  std::uint64_t held_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::string> by_use_ GUARDED_BY(mu_);
};

// The page's network pictures for the life of the window: the thumbnails' local URLs for the tiles
// and the preview, and the answers to the page's requests for them. A kept thumbnail is answered from
// the disk at once; a missing one is fetched, a few at a time, in the order the page asks (the page
// asks only for the tiles near the part on view), kept, and answered; one that cannot be fetched is
// answered 404 or 502, so the page shows its fall-back.
class PageImages {
 public:
  // What the thumbnails' names are made from: the logged-in customer, the full list and which of its
  // ids are shared (the cache's count).
  struct Source {
    const LoginSession& session;
    const BrowseState& browse;
    FileCache& cache;
  };
  // `transfers`: how many fetches run at once.
  PageImages(Source source, std::string dir, std::uint64_t max_bytes, int transfers = kPageImageTransfers)
      : source_(source), thumbs_(std::move(dir), max_bytes), fetches_("fetch page image", transfers) {}

  // The local URL of `file`'s thumbnail, HTML-safe, appended to `out`: kThumbUrlPrefix and its name;
  // nothing for a record without a name of its own (the tile shows its fall-back). Any thread.
  void AppendThumbUrl(std::string& out, const FileData& file);
  std::string ThumbUrl(const FileData& file);

  // Whether `url` names a picture served here.
  static bool Takes(const std::string& url);

  // Answers `request` (a URL Takes) from a task of `reads`, or of this object's fetches when it must
  // come from the network; every request is answered. Main thread or any; never blocks.
  void Serve(std::shared_ptr<Request> request, TaskQueue& reads, TaskGroup& tasks);

  ThumbCache& thumbs() { return thumbs_; }

 private:
  void ServeThumb(std::shared_ptr<Request> request, std::string name, TaskGroup& tasks);
  // The thumbnail URL the service gives the record `name` names; "" when no record of the held list
  // has that name.
  std::string RemoteUrlOf(const std::string& name) EXCLUDES(mu_);

  Source source_;
  ThumbCache thumbs_;
  TaskQueue fetches_;
  tool::Mutex mu_;
  // The list the names below were made from, and each of its records' position by thumbnail name.
  std::shared_ptr<const std::vector<FileData>> named_list_ GUARDED_BY(mu_);
  std::int64_t named_customer_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> positions_ GUARDED_BY(mu_);
};

}  // namespace client
