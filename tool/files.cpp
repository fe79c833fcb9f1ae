#include "tool/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <random>

#include "tool/log.h"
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

namespace {

// The extended attribute that marks an unfinished copy of ReplaceWithCopy; its value is the writer's pid.
constexpr char kCopyMark[] = "user.vostrel.copy";

std::atomic<unsigned> copy_counter{0};

// This process's id as text, asked of the system once (and again in a forked child).
std::atomic<int> own_pid{0};

std::string OwnPidText() {
  int pid = own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int kForgotInChild = ::pthread_atfork(nullptr, nullptr, [] { own_pid.store(0); });
    (void)kForgotInChild;
    pid = ::getpid();
    own_pid.store(pid, std::memory_order_relaxed);
  }
  return std::to_string(pid);
}

// Whether openat2 may be tried (cleared once the kernel answers ENOSYS).
std::atomic<bool> have_openat2{true};

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; -1 with errno ENOSYS where the kernel lacks it.
int OpenAt2Beneath(int folder, const char* relative, int flags, mode_t mode) {
  if (!have_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    if (errno == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
    return -1;
  }
}

// One component `name` (no "/") in `folder`, never through a link; a link there fails with ELOOP.
int OpenComponent(int folder, const std::string& name, int flags, mode_t mode) {
  while (true) {
    const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // O_DIRECTORY | O_NOFOLLOW on a link may answer ENOTDIR: tell a link as a link.
    struct stat info {};
    if (errno == ENOTDIR && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    }
    return -1;
  }
}

// The components of a relative path; false when it is absolute or holds "..".
bool SplitRelative(std::string_view relative, std::vector<std::string>& parts) {
  if (!relative.empty() && relative.front() == '/') return false;
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.emplace_back(part);
  }
  return true;
}

Result<Fd> OpenFailed(std::string_view relative, int error) {
  return {Fd(), Status::FromErrno("open " + std::string(relative), error)};
}

// The pid in a name ".vostrel-copy.part-<pid>-<n>"; 0 for any other name.
int CopyOwner(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return 0;
  const std::string_view rest = name.substr(kCopyPrefix.size());
  int pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  const std::string_view count = rest.substr(static_cast<size_t>(end - rest.data()));
  const bool numbered = count.size() >= 2 && count.front() == '-' &&
                        count.find_first_not_of("0123456789", 1) == std::string_view::npos;
  return error == std::errc() && numbered && pid > 0 ? pid : 0;
}

}  // namespace

int CopyRest(int in, int out) {
  while (true) {
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      break;  // offsets stay where the kernel left them; read and write go on from there
    }
    return errno;
  }
  thread_local std::vector<char> buffer(size_t(1) << 20);
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (!WriteFully(out, buffer.data(), static_cast<size_t>(got))) return errno != 0 ? errno : ENOSPC;
  }
}

bool ReadRest(int fd, size_t limit, std::string& bytes) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + static_cast<size_t>(got) > limit) {
      errno = EFBIG;
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

namespace {

// OpenBeneath's walk: the descriptor, or -1 with errno set.
int OpenBeneathFd(int folder, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, parts)) {
    errno = EXDEV;
    return -1;
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  if (joined.empty()) joined = ".";
  const int fd = OpenAt2Beneath(folder, joined.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Component by component: every folder on the way opened without following a link.
  if (parts.empty()) parts.emplace_back(".");
  Fd at;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at.Reset(OpenComponent(at.valid() ? at.get() : folder, parts[i], O_RDONLY | O_DIRECTORY, 0));
    if (!at.valid()) return -1;
  }
  const int last = OpenComponent(at.valid() ? at.get() : folder, parts.back(), flags, mode);
  const int error = errno;
  at.Reset(-1);
  errno = error;
  return last;
}

// A new file for a copy in `folder`, carrying the copy mark before any name of it shows, so that a
// client killed at any moment leaves either nothing or a copy the next batch into the folder removes.
// The file is made unnamed, marked, then linked under a fresh copy name (`temp`). Where the file system
// has no unnamed files (or /proc is missing), it is made under its name and marked just after; a kill
// in between leaves an unmarked copy, which is kept as a user's file would be. A file system without
// extended attributes leaves every copy unmarked, which errs on the side of the user's files too.
// Invalid with errno set on failure.
Fd CreateMarkedCopy(int folder, const std::string& pid, std::string& temp) {
  auto next_name = [&] { return std::string(kCopyPrefix) + pid + "-" + std::to_string(copy_counter.fetch_add(1)); };
  Fd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.valid()) {
    (void)::fsetxattr(unnamed.get(), kCopyMark, pid.data(), pid.size(), 0);
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp = next_name();
      if (::linkat(AT_FDCWD, self.c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
      if (errno != EEXIST) break;
    }
  }
  // Named: any fault the unnamed way met shows again here with its own errno.
  Fd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temp = next_name();
    out.Reset(OpenComponent(folder, temp, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!out.valid() && errno != EEXIST) return out;
  }
  if (out.valid()) (void)::fsetxattr(out.get(), kCopyMark, pid.data(), pid.size(), 0);
  return out;
}

}  // namespace

void AllowOpenat2(bool allowed) {
  have_openat2.store(allowed, std::memory_order_relaxed);
}

Result<Fd> OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode) {
  Fd fd(OpenBeneathFd(folder, relative, flags, mode));
  if (!fd.valid()) return OpenFailed(relative, errno);
  return {std::move(fd), {}};
}

