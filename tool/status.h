// Result values shared by both programs: a failure carries a code and a text, success carries neither.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tool {

// What a failed network transfer ran into, for the words a user sees (tool/net_failure.h tells it from
// libcurl's code and the answer's status). kNone for every failure that is not a transfer's.
enum class NetFailure : unsigned char {
  kNone,
  kNoConnection,  // no route, refused, reset or dropped connection
  kNameNotFound,  // the host's name does not resolve
  kTimeout,       // the time limit of the exchange, or no byte for too long
  kCertificate,   // the peer's certificate is not trusted, is for another name or has expired
  kProxy,         // the proxy refused the connection (or could not be reached by name)
  kProxyAuth,     // the proxy asks for credentials (407)
  kServiceError,  // the server answered with an error status
};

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
    kNoSpace,     // no room left on the disk, or the user's quota used up (ENOSPC, EDQUOT)
    kInvalid,     // the input or the entry is of the wrong kind (EINVAL, ENOTDIR, EISDIR, ELOOP, ...)
    kIo,          // any other failure of the system
  };

  Status() = default;  // success

  static Status Error(std::string text) { return Status(Code::kUnknown, std::move(text)); }
  // A failure of the kind `code`; kOk counts as kUnknown, so a failure is never taken for success.
  static Status Error(Code code, std::string text) {
    return Status(code == Code::kOk ? Code::kUnknown : code, std::move(text));
  }
  // A failed transfer of the kind `kind`: code kUnknown, the text as the transfer layer wrote it.
  static Status NetError(NetFailure kind, std::string text) {
    Status status(Code::kUnknown, std::move(text));
    status.net_ = kind;
    return status;
  }
  // The failure of the system call described by `what` (the operation and what it was done to, such as
  // "open /a/b") with the errno `error`: the text is "<what>: <the system's text for error>", the code
  // follows from the errno. Thread-safe.
  static Status FromErrno(std::string_view what, int error);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  // What a failed transfer ran into; kNone on success and for failures of another kind.
  NetFailure net_failure() const { return net_; }
  // The failure's text; empty on success.
  const std::string& text() const { return text_; }

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  NetFailure net_ = NetFailure::kNone;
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
