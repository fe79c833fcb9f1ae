// The workers of a batch's fetches: claims in the batch's order, fetches into the cache, outcomes by key.
#include "client/batch/batch_fetches.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "client/browse/browse_lookups.h"
#include "client/cache/cache_download.h"
#include "client/cache/cache_folder.h"
#include "client/cache/transfer_settings.h"
#include "tool/log.h"

namespace client {

BatchFetches::BatchFetches(const CacheFetch& fetch, std::vector<std::int64_t> keys, std::string target,
                           std::stop_token stop)
    : fetch_(fetch),
      keys_(std::move(keys)),
      target_(std::move(target)),
      forward_(stop, std::function<void()>([this] { stopping_.request_stop(); })) {
  const int count = std::min<int>(BatchTransfers(), int(std::max<size_t>(keys_.size(), 1)));
  for (int n = 0; n < count; ++n) {
    workers_.emplace_back([this, token = stopping_.get_token()](std::stop_token) { Work(token); });
  }
}

BatchFetches::~BatchFetches() {
  stopping_.request_stop();
  workers_.clear();  // joins
}

void BatchFetches::Work(std::stop_token stop) {
  for (;;) {
    {
      // Room is promised in the batch's order: one worker at a time claims it, for the next files.
      tool::MutexLock lock(&mu_);
      if (!turn_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !claiming_; })) return;
      if (next_ >= keys_.size()) {
        turn_.NotifyOne();  // the next waiting worker sees the end too
        return;
      }
      claiming_ = true;
    }
    // The worker keeps the turn while its files need no fetch (cached already, or failing at once):
    // their outcomes land in a row, without a hand-over to another worker for each.
    if (!ClaimUntilAFetch(stop)) return;
  }
}

bool BatchFetches::ClaimUntilAFetch(std::stop_token stop) {
  for (;;) {
    size_t position = 0;
    std::int64_t key = 0;
    {
      tool::MutexLock lock(&mu_);
      if (next_ >= keys_.size() || stop.stop_requested()) {
        claiming_ = false;
        turn_.NotifyOne();
        return !stop.stop_requested();
      }
      position = next_++;
      key = keys_[position];
    }
    // The claim asks the file systems, so it runs outside the lock: the copies (Take, Copied) never
    // wait for it. Only this worker adds to copies_ meanwhile, so its size can only shrink.
    std::optional<FileData> file = FileRecord(fetch_.browse, key);
    std::string cached;
    DiskRoom::Granted room;
    if (file) {
      // Need 0 is for the fetch into the cache (none when the cache holds the file), need 1 for the
      // copy below the target.
      // A copy of another length than the record's is no copy of it: the file is fetched.
      cached = fetch_.cache.CachedCopyOf(key);
      if (!cached.empty() && !IsWholeCopy(cached, *file)) cached.clear();
      const std::uint64_t size = file->Size > 0 ? std::uint64_t(file->Size) : 0;
      const CachedName name = CachedNameOf(fetch_, *file, cache_made_);
      const bool in_cache = !cached.empty() || (name.status.ok() && name.Holds(*file));
      for (;;) {
        size_t held = 0;
        {
          tool::MutexLock lock(&mu_);
          held = copies_.size();
        }
        room = fetch_.cache.room.Claim({{name.dir, in_cache ? 0 : size}, {target_, size}});
        if (room.status.ok()) break;
        // Earlier files of this batch hold room until their copies are made (a copy over an older
        // file gives that file's room back too): the file fails only once none is left that could
        // make room for it, whatever the timing of the fetches running ahead.
        tool::MutexLock lock(&mu_);
        if (copies_.size() < held) continue;  // room came back during the claim
        if (copies_.empty()) break;
        room_waiting_ = true;
        const bool back = room_back_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return copies_.size() < held; });
        room_waiting_ = false;
        if (!back) break;
      }
    }
    tool::Result<std::string> outcome;
    if (!file) {
      outcome.status = tool::Status::Error("no file with key " + std::to_string(key));
    } else if (!room.status.ok()) {
      outcome.status = tool::Status::Error(room.status.code(), "not saved, the disk is full: " + room.status.text());
    } else if (!cached.empty()) {
      outcome.value = std::move(cached);
    }
    const bool fetch = file && room.status.ok() && outcome.value.empty();
    bool awaited = false;
    {
      tool::MutexLock lock(&mu_);
      if (file && room.status.ok()) copies_.insert_or_assign(position, std::move(room.promise));
      if (fetch) {
        fetching_.insert(position);
        claiming_ = false;
      } else {
        outcomes_.insert_or_assign(key, std::move(outcome));
        awaited = awaited_ == key;
      }
    }
    if (awaited) landed_.NotifyOne();
    if (!fetch) continue;
    turn_.NotifyOne();  // another worker claims the next files while this one fetches
    Fetch(position, key, *file, stop);
    return true;
  }
}

void BatchFetches::Fetch(size_t position, std::int64_t key, const FileData& file, std::stop_token stop) {
  DiskRoom::Promise* promise = nullptr;
  {
    tool::MutexLock lock(&mu_);
    promise = &copies_[position];  // stays in place: only this worker touches it until fetching_ ends
  }
  tool::Result<std::string> outcome = downloadOneFileToTemp(fetch_, file, stop, promise);
  bool awaited = false;
  bool room_back = false;
  {
    tool::MutexLock lock(&mu_);
    if (fetching_.erase(position) > 0) {
      auto found = copies_.find(position);
      if (found != copies_.end()) found->second.Release(0);
      if (copied_.erase(position) > 0) {
        copies_.erase(position);
        room_back = room_waiting_;
      }
    }
    outcomes_.insert_or_assign(key, std::move(outcome));
    awaited = awaited_ == key;
  }
  if (awaited) landed_.NotifyOne();
  if (room_back) room_back_.NotifyOne();
}

void BatchFetches::Copied(size_t position) {
  {
    tool::MutexLock lock(&mu_);
    if (fetching_.contains(position)) {
      copied_.insert(position);  // given back once its fetch has ended
      return;
    }
    copies_.erase(position);
    if (!room_waiting_) return;
  }
  room_back_.NotifyOne();  // the claim waits for this room
}

tool::Result<std::string> BatchFetches::Take(const FileData& file, std::stop_token stop) {
  tool::MutexLock lock(&mu_);
  if (!outcomes_.contains(file.K)) {
    // The lines held back show before the batch waits, written outside the lock.
    lock.Unlock();
    tool::FlushLog();
    lock.Lock();
    awaited_ = file.K;
    landed_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return outcomes_.contains(file.K); });
    awaited_.reset();
  }
  auto found = outcomes_.find(file.K);
  if (found == outcomes_.end()) return {std::string(), tool::Status::Error("stopped")};
  return found->second;
}

}  // namespace client
