// The bytes of the fetches of originals under way, by file key, for the progress a user watches: set by
// the fetches (client/cache/fetch_original.h), read by the batch's progress.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tool/mutex.h"

namespace client {

// The bytes that the fetches of originals under way hold so far, by file key (FileData::K), for the
// progress a user watches. A fetch's entry is set as its bytes arrive and removed when it ends.
// Thread-safe; each call is one short lock.
class FetchProgress {
 public:
  void Set(std::int64_t key, std::int64_t have) EXCLUDES(mu_);
  void Ended(std::int64_t key) EXCLUDES(mu_);
  // The fetches under way and the bytes each holds.
  std::vector<std::pair<std::int64_t, std::int64_t>> InFlight() const EXCLUDES(mu_);

 private:
  mutable tool::Mutex mu_;
  std::unordered_map<std::int64_t, std::int64_t> have_ GUARDED_BY(mu_);
};

}  // namespace client
