#include "client/cache/fetch_progress.h"

namespace client {

void FetchProgress::Set(std::int64_t key, std::int64_t have) {
  tool::MutexLock lock(&mu_);
  have_[key] = have;
}

void FetchProgress::Ended(std::int64_t key) {
  tool::MutexLock lock(&mu_);
  have_.erase(key);
}

std::vector<std::pair<std::int64_t, std::int64_t>> FetchProgress::InFlight() const {
  tool::MutexLock lock(&mu_);
  return {have_.begin(), have_.end()};
}

}  // namespace client
