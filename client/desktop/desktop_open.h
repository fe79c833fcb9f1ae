// Opens a folder or file with the desktop's own application (the file manager for a folder, the text
// viewer for the log), through xdg-open, else gio, looked up in the absolute folders of PATH only.
#pragma once

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "client/tasks/task_group.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// How long an open waits for the desktop's opener to end before it counts as done: xdg-open hands the
// path to the desktop and ends at once, but on a desktop it does not know it may run the application
// itself and stay until that is closed.
inline constexpr std::chrono::milliseconds kOpenerWait{5000};

// Starts the desktop's opener for `path` and waits for it to end, for at most `wait` or until `stop`.
// Fails, saying why, when `path` does not exist, no opener is installed, it cannot be started or it
// ends with a code other than 0. An opener still running when the wait ends is left to run; the next
// call reaps it once it has ended. Thread-safe; background tasks only (it touches the disk and waits).
tool::Status OpenOnDesktop(const std::string& path, std::stop_token stop = {},
                           std::chrono::milliseconds wait = kOpenerWait);

// The page's opens (the save folder, the log): one at a time on one worker of a task group, in the
// order asked. A path already waiting or being opened is not asked for again: pressing "打开文件夹"
// again while the window comes up opens one window, however often it is pressed. At most
// kMostWaiting different paths wait; more are dropped and logged. Must outlive the group's threads
// (declare it before the group).
class DesktopOpener {
 public:
  static constexpr size_t kMostWaiting = 8;

  DesktopOpener() = default;
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  // Hands the open of `path` to the worker, starting it on `group` when none runs. False when the path
  // was waiting or being opened already, too many wait, or the group has shut down. Thread-safe;
  // returns at once.
  bool Open(TaskGroup& group, const std::string& path) EXCLUDES(mu_);

 private:
  void OpenNow(const std::string& path, std::stop_token stop) EXCLUDES(mu_);

  tool::Mutex mu_;
  // The paths waiting or being opened.
  std::set<std::string> pending_ GUARDED_BY(mu_);
  TaskQueue worker_{"open on desktop", 1};
};

}  // namespace client
