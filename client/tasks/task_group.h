// Owner of the client's background tasks. Every task runs on a thread of its own that the group
// keeps until the task has ended; nothing is detached. Short pieces of work run on a few long-lived
// workers per kind (LatestTask, TaskQueue), so bursts never churn threads. At shutdown the group asks
// every task to stop and waits for them, for a bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tool/mutex.h"

namespace client {

// Sleeps `period` on a background task, or less when `stop` is requested meanwhile (the window closing,
// a newer request); false when stopped.
bool PauseTask(std::chrono::milliseconds period, std::stop_token stop);

class PooledWork;

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token stop)>;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins every task (waits for as long as they take).
  ~TaskGroup();

  // Starts `task` on a new thread and returns at once. `stop` is requested at shutdown; a task that
  // waits or loops checks it. An exception escaping the task is logged with `name` and ends only that
  // task. After Shutdown() a new task is not started (returns false). Thread-safe.
  bool Start(std::string name, Task task) EXCLUDES(mu_);

  // Requests every task to stop and waits until all have ended or `limit` has passed. Returns true
  // when all have ended (then they are joined). Thread-safe; call it once, from the main thread.
  bool Shutdown(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // Number of tasks at work: started and not yet ended, less the pool workers (LatestTask, TaskQueue)
  // that wait for work. 0 once every piece of work handed over has been done. Thread-safe.
  int Running() const EXCLUDES(mu_);
  // Number of threads the group holds: tasks at work and pool workers waiting for work. Thread-safe.
  int Threads() const EXCLUDES(mu_);

 private:
  friend class PooledWork;

  struct Entry {
    std::jthread thread;
    bool done = false;
  };

  // Joins and forgets the entries whose task has ended.
  void ReapLocked() REQUIRES(mu_);
  // A pool worker begins (+1) or ends (-1) waiting for work.
  void CountIdle(int change) EXCLUDES(mu_);

  mutable tool::Mutex mu_;
  tool::CondVar changed_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  bool shut_down_ GUARDED_BY(mu_) = false;
};

// Work run by a few long-lived workers of a group: a worker is started when work is handed over and
// none waits for it (at most `workers` of them), and then waits for the next piece until the group
// stops, so a burst of work never starts threads beyond the bound, and the bound is exact. What work
// waits, and which piece runs next, is the subclass's. Must outlive the group's threads (declare it
// before the group).
class PooledWork {
 public:
  PooledWork(const PooledWork&) = delete;
  PooledWork& operator=(const PooledWork&) = delete;

 protected:
  // `finish_on_stop`: once the group stops, the workers still run what waits (each piece gets the
  // stop requested), rather than dropping it.
  PooledWork(std::string name, int workers, bool finish_on_stop)
      : name_(std::move(name)), workers_(workers), finish_on_stop_(finish_on_stop) {}
  virtual ~PooledWork() = default;

  // Hands the work the caller has just added (under mu_) to a waiting worker, else starts one when
  // fewer than `workers` run (giving mu_ up while it starts one). False when the group has shut down and
  // no worker will run it.
  bool HandOver(TaskGroup& group) REQUIRES(mu_);

  // The next piece of work, taken out of what waits; nothing when none waits.
  virtual std::optional<TaskGroup::Task> TakeLocked() REQUIRES(mu_) = 0;
  // Forgets every piece that waits (no worker will run them).
  virtual void DropLocked() REQUIRES(mu_) = 0;

  tool::Mutex mu_;

 private:
  // A worker's loop: runs the waiting work, waits for more, ends when the group stops.
  void Work(TaskGroup& group, std::stop_token stop) EXCLUDES(mu_);

  const std::string name_;
  const int workers_;
  const bool finish_on_stop_;
  tool::CondVar wake_;
  int running_ GUARDED_BY(mu_) = 0;  // workers alive
  int idle_ GUARDED_BY(mu_) = 0;     // of those, waiting for work and not yet called
  int called_ GUARDED_BY(mu_) = 0;   // workers called to work that have not woken yet
};

// Work that only its newest request needs (a login code, a folder rendering, a preview): run by at most
// `threads` workers of a group. Work handed over while they are all busy waits and replaces any work
// waiting before it; a worker takes the waiting work when it is done. So a burst of requests costs at
// most `threads` threads, and the last request is always carried out (with two, the newest may start
// while an older one, overtaken, still ends).
class LatestTask final : public PooledWork {
 public:
  explicit LatestTask(std::string name, int threads = 1) : PooledWork(std::move(name), threads, false) {}

  // Hands `task` over. False when the group has shut down (nothing runs). Thread-safe.
  bool Run(TaskGroup& group, TaskGroup::Task task) EXCLUDES(mu_);

 private:
  std::optional<TaskGroup::Task> TakeLocked() override REQUIRES(mu_);
  void DropLocked() override REQUIRES(mu_);

  std::optional<TaskGroup::Task> waiting_ GUARDED_BY(mu_);
};

// Work of which every piece must be done (answers to the page's resource requests, the desktop's
// opener): queued in order and run by at most `workers` workers of a group. Once the group stops, what
// is queued still runs (each piece sees the stop) so that every request gets its answer.
class TaskQueue final : public PooledWork {
 public:
  TaskQueue(std::string name, int workers) : PooledWork(std::move(name), workers, true) {}

  // Queues `task`. False when the group has shut down (the task is dropped unrun). Thread-safe.
  bool Run(TaskGroup& group, TaskGroup::Task task) EXCLUDES(mu_);

 private:
  std::optional<TaskGroup::Task> TakeLocked() override REQUIRES(mu_);
  void DropLocked() override REQUIRES(mu_);

  std::list<TaskGroup::Task> waiting_ GUARDED_BY(mu_);
};

}  // namespace client
