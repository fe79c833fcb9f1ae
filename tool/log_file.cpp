// The log file's place and its private folder (tool/log_file.h).
#include "tool/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tool/files.h"
#include "tool/installation.h"
#include "tool/log.h"
#include "tool/path.h"

namespace tool {
namespace {

// The log names the customer's files: its folder is this user's alone, as the cache is.
constexpr mode_t kLogFolderMode = 0700;

// Makes `folder` (and missing parents) and keeps it private: a logs folder of this user's that an older
// version made open to others is closed. A folder of another user's is left alone.
void MakePrivateLogFolder(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) (void)CheckDir(folder.substr(0, slash));
  if (::mkdir(folder.c_str(), kLogFolderMode) == 0) return;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0) {
    (void)::chmod(folder.c_str(), kLogFolderMode);
  }
}

}  // namespace

std::string GetLogFilename() {
  // Beside the programs when they are the user's own copy; else (an installed copy) in the user's state
  // folder.
  const std::string root = GetRootPath();
  std::string folder = JoinPath({root, "logs"});
  if (IsManagedInstallation(root)) {
    if (const std::string state = UserStateDir(); !state.empty()) folder = JoinPath({state, "pelicora", "logs"});
  }
  MakePrivateLogFolder(folder);  // failures show when the caller opens the file
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const std::string path = JoinPath({folder, name});
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // O_EXCL: an entry made meanwhile by another process is left alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) ::close(fd);
  }
  return path;
}

bool InitLog() {
  return InitLog(GetLogFilename());
}

}  // namespace tool
