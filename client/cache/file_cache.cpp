// The cache's record of copies and fetches under way, and the count of shared file ids.
#include "client/cache/file_cache.h"

#include <utility>

namespace client {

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

}  // namespace client
