// Fresh links for originals whose signed link expired, from a new file list, and what tells one record
// of the list from others that share its FileId.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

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

}  // namespace client