Result<Fd> MakeFoldersBeneath(int folder, std::string_view relative) {
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;
  Fd whole(OpenBeneathFd(folder, relative, kFolderFlags, 0));
  if (whole.valid()) return {std::move(whole), {}};
  if (errno != ENOENT) return OpenFailed(relative, errno);
  std::vector<std::string> parts;
  if (!SplitRelative(relative, parts)) return OpenFailed(relative, EXDEV);
  Fd at(OpenComponent(folder, ".", kFolderFlags, 0));
  if (!at.valid()) return OpenFailed(relative, errno);
  for (const std::string& part : parts) {
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return OpenFailed(relative, errno);
    Fd next(OpenComponent(at.get(), part, kFolderFlags, 0));
    if (!next.valid()) return OpenFailed(relative, errno);
    at = std::move(next);
  }
  return {std::move(at), {}};
}

Status ReplaceWithCopy(const std::string& source, int folder, const std::string& folder_path,
                       const std::string& name, const CopyOptions& options) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return CopyError(kSourceFailed, "open", source, errno);
  const std::string pid = OwnPidText();
  std::string temp;
  Fd out = CreateMarkedCopy(folder, pid, temp);
  const std::string temp_path = JoinPath({folder_path, temp});
  if (!out.valid()) return CopyError(kDestFailed, "open", temp_path, errno);
  auto fail = [&](std::string_view op, const std::string& path, int error) {
    ::unlinkat(folder, temp.c_str(), 0);
    return CopyError(kCopyFailed, op, path, error);
  };
  if (const int error = CopyRest(in.get(), out.get()); error != 0) return fail("write", temp_path, error);
  if (options.mode >= 0 && ::fchmod(out.get(), static_cast<mode_t>(options.mode)) != 0) {
    return fail("chmod", temp_path, errno);
  }
  // The mark goes only once the copy has its final name, so that a kill before the rename leaves a
  // marked copy; a kill just after it leaves a whole file with a stray mark, which nothing acts on.
  // The mark is taken off through a second descriptor: closing the first reports a failed write
  // before the final name shows.
  Fd marked(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!marked.valid()) (void)::fremovexattr(out.get(), kCopyMark);
  auto before_rename = [&](int fd) {
    if (options.before_rename) options.before_rename(fd);
    if (options.before_rename_with_source) options.before_rename_with_source(fd, in.get());
  };
  if (!marked.valid()) before_rename(out.get());
  if (out.Close() != 0) return fail("write", temp_path, errno);
  if (marked.valid()) before_rename(marked.get());
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return fail("rename", JoinPath({folder_path, name}), errno);
  }
  if (marked.valid()) (void)::fremovexattr(marked.get(), kCopyMark);
  return {};
}

std::vector<std::string> RemoveUnfinishedCopies(int folder) {
  std::vector<std::string> removed;
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return removed;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    ::close(listed);
    return removed;
  }
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string name = item->d_name;
    const int pid = CopyOwner(name);
    if (pid <= 0 || pid == ::getpid() || CheckPid(pid)) continue;
    Fd file(OpenComponent(folder, name, O_RDONLY | O_NONBLOCK, 0));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    char mark[32] = {};
    const ssize_t size = ::fgetxattr(file.get(), kCopyMark, mark, sizeof mark - 1);
    if (size <= 0 || std::string_view(mark, static_cast<size_t>(size)) != std::to_string(pid)) continue;
    // The name may have been replaced since it was opened: only the marked file itself goes.
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
        now.st_dev != info.st_dev) {
      continue;
    }
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      removed.push_back(name);
    } else if (const Status failed = Status::FromErrno("cannot delete " + name, errno); !failed.IsNotFound()) {
      Log(failed.text());
    }
  }
  return removed;
}

ServedFile OpenServedFile(const std::vector<std::string>& roots, const std::string& path,
                          const std::string& url, int64_t max_bytes) {
  ServedFile served;
  served.path = path;
  auto refuse = [&] {
    Log("local file outside the program and cache folders refused: ", url);
    served.status = 404;
    return std::move(served);
  };
  const std::string* root = nullptr;
  for (const std::string& candidate : roots) {
    if (!candidate.empty() && !path.empty() && path.front() == '/' && IsInside(candidate, path)) {
      root = &candidate;
      break;
    }
  }
  if (root == nullptr) return refuse();
  const std::string clean_root = CleanPath(*root);
  const std::string clean_path = CleanPath(path);
  const std::string relative =
      clean_path.size() > clean_root.size() ? clean_path.substr(clean_root == "/" ? 1 : clean_root.size() + 1)
                                            : std::string(".");
  Fd folder(::open(clean_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd opened(folder.valid() ? OpenBeneathFd(folder.get(), relative, O_RDONLY | O_NONBLOCK, 0) : -1);
  if (!opened.valid()) {
    if (folder.valid() && (errno == ELOOP || errno == EXDEV)) return refuse();
    Log("open local file fail:", path);
    served.status = 404;
    return served;
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Log("load local file fail:", path);
    served.status = 500;
    return served;
  }
  if (info.st_size > max_bytes) {
    Log("local file too large to show: " + path + " (" + std::to_string(info.st_size) + " bytes)");
    served.status = 413;
    return served;
  }
  served.status = 200;
  served.fd = std::move(opened);
  served.size = info.st_size;
  return served;
}

}  // namespace tool
