#include "tool/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool/log.h"
#include "tool/path.h"

extern char** environ;

namespace tool {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path under which `folder` holds `name`; a folder left empty stands for the working folder.
std::string Candidate(const std::string& folder, const std::string& cwd, std::string_view name) {
  if (!folder.empty()) return JoinPath({folder, name});
  return cwd.empty() ? "./" + std::string(name) : JoinPath({cwd, name});
}

// Spawn attributes shared by both ways of starting: default signal handling, nothing blocked.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short extra_flags) {
    ::posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    ::posix_spawnattr_setsigmask(&attr_, &set);
    sigfillset(&set);
    ::posix_spawnattr_setsigdefault(&attr_, &set);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// argv for the child: `name` first, then the arguments. Points into both, which must live on.
std::vector<char*> ArgVector(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Where and how a child starts: the program file, its argv[0], and its working folder ("" keeps the
// caller's).
struct Launch {
  std::string path;
  std::string argv0;
  std::string working_folder;
};

// The launch of the program that FindProgram(name) finds, in the caller's working folder.
Result<Launch> ByName(std::string_view name) {
  Result<Launch> result;
  Result<std::string> path = FindProgram(name);
  result.status = path.status;
  result.value = {std::move(path.value), std::string(name), std::string()};
  return result;
}

// The launch of the program at the absolute `path` in `working_folder`.
Result<Launch> ByPath(const std::string& path, const std::string& working_folder) {
  Result<Launch> result;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    result.status = Status::Error(Status::Code::kInvalid, "not an absolute program path: \"" + path + "\"");
    return result;
  }
  result.value = {path, path, working_folder};
  return result;
}

Result<pid_t> Spawn(const Result<Launch>& launch, const std::vector<std::string>& args, FileActions& actions,
                    short extra_flags) {
  Result<pid_t> result;
  if (!launch.ok()) {
    result.status = launch.status;
    return result;
  }
  const Launch& how = launch.value;
  // Descriptors above the standard three stay with this process, whatever their close-on-exec flag.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!how.working_folder.empty())
    ::posix_spawn_file_actions_addchdir_np(actions.get(), how.working_folder.c_str());
  SpawnAttributes attributes(extra_flags);
  std::vector<char*> argv = ArgVector(how.argv0, args);
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, how.path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error != 0) {
    std::string what = "start " + how.path;
    if (!how.working_folder.empty()) what += " in " + how.working_folder;
    result.status = Status::FromErrno(what, error);
    return result;
  }
  result.value = pid;
  return result;
}

// Starts the launch in a new session without waiting for it.
Status StartDetached(const Result<Launch>& launch, const std::vector<std::string>& args) {
  FileActions actions;
  Result<pid_t> started = Spawn(launch, args, actions, POSIX_SPAWN_SETSID);
  // The child is not waited for: in a new session it outlives this process, and the one process that
  // ends at once after starting it (updater, client) leaves it to be reaped by the system.
  return started.status;
}

// Runs the launch, collects its standard output and error through one pipe, and waits for it.
Result<ProgramRun> RunCollecting(const Result<Launch>& launch, const std::vector<std::string>& args) {
  Result<ProgramRun> result;
  std::array<int, 2> pipe_ends{-1, -1};
  // Close-on-exec, so that children started meanwhile by other threads do not hold the write end open.
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    result.status = Status::FromErrno("pipe", errno);
    return result;
  }
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], 2);
  Result<pid_t> started = Spawn(launch, args, actions, 0);
  ::close(pipe_ends[1]);
  if (!started.ok()) {
    ::close(pipe_ends[0]);
    result.status = started.status;
    return result;
  }
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.value.output.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  int wait_status = 0;
  while (::waitpid(started.value, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.value.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.value.exit_code = 128 + WTERMSIG(wait_status);
  return result;
}

}  // namespace

std::string WorkingFolder() {
  std::array<char, 4096> buffer{};
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

bool CheckPid(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat_file) return false;
  std::stringstream text;
  text << stat_file.rdbuf();
  const std::string line = text.str();
  // "pid (command) S ...": the command may hold blanks and ")", so the state follows the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::string OwnProgramPath() {
  std::string path(256, '\0');
  while (true) {
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size <= 0) return {};
    if (static_cast<size_t>(size) < path.size()) {
      path.resize(static_cast<size_t>(size));
      break;
    }
    path.resize(path.size() * 2);  // the link may be longer than the buffer: try again
  }
  // A program file replaced while it runs reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string OwnProgramName() {
  const std::string path = OwnProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> FindProgram(std::string_view name) {
  Result<std::string> result;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    result.status =
        Status::Error(Status::Code::kInvalid, "not a bare program name: \"" + std::string(name) + "\"");
    return result;
  }
  const std::string cwd = WorkingFolder();
  std::vector<std::string> folders = {std::string()};
  if (const char* path_list = std::getenv("PATH"); path_list != nullptr) {
    std::string_view rest(path_list);
    for (;;) {
      const size_t colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string& folder : folders) {
    std::string candidate = Candidate(folder, cwd, name);
    if (IsExecutableFile(candidate)) {
      result.value = std::move(candidate);
      return result;
    }
  }
  result.status = Status::Error(Status::Code::kNotFound, "program not found: " + std::string(name));
  return result;
}

Status StartProgram(std::string_view name, const std::vector<std::string>& args) {
  return StartDetached(ByName(name), args);
}

Status StartProgramAt(const std::string& path, const std::vector<std::string>& args,
                      const std::string& working_folder) {
  return StartDetached(ByPath(path, working_folder), args);
}

Result<int> SpawnProgramAt(const std::string& path, const std::vector<std::string>& args,
                           const std::string& working_folder) {
  FileActions actions;
  Result<pid_t> started = Spawn(ByPath(path, working_folder), args, actions, POSIX_SPAWN_SETSID);
  return {static_cast<int>(started.value), started.status};
}

Result<ProgramRun> RunProgram(std::string_view name, const std::vector<std::string>& args) {
  return RunCollecting(ByName(name), args);
}

Result<ProgramRun> RunProgramAt(const std::string& path, const std::vector<std::string>& args,
                                const std::string& working_folder) {
  return RunCollecting(ByPath(path, working_folder), args);
}

std::vector<std::string> RemoveFilesOfEndedProcesses(const std::string& folder,
                                                     const std::function<int(std::string_view)>& owner,
                                                     bool own_count_as_ended) {
  std::vector<std::string> removed;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return removed;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    const int pid = owner(name);
    if (pid <= 0 || (pid == ::getpid() ? !own_count_as_ended : CheckPid(pid))) continue;
    const std::string path = JoinPath({folder, name});
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    } else if (const Status failed = Status::FromErrno("cannot delete " + path, errno);
               !failed.IsNotFound()) {
      Log(failed.text());
    }
  }
  ::closedir(listing);
  return removed;
}

}  // namespace tool
