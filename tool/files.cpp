#include "tool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "tool/path.h"
#include "tool/process.h"

namespace tool {
namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr std::string_view kRandAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr char kSourceFailed[] = "Couldn't open source file: ";
constexpr char kDestFailed[] = "Couldn't open dest file: ";
constexpr char kCopyFailed[] = "Writing to output file failed: ";

// One of CopyFile's failures: its lead text followed by the system's, "<op> <path>: <system text>".
Status CopyError(const char* lead, std::string_view op, const std::string& path, int error) {
  const Status failed = Status::FromErrno(std::string(op) + ' ' + path, error);
  return Status::Error(failed.code(), lead + failed.text());
}

// Creates `dir` and its missing parents with mode 0777 (before umask).
Status MakeDirs(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status() : Status::FromErrno("mkdir " + dir, ENOTDIR);
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = MakeDirs(parent.substr(0, slash));
    if (!made.ok()) return made;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int error = errno;
  // Another task may have made it in the meantime.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return Status::FromErrno("mkdir " + dir, error);
}

}  // namespace

std::string GetRootPath() {
  const std::string path = OwnProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsWritableFolder(const std::string& folder) {
  return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

Status CheckDir(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
  } else if (Status failed = Status::FromErrno("stat " + dir, errno); !failed.IsNotFound()) {
    return failed;
  }
  return MakeDirs(dir);
}

Status CopyFile(const std::string& sourcePath, const std::string& destPath) {
  Fd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat source_info {};
  if (source.get() < 0) return CopyError(kSourceFailed, "open", sourcePath, errno);
  if (::fstat(source.get(), &source_info) != 0) {
    return CopyError(kSourceFailed, "stat", sourcePath, errno);
  }
  if (S_ISDIR(source_info.st_mode)) {
    return CopyError(kSourceFailed, "open", sourcePath, EISDIR);
  }
  // Opened without O_TRUNC first: emptying the destination when it is the source itself would lose it.
  Fd dest(::open(destPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (dest.get() < 0) return CopyError(kDestFailed, "open", destPath, errno);
  struct stat dest_info {};
  if (::fstat(dest.get(), &dest_info) != 0) {
    return CopyError(kDestFailed, "stat", destPath, errno);
  }
  if (dest_info.st_dev == source_info.st_dev && dest_info.st_ino == source_info.st_ino) {
    return {};  // the destination already holds exactly the source's bytes
  }
  // Only a regular file can be emptied; like O_TRUNC, anything else (a device) is written as it is.
  if (S_ISREG(dest_info.st_mode) && ::ftruncate(dest.get(), 0) != 0) {
    return CopyError(kDestFailed, "truncate", destPath, errno);
  }
  std::vector<char> buffer(kCopyBufferSize);
  Status result;
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = CopyError(kCopyFailed, "read", sourcePath, errno);
      break;
    }
    if (n == 0) break;
    if (!WriteFully(dest.get(), buffer.data(), static_cast<size_t>(n))) {
      result = CopyError(kCopyFailed, "write", destPath, errno);
      break;
    }
  }
  return result;  // the destination closes unreported, as the file's bytes are all written
}

bool InArray(const std::string& target, std::vector<std::string>& str_array) {
  std::sort(str_array.begin(), str_array.end());
  const auto it = std::lower_bound(str_array.begin(), str_array.end(), target);
  return it != str_array.end() && *it == target;
}

std::string RandChar(int size) {
  if (size <= 0) return {};
  // Seeded from the clock in nanoseconds; a process-wide counter and the system's entropy keep quick
  // successive calls from repeating each other.
  static std::atomic<uint64_t> calls{0};
  const auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::random_device entropy;
  std::seed_seq seed{static_cast<uint32_t>(nanos), static_cast<uint32_t>(nanos >> 32),
                     static_cast<uint32_t>(calls.fetch_add(1)), entropy()};
  std::mt19937_64 generator(seed);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) out += kRandAlphabet[generator() % kRandAlphabet.size()];
  return out;
}

int Fd::Close() {
  const int result = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return result;
}

bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tool
