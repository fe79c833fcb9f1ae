// The partial file of one fetch into the cache: locked against other clients while open, continued
// from where an earlier fetch left it when its head ("<partial>.head") says what its bytes are.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "tool/download.h"
#include "tool/log.h"
#include "tool/status.h"
#include "tool/transfer_rules.h"

namespace client {

// The partial file of one fetch, locked against other clients for as long as it is open, and the
// small file beside it ("<partial>.head") that keeps what the answer its bytes came from announced:
// the resource's length and its validator, so that a later run can continue it safely.
class Partial {
 public:
  // Bodies up to this length get their head only when their fetch breaks off.
  static constexpr std::int64_t kHeadAtOnceAbove = 1 << 20;

  explicit Partial(std::string path) : path_(std::move(path)), head_path_(path_ + ".head") {}
  ~Partial() {
    if (fd_ >= 0) ::close(fd_);
  }
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  // Opens the partial file, continuing what it holds. When another running client holds it locked,
  // opens a private one of this process instead, empty. Fails when neither can be made.
  tool::Status Open() {
    if (tool::Status opened = OpenAt(path_); !opened.ok()) return opened;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Another client fetches this file now: this one writes a partial file of its own.
      ::close(fd_);
      fd_ = -1;
      path_ += "." + std::to_string(::getpid());
      head_path_.clear();
      ::unlink(path_.c_str());
      if (tool::Status opened = OpenAt(path_); !opened.ok()) return opened;
      (void)::flock(fd_, LOCK_EX | LOCK_NB);
    }
    // What it holds once locked: another client may have written until it let go of the lock.
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return tool::Status::FromErrno("stat " + path_, errno);
    state_.fd = fd_;
    state_.have = info.st_size;
    // What a whole body announces is noted before its first byte lands, so that a fetch cut off by the
    // process's end can be continued by the next run. A small file's head waits until its fetch breaks
    // off (Note): most small files arrive whole at once, and a head made and removed for each costs
    // more than fetching anew the few bytes of one whose process ended meanwhile (without a head,
    // they are not trusted and come whole again).
    state_.on_replace = [this](const std::string& validator, std::int64_t total) {
      state_.validator = validator;
      state_.total = total;
      if (total <= 0 || total > kHeadAtOnceAbove) {
        WriteHead();
      } else if (has_head_) {
        ::unlink(head_path_.c_str());  // it spoke of the bytes this body replaces
        has_head_ = false;
      }
    };
    // Bytes of unknown origin, or of a version nothing can tell apart, are not continued.
    if (state_.have > 0 && !ReadHead()) Empty();
    return {};
  }

  tool::PartialFile& state() { return state_; }
  const std::string& path() const { return path_; }

  // Records what the answer the bytes come from announced.
  void Note(const tool::FetchAttempt& attempt) {
    state_.have = attempt.have;
    if (attempt.validator == state_.validator && attempt.total == state_.total && has_head_) return;
    state_.validator = attempt.validator;
    state_.total = attempt.total;
    WriteHead();
  }

  // Empties the partial file and forgets its head.
  void Empty() {
    if (::ftruncate(fd_, 0) != 0) tool::Log("文件下载失败：", "cannot empty " + path_);
    state_.have = 0;
    state_.validator.clear();
    state_.total = -1;
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
    has_head_ = false;
  }

  // Removes the partial file and its head.
  void Remove() {
    ::unlink(path_.c_str());
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
  }

  // Puts the whole file under `final_path` and removes the head; the lock goes with the close.
  tool::Status Complete(const std::string& final_path) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      return tool::Status::FromErrno("rename " + path_, errno);
    }
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
    return {};
  }

  int fd() const { return fd_; }

 private:
  // The user this process runs as: it never changes, so it is asked once.
  static uid_t OwnUid() {
    static const uid_t kUid = ::geteuid();
    return kUid;
  }

  tool::Status OpenAt(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat info {};
      if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == OwnUid()) {
        return {};
      }
      // A link, something not a file, or a file of another user under the name: put away, made anew.
      const int error = fd_ >= 0 ? EEXIST : errno;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (attempt == 1 || (error != ELOOP && error != EEXIST && error != EISDIR)) {
        return tool::Status::FromErrno("open " + path, error);
      }
      ::unlink(path.c_str());
    }
    return tool::Status::Error("open " + path + " failed");
  }

  bool ReadHead() {
    if (head_path_.empty()) return false;
    const int fd = ::open(head_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != OwnUid()) {
      ::close(fd);  // a head another user wrote says nothing of these bytes
      return false;
    }
    char buffer[2048];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return false;
    // "total N\nvalidator V\n"
    const std::string text(buffer, size_t(got));
    long long total = -1;
    if (std::sscanf(text.c_str(), "total %lld", &total) != 1 || total <= 0) return false;
    const size_t at = text.find("\nvalidator ");
    std::string validator;
    if (at != std::string::npos) {
      const size_t begin = at + 11;
      const size_t end = text.find('\n', begin);
      validator = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    // Bytes without a strong validator cannot be told from another version's: never continued.
    if (state_.have >= total || !tool::IsStrongValidator(validator)) return false;
    state_.total = total;
    state_.validator = validator;
    has_head_ = true;
    return true;
  }

  void WriteHead() {
    if (head_path_.empty()) return;
    ::unlink(head_path_.c_str());
    if (state_.total <= 0) {
      has_head_ = false;
      return;
    }
    const int fd = ::open(head_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string validator = state_.validator;
    validator.erase(
        std::remove_if(validator.begin(), validator.end(), [](char c) { return c == '\n' || c == '\r'; }),
        validator.end());
    const std::string text = "total " + std::to_string(state_.total) + "\nvalidator " + validator + "\n";
    has_head_ = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
  }

  std::string path_;
  std::string head_path_;  // "" for a private partial file, which nobody continues
  int fd_ = -1;
  bool has_head_ = false;
  tool::PartialFile state_;
};

}  // namespace client
