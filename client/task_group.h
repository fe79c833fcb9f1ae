// Owner of the client's background tasks. Every task runs on a thread of its own that the group
// keeps until the task has ended; nothing is detached. At shutdown the group asks every task to stop
// and waits for them, for a bounded time.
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

  // Number of tasks not yet ended. Thread-safe.
  int Running() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };

  // Joins and forgets the entries whose task has ended.
  void ReapLocked() REQUIRES(mu_);

  mutable tool::Mutex mu_;
  tool::CondVar changed_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool shut_down_ GUARDED_BY(mu_) = false;
};

// Work that only its newest request needs (a login code, a folder rendering, a preview): run on at most
// `threads` threads of a group at a time. Work handed over while they are all busy waits and replaces
// any work waiting before it; a thread takes the waiting work when it is done, and ends when none
// waits. So a burst of requests costs at most `threads` threads, and the last request is always
// carried out (with two, the newest may start while an older one, overtaken, still ends). Must outlive
// the group's threads (declare it before the group).
class LatestTask {
 public:
  explicit LatestTask(std::string name, int threads = 1) : name_(std::move(name)), threads_(threads) {}
  LatestTask(const LatestTask&) = delete;
  LatestTask& operator=(const LatestTask&) = delete;

  // Hands `task` over, starting the thread on `group` when none runs. False when the group has shut
  // down (nothing runs). Thread-safe.
  bool Run(TaskGroup& group, TaskGroup::Task task) EXCLUDES(mu_);

 private:
  // The thread's loop: runs waiting work until none is left or a stop is requested.
  void Drain(std::stop_token stop) EXCLUDES(mu_);

  const std::string name_;
  const int threads_;
  tool::Mutex mu_;
  std::optional<TaskGroup::Task> waiting_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

// Work of which every piece must be done (answers to the page's resource requests): queued in order
// and run by at most `workers` threads of a group at a time, each ending when the queue is empty. Must
// outlive the group's threads (declare it before the group).
class TaskQueue {
 public:
  TaskQueue(std::string name, int workers) : name_(std::move(name)), workers_(workers) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues `task`, starting a thread on `group` when fewer than `workers` run. False when the group
  // has shut down (the task is dropped unrun). Thread-safe.
  bool Run(TaskGroup& group, TaskGroup::Task task) EXCLUDES(mu_);

 private:
  void Drain(std::stop_token stop) EXCLUDES(mu_);

  const std::string name_;
  const int workers_;
  tool::Mutex mu_;
  std::list<TaskGroup::Task> waiting_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace client
