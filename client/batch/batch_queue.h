// The batches waiting behind the one that runs, and the download flags they keep up meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <stop_token>
#include <string>
#include <vector>

#include "client/app/app_state.h"
#include "tool/mutex.h"

namespace client {

// One queued batch: the keys to save in order, the target folder, and the folder on screen when it
// was asked for (folders below it are recreated below the target).
struct Batch {
  std::vector<std::int64_t> keys;
  std::string target;
  std::string base_path;
};

// The batches waiting and whether a task runs them; it sets the download flags. Thread-safe.
class BatchQueue {
 public:
  explicit BatchQueue(DownloadFlags& flags) : flags_(flags) {}

  // Queues `batch` and sets downloading and tempPause to 1; true when no task runs the queue yet (the
  // caller then starts one).
  bool Push(Batch batch) EXCLUDES(mu_);
  // The next batch, or false when none waits: then the queue has no task any more, and downloading
  // and tempPause are 0 (set under the queue's lock, so that a Push racing with the end is not lost).
  bool Pop(Batch& batch) EXCLUDES(mu_);
  // Forgets the waiting batches and ends as Pop does when none waits (the client is closing).
  void Abandon() EXCLUDES(mu_);
  // The user's cancel: the waiting batches are dropped and the running one stops at once: every wait
  // of its current file (a retry's, a Retry-After's, for room, for a fetch) ends, and no further file
  // starts. The next batch queued runs as usual.
  void Cancel() EXCLUDES(mu_);
  bool CancelRequested() EXCLUDES(mu_);
  // Requested by Cancel for the batch that Pop handed out last.
  std::stop_token CancelToken() EXCLUDES(mu_);
  // The folder the batch that ran last saved into: its target as the batch used it, cleaned
  // ("/a/new/../b" is "/a/b", whether or not "new" exists); "" before the first batch and after a
  // target that is not an absolute path.
  std::string LastTarget() EXCLUDES(mu_);
  void SetLastTarget(const std::string& target) EXCLUDES(mu_);

 private:
  DownloadFlags& flags_;
  tool::Mutex mu_;
  std::deque<Batch> waiting_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool cancel_ GUARDED_BY(mu_) = false;
  std::stop_source cancelling_ GUARDED_BY(mu_);  // of the batch Pop handed out last
  std::string last_target_ GUARDED_BY(mu_);
};

}  // namespace client
