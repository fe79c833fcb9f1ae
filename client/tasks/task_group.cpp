// The task group's threads, the newest-only tasks and the bounded queues.
#include "client/tasks/task_group.h"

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
  bool all_ended = changed_.WaitFor(mu_, limit, [this]() REQUIRES(mu_) { return running_ == 0; });
  if (all_ended) ReapLocked();
  return all_ended;
}

int TaskGroup::Running() const {
  tool::MutexLock lock(&mu_);
  return running_ - idle_;
}

int TaskGroup::Threads() const {
  tool::MutexLock lock(&mu_);
  return running_;
}

void TaskGroup::CountIdle(int change) {
  tool::MutexLock lock(&mu_);
  idle_ += change;
}

bool PooledWork::HandOver(TaskGroup& group) {
  if (idle_ > 0) {
    // The worker counts as at work from now on, so that the group's Running() never reads 0 while
    // handed work waits for a worker to wake.
    --idle_;
    ++called_;
    group.CountIdle(-1);
    wake_.NotifyOne();
    return true;
  }
  if (running_ >= workers_) return true;  // a busy worker takes it when done
  ++running_;
  mu_.Unlock();  // not held while the group starts the worker
  const bool started = group.Start(name_, [this, &group](std::stop_token stop) { Work(group, stop); });
  mu_.Lock();
  if (started) return true;
  --running_;
  if (running_ == 0) DropLocked();  // nothing will ever run them
  return false;
}

void PooledWork::Work(TaskGroup& group, std::stop_token stop) {
  tool::MutexLock lock(&mu_);
  for (;;) {
    std::optional<TaskGroup::Task> task;
    if (!stop.stop_requested() || finish_on_stop_) task = TakeLocked();
    if (!task) {
      if (stop.stop_requested()) {
        DropLocked();
        --running_;
        return;
      }
      ++idle_;
      group.CountIdle(+1);
      wake_.Wait(mu_, stop, [this]() REQUIRES(mu_) { return called_ > 0; });
      if (called_ > 0) {
        --called_;  // the caller counted this worker at work again
      } else {
        --idle_;    // woken by the stop
        group.CountIdle(-1);
      }
      continue;
    }
    lock.Unlock();
    try {
      (*task)(stop);
    } catch (const std::exception& e) {
      tool::Log("background task " + name_ + " failed: ", e.what());
    } catch (...) {
      tool::Log("background task " + name_ + " failed: ", "unknown error");
    }
    task.reset();  // what the task holds goes before the next one begins
    lock.Lock();
  }
}

bool LatestTask::Run(TaskGroup& group, TaskGroup::Task task) {
  tool::MutexLock lock(&mu_);
  waiting_ = std::move(task);  // replaces work that had not begun yet
  return HandOver(group);
}

std::optional<TaskGroup::Task> LatestTask::TakeLocked() {
  std::optional<TaskGroup::Task> task = std::move(waiting_);
  waiting_.reset();
  return task;
}

void LatestTask::DropLocked() {
  waiting_.reset();
}

bool TaskQueue::Run(TaskGroup& group, TaskGroup::Task task) {
  tool::MutexLock lock(&mu_);
  waiting_.push_back(std::move(task));
  return HandOver(group);
}

std::optional<TaskGroup::Task> TaskQueue::TakeLocked() {
  if (waiting_.empty()) return std::nullopt;
  TaskGroup::Task task = std::move(waiting_.front());
  waiting_.pop_front();
  return task;
}

void TaskQueue::DropLocked() {
  waiting_.clear();  // dropping answers what they held
}

bool PauseTask(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace client
