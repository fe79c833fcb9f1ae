// Result values shared by both programs: a failure carries a code and a text, success carries neither.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tool {

// The error value of a routine: empty on success; on failure a code that tells what kind of failure it
// was and a text. The text reaches logs and the updater's answer lines verbatim, so it is kept exactly as
// the failing layer wrote it. Callers that must tell one failure from another ask the code, never errno
// or the file system again.
class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,          // success
    kUnknown,     // a failure that names no kind (Error(text))
    kNotFound,    // no such file or folder (ENOENT)
    kExists,      // an entry is already there (EEXIST)
    kPermission,  // not allowed (EACCES, EPERM, EROFS)
    kInvalid,     // the input or the entry is of the wrong kind (EINVAL, ENOTDIR, EISDIR, ELOOP, ...)
    kIo,          // any other failure of the system
  };

  Status() = default;  // success

  static Status Error(std::string text) { return Status(Code::kUnknown, std::move(text)); }
  // A failure of the kind `code`; kOk counts as kUnknown, so a failure is never taken for success.
  static Status Error(Code code, std::string text) {
    return Status(code == Code::kOk ? Code::kUnknown : code, std::move(text));
  }
  // The failure of the system call described by `what` (the operation and what it was done to, such as
  // "open /a/b") with the errno `error`: the text is "<what>: <the system's text for error>", the code
  // follows from the errno. Thread-safe.
  static Status FromErrno(std::string_view what, int error);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  // The failure's text; empty on success.
  const std::string& text() const { return text_; }

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};

// The system's text for the errno `error` ("No such file or directory"), as FromErrno writes it: for a
// message whose wording around that text is not "<what>: " (a sentence for the user). Thread-safe.
std::string ErrnoText(int error);

// A value together with its error value. `value` holds what could be obtained even on failure
// (a body cut short, a record partly filled), so callers that go on with what is at hand can.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
};

}  // namespace tool
