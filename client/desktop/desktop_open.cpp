// The desktop opener: xdg-open or gio from PATH's absolute folders, one worker for the page's opens.
#include "client/desktop/desktop_open.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/log.h"
#include "tool/process.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

// `name` in the folders of PATH (absolute ones only, never the working folder); "" when absent.
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = std::string(folder) + "/" + std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Openers that were still running when their wait ended: reaped by a later open once they have ended.
tool::Mutex unreaped_mu;
std::vector<int> unreaped GUARDED_BY(unreaped_mu);

void ReapEndedOpeners() {
  tool::MutexLock lock(&unreaped_mu);
  std::erase_if(unreaped, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Waits for the opener `pid` to end, for at most `wait` or until `stop`. Its exit status, or nothing
// when it still runs (it is then left to a later reap).
std::optional<int> WaitForOpener(int pid, std::stop_token stop, std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return 0;  // not ours to wait for any more
    if (Clock::now() >= until || !PauseTask(std::chrono::milliseconds(10), stop)) break;
  }
  tool::MutexLock lock(&unreaped_mu);
  unreaped.push_back(pid);
  return std::nullopt;
}

}  // namespace

tool::Status OpenOnDesktop(const std::string& path, std::stop_token stop, std::chrono::milliseconds wait) {
  ReapEndedOpeners();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    return tool::Status::Error("nothing to open at \"" + path + "\"");
  }
  std::vector<std::string> args{path};
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    opener = FindOnPath("gio");
    args.insert(args.begin(), "open");
  }
  if (opener.empty()) return tool::Status::Error("neither xdg-open nor gio is installed");
  tool::Log("opening on the desktop: ", opener + " " + path);
  tool::Result<int> started = tool::SpawnProgramAt(opener, args, "/");
  if (!started.ok()) return started.status;
  const std::optional<int> status = WaitForOpener(started.value, stop, wait);
  if (!status) {
    tool::Log("the desktop's opener still runs; not waiting for it: ", opener + " " + path);
    return {};
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  const std::string how = WIFEXITED(*status) ? "with code " + std::to_string(WEXITSTATUS(*status))
                                             : "by signal " + std::to_string(WTERMSIG(*status));
  return tool::Status::Error(opener + " could not open \"" + path + "\" (it ended " + how + ")");
}

bool DesktopOpener::Open(TaskGroup& group, const std::string& path) {
  {
    tool::MutexLock lock(&mu_);
    if (pending_.contains(path)) return false;  // the open under way or waiting serves this one too
    if (pending_.size() >= kMostWaiting) {
      tool::Log("too many opens waiting; not opened: ", path);
      return false;
    }
    pending_.insert(path);
  }
  if (worker_.Run(group, [this, path](std::stop_token stop) { OpenNow(path, stop); })) return true;
  tool::MutexLock lock(&mu_);
  pending_.erase(path);
  return false;
}

void DesktopOpener::OpenNow(const std::string& path, std::stop_token stop) {
  if (stop.stop_requested()) {
    tool::Log("the window closes; not opened: ", path);
  } else if (tool::Status opened = OpenOnDesktop(path, stop); !opened.ok()) {
    tool::Log("cannot open on the desktop: ", opened.text());
  }
  tool::MutexLock lock(&mu_);
  pending_.erase(path);
}

}  // namespace client
