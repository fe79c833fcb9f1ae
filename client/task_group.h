// Owner of the client's background tasks. Every task runs on a thread of its own that the group
// keeps until the task has ended; nothing is detached. At shutdown the group asks every task to stop
// and waits for them, for a bounded time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace client {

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
  bool Start(std::string name, Task task);

  // Requests every task to stop and waits until all have ended or `limit` has passed. Returns true
  // when all have ended (then they are joined). Thread-safe; call it once, from the main thread.
  bool Shutdown(std::chrono::milliseconds limit);

  // Number of tasks not yet ended. Thread-safe.
  int Running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };

  // Joins and forgets the entries whose task has ended. Requires mu_.
  void ReapLocked();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // guarded by mu_
  int running_ = 0;           // guarded by mu_
  bool shut_down_ = false;    // guarded by mu_
};

}  // namespace client
