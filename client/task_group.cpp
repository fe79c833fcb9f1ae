/*
 * Runs background work on threads that are joined, not detached. A TaskGroup thread marks its
 * entry done under mu_, and a later Start or a Shutdown that saw all tasks end joins it.
 * LatestTask and TaskQueue hand the group a Drain loop as one task, which takes their waiting work
 * piece by piece.
 */
#include "client/task_group.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "tool/log.h"

namespace client {

TaskGroup::~TaskGroup() {
  std::list<Entry> entries;
  {
    tool::MutexLock lock(&mu_);
    shut_down_ = true;
    // Swapping lists moves no element, so the entry reference held by a task still running stays
    // valid until its join.
    entries.swap(entries_);
  }
  // jthread's destructor requests stop and joins; done outside the lock, which the tasks need.
  entries.clear();
}

bool TaskGroup::Start(std::string name, Task task) {
  tool::MutexLock lock(&mu_);
  if (shut_down_) return false;
  ReapLocked();
  Entry& entry = entries_.emplace_back();
  // mu_ stays held until entry.thread is assigned, so even a task that ends at once cannot be
  // marked done, and reaped, before that.
  ++running_;
  // The entry's address stays valid: std::list never moves its elements, and an entry is erased only
  // once its task has marked it done under mu_.
  entry.thread =
      std::jthread([this, &entry, name = std::move(name), task = std::move(task)](std::stop_token stop) {
        try {
          task(stop);
        } catch (const std::exception& e) {
          tool::Log("background task " + name + " failed: ", e.what());
        } catch (...) {
          tool::Log("background task " + name + " failed: ", "unknown error");
        }
        tool::MutexLock done_lock(&mu_);
        entry.done = true;
        --running_;
        changed_.NotifyAll();
      });
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done) {
      // The task has passed its last use of mu_ except the unlock; join() waits for that.
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Shutdown(std::chrono::milliseconds limit) {
  tool::MutexLock lock(&mu_);
  shut_down_ = true;
  for (Entry& entry : entries_) entry.thread.request_stop();
  // The wait releases mu_, which ending tasks need to count themselves out. Those still running at
  // the limit keep their entries, and the destructor joins them.
  bool all_ended = changed_.WaitFor(mu_, limit, [this]() REQUIRES(mu_) { return running_ == 0; });
  if (all_ended) ReapLocked();
  return all_ended;
}

int TaskGroup::Running() const {
  tool::MutexLock lock(&mu_);
  return running_;
}

bool LatestTask::Run(TaskGroup& group, TaskGroup::Task task) {
  tool::MutexLock lock(&mu_);
  // With one thread busy on A, handing over B and then C leaves only C waiting; B never runs.
  waiting_ = std::move(task);  // replaces work that had not begun yet
  if (running_ >= threads_) return true;
  ++running_;
  lock.Unlock();
  if (group.Start(name_, [this](std::stop_token stop) { Drain(stop); })) return true;
  lock.Lock();
  --running_;
  if (running_ == 0) waiting_.reset();
  return false;
}

void LatestTask::Drain(std::stop_token stop) {
  for (;;) {
    TaskGroup::Task task;
    {
      tool::MutexLock lock(&mu_);
      if (!waiting_ || stop.stop_requested()) {
        if (stop.stop_requested()) waiting_.reset();
        // Counted out under the same lock as the check for work, so a concurrent Run either leaves
        // work this loop will see or starts a new thread.
        --running_;
        return;
      }
      task = std::move(*waiting_);
      // A moved-from optional still holds a value; without the reset the next pass would take it
      // again.
      waiting_.reset();
    }
    try {
      task(stop);
    } catch (const std::exception& e) {
      tool::Log("background task " + name_ + " failed: ", e.what());
    } catch (...) {
      tool::Log("background task " + name_ + " failed: ", "unknown error");
    }
  }
}

bool TaskQueue::Run(TaskGroup& group, TaskGroup::Task task) {
  tool::MutexLock lock(&mu_);
  waiting_.push_back(std::move(task));
  if (running_ >= workers_) return true;
  ++running_;
  lock.Unlock();
  if (group.Start(name_, [this](std::stop_token stop) { Drain(stop); })) return true;
  lock.Lock();
  --running_;
  if (running_ == 0) waiting_.clear();  // nothing will ever run them; dropping answers what they held
  return false;
}

// Unlike LatestTask, this loop goes on after a stop request: each queued task still runs and sees
// the stop through its token.
void TaskQueue::Drain(std::stop_token stop) {
  for (;;) {
    TaskGroup::Task task;
    {
      tool::MutexLock lock(&mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      task(stop);
    } catch (const std::exception& e) {
      tool::Log("background task " + name_ + " failed: ", e.what());
    } catch (...) {
      tool::Log("background task " + name_ + " failed: ", "unknown error");
    }
  }
}

bool PauseTask(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wake-up does not shorten the pause; only the period
  // or a stop ends it.
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace client
