// Fresh links: one refresh of the file list at a time, at most one per interval, shared by the fetches
// that wait for it.
#include "client/cache/link_refresher.h"

#include "client/cache/transfer_settings.h"

namespace client {

std::string RecordTraits(const FileData& file) {
  return std::to_string(file.UploadId) + "\n" + std::string(file.Path()) + "\n" + std::string(file.FileName()) + "\n" +
         std::to_string(file.Size);
}

LinkRefresher::Fresh LinkRefresher::FreshUrl(const FileData& file, int seen, const ListFetch& fetch,
                                             std::stop_token stop) {
  const Key key{file.FileId, RecordTraits(file)};
  tool::MutexLock lock(&mu_);
  while (true) {
    if (stop.stop_requested()) return {tool::Status::Error("stopped"), {}, generation_};
    if (generation_ > seen) {
      if (!last_status_.ok()) return {last_status_, {}, generation_};
      auto found = urls_.find(key);
      if (found == urls_.end()) {
        return {tool::Status::Error("the file is no longer in the file list"), {}, generation_};
      }
      return {{}, found->second, generation_};
    }
    if (refreshing_) {
      changed_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !refreshing_; });
      continue;
    }
    if (last_ && Clock::now() < *last_ + min_interval) {
      const Clock::time_point until = *last_ + min_interval;
      const int before = generation_;
      changed_.WaitUntil(mu_, stop, until,
                         [&]() REQUIRES(mu_) { return generation_ != before || refreshing_; });
      continue;  // whatever woke it (a refresh, a stop, the time), the loop looks again
    }
    refreshing_ = true;
    lock.Unlock();
    std::vector<FileData> list = fetch();
    lock.Lock();
    refreshing_ = false;
    last_ = Clock::now();
    ++generation_;
    if (list.empty()) {
      last_status_ = tool::Status::Error("the file list could not be fetched again");
    } else {
      last_status_ = {};
      urls_.clear();
      for (const FileData& listed : list) {
        urls_.emplace(Key{listed.FileId, RecordTraits(listed)}, listed.OriUrl());
      }
    }
    changed_.NotifyAll();
  }
}

std::optional<LinkRefresher::Fresh> LinkRefresher::Known(const FileData& file) const {
  const Key key{file.FileId, RecordTraits(file)};
  tool::MutexLock lock(&mu_);
  if (generation_ == 0 || !last_status_.ok()) return std::nullopt;
  auto found = urls_.find(key);
  if (found == urls_.end()) return std::nullopt;
  return Fresh{{}, found->second, generation_};
}

std::chrono::milliseconds LinkRefresher::DefaultInterval() {
  return LinkRefreshInterval();
}

int LinkRefresher::refreshes() const {
  tool::MutexLock lock(&mu_);
  return generation_;
}

}  // namespace client
