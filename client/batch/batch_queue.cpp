// The batch queue: pushes, pops, the user's cancel and the last target, under one lock.
#include "client/batch/batch_queue.h"

#include <utility>

#include "tool/path.h"

namespace client {

bool BatchQueue::Push(Batch batch) {
  tool::MutexLock lock(&mu_);
  waiting_.push_back(std::move(batch));
  flags_.downloading = 1;
  flags_.tempPause = 1;
  if (running_) return false;
  running_ = true;
  return true;
}

bool BatchQueue::Pop(Batch& batch) {
  tool::MutexLock lock(&mu_);
  if (!waiting_.empty()) {
    batch = std::move(waiting_.front());
    waiting_.pop_front();
    cancel_ = false;
    cancelling_ = std::stop_source();
    return true;
  }
  running_ = false;
  cancel_ = false;
  flags_.downloading = 0;
  flags_.tempPause = 0;
  return false;
}

void BatchQueue::Cancel() {
  std::stop_source cancelling;
  {
    tool::MutexLock lock(&mu_);
    waiting_.clear();
    if (!running_) return;
    cancel_ = true;
    cancelling = cancelling_;
  }
  cancelling.request_stop();  // wakes the batch's waits; outside the lock, which they never need
}

bool BatchQueue::CancelRequested() {
  tool::MutexLock lock(&mu_);
  return cancel_;
}

std::stop_token BatchQueue::CancelToken() {
  tool::MutexLock lock(&mu_);
  return cancelling_.get_token();
}

std::string BatchQueue::LastTarget() {
  tool::MutexLock lock(&mu_);
  return last_target_;
}

void BatchQueue::SetLastTarget(const std::string& target) {
  // The folder the batch writes into: its target cleaned, as OpenSaveTarget opens it.
  std::string used = !target.empty() && target.front() == '/' ? tool::CleanPath(target) : std::string();
  tool::MutexLock lock(&mu_);
  last_target_ = std::move(used);
}

void BatchQueue::Abandon() {
  tool::MutexLock lock(&mu_);
  waiting_.clear();
  running_ = false;
  flags_.downloading = 0;
  flags_.tempPause = 0;
}

}  // namespace client
