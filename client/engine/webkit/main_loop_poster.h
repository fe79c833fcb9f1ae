// Jobs posted to the GTK main loop from any thread, dropped once the engine has closed.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <thread>

#include "client/engine/webkit/callback_guard.h"
#include "tool/mutex.h"

namespace client::webkit {

// Whether the engine is still open, and which thread is the main thread. Shared with every job posted
// to the main loop so that a job never touches a closed engine.
class MainLoopPoster {
 public:
  MainLoopPoster() : main_thread_(std::this_thread::get_id()) {}

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  bool closed() const EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    return closed_;
  }

  // Queues `fn` on the main loop behind every job posted before; dropped once closed. Any thread.
  static void Post(const std::shared_ptr<MainLoopPoster>& self, std::function<void()> fn) {
    tool::MutexLock lock(&self->mu_);
    if (self->closed_) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, RunJob, new Job{self, std::move(fn)}, DeleteJob);
  }

  // After this no job runs and none is queued any more. Main thread.
  void Close() EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    closed_ = true;
  }

 private:
  struct Job {
    std::shared_ptr<MainLoopPoster> owner;
    std::function<void()> fn;
  };

  static gboolean RunJob(gpointer data) {
    Job* job = static_cast<Job*>(data);
    if (!job->owner->closed()) Guarded("a job on the window's thread", job->fn);
    return G_SOURCE_REMOVE;
  }
  static void DeleteJob(gpointer data) { delete static_cast<Job*>(data); }

  const std::thread::id main_thread_;
  mutable tool::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace client::webkit
