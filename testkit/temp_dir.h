// A fresh, private folder for one test, removed with everything in it when the object dies.
#pragma once

#include <string>

namespace testkit {

// Creates "<$TMPDIR or /tmp>/vostrel-test-XXXXXX" (mode 0700) on construction; aborts the test program
// when that is impossible. Removes the folder recursively on destruction, ignoring failures.
// Not copyable. Each object is used by one thread at a time.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `content` into the file `path`, replacing it; returns false when the file cannot be written.
bool WriteFileText(const std::string& path, const std::string& content);

// The whole content of the file `path`; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace testkit
