// The programs' own folder, folders, file copies, file descriptors, a membership test on a list of
// names and random texts. No routine keeps state between calls; all are thread-safe.
#pragma once

#include <cstddef>
#include <string>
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

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    (void)Close();
    fd_ = fd;
  }
  // Closes the descriptor; returns close()'s result (0 when there was none).
  int Close();

 private:
  int fd_;
};

// Writes all of `data` to `fd`, going on after an interrupted or partial write; false with errno set on
// failure.
bool WriteFully(int fd, const char* data, size_t size);

// Sorts `str_array` in ascending byte order in place, then tells by bisection whether `target` is in it.
bool InArray(const std::string& target, std::vector<std::string>& str_array);

// `size` characters drawn from a-z, A-Z, 0-9; empty for size <= 0.
std::string RandChar(int size);

}  // namespace tool
