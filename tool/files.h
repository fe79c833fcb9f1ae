// The programs' own folder, folders, file copies, file descriptors, walks below a folder that follow no
// link, the page's local files, a membership test on a list of names and random texts. No routine keeps
// state between calls (but whether the kernel offers openat2); all are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/status.h"

namespace tool {

// Folder of the running executable (from /proc/self/exe), ending with "/"; empty when unknown.
std::string GetRootPath();

// True when this user may make and remove entries in `folder`.
bool IsWritableFolder(const std::string& folder);

// Makes sure `dir` is a folder, creating missing parents (mode 0777 before umask). Fails with the
// system's text ("mkdir <path>: Not a directory" when an ordinary file is in the way).
Status CheckDir(const std::string& dir);

// Copies the bytes of `sourcePath` into `destPath` (created or emptied). Failure texts begin with
// "Couldn't open source file: ", "Couldn't open dest file: " or "Writing to output file failed: ",
// followed by "<op> <path>: <system text>". A copy that breaks off leaves the bytes written so far.
// Copying a file onto itself changes nothing and succeeds. The source is never changed.
Status CopyFile(const std::string& sourcePath, const std::string& destPath);

// Owns a file descriptor and closes it when it goes out of scope; ownership moves, never copies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { (void)Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    (void)Close();
    fd_ = fd;
  }
  // Gives the descriptor to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; returns close()'s result (0 when there was none).
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, going on after an interrupted or partial write; false with errno set on
// failure.
bool WriteFully(int fd, const char* data, size_t size);

// Copies the rest of the open file `in` into `out`, from where each stands: by the kernel's copy
// (copy_file_range) while the two file systems allow it, else by read and write. 0, or the errno of the
// failure (ENOSPC for a write that took nothing).
int CopyRest(int in, int out);

// Reads the rest of `fd` into `bytes` (appended); false with errno set on a read error, or with EFBIG
// once more than `limit` bytes would be held.
bool ReadRest(int fd, size_t limit, std::string& bytes);

// Opens `relative` below the open folder `folder` without following a symbolic link anywhere on the
// way, the last component included, and without leaving the folder: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW component by component.
// `relative` is a relative path without ".." ("" or "." is the folder itself); `flags` and `mode` are
// open(2)'s (O_CLOEXEC is added). A link on the way fails with ELOOP, a ".." or absolute path with
// EXDEV; the error text is "open <relative>: <system text>".
Result<Fd> OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode = 0);

// Whether OpenBeneath may use openat2 (true at start; cleared for good when the kernel lacks it). Tests
// clear it to walk component by component as on such a kernel.
void AllowOpenat2(bool allowed);

// Opens the folder `relative` below the open folder `folder` as OpenBeneath does, making the missing
// folders on the way (mode 0777 before umask). An existing link on the way fails with ELOOP.
Result<Fd> MakeFoldersBeneath(int folder, std::string_view relative);

// The prefix of the hidden files ReplaceWithCopy writes: ".vostrel-copy.part-<pid>-<n>".
inline constexpr std::string_view kCopyPrefix = ".vostrel-copy.part-";

// How ReplaceWithCopy finishes the new file.
struct CopyOptions {
  int mode = -1;  // permission bits set before the rename; -1: as created (0666 before umask)
  // Called with a descriptor of the complete copy, still marked and under its hidden name, just before
  // the rename: what is set on the file there (its time) is set on the copy itself, never through a
  // name that may lead elsewhere by then.
  std::function<void(int fd)> before_rename{};
  // As before_rename, with the source's descriptor beside the copy's (open for reading), so that what
  // is read of the bytes copied is read there, without opening either file again.
  std::function<void(int fd, int source)> before_rename_with_source{};
};

// Replaces `name` in the open folder `folder` (whose path `folder_path` names it in texts) with a copy
// of the file `source`: the bytes go into a new hidden file ".vostrel-copy.part-<pid>-<n>" made with openat in
// that folder and marked (the extended attribute "user.vostrel.copy" holding the pid) as this program's
// unfinished copy while written; complete, it loses the mark and is renamed (renameat) over `name` in the
// same folder, so `name` never holds part of a file and a link at `name` is replaced, never written
// through. A failed copy removes its file. Texts begin as CopyFile's ("Couldn't open source file: ",
// "Couldn't open dest file: ", "Writing to output file failed: ").
Status ReplaceWithCopy(const std::string& source, int folder, const std::string& folder_path,
                       const std::string& name, const CopyOptions& options = {});

// Deletes from the open folder `folder` the unfinished copies of ReplaceWithCopy that a process which no
// longer runs left behind (killed while it copied): regular files named ".vostrel-copy.part-<pid>-<n>" that
// carry the mark of that same pid. A file of the same name without the mark (a user's own, or one on a
// file system without extended attributes) stays, and so do this process's copies. Returns the names
// deleted.
std::vector<std::string> RemoveUnfinishedCopies(int folder);

// A file the page may read, opened for reading: status 200 with the descriptor and size, or the status
// its refusal is answered with (404, 413, 500).
struct ServedFile {
  int status = 404;
  Fd fd;
  int64_t size = 0;
  std::string path;  // the path asked for, as logged
};

// Opens `path` to serve `url` when it lies below one of `roots` by name (the first such root): the root
// is opened as it is named, everything below it by OpenBeneath, so no symbolic link below the root is
// followed and what was checked is what is read. Refusals are logged: a path below no root or reached
// only through a link, 404 ("local file outside the program and cache folders refused: " + url); one
// that cannot be opened, 404 ("open local file fail:" + path); not a regular file, 500 ("load local file
// fail:" + path); more than `max_bytes`, 413 ("local file too large to show: <path> (<n> bytes)"). Opened
// with O_NONBLOCK, so a named pipe cannot hold the caller. Any thread; blocks on the disk.
ServedFile OpenServedFile(const std::vector<std::string>& roots, const std::string& path,
                          const std::string& url, int64_t max_bytes);

// Sorts `str_array` in ascending byte order in place, then tells by bisection whether `target` is in it.
bool InArray(const std::string& target, std::vector<std::string>& str_array);

// `size` characters drawn from a-z, A-Z, 0-9; empty for size <= 0.
std::string RandChar(int size);

}  // namespace tool
